#pragma once
// What a language or theme change does to the open windows: the known ones get their titles in the
// new language, and every one the new theme.

#include <string_view>

#include "desktop/appearance.h"
#include "desktop/i18n.h"
#include "shell/shell.h"

namespace corvane::app {

// Titles every open window of the title table in `locale`; other windows keep their titles. A
// window that refuses is logged and the rest go on. Main thread only.
void retitle_windows(shell::Shell& shell, desktop::Locale locale, std::string_view product);

// The theme on every open window, in no particular order.
void refresh_window_appearance(shell::Shell& shell, desktop::ThemeMode mode);

}  // namespace corvane::app
