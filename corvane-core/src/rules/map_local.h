#pragma once
// The map-local question the exchange pipeline asks once per exchange: does a map-local rule answer
// this request, and with what. The rule engine owns the one manager and forwards the question.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "models/rule_common.h"
#include "proxy/body.h"
#include "proxy/headers.h"

namespace corvane::rules {

// A rule's local answer, with the framing headers already made to fit the body.
struct MapLocalAnswer {
  std::uint16_t status = 200;  // any number a rule gives; the pipeline decides what the client sees
  proxy::HeaderList headers;
  proxy::Bytes body;
  models::AnsweringRule answering_rule;
};

class MapLocalManager {
 public:
  virtual ~MapLocalManager() = default;

  // The answer of the first matching rule (its hit counted), or none. It waits only while the
  // rule's source is read (a file, a remote URL); a source that fails gives none.
  virtual boost::asio::awaitable<std::optional<MapLocalAnswer>> get_local_content(
      std::string_view url, std::string_view method, const proxy::HeaderList& headers,
      const std::optional<proxy::Bytes>& body) = 0;
};

}  // namespace corvane::rules
