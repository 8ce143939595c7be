#pragma once
// Remembered window geometry, "window_geometry.json": the in-memory store the window events feed
// and the file form it is saved in.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvane::desktop::window_geometry {

inline constexpr std::string_view kWindowGeometryFile = "window_geometry.json";

// Physical pixels of the window's screen.
struct WindowGeometry {
  std::uint32_t width = 0;   // inner
  std::uint32_t height = 0;  // inner
  std::int32_t x = 0;        // outer left edge
  std::int32_t y = 0;        // outer top edge
  bool maximized = false;
  double scale_factor = 1.0;
  bool operator==(const WindowGeometry&) const = default;  // a NaN scale never compares equal
};

using GeometryMap = std::map<std::string, WindowGeometry, std::less<>>;

// Windows opened many times share one entry: "repeat-..." and "breakpoint-..." by kind, rule editors
// by "rule-editor-" and the part up to the next '-'.
std::string geometry_key(std::string_view label);

// "width", "height", "x" and "y" required; "maximized" false and "scaleFactor" 1.0 when absent;
// unknown keys ignored; a repeated key or a bad entry refuses the whole file.
std::expected<GeometryMap, std::string> read_geometry_file(std::string_view bytes);
std::string write_geometry_file(const GeometryMap& geometries);

class WindowGeometryStore {
 public:
  // Stores the geometry under the label's key; false when it equals what is stored (nothing to save).
  bool record(std::string_view label, const WindowGeometry& geometry);
  // Changes only the flag of an existing entry; false when there is none or it already has that flag.
  bool set_maximized(std::string_view label, bool maximized);
  std::optional<WindowGeometry> get(std::string_view label) const;
  // Keeps the window's current geometry when its key has none yet; marks nothing dirty.
  bool adopt(std::string_view label, const WindowGeometry& geometry);

  void load_from(GeometryMap geometries);
  void clear();
  GeometryMap snapshot() const;
  std::size_t size() const;

  bool dirty() const { return dirty_.load(); }
  // Returns the dirty flag and clears it, for the writer about to save a snapshot.
  bool take_dirty() { return dirty_.exchange(false); }

 private:
  mutable std::shared_mutex mu_;
  GeometryMap geometries_;
  std::atomic<bool> dirty_{false};
};

}  // namespace corvane::desktop::window_geometry
