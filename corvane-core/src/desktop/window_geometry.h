#pragma once
// Remembered window geometry, "window_geometry.json": the in-memory store the window events feed
// and the file form it is saved in.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/monitors.h"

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

// What a window about to be created gets back.
struct RestoredGeometry {
  double scale_factor = 1.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;    // physical inner width, height
  std::optional<std::pair<std::int32_t, std::int32_t>> position;  // physical outer x, y
  bool maximized = false;
  bool operator==(const RestoredGeometry&) const = default;
};

// Nothing for a remembered window under 120 pixels either way or with a scale that is not a positive
// finite number. The size comes back; the position only when the first monitor (in `monitors`'
// order) that still holds an 80 by 80 pixel band of the window's top edge, and then the size is cut
// to that monitor.
RestoredGeometry restore_geometry(const std::optional<WindowGeometry>& stored,
                                  const std::vector<platform::MonitorRect>& monitors);

using GeometryMap = std::map<std::string, WindowGeometry, std::less<>>;

// Windows opened many times share one entry: "repeat-..." and "breakpoint-..." by kind, rule editors
// by "rule-editor-" and the part up to the next '-'.
std::string geometry_key(std::string_view label);

// "width", "height", "x" and "y" required; "maximized" false and "scaleFactor" 1.0 when absent;
// unknown keys ignored; a repeated key or a bad entry refuses the whole file.
std::expected<GeometryMap, std::string> read_geometry_file(std::string_view bytes);
std::string write_geometry_file(const GeometryMap& geometries);

// What the shell read of a window on a resize, move or scale event; a failed query reads as false,
// and a size or position that could not be read as no geometry.
struct WindowFacts {
  std::string label;
  bool minimized = false;
  bool fullscreen = false;
  bool maximized = false;
  std::optional<WindowGeometry> geometry;
};

class WindowGeometryStore {
 public:
  // Minimized and full-screen windows are not remembered; a maximized one only flags its entry, which
  // keeps the size and position from before.
  void capture(const WindowFacts& window);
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

  // Returns once a change was signalled since the last return (one stored permit), or on a stop.
  void wait_for_change(std::stop_token stop);

  bool dirty() const { return dirty_.load(); }
  // Returns the dirty flag and clears it, for the writer about to save a snapshot.
  bool take_dirty() { return dirty_.exchange(false); }

 private:
  mutable std::shared_mutex mu_;
  GeometryMap geometries_;
  std::atomic<bool> dirty_{false};
  void signal_change();
  std::mutex change_mu_;
  std::condition_variable_any changed_;
  bool change_permit_ = false;
};

}  // namespace corvane::desktop::window_geometry
