// Importing a CA of the user's own.

#include "certs/ca_import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "base/path_input.h"
#include "certs/x509.h"

namespace corvane::certs::ca_import {

namespace {

// Returned for both encrypted PEM forms read_pem recognises: the "ENCRYPTED PRIVATE KEY" label and
// the older labels with an encryption header. No password is ever asked for, so either form ends
// the import.
constexpr std::string_view kEncryptedKey =
    "The private key is encrypted. Decrypt it first, for example with `openssl pkey -in ca.key -out "
    "ca-decrypted.key`, and choose the decrypted file";
constexpr std::string_view kPkcs12 =
    "PKCS #12 files (.p12, .pfx) are not supported. Convert it to PEM first, for example with `openssl "
    "pkcs12 -in ca.p12 -nodes -out ca.pem`, and choose ca.pem";
// Also the answer when a key cannot be loaded at all, since key_pair does not tell that case
// apart. The list in the text has to match what signer_can_use accepts; change both together.
constexpr std::string_view kCannotSign =
    "Corvane cannot sign with this private key. It signs with RSA keys of at least 2048 bits, ECDSA P-256 "
    "and P-384 keys, and Ed25519 keys";

using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslFree<&PKCS8_PRIV_KEY_INFO_free>>;
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, OpenSslFree<&X509_PUBKEY_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, OpenSslFree<&BASIC_CONSTRAINTS_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSslFree<&ASN1_BIT_STRING_free>>;
using ExtKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslFree<&EXTENDED_KEY_USAGE_free>>;

// OpenSSL's d2i functions take unsigned bytes and advance the pointer they are given, so callers
// pass a local copy of this one. It points into the caller's buffer and owns nothing.
const unsigned char* bytes_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// --- PEM ---

struct PemBlock {
  // The words between "BEGIN " and the closing dashes, such as "EC PRIVATE KEY"; read_pem sorts
  // blocks by this alone.
  std::string label;
  std::string headers;  // RFC 1421 header lines, each ending in a line feed; empty when none
  // The decoded bytes, normally DER, not the base64 text.
  std::string data;
};

// Takes ownership of a string the library allocated: it is copied, then released with
// OPENSSL_free, the counterpart of the library's allocator. Null gives an empty string.
std::string take_openssl_string(char* text) {
  std::string out = text != nullptr ? std::string(text) : std::string();
  OPENSSL_free(text);
  return out;
}

// Every block in order, or the library's message for the first one that does not parse. Text
// between blocks is skipped, as the framing allows; text with the begin marker but no block at all
// is refused (the library's "no start line"), since it was meant as PEM and nothing in it can be read.
std::expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view bytes) {
  // The memory BIO takes its length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("too long"));
  }
  // The BIO reads `bytes` in place without copying, so the view has to stay valid for the whole
  // loop.
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::unexpected(x509::library_reason("out of memory"));
  std::vector<PemBlock> blocks;
  // The loop decides by the newest entry in the error queue, so entries left by earlier calls are
  // dropped first.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Success is left only through a failed read: at the end of the input the library reports "no
    // start line", which is the normal end once a block has been read. On failure it hands over no
    // buffers, so there is nothing to free on this path.
    if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, 0) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (!blocks.empty() && ERR_GET_LIB(code) == ERR_LIB_PEM &&
          ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      // Reached for a broken block even when earlier ones were good: the blocks already collected
      // are dropped and the whole file is refused.
      return std::unexpected(x509::library_reason());
    }
    PemBlock block;
    block.label = take_openssl_string(name);
    block.headers = take_openssl_string(header);
    block.data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
    // The block may be a private key, so the library's buffer is wiped before it goes back to the
    // allocator.
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

// A legacy (RFC 1421) encrypted block: a "Proc-Type" header whose value says ENCRYPTED.
bool has_encrypted_header(std::string_view headers) {
  // Takes one line off the front per round. For "Proc-Type: 4,ENCRYPTED" the colon is at 9, the
  // name matches, and the rest, " 4,ENCRYPTED", contains the word. Lines without a colon or with
  // another name, such as "DEK-Info", are passed over, and a last line without a line feed is
  // still examined.
  while (!headers.empty()) {
    const std::size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != "Proc-Type") continue;
    if (line.substr(colon + 1).find("ENCRYPTED") != std::string_view::npos) return true;
  }
  return false;
}

