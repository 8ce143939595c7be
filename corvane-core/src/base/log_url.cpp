// Secrets as log lines show them.

#include "base/log_url.h"

#include <algorithm>
#include <iterator>

#include "base/ascii.h"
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

// The part of the user information to hide in the authority that starts at `start` (its end the
// first of "/\\?#"): the password, or a user name that stands alone; none without user information.
struct UserInfo {
  std::size_t authority_end;
  std::size_t hidden_from = 0;
  std::size_t hidden_to = 0;  // the '@'; 0 when there is nothing to hide
};
UserInfo user_info_at(std::string_view url, std::size_t start) {
  const std::size_t end = std::min(url.find_first_of("/\\?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return {end};
  // A user name alone is as often a token as a name (https://TOKEN@host/): it is hidden whole.
  const auto separator = authority.substr(0, at).find(':');
  return {end, separator == std::string_view::npos ? start : start + separator + 1, start + at};
}

bool is_slash(char c) {
  return c == '/' || c == '\\';
}

// The password, or a user name alone, of every URL's user information as "***": the URL's own
// authority (after "scheme:" and any slashes, or the whole text in authority form) and that of any
// URL in it after a run of two slashes, as a target with another scheme shows once the proxy has put
// "http://host:port" in front of it, or a scheme-relative target.
std::string hide_user_info(std::string_view url) {
  // Most URLs carry no user information: one look, and the text is kept as it is.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  std::string out;
  std::size_t copied = 0;
  const auto hide = [&](const UserInfo& info) {
    if (info.hidden_to == 0) return;
    out.append(url, copied, info.hidden_from - copied).append("***");
    copied = info.hidden_to;
  };
  std::size_t next = 0;
  const auto colon = url.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0 && is_scheme_start(url[0]);
  for (std::size_t i = 1; scheme && i < colon; ++i) scheme = is_scheme_char(url[i]);
  if (scheme || (!url.empty() && !is_slash(url[0]))) {
    std::size_t start = scheme ? colon + 1 : 0;
    while (start < url.size() && is_slash(url[start])) ++start;
    const UserInfo info = user_info_at(url, start);
    hide(info);
    next = info.authority_end;
  }
  while ((next = url.find_first_of("/\\", next)) != std::string_view::npos) {
    std::size_t start = next;
    while (start < url.size() && is_slash(url[start])) ++start;
    if (start - next < 2) {
      next = start;
      continue;
    }
    const UserInfo info = user_info_at(url, start);
    hide(info);
    next = info.authority_end;
  }
  out.append(url, copied);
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

// Whether the byte may begin a character shown escaped: C0, DEL, and any byte of a sequence (the C1
// controls and the line, paragraph and bidirectional controls are all two or three bytes).
bool needs_look(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u >= 0x7f;
}

// The length of the character at `at` when it is shown escaped (C0 and DEL; C1, U+0080 to U+009F;
// U+2028 and U+2029, which some viewers take for line ends; the bidirectional embeddings,
// overrides and isolates, U+202A to U+202E and U+2066 to U+2069, which reorder what follows them);
// 0 when it is shown as it is.
std::size_t escaped_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead < 0x20 || lead == 0x7f) return 1;
  if (lead == 0xc2) return byte(1) >= 0x80 && byte(1) <= 0x9f ? 2 : 0;
  if (lead != 0xe2) return 0;
  const unsigned second = byte(1), third = byte(2);
  const bool line_or_embedding = second == 0x80 && third >= 0xa8 && third <= 0xae;
  const bool isolate = second == 0x81 && third >= 0xa6 && third <= 0xa9;
  return line_or_embedding || isolate ? 3 : 0;
}

// \xNN for a character below U+0100, \uNNNN for the others: the length of each escape.
std::size_t escape_cost(std::size_t length) {
  return length == 3 ? 6 : 4;
}

void append_escape(std::string& out, std::string_view character) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(character[k]));
  };
  unsigned code = byte(0);
  if (character.size() == 2) code = (code & 0x1f) << 6 | (byte(1) & 0x3f);
  if (character.size() == 3) code = (code & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
  out += '\\';
  if (code < 0x100) {
    out += 'x';
  } else {
    out += 'u';
    out += kHex[code >> 12];
    out += kHex[(code >> 8) & 0xf];
  }
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

}  // namespace

bool shown_as_is_in_log(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return false;
  // Eight bytes a step: a byte below 0x20, 0x7f itself, or any byte past ASCII (which goes the long
  // way, where the controls among them are told from the rest).
  std::size_t i = 0;
  std::uint64_t look = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t word = ascii_word::load(text.data() + i);
    look |= ascii_word::bytes_below(word, 0x20) | ascii_word::bytes_equal(word, 0x7f) |
            (word & ascii_word::kHighBits);
  }
  if (look != 0) return false;
  for (; i < text.size(); ++i)
    if (needs_look(text[i])) return false;
  return true;
}

void append_field_for_log(std::string& out, std::string_view text, std::size_t limit,
                          std::size_t whole_size) {
  // Most fields (every line of every exchange has a few) are printable ASCII that fits: one scan
  // and one copy.
  if (shown_as_is_in_log(text, limit)) {
    out.append(text);
    return;
  }
  std::size_t plain = 0;
  while (plain < text.size() && !needs_look(text[plain])) ++plain;
  // How much of the text fits, counting each escaped character as its escape.
  std::size_t shown = std::min(plain, limit);
  std::size_t used = shown;
  while (shown < text.size()) {
    std::size_t length = 1, cost = 1;
    if (needs_look(text[shown])) {
      if (const std::size_t escaped = escaped_length(text, shown); escaped > 0) {
        length = escaped;
        cost = escape_cost(escaped);
      }
    }
    if (used + cost > limit) break;
    used += cost;
    shown += length;
  }
  const bool cut = shown < text.size();
  // A cut inside a UTF-8 sequence moves back to its lead byte (at most three continuation bytes, so
  // ill-formed text cannot move it further).
  for (int back = 0; cut && back < 3 && shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80;
       ++back)
    --shown;
  const std::string_view kept = text.substr(0, shown);
  out.reserve(out.size() + used + (cut ? 24 : 0));
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t run = i;
    while (run < kept.size() && !needs_look(kept[run])) ++run;
    out.append(kept.substr(i, run - i));
    if (run == kept.size()) break;
    const std::size_t escaped = escaped_length(kept, run);
    if (escaped == 0) {
      out += kept[run];
      i = run + 1;
    } else {
      append_escape(out, kept.substr(run, escaped));
      i = run + escaped;
    }
  }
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
