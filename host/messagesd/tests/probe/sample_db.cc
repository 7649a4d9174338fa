// Writes a small Messages database to try zelk-messages with:
//   messagesd_sample_db <folder>
// makes <folder>/chat.db (two conversations, a group, recent messages, own addresses) and
// <folder>/files/ with one attachment, then prints the serve command that uses them.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "store/apple_time.h"
#include "tests/support/fixture_db.h"

namespace {

int64_t minutesAgo(double minutes) {
  double unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return messagesd::AppleTime::appleNanos(unix - minutes * 60);
}

}  // namespace

int main(int argc, char** argv) {
  using messagesd::testing::FixtureDb;
  if (argc != 2) {
    std::cerr << "usage: messagesd_sample_db <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::absolute(argv[1]);
  std::filesystem::create_directories(folder / "files");
  const std::string dbPath = (folder / "chat.db").string();
  std::filesystem::remove(dbPath);

  FixtureDb db(dbPath);
  int64_t ana = db.addChat({.guid = "iMessage;-;+15557654321", .identifier = "+15557654321",
                            .handles = {"+15557654321"}});
  int64_t ben = db.addChat({.guid = "iMessage;-;ben@example.com", .identifier = "ben@example.com",
                            .handles = {"ben@example.com"}});
  int64_t group = db.addChat({.guid = "iMessage;+;chat-climbing", .identifier = "chat-climbing",
                              .displayName = "Climbing", .style = FixtureDb::kGroup,
                              .handles = {"+15557654321", "ben@example.com"}});
  db.addMessage({.chat = ana, .text = "lunch at noon?", .date = minutesAgo(90), .sender = "+15557654321"});
  db.addMessage({.chat = ana, .text = "sure, see you there", .date = minutesAgo(85), .fromMe = true,
                 .destinationCallerId = "+15550001111"});
  db.addMessage({.chat = ben, .text = "did you get the photos?", .date = minutesAgo(40), .read = false,
                 .sender = "ben@example.com"});
  db.addMessage({.chat = group, .text = "saturday at the crag?", .date = minutesAgo(20), .sender = "ben@example.com"});
  db.addMessage({.chat = group, .text = "count me in", .date = minutesAgo(15), .fromMe = true,
                 .destinationCallerId = "+15550001111"});
  int64_t withFile = db.addMessage({.chat = ben, .text = "\xEF\xBF\xBC", .date = minutesAgo(10), .read = false,
                                    .sender = "ben@example.com"});
  const std::string note = (folder / "files" / "packing-list.txt").string();
  std::ofstream(note) << "rope, harness, shoes, chalk\n";
  db.addAttachment(withFile, {.transferName = "packing-list.txt", .filename = note, .mime = "text/plain",
                              .uti = "public.plain-text", .totalBytes = 28});
  db.close();

  std::cout << "zelk-messages serve --socket " << (folder / "zelk.sock").string() << " --db " << dbPath
            << " --attachments-root " << (folder / "files").string() << "\n";
  return 0;
}
