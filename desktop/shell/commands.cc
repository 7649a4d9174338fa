// The table of every webview command; each entry's body lives with the part that owns it.
#include "command.h"

#include "chat/bridge.h"
#include "files/downloads.h"
#include "files/files.h"

namespace zelk {

CommandTable makeCommandTable() {
  CommandTable table;

  // Chat and settings windows: the bridge relay, handed files, downloads and saved files.
  table.add("chat_connect", {false, chat::connectCommand});
  table.add("chat_send", {false, chat::sendCommand});
  table.add("files_take", {false, files::takeCommand});
  table.add("file_hash", {true, files::hashCommand});
  table.add("file_chunk", {true, files::chunkCommand});
  table.add("file_forget", {false, files::forgetCommand});
  table.add("download_begin", {false, files::downloadBeginCommand});
  table.add("download_append", {false, files::downloadAppendCommand});
  table.add("download_finish", {false, files::downloadFinishCommand});
  table.add("download_abort", {false, files::downloadAbortCommand});
  table.add("path_open", {false, files::pathOpenCommand});
  table.add("path_reveal", {false, files::pathRevealCommand});

  return table;
}

}  // namespace zelk
