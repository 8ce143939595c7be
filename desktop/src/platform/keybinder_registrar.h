#pragma once
// Global shortcuts through keybinder, which grabs keys on X11 only; elsewhere every registration is
// refused. Call on the GTK main thread, after gtk_init.

#include <map>
#include <string>

#include "platform/shortcut_registrar.h"

namespace corvane::desktop_platform {

class KeybinderRegistrar : public platform::ShortcutRegistrar {
 public:
  KeybinderRegistrar();
  std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                     std::function<void()> pressed) override;
  std::expected<void, std::string> unregister_shortcut(const std::string& accelerator) override;

 private:
  // Written form to the keybinder key string it was bound as.
  std::map<std::string, std::string> bound_;
};

}  // namespace corvane::desktop_platform
