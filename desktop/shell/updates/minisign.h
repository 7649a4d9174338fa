// minisign public keys and signatures in their text forms, and verification with libsodium:
// Ed25519 over the file itself (the older "Ed" kind) or over its BLAKE2b-512 hash (the prehashed
// "ED" kind), then the global signature over the signature and its trusted comment.
// Also base64 (standard alphabet, padded).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::updates {

// The bytes of standard base64 text; none and `error` set when it is not valid.
std::optional<std::string> decodeBase64(std::string_view text, std::string* error);
std::string encodeBase64(std::string_view bytes);

struct MinisignPublicKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> globalSignature{};
};

// The text of a public-key file: an "untrusted comment:" line, then the key line.
std::optional<MinisignPublicKey> decodePublicKey(std::string_view text, std::string* error);
// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
std::optional<MinisignSignature> decodeSignature(std::string_view text, std::string* error);

// Checks `data` against the key and signature; false and `error` set when they do not match.
// `allowLegacy` accepts the older kind that signs the data itself rather than its hash.
bool verifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data,
                    bool allowLegacy, std::string* error);

}  // namespace zelk::updates
