#include "updates/verify.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/minisign_tool.h"
#include "tests/support/file_text.h"
#include "tests/support/recording_program.h"
#include "updates/minisign.h"
#include "updates/updater_config.h"

namespace zelk::updates {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::MinisignTool;
using testing::ScratchFolder;

const std::string kUrl = "https://example.test/updates/zelk-0.1.35.tar.gz";

class VerifyReleaseTest : public ::testing::Test {
 protected:
  VerifyReleaseTest() : signer(dir.path() / "keys", "signer") {
    archive = dir.write("update.tar.gz", "the new bundle, compressed");
  }

  // A feed naming `version` with one darwin-aarch64 entry.
  fs::path feed(const std::string& version, const std::string& signature, const std::string& url = kUrl) {
    json platforms = {{"darwin-aarch64", {{"signature", signature}, {"url", url}}}};
    return dir.write("latest.json", json{{"version", version}, {"notes", "n"}, {"platforms", platforms}}.dump(2));
  }

  Verdict verify(const fs::path& feedPath, const fs::path& archivePath) {
    return verifyReleaseWith(signer.publicKeyBase64(), "darwin-aarch64", feedPath, archivePath);
  }

  std::string signArchive(const std::string& comment, bool legacy = false) {
    return signer.sign(archive, comment, legacy);
  }

  ScratchFolder dir;
  MinisignTool signer;
  fs::path archive;
};

TEST_F(VerifyReleaseTest, GoodPrehashedSignatureNamingTheVersionPasses) {
  std::string signature = signArchive("timestamp:1\tversion:0.1.35");
  EXPECT_TRUE(decodeSignature(*decodeBase64(signature, nullptr), nullptr)->prehashed);
  Verdict v = verify(feed("0.1.35", signature), archive);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.text, "ok: 0.1.35 (26 bytes) for " + kUrl);
}

TEST_F(VerifyReleaseTest, OlderNonPrehashedSignatureIsAcceptedToo) {
  std::string signature = signArchive("version:0.1.35", true);
  EXPECT_FALSE(decodeSignature(*decodeBase64(signature, nullptr), nullptr)->prehashed);
  Verdict v = verify(feed("0.1.35", signature), archive);
  EXPECT_TRUE(v.ok) << v.text;
}

TEST_F(VerifyReleaseTest, SignatureOfAnotherKeyFails) {
  MinisignTool stranger(dir.path() / "keys", "stranger");
  Verdict v = verify(feed("0.1.35", stranger.sign(archive, "version:0.1.35")), archive);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.text.rfind("signature check failed: the signature was made with key ", 0), 0u) << v.text;
}

TEST_F(VerifyReleaseTest, AlteredArchiveFailsForBothKinds) {
  for (bool legacy : {false, true}) {
    fs::path feedPath = feed("0.1.35", signArchive("version:0.1.35", legacy));
    dir.write("update.tar.gz", "the new bundle, compressed!");
    Verdict v = verify(feedPath, archive);
    EXPECT_EQ(v.text, "signature check failed: the signature does not match the data") << legacy;
    dir.write("update.tar.gz", "the new bundle, compressed");
  }
}

TEST_F(VerifyReleaseTest, TrustedCommentEditedAfterSigningFails) {
  std::string signature = *decodeBase64(signArchive("version:0.1.34"), nullptr);
  size_t at = signature.find("version:0.1.34");
  ASSERT_NE(at, std::string::npos);
  signature.replace(at, 14, "version:0.1.35");
  Verdict v = verify(feed("0.1.35", encodeBase64(signature)), archive);
  EXPECT_EQ(v.text, "signature check failed: the trusted comment's signature does not match");
}

