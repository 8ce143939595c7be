#include "platform/system_proxy.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kUnsupported = "system proxy control is not available on this platform";

class UnsupportedSystemProxy final : public SystemProxy {
 public:
  std::expected<void, std::string> configure(std::string_view, uint16_t) override {
    return std::unexpected(std::string(kUnsupported));
  }
  std::expected<void, std::string> reset() override { return std::unexpected(std::string(kUnsupported)); }
};

}  // namespace

std::shared_ptr<SystemProxy> make_system_proxy() {
  return std::make_shared<UnsupportedSystemProxy>();
}

}  // namespace corvane::platform
