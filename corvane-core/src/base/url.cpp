// URL parsing as web browsers do it (the WHATWG URL Standard's basic URL parser), so that a request URL
// splits into the same host, path and query that the browser that sent it would see.

#include "base/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/form_urlencoded.h"
#include "base/unicode.h"

namespace corvane::base {

// Components of a URL while it is parsed, or of a base URL being resolved against.
struct UrlParts {
  // Without the ":", and lower-cased by both the parser and set_scheme, so comparisons with names
  // such as "file" can be exact.
  std::string scheme;
  // Username and password are held percent-encoded, so build copies them unchanged. An empty
  // password counts as none and gets no ":".
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::kNone;
  std::string host;  // serialised
  std::optional<uint16_t> port;
  std::string path;  // "/seg/seg", or the opaque path
  // Equals the number of "/" in path, so "/" alone is one empty segment. Change path through
  // append_segment and shorten_path to keep the two in step. Stays 0 for an opaque path.
  std::size_t segments = 0;
  bool opaque_path = false;
  // Optional because "/a?" and "/a" differ: the first has an empty query and keeps its "?".
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The bridge between UrlParts and the private fields of Url. parse_url takes the base apart with
// parts_of, lets run_parser work on parts only, and turns the result into a Url with build.
// set_scheme makes the same round trip to change one component.
struct UrlBuilder {
  static UrlParts parts_of(const Url& url);
  static Url build(const UrlParts& parts);
};

namespace {

// Input bytes are widened from uint8_t to 0..255 before they are compared, so -1 cannot be
// confused with a real byte, not even 0x00 or 0xFF.
constexpr int kEof = -1;

using ByteSet = std::array<bool, 256>;

// With c0_controls the set also holds everything above 0x7E, that is DEL and each byte of a
// non-ASCII character. Encoding thus works byte by byte, and a two-byte character becomes two
// escapes.
constexpr ByteSet make_set(std::string_view extra, bool c0_controls) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) set[c] = c0_controls && (c < 0x20 || c > 0x7E);
  for (char c : extra) set[static_cast<uint8_t>(c)] = true;
  return set;
}

// None of the sets used for encoding holds "%", so escapes already present in the input pass
// through and are not encoded twice.
constexpr ByteSet kC0ControlSet = make_set("", true);
constexpr ByteSet kFragmentSet = make_set(" \"<>`", true);
constexpr ByteSet kQuerySet = make_set(" \"#<>", true);
constexpr ByteSet kSpecialQuerySet = make_set(" \"#<>'", true);
constexpr ByteSet kPathSet = make_set(" \"#<>?^`{}", true);
constexpr ByteSet kUserinfoSet = make_set(" \"#<>?^`{}/:;=@[\\]|", true);
constexpr char kForbiddenHostChars[] = "\0\t\n\r #/:<>?@[\\]^|";
// The array begins with a NUL, so its length has to come from sizeof, less the terminator. A view
// made from the pointer alone would be empty.
constexpr ByteSet kForbiddenHost =
    make_set(std::string_view(kForbiddenHostChars, sizeof kForbiddenHostChars - 1), false);

constexpr ByteSet make_forbidden_domain() {
  ByteSet set = kForbiddenHost;
  for (int c = 0; c <= 0x1F; ++c) set[c] = true;
  // Domains are checked after percent-decoding, so a "%" still there is refused: "%2541" decodes
  // once to "%41" and fails.
  set['%'] = true;
  set[0x7F] = true;
  return set;
}
constexpr ByteSet kForbiddenDomain = make_forbidden_domain();

// Bytes that end a run of bytes copied as they are: those the component encodes, and those that
// end the component or need a look of their own.
constexpr ByteSet with(ByteSet set, std::string_view extra) {
  for (char c : extra) set[static_cast<uint8_t>(c)] = true;
  return set;
}
// A stop set must hold each byte that its state treats specially, or plain_run would copy that
// byte as ordinary text. "?" and "#" need no mention here because kPathSet has them.
constexpr ByteSet kPathStop = with(kPathSet, "/");
constexpr ByteSet kSpecialPathStop = with(kPathSet, "/\\");
constexpr ByteSet kAuthorityStop = make_set("@/?#", false);
constexpr ByteSet kSpecialAuthorityStop = make_set("@/?#\\", false);
constexpr ByteSet kHostStop = make_set(":/?#[]", false);
constexpr ByteSet kSpecialHostStop = make_set(":/?#[]\\", false);

// The number of bytes from `pos` before the first one in `stop`.
std::size_t plain_run(std::string_view input, std::size_t pos, const ByteSet& stop) {
  std::size_t end = pos;
  while (end < input.size() && !stop[static_cast<uint8_t>(input[end])]) ++end;
  return end - pos;
}

void percent_encode(std::string& out, char c, const ByteSet& set) {
  const auto b = static_cast<uint8_t>(c);
  if (!set[b]) {
    out += c;
    return;
  }
  out += '%';
  append_hex_byte(out, b, true);
}

void percent_encode(std::string& out, std::string_view text, const ByteSet& set) {
  for (char c : text) percent_encode(out, c, set);
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(int c) {
  return is_alpha(c) || is_digit(c);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, so "%4" at the end and "%zz" are copied as they stand. Decoded
    // bytes are not looked at again.
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
        base::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "C|" is accepted on input as well; the path state rewrites it to "C:", the only form that counts
// as normalized.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Whether `rest` begins with a drive letter that ends there or before "/", "\", "?" or "#".
bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  // "C:/x" qualifies and "C:x" does not, as there the first segment is longer than the drive
  // letter.
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignore_ascii_case(s, "%2e");
}

// Paths are not percent-decoded, yet an escaped dot must still act as a dot: "/a/%2E%2e/b"
// resolves to "/b".
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

std::string_view first_segment(const UrlParts& url) {
  if (url.segments == 0) return {};
  const std::string_view path = url.path;
  // The search starts at 1 because path[0] is the slash that opens the first segment; "/C:/x"
  // gives "C:".
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

void append_segment(UrlParts& url, std::string_view segment) {
  url.path += '/';
  url.path += segment;
  ++url.segments;
}

// Drops the last segment with its slash, so "/a/b" becomes "/a" and "/a" becomes empty. With no
// segments it does nothing, so surplus ".." cannot climb above the root. A file URL whose only
// segment is a drive letter keeps it.
void shorten_path(UrlParts& url) {
  if (url.scheme == "file" && url.segments == 1 && is_normalized_windows_drive_letter(first_segment(url)))
    return;
  if (url.segments == 0) return;
  url.path.erase(url.path.rfind('/'));
  --url.segments;
}

// --- hosts ---

// An IPv4 number part: decimal, octal after "0", hex after "0x". Saturates far above 2^32, which
// every caller refuses anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // A bare "0x" leaves nothing after the prefix and so reads as 0; the test for an empty part
    // comes before this on purpose of order, and refuses only parts such as the middle of "1..2".
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    const int digit = base::hex_digit_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping after each digit keeps the next value * radix + digit below 2^45, so a number of
    // any length cannot overflow, and the clamped value is still too large for an address.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, after one trailing
// dot is dropped, so "a.1" is sent to parse_ipv4 and refused there rather than kept as a name.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (base::hex_digit_value(c) < 0) return false;
    }
    // Also reached for "0x" with no digits, in line with parse_ipv4_number, which reads that as 0.
    return true;
  }
  return false;
}

