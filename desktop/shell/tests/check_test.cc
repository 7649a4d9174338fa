#include "updates/check.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "platform/process.h"
#include "tests/support/fake_shell.h"
#include "tests/support/https_server.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/file_text.h"
#include "tests/support/recording_program.h"
#include "updates/records.h"
#include "updates/semver.h"

namespace zelk::updates {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpsServer;
using testing::MinisignTool;
using testing::Route;
using testing::SeenRequest;
using testing::ScratchFolder;

const char* kNow = "2025-01-31T12:00:00Z";

// A signed release published on the loopback update site.
struct Release {
  std::string version;
  std::string archive;    // the bytes served
  std::string signature;  // base64 of the signature file
};

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() : signer(dir.path() / "keys", "signer"), server(dir.path() / "site") {
    Config appConfig;
    appConfig.bundle = dir.path() / "Zelk.app/Contents/Resources/app";
    appConfig.stateDir = dir.path() / "data";
    dir.write("Zelk.app/Contents/Resources/app/bundle.json", R"({"downloadToken": "tok-1"})");
    app = std::make_unique<App>(appConfig, shell);
    app->setUpdaterState(std::make_shared<UpdaterState>());

    environment.config.version = "0.1.34";
    environment.config.pubkey = signer.publicKeyBase64();
    environment.config.updatesRoot = server.url("/updates");
    environment.config.target = "darwin-aarch64";
    environment.config.website = "https://zelk.app";
    environment.config.caFile = server.caFile();
    environment.now = [] { return std::string(kNow); };
    environment.runningApp = [] { return std::nullopt; };
  }

  UpdaterState& state() { return app->updaterState(); }