TEST_F(VerifyReleaseTest, SignedVersionMustBeTheAnnouncedOne) {
  struct Case {
    const char* feedVersion;
    const char* comment;
    const char* failure;  // nullptr: passes
  };
  const Case cases[] = {
      {"0.1.35", "timestamp:1\tversion:0.1.36", "the bundle was signed for 0.1.36, the feed announces 0.1.35"},
      {"0.1.35", "timestamp:1\tfile:update.tar.gz", "the signature names no version"},
      {"0.1.35", "timestamp:1\tversion:0.1.35\tfile:x", nullptr},
      {"0.1.35", "timestamp:1\t version:0.1.35", "the signature names no version"},
      {"0.1.35", "version:0.1.35\tversion:0.1.36", nullptr},
      {"v0.1.35", "version:0.1.35", nullptr},
      {"vv0.1.35", "version:v0.1.35", nullptr},
      {"1.2.3-beta.1", "version:v1.2.3-beta.1", nullptr},
      {"1.2.3-beta.1", "version:1.2.3", "the bundle was signed for 1.2.3, the feed announces 1.2.3-beta.1"},
      {"1.2.3+7", "version:1.2.3+8", "the bundle was signed for 1.2.3+8, the feed announces 1.2.3+7"},
  };
  for (const Case& c : cases) {
    Verdict v = verify(feed(c.feedVersion, signArchive(c.comment)), archive);
    if (c.failure) {
      EXPECT_EQ(v.text, c.failure) << c.comment;
    } else {
      EXPECT_TRUE(v.ok) << c.comment << ": " << v.text;
    }
  }
}

TEST_F(VerifyReleaseTest, EmptyArchiveWithAMatchingSignaturePasses) {
  archive = dir.write("empty.tar.gz", "");
  Verdict v = verify(feed("0.1.35", signArchive("version:0.1.35")), archive);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.text, "ok: 0.1.35 (0 bytes) for " + kUrl);
}

TEST_F(VerifyReleaseTest, FeedChecksComeFirstAndTheArchiveIsReadLast) {
  const std::string good = signArchive("version:0.1.35");
  fs::path missing = dir.path() / "absent.tar.gz";
  struct Case {
    std::string feedText;
    std::string expected;
  };
  auto withEntry = [](const json& entry, const std::string& version = "0.1.35") {
    return json{{"version", version}, {"platforms", {{"darwin-aarch64", entry}}}}.dump();
  };
  const Case cases[] = {
      {withEntry({{"signature", good}, {"url", "http://example.test/u.tar.gz"}}), "the update URL must be https"},
      {withEntry({{"signature", good}, {"url", "HTTPS://example.test/u.tar.gz"}}), "the update URL must be https"},
      {withEntry({{"signature", " \n\t"}, {"url", kUrl}}), "the update has no signature"},
      {withEntry({{"signature", good}, {"url", kUrl}}, "1.2"), "bad version 1.2"},
      {withEntry({{"signature", good}, {"url", kUrl}}, "1.2.3.4"), "bad version 1.2.3.4"},
      {withEntry({{"signature", good}, {"url", kUrl}}, "1.2.x"), "bad version 1.2.x"},
      {withEntry({{"signature", good}, {"url", kUrl}}, "1..3"), "bad version 1..3"},
      {json{{"version", "0.1.35"}, {"platforms", {{"linux-x86_64", {{"signature", good}, {"url", kUrl}}}}}}.dump(),
       "latest.json has no darwin-aarch64 build"},
      {R"({"version": "0.1.35", "version": "0.1.35", "platforms": {}})", "bad latest.json: duplicate key \"version\""},
      {R"({"platforms": {}})", "bad latest.json: missing key \"version\""},
      {R"({"version": "0.1.35", "platforms": {"darwin-aarch64": {"url": "https://x"}}})",
       "bad latest.json: missing key \"signature\""},
      {R"({"version": 35, "platforms": {}})", "bad latest.json: \"version\" must be a text"},
      {R"(["0.1.35"])", "bad latest.json: the feed must be a JSON object"},
      {withEntry({{"signature", good}, {"url", kUrl}}), missing.string() + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    Verdict v = verify(dir.write("latest.json", c.feedText), missing);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.text, c.expected) << c.feedText;
  }
}

