#include "rules/map_local_answer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <span>

#include "base/ascii.h"
#include "base/log_url.h"

namespace corvane::rules {

ResponseContent inline_response(const std::vector<uint8_t>& body, std::string_view content_type) {
  ResponseContent out;
  out.headers.emplace_back("Content-Type", std::string(content_type));
  out.body = http::SharedBytes(std::string(body.begin(), body.end()));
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
  enforce_framing_headers(content.headers, content.body.size());
}

boost::asio::awaitable<std::optional<MapLocalAnswer>> get_local_content(
    const MapLocalManager& manager, std::string_view url, std::string_view method,
    const http::HeaderList& headers, const std::optional<http::SharedBytes>& body) {
  std::optional<std::span<const uint8_t>> body_bytes;
  if (body) {
    const auto view = body->view();
    body_bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(view.data()), view.size());
  }
  RequestFacts facts(url, method, headers, body_bytes);
  auto rule = manager.select(facts);
  if (!rule) co_return std::nullopt;
  const auto* inline_source = std::get_if<MapLocalSource::Inline>(&rule->source.value);
  if (!inline_source) {
    spdlog::warn(
        "Map Local rule {} has a {} source, which this build cannot answer yet; forwarding {}", rule->id,
        std::holds_alternative<MapLocalSource::LocalFile>(rule->source.value) ? "local file" : "remote URL",
        base::LogUrl{url});
    co_return std::nullopt;
  }
  ResponseContent content = inline_response(*inline_source->body, inline_source->content_type);
  apply_response_overrides(content, rule->overrides);
  MapLocalAnswer answer;
  answer.status = content.status;
  answer.headers = std::move(content.headers);
  answer.body = std::move(content.body);
  answer.answering_rule = models::AnsweringRule{rule->id, rule->external_key};
  co_return answer;
}

}  // namespace corvane::rules