  // A gzip-compressed tar of `entries` (name -> text), made with tar itself.
  std::string archiveOf(const std::map<std::string, std::string>& entries) {
    static int n = 0;
    fs::path src = dir.path() / ("src" + std::to_string(n++));
    std::vector<std::string> argv{"/usr/bin/tar", "-czf", (src / "out.tar.gz").string(), "-C", (src / "tree").string()};
    std::set<std::string> top;
    for (const auto& [name, text] : entries) {
      dir.write(fs::relative(src / "tree" / name, dir.path()).string(), text);
      top.insert(name.substr(0, name.find('/')));
    }
    argv.insert(argv.end(), top.begin(), top.end());
    RunResult r = runToEnd({argv, std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
    EXPECT_EQ(r.status, 0) << r.err;
    return testing::fileText(src / "out.tar.gz");
  }

  std::string appArchive() {
    return archiveOf({{"Zelk.app/Contents/Resources/app/release.json", R"({"version": "0.1.35", "notes": "faster"})"},
                      {"Zelk.app/Contents/MacOS/zelk-desktop", "#!/bin/sh\n"},
                      {"README.txt", "read me"}});
  }

  Release signedRelease(const std::string& version, const std::string& archive,
                        const std::string& signedVersion = "") {
    static int n = 0;
    fs::path file = dir.write("signed/" + std::to_string(n++) + ".tar.gz", archive);
    std::string comment = "timestamp:1738324800\tfile:update.tar.gz\tversion:" +
                          (signedVersion.empty() ? version : signedVersion);
    return {version, archive, signer.sign(file, comment)};
  }

  // Serves the feed of `channel` and the archive.
  void publish(const Release& release, const std::string& feedPath = "/updates/darwin-aarch64/latest.json",
               bool contentLength = true) {
    json feed = {{"version", release.version},
                 {"notes", "n"},
                 {"pub_date", kNow},
                 {"platforms",
                  {{"darwin-aarch64", {{"signature", release.signature}, {"url", server.url("/files/update.tar.gz")}}}}}};
    server.route(feedPath, {200, feed.dump(2)});
    server.route("/files/update.tar.gz", {200, release.archive, contentLength});
  }

  CheckTask task(Channel channel = Channel::Stable) {
    return {dir.path() / "data", channel, std::string("tok-1"), std::string("v=1;seats=3")};
  }

  ScratchFolder dir;
  MinisignTool signer;
  HttpsServer server;
  testing::FakeShell shell;
  std::unique_ptr<App> app;
  CheckEnvironment environment;
};

TEST_F(CheckTest, NewerReleaseIsDownloadedVerifiedAndKeptAsTheReadyUpdate) {
  Release release = signedRelease("0.1.35", appArchive());
  publish(release);
  runCheck(*app, task(), environment);

  EXPECT_EQ(state().phase.get(), Phase::ready("0.1.35"));
  EXPECT_EQ(state().checked.get(), kNow);
  auto pending = state().pending.get();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->update.version, "0.1.35");
  EXPECT_EQ(std::string(pending->bytes.begin(), pending->bytes.end()), release.archive);
  EXPECT_EQ(pending->release, json::parse(R"({"version": "0.1.35", "notes": "faster"})"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/downloads/zelk-0.1.35"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/updates/darwin-aarch64/latest.json");
  EXPECT_EQ(seen[1].path, "/files/update.tar.gz");
  for (const auto& request : seen) {
    EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.headers.at("x-zelk-usage"), "v=1;seats=3");
  }
  EXPECT_EQ(seen[1].headers.at("accept"), "application/octet-stream");
}

TEST_F(CheckTest, OnlyANewerVersionIsFetched) {
  struct Case {
    const char* feedVersion;
    Phase expected;
  };
  const Case cases[] = {
      {"0.1.34", Phase::upToDate()},
      {"v0.1.34", Phase::upToDate()},
      {"0.1.33", Phase::upToDate()},
      {"0.1.34-beta.1", Phase::upToDate()},
      {"0.0.99", Phase::upToDate()},
      {"0.1.35", Phase::ready("0.1.35")},
      {"0.2.0-beta.1", Phase::ready("0.2.0-beta.1")},
      {"v1.0.0", Phase::ready("v1.0.0")},
      {"0.1", Phase::failed("bad version 0.1")},
  };
  std::string archive = appArchive();
  for (const Case& c : cases) {
    state().pending.set(std::nullopt);
    publish(signedRelease(c.feedVersion, archive));
    size_t before = server.requests().size();
    runCheck(*app, task(), environment);
    EXPECT_EQ(state().phase.get(), c.expected) << c.feedVersion << ": " << state().phase.get().text();
    size_t fetched = server.requests().size() - before;
    EXPECT_EQ(fetched, c.expected.tag() == Phase::Tag::Ready ? 2u : 1u) << c.feedVersion;
  }
}

TEST_F(CheckTest, BetaChannelReadsTheBetaFeed) {
  publish(signedRelease("0.1.34", appArchive()));
  publish(signedRelease("0.1.36-beta.2", appArchive()), "/updates/beta/darwin-aarch64/latest.json");
  saveSettings(dir.path() / "data", {Channel::Beta, std::nullopt});
  auto prepared = prepareCheck(*app, false, environment.config);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->channel, Channel::Beta);
  runCheck(*app, *prepared, environment);
  EXPECT_EQ(state().phase.get(), Phase::ready("0.1.36-beta.2"));
  EXPECT_EQ(server.requests().front().path, "/updates/beta/darwin-aarch64/latest.json");
}

TEST_F(CheckTest, PlainHttpIsRefusedBeforeAnyRequestAndAfterARedirect) {
  HttpsServer plain(dir.path() / "plain", false);
  plain.route("/updates/darwin-aarch64/latest.json", {200, "{}"});

  environment.config.updatesRoot = plain.url("/updates");
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(),
            Phase::failed("the update feed address must be https: " + plain.url("/updates/darwin-aarch64/latest.json")));

  environment.config.updatesRoot = server.url("/updates");
  server.route("/updates/darwin-aarch64/latest.json",
               {302, "", true, plain.url("/updates/darwin-aarch64/latest.json")});
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get().tag(), Phase::Tag::Failed);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(CheckTest, DownloadTokenNeverFollowsARedirectToAnotherHostOrPort) {
  HttpsServer other(dir.path() / "other");
  // Trust both test servers.
  environment.config.caFile =
      dir.write("both.pem", testing::fileText(server.caFile()) + testing::fileText(other.caFile()));
  const Release release = signedRelease("0.1.35", appArchive());
  const std::string sameServer = server.url();
  std::string otherName = sameServer;
  otherName.replace(otherName.find("127.0.0.1"), 9, "localhost");
  struct Case {
    const char* name;
    std::string target;  // where the redirect leads
    HttpsServer* targetServer;
    bool tokenFollows;
  };
  Case cases[] = {
      {"same host and port", sameServer, &server, true},
      {"same port, another host name", otherName, &server, false},
      {"same host, another port", other.url(), &other, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool archive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (archive ? ", archive" : ", feed"));
      state().pending.set(std::nullopt);
      setPhase(*app, Phase::idle());
      const std::string moved = "/moved/" + std::to_string(n++);
      publish(release);
      const std::string from = archive ? "/files/update.tar.gz" : "/updates/darwin-aarch64/latest.json";
      HttpsServer& target = *c.targetServer;
      if (archive) {
        target.route(moved, {200, release.archive});
      } else {
        target.route(moved, {200, json{{"version", "0.1.34"}, {"platforms", json::object()}}.dump()});
      }
      server.route(from, {302, "", true, c.target + moved});
      runCheck(*app, task(), environment);
      EXPECT_EQ(state().phase.get(), archive ? Phase::ready("0.1.35") : Phase::upToDate())
          << state().phase.get().text();

      std::optional<SeenRequest> redirected;
      for (const auto& request : target.requests()) {
        if (request.path == moved) redirected = request;
      }
      ASSERT_TRUE(redirected.has_value());
      EXPECT_EQ(redirected->headers.count("authorization"), c.tokenFollows ? 1u : 0u);
      if (c.tokenFollows) {
        EXPECT_EQ(redirected->headers.at("authorization"), "Bearer tok-1");
      }
    }
  }
}

