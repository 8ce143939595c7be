#pragma once
// Turning an HTTP request or response into the object map a script works on, and the map it gives
// back into the fields that changed. The runs themselves are ScriptRunner::run_request and
// ScriptRunner::run_response.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "script/runner.h"
#include "script/value.h"

namespace corvane::script {

// Letters, digits and "-._~" stay; a space becomes "%20"; every other byte is "%XX".
std::string url_encode(std::string_view text);

// A string's own text; any other value's display text.
std::string dynamic_to_string(const Value& value);

// Names lower-cased (ASCII); a repeated name joins its values with ", ".
Map headers_to_rhai_map(const HeaderList& headers);

// The header list in the "headers" entry of a map a script gave back: from an object map (keys in
// byte order) or from an array of [name, value] pairs (in order, repeats kept).
std::optional<HeaderList> read_headers(const Map& map);

// Names lower-cased, repeated names joined with ", ", sorted by name.
HeaderList canonical_headers(const HeaderList& headers);
bool headers_equal(const HeaderList& a, const HeaderList& b);

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `headers` as headers_to_rhai_map gives them.
Map build_request_map(std::string_view method, std::string_view url, const base::Url& url_parts, Map headers,
                      std::string body_text);

}  // namespace corvane::script
