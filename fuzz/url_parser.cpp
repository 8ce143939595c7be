// Any bytes: no crash, and a parsed URL's href parses back to the same href, alone and when the
// input is resolved against a base.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check_round_trip(const corvane::base::Url& url) {
  const auto again = corvane::base::parse_url(url.href());
  if (!again || again->href() != url.href()) std::abort();
  (void)url.origin();
  (void)url.host_port();
  (void)url.path_and_query();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = corvane::base::parse_url(input)) {
    check_round_trip(*url);
    for (const char* scheme : {"ws", "https", "sc"}) {
      auto changed = *url;
      if (changed.set_scheme(scheme)) check_round_trip(changed);
    }
  }
  static const auto base = corvane::base::parse_url("http://user@example.com:8080/a/b/c?q#f");
  if (const auto url = corvane::base::parse_url(input, &*base)) check_round_trip(*url);
  static const auto file_base = corvane::base::parse_url("file:///C:/dir/file");
  if (const auto url = corvane::base::parse_url(input, &*file_base)) check_round_trip(*url);
  return 0;
}