// Sorts the blocks into certificates, kept in file order, and at most one private key. Nothing is
// decoded beyond the PEM framing here: a block's label decides its form, and certificate_of and
// key_pair find out later whether the bytes hold up. `role` names the file in error messages.
std::expected<FileContents, Error> read_pem(std::string_view bytes, std::string_view role) {
  auto blocks = read_pem_blocks(bytes);
  if (!blocks)
    return std::unexpected(Error(fmt::format("The {} is not valid PEM: {}", role, blocks.error())));
  FileContents out;
  for (PemBlock& block : *blocks) {
    KeyForm form;
    if (block.label == "CERTIFICATE" || block.label == "X509 CERTIFICATE") {
      out.certificates.push_back(std::move(block.data));
      continue;
    } else if (block.label == "PRIVATE KEY") {
      form = KeyForm::Pkcs8;
    } else if (block.label == "EC PRIVATE KEY" || block.label == "RSA PRIVATE KEY") {
      if (has_encrypted_header(block.headers)) return std::unexpected(Error(std::string(kEncryptedKey)));
      form = block.label == "EC PRIVATE KEY" ? KeyForm::Sec1 : KeyForm::Pkcs1;
    } else if (block.label == "ENCRYPTED PRIVATE KEY") {
      return std::unexpected(Error(std::string(kEncryptedKey)));
    } else {
      // Other labels are ignored rather than refused, so a file with an "EC PARAMETERS" block
      // ahead of its key still works.
      continue;
    }
    // A second key is refused instead of picking one, since nothing here says which the user
    // meant.
    if (out.key) return std::unexpected(Error(fmt::format("The {} holds more than one private key", role)));
    out.key = Key{form, std::move(block.data)};
  }
  return out;
}

// --- DER ---

// Where the contents of a leading SEQUENCE start, by the rule that length bytes >= `long_form`
// count the length bytes that follow. Past the end is possible; callers check the size.
std::optional<std::size_t> sequence_contents_start(std::string_view der, unsigned char long_form) {
  // Only the tag and the first length byte are examined. With 0x82 as that byte two length bytes
  // follow, so the contents start at 2 + 2 = 4; with a short length such as 0x77 they start at 2.
  // The length itself is not compared with the input's size.
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return std::nullopt;
  const auto length = static_cast<unsigned char>(der[1]);
  return 2 + (length >= long_form ? std::size_t{length & 0x7fu} : 0);
}

// A SEQUENCE whose first element is the INTEGER 3: the version of a PKCS #12 PFX.
bool looks_like_pkcs12(std::string_view der) {
  const auto start = sequence_contents_start(der, 0x81);
  return start && der.size() >= *start + 3 && der.substr(*start, 3) == std::string_view("\x02\x01\x03", 3);
}

// A SEQUENCE that opens with a one-byte INTEGER version: PKCS#8 when an AlgorithmIdentifier
// SEQUENCE follows it, else PKCS#1 (version 0) or SEC1 (version 1).
std::optional<KeyForm> der_key_form(std::string_view der) {
  // Worked on leading bytes: 30 82 xx xx 02 01 00 02 has its contents at 4, version 0 and no
  // SEQUENCE at 7, so PKCS#1. 30 77 02 01 01 04 has version 1 followed by an OCTET STRING, so
  // SEC1. 30 2e 02 01 00 30 has a SEQUENCE after the version, so PKCS#8. This is only a guess at
  // the form; key_pair does the real parsing.
  const auto start = sequence_contents_start(der, 0x80);
  if (!start || der.size() < *start + 3 || der.substr(*start, 2) != std::string_view("\x02\x01", 2)) {
    return std::nullopt;
  }
  const std::size_t after = *start + 3;
  if (der.size() > after && static_cast<unsigned char>(der[after]) == 0x30) return KeyForm::Pkcs8;
  switch (static_cast<unsigned char>(der[*start + 2])) {
    case 0:
      return KeyForm::Pkcs1;
    case 1:
      return KeyForm::Sec1;
    default:
      return std::nullopt;
  }
}

