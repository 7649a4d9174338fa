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

TEST(EventScript, WritesEventAndPayloadAsSafeLiterals) {
  // A quote, a closing script tag, the line separators JavaScript once refused in literals and
  // invalid UTF-8 must all stay inside the literals.
  std::string script = eventScript("setup-log\"", json{{"line", "a</script>\xE2\x80\xA8\xFF"}});
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  EXPECT_EQ(script.rfind("window.__ZELK_EVENT__ && window.__ZELK_EVENT__(\"setup-log\\\"\", ", 0), 0u) << script;
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_NE(script.find("\\ufffd"), std::string::npos);
}

}  // namespace
}  // namespace zelk
