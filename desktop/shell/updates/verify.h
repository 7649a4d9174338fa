// Whether a downloaded update may be trusted.
//
// The release check (`verifyRelease`, behind `zelk-desktop --verify-update <feed> <archive>`):
// the feed's version, build entry, https address and signature, the archive's minisign signature
// against the updater's public key, and the signed-version rule: the signature's trusted comment
// must name the version the feed announces. Nothing is fetched, installed or changed on disk.
//
// The bundle check (`teamOf`, `verifyAppSignature`): Linux has no platform code signature, so no
// bundle ever has a team; with no team expected the team comparison and the platform assessment
// are left out and the minisign signature of the archive carries the trust.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "updates/updater_config.h"

namespace zelk::updates {

// One build of a release in the feed.
struct Platform {
  std::string signature;  // base64 text of the minisign signature file
  std::string url;
};

// The feed `latest.json`.
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
  std::map<std::string, Platform> platforms;
};

// Reads the feed: one JSON object (white space around it only) with "version" and "platforms";
// unknown keys ignored, a key given twice an error. None and `error` set (the JSON reader's text,
// naming line and column, or what is missing or of the wrong type).
std::optional<Feed> readFeed(const std::string& text, std::string* error);

// `version` without every leading "v".
std::string_view withoutLeadingV(std::string_view version);

// Every leading "v" removed and cut at the first "-" or "+": exactly three dot-separated runs of
// ASCII digits.
bool versionRuleHolds(std::string_view version);

// Whether a build's "url" may be fetched: it begins with "https://" (exactly, lower case) and holds
// no ASCII control character (a NUL, a line break, a tab, DEL), which no address may carry and
// which could end a line of output or a request early.
bool updateUrlAllowed(std::string_view url);

// The text after "version:" of the first tab-separated field of a trusted comment that begins
// with it; none when no field does.
std::optional<std::string> signedVersion(std::string_view trustedComment);

// Checks `data` against the base64 texts of a minisign public-key file and signature file, and
// that the signature names `version` (leading "v"s aside). None on success, else the failure:
// "bad base64: …", "not utf-8", "bad public key: …", "bad signature: …",
// "signature check failed: …", "the signature names no version" or
// "the bundle was signed for …, the feed announces …".
std::optional<std::string> signatureFailure(std::string_view pubkeyBase64, std::string_view signatureBase64,
                                            std::string_view data, const std::string& version);

// The bundle's team identifier: none on Linux, where bundles carry no platform signature.
std::optional<std::string> teamOf(const std::filesystem::path& app);

// None when the bundle may be installed, else the failure text. With no `team` expected the
// team comparison and the platform assessment are skipped.
std::optional<std::string> verifyAppSignature(const std::filesystem::path& app,
                                              const std::optional<std::string>& team);

struct Verdict {
  bool ok = false;
  std::string text;  // "ok: {version} ({n} bytes) for {url}", or the first failure
};

// Checks with the updater's configured public key and build target.
Verdict verifyRelease(const std::filesystem::path& feedPath, const std::filesystem::path& archivePath);
Verdict verifyReleaseWith(const std::optional<std::string>& pubkey, const std::string& target,
                          const std::filesystem::path& feedPath, const std::filesystem::path& archivePath);

// Prints the verdict as the command line does: the success text on `out` (returns 0), or
// "update rejected: {}" on `err` (returns 1); each followed by a newline.
int printVerdict(const Verdict& verdict, std::ostream& out, std::ostream& err);

// The start with "--verify-update <feed> <archive>": when the first of `args` (the process's
// arguments after the program path) is exactly "--verify-update", checks the two paths (a missing
// one is the empty path), prints the verdict and returns the exit status; none otherwise.
std::optional<int> runVerifyUpdate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                                   const UpdaterConfig& config = updaterConfig());

}  // namespace zelk::updates