// One DER element with a low tag number and a definite length.
struct Tlv {
  // The whole identifier byte, class and constructed bits included, so context tag [0] shows up as
  // 0xa0.
  unsigned char tag = 0;
  std::string_view contents;
  // Header and contents together, the form a d2i function expects. Both views point into the
  // input.
  std::string_view whole;
};

// Splits the first element off `in` and advances `in` past it; on failure `in` is left unchanged.
// Loops therefore end the same way on exhausted and on malformed input.
std::optional<Tlv> next_tlv(std::string_view& in) {
  if (in.size() < 2 || (static_cast<unsigned char>(in[0]) & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(in[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 is the indefinite form, which DER forbids. At most four length bytes keep the
    // value within 32 bits; 82 01 2c, for example, gives a length of 300 and a header of 4.
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
    header += count;
  }
  // Subtracting cannot wrap, because the header is already known to fit, whereas adding header and
  // length first could overflow where size_t has 32 bits.
  if (in.size() - header < length) return std::nullopt;
  Tlv tlv{static_cast<unsigned char>(in[0]), in.substr(header, length), in.substr(0, header + length)};
  in.remove_prefix(header + length);
  return tlv;
}

// The encoded OBJECT IDENTIFIER of a SEC1 key's named curve ([0] parameters); none when the key has
// no parameters or explicit ones.
std::optional<std::string_view> sec1_named_curve(std::string_view der) {
  const auto outer = next_tlv(der);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  std::string_view fields = outer->contents;
  while (const auto field = next_tlv(fields)) {
    // The version and the private key octets come before [0] and are stepped over. The first [0]
    // field settles the answer: either it opens with an OBJECT IDENTIFIER or there is no named
    // curve.
    if (field->tag != 0xa0) continue;
    std::string_view parameters = field->contents;
    const auto curve = next_tlv(parameters);
    if (curve && curve->tag == 0x06) return curve->whole;
    return std::nullopt;
  }
  return std::nullopt;
}

// --- Key pairs ---

EvpPkeyPtr load_pkcs8(PKCS8_PRIV_KEY_INFO* info) {
  // Does not take ownership of `info`. A key the library cannot load comes back as null with the
  // error queue emptied, so callers test the pointer and nothing else.
  EvpPkeyPtr key(EVP_PKCS82PKEY(info));
  ERR_clear_error();
  return key;
}

// `der` as the private key of a PKCS#8 PrivateKeyInfo with the given algorithm; owns `parameter`.
EvpPkeyPtr wrap_and_load(int algorithm, int parameter_type, void* parameter, std::string_view der) {
  // PKCS#1 and SEC1 bytes carry no algorithm identifier of their own, so they are put into a
  // PKCS#8 structure that names it. All three forms then load through load_pkcs8.
  Pkcs8InfoPtr info(PKCS8_PRIV_KEY_INFO_new());
  // PKCS8_pkey_set0 keeps the pointer it is given and frees it with the structure, so it needs a
  // heap copy, not the caller's view.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(der.data(), der.size()));
  if (!info || copy == nullptr ||
      !PKCS8_pkey_set0(info.get(), OBJ_nid2obj(algorithm), 0, parameter_type, parameter, copy,
                       static_cast<int>(der.size()))) {
    // Ownership passes to `info` only when the set0 call succeeds. On each failure, including one
    // where that call never ran, the copy and the curve object are still held here and must be
    // released.
    OPENSSL_free(copy);
    if (parameter_type == V_ASN1_OBJECT) ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(parameter));
    ERR_clear_error();
    return nullptr;
  }
  return load_pkcs8(info.get());
}

// OpenSSL calls P-256 "prime256v1" and P-384 "secp384r1", so these are the names compared. A key
// whose group name or encoding cannot be read counts as unusable.
bool is_named_p256_or_p384(EVP_PKEY* key) {
  char group[64] = {};
  char encoding[32] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1 ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, &len) !=
          1) {
    ERR_clear_error();
    return false;
  }
  // Explicit parameters that happen to describe a named curve are still not a named curve.
  const std::string_view name(group);
  return std::string_view(encoding) == OSSL_PKEY_EC_ENCODING_GROUP &&
         (name == "prime256v1" || name == "secp384r1");
}