TEST_F(CheckTest, ArchiveUrlWithAControlCharacterIsNeverFetched) {
  const Release release = signedRelease("0.1.35", appArchive());
  for (const std::string& bad : {std::string(1, '\0') + "x", std::string("\r\nX-Injected: 1"), std::string("\t")}) {
    json feed = {{"version", "0.1.35"},
                 {"platforms",
                  {{"darwin-aarch64",
                    {{"signature", release.signature}, {"url", server.url("/files/update.tar.gz") + bad}}}}}};
    server.route("/updates/darwin-aarch64/latest.json", {200, feed.dump()});
    server.route("/files/update.tar.gz", {200, release.archive});
    size_t before = server.requests().size();
    runCheck(*app, task(), environment);
    EXPECT_EQ(state().phase.get(), Phase::failed("the update URL must be https"));
    EXPECT_EQ(server.requests().size(), before + 1) << "only the feed was fetched";
  }
}

TEST_F(CheckTest, ServerWhoseCertificateIsNotTrustedIsRefused) {
  publish(signedRelease("0.1.35", appArchive()));
  environment.config.caFile.reset();  // the system's trust store does not know the test's certificate
  runCheck(*app, task(), environment);
  Phase phase = state().phase.get();
  EXPECT_EQ(phase.tag(), Phase::Tag::Failed);
  EXPECT_NE(phase.text().find("certificate"), std::string::npos) << phase.text();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckTest, FailuresEndInFailedAndKeepAnEarlierPendingUpdate) {
  const std::string archive = appArchive();
  const std::string noApp = archiveOf({{"Zelk/readme.txt", "x"}, {"notes.txt", "y"}});
  struct Case {
    const char* name;
    Release release;
    Route archiveRoute;  // status 0: serve the release's own archive
    std::string expected;
  };
  const Case cases[] = {
      {"archive missing", signedRelease("0.1.35", archive), {404, ""}, "Download request failed with status: 404"},
      {"signed for another version", signedRelease("0.1.35", archive, "0.1.36"), {0},
       "the bundle was signed for 0.1.36, the feed announces 0.1.35"},
      {"altered archive", signedRelease("0.1.35", archive), {200, archive + "x"},
       "signature check failed: the signature does not match the data"},
      {"not a tar", signedRelease("0.1.35", "plain text, signed"), {0}, "couldn't unpack the update"},
      {"no app inside", signedRelease("0.1.35", noApp), {0}, "the update has no .app"},
  };
  for (const Case& c : cases) {
    Pending earlier;
    earlier.update.version = "0.1.30";
    state().pending.set(earlier);
    publish(c.release);
    if (c.archiveRoute.status != 0) server.route("/files/update.tar.gz", c.archiveRoute);
    runCheck(*app, task(), environment);
    EXPECT_EQ(state().phase.get(), Phase::failed(c.expected)) << c.name << ": " << state().phase.get().text();
    ASSERT_TRUE(state().pending.get().has_value()) << c.name;
    EXPECT_EQ(state().pending.get()->update.version, "0.1.30") << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "data/downloads/zelk-0.1.35")) << c.name;
  }
}

