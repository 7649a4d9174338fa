#include "updates/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "updates/minisign.h"
#include "updates/records.h"

namespace zelk::updates {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {


// A required text member; false and `error` set when missing or not a string.
bool memberText(const json& object, const char* key, std::string& out, std::string& error) {
  auto it = object.find(key);
  if (it == object.end()) {
    error = std::string("missing key \"") + key + "\"";
    return false;
  }
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" must be a text";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool memberOptionalText(const json& object, const char* key, std::optional<std::string>& out,
                        std::string& error) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" must be a text or null";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The text of a base64 value as the key and signature files hold it.
std::optional<std::string> decodedText(std::string_view base64, std::string& failure) {
  std::string why;
  auto bytes = decodeBase64(trimWhitespace(base64), &why);
  if (!bytes) {
    failure = "bad base64: " + why;
    return std::nullopt;
  }
  if (!isValidUtf8(*bytes)) {
    failure = "not utf-8";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<Feed> readFeed(const std::string& text, std::string* error) {
  std::string why;
  Feed feed;
  auto read = [&]() {
    auto value = parseJson(text, true, &why);
    if (!value) return false;
    if (!value->is_object()) {
      why = "the feed must be a JSON object";
      return false;
    }
    if (!memberText(*value, "version", feed.version, why) || !memberOptionalText(*value, "notes", feed.notes, why) ||
        !memberOptionalText(*value, "pub_date", feed.pubDate, why)) {
      return false;
    }
    auto platforms = value->find("platforms");
    if (platforms == value->end() || !platforms->is_object()) {
      why = platforms == value->end() ? "missing key \"platforms\"" : "\"platforms\" must be an object";
      return false;
    }
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      if (!it->is_object()) {
        why = "platform \"" + it.key() + "\" must be an object";
        return false;
      }
      Platform platform;
      if (!memberText(*it, "signature", platform.signature, why) || !memberText(*it, "url", platform.url, why)) {
        return false;
      }
      feed.platforms.emplace(it.key(), std::move(platform));
    }
    return true;
  };
  if (!read()) {
    if (error) *error = why;
    return std::nullopt;
  }
  return feed;
}

std::string_view withoutLeadingV(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

bool versionRuleHolds(std::string_view version) {
  std::string_view core = withoutLeadingV(version);
  core = core.substr(0, core.find_first_of("-+"));
  int parts = 0;
  size_t digits = 0;
  for (char c : core) {
    if (c == '.') {
      if (digits == 0) return false;
      parts++;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      digits++;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 2;
}

bool updateUrlAllowed(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::string> signedVersion(std::string_view trustedComment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    size_t tab = trustedComment.find('\t');
    std::string_view field = trustedComment.substr(0, tab);
    if (field.substr(0, kField.size()) == kField) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trustedComment.remove_prefix(tab + 1);
  }
}

std::optional<std::string> signatureFailure(std::string_view pubkeyBase64, std::string_view signatureBase64,
                                            std::string_view data, const std::string& version) {
  std::string failure, why;
  auto keyText = decodedText(pubkeyBase64, failure);
  if (!keyText) return failure;
  auto key = decodePublicKey(*keyText, &why);
  if (!key) return "bad public key: " + why;
  auto signatureText = decodedText(signatureBase64, failure);
  if (!signatureText) return failure;
  auto signature = decodeSignature(*signatureText, &why);
  if (!signature) return "bad signature: " + why;
  if (!verifyMinisign(*key, *signature, data, true, &why)) return "signature check failed: " + why;
  auto signedFor = signedVersion(signature->trustedComment);
  if (!signedFor) return std::string("the signature names no version");
  if (withoutLeadingV(*signedFor) != withoutLeadingV(version)) {
    return "the bundle was signed for " + *signedFor + ", the feed announces " + version;
  }
  return std::nullopt;
}

std::optional<std::string> teamOf(const fs::path&) { return std::nullopt; }

std::optional<std::string> verifyAppSignature(const fs::path& app, const std::optional<std::string>& team) {
  // No platform signature to verify on Linux; only a team that cannot be matched fails.
  if (!team) return std::nullopt;
  auto found = teamOf(app);
  if (!found || *found != *team) return "the update isn't signed by this app's team (" + *team + ")";
  return std::nullopt;
}

Verdict verifyRelease(const fs::path& feedPath, const fs::path& archivePath) {
  const UpdaterConfig& config = updaterConfig();
  return verifyReleaseWith(config.pubkey, config.target, feedPath, archivePath);
}

Verdict verifyReleaseWith(const std::optional<std::string>& pubkey, const std::string& target,
                          const fs::path& feedPath, const fs::path& archivePath) {
  auto fail = [](std::string text) { return Verdict{false, std::move(text)}; };
  if (!pubkey) return fail("the app configuration holds no updater public key");
  std::string text, error;
  if (auto read = readWholeFile(feedPath, kMaxFeedBytes, &error)) text = std::move(*read);
  else return fail(feedPath.string() + ": " + error);
  auto feed = readFeed(text, &error);
  if (!feed) return fail("bad latest.json: " + error);
  if (!versionRuleHolds(feed->version)) return fail("bad version " + feed->version);
  auto entry = feed->platforms.find(target);
  if (entry == feed->platforms.end()) return fail("latest.json has no " + target + " build");
  const Platform& platform = entry->second;
  if (!updateUrlAllowed(platform.url)) return fail("the update URL must be https");
  if (trimWhitespace(platform.signature).empty()) return fail("the update has no signature");
  std::string archive;
  if (auto read = readWholeFile(archivePath, kMaxArchiveBytes, &error)) archive = std::move(*read);
  else return fail(archivePath.string() + ": " + error);
  if (auto failure = signatureFailure(*pubkey, platform.signature, archive, feed->version)) return fail(*failure);
  return {true, "ok: " + feed->version + " (" + std::to_string(archive.size()) + " bytes) for " + platform.url};
}

int printVerdict(const Verdict& verdict, std::ostream& out, std::ostream& err) {
  if (verdict.ok) {
    out << verdict.text << "\n";
    return 0;
  }
  err << "update rejected: " << verdict.text << "\n";
  return 1;
}

std::optional<int> runVerifyUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   const UpdaterConfig& config) {
  if (args.empty() || args[0] != "--verify-update") return std::nullopt;
  fs::path feed = args.size() > 1 ? args[1] : std::string();
  fs::path archive = args.size() > 2 ? args[2] : std::string();
  return printVerdict(verifyReleaseWith(config.pubkey, config.target, feed, archive), out, err);
}

}  // namespace zelk::updates
