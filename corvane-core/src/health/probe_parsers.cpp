// Reading what the system tells the health probes.

#include "health/probe_parsers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"

namespace corvane::health::probes {
namespace {
namespace parsers {

// An optional "+", then decimal digits only, within 16 bits.
std::optional<uint16_t> decimal_port(std::string_view text) {
  // from_chars does not accept a leading "+", so one is removed here. "+8080" gives 8080, while
  // "++80" fails the digit test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of holds for an empty range, so empty text, or a lone "+", needs its own test.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint16_t value = 0;
  // The digits can still exceed 16 bits: "65536" sets an out-of-range error and gives no value.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole field has to be hexadecimal digits without a "0x" prefix, so "0003" gives 3. A value
// wider than 32 bits gives no value.
std::optional<uint32_t> hex_word(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace parsers
}  // namespace

// Follows the brace depth line by line and collects only the entries directly inside the outer
// dictionary, so a key in a nested array or dictionary cannot pass for a proxy setting. The
// verdict is then read from the collected entries.
std::optional<bool> parse_macos_proxy(std::string_view text, uint16_t port) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (text.size() <= 13 || !text.starts_with("<dictionary> {")) return std::nullopt;

  std::map<std::string, std::string, std::less<>> entries;
  long depth = 0;
  for (const auto line : base::split_lines(text)) {
    // The depth is tested before this line's own braces are counted. The opening "<dictionary> {"
    // is therefore seen at depth 0, and a line that opens a nested value is skipped because it
    // contains a brace.
    if (depth == 1 && line.find('{') == std::string_view::npos) {
      const std::string_view trimmed = base::trim_white_space(line);
      // Splits at the first " : ", so "HTTPPort : 8080" is stored as "HTTPPort" with "8080". A
      // repeated key keeps its last value.
      if (const auto at = trimmed.find(" : "); at != std::string_view::npos) {
        entries.insert_or_assign(std::string(trimmed.substr(0, at)), std::string(trimmed.substr(at + 3)));
      }
    }
    depth += std::count(line.begin(), line.end(), '{');
    depth = std::max(0L, depth - static_cast<long>(std::count(line.begin(), line.end(), '}')));
  }
  // A brace left open means the text was cut short, which makes it unusable rather than a "no".
  if (depth != 0) return std::nullopt;

  const auto is = [&entries](const std::string& key, std::string_view value) {
    const auto it = entries.find(key);
    return it != entries.end() && it->second == value;
  };
  for (const std::string prefix : {"HTTP", "HTTPS"}) {
    const auto host = entries.find(prefix + "Proxy");
    const auto port_entry = entries.find(prefix + "Port");
    // A missing key counts as a mismatch here and gives false, not an empty result. A port that
    // cannot be parsed is an empty optional, which compares unequal to every port.
    if (!is(prefix + "Enable", "1") || host == entries.end() ||
        (host->second != "127.0.0.1" && host->second != "localhost") || port_entry == entries.end() ||
        parsers::decimal_port(port_entry->second) != port) {
      return false;
    }
  }
  // Automatic configuration can choose another proxy, so it outweighs matching manual entries.
  if (is("ProxyAutoConfigEnable", "1") || is("ProxyAutoDiscoveryEnable", "1")) return false;
  return true;
}

// Cuts each line at its first two spaces and keeps schema and key together as the map key.
// "org.gnome.system.proxy.http port 8080" becomes "org.gnome.system.proxy.http port" with the
// value "8080".
std::optional<bool> parse_gnome_proxy(std::string_view text, uint16_t port) {
  // "{schema} {key} {value}", the value as GVariant text.
  std::map<std::string, std::string, std::less<>> entries;
  for (const auto line : base::split_lines(text)) {
    const std::string_view trimmed = base::trim_white_space(line);
    const auto schema_end = trimmed.find(' ');
    if (schema_end == std::string_view::npos) continue;
    const auto key_end = trimmed.find(' ', schema_end + 1);
    if (key_end == std::string_view::npos) continue;
    entries.insert_or_assign(std::string(trimmed.substr(0, key_end)),
                             std::string(base::trim_white_space(trimmed.substr(key_end + 1))));
  }
  const auto value = [&entries](std::string_view key) -> const std::string* {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
  };
  const std::string* mode = value("org.gnome.system.proxy mode");
  const std::string* hosts[] = {value("org.gnome.system.proxy.http host"),
                                value("org.gnome.system.proxy.https host")};
  const std::string* ports[] = {value("org.gnome.system.proxy.http port"),
                                value("org.gnome.system.proxy.https port")};
  // Comes before the mode test, so an incomplete listing gives no value even when the mode present
  // is not manual.
  if (!mode || !hosts[0] || !hosts[1] || !ports[0] || !ports[1]) return std::nullopt;
  // GVariant text keeps the quotes around strings, so they are part of each comparison, here and
  // for the hosts.
  if (*mode != "'manual'") return false;
  for (int i = 0; i < 2; ++i) {
    if (*hosts[i] != "'127.0.0.1'" && *hosts[i] != "'localhost'") return false;
    // decimal_port would accept a leading "+", so that form is turned away first.
    if (ports[i]->starts_with('+') || parsers::decimal_port(*ports[i]) != port) return false;
  }
  return true;
}

// Keeps views into the given text until both labels are found, and copies them only when the
// result is formatted.
std::optional<std::string> parse_macos_route(std::string_view text) {
  std::optional<std::string_view> interface;
  std::optional<std::string_view> gateway;
  for (std::string_view line : base::split_lines(text)) {
    line = base::trim_white_space(line);
    for (auto [label, found] : {std::pair{std::string_view("interface:"), &interface},
                                std::pair{std::string_view("gateway:"), &gateway}}) {
      // Writes through the pointer to whichever optional the label belongs to. One already filled
      // is left alone, so the first matching line wins.
      if (!*found && line.starts_with(label)) *found = base::trim_white_space(line.substr(label.size()));
    }
  }
  if (!interface || !gateway) return std::nullopt;
  return fmt::format("{} \u00b7 {}", *interface, *gateway);
}

// Scans every row after the heading and keeps the best usable default route so far. A malformed
// row is skipped and does not spoil the rest.
std::optional<std::string> default_route_from_proc(std::string_view proc_net_route) {
  constexpr uint32_t kRouteUp = 0x1;  // RTF_UP
  std::optional<std::string> best;
  uint32_t best_metric = 0;
  const auto lines = base::split_lines(proc_net_route);
  // The first line names the columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = base::split_white_space(lines[i]);
    // The mask is the eighth column, so a shorter row could not be indexed below.
    if (fields.size() < 8) continue;
    const auto destination = parsers::hex_word(fields[1]);
    const auto gateway = parsers::hex_word(fields[2]);
    const auto flags = parsers::hex_word(fields[3]);
    const auto mask = parsers::hex_word(fields[7]);
    // The metric is printed in decimal, unlike the address, flag and mask columns, so hex_word
    // would misread it: "100" would become 256.
    uint32_t metric = 0;
    const auto [end, ec] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
    if (!destination || !gateway || !flags || !mask || ec != std::errc() ||
        end != fields[6].data() + fields[6].size()) {
      continue;
    }
    // Destination and mask must both be zero, since a zero destination with a longer mask covers
    // only part of the address space.
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) continue;
    // On equal metrics the earlier row stays. With metrics 600, 100 and 100 the second row is the
    // result.
    if (best && metric >= best_metric) continue;
    // The kernel prints each address as its native word, so its bytes in memory are the address.
    in_addr address{};
    // On a little-endian machine "0101A8C0" is read as 0x0101A8C0, which lies in memory as C0 A8
    // 01 01 and prints as 192.168.1.1. Swapping the bytes first would reverse the address.
    std::memcpy(&address, &*gateway, sizeof address);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) continue;
    best = std::string(fields[0]) + " \u00b7 " + text;
    best_metric = metric;
  }
  return best;
}

}  // namespace corvane::health::probes
