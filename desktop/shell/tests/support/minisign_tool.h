// Key pairs and signatures made with the minisign program, for checking our verifier against the
// real tool. Files live in the given folder; keys are unencrypted.
#pragma once

#include <filesystem>
#include <string>

namespace zelk::testing {

class MinisignTool {
 public:
  // Makes a key pair `<name>.pub` / `<name>.key` in `folder`.
  MinisignTool(const std::filesystem::path& folder, const std::string& name);

  // Base64 of the public-key file (its comment line and key line), as the updater holds keys.
  std::string publicKeyBase64() const;

  // Signs `file` with `trustedComment`, prehashed unless `legacy`; base64 of the signature file.
  std::string sign(const std::filesystem::path& file, const std::string& trustedComment,
                   bool legacy = false) const;

 private:
  std::filesystem::path pub_, key_;
};

}  // namespace zelk::testing
