#include "storage/persistence/log.h"

#include <spdlog/spdlog.h>

#include <cstdint>

namespace corvane::storage::persistence {

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    const std::string name(kLogTarget);
    if (auto existing = spdlog::get(name)) return existing;
    const auto& sinks = spdlog::default_logger()->sinks();
    auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    spdlog::initialize_logger(made);
    return made;
  }();
  return instance;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `rest`, or 0 with `bad` set to the length of
// its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(std::string_view rest, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool ok = i < rest.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t bad = 0;
    const std::size_t good = utf8_sequence(rest, bad);
    if (good != 0) {
      out.append(rest.substr(0, good));
      rest.remove_prefix(good);
    } else {
      out.append("\xEF\xBF\xBD");
      rest.remove_prefix(bad);
    }
  }
  return out;
}

}  // namespace corvane::storage::persistence