// RSA is judged by modulus size, so 2048 bits passes and 2047 does not. A key restricted to
// RSA-PSS is a separate type in OpenSSL, not "RSA", so it falls through to the last test and is
// refused.
bool signer_can_use(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return EVP_PKEY_get_bits(key) >= 2048;
  if (EVP_PKEY_is_a(key, "EC")) return is_named_p256_or_p384(key);
  return EVP_PKEY_is_a(key, "ED25519") == 1;
}

// The contents of the public key's BIT STRING as a certificate would carry them, without the
// algorithm identifier. They are copied out because `bits` points into `pub`, which is freed on
// return.
std::optional<std::string> public_key_bits(EVP_PKEY* key) {
  X509_PUBKEY* raw = nullptr;
  if (X509_PUBKEY_set(&raw, key) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  X509PubkeyPtr pub(raw);
  const unsigned char* bits = nullptr;
  int len = 0;
  if (X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub.get()) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(len));
}

// Null on failure, with the library's error left in the queue: certificate_of clears it, while
// prepare_import puts it in its message.
X509Ptr parse_certificate(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The null check matters because ASN1_TIME_to_tm reads a null time as the current one, which would
// make a missing date look valid.
std::optional<std::chrono::system_clock::time_point> time_point_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // Certificate times are UTC; timegm reads the fields that way, where mktime would shift them by
  // the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The extension `nid` decoded: absent (nullptr, no error), decoded, or the message of why not.
template <class Ptr>
std::expected<Ptr, std::string> decode_extension(X509* cert, int nid) {
  int critical = 0;
  ERR_clear_error();
  // On a null result `critical` tells the cases apart: -1 means absent, -2 means present more than
  // once, and other values mean it was found but did not decode. The queue is cleared beforehand
  // so that the reason given belongs to this call.
  Ptr value(static_cast<typename Ptr::pointer>(X509_get_ext_d2i(cert, nid, &critical, nullptr)));
  if (value || critical == -1) return value;
  if (critical == -2) return std::unexpected(std::string("the extension appears more than once"));
  return std::unexpected(x509::library_reason());
}

}  // namespace

// Returns the raw bytes of a regular file of at most kMaxFileBytes. Everything after the open
// works on the descriptor, so the file whose type is checked is the one that is read, even if the
// path is replaced meanwhile.
std::expected<std::string, Error> read_ca_file(const std::filesystem::path& path) {
  if (auto plain = base::check_path_input(path.native(), "CA file"); !plain)
    return std::unexpected(Error(std::move(plain.error())));
  const std::string shown = path.string();
  // Non-blocking, so that opening a FIFO without a writer returns at once instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Error(fmt::format("Cannot open {}", shown), std::generic_category().message(errno)));
  }
  // Closes the descriptor on every return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(
        Error(fmt::format("Cannot open {}", shown), std::generic_category().message(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error(fmt::format("Cannot open {}", shown), "not a regular file"));
  }
  // One byte more than allowed, so an oversized file shows itself without reading all of it: a
  // file of exactly kMaxFileBytes leaves one byte unfilled and passes, one byte more fills the
  // buffer and is refused.
  std::string bytes(kMaxFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    // A read may be interrupted by a signal or return fewer bytes than asked for, so the loop goes
    // on until end of file or a full buffer.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          Error(fmt::format("Cannot read {}", shown), std::generic_category().message(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxFileBytes) {
    return std::unexpected(
        Error(fmt::format("{} is larger than 1 MiB, so it is not a certificate or a key", shown)));
  }
  bytes.resize(filled);
  return bytes;
}

