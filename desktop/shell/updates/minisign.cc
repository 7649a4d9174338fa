#include "updates/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace zelk::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// minisign prints key ids as the little-endian number in upper-case hex.
std::string keyIdText(const std::array<uint8_t, 8>& id) {
  std::string out;
  char digits[3];
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", id[i]);
    out += digits;
  }
  return out;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, std::string* error) {
  sodiumReady();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    if (error) *error = "invalid base64 text";
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  sodiumReady();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<MinisignPublicKey> decodePublicKey(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return std::nullopt;
  };
  auto lines = linesOf(text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return fail("expected an untrusted comment line and a key line");
  }
  auto raw = decodeBase64(lines[1], nullptr);
  if (!raw) return fail("the key line is not base64");
  if (raw->size() != 42) return fail("the key has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return fail("unsupported key algorithm");
  MinisignPublicKey key;
  std::memcpy(key.keyId.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<MinisignSignature> decodeSignature(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return std::nullopt;
  };
  auto lines = linesOf(text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return fail("expected four lines: untrusted comment, signature, trusted comment, global signature");
  }
  auto raw = decodeBase64(lines[1], nullptr);
  if (!raw) return fail("the signature line is not base64");
  if (raw->size() != 74) return fail("the signature has the wrong length");
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return fail("unsupported signature algorithm");
  }
  std::memcpy(sig.keyId.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return fail("the trusted comment line is missing");
  sig.trustedComment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decodeBase64(lines[3], nullptr);
  if (!global) return fail("the global signature line is not base64");
  if (global->size() != 64) return fail("the global signature has the wrong length");
  std::memcpy(sig.globalSignature.data(), global->data(), 64);
  return sig;
}

bool verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data,
                    bool allowLegacy, std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!sodiumReady()) return fail("the signature library could not start");
  if (key.keyId != signature.keyId) {
    return fail("the signature was made with key " + keyIdText(signature.keyId) + ", not with key " +
                keyIdText(key.keyId));
  }
  if (!signature.prehashed && !allowLegacy) return fail("legacy signatures are not accepted");
  int verdict;
  if (signature.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    verdict = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verdict = crypto_sign_verify_detached(signature.signature.data(),
                                          reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (verdict != 0) return fail("the signature does not match the data");
  std::string signedComment(signature.signature.begin(), signature.signature.end());
  signedComment += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()),
                                  signedComment.size(), key.key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }
  return true;
}

}  // namespace zelk::updates