std::expected<uint32_t, UrlError> parse_ipv4(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Tested before the part is stored, so a fifth part cannot write past the array.
    if (count == 4) return std::unexpected(UrlError::kInvalidIpv4Address);
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(UrlError::kInvalidIpv4Address);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::kInvalidIpv4Address);
  }
  // The last number fills all the bytes the others leave. For "127.1" count is 2 and the limit is
  // 2^24, and the sum below gives 127.0.0.1. A single number may go up to 2^32 - 1.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count))))
    return std::unexpected(UrlError::kInvalidIpv4Address);
  uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left as they are read, compress
// remembers the index just after a "::", and the pieces behind it are moved to the right end once
// the input is used up.
std::expected<std::array<uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<uint8_t>(input[i]) : kEof; };
  const auto fail = std::unexpected(UrlError::kInvalidIpv6Address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // "::" takes up one piece itself, so it stands for at least one zero, and "1:2:3:4::5:6:7:8"
    // runs out of room and fails.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && base::hex_digit_value(at(p)) >= 0) {
      value = value * 16 + base::hex_digit_value(at(p));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal are the first decimal number of an embedded IPv4
      // address, so they are read again. That address fills two pieces, hence the limit of 6.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a 0 means a leading zero, which is refused, so no part can be
            // taken for octal.
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two numbers share a piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The index
        // moves on after the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end promises a piece that does not come.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // "1::2" has stored 1, 0, 2 with piece 3 and compress 2, so one swap moves the 2 from index 2
    // to index 7 and leaves zeros between.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being shortened, and the strict comparison below
  // lets the first of two equally long runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its own ":", so one more completes the "::"; at the
      // very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buffer[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is written even when it is 0: 0x00A0 gives
      // two digits and 0 gives "0".
      if (digit != 0 || started || shift == 0) buffer[n++] = hex_digit(digit), started = true;
    }
    out.append(buffer, n);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

