#include "host/pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "fake_tool.h"
#include "host/host.h"

namespace zelk {
namespace {

using testing::FakeTool;
using testing::ScratchFolder;

Config configFor(const std::string& cv, bool live) {
  Config config;
  config.cvBin = cv;
  config.live = live;
  return config;
}

TEST(PairCode, AddressMustBeHttps) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "echo 'pairing code: X'");
  CommandResult r = pairCode(configFor(cv.path(), true), "http://host.ts.net");
  EXPECT_EQ(r.error, "Connect Tailscale before making a pairing code.");
  EXPECT_FALSE(cv.ran());
  EXPECT_TRUE(pairCode(configFor(cv.path(), true), "https://").ok);
  EXPECT_EQ(cv.args(), (std::vector<std::string>{"pair", "--url", "https://", "--no-qr"}));
}

TEST(PairCode, PreviewAnswersTheFixedCodeWithoutRunningTheTool) {
  CommandResult r = pairCode(configFor("/nonexistent/cv", false), "https://mac.example.ts.net");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(),
            "{\"qr\":\"{\\\"code\\\":\\\"PREVIEW0\\\",\\\"url\\\":\\\"https://mac.example.ts.net\\\"}\","
            "\"code\":\"PREVIEW0\",\"url\":\"https://mac.example.ts.net\",\"preview\":true}");
}

TEST(PairCode, CodeIsTheWordAfterThePhraseWithoutHyphens) {
  ScratchFolder dir;
  struct Case {
    std::string script, code;
  } cases[] = {
      {"echo 'Your pairing code: ABCD-1234 valid for 5 minutes'", "ABCD1234"},
      {"printf 'pairing code: \\n\\t  XY-Z\\n'; exit 9", "XYZ"},
      {"echo 'pairing code:'", ""},
      {"echo 'pairing code: '", ""},
      {"echo 'no code today'", ""},
  };
  for (const auto& c : cases) {
    FakeTool cv(dir.path(), "cv", c.script);
    CommandResult r = pairCode(configFor(cv.path(), true), "https://mac.ts.net");
    if (c.code.empty()) {
      EXPECT_EQ(r.error, "Couldn't make a pairing code. Try again.") << c.script;
    } else {
      ASSERT_TRUE(r.ok) << c.script;
      EXPECT_EQ(r.value["code"], c.code);
      EXPECT_EQ(r.value["qr"], "{\"code\":\"" + c.code + "\",\"url\":\"https://mac.ts.net\"}");
      EXPECT_EQ(r.value["preview"], false);
    }
  }
}

TEST(PairCode, ToolRunsWithTheGuiPathAndNoInput) {
  ScratchFolder dir;
  FakeTool cv(dir.path(), "cv", "{ printf '%s\\n' \"$PATH\"; cat; } > \"$input\"; echo 'pairing code: AB-CD'");
  CommandResult r = pairCode(configFor(cv.path(), true), "https://mac.ts.net");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(),
            "{\"qr\":\"{\\\"code\\\":\\\"ABCD\\\",\\\"url\\\":\\\"https://mac.ts.net\\\"}\","
            "\"code\":\"ABCD\",\"url\":\"https://mac.ts.net\",\"preview\":false}");
  EXPECT_EQ(cv.input(), guiPath() + "\n");  // the null device gives no input
}

TEST(PairCode, ToolThatCannotStartIsLogged) {
  ::testing::internal::CaptureStderr();
  CommandResult r = pairCode(configFor("/nonexistent/cv", true), "https://mac.ts.net");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "cv pair: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.error, "Couldn't make a pairing code. Try again.");
}

// Counts the dark modules the path draws and reads the image size.
struct Drawn {
  int side = 0;
  int modules = 0;
  int moduleSize = 0;
};

Drawn parse(const std::string& svg) {
  Drawn d;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"0 0 (\\d+) (\\d+)\"")));
  d.side = std::stoi(m[1]);
  std::regex square("M(\\d+) (\\d+)h(\\d+)v");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    ++d.modules;
    d.moduleSize = std::stoi((*it)[3]);
  }
  return d;
}

TEST(QrSvg, ImageSizeFollowsTheSymbolWidth) {
  struct Case {
    std::string text;
    int side, moduleSize;
  } cases[] = {
      {"a", 232, 8},                           // 21 modules: N = 29
      {"", 232, 8},                            // an empty text is still a symbol
      {std::string(20, 'x'), 264, 8},          // 25 modules: N = 33
      {std::string(50, 'x'), 246, 6},          // 33 modules: N = 41
      {std::string(2300, 'x'), 370, 2},        // needs version 40: 177 modules
  };
  for (const auto& c : cases) {
    CommandResult r = qrSvg(c.text);
    ASSERT_TRUE(r.ok) << r.error;
    std::string svg = r.value.get<std::string>();
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"" + std::to_string(c.side) + "\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
    EXPECT_NE(svg.find("fill=\"#111111\""), std::string::npos);
    EXPECT_NE(svg.find("crispEdges"), std::string::npos);
    Drawn d = parse(svg);
    EXPECT_EQ(d.side, c.side);
    EXPECT_EQ(d.moduleSize, c.moduleSize);
    EXPECT_GT(d.modules, 0);
  }
}

TEST(QrSvg, ModulesSitInsideTheQuietZone) {
  std::string svg = qrSvg("a").value.get<std::string>();
  // The top-left finder pattern starts right after the 4-module quiet zone.
  EXPECT_NE(svg.find("M32 32h8v8h-8z"), std::string::npos);
  EXPECT_EQ(svg.find("M0 0h"), std::string::npos);
}

TEST(QrSvg, TextTooLongFails) {
  CommandResult r = qrSvg(std::string(8000, 'x'));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace zelk
