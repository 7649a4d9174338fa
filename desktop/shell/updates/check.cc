#include "updates/check.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "app_handle.h"
#include "host/host.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "updates/records.h"
#include "updates/semver.h"
#include "updates/verify.h"

namespace zelk::updates {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxUsage = 300;

bool usageByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == ';' || c == '=' || c == '_';
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string fetchFailure(const HttpsResponse& response) {
  return "couldn't reach the update site: " + response.error;
}

}  // namespace

std::optional<uint8_t> downloadPercent(uint64_t received, std::optional<uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  return static_cast<uint8_t>(received >= *total ? 100 : received * 100 / *total);
}

std::string feedAddress(const std::string& root, const std::string& target, Channel channel) {
  if (channel == Channel::Beta) return root + "/beta/" + target + "/latest.json";
  return root + "/" + target + "/latest.json";
}

std::optional<std::string> usageToSend(const std::optional<std::string>& usage) {
  if (!usage) return std::nullopt;
  std::string_view text = trimWhitespace(*usage);
  if (text.size() < 4 || text.size() > kMaxUsage || text.substr(0, 4) != "v=1;") return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), usageByte)) return std::nullopt;
  return std::string(text);
}

Updater::Updater(const UpdaterConfig& config, std::string feedUrl) : config_(config), feedUrl_(std::move(feedUrl)) {
  if (feedUrl_.rfind("https://", 0) != 0) error_ = "the update feed address must be https: " + feedUrl_;
}

CheckOutcome Updater::check() const {
  if (error_) return {std::nullopt, error_};
  HttpsClient client(config_.caFile, "zelk-desktop/" + config_.version);
  std::string body;
  HttpsResponse response = client.get(
      feedUrl_, headers_, [&](std::string_view chunk, std::optional<uint64_t>) { body.append(chunk); },
      config_.maxFeedBytes);
  if (response.tooLarge) {
    return {std::nullopt, "the update feed is larger than " + std::to_string(config_.maxFeedBytes) + " bytes"};
  }
  if (!response.done) return {std::nullopt, fetchFailure(response)};
  if (response.status < 200 || response.status > 299) {
    return {std::nullopt, "the update feed answered with status: " + std::to_string(response.status)};
  }
  std::string why;
  auto feed = readFeed(body, &why);
  if (!feed) return {std::nullopt, "bad latest.json: " + why};
  auto remote = SemVer::parse(feed->version);
  if (!remote) return {std::nullopt, "bad version " + feed->version};
  auto current = SemVer::parse(config_.version);
  if (!current) return {std::nullopt, "bad version " + config_.version};
  if (compare(*remote, *current) <= 0) return {};
  auto entry = feed->platforms.find(config_.target);
  if (entry == feed->platforms.end()) return {std::nullopt, "latest.json has no " + config_.target + " build"};
  if (!updateUrlAllowed(entry->second.url)) return {std::nullopt, std::string("the update URL must be https")};
  UpdateRecord update;
  update.version = feed->version;
  update.currentVersion = config_.version;
  update.target = config_.target;
  update.downloadUrl = entry->second.url;
  update.signature = entry->second.signature;
  update.notes = feed->notes;
  update.pubDate = feed->pubDate;
  return {std::move(update), std::nullopt};
}

std::optional<std::vector<uint8_t>> Updater::download(
    const UpdateRecord& update, const std::function<void(size_t, std::optional<uint64_t>)>& progress,
    std::string* error) const {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (error_) return fail(*error_);
  Headers headers = headers_;
  bool hasAccept = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return sameHeaderName(h.first, "Accept"); });
  if (!hasAccept) headers.emplace_back("Accept", "application/octet-stream");
  HttpsClient client(config_.caFile, "zelk-desktop/" + config_.version);
  std::string bytes;
  HttpsResponse response = client.get(
      update.downloadUrl, headers,
      [&](std::string_view chunk, std::optional<uint64_t> total) {
        bytes.append(chunk);
        if (progress) progress(chunk.size(), total);
      },
      config_.maxArchiveBytes);
  if (response.tooLarge) {
    return fail("the update is larger than " + std::to_string(config_.maxArchiveBytes) + " bytes");
  }
  if (!response.done) return fail(fetchFailure(response));
  if (response.status < 200 || response.status > 299) {
    return fail("Download request failed with status: " + std::to_string(response.status));
  }
  if (!config_.pubkey) return fail("the app configuration holds no updater public key");
  if (auto failure = signatureFailure(*config_.pubkey, update.signature, bytes, update.version)) return fail(*failure);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<fs::path> extractApp(const std::vector<uint8_t>& bytes, const fs::path& folder, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(systemErrorText(ec.value()));
  fs::path archive = folder / "update.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) return fail(systemErrorText(errno ? errno : EIO));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(systemErrorText(errno ? errno : EIO));
  }
  RunResult tar = runToEnd({{"/usr/bin/tar", "-xzpf", archive.string(), "-C", folder.string()}, std::nullopt,
                            Stream::Inherit, Stream::Inherit, Stream::Inherit});
  if (!tar.started) return fail(tar.error);
  if (tar.status != 0) return fail("couldn't unpack the update");
  fs::remove(archive, ec);
  fs::directory_iterator entries(folder, ec);
  if (ec) return fail(systemErrorText(ec.value()));
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".app") return it->path();
  }
  return fail("the update has no .app");
}

