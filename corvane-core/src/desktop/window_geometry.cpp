// The geometry store and its file form.

#include "desktop/window_geometry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/limits.h"
#include "storage/persistence/json_text.h"

namespace corvane::desktop::window_geometry {

namespace {

// Keeps the last normal bounds per window key in a locked map, converts that map to and from JSON,
// and works out what a new window may take from it. Window events enter through capture, which
// ends in record or set_maximized; a change there marks the store dirty and signals a waiter. A
// saver should take the dirty flag before it copies a snapshot, so that a change made meanwhile
// raises the flag again. restore_geometry checks stored values against the size limit and the
// current monitors.
template <class Int>
std::expected<Int, std::string> read_int(const nlohmann::json& entry, const char* key,
                                         const std::string& where) {
  auto found = entry.find(key);
  if (found == entry.end()) return std::unexpected(where + ": missing field `" + key + "`");
  // A float such as 1920.0 is refused even though its value is whole.
  if (!found->is_number_integer())
    return std::unexpected(where + ": invalid type for `" + key + "`: expected an integer");
  // Unsigned values are compared as unsigned first, because one above the int64 range would turn
  // negative in the signed read below.
  if (found->is_number_unsigned()) {
    auto v = found->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(where + ": `" + key + "` is out of range");
    return static_cast<Int>(v);
  }
  auto v = found->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    return std::unexpected(where + ": `" + key + "` is out of range");
  return static_cast<Int>(v);
}

// Edges and spans in 64 bits, cut back to the signed 32-bit range, so no sum can wrap.
std::int64_t saturate(std::int64_t value) {
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}
std::int64_t span(std::uint32_t size) {
  return std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max());
}

// Tests the window's top strip, not its area, so a window whose bottom hangs off the screen still
// passes. On a 1920 by 1080 monitor at 0, 0 with an 80 pixel band, a window 800 wide at x 1800, y
// 100 overlaps by 1920 - 1800 = 120 and passes; at x 1900 the overlap is 20 and it fails.
bool holds_top_band(const platform::MonitorRect& monitor, const WindowGeometry& window) {
  const std::int64_t band = base::kDesktopLimits.restored_top_band_pixels;
  if (window.y < monitor.y) return false;
  std::int64_t right =
      std::min(saturate(monitor.x + span(monitor.width)), saturate(window.x + span(window.width)));
  std::int64_t left = std::max<std::int64_t>(monitor.x, window.x);
  if (saturate(right - left) < band) return false;
  return saturate(saturate(monitor.y + span(monitor.height)) - window.y) >= band;
}

}  // namespace

RestoredGeometry restore_geometry(const std::optional<WindowGeometry>& stored,
                                  const std::vector<platform::MonitorRect>& monitors) {
  const std::uint32_t min = base::kDesktopLimits.restored_window_min_pixels;
  if (!stored || stored->width < min || stored->height < min || !std::isfinite(stored->scale_factor) ||
      !(stored->scale_factor > 0))
    return {};
  RestoredGeometry out;
  out.scale_factor = stored->scale_factor;
  out.maximized = stored->maximized;
  // Stands when no monitor holds the band: the size comes back uncut and without a position.
  out.size = {stored->width, stored->height};
  for (const auto& monitor : monitors) {
    if (!holds_top_band(monitor, *stored)) continue;
    out.size = {std::min(stored->width, monitor.width), std::min(stored->height, monitor.height)};
    out.position = {stored->x, stored->y};
    break;
  }
  return out;
}

// Applying it to its own result changes nothing ("repeat-editor" maps to itself), so keys written
// to a file and loaded again still match lookups by label.
std::string geometry_key(std::string_view label) {
  if (label.starts_with("repeat-")) return "repeat-editor";
  if (label.starts_with("breakpoint-")) return "breakpoint-editor";
  constexpr std::string_view kRuleEditor = "rule-editor-";
  if (label.starts_with(kRuleEditor)) {
    // "rule-editor-block-17" has its next dash at index 17 and becomes "rule-editor-block".
    // Without another dash, find gives npos and the whole label is kept.
    std::size_t dash = label.find('-', kRuleEditor.size());
    return std::string(label.substr(0, dash));
  }
  return std::string(label);
}

