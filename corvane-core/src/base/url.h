#pragma once
// URL parsing as web browsers do it (the WHATWG URL Standard's basic URL parser), so that a request
// URL splits into the same host, path and query that the browser that sent it would see.
//
// Special schemes (http, https, ws, wss, ftp, file) get their full treatment: host lower-casing
// and IDNA to ASCII, IPv4 number forms, bracketed IPv6, default ports dropped, "." and ".."
// segments resolved, backslashes read as slashes. Any other scheme parses as the standard says for
// non-special URLs: an opaque host kept as written (percent-encoded) and an opaque or plain path, so
// "example.com:443" is the scheme "example.com" with the path "443".
//
// International names are mapped by libidn2 (UTS #46, non-transitional). It is stricter than
// browsers in one respect: a non-ASCII label that begins or ends with "-" is refused.
//
// fuzz-target: url_parser

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

enum class UrlError {
  kEmptyHost,                         // a special URL whose host is empty
  kIdnaError,                         // the host does not map to an ASCII domain name
  kInvalidPort,                       // a port that is not all digits or is above 65535
  kInvalidIpv4Address,                // a host ending in a number that is no valid IPv4 address
  kInvalidIpv6Address,                // a bracketed host that is no valid IPv6 address
  kInvalidDomainCharacter,            // a host holding a character no host may hold
  kRelativeUrlWithoutBase,            // no scheme, and no base URL to resolve against
  kRelativeUrlWithCannotBeABaseBase,  // no scheme, and a base URL with an opaque path
};

// The description users see, e.g. "relative URL without a base".
std::string_view url_error_text(UrlError error);

enum class HostKind { kNone, kEmpty, kDomain, kIpv4, kIpv6, kOpaque };

// A parsed URL: its serialisation (href) and the places of its components within it.
class Url {
 public:
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  std::string_view scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
  bool is_special() const;
  std::string_view username() const { return slice(username_start_, username_end_); }
  std::string_view password() const { return slice(password_start_, password_end_); }
  // The serialised host (an IPv6 address in brackets); empty when there is none.
  std::string_view host() const { return slice(host_start_, host_end_); }
  // The host without IPv6 brackets, as a socket address or a TLS server name wants it.
  std::string_view bare_host() const;
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::kNone; }
  // The explicit port; none when absent or equal to the scheme's default port.
  std::optional<uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port (80, 443, 21), else none.
  std::optional<uint16_t> port_or_default() const;
  // The serialised path, e.g. "/a/b"; for an opaque path ("mailto:x") the path text itself.
  std::string_view path() const { return slice(path_start_, path_end_); }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the "?" / "#"; none when the URL has no "?" / "#", empty when nothing follows them.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // The path with "?" and the query when there is one: the request target of an HTTP request.
  std::string_view path_and_query() const { return slice(path_start_, query_end()); }
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" (an opaque origin) otherwise.
  std::string origin() const;
  // "host:port" with the default port filled in, the form of a CONNECT target; the host alone
  // when the scheme has no default port and none is given.
  std::string host_port() const;
  // Changes the scheme as the URL Standard's scheme setter does; a port equal to the new scheme's
  // default is dropped. Returns false, leaving the URL unchanged, when the change is refused
  // (special to non-special or back, an invalid scheme, file with credentials or a port).
  bool set_scheme(std::string_view scheme);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  std::string_view slice(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }
  std::size_t query_end() const { return fragment_start_ ? *fragment_start_ - 1 : href_.size(); }

  std::string href_;
  std::size_t scheme_end_ = 0;
  std::size_t username_start_ = 0, username_end_ = 0;
  std::size_t password_start_ = 0, password_end_ = 0;
  std::size_t host_start_ = 0, host_end_ = 0;
  std::size_t path_start_ = 0, path_end_ = 0;
  std::optional<std::size_t> query_start_;     // just after "?"
  std::optional<std::size_t> fragment_start_;  // just after "#"
  std::optional<uint16_t> port_;
  HostKind host_kind_ = HostKind::kNone;
  bool opaque_path_ = false;
};

// Parses `input` (UTF-8; ill-formed bytes read as U+FFFD) as an absolute URL, or as a URL relative
// to `base` when one is given.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// 80 for http and ws, 443 for https and wss, 21 for ftp; none for any other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

}  // namespace corvane::base
