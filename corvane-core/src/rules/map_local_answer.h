#pragma once
// The map-local question the exchange pipeline asks once per exchange: does a map-local rule answer
// this request, and with what. The first matching rule of the manager answers, its hit counted,
// with its status and header overrides applied and the framing made to fit the body.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/body.h"
#include "http/headers.h"
#include "models/rule_common.h"
#include "rules/map_local.h"

namespace corvane::rules {

struct OpenLocalFile;

// A body left in a file too large to hold: `length` bytes from `offset` of the open file, read from
// disk as they are sent.
struct FileBodyRange {
  std::shared_ptr<const OpenLocalFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct MapLocalAnswer {
  std::uint16_t status = 200;  // any number a rule gives; the pipeline decides what the client sees
  http::HeaderList headers;
  http::SharedBytes body;
  std::optional<FileBodyRange> file_body;  // when present the body, and `body` is empty
  models::AnsweringRule answering_rule;
};

// A source's response before the rule's overrides.
struct ResponseContent {
  std::uint16_t status = 200;
  http::HeaderList headers;
  http::SharedBytes body;
  std::optional<FileBodyRange> file_body;  // when present the body, and `body` is empty

  std::uint64_t body_length() const { return file_body ? file_body->length : body.size(); }
};

// Status 200, ("Content-Type", content type), the body shared.
ResponseContent inline_response(const http::SharedBytes& body, std::string_view content_type);
// The media type of a path's (or URL path's) extension, ASCII case ignored; "application/octet-stream"
// for none or an unknown one.
std::string_view guess_media_type(std::string_view path);
// Adds a "Content-Type" guessed from `source` (a URL's path when it parses as an absolute URL, else
// the text itself as a file path) when no header names one, then enforces the framing.
void normalize_response_headers(http::HeaderList& headers, std::string_view source,
                                std::uint64_t body_length);
// Removes every Content-Length and Transfer-Encoding and appends the one Content-Length of the body.
void enforce_framing_headers(http::HeaderList& headers, std::uint64_t body_length);
// The status override, then the header overrides (every source header of an overridden name
// removed, the overrides appended in order), then the framing.
void apply_response_overrides(ResponseContent& content, const ResponseOverrides& overrides);

// The answer of the first matching rule, or none. The rule's hit is counted before its source is
// asked; a source that gives nothing (it logged why) lets the exchange go on to the origin.
boost::asio::awaitable<std::optional<MapLocalAnswer>> get_local_content(
    const MapLocalManager& manager, std::string_view url, std::string_view method,
    const http::HeaderList& headers, const std::optional<http::SharedBytes>& body);

}  // namespace corvane::rules
