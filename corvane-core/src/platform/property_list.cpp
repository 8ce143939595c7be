// Reading Apple property lists (binary or XML) into a small value tree.

#include "platform/property_list.h"

#include <plist/plist.h>
#include <stdlib.h>

#include <fstream>
#include <limits>

namespace corvane::platform {
namespace {

constexpr std::uintmax_t kMaxPlistFileBytes = 16u << 20;
// Deeper nesting than any bundle or device record has is cut off, so a crafted list cannot exhaust
// the stack.
constexpr int kMaxDepth = 64;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

PlistValue convert(plist_t node, int depth) {
  PlistValue out;
  if (depth > kMaxDepth) return out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr) out.value = std::string(text);
      ::free(text);
      break;
    }
    case PLIST_UINT: {
      // The library keeps every integer in 64 unsigned bits, a negative one as its two's complement.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      out.value = PlistValue::Integer{static_cast<std::int64_t>(bits)};
      break;
    }
    case PLIST_ARRAY: {
      PlistValue::Array items;
      const uint32_t size = plist_array_get_size(node);
      items.reserve(size);
      for (uint32_t i = 0; i < size; ++i) items.push_back(convert(plist_array_get_item(node, i), depth + 1));
      out.value = std::move(items);
      break;
    }
    case PLIST_DICT: {
      PlistValue::Dictionary members;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (value == nullptr) {
          ::free(key);
          break;
        }
        if (key != nullptr) members.emplace(std::string(key), convert(value, depth + 1));
        ::free(key);
      }
      ::free(it);
      out.value = std::move(members);
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

const PlistValue* PlistValue::member(std::string_view key) const {
  const auto* members = dictionary();
  if (members == nullptr) return nullptr;
  const auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

std::optional<PlistValue> parse_property_list(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  const std::unique_ptr<void, PlistFree> owned(root);
  return convert(root, 0);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  return bytes;
}

std::optional<PlistValue> read_property_list(const std::filesystem::path& path) {
  const auto bytes = read_small_file(path, kMaxPlistFileBytes);
  if (!bytes) return std::nullopt;
  return parse_property_list(*bytes);
}

}  // namespace corvane::platform
