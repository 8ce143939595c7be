// Turning an HTTP request or response into the object map a script works on, and the map it gives back into
// the fields that changed.

#include "script/mapping.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/log_url.h"
#include "models/exchange.h"

namespace corvane::script {

namespace {

// A request or response is laid out as a map for the script, and the map that comes back is
// compared with what went in. run_request parses the URL, builds the map, calls invoke and then
// asks changed_url, changed_headers and changed_body for differences; run_response does the same
// with a status in place of method and URL. An output field left unset means that part is
// unchanged. Headers, body and query are compared with the form handed to the script, not only
// with the received bytes, so lossy decoding or reordering does not count as an edit. That is why
// copies of the handed values are kept before the map is moved away.
void percent_encode_into(std::string& out, unsigned char c) {
  out.push_back('%');
  base::append_hex_byte(out, c, true);
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 &&
               base::hex_digit_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after it
      // is kept as it is, so "100%" stays "100%".
      out.push_back(
          static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2])));
      // The loop's own step passes the third character of the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Repaired only once all escapes are decoded, since one character may span several: the bytes of
  // "%C3%A9" are é only when taken together.
  return lossy_utf8(out);
}

// A missing query and an empty one both give an empty map. "a=1&&b&a=2" gives a = "1" and b = "":
// empty pieces are skipped, and a name without "=" gets an empty value.
Map decode_query(std::optional<std::string_view> query) {
  Map out;
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(name), Value::string(std::move(value)));  // the first value wins
  }
  return out;
}

// The text of a component key, or the received part when the key is missing or empty.
std::string part_or(const Map& map, std::string_view key, std::string_view received) {
  // An empty value counts as missing, so a script cannot clear a component by setting it to "".
  auto it = map.find(key);
  if (it == map.end()) return std::string(received);
  std::string text = dynamic_to_string(it->second);
  return text.empty() ? std::string(received) : text;
}

// Returns nothing when the body is to stay as received, which includes a script that removed the
// key. A body set to "" where there was one comes back as a present, zero-length value.
std::optional<models::Bytes> changed_body(const Map& map, const std::string& handed,
                                          std::span<const uint8_t> received) {
  auto it = map.find("body");
  if (it == map.end()) return std::nullopt;
  std::string text = dynamic_to_string(it->second);
  // A body that was not valid UTF-8 reached the script with replacement characters; when the script
  // hands that same text back it left the body alone, and the received bytes stand.
  if (text == handed) return std::nullopt;
  // The cast matters where char is signed: the byte 0xC3 would compare as -61 against 195 and
  // never match.
  if (std::equal(text.begin(), text.end(), received.begin(), received.end(),
                 [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }))
    return std::nullopt;
  return models::Bytes(text.begin(), text.end());
}

// `handed` is the canonical form of the received headers, as the script was given them.
std::optional<HeaderList> changed_headers(const Map& map, const HeaderList& handed) {
  // Fast path: an object map still holding exactly what it was given.
  if (auto it = map.find("headers"); it != map.end() && it->second.read().is(Type::Map)) {
    const Map& m = it->second.read().as_map();
    // The sizes are compared first, so h cannot run past the end of handed while both are walked
    // in step. A mismatch keeps the loop from starting.
    bool same = m.size() == handed.size();
    auto h = handed.begin();
    for (auto e = m.begin(); same && e != m.end(); ++e, ++h)
      same = e->first == h->first && e->second.read().is(Type::String) &&
             e->second.read().as_string() == h->second;
    if (same) return std::nullopt;
  }
  // A mismatch above is not yet a change: a name in other case, or a non-string value with the
  // same text, is settled here by comparing canonical forms.
  auto list = read_headers(map);
  // Headers that are missing or of an unusable type count as unchanged, while an emptied map gives
  // an empty list and so removes them. The list returned keeps the script's own names and order.
  if (!list || canonical_headers(*list) == handed) return std::nullopt;
  return list;
}

