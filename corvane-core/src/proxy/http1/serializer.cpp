// Writing HTTP/1.1 heads and body framing.

#include "proxy/http1/serializer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "http/header_utils.h"

namespace corvane::proxy::http1 {
namespace {

bool named(const HeaderPair& p, std::string_view name) {
  return base::equals_ignore_ascii_case(p.first, name);
}

// Content-Length as a single agreed number: every value (and every element of a comma list) must be
// the same run of digits; anything else makes the field unusable.
std::optional<std::uint64_t> agreed_content_length(const HeaderList& headers) {
  std::optional<std::uint64_t> agreed;
  for (const auto& p : headers) {
    if (!named(p, "content-length")) continue;
    std::string_view rest = p.second;
    while (true) {
      auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (piece.empty() || piece.size() > 19) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (agreed && *agreed != v) return std::nullopt;
      agreed = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return agreed;
}

void set_content_length(HeaderList& headers, std::uint64_t length) {
  auto text = std::to_string(length);
  bool placed = false;
  std::erase_if(headers, [&](HeaderPair& p) {
    if (!named(p, "content-length")) return false;
    if (placed) return true;
    p.second = text;
    placed = true;
    return false;
  });
  if (!placed) headers.emplace_back("content-length", std::move(text));
}

void erase_named(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const HeaderPair& p) { return named(p, name); });
}

void apply_persistence(HeaderList& headers, unsigned version, bool keep_alive) {
  if (!keep_alive && version >= 11 && !http::header_contains_token(headers, "connection", "close")) {
    headers.emplace_back("connection", "close");
  } else if (keep_alive && version == 10 &&
             !http::header_contains_token(headers, "connection", "keep-alive")) {
    headers.emplace_back("connection", "keep-alive");
  }
}

void append_name(std::string& out, std::string_view name, NameCase name_case) {
  if (name_case == NameCase::RecordedElseTitle)
    name_case = base::has_ascii_uppercase(name) ? NameCase::AsGiven : NameCase::Title;
  if (name_case == NameCase::Recorded) name_case = NameCase::Title;
  const auto start = out.size();
  out.append(name);
  if (name_case == NameCase::AsGiven) return;
  char* text = out.data() + start;
  const std::size_t size = name.size();
  base::ascii_lowercase_in_place(text, size);
  if (name_case != NameCase::Title) return;
  // Then the first letter of each word, the byte after each hyphen, in upper case.
  for (std::size_t i = 0; i < size;) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - ('a' - 'A'));
    const void* hyphen = std::memchr(text + i, '-', size - i);
    if (hyphen == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hyphen) - text) + 1;
  }
}

void append_fields(std::string& out, const HeaderList& headers, const WriteOptions& options, bool add_date,
                   const HeaderCaseMap* recorded = nullptr) {
  bool has_date = false;
  // Only a record with names in it needs a cursor; the common message goes without.
  std::optional<HeaderCaseMap::Cursor> spelled;
  const bool by_record =
      options.name_case == NameCase::Recorded || options.name_case == NameCase::RecordedElseTitle;
  if (by_record && recorded && !recorded->empty()) spelled.emplace(*recorded);
  for (const auto& [name, value] : headers) {
    if (!is_valid_name(name) || !is_valid_value(value)) continue;
    has_date = has_date || base::equals_ignore_ascii_case(name, "date");
    if (spelled) {
      // The spelling matches the name but for case, so it is as safe to write as the name.
      if (auto spelling = spelled->next(name); !spelling.empty()) {
        out.append(spelling);
        out.append(": ");
        out.append(value);
        out.append(kCrlf);
        continue;
      }
    }
    append_name(out, name, options.name_case);
    out.append(": ");
    out.append(value);
    out.append(kCrlf);
  }
  if (add_date && !has_date && !options.date.empty()) {
    append_name(out, "date", options.name_case);
    out.append(": ");
    out.append(options.date);
    out.append(kCrlf);
  }
  out.append(kCrlf);
}

