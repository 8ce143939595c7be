// keybinder behind the ShortcutRegistrar interface.

#include "platform/keybinder_registrar.h"

#include <keybinder.h>

#include "desktop/shortcut.h"

namespace corvane::desktop_platform {

namespace {

void on_press(const char*, void* user_data) {
  (*static_cast<std::function<void()>*>(user_data))();
}

void forget_handler(void* user_data) {
  delete static_cast<std::function<void()>*>(user_data);
}

}  // namespace

KeybinderRegistrar::KeybinderRegistrar() {
  keybinder_init();
}

std::expected<void, std::string> KeybinderRegistrar::register_shortcut(const std::string& accelerator,
                                                                       std::function<void()> pressed) {
  if (!keybinder_supported()) return std::unexpected(std::string("Global shortcuts need an X11 session"));
  auto combination = desktop::global_shortcuts::parse_shortcut(accelerator);
  if (!combination) return std::unexpected(combination.error().text());
  std::string keystring = desktop::global_shortcuts::keybinder_accelerator(*combination);
  auto* handler = new std::function<void()>(std::move(pressed));
  // keybinder frees the handler through forget_handler when the binding goes, or at once on failure.
  if (!keybinder_bind_full(keystring.c_str(), on_press, handler, forget_handler))
    return std::unexpected("The X server did not grab " + keystring);
  bound_[accelerator] = std::move(keystring);
  return {};
}

std::expected<void, std::string> KeybinderRegistrar::unregister_shortcut(const std::string& accelerator) {
  auto found = bound_.find(accelerator);
  if (found == bound_.end()) return std::unexpected(accelerator + " is not registered");
  keybinder_unbind_all(found->second.c_str());
  bound_.erase(found);
  return {};
}

}  // namespace corvane::desktop_platform
