#include "commands/page_api.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using nlohmann::json;

TEST(ParseInvocation, ReadsCommandAndArguments) {
  auto call = parseInvocation(R"({"cmd":"file_chunk","args":{"path":"/tmp/a","offset":0,"length":5}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "file_chunk");
  EXPECT_EQ(call->args, (json{{"path", "/tmp/a"}, {"offset", 0}, {"length", 5}}));
  call = parseInvocation(R"({"cmd":"app_info"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, json::object());
  // Arguments that are not an object still reach the dispatcher, whose readers reject them.
  call = parseInvocation(R"({"cmd":"app_info","args":[1]})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, json::array({1}));
}

TEST(ParseInvocation, RejectsMessagesThatAreNotInvocations) {
  for (const char* text : {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"("app_info")"})
    EXPECT_FALSE(parseInvocation(text)) << text;
}

TEST(ReplyText, CarriesTheValueOrTheErrorText) {
  EXPECT_EQ(json::parse(replyText(CommandResult::success(json{{"mode", "apply"}}))),
            (json{{"ok", true}, {"value", {{"mode", "apply"}}}}));
  EXPECT_EQ(json::parse(replyText(CommandResult::success())), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(replyText(CommandResult::failure("Zelk only opens files it saved."))),
            (json{{"ok", false}, {"error", "Zelk only opens files it saved."}}));
}

TEST(EventPayload, IsJsonInAsciiThatReadsBackAsThePayload) {
  // A closing script tag, the line separators JavaScript once refused in literals and invalid
  // UTF-8 travel as escapes; the text parses back to the payload, bad bytes as U+FFFD.
  const std::string text = eventPayloadText(json{{"line", "a</script>\xE2\x80\xA8\xFF\""}, {"n", 1}});
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
  EXPECT_NE(text.find("\\u2028"), std::string::npos);
  EXPECT_NE(text.find("\\ufffd"), std::string::npos);
  EXPECT_EQ(json::parse(text), (json{{"line", "a</script>\xE2\x80\xA8\xEF\xBF\xBD\""}, {"n", 1}}));
}

}  // namespace
}  // namespace zelk