// Such a name is plain ASCII, yet its encoded label still has to be checked by libidn2, so it must
// not take the lower-casing shortcut in domain_to_ascii.
bool has_punycode_label(std::string_view domain) {
  while (true) {
    if (domain.size() >= 4 && equals_ignore_ascii_case(domain.substr(0, 4), "xn--")) return true;
    const std::size_t dot = domain.find('.');
    if (dot == std::string_view::npos) return false;
    domain.remove_prefix(dot + 1);
  }
}

// The code points that transitional and non-transitional UTS #46 processing map differently.
bool has_deviation_character(std::string_view domain) {
  for (std::string_view deviation :
       {"\xC3\x9F", "\xE1\xBA\x9E", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (domain.find(deviation) != std::string_view::npos) return true;
  }
  return false;
}

// out is written only on IDN2_OK. The result is allocated by libidn2 and must go back through
// idn2_free, after the copy. c_str() would end the name at a NUL, but parse_host has already
// refused names that hold one.
int idn2_to_ascii(const std::string& domain, int flags, std::string& out) {
  uint8_t* mapped = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &mapped, flags);
  if (rc == IDN2_OK) out = reinterpret_cast<const char*>(mapped);
  idn2_free(mapped);
  return rc;
}

// UTS #46 ToASCII, non-transitional, without STD3 rules or DNS length checks. Plain ASCII names
// only need lower-casing, which keeps libidn2 off the path of almost every request.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) return ascii_lowercase(domain);
  const std::string terminated(domain);
  std::string result;
  int rc = idn2_to_ascii(terminated, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT, result);
  // libidn2's non-transitional mode also applies IDNA2008's repertoire, which refuses symbols that
  // UTS #46 and browsers accept (xn--ls8h.la, i\u2764.ws). Its transitional mode does not; without
  // deviation characters both modes map alike, so the second try gives the non-transitional result.
  if (rc == IDN2_DISALLOWED && !has_deviation_character(domain)) {
    rc = idn2_to_ascii(terminated, IDN2_TRANSITIONAL | IDN2_NFC_INPUT, result);
  }
  // The mapping can leave nothing of a name, and a domain may not be empty, so that counts as a
  // failure too.
  if (rc != IDN2_OK || result.empty()) return std::unexpected(UrlError::kIdnaError);
  ascii_lowercase_in_place(result);
  return result;
}

