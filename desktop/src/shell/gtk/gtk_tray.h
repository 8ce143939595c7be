#pragma once
// The tray icon on libayatana-appindicator3: a status-notifier item whose menu is a GtkMenu built
// with the menu bar's own item builder, so a click reaches the same one listener. Main thread only.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

using GtkWidget = struct _GtkWidget;
using GtkAccelGroup = struct _GtkAccelGroup;

namespace corvane::shell {

class GtkTray {
 public:
  // Builds one item (and its submenu) with its click connected.
  using BuildItem = std::function<GtkWidget*(const MenuItem&, GtkAccelGroup*)>;

  // The icon with its menu, tooltip and visibility; the image is written as a PNG to a folder of
  // its own, since the status-notifier host loads icons by name from a theme path.
  static std::expected<std::unique_ptr<GtkTray>, std::string> create(const TrayMenu& tray, BuildItem build);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  const std::string& id() const { return id_; }
  void set_visible(bool visible);
  // Visible, and the session has a status-notifier host to show it.
  bool reachable() const;
  void set_menu(const std::vector<MenuItem>& items);
  // Changes of an item of the installed menu, found by id; false when it has no such item.
  bool set_item_text(std::string_view item_id, const std::string& text);
  bool set_item_checked(std::string_view item_id, bool checked);

  struct Native;

 private:
  GtkTray() = default;
  void index_items(GtkWidget* menu);

  std::string id_;
  BuildItem build_;
  std::unique_ptr<Native> native_;
  std::string icon_dir_;
  bool visible_ = false;
  // The items of the installed menu by id; they live as long as that menu.
  std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace corvane::shell