bool reason_is_safe(std::string_view reason) {
  return std::all_of(reason.begin(), reason.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

Framing frame_response(ResponseHead& head, const RequestFacts& request,
                       std::optional<std::uint64_t> body_size) {
  auto& h = head.headers;
  const auto status = head.status;
  Framing f;
  f.keep_alive = request.keep_alive && !http::header_contains_token(h, "connection", "close");
  if (status == 101) {
    // The connection changes hands after this head; it carries no further HTTP message.
    erase_named(h, "content-length");
    erase_named(h, "transfer-encoding");
    return f;
  }
  const bool connect_ok = request.method == "CONNECT" && status / 100 == 2;
  if (status / 100 == 1 || status == 204 || connect_ok) {
    erase_named(h, "content-length");
    erase_named(h, "transfer-encoding");
  } else if (status == 304 || request.method == "HEAD") {
    // The fields describe the representation a GET would carry; no body bytes follow.
    if (status == 304) {
      erase_named(h, "transfer-encoding");
    } else if (body_size && *body_size > 0 && !agreed_content_length(h)) {
      set_content_length(h, *body_size);
    }
  } else {
    // One framing only: whatever Transfer-Encoding the head held, the writer frames the body itself.
    erase_named(h, "transfer-encoding");
    std::optional<std::uint64_t> length = body_size;
    if (!length) length = agreed_content_length(h);
    if (length) {
      set_content_length(h, *length);
      f.body = BodyFraming::Length;
      f.length = *length;
    } else {
      erase_named(h, "content-length");
      if (request.version >= 11) {
        h.emplace_back("transfer-encoding", "chunked");
        f.body = BodyFraming::Chunked;
      } else {
        f.body = BodyFraming::UntilClose;
        f.keep_alive = false;
      }
    }
  }
  if (status / 100 != 1) apply_persistence(h, request.version, f.keep_alive);
  return f;
}

Framing frame_request(RequestHead& head, std::optional<std::uint64_t> body_size) {
  auto& h = head.headers;
  Framing f;
  f.keep_alive = !http::header_contains_token(h, "connection", "close");
  erase_named(h, "transfer-encoding");
  std::optional<std::uint64_t> length = body_size;
  if (!length) length = agreed_content_length(h);
  if (!length) {
    erase_named(h, "content-length");
    h.emplace_back("transfer-encoding", "chunked");
    f.body = BodyFraming::Chunked;
    return f;
  }
  const bool expects_body = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
  if (*length > 0 || expects_body) {
    set_content_length(h, *length);
  } else {
    erase_named(h, "content-length");
  }
  f.body = *length > 0 ? BodyFraming::Length : BodyFraming::None;
  f.length = *length;
  return f;
}

void write_response_head(std::string& out, const ResponseHead& head, const WriteOptions& options) {
  out.append(head.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  auto status = head.status;
  char digits[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                    static_cast<char>('0' + status % 10)};
  out.append(digits, 3);
  out.push_back(' ');
  out.append(!head.reason.empty() && reason_is_safe(head.reason) ? std::string_view(head.reason)
                                                                 : reason_phrase(status));
  out.append(kCrlf);
  append_fields(out, head.headers, options, true, &head.header_case);
}

void write_request_head(std::string& out, const RequestHead& head, const WriteOptions& options) {
  out.append(head.method);
  out.push_back(' ');
  out.append(head.target);
  out.append(head.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  append_fields(out, head.headers, options, false, &head.header_case);
}

void write_chunk_header(std::string& out, std::size_t size) {
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", size);
}

void write_last_chunk(std::string& out, const HeaderList& trailers, const WriteOptions& options) {
  out.append("0\r\n");
  append_fields(out, trailers, options, false);
}

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string current_http_date() {
  thread_local std::chrono::system_clock::time_point::rep second = -1;
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now.time_since_epoch().count() != second) {
    second = now.time_since_epoch().count();
    text = http_date(now);
  }
  return text;
}

}  // namespace corvane::proxy::http1