// Tells the format by content, never by file name. The PEM marker may stand anywhere, since text
// may precede the first block; otherwise the bytes are tried as a DER certificate, then a PKCS #12
// file, then a DER key.
std::expected<FileContents, Error> FileContents::read(std::string_view bytes, std::string_view role) {
  if (bytes.find("-----BEGIN ") != std::string_view::npos) return read_pem(bytes, role);

  const unsigned char* p = bytes_of(bytes);
  if (X509Ptr cert{d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))}) {
    FileContents out;
    // Only what the certificate occupies: d2i has moved `p` past its end.
    out.certificates.emplace_back(bytes.substr(0, static_cast<std::size_t>(p - bytes_of(bytes))));
    return out;
  }
  ERR_clear_error();
  // Has to come before der_key_form: a PFX is also a SEQUENCE with a one-byte version followed by
  // a SEQUENCE, so it would be taken for a PKCS#8 key and the user would miss the advice on
  // converting it.
  if (looks_like_pkcs12(bytes)) return std::unexpected(Error(std::string(kPkcs12)));
  if (const auto form = der_key_form(bytes)) {
    FileContents out;
    out.key = Key{*form, std::string(bytes)};
    return out;
  }
  return std::unexpected(Error(fmt::format("The {} is neither a PEM nor a DER certificate or key", role)));
}

// Loads the key by its recorded form and then checks that it can sign. A failed step just leaves
// `pair` null, so parse failures and unsupported kinds meet in the one test at the end.
std::expected<EvpPkeyPtr, Error> key_pair(const Key& key) {
  EvpPkeyPtr pair;
  switch (key.form) {
    case KeyForm::Pkcs8: {
      const unsigned char* p = bytes_of(key.der);
      Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.der.size())));
      if (info) pair = load_pkcs8(info.get());
      break;
    }
    case KeyForm::Pkcs1:
      pair = wrap_and_load(NID_rsaEncryption, V_ASN1_NULL, nullptr, key.der);
      break;
    case KeyForm::Sec1: {
      const auto curve_der = sec1_named_curve(key.der);
      // The curve is needed for the algorithm identifier of the wrapper. A SEC1 key that does not
      // name one is refused, as there is nothing to put there.
      if (!curve_der) break;
      const unsigned char* p = bytes_of(*curve_der);
      ASN1_OBJECT* curve = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(curve_der->size()));
      if (curve != nullptr) pair = wrap_and_load(NID_X9_62_id_ecPublicKey, V_ASN1_OBJECT, curve, key.der);
      break;
    }
  }
  ERR_clear_error();
  if (!pair || !signer_can_use(pair.get())) return std::unexpected(Error(std::string(kCannotSign)));
  return pair;
}

// Finds the certificate by public key, so its place in the file does not matter: with a leaf first
// and the CA second, a CA key selects the second. The first match wins, and entries that do not
// parse are skipped.
std::expected<std::string, Error> certificate_of(const FileContents& file, EVP_PKEY* key) {
  const auto wanted = public_key_bits(key);
  if (wanted) {
    for (const std::string& der : file.certificates) {
      const X509Ptr cert = parse_certificate(der);
      if (!cert) continue;
      const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
      if (bits != nullptr && std::string_view(reinterpret_cast<const char*>(bits->data),
                                              static_cast<std::size_t>(bits->length)) == *wanted) {
        return der;
      }
    }
  }
  ERR_clear_error();
  // The wording depends only on the count. An empty list would get the second message, but
  // prepare_import has already refused such a file.
  if (file.certificates.size() == 1)
    return std::unexpected(Error("The private key does not belong to the CA certificate"));
  return std::unexpected(Error(fmt::format(
      "The private key belongs to none of the {} certificates in the file", file.certificates.size())));
}