TEST_F(CheckTest, FeedOrArchivePastItsCapIsCutOffAndTheCheckFails) {
  const Release release = signedRelease("0.1.35", appArchive());
  // Small caps, so that reaching them takes a moment; an endless body would never end otherwise.
  environment.config.maxFeedBytes = 4096;
  environment.config.maxArchiveBytes = release.archive.size() + 1000;
  const std::string feedPath = "/updates/darwin-aarch64/latest.json";
  const std::string feedTooLarge = "the update feed is larger than 4096 bytes";
  const std::string archiveTooLarge =
      "the update is larger than " + std::to_string(environment.config.maxArchiveBytes) + " bytes";
  struct Case {
    const char* name;
    std::string path;  // the route replaced after publishing
    Route route;
    std::string expected;
  };
  const Case cases[] = {
      {"feed announcing a length over the cap", feedPath, Route::endlessBody(true, 4097), feedTooLarge},
      {"endless chunked feed", feedPath, Route::endlessBody(false), feedTooLarge},
      {"feed without a length, ended by closing", feedPath, {200, std::string(4097, ' '), false}, feedTooLarge},
      {"archive announcing a length over the cap", "/files/update.tar.gz",
       Route::endlessBody(true, environment.config.maxArchiveBytes + 1), archiveTooLarge},
      {"endless chunked archive", "/files/update.tar.gz", Route::endlessBody(false), archiveTooLarge},
  };
  for (const Case& c : cases) {
    publish(release);
    server.route(c.path, c.route);
    runCheck(*app, task(), environment);
    EXPECT_EQ(state().phase.get(), Phase::failed(c.expected)) << c.name << ": " << state().phase.get().text();
    EXPECT_FALSE(state().pending.get().has_value()) << c.name;
  }
  // Up to the cap is fine: an archive of exactly that size still gets to its signature check.
  environment.config.maxArchiveBytes = release.archive.size();
  publish(release);
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(), Phase::ready("0.1.35"));
}

TEST_F(CheckTest, LeftoverOfAnEarlierRunIsRemovedBeforeUnpacking) {
  dir.write("data/downloads/zelk-0.1.35/Stale.app/Contents/Info.plist", "old");
  publish(signedRelease("0.1.35", archiveOf({{"notes.txt", "no bundle here"}})));
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(), Phase::failed("the update has no .app"));
  EXPECT_FALSE(fs::exists(dir.path() / "data/downloads/zelk-0.1.35"));
}

TEST_F(CheckTest, FeedErrorsStillRecordTheTimeOfTheCheck) {
  server.route("/updates/darwin-aarch64/latest.json", {500, "oops"});
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(), Phase::failed("the update feed answered with status: 500"));
  EXPECT_EQ(state().checked.get(), kNow);

  server.route("/updates/darwin-aarch64/latest.json", {200, R"({"version": "0.1.35"})"});
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(), Phase::failed("bad latest.json: missing key \"platforms\""));
}

