/*
 * Checks an update's bytes against a minisign public key and signature, with libsodium doing the
 * cryptography. The path runs through verify: decode_box unwraps the outer Base64 of the key and
 * then of the signature, read_public_key and read_signature parse the text lines into fixed-size
 * structs, and check compares the key ids and verifies two signatures. The first refusal ends the
 * run, and verify puts the name of the failing part in front of its text. No state of its own is
 * kept between calls.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <fmt/format.h>
#include <array>
#include <cstring>
#include <vector>

namespace corvane::updater::signature {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// -1 marks any other symbol, '=' included, so padding outside the last two places is refused by
// the decoder.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines of a minisign file; a final line break is optional and "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so its storage must outlive them; what is kept longer has to be
  // copied, as read_signature does with the trusted comment.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // A text ending in a line break leaves nothing here, so no empty last line appears: "a\r\nb\n"
    // gives "a" and "b", while "a\n\n" gives "a" and "".
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// `signature` covers the file, or its hash when `prehashed` is set; `global_signature` covers
// `signature` followed by `trusted_comment`.
struct SignatureFile {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::string key_id_text(const std::array<unsigned char, kKeyIdBytes>& id) {
  // minisign prints the id as the little-endian number it is stored as.
  std::string out;
  // Going from the last byte puts the most significant digits first: stored bytes 01 02 03 04 05
  // 06 07 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected(std::string("a public key has a comment line and a key line"));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(std::string("the first line is not an untrusted comment"));
  auto raw = base64_decode(trim(lines[1]));
  if (!raw) return std::unexpected(fmt::format("the key line is not base64: {}", raw.error()));
  // Two algorithm letters, 8 id bytes and 32 key bytes make 42. The exact match keeps the compare
  // and both copies below within the decoded string.
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return std::unexpected(fmt::format("the key is {} bytes long, not {}", raw->size(),
                                       2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES));
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the key is not an Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES);
  return key;
}

std::expected<SignatureFile, std::string> read_signature(std::string_view text) {
  auto lines = split_lines(text);
  // Lines after the fourth are ignored.
  if (lines.size() < 4) return std::unexpected(std::string("a signature file has four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(std::string("the first line is not an untrusted comment"));
  auto raw = base64_decode(trim(lines[1]));
  if (!raw) return std::unexpected(fmt::format("the signature line is not base64: {}", raw.error()));
  if (raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return std::unexpected(fmt::format("the signature is {} bytes long, not {}", raw->size(),
                                       2 + kKeyIdBytes + crypto_sign_BYTES));
  SignatureFile sig;
  // The two algorithms differ only in the case of the second letter: "ED" signs a hash of the
  // file, "Ed" the file itself.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("unknown signature algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("the third line is not a trusted comment"));
  // Kept byte for byte, without trim: the global signature covers the comment, so dropping even a
  // trailing space would make check refuse a genuine signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(trim(lines[3]));
  if (!global) return std::unexpected(fmt::format("the global signature is not base64: {}", global.error()));
  if (global->size() != crypto_sign_BYTES)
    return std::unexpected(
        fmt::format("the global signature is {} bytes long, not {}", global->size(), crypto_sign_BYTES));
  std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
  return sig;
}

std::expected<void, std::string> check(std::span<const std::uint8_t> bytes, const PublicKey& key,
                                       const SignatureFile& sig) {
  // Tells a wrong key from a damaged file, which would otherwise both end as a signature that does
  // not verify. Equal ids prove nothing by themselves; the verification below decides.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("the signature was made with key {}, not with key {}",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  int bad;
  if (sig.prehashed) {
    // The signed message is the unkeyed BLAKE2b hash at its full 64 bytes. The length is part of
    // the hash's parameters, so a shorter digest would be a different value, not a prefix of this
    // one.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), bytes.data(), bytes.size(), key.key.data());
  }
  if (bad != 0) return std::unexpected(std::string("the signature does not verify the file"));
  // The second signed message is the 64 signature bytes followed directly by the comment without
  // its prefix. This ties the comment to this signature: one taken from another file signed with
  // the same key is refused.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the global signature does not verify the trusted comment"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t pad = 0;
  // "TQ==" has a pad of 2 and "TWE=" of 1; a third '=' stays within the loop and fails there as a
  // symbol.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0)
      return std::unexpected(fmt::format("invalid symbol {} at offset {}",
                                         static_cast<int>(static_cast<unsigned char>(text[i])), i));
    // For "TQ==", T is 19 and Q is 16, so `acc` reaches 1232 with 12 bits; 1232 >> 4 is 77, the
    // byte 'M', and the four bits left are zero. "TR==" would leave a 1 there and be refused after
    // the loop.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form: the bits the padding leaves over are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("invalid last symbol at offset {}", text.size() - pad - 1));
  return out;
}

std::expected<std::string, std::string> decode_box(std::string_view text) {
  auto decoded = base64_decode(trim(text));
  if (!decoded) return std::unexpected("not base64: " + decoded.error());
  // UTF-8 check without pulling in a locale: the structure of each sequence.
  const auto* p = reinterpret_cast<const unsigned char*>(decoded->data());
  std::size_t n = decoded->size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    // 0 stands for a byte that cannot start a sequence: a continuation byte, or 0xF8 and above.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return std::unexpected(std::string("not text"));
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::unexpected(std::string("not text"));
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length, so overlong forms fail: C0
    // 80 decodes to 0, below the 0x80 a two-byte sequence needs. The test below also refuses
    // surrogates and values past Unicode's end.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return std::unexpected(std::string("not text"));
    i += len;
  }
  return decoded;
}

std::expected<void, std::string> verify(std::span<const std::uint8_t> bytes, std::string_view public_key_text,
                                        std::string_view signature_text) {
  // libsodium answers 1 when it is already initialised, so only a negative result is a failure and
  // repeated calls work.
  if (sodium_init() < 0) return std::unexpected(std::string("the signature check cannot start"));
  auto key_text = decode_box(public_key_text);
  if (!key_text) return std::unexpected("the updater key is " + key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return std::unexpected("the updater key is not a minisign public key: " + key.error());
  auto sig_text = decode_box(signature_text);
  if (!sig_text) return std::unexpected("the signature is " + sig_text.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return std::unexpected("the signature is not a minisign signature: " + sig.error());
  auto ok = check(bytes, *key, *sig);
  if (!ok) return std::unexpected("the signature does not match the updater key: " + ok.error());
  return {};
}

}  // namespace corvane::updater::signature