std::optional<std::string> changed_url(const Map& out, std::string_view url, const base::Url& parts,
                                       int64_t received_port, const Map& handed_query) {
  // An edited url wins outright: it is returned as written, and edits to scheme, host, port, path
  // or query are then ignored.
  if (auto it = out.find("url"); it != out.end()) {
    std::string text = dynamic_to_string(it->second);
    if (text != url) return text;
  }
  std::string scheme = part_or(out, "scheme", parts.scheme());
  std::string host = part_or(out, "host", parts.host());
  std::string path = part_or(out, "path", parts.path());
  int64_t port = received_port;
  auto port_it = out.find("port");
  // Only an integer that differs from the received port counts as the script's choice. Any other
  // value leaves the port to follow the scheme.
  if (port_it != out.end() && port_it->second.read().is(Type::Int) &&
      port_it->second.read().as_int() != received_port) {
    port = port_it->second.read().as_int();
  } else if (scheme != parts.scheme()) {
    // The old port rarely suits a new scheme, so going from https to http turns 443 into 80. An
    // unknown scheme gets 0, which the range check below leaves out of the URL.
    port = scheme == "http" || scheme == "ws" ? 80 : scheme == "https" || scheme == "wss" ? 443 : 0;
  }
  std::optional<std::string> new_query;
  bool query_changed = false;
  auto query_it = out.find("query");
  // A query map the script left as it was handed keeps the received query text, even when that text
  // is not in the form the map would write (repeated keys, other encodings).
  if (query_it != out.end() && query_it->second.read().is(Type::Map) &&
      !values_equal(query_it->second, Value::map(handed_query))) {
    std::string text;
    for (const auto& [key, value] : query_it->second.read().as_map()) {
      if (!text.empty()) text.push_back('&');
      text += key;
      text.push_back('=');
      text += url_encode(dynamic_to_string(value));
    }
    // Compared with the received text once more, because different map contents can still be
    // written out as the same query.
    query_changed = parts.query() ? text != *parts.query() : !text.empty();
    new_query = std::move(text);
  }
  // Nothing is rebuilt unless a component differs, so an untouched URL keeps its exact received
  // spelling.
  if (scheme == parts.scheme() && host == parts.host() && port == received_port && path == parts.path() &&
      !query_changed)
    return std::nullopt;
  std::string rebuilt = scheme + "://" + host;
  if (port >= 1 && port <= 65535) rebuilt += fmt::format(":{}", port);
  if (!path.empty() && path.starts_with('/'))
    rebuilt += path;
  else
    rebuilt += "/" + path;
  std::optional<std::string> query;
  if (query_changed) {
    query = std::move(new_query);
  } else if (parts.query()) {
    query = std::string(*parts.query());
  }
  // A query the script emptied leaves no trailing "?".
  if (query && !query->empty()) rebuilt += "?" + *query;
  if (rebuilt == url) return std::nullopt;
  return rebuilt;
}

// A missing body and an empty one look alike to the script: both are "".
std::string body_text(std::optional<std::span<const uint8_t>> body) {
  if (!body) return {};
  return lossy_utf8(models::as_text(*body));
}

}  // namespace

// Works byte by byte and keeps only ASCII letters, digits and "-._~", so "a b&c" becomes
// "a%20b%26c" and each byte of a multi-byte character gets its own escape.
std::string url_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep)
      out.push_back(ch);
    else if (c == ' ')
      out += "%20";
    else
      percent_encode_into(out, c);
  }
  return out;
}

// The one conversion used when script values are read back as text, so a header, method or body
// need not be a string. Status and port are not read this way and must be integers.
std::string dynamic_to_string(const Value& value) {
  return to_display(value);
}

namespace {

// Expects the output of canonical_headers, sorted and without repeated names: each entry then
// belongs at the end, as the hint says, and none is lost as a duplicate. Taken by value so the
// strings can be moved.
Map map_of_canonical(HeaderList canonical) {
  Map out;
  for (auto& [name, value] : canonical)
    out.emplace_hint(out.end(), std::move(name), Value::string(std::move(value)));
  return out;
}

}  // namespace

// The keys are lower case, so a script has to look up "content-type", however the header was
// received.
Map headers_to_rhai_map(const HeaderList& headers) {
  return map_of_canonical(canonical_headers(headers));
}

// Returns nothing when there is no usable "headers" value, and an empty list when there is one
// with no entries; changed_headers relies on that difference. An array of [name, value] pairs is
// accepted besides a map, since it can repeat a name.
std::optional<HeaderList> read_headers(const Map& map) {
  auto it = map.find("headers");
  if (it == map.end()) return std::nullopt;
  const Value& v = it->second.read();
  HeaderList out;
  if (v.is(Type::Map)) {
    for (const auto& [name, value] : v.as_map()) out.emplace_back(name, dynamic_to_string(value));
    return out;
  }
  if (v.is(Type::Array)) {
    for (const auto& item : v.as_array()) {
      const Value& pair = item.read();
      // Items that are not two-element arrays are skipped, and the rest of the list still counts.
      if (!pair.is(Type::Array) || pair.as_array().size() != 2) continue;
      out.emplace_back(dynamic_to_string(pair.as_array()[0]), dynamic_to_string(pair.as_array()[1]));
    }
    return out;
  }
  return std::nullopt;
}

// Gives one form for comparing: lower-case names, sorted, with repeated names joined. B: 2, a: 1,
// b: 3 becomes a: 1, b: "2, 3".
HeaderList canonical_headers(const HeaderList& headers) {
  HeaderList sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) sorted.emplace_back(base::ascii_lowercase(name), value);
  // Stable, so the values of a repeated name keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  HeaderList out;
  out.reserve(sorted.size());
  for (auto& pair : sorted) {
    // Sorting has put equal names side by side, so looking at the last entry is enough.
    if (!out.empty() && out.back().first == pair.first) {
      out.back().second += ", ";
      out.back().second += pair.second;
    } else {
      out.push_back(std::move(pair));
    }
  }
  return out;
}

// Ignores the case of names and the order between different names. Two headers a: 1 and a: 2 also
// equal a single a: "1, 2", but the order of values under one name counts.
bool headers_equal(const HeaderList& a, const HeaderList& b) {
  return canonical_headers(a) == canonical_headers(b);
}

