// The program's version and this build's id, fixed when the page is built (vite.config.ts).
declare const __CORVANE_VERSION__: string;
declare const __CORVANE_BUILD__: string;

export const kVersion: string = __CORVANE_VERSION__;
export const kBuild: string = __CORVANE_BUILD__;

// The open-source components the program is built from, with their licences (SPDX ids; null:
// in the public domain).
export const kComponents: readonly { name: string; licence: string | null }[] = [
  { name: "Boost", licence: "BSL-1.0" },
  { name: "OpenSSL", licence: "Apache-2.0" },
  { name: "nghttp2", licence: "MIT" },
  { name: "c-ares", licence: "MIT" },
  { name: "libidn2", licence: "LGPL-3.0-or-later OR GPL-2.0-or-later" },
  { name: "RE2", licence: "BSD-3-Clause" },
  { name: "SQLite", licence: null },
  { name: "zlib", licence: "Zlib" },
  { name: "Brotli", licence: "MIT" },
  { name: "Zstandard", licence: "BSD-3-Clause OR GPL-2.0-only" },
  { name: "libcurl", licence: "curl" },
  { name: "libsodium", licence: "ISC" },
  { name: "nlohmann/json", licence: "MIT" },
  { name: "{fmt}", licence: "MIT" },
  { name: "spdlog", licence: "MIT" },
  { name: "libpng", licence: "libpng-2.0" },
  { name: "libqrencode", licence: "LGPL-2.1-or-later" },
  { name: "libplist", licence: "LGPL-2.1-or-later" },
  { name: "libsecret", licence: "LGPL-2.1-or-later" },
  { name: "GTK", licence: "LGPL-2.1-or-later" },
  { name: "WebKitGTK", licence: "LGPL-2.1-or-later AND BSD-2-Clause" },
  { name: "libnotify", licence: "LGPL-2.1-or-later" },
  { name: "Keybinder", licence: "MIT" },
  { name: "Ayatana AppIndicator", licence: "LGPL-2.1-only OR LGPL-3.0-only" },
  { name: "React", licence: "MIT" },
  { name: "CodeMirror", licence: "MIT" },
  { name: "TanStack Virtual", licence: "MIT" },
];