TEST_F(CheckTest, DownloadTokenThatCannotBeAHeaderFailsBeforeAnyRequest) {
  CheckTask bad = task();
  bad.token = "tok\r\nX-Injected: 1";
  runCheck(*app, bad, environment);
  EXPECT_EQ(state().phase.get(), Phase::failed("bad download token"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckTest, WithoutTokenOrUsageNeitherHeaderIsSent) {
  publish(signedRelease("0.1.34", appArchive()));
  runCheck(*app, {dir.path() / "data", Channel::Stable, std::nullopt, std::nullopt}, environment);
  EXPECT_EQ(state().phase.get(), Phase::upToDate());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-zelk-usage"), 0u);
}

TEST_F(CheckTest, ProgressCarriesTheContentLengthOnlyWhenTheServerGivesOne) {
  Release release = signedRelease("0.1.35", appArchive());
  for (bool withLength : {true, false}) {
    publish(release, "/updates/darwin-aarch64/latest.json", withLength);
    Updater updater(environment.config, server.url("/updates/darwin-aarch64/latest.json"));
    CheckOutcome outcome = updater.check();
    ASSERT_TRUE(outcome.update.has_value()) << outcome.error.value_or("");
    uint64_t received = 0;
    std::set<std::optional<uint64_t>> totals;
    std::string error;
    auto bytes = updater.download(
        *outcome.update,
        [&](size_t chunk, std::optional<uint64_t> total) {
          received += chunk;
          totals.insert(total);
        },
        &error);
    ASSERT_TRUE(bytes.has_value()) << error;
    EXPECT_EQ(received, release.archive.size());
    using Totals = std::set<std::optional<uint64_t>>;
    EXPECT_EQ(totals, withLength ? Totals{release.archive.size()} : Totals{std::nullopt});
  }
  // Without a length the phase goes straight from checking to ready.
  runCheck(*app, task(), environment);
  EXPECT_EQ(state().phase.get(), Phase::ready("0.1.35"));
}

TEST_F(CheckTest, DownloadShowsAPercentOnlyWhenTheServerGivesALength) {
  // The bundle check runs right after the download, so the phase it sees is the download's last.
  Release release = signedRelease("0.1.35", appArchive());
  for (bool withLength : {true, false}) {
    std::optional<Phase> afterDownload;
    environment.runningApp = [&]() -> std::optional<fs::path> {
      afterDownload = state().phase.get();
      return std::nullopt;
    };
    publish(release, "/updates/darwin-aarch64/latest.json", withLength);
    runCheck(*app, task(), environment);
    EXPECT_EQ(afterDownload, withLength ? Phase::downloading(100) : Phase::checking()) << withLength;
    EXPECT_EQ(state().phase.get(), Phase::ready("0.1.35"));
    state().pending.set(std::nullopt);
    setPhase(*app, Phase::idle());
  }
}

TEST(DownloadPercent, TruncatesAndStopsAtOneHundred) {
  EXPECT_EQ(downloadPercent(333, 1000), 33);
  EXPECT_EQ(downloadPercent(999, 1000), 99);
  EXPECT_EQ(downloadPercent(1000, 1000), 100);
  EXPECT_EQ(downloadPercent(5000, 1000), 100);
  EXPECT_EQ(downloadPercent(0, 1000), 0);
  EXPECT_EQ(downloadPercent(10, 0), std::nullopt);
  EXPECT_EQ(downloadPercent(10, std::nullopt), std::nullopt);
}

TEST_F(CheckTest, CopyOutsideAnInstalledBundleOrWithAFakeStreamDoesNotCheck) {
  for (bool fake : {false, true}) {
    Config config;
    config.stateDir = dir.path() / "data";
    if (fake) {
      config.bundle = dir.path() / "Zelk.app/Contents/Resources/app";
      config.fakeStream = "stream.jsonl";
    }
    testing::FakeShell quiet;
    App other(config, quiet);
    other.setUpdaterState(std::make_shared<UpdaterState>());
    EXPECT_FALSE(prepareCheck(other, false, environment.config).has_value());
    EXPECT_TRUE(quiet.events().empty());
    EXPECT_FALSE(prepareCheck(other, true, environment.config).has_value());
    ASSERT_EQ(quiet.events().size(), 1u);
    EXPECT_EQ(quiet.events()[0].target, "*");
    EXPECT_EQ(quiet.events()[0].event, "notice");
    EXPECT_EQ(quiet.events()[0].payload,
              "This copy of Zelk can't update itself. Install Zelk from https://zelk.app to get updates.");
  }
}

TEST_F(CheckTest, NoCheckWhileAnUpdateIsDownloadingReadyOrInstalling) {
  struct Case {
    Phase phase;
    bool starts;
  };
  const Case cases[] = {
      {Phase::idle(), true},          {Phase::checking(), true},      {Phase::upToDate(), true},
      {Phase::failed("x"), true},     {Phase::downloading(5), false}, {Phase::ready("0.1.35"), false},
      {Phase::installing(), false},
  };
  for (const Case& c : cases) {
    setPhase(*app, c.phase);
    EXPECT_EQ(prepareCheck(*app, true, environment.config).has_value(), c.starts) << wireName(c.phase);
  }
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(CheckTest, PreparedTaskCarriesTokenChannelAndOnlyAQualifyingUsage) {
  state().usage.set("  v=1;a=b  ");
  auto prepared = prepareCheck(*app, false, environment.config);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->dataDir, dir.path() / "data");
  EXPECT_EQ(prepared->channel, Channel::Stable);
  EXPECT_EQ(prepared->token, "tok-1");
  EXPECT_EQ(prepared->usage, "v=1;a=b");

  state().usage.set("v=1;a b");
  dir.write("Zelk.app/Contents/Resources/app/bundle.json", R"({"downloadToken": 7})");
  prepared = prepareCheck(*app, false, environment.config);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->token.has_value());
  EXPECT_FALSE(prepared->usage.has_value());
}

TEST_F(CheckTest, SpawnedCheckRunsOnItsOwnThreadToTheReadyPhase) {
  publish(signedRelease("0.1.35", appArchive()));
  spawnCheck(*app, true, environment);
  testing::eventually([&] { return state().phase.get().tag() == Phase::Tag::Ready; });
  EXPECT_EQ(state().phase.get(), Phase::ready("0.1.35"));
  // A check while an update is ready does nothing, also when the user asks.
  size_t before = server.requests().size();
  spawnCheck(*app, true, environment);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(shell.events().empty());
}

TEST(UsageToSend, OnlyTrimmedValuesOfTheAllowedShapeAreSent) {
  struct Case {
    std::optional<std::string> usage;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"v=1;", "v=1;"},
      {"  v=1;plan=pro  ", "v=1;plan=pro"},
      {"\tv=1;plan=pro\u00a0\n", "v=1;plan=pro"},
      {"v=1;a b", std::nullopt},
      {"v=2;a", std::nullopt},
      {"x v=1;", std::nullopt},
      {"v=1;" + std::string(296, 'a'), "v=1;" + std::string(296, 'a')},
      {"v=1;" + std::string(297, 'a'), std::nullopt},
      {"v=1;a+b-c.d_e=f", "v=1;a+b-c.d_e=f"},
      {"v=1;a/b", std::nullopt},
      {"v=1;\xc3\xa9", std::nullopt},
      {"v=1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usageToSend(c.usage), c.sent) << c.usage.value_or("<none>");
  }
}

TEST(FeedAddress, ChannelChoosesThePath) {
  EXPECT_EQ(feedAddress("https://zelk.app/updates", "darwin-aarch64", Channel::Stable),
            "https://zelk.app/updates/darwin-aarch64/latest.json");
  EXPECT_EQ(feedAddress("https://zelk.app/updates", "darwin-aarch64", Channel::Beta),
            "https://zelk.app/updates/beta/darwin-aarch64/latest.json");
}

TEST(ExtractApp, FindsTheBundleBesideOtherFiles) {
  ScratchFolder dir;
  dir.write("tree/Zelk.app/Contents/Info.plist", "x");
  dir.write("tree/notes.txt", "y");
  RunResult r = runToEnd({{"/usr/bin/tar", "-czf", (dir.path() / "a.tar.gz").string(), "-C", (dir.path() / "tree").string(),
                           "notes.txt", "Zelk.app"},
                          std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe});
  ASSERT_EQ(r.status, 0);
  std::string bytes = testing::fileText(dir.path() / "a.tar.gz");
  std::string error;
  auto found = extractApp(std::vector<uint8_t>(bytes.begin(), bytes.end()), dir.path() / "stage/deep", &error);
  ASSERT_TRUE(found.has_value()) << error;
  EXPECT_EQ(*found, dir.path() / "stage/deep/Zelk.app");
  EXPECT_TRUE(fs::exists(dir.path() / "stage/deep/Zelk.app/Contents/Info.plist"));
  EXPECT_FALSE(fs::exists(dir.path() / "stage/deep/update.tar.gz"));

  dir.write("blocker", "a file where the folder should be");
  EXPECT_FALSE(extractApp({}, dir.path() / "blocker/stage", &error).has_value());
  EXPECT_EQ(error, "Not a directory (os error 20)");
}

TEST(RunningApp, ThreeLevelsUpMustBeAnAppBundle) {
  EXPECT_EQ(runningApp(fs::path("/Applications/Zelk.app/Contents/MacOS/zelk-desktop")),
            fs::path("/Applications/Zelk.app"));
  EXPECT_FALSE(runningApp(fs::path("/usr/local/bin/zelk-desktop")).has_value());
  EXPECT_FALSE(runningApp(fs::path("zelk-desktop")).has_value());
  EXPECT_FALSE(runningApp(std::nullopt).has_value());
  EXPECT_FALSE(runningApp().has_value());  // the test program does not run from a bundle
}

TEST(SemVer, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"0.1.35", "0.1.34", 1},       {"0.1.34", "0.1.34", 0},           {"v0.1.34", "0.1.34", 0},
      {"0.10.0", "0.9.9", 1},        {"1.0.0-beta.1", "1.0.0", -1},     {"1.0.0-beta.2", "1.0.0-beta.10", -1},
      {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0+7", "1.0.0+8", 0},
  };
  for (const Case& c : cases) {
    auto a = SemVer::parse(c.a), b = SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int order = compare(*a, *b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "", "1.2.3/../x"}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zelk::updates