// Basic constraints must be present and say CA. Key usage and extended key usage restrict only
// when present, so a CA without them passes, but one that cannot be decoded is refused rather than
// treated as absent.
std::expected<void, Error> ensure_signs_servers(X509* cert) {
  const auto constraints = decode_extension<BasicConstraintsPtr>(cert, NID_basic_constraints);
  if (!constraints || !*constraints || (*constraints)->ca == 0) {
    return std::unexpected(Error("The certificate is not a CA: its basic constraints do not allow signing"));
  }

  const auto usage = decode_extension<BitStringPtr>(cert, NID_key_usage);
  if (!usage)
    return std::unexpected(Error(fmt::format("The CA's key usage cannot be parsed: {}", usage.error())));
  // Bit 5 of KeyUsage is keyCertSign.
  if (*usage && ASN1_BIT_STRING_get_bit(usage->get(), 5) == 0) {
    return std::unexpected(Error("The CA's key usage does not allow it to sign certificates"));
  }

  const auto extended = decode_extension<ExtKeyUsagePtr>(cert, NID_ext_key_usage);
  if (!extended) {
    return std::unexpected(
        Error(fmt::format("The CA's extended key usage cannot be parsed: {}", extended.error())));
  }
  if (*extended) {
    bool serves = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(extended->get()); ++i) {
      const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(extended->get(), i));
      // One matching purpose is enough, whatever others are listed; anyExtendedKeyUsage stands for
      // all of them.
      serves = serves || nid == NID_server_auth || nid == NID_anyExtendedKeyUsage;
    }
    if (!serves) {
      return std::unexpected(
          Error("The CA's extended key usage does not include TLS server authentication, so clients would "
                "refuse every "
                "certificate it signs"));
    }
  }
  return {};
}

// Both ends are inclusive, to the exact second: with an end of 12:00:00, that instant passes and
// half a second later does not. A date that cannot be read is refused with the same message.
std::expected<void, Error> ensure_valid_at(X509* cert, std::chrono::system_clock::time_point now) {
  const auto not_before = time_point_of(X509_get0_notBefore(cert));
  const auto not_after = time_point_of(X509_get0_notAfter(cert));
  ERR_clear_error();
  if (!not_before || !not_after || now < *not_before || now > *not_after) {
    return std::unexpected(Error("The CA certificate is expired or not valid yet"));
  }
  return {};
}

// Runs from raw file bytes to a matched pair, stopping at the first error. The key is loaded
// before a certificate is chosen because its public half is what selects one; only the chosen
// certificate is then checked for signing rights and dates.
std::expected<ImportedCa, Error> prepare_import(std::string_view cert_bytes,
                                                std::optional<std::string_view> key_bytes,
                                                std::chrono::system_clock::time_point now) {
  auto cert_file = FileContents::read(cert_bytes, "certificate file");
  if (!cert_file) return std::unexpected(std::move(cert_file.error()));
  if (cert_file->certificates.empty())
    return std::unexpected(Error("The certificate file holds no certificate"));

  // A key file's key wins; its certificates, and any key beside the certificates, are ignored.
  std::optional<Key> key;
  // Once a key file is given there is no falling back: if it is empty or holds no key, the import
  // fails even when the certificate file has a key of its own.
  if (key_bytes) {
    auto key_file = FileContents::read(*key_bytes, "key file");
    if (!key_file) return std::unexpected(std::move(key_file.error()));
    if (!key_file->key) return std::unexpected(Error("The key file holds no private key"));
    key = std::move(key_file->key);
  } else {
    if (!cert_file->key) {
      return std::unexpected(
          Error("The certificate file holds no private key. Choose the CA's private key file too"));
    }
    // Moves only the key out; the certificates stay in `cert_file`, where certificate_of searches
    // them below.
    key = std::move(cert_file->key);
  }

  auto pair = key_pair(*key);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto der = certificate_of(*cert_file, pair->get());
  if (!der) return std::unexpected(std::move(der.error()));

  // certificate_of returns bytes and drops its parsed object, so the chosen certificate is parsed
  // once more for the checks.
  const X509Ptr cert = parse_certificate(*der);
  if (!cert)
    return std::unexpected(
        Error(fmt::format("The CA certificate cannot be parsed: {}", x509::library_reason())));
  if (auto signs = ensure_signs_servers(cert.get()); !signs) return std::unexpected(std::move(signs.error()));
  if (auto valid = ensure_valid_at(cert.get(), now); !valid) return std::unexpected(std::move(valid.error()));

  // import_ca (certs/manager) goes on from here with the remaining steps, each ending the import on
  // its error: ca_issuer, ensure_issuer_name_round_trips, persist_ca into the imported slot, then
  // read_ca_certificate_info.
  return ImportedCa{std::move(*der), std::move(*pair)};
}

}  // namespace corvane::certs::ca_import