// Takes one of three routes: a bracketed IPv6 address for any scheme, an opaque host for
// non-special schemes, and a domain or IPv4 address for special ones. Host and kind are set
// together on success. For special schemes the callers deal with an empty host beforehand.
std::expected<void, UrlError> parse_host(std::string_view input, bool special, UrlParts& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::kInvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    url.host = serialize_ipv6(*address);
    url.host_kind = HostKind::kIpv6;
    return {};
  }
  if (!special) {
    for (char c : input) {
      // "%" is not in this set, so an opaque host keeps its escapes undecoded.
      if (kForbiddenHost[static_cast<uint8_t>(c)]) return std::unexpected(UrlError::kInvalidDomainCharacter);
    }
    url.host.clear();
    percent_encode(url.host, input, kC0ControlSet);
    url.host_kind = input.empty() ? HostKind::kEmpty : HostKind::kOpaque;
    return {};
  }
  // domain may point into this string, so it has to live as long as domain is used. Decoding comes
  // first so that the checks see what an escape hides: "ex%41mple.com" ends as "example.com", and
  // a "%2F" is refused as "/".
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) decoded = to_utf8_lossy(decoded);
    domain = decoded;
  }
  // ASCII maps to itself, so a forbidden ASCII character is reported as such even when libidn2
  // would refuse the name first; the check after mapping catches characters that map to one.
  const auto forbidden = [](char c) { return kForbiddenDomain[static_cast<uint8_t>(c)]; };
  if (std::any_of(domain.begin(), domain.end(), forbidden))
    return std::unexpected(UrlError::kInvalidDomainCharacter);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (std::any_of(ascii->begin(), ascii->end(), forbidden))
    return std::unexpected(UrlError::kInvalidDomainCharacter);
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    url.host = serialize_ipv4(*address);
    url.host_kind = HostKind::kIpv4;
    return {};
  }
  url.host = std::move(*ascii);
  url.host_kind = HostKind::kDomain;
  return {};
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string_view strip_controls(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<uint8_t>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<uint8_t>(input.back()) <= 0x20) input.remove_suffix(1);
  const auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  // The result points into input here and into storage otherwise, so both must outlive it. The
  // copy is made only when a tab or newline is really there.
  if (std::none_of(input.begin(), input.end(), is_tab_or_newline)) return input;
  storage.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) storage += c;
  }
  return storage;
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Starts the query at "?" and the fragment at "#"; false for any other character.
bool begin_query_or_fragment(int c, UrlParts& url, State& state) {
  if (c == '?') {
    // emplace makes the component present even if nothing follows, which keeps the "?" of "/a?".
    url.query.emplace();
    state = State::kQuery;
    return true;
  }
  if (c == '#') {
    url.fragment.emplace();
    state = State::kFragment;
    return true;
  }
  return false;
}

void copy_path_and_query(UrlParts& url, const UrlParts& base) {
  url.path = base.path;
  url.segments = base.segments;
  url.query = base.query;
}

void copy_authority(UrlParts& url, const UrlParts& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
}