std::expected<GeometryMap, std::string> read_geometry_file(std::string_view bytes) {
  auto value = storage::persistence::parse_json_text_unique_keys(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("expected an object of window geometries"));
  GeometryMap out;
  for (const auto& [key, entry] : value->items()) {
    std::string where = "window `" + key + "`";
    if (!entry.is_object()) return std::unexpected(where + ": expected an object");
    WindowGeometry geometry;
    auto width = read_int<std::uint32_t>(entry, "width", where);
    if (!width) return std::unexpected(width.error());
    auto height = read_int<std::uint32_t>(entry, "height", where);
    if (!height) return std::unexpected(height.error());
    auto x = read_int<std::int32_t>(entry, "x", where);
    if (!x) return std::unexpected(x.error());
    auto y = read_int<std::int32_t>(entry, "y", where);
    if (!y) return std::unexpected(y.error());
    geometry = {*width, *height, *x, *y, false, 1.0};
    if (auto maximized = entry.find("maximized"); maximized != entry.end()) {
      if (!maximized->is_boolean())
        return std::unexpected(where + ": invalid type for `maximized`: expected a boolean");
      geometry.maximized = maximized->get<bool>();
    }
    // Zero and negative scales are accepted here; restore_geometry discards such an entry when it
    // is used.
    if (auto scale = entry.find("scaleFactor"); scale != entry.end()) {
      if (!scale->is_number())
        return std::unexpected(where + ": invalid type for `scaleFactor`: expected a number");
      geometry.scale_factor = scale->get<double>();
    }
    out.emplace(key, geometry);
  }
  return out;
}

std::string write_geometry_file(const GeometryMap& geometries) {
  // ordered_json keeps the fields in the order written and the map iterates by sorted key, so
  // equal geometries give identical text.
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  for (const auto& [key, g] : geometries) {
    nlohmann::ordered_json entry;
    entry["width"] = g.width;
    entry["height"] = g.height;
    entry["x"] = g.x;
    entry["y"] = g.y;
    entry["maximized"] = g.maximized;
    entry["scaleFactor"] = g.scale_factor;
    file[key] = std::move(entry);
  }
  return file.dump(2);
}

void WindowGeometryStore::capture(const WindowFacts& window) {
  if (window.minimized || window.fullscreen) return;
  if (window.maximized) {
    // Without an earlier entry this does nothing, so a window first seen maximized is not
    // remembered until it has normal bounds.
    set_maximized(window.label, true);
    return;
  }
  if (!window.geometry || window.geometry->width == 0 || window.geometry->height == 0) return;
  WindowGeometry geometry = *window.geometry;
  // Clears the flag when a maximized window goes back to normal; even with size and position as
  // before, record then sees a difference.
  geometry.maximized = false;
  record(window.label, geometry);
}

bool WindowGeometryStore::record(std::string_view label, const WindowGeometry& geometry) {
  std::string key = geometry_key(label);
  {
    // An unchanged geometry returns after the shared lock, so repeated events do not block
    // readers.
    std::shared_lock lock(mu_);
    auto found = geometries_.find(key);
    if (found != geometries_.end() && found->second == geometry) return false;
  }
  {
    std::unique_lock lock(mu_);
    geometries_.insert_or_assign(std::move(key), geometry);
  }
  dirty_.store(true);
  signal_change();
  return true;
}

bool WindowGeometryStore::set_maximized(std::string_view label, bool maximized) {
  {
    std::unique_lock lock(mu_);
    auto found = geometries_.find(geometry_key(label));
    if (found == geometries_.end() || found->second.maximized == maximized) return false;
    found->second.maximized = maximized;
  }
  dirty_.store(true);
  signal_change();
  return true;
}

std::optional<WindowGeometry> WindowGeometryStore::get(std::string_view label) const {
  std::shared_lock lock(mu_);
  auto found = geometries_.find(geometry_key(label));
  if (found == geometries_.end()) return std::nullopt;
  return found->second;
}

bool WindowGeometryStore::adopt(std::string_view label, const WindowGeometry& geometry) {
  std::unique_lock lock(mu_);
  return geometries_.try_emplace(geometry_key(label), geometry).second;
}

void WindowGeometryStore::load_from(GeometryMap geometries) {
  {
    std::unique_lock lock(mu_);
    geometries_ = std::move(geometries);
  }
  // Replacing the whole map is not treated as a change to save, so the flag drops and no waiter is
  // signalled.
  dirty_.store(false);
}

void WindowGeometryStore::clear() {
  {
    std::unique_lock lock(mu_);
    geometries_.clear();
  }
  dirty_.store(false);
}

GeometryMap WindowGeometryStore::snapshot() const {
  std::shared_lock lock(mu_);
  return geometries_;
}

std::size_t WindowGeometryStore::size() const {
  std::shared_lock lock(mu_);
  return geometries_.size();
}

void WindowGeometryStore::signal_change() {
  {
    std::lock_guard lock(change_mu_);
    // The permit outlives the notification, so a signal sent while nobody waits is not lost;
    // several signals before a wait merge into one.
    change_permit_ = true;
  }
  changed_.notify_all();
}

void WindowGeometryStore::wait_for_change(std::stop_token stop) {
  std::unique_lock lock(change_mu_);
  // A stop also ends the wait, and nothing returned tells the two apart, so the caller has to look
  // at its token. The overload taking a token needs condition_variable_any.
  changed_.wait(lock, stop, [&] { return change_permit_; });
  change_permit_ = false;
}

}  // namespace corvane::desktop::window_geometry