std::optional<fs::path> runningApp(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  fs::path app = executable->parent_path().parent_path().parent_path();
  if (app.extension() != ".app") return std::nullopt;
  return app;
}

std::optional<fs::path> runningApp() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return runningApp(self);
}

std::optional<CheckTask> prepareCheck(App& app, bool userInitiated, const UpdaterConfig& config) {
  const Config& appConfig = app.config();
  if (!appConfig.bundle || appConfig.fakeStream) {
    if (userInitiated) {
      app.shell().emitAll("notice", "This copy of Zelk can't update itself. Install Zelk from " + config.website +
                                        " to get updates.");
    }
    return std::nullopt;
  }
  Phase::Tag tag = app.updaterState().phase.get().tag();
  if (tag == Phase::Tag::Downloading || tag == Phase::Tag::Ready || tag == Phase::Tag::Installing) {
    return std::nullopt;
  }
  CheckTask task;
  task.dataDir = appConfig.stateDir;
  task.channel = loadSettings(appConfig.stateDir).channel;
  task.token = downloadToken(*appConfig.bundle / "bundle.json");
  task.usage = usageToSend(app.updaterState().usage.get());
  return task;
}

void runCheck(App& app, const CheckTask& task, const CheckEnvironment& environment) {
  UpdaterState& state = app.updaterState();
  const UpdaterConfig& config = environment.config;
  setPhase(app, Phase::checking());

  Updater updater(config, feedAddress(config.updatesRoot, config.target, task.channel));
  if (updater.error()) return setPhase(app, Phase::failed(*updater.error()));
  if (task.token) {
    std::string value = "Bearer " + *task.token;
    if (!validHeaderValue(value)) return setPhase(app, Phase::failed("bad download token"));
    updater.addHeader("Authorization", std::move(value));
  }
  if (task.usage) updater.addHeader("x-zelk-usage", *task.usage);

  CheckOutcome outcome = updater.check();
  state.checked.set(environment.now ? environment.now() : nowIso());
  if (outcome.error) return setPhase(app, Phase::failed(*outcome.error));
  if (!outcome.update) return setPhase(app, Phase::upToDate());
  const UpdateRecord& update = *outcome.update;

  uint64_t received = 0;
  std::string error;
  auto bytes = updater.download(
      update,
      [&](size_t chunk, std::optional<uint64_t> total) {
        received += chunk;
        if (auto percent = downloadPercent(received, total)) setPhase(app, Phase::downloading(*percent));
      },
      &error);
  if (!bytes) return setPhase(app, Phase::failed(error));

  // The version passed the version parse, so it holds no path separator.
  fs::path staging = task.dataDir / "downloads" / ("zelk-" + update.version);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  std::optional<std::string> failure;
  std::optional<nlohmann::json> release;
  auto newApp = extractApp(*bytes, staging, &error);
  if (!newApp) {
    failure = error;
  } else {
    auto running = environment.runningApp ? environment.runningApp() : runningApp();
    std::optional<std::string> team = running ? teamOf(*running) : std::nullopt;
    failure = verifyAppSignature(*newApp, team);
    if (!failure) release = releaseOf(*newApp);
  }
  fs::remove_all(staging, ignored);
  if (failure) return setPhase(app, Phase::failed(*failure));

  Pending pending;
  pending.update = update;
  pending.bytes = std::move(*bytes);
  pending.release = std::move(release);
  state.pending.set(std::move(pending));
  setPhase(app, Phase::ready(update.version));
}

void spawnCheck(App& app, bool userInitiated) { spawnCheck(app, userInitiated, CheckEnvironment{}); }

void spawnCheck(App& app, bool userInitiated, CheckEnvironment environment) {
  auto task = prepareCheck(app, userInitiated, environment.config);
  if (!task) return;
  std::thread([&app, task = std::move(*task), environment = std::move(environment)] {
    try {
      runCheck(app, task, environment);
    } catch (const std::exception& e) {
      try {
        setPhase(app, Phase::failed(e.what()));
      } catch (...) {
      }
    } catch (...) {
    }
  }).detach();
}

}  // namespace zelk::updates