TEST_F(VerifyReleaseTest, UrlWithAControlCharacterIsRefusedLikeOneThatIsNotHttps) {
  const std::string good = signArchive("version:0.1.35");
  const std::string base = "https://example.test/updates/zelk-0.1.35.tar.gz";
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"NUL", "https://example.test/u.tar.gz" + std::string(1, '\0') + ".evil", false},
      {"CR", base + "\rX-Injected: 1", false},
      {"LF", base + "\nok: 9.9.9 (1 bytes) for https://elsewhere.test/", false},
      {"CR LF", base + "\r\n", false},
      {"TAB", "https://example.test/\tu.tar.gz", false},
      {"ESC", "https://example.test/\x1b[2Ju.tar.gz", false},
      {"DEL", base + "\x7f", false},
      {"control character first", "\nhttps://example.test/u.tar.gz", false},
      {"plain", base, true},
      {"query, fragment and escapes", base + "?token=a%20b&x=1#part", true},
      {"port and non-ASCII path", "https://example.test:8443/z\xc3\xbc/u.tar.gz", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateUrlAllowed(c.url), c.allowed) << c.name;
    Verdict v = verify(feed("0.1.35", good, c.url), archive);
    EXPECT_EQ(v.ok, c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_EQ(v.text, "the update URL must be https") << c.name;
    } else {
      EXPECT_EQ(v.text, "ok: 0.1.35 (26 bytes) for " + c.url) << c.name;
    }
  }
}

TEST_F(VerifyReleaseTest, SyntaxErrorNamesLineAndColumn) {
  Verdict v = verify(dir.write("latest.json", "{\n  \"version\": 0.1.35\n}"), archive);
  EXPECT_EQ(v.text.rfind("bad latest.json: parse error at line 2, column ", 0), 0u) << v.text;
}

TEST_F(VerifyReleaseTest, UnknownKeysAreIgnoredAndNullNotesAccepted) {
  json document = {{"version", "0.1.35"}, {"notes", nullptr}, {"pub_date", nullptr}, {"extra", {1, 2}},
                   {"platforms", {{"darwin-aarch64", {{"signature", signArchive("version:0.1.35")},
                                                      {"url", kUrl}, {"size", 26}}}}}};
  EXPECT_TRUE(verify(dir.write("latest.json", document.dump()), archive).ok);
}

TEST_F(VerifyReleaseTest, MissingFilesNameThePathAsGiven) {
  EXPECT_EQ(verify("", "").text, ": No such file or directory (os error 2)");
  EXPECT_EQ(verify(dir.path(), archive).text, dir.path().string() + ": Is a directory (os error 21)");
}

TEST_F(VerifyReleaseTest, KeyAndSignatureTextsThatCannotBeDecoded) {
  const std::string good = signArchive("version:0.1.35");
  fs::path feedPath = feed("0.1.35", good);
  struct Case {
    std::optional<std::string> key;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "the app configuration holds no updater public key"},
      {"not base64!", "bad base64: invalid base64 text"},
      {encodeBase64("\xff\xfe"), "not utf-8"},
      {encodeBase64("just a line"), "bad public key: expected an untrusted comment line and a key line"},
      {encodeBase64("untrusted comment: x\nRWQ="), "bad public key: the key has the wrong length"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyReleaseWith(c.key, "darwin-aarch64", feedPath, archive).text, c.expected);
  }
  // The key's text may carry white space around it.
  EXPECT_TRUE(verifyReleaseWith("  " + signer.publicKeyBase64() + "\n", "darwin-aarch64", feedPath, archive).ok);

  EXPECT_EQ(verify(feed("0.1.35", "%%%"), archive).text, "bad base64: invalid base64 text");
  EXPECT_EQ(verify(feed("0.1.35", encodeBase64("untrusted comment: x\nRWQ=\n")), archive).text,
            "bad signature: expected four lines: untrusted comment, signature, trusted comment, global signature");
}

TEST(PrintVerdict, SuccessOnStandardOutputFailureOnStandardError) {
  std::ostringstream out, err;
  EXPECT_EQ(printVerdict({true, "ok: 0.1.35 (0 bytes) for https://x"}, out, err), 0);
  EXPECT_EQ(printVerdict({false, "the update URL must be https"}, out, err), 1);
  EXPECT_EQ(out.str(), "ok: 0.1.35 (0 bytes) for https://x\n");
  EXPECT_EQ(err.str(), "update rejected: the update URL must be https\n");
}

