// The ground the chat-store suites share: a Messages database in a fresh folder, filled through
// FixtureDb, and a ChatStore over it at the fixed "now". Header-only: the fuzzers link the
// test-support library without GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/helper_error.h"
#include "content/link_preview.h"
#include "store/chat_store.h"
#include "tests/support/fixture_db.h"

namespace messagesd::testing {

class ChatStoreTest : public ::testing::Test {
 protected:
  ChatStore store() { return ChatStore(fx_.path(), fixedNow); }
  // A store that decodes link previews in this process, where the property-list library's
  // calls can be counted; the decoder processes run the same code.
  ChatStore storeDecodingHere() {
    ChatStore s(fx_.path(), fixedNow);
    s.setLinkDecoder([](const std::vector<Decoders::LinkPayload>& payloads) {
      std::vector<std::optional<std::string>> urls;
      for (const Decoders::LinkPayload& p : payloads)
        urls.push_back(LinkPreview::url({reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size()}));
      return urls;
    });
    return s;
  }
  // A one-to-one chat with `handle`, its guid "<service>;-;<handle>".
  int64_t direct(const std::string& handle, std::optional<std::string> name = std::nullopt,
                 const std::string& service = "iMessage") {
    return fx_.addChat({.guid = service + ";-;" + handle, .identifier = handle, .displayName = std::move(name),
                        .service = service, .handles = {handle}});
  }

  TempDir dir_;
  FixtureDb fx_{dir_.file("chat.db")};
};

// "ok" when `f` returns, else the description of the HelperError it threw.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const HelperError& e) {
    return e.description();
  }
}

}  // namespace messagesd::testing
