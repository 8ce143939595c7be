#pragma once
// The request the front end asks to send again: a captured exchange as the user may have edited it.
// Read from the parsed "request" argument only, as an object or as the array of its six values.

#include <optional>
#include <string>

#include "models/exchange.h"
#include "models/json_form.h"
#include "models/sources.h"

namespace corvane::models {

struct RepeatRequest {
  std::string method;  // taken as given: an empty method is the replay's to refuse
  std::string url;
  HeaderList headers;         // pairs of [name, value], order and repeats kept
  std::optional<Bytes> body;  // an empty array is a present, empty body
  std::optional<std::string> client;
  std::optional<SimulatorDevice> simulator;

  static constexpr std::string_view kName = "RepeatRequest";
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    visit(Field{"method"}, self.method);
    visit(Field{"url"}, self.url);
    visit(Field{"headers"}, self.headers);
    // Optional, not defaulted: the positional form must still hold all six (null for none).
    visit(Field{"body", Write::WhenPresent, Read::Optional}, self.body);
    visit(Field{"client", Write::WhenPresent, Read::Optional}, self.client);
    visit(Field{"simulator", Write::WhenPresent, Read::Optional}, self.simulator);
  }
  friend bool operator==(const RepeatRequest&, const RepeatRequest&) = default;
};

}  // namespace corvane::models
