// An attachment resolved by the chat store's lookup and confined to the allowed folders:
// what the file hand-over and the content reader work on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace messagesd {

struct AttachmentRef {
  std::optional<std::string> path;  // resolved absolute path; none when not on this machine
  std::string name;
  std::optional<std::string> type;  // MIME type, else uniform type identifier
  std::optional<int64_t> bytes;     // size recorded by Messages
  std::string kind;                 // "image", "video", "audio", "pdf", … (the kind words)
  std::optional<int64_t> transferState;
  std::optional<std::string> transcript;
  std::optional<std::string> link;
  // Whose message it came in (ChatStore::senderOf): its content is decoded only by decoders that
  // serve that sender.
  std::string sender;
};

}  // namespace messagesd