// A state machine over byte positions. Each round handles the character at p, and the loop then
// moves on by one; a state that wants its successor to see the same character does --p first.
// States that copy a whole run add its length less 1 for the same reason. The end of input gets a
// round of its own with c == kEof, in which buffered text is flushed. base may be null, and only
// states reached with a base read it unchecked.
std::expected<UrlParts, UrlError> run_parser(std::string_view input, const UrlParts* base) {
  UrlParts url;
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Out-of-range positions give kEof, so looking ahead with at(p + 1) needs no bounds check.
  const auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? static_cast<uint8_t>(input[i]) : kEof; };
  const auto remaining_from = [&](std::ptrdiff_t p) { return p < n ? input.substr(p) : std::string_view(); };
  const auto is_slash = [&](int c) { return c == '/' || (special && c == '\\'); };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lowercase(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lowercase(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // No scheme after all. The loop's ++p turns -1 into 0, so "img/a.png", read as a scheme
          // up to the "/", is read again from its start as a relative reference.
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base) return std::unexpected(UrlError::kRelativeUrlWithoutBase);
        // An opaque path cannot be resolved against, so only a fragment may be put on such a base:
        // "mailto:x" with "#f" gives "mailto:x#f".
        if (base->opaque_path && c != '#')
          return std::unexpected(UrlError::kRelativeUrlWithCannotBeABaseBase);
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment.emplace();
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        // This route never passed the ":" branch that sets the flag, and the later states need it
        // to know whether "\" counts as a slash.
        special = is_special_scheme(base->scheme);
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (is_slash(c)) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          copy_path_and_query(url, *base);
          // An empty reference keeps the query of the base, and "?" or "#" replaces only what
          // follows. Anything else replaces the last segment: "c" against "/a/b?q" drops the
          // query, shortens the path to "/a" and ends as "/a/c".
          if (!begin_query_or_fragment(c, url, state) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // Two slashes start a new authority, so only the scheme is inherited. After a single slash
        // the authority comes from the base and the path starts afresh.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(url, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::kSpecialAuthorityIgnoreSlashes;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates username from password; later ones are encoded into the
            // password. The flag lives outside this loop because the userinfo can arrive in
            // several parts.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          // What was buffered since the last "@" is the host and port, so p goes back to its first
          // byte, with the extra 1 undone by the loop's ++p, and kHost reads it again.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          const std::size_t run = plain_run(input, p, special ? kSpecialAuthorityStop : kAuthorityStop);
          buffer.append(input.substr(p, run));
          // The run is never empty, as the branches above take each byte of the stop set; with 0
          // here p would not advance.
          p += static_cast<std::ptrdiff_t>(run) - 1;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          if (auto r = parse_host(buffer, special, url); !r) return std::unexpected(r.error());
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return std::unexpected(UrlError::kEmptyHost);
          if (auto r = parse_host(buffer, special, url); !r) return std::unexpected(r.error());
          buffer.clear();
          state = State::kPathStart;
        } else if (c == '[' || c == ']' || c == ':') {
          // Brackets are tracked so that the colons of "[::1]:80" do not start the port until "]"
          // has been seen. They stay in the buffer, since parse_host recognises IPv6 by them.
          if (c != ':') inside_brackets = c == '[';
          buffer += static_cast<char>(c);
        } else {
          const std::size_t run = plain_run(input, p, special ? kSpecialHostStop : kHostStop);
          buffer.append(input.substr(p, run));
          p += static_cast<std::ptrdiff_t>(run) - 1;
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          if (!buffer.empty()) {
            // Leading zeros do not count towards the five digits allowed: "00080" is port 80. If
            // all digits are 0 the last is kept and gives port 0. The length check also keeps
            // strtoul far from overflow.
            std::size_t digits = buffer.find_first_not_of('0');
            if (digits == std::string::npos) digits = buffer.size() - 1;
            if (buffer.size() - digits > 5) return std::unexpected(UrlError::kInvalidPort);
            const unsigned long port = std::strtoul(buffer.c_str() + digits, nullptr, 10);
            if (port > 65535) return std::unexpected(UrlError::kInvalidPort);
            // A scheme without a default compares unequal to any number, so its port is kept.
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::unexpected(UrlError::kInvalidPort);
        }
        break;

      case State::kFile:
        url.scheme = "file";
        special = true;
        url.host.clear();
        url.host_kind = HostKind::kEmpty;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          copy_path_and_query(url, *base);
          if (!begin_query_or_fragment(c, url, state) && c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
              url.segments = 0;
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            const std::string_view base_first = first_segment(*base);
            if (!starts_with_windows_drive_letter(remaining_from(p)) &&
                is_normalized_windows_drive_letter(base_first)) {
              append_segment(url, base_first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" names a drive, not a host: the buffer becomes the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host.clear();
            url.host_kind = HostKind::kEmpty;
            state = State::kPathStart;
          } else {
            if (auto r = parse_host(buffer, true, url); !r) return std::unexpected(r.error());
            // A file URL on "localhost" means the same as one without a host, so both get one
            // form.
            if (url.host == "localhost") {
              url.host.clear();
              url.host_kind = HostKind::kEmpty;
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c, url, state) && c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          const bool slash = is_slash(c);
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // Dots at the very end still leave a trailing slash: "/a/b/.." becomes "/a/". If a
            // slash follows, the next segment supplies it.
            if (!slash) append_segment(url, "");
          } else if (is_single_dot(buffer)) {
            if (!slash) append_segment(url, "");
          } else {
            // Only the first segment can be a drive, so "C|" deeper in the path is left as it is.
            if (url.scheme == "file" && url.segments == 0 && is_windows_drive_letter(buffer)) buffer[1] = ':';
            append_segment(url, buffer);
          }
          buffer.clear();
          begin_query_or_fragment(c, url, state);
        } else if (const std::size_t run = plain_run(input, p, special ? kSpecialPathStop : kPathStop);
                   run > 0) {
          buffer.append(input.substr(p, run));
          p += static_cast<std::ptrdiff_t>(run) - 1;
        } else {
          // An empty run means that c is itself in the stop set. Slashes, "?" and "#" were handled
          // above, so what is left is a byte to encode.
          percent_encode(buffer, static_cast<char>(c), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (!begin_query_or_fragment(c, url, state) && c != kEof) {
          // An opaque path is not split into segments, so dots and slashes have no meaning in it
          // and segments stays 0.
          percent_encode(url.path, static_cast<char>(c), kC0ControlSet);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // The same set serves as stop set and encoding set, which is why "#", the one member
          // with a meaning of its own, must be tested first.
          const ByteSet& set = special ? kSpecialQuerySet : kQuerySet;
          if (const std::size_t run = plain_run(input, p, set); run > 0) {
            url.query->append(input.substr(p, run));
            p += static_cast<std::ptrdiff_t>(run) - 1;
          } else {
            percent_encode(*url.query, static_cast<char>(c), set);
          }
        }
        break;

      case State::kFragment:
        if (c == kEof) break;
        if (const std::size_t run = plain_run(input, p, kFragmentSet); run > 0) {
          url.fragment->append(input.substr(p, run));
          p += static_cast<std::ptrdiff_t>(run) - 1;
        } else {
          percent_encode(*url.fragment, static_cast<char>(c), kFragmentSet);
        }
        break;
    }
    // Ends only after a round that has seen the end of input. A state that passes the end on has
    // done --p, so its successor still gets that round.
    if (p >= n) break;
  }
  return url;
}

}  // namespace

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::kEmptyHost:
      return "empty host";
    case UrlError::kIdnaError:
      return "invalid international domain name";
    case UrlError::kInvalidPort:
      return "invalid port number";
    case UrlError::kInvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::kInvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::kInvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::kRelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::kRelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
  }
  return "invalid URL";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Undoes build. Segments are not stored in a Url, so they are counted again from the slashes. The
