// The table of every webview command; each entry's body lives with the part that owns it.
#include "command.h"

namespace zelk {

CommandTable makeCommandTable() {
  CommandTable table;
  return table;
}

}  // namespace zelk
