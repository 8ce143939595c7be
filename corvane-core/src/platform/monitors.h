#pragma once
// The monitors the desktop shows windows on. The Linux form reads GdkMonitor in the desktop program;
// tests use the fixed fake.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace corvane::platform {

// A monitor's whole rectangle (not its work area), in physical pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // In the order the system lists them.
  virtual std::expected<std::vector<MonitorRect>, std::string> monitors() = 0;
};

// Answers with the monitors it was given, or with the error it was given.
class FixedMonitorSource : public MonitorSource {
 public:
  explicit FixedMonitorSource(std::vector<MonitorRect> monitors) : answer_(std::move(monitors)) {}
  explicit FixedMonitorSource(std::string error) : answer_(std::unexpected(std::move(error))) {}
  std::expected<std::vector<MonitorRect>, std::string> monitors() override { return answer_; }

 private:
  std::expected<std::vector<MonitorRect>, std::string> answer_;
};

}  // namespace corvane::platform
