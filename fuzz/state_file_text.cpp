// State file text as a load meets it: the blank test, then the reader. What parses must be written
// back and read again to the same value; what does not must say where.
#include "storage/persistence/json_text.h"
#include "storage/persistence/load.h"
#include "storage/persistence/log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::storage::persistence;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)display_path(std::string(bytes));
  if (is_blank(bytes)) return 0;
  const auto value = parse_json_text(bytes);
  if (!value) {
    if (value.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const auto text = to_pretty_json(*value);
  if (!text) return 0;  // strings that are not UTF-8 parse but cannot be written
  const auto again = parse_json_text(*text);
  if (!again || *again != *value) std::abort();
  return 0;
}
