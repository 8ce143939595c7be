// The tray icon as a status-notifier item.
#include "shell/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace corvane::shell {

struct GtkTray::Native {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;        // our own reference, sunk
  GtkAccelGroup* accels = nullptr;  // shows the accelerators; bound to no window
  bool shown = false;               // a status-notifier host has taken the icon
};

namespace {

constexpr const char* kIconName = "corvane-tray";

// A start without a host is said once at creation; here only what changes after.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* native = static_cast<GtkTray::Native*>(data);
  if (connected == TRUE && !native->shown)
    spdlog::info("The tray icon is shown by the desktop's status-notifier host");
  else if (connected != TRUE && native->shown)
    spdlog::warn("The desktop's status-notifier host went away; the tray icon shows again when one returns");
  native->shown = connected == TRUE;
}

// Activating a check item (GTK does so when its mark is set) must not count as a click. GLib's
// *_matched calls match nothing by signal alone, so each handler is found and blocked by its id.
void set_active_quietly(GtkWidget* widget, bool active) {
  const guint activate = g_signal_lookup("activate", GTK_TYPE_MENU_ITEM);
  std::vector<gulong> blocked;
  while (const gulong handler = g_signal_handler_find(
             widget, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), activate, 0,
             nullptr, nullptr, nullptr)) {
    g_signal_handler_block(widget, handler);
    blocked.push_back(handler);
  }
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), active ? TRUE : FALSE);
  for (const gulong handler : blocked) g_signal_handler_unblock(widget, handler);
}

// Whether the session bus has the watcher through which hosts show status-notifier items.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned == TRUE;
}

}  // namespace

std::expected<std::unique_ptr<GtkTray>, std::string> GtkTray::create(const TrayMenu& tray, BuildItem build) {
  if (tray.icon_width == 0 || tray.icon_height == 0 ||
      tray.icon_rgba.size() != std::size_t{tray.icon_width} * tray.icon_height * 4)
    return std::unexpected("the tray icon's image is not " + std::to_string(tray.icon_width) + " x " +
                           std::to_string(tray.icon_height) + " RGBA pixels");
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("corvane-tray-XXXXXX", &error);
  if (dir == nullptr) {
    std::string text = std::string("cannot make a folder for the tray icon: ") + error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  std::unique_ptr<GtkTray> self(new GtkTray());
  self->icon_dir_ = dir;
  g_free(dir);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      tray.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(tray.icon_width),
      static_cast<int>(tray.icon_height), static_cast<int>(tray.icon_width * 4), nullptr, nullptr);
  const std::string file =
      (std::filesystem::path(self->icon_dir_) / (std::string(kIconName) + ".png")).string();
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved != TRUE) {
    std::string text = std::string("cannot write the tray icon: ") + error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  self->id_ = tray.id;
  self->build_ = std::move(build);
  self->native_ = std::make_unique<Native>();
  Native& n = *self->native_;
  // Without a host the library falls back to a status icon, and first looks the icon folder up in
  // the default theme's search path. Its compiled lookup walks past the list's closing null until
  // it meets a word that is not zero, so with the folder missing it reads beyond the list and
  // crashes where the heap leaves zeros after it (AddressSanitizer's, and jemalloc's fresh
  // regions). With the folder already in the path the lookup stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), self->icon_dir_.c_str());
  n.indicator = app_indicator_new_with_path(
      tray.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, self->icon_dir_.c_str());
  if (n.indicator == nullptr) return std::unexpected("the status-notifier item could not be made");
  // The item's title is what hosts show on hover: the tooltip.
  app_indicator_set_title(n.indicator, tray.tooltip.c_str());
  g_signal_connect(n.indicator, "connection-changed", G_CALLBACK(&on_connection_changed), &n);
  n.accels = gtk_accel_group_new();
  self->set_menu(tray.items);
  self->set_visible(tray.visible);
  // Without a host on the session (a bare X server) the icon exists but nobody shows it: said once.
  if (!status_notifier_host_present())
    spdlog::warn("The tray icon is not shown: this desktop has no status-notifier host");
  return self;
}

GtkTray::~GtkTray() {
  if (native_) {
    if (native_->indicator != nullptr) g_object_unref(native_->indicator);
    if (native_->menu != nullptr) {
      gtk_widget_destroy(native_->menu);
      g_object_unref(native_->menu);
    }
    if (native_->accels != nullptr) g_object_unref(native_->accels);
  }
  std::error_code ec;
  if (!icon_dir_.empty()) std::filesystem::remove_all(icon_dir_, ec);
}

bool GtkTray::reachable() const {
  return visible_ && status_notifier_host_present();
}

void GtkTray::set_visible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(native_->indicator,
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void GtkTray::set_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  gtk_menu_set_accel_group(GTK_MENU(menu), native_->accels);
  for (const MenuItem& item : items)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_(item, native_->accels));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(native_->indicator, GTK_MENU(menu));
  // A menu lives in a popup window of its own that only a destroy frees.
  if (native_->menu != nullptr) {
    gtk_widget_destroy(native_->menu);
    g_object_unref(native_->menu);
  }
  native_->menu = menu;
  items_.clear();
  index_items(menu);
}

void GtkTray::index_items(GtkWidget* menu) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) {
    auto* widget = static_cast<GtkWidget*>(c->data);
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    if (const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-id"));
        id != nullptr && *id != '\0')
      items_.insert_or_assign(id, widget);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) index_items(submenu);
  }
  g_list_free(children);
}

bool GtkTray::set_item_text(std::string_view item_id, const std::string& text) {
  const auto it = items_.find(item_id);
  if (it == items_.end()) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return true;
}

bool GtkTray::set_item_checked(std::string_view item_id, bool checked) {
  const auto it = items_.find(item_id);
  if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return false;
  set_active_quietly(it->second, checked);
  return true;
}

}  // namespace corvane::shell
