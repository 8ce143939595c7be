// Secrets as log lines show them.

#include "base/log_url.h"

#include <iterator>

#include "base/form_urlencoded.h"
#include "base/secrets.h"

namespace corvane::base {
namespace {

bool is_scheme_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_scheme_char(char c) {
  return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The password, or a user name alone, of the URL's user information as "***".
std::string hide_user_info(std::string_view url) {
  // Most URLs carry no user information: one look, and the text is kept as it is.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_scheme_start(url[0])) return std::string(url);
  for (std::size_t i = 1; i < colon; ++i)
    if (!is_scheme_char(url[i])) return std::string(url);
  std::size_t start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  const std::size_t end = std::min(url.find_first_of("/\\?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  if (at == 0) return std::string(url);
  // A user name alone is as often a token as a name (https://TOKEN@host/): it is hidden whole.
  const auto separator = authority.substr(0, at).find(':');
  const std::size_t hidden = separator == std::string_view::npos ? start : start + separator + 1;
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, hidden)).append("***").append(url.substr(start + at));
  return out;
}

// Each query value whose parameter's name (decoded as a form reads it) names a secret, as the
// marker; every other byte stays as written.
std::string hide_query_secrets(std::string url) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return url;
  const std::size_t end = std::min(url.find('#', question), url.size());
  std::string out = url.substr(0, question + 1);
  std::size_t at = question + 1;
  while (at <= end) {
    const std::size_t next = std::min(url.find('&', at), end);
    const std::string_view piece = std::string_view(url).substr(at, next - at);
    const std::size_t equals = piece.find('=');
    bool hidden = false;
    if (equals != std::string_view::npos) {
      const base::FormPairs named = base::parse_form_urlencoded(piece.substr(0, equals));
      if (!named.empty() && secrets::is_sensitive_name(named.front().first)) {
        out.append(piece.substr(0, equals + 1)).append(secrets::kRedacted);
        hidden = true;
      }
    }
    if (!hidden) out.append(piece);
    if (next == end) break;
    out += '&';
    at = next + 1;
  }
  out.append(url, end, std::string::npos);
  return out;
}

}  // namespace

std::string_view url_shown_for_log(std::string_view url, std::string& owned) {
  // A request's URL is shown several times in a row as it is handled (its span, then the lines
  // inside it), on the thread that handles it: the last one shown on each thread is remembered.
  constexpr std::size_t kRememberedBytes = 2048;
  thread_local std::string last_url;
  thread_local std::string last_shown;
  if (url.size() <= kRememberedBytes && url == last_url) return last_shown;
  owned = secrets::redact_text(hide_query_secrets(hide_user_info(url))).text;
  if (url.size() > kRememberedBytes) return owned;
  last_url.assign(url);
  last_shown = owned;
  return last_shown;
}

std::string url_for_log(std::string_view url) {
  std::string owned;
  return std::string(url_shown_for_log(url, owned));
}

std::string header_value_for_log(std::string_view name, std::string_view value) {
  return secrets::redact_header_value(name, value, true);
}

namespace {

bool is_log_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

bool shown_as_is_in_log(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  // No early exit: the loop compiles to a few vector steps for a field of a line's length.
  bool control = false;
  for (const char c : text) control |= is_log_control(static_cast<unsigned char>(c));
  return !control;
}

void append_field_for_log(std::string& out, std::string_view text, std::size_t limit,
                          std::size_t whole_size) {
  // Most fields (every line of every exchange has a few) are short and hold no control: one pass
  // to tell, one copy.
  if (shown_as_is_in_log(text, limit)) {
    out.append(text);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // How much of the text fits, counting each control character as its four-byte escape.
  std::size_t shown = 0;
  std::size_t used = 0;
  while (shown < text.size()) {
    const std::size_t cost = is_log_control(static_cast<unsigned char>(text[shown])) ? 4 : 1;
    if (used + cost > limit) break;
    used += cost;
    ++shown;
  }
  const bool cut = shown < text.size();
  // A cut inside a UTF-8 sequence moves back to its lead byte (at most three continuation bytes, so
  // ill-formed text cannot move it further).
  for (int back = 0; cut && back < 3 && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80;
       ++back)
    --shown;
  out.reserve(out.size() + used + (cut ? 24 : 0));
  // Runs without a control go in whole; each control as its escape.
  std::size_t run = 0;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_log_control(c)) continue;
    out.append(text.substr(run, i - run));
    const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escape, sizeof escape);
    run = i + 1;
  }
  out.append(text.substr(run, shown - run));
  if (cut)
    fmt::format_to(std::back_inserter(out), "\xe2\x80\xa6({} bytes)",  // U+2026, the ellipsis
                   whole_size == std::string_view::npos ? text.size() : whole_size);
}

std::string field_for_log(std::string_view text, std::size_t limit) {
  std::string out;
  append_field_for_log(out, text, limit);
  return out;
}

std::string url_field_for_log(std::string_view url) {
  // Secrets are hidden in the whole URL before the cut, so a cut can never leave part of one that
  // the rules no longer recognise.
  std::string owned;
  std::string out;
  append_field_for_log(out, url_shown_for_log(url, owned), kLogFieldBytes, url.size());
  return out;
}

std::string header_field_for_log(std::string_view name, std::string_view value) {
  std::string out;
  append_field_for_log(out, name);
  out += ": ";
  const std::string shown = header_value_for_log(name, value);
  append_field_for_log(out, shown, kLogFieldBytes, value.size());
  return out;
}

}  // namespace corvane::base
