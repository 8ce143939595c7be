// Any bytes as a chosen CA file: no crash, and what a DER file gives is what it held (one
// certificate that starts the input, or a key that is all of it). A key found goes on through the
// key-pair checks and the search for its certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certs/ca_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::certs::ca_import;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto contents = FileContents::read(input, "certificate file");
  if (!contents) {
    if (contents.error().full_text().empty()) std::abort();
    return 0;
  }
  if (input.find("-----BEGIN ") == std::string_view::npos) {
    const bool as_read = contents->key ? contents->key->der == input && contents->certificates.empty()
                                       : contents->certificates.size() == 1 &&
                                             input.starts_with(contents->certificates.front());
    if (!as_read) std::abort();
  }
  if (contents->key) {
    if (const auto pair = key_pair(*contents->key)) (void)certificate_of(*contents, pair->get());
  }
  return 0;
}
