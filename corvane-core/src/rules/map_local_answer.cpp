// The map-local question the exchange pipeline asks once per exchange.

#include "rules/map_local_answer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <span>

#include "base/ascii.h"
#include "base/url.h"
#include "models/exchange.h"

namespace corvane::rules {

namespace {

struct MediaTypeRow {
  std::string_view extension;  // lower case
  std::string_view media_type;
};

constexpr MediaTypeRow kMediaTypes[] = {
#include "rules/map_local_mime_table.inc"
};

// The extension of a path's final name, as file paths define it: trailing slashes ignored, none when
// the name has no dot or its only dot is its first character.
std::optional<std::string_view> extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string_view guess_media_type(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto extension = extension_of(path);
  if (!extension || extension->empty()) return kDefault;
  const std::string key = base::ascii_lowercase(*extension);
  const auto* end = std::end(kMediaTypes);
  const auto* it =
      std::lower_bound(std::begin(kMediaTypes), end, key,
                       [](const MediaTypeRow& row, const std::string& k) { return row.extension < k; });
  return it != end && it->extension == key ? it->media_type : kDefault;
}

void normalize_response_headers(http::HeaderList& headers, std::string_view source,
                                std::uint64_t body_length) {
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const http::HeaderPair& p) {
    return base::equals_ignore_ascii_case(p.first, "content-type");
  });
  if (!typed) {
    auto url = base::parse_url(source);
    headers.emplace_back("Content-Type", std::string(guess_media_type(url ? url->path() : source)));
  }
  enforce_framing_headers(headers, body_length);
}

ResponseContent inline_response(const http::SharedBytes& body, std::string_view content_type) {
  ResponseContent out;
  out.headers.emplace_back("Content-Type", std::string(content_type));
  out.body = body;
  return out;
}

void enforce_framing_headers(http::HeaderList& headers, std::uint64_t body_length) {
  std::erase_if(headers, [](const http::HeaderPair& p) {
    return base::equals_ignore_ascii_case(p.first, "content-length") ||
           base::equals_ignore_ascii_case(p.first, "transfer-encoding");
  });
  headers.emplace_back("Content-Length", std::to_string(body_length));
}

void apply_response_overrides(ResponseContent& content, const ResponseOverrides& overrides) {
  if (overrides.status) content.status = *overrides.status;
  if (!overrides.headers.empty()) {
    std::erase_if(content.headers, [&](const http::HeaderPair& p) {
      return std::any_of(
          overrides.headers.begin(), overrides.headers.end(),
          [&](const models::MapLocalHeader& o) { return base::equals_ignore_ascii_case(o.name, p.first); });
    });
    for (const auto& o : overrides.headers) content.headers.emplace_back(o.name, o.value);
  }
  enforce_framing_headers(content.headers, content.body_length());
}

boost::asio::awaitable<std::optional<MapLocalAnswer>> get_local_content(
    const MapLocalManager& manager, std::string_view url, std::string_view method,
    const http::HeaderList& headers, const std::optional<http::SharedBytes>& body) {
  std::optional<std::span<const uint8_t>> body_bytes;
  if (body) body_bytes = models::as_bytes(body->view());
  RequestFacts facts(url, method, headers, body_bytes);
  // The shared compiled rule is the snapshot: a change of the rule meanwhile replaces it in the
  // list and leaves this one as it was.
  auto rule = manager.select(facts);
  if (!rule) co_return std::nullopt;
  std::optional<ResponseContent> source;
  if (const auto* file = std::get_if<MapLocalSource::LocalFile>(&rule->source.value)) {
    auto reading = manager.read_local_file(file->path);
    source = co_await std::move(reading);
  } else if (const auto* remote = std::get_if<MapLocalSource::RemoteUrl>(&rule->source.value)) {
    auto fetching = manager.fetch_remote_url(rule->id, remote->url);
    source = co_await std::move(fetching);
  } else {
    const auto& inline_source = std::get<MapLocalSource::Inline>(rule->source.value);
    source = inline_response(inline_source.body, inline_source.content_type);
  }
  if (!source) co_return std::nullopt;
  ResponseContent content = std::move(*source);
  apply_response_overrides(content, rule->overrides);
  MapLocalAnswer answer;
  answer.status = content.status;
  answer.headers = std::move(content.headers);
  answer.body = std::move(content.body);
  answer.file_body = std::move(content.file_body);
  answer.answering_rule = models::AnsweringRule{rule->id, rule->external_key};
  co_return answer;
}

}  // namespace corvane::rules