// parser does not use the fragment of a base, but set_scheme needs it to survive the round trip.
UrlParts UrlBuilder::parts_of(const Url& url) {
  UrlParts parts;
  parts.scheme = url.scheme();
  parts.username = url.username();
  parts.password = url.password();
  parts.host_kind = url.host_kind_;
  parts.host = url.host();
  parts.port = url.port_;
  parts.path = url.path();
  parts.opaque_path = url.opaque_path_;
  if (!parts.opaque_path) {
    for (char c : parts.path) parts.segments += c == '/';
  }
  if (auto q = url.query()) parts.query.emplace(*q);
  if (auto f = url.fragment()) parts.fragment.emplace(*f);
  return parts;
}

// Writes the serialised URL from left to right and notes the offsets of each component on the way,
// so a delimiter has to be appended before the start that follows it is recorded. The parts must
// already be encoded, as nothing is escaped here.
Url UrlBuilder::build(const UrlParts& parts) {
  Url url;
  std::string& out = url.href_;
  out.reserve(parts.scheme.size() + parts.host.size() + parts.path.size() + 16 +
              (parts.query ? parts.query->size() : 0) + (parts.fragment ? parts.fragment->size() : 0));
  out += parts.scheme;
  url.scheme_end_ = out.size();
  out += ':';
  url.host_kind_ = parts.host_kind;
  if (parts.host_kind != HostKind::kNone) {
    out += "//";
    url.username_start_ = out.size();
    out += parts.username;
    url.username_end_ = out.size();
    // Set even without a password, so that its range is empty rather than left over.
    url.password_start_ = url.password_end_ = out.size();
    if (!parts.password.empty()) {
      out += ':';
      url.password_start_ = out.size();
      out += parts.password;
      url.password_end_ = out.size();
    }
    if (!parts.username.empty() || !parts.password.empty()) out += '@';
    url.host_start_ = out.size();
    out += parts.host;
    url.host_end_ = out.size();
    if (parts.port) {
      out += ':';
      out += std::to_string(*parts.port);
    }
  } else {
    // Without an authority these ranges all collapse to one empty spot after the ":".
    url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ = url.host_start_ =
        url.host_end_ = out.size();
    // Keeps a path such as "//x" from reading back as a host.
    if (!parts.opaque_path && parts.segments > 1 && parts.path.size() >= 2 && parts.path[1] == '/')
      out += "/.";
  }
  url.port_ = parts.port;
  url.opaque_path_ = parts.opaque_path;
  // Taken after a possible "/.", so that marker stays out of the path range and is not counted as
  // a segment when the URL is taken apart again.
  url.path_start_ = out.size();
  out += parts.path;
  url.path_end_ = out.size();
  if (parts.query) {
    out += '?';
    url.query_start_ = out.size();
    out += *parts.query;
  }
  if (parts.fragment) {
    out += '#';
    url.fragment_start_ = out.size();
    out += *parts.fragment;
  }
  return url;
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  // stripped may point into text or storage, and text may in turn borrow from input, so all of
  // them have to stay alive until run_parser has returned.
  const LossyUtf8 text = decode_utf8_lossy(input);
  std::string storage;
  const std::string_view stripped = strip_controls(text.text(), storage);
  std::optional<UrlParts> base_parts;
  if (base) base_parts = UrlBuilder::parts_of(*base);
  auto parts = run_parser(stripped, base_parts ? &*base_parts : nullptr);
  if (!parts) return std::unexpected(parts.error());
  return UrlBuilder::build(*parts);
}

