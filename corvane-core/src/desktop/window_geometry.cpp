// The geometry store and its file form.

#include "desktop/window_geometry.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

#include "storage/persistence/json_text.h"

namespace corvane::desktop::window_geometry {

namespace {

template <class Int>
std::expected<Int, std::string> read_int(const nlohmann::json& entry, const char* key,
                                         const std::string& where) {
  auto found = entry.find(key);
  if (found == entry.end()) return std::unexpected(where + ": missing field `" + key + "`");
  if (!found->is_number_integer())
    return std::unexpected(where + ": invalid type for `" + key + "`: expected an integer");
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

}  // namespace

std::string geometry_key(std::string_view label) {
  if (label.starts_with("repeat-")) return "repeat-editor";
  if (label.starts_with("breakpoint-")) return "breakpoint-editor";
  constexpr std::string_view kRuleEditor = "rule-editor-";
  if (label.starts_with(kRuleEditor)) {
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

bool WindowGeometryStore::record(std::string_view label, const WindowGeometry& geometry) {
  std::string key = geometry_key(label);
  {
    std::shared_lock lock(mu_);
    auto found = geometries_.find(key);
    if (found != geometries_.end() && found->second == geometry) return false;
  }
  {
    std::unique_lock lock(mu_);
    geometries_.insert_or_assign(std::move(key), geometry);
  }
  dirty_.store(true);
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

}  // namespace corvane::desktop::window_geometry