TEST_F(VerifyReleaseTest, VerifyUpdateStartPrintsTheVerdictAndGivesTheExitStatus) {
  UpdaterConfig config;
  config.pubkey = signer.publicKeyBase64();
  fs::path feedPath = feed("0.1.35", signArchive("version:0.1.35"));
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--verify-update", feedPath.string(), archive.string()}, 0, "ok: 0.1.35 (26 bytes) for " + kUrl + "\n", ""},
      {{"--verify-update"}, 1, "", "update rejected: : No such file or directory (os error 2)\n"},
      {{"--verify-update", feedPath.string()}, 1, "", "update rejected: : No such file or directory (os error 2)\n"},
      {{"--background", "--verify-update", feedPath.string(), archive.string()}, std::nullopt, "", ""},
      {{}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(runVerifyUpdate(c.args, out, err, config), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(VerifyReleaseTest, FeedOrArchiveThatIsNoBoundedRegularFileIsRejectedWithoutWaiting) {
  UpdaterConfig config;
  config.pubkey = signer.publicKeyBase64();
  const fs::path goodFeed = feed("0.1.35", signArchive("version:0.1.35"));
  const fs::path fifo = dir.fifo("pipe");
  struct Case {
    fs::path feedPath, archivePath;
    std::string rejected;  // what follows "update rejected: "
  };
  const Case cases[] = {
      {"/dev/zero", archive, "/dev/zero: not a regular file"},
      {goodFeed, "/dev/zero", "/dev/zero: not a regular file"},
      {fifo, archive, fifo.string() + ": not a regular file"},
      {goodFeed, fifo, fifo.string() + ": not a regular file"},
      {dir.path(), archive, dir.path().string() + ": Is a directory (os error 21)"},
      {goodFeed, dir.path(), dir.path().string() + ": Is a directory (os error 21)"},
      // Just over each cap; the holes take no disk and are never read.
      {dir.sparse("big.json", kMaxFeedBytes + 1), archive,
       (dir.path() / "big.json").string() + ": larger than 1048576 bytes"},
      {goodFeed, dir.sparse("big.tar.gz", kMaxArchiveBytes + 1),
       (dir.path() / "big.tar.gz").string() + ": larger than 1073741824 bytes"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(runVerifyUpdate({"--verify-update", c.feedPath.string(), c.archivePath.string()}, out, err, config), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "update rejected: " + c.rejected + "\n");
  }
}

TEST(AppSignature, LinuxBundlesHaveNoTeamSoOnlyTheArchiveSignatureCounts) {
  EXPECT_FALSE(teamOf("/Applications/Zelk.app").has_value());
  EXPECT_FALSE(verifyAppSignature("/tmp/new/Zelk.app", std::nullopt).has_value());
  EXPECT_EQ(verifyAppSignature("/tmp/new/Zelk.app", "ABCDE12345"),
            "the update isn't signed by this app's team (ABCDE12345)");
}

TEST(UpdaterConfig, BuiltInKeyIsAMinisignKeyAndTheEnvironmentReplacesIt) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  UpdaterConfig builtIn = builtInUpdaterConfig(none);
  ASSERT_TRUE(builtIn.pubkey.has_value());
  EXPECT_EQ(builtIn.pubkey->size(), 152u);
  std::string keyText = *decodeBase64(*builtIn.pubkey, nullptr);
  EXPECT_TRUE(decodePublicKey(keyText, nullptr).has_value());
  EXPECT_EQ(builtIn.version, "0.1.34");
  EXPECT_EQ(builtIn.updatesRoot.rfind("https://", 0), 0u);
  EXPECT_FALSE(builtIn.caFile.has_value());

  auto withKey = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ZELK_UPDATE_PUBLIC_KEY") return std::string("b3duIGtleQ==");
    return std::nullopt;
  };
  EXPECT_EQ(builtInUpdaterConfig(withKey).pubkey, "b3duIGtleQ==");
}

}  // namespace
}  // namespace zelk::updates