bool Url::is_special() const {
  return is_special_scheme(scheme());
}

std::string_view Url::bare_host() const {
  const std::string_view h = host();
  // The serialised IPv6 host carries its brackets: "[::1]" gives "::1".
  if (host_kind_ == HostKind::kIpv6 && h.size() >= 2) return h.substr(1, h.size() - 2);
  return h;
}

std::optional<uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme());
}

std::optional<std::string_view> Url::query() const {
  if (!query_start_) return std::nullopt;
  return slice(*query_start_, query_end());
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_start_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_start_);
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  // File URLs and non-special ones have no origin that could be compared, and give the text
  // "null".
  if (s == "file" || !is_special() || !has_host()) return "null";
  std::string out(s);
  out += "://";
  out += host();
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::host_port() const {
  std::string out(host());
  if (const auto p = port_or_default()) {
    out += ':';
    out += std::to_string(*p);
  }
  return out;
}

bool Url::set_scheme(std::string_view value) {
  // The setter parses value + ":" from the scheme start state, so anything after a ":" is ignored.
  std::string scheme;
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') break;
    const bool ok = scheme.empty() ? is_alpha(c) : (is_alnum(c) || c == '+' || c == '-' || c == '.');
    // Each refusal returns before the URL is touched, so after false it is unchanged.
    if (!ok) return false;
    scheme += ascii_lowercase(c);
  }
  if (scheme.empty()) return false;
  // Special and other URLs differ in how host, path and "\" are read, so a change across that line
  // would leave parts that do not fit the scheme.
  if (is_special() != is_special_scheme(scheme)) return false;
  if (scheme == "file" && (!username().empty() || !password().empty() || port_)) return false;
  // Most other special schemes demand a host, which a file URL with an empty one cannot supply.
  if (this->scheme() == "file" && host_kind_ == HostKind::kEmpty) return false;
  UrlParts parts = UrlBuilder::parts_of(*this);
  parts.scheme = std::move(scheme);
  if (parts.port && default_port(parts.scheme) == parts.port) parts.port.reset();
  *this = UrlBuilder::build(parts);
  return true;
}

FormPairs parse_form_urlencoded(std::string_view text) {
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    // "+" must be replaced before percent-decoding, so that an escaped plus survives: "a+b%2Bc"
    // gives "a b+c".
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return to_utf8_lossy(percent_decode(plus));
  };
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view sequence = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty parts give no pair, so "a=1&&b=2" has two.
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    // Only the first "=" divides, so "k=a=b" has the value "a=b". A part without "=" is a name
    // with an empty value.
    pairs.emplace_back(decode(sequence.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(sequence.substr(eq + 1)));
  }
  return pairs;
}

void append_form_urlencoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    // Works byte by byte, so each byte of a non-ASCII character gets its own escape. "+", "&", "="
    // and "%" are escaped too, so parse_form_urlencoded reads the same text back.
    if (is_alnum(static_cast<unsigned char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      append_hex_byte(out, byte, true);
    }
  }
}

std::string write_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its "=", so out is empty only before the first one, even if names
    // and values are empty.
    if (!out.empty()) out += '&';
    append_form_urlencoded(out, name);
    out += '=';
    append_form_urlencoded(out, value);
  }
  return out;
}

}  // namespace corvane::base