// Valid UTF-8 comes back unchanged and the result is always valid. Each replacement takes three
// bytes, so the output can grow longer than the input.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence: stray continuation bytes, C0, C1 and F5 to
    // FF. Each of those is replaced on its own.
    size_t need = 0;
    // Range allowed for the second byte. The lead bytes below narrow it: E0 and F0 to bar overlong
    // forms, ED to bar surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix of a sequence is replaced by one U+FFFD.
    size_t k = 1;
    bool ok = need > 0;
    for (; ok && k <= need; ++k) {
      // Input that ends inside a sequence is handled like a bad byte: a final E2 82 gives one
      // replacement.
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // k is the length of the good prefix, and the byte that broke the sequence is not skipped.
      // E2 82 41 stops at k = 2, giving one U+FFFD followed by "A".
      i += std::max<size_t>(k, 1);
    }
  }
  return out;
}

Map build_request_map(std::string_view method, std::string_view url, const base::Url& parts, Map headers,
                      std::string body) {
  Map m;
  m.emplace("url", Value::string(std::string(url)));
  m.emplace("method", Value::string(std::string(method)));
  m.emplace("scheme", Value::string(std::string(parts.scheme())));
  m.emplace("host", Value::string(std::string(parts.host())));
  // The key is set even when no port is known, with 0 standing for that, so run_request can read
  // it back without a check.
  m.emplace("port", Value::integer(parts.port_or_default().value_or(0)));
  m.emplace("path", Value::string(std::string(parts.path())));
  m.emplace("query", Value::map(decode_query(parts.query())));
  m.emplace("headers", Value::map(std::move(headers)));
  m.emplace("body", Value::string(std::move(body)));
  return m;
}

// Without a request function or a parsable URL there are no entries and no output. An output whose
// fields are all unset means something else: the script ran and changed nothing.
std::pair<std::vector<ScriptLogEntry>, std::optional<RequestScriptOutput>> ScriptRunner::run_request(
    const ScriptRuleCompiled& rule, std::string_view method, std::string_view url, const HeaderList& headers,
    std::optional<std::span<const uint8_t>> body) const {
  if (!rule.on_request_takes_arg) return {};
  auto parts = base::parse_url(url);
  if (!parts) {
    spdlog::debug("Skipping request script: invalid URL '{}': {}", base::LogUrl{url},
                  base::url_error_text(parts.error()));
    return {};
  }
  std::string handed_body = body_text(body);
  HeaderList handed_headers = canonical_headers(headers);
  Map map = build_request_map(method, url, *parts, map_of_canonical(handed_headers), handed_body);
  // Port and query are copied out now, because the map is moved into invoke and cannot be read
  // afterwards.
  const int64_t received_port = map.at("port").as_int();
  const Map handed_query = map.at("query").as_map();
  auto [result, entries] = invoke(rule, "on_request", *rule.on_request_takes_arg, std::move(map));
  // When the call gives no map, the log entries gathered so far are still handed back.
  if (!result) return {std::move(entries), std::nullopt};
  RequestScriptOutput out;
  if (auto it = result->find("method"); it != result->end()) {
    std::string text = dynamic_to_string(it->second);
    if (text != method) out.method = std::move(text);
  }
  out.url = changed_url(*result, url, *parts, received_port, handed_query);
  out.headers = changed_headers(*result, handed_headers);
  // A missing body is compared as an empty one, so a script that leaves "" in place does not
  // create a body.
  out.body = changed_body(*result, handed_body, body.value_or(std::span<const uint8_t>()));
  return {std::move(entries), std::move(out)};
}

// Follows run_request without the URL step, so here only a missing response function ends it
// before the script is called.
std::pair<std::vector<ScriptLogEntry>, std::optional<ResponseScriptOutput>> ScriptRunner::run_response(
    const ScriptRuleCompiled& rule, uint16_t status, const HeaderList& headers,
    std::optional<std::span<const uint8_t>> body) const {
  if (!rule.on_response_takes_arg) return {};
  std::string handed_body = body_text(body);
  HeaderList handed_headers = canonical_headers(headers);
  Map map;
  map.emplace("status", Value::integer(status));
  map.emplace("headers", Value::map(map_of_canonical(handed_headers)));
  map.emplace("body", Value::string(handed_body));
  auto [result, entries] = invoke(rule, "on_response", *rule.on_response_takes_arg, std::move(map));
  if (!result) return {std::move(entries), std::nullopt};
  ResponseScriptOutput out;
  if (auto it = result->find("status"); it != result->end() && it->second.read().is(Type::Int)) {
    int64_t s = it->second.read().as_int();
    // The range is checked before narrowing: 70000 would otherwise wrap to 4464. A status that is
    // out of range or not an integer is ignored, and the received one stands.
    if (s >= 0 && s <= 65535 && s != status) out.status = static_cast<uint16_t>(s);
  }
  out.headers = changed_headers(*result, handed_headers);
  out.body = changed_body(*result, handed_body, body.value_or(std::span<const uint8_t>()));
  return {std::move(entries), std::move(out)};
}

}  // namespace corvane::script
