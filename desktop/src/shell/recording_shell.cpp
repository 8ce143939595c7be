/*
 * Plays the shell in memory: windows, menu, tray and clipboard are plain data, and many calls are
 * also logged for later reading. A caller can set answers and failures beforehand, feed in calls,
 * clicks and window events, and then read back copies of the state. One mutex guards this data.
 * Handlers are copied under it and called after it is released, so they may call the shell again.
 * Posted work only collects until `run_posted` runs it on the calling thread.
 */
#include "shell/recording_shell.h"

#include <algorithm>
#include <utility>

#include "ipc/dispatcher.h"

namespace corvane::shell {

// A set failure wins over the duplicate check, and either one leaves `windows_` as it was. Windows
// are kept in creation order, which is also the order `window_labels` gives.
std::optional<std::string> RecordingShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (creation_failure_) return creation_failure_;
  if (std::any_of(windows_.begin(), windows_.end(),
                  [&](const WindowSpec& w) { return w.label == spec.label; }))
    return "a window with the label `" + spec.label + "` already exists";
  windows_.push_back(spec);
  return std::nullopt;
}

bool RecordingShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return std::any_of(windows_.begin(), windows_.end(), [&](const WindowSpec& w) { return w.label == label; });
}

std::vector<std::string> RecordingShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w.label);
  return labels;
}

// A label without a window ends quietly and sends no event, so closing twice reports one
// destruction.
void RecordingShell::close_window(std::string_view label) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (std::erase_if(windows_, [&](const WindowSpec& w) { return w.label == label; }) == 0) return;
    // Placement and focus go with the window, so a later one with the same label does not inherit
    // them.
    if (const auto it = placements_.find(label); it != placements_.end()) placements_.erase(it);
    if (const auto it = focused_.find(label); it != focused_.end()) focused_.erase(it);
    handler = window_event_handler_;
  }
  // Called after the window is gone and the lock released: a handler that asks `has_window` for
  // this label gets false and does not block on `mutex_`.
  if (handler) handler(label, WindowEvent::Destroyed);
}

std::optional<std::string> RecordingShell::window_operation(std::string_view label, std::string_view op) {
  {
    std::lock_guard lock(mutex_);
    // Logged before anything can fail, so refused operations and unknown labels show up too.
    // Showing "main" is logged as "main show".
    window_ops_.push_back(std::string(label) + " " + std::string(op));
    if (operation_failure_) return operation_failure_;
    const auto w =
        std::find_if(windows_.begin(), windows_.end(), [&](const WindowSpec& s) { return s.label == label; });
    if (op == "show" && w != windows_.end()) w->visible = true;
    if (op == "set_focus" && w != windows_.end()) focused_.emplace(label);
    // Only "close" goes on past this scope, which has to end first because `close_window` takes
    // `mutex_` itself.
    if (op != "close") return std::nullopt;
  }
  close_window(label);
  return std::nullopt;
}

std::vector<std::string> RecordingShell::window_operations() const {
  std::lock_guard lock(mutex_);
  return window_ops_;
}

// Looks in three places. A state given to `set_window_state` is returned whole, before `windows_`
// is even searched. Otherwise the state is built from the window's spec, and sizes or positions
// set later are laid over it. A window created at 800 x 600 and then set to 1024 x 768 reports
// 1024 x 768.
std::optional<WindowState> RecordingShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (const auto it = window_states_.find(label); it != window_states_.end()) return it->second;
  const auto w =
      std::find_if(windows_.begin(), windows_.end(), [&](const WindowSpec& s) { return s.label == label; });
  if (w == windows_.end()) return std::nullopt;
  WindowState state;
  state.title = w->title;
  // There is no window frame here, so inner and outer values are equal.
  state.inner_size = state.outer_size = {static_cast<int>(w->width), static_cast<int>(w->height)};
  if (w->position)
    state.inner_position =
        state.outer_position = {static_cast<int>(w->position->first), static_cast<int>(w->position->second)};
  if (const auto p = placements_.find(label); p != placements_.end()) {
    // Size and position are separate: setting one leaves the other as the spec gave it.
    if (p->second.size) state.inner_size = state.outer_size = *p->second.size;
    if (p->second.position) state.inner_position = state.outer_position = *p->second.position;
  }
  state.maximized = w->maximized;
  state.visible = w->visible;
  state.focused = focused_.contains(label);
  return state;
}

void RecordingShell::set_window_state(std::string label, WindowState state) {
  std::lock_guard lock(mutex_);
  window_states_.insert_or_assign(std::move(label), std::move(state));
}

std::vector<MonitorInfo> RecordingShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

void RecordingShell::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::optional<PhysicalPosition> RecordingShell::cursor_position() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

void RecordingShell::set_cursor_position(std::optional<PhysicalPosition> at) {
  std::lock_guard lock(mutex_);
  cursor_ = at;
}

std::vector<std::string> RecordingShell::file_dialog(std::string_view, const FileDialogSpec& spec) {
  std::lock_guard lock(mutex_);
  file_dialogs_.push_back(spec);
  // The answer serves one dialog. It is swapped for an empty list, so the next dialog looks
  // cancelled unless `answer_file_dialogs` is called again.
  return std::exchange(file_dialog_answer_, {});
}

void RecordingShell::answer_file_dialogs(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  file_dialog_answer_ = std::move(paths);
}

std::vector<FileDialogSpec> RecordingShell::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

std::optional<std::string> RecordingShell::read_clipboard_text() {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void RecordingShell::write_clipboard_text(std::string text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

bool RecordingShell::message_dialog(std::string_view, std::string_view kind, std::string_view,
                                    std::string_view message) {
  std::lock_guard lock(mutex_);
  // Only the kind and the message are kept, as in "error: Disk full".
  dialogs_.push_back(std::string(kind) + ": " + std::string(message));
  // Unlike the file dialog's answer, this one stays in force until `answer_dialogs` changes it.
  return dialog_answer_;
}

void RecordingShell::answer_dialogs(bool answer) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = answer;
}

std::vector<std::string> RecordingShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

bool RecordingShell::choice_dialog(std::string_view, std::string_view, std::string_view message,
                                   std::string_view accept, std::string_view decline) {
  std::lock_guard lock(mutex_);
  // Goes to the same log and gets the same answer as message dialogs; the prefix tells them apart,
  // as in "choice: Save? [Yes | No]".
  dialogs_.push_back("choice: " + std::string(message) + " [" + std::string(accept) + " | " +
                     std::string(decline) + "]");
  return dialog_answer_;
}

std::optional<std::string> RecordingShell::set_app_menu(std::vector<MenuItem> menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  // Counts whole-menu replacements only; changes to a submenu are logged apart in `submenus_set_`.
  ++menus_set_;
  return std::nullopt;
}

namespace {
// Searches depth first, an item before its children, and returns the first match. The pointer
// leads into the given tree, so use it only under the lock and before that tree is changed.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& item : items) {
    // Items without an id are never matched, not even by a search for an empty id.
    if (!item.id.empty() && item.id == id) return &item;
    if (MenuItem* inner = find_item(item.children, id)) return inner;
  }
  return nullptr;
}
}  // namespace

std::optional<std::string> RecordingShell::set_app_submenu(std::string_view id, std::vector<MenuItem> items) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so attempts that end in the error below are counted as well.
  submenus_set_.emplace_back(id);
  MenuItem* submenu = menu_ ? find_item(*menu_, id) : nullptr;
  if (submenu == nullptr) return "the application menu has no submenu `" + std::string(id) + "`";
  // Only the children are replaced; the submenu keeps its text and its other fields.
  submenu->children = std::move(items);
  return std::nullopt;
}

std::size_t RecordingShell::app_menus_set() const {
  std::lock_guard lock(mutex_);
  return menus_set_;
}

std::vector<std::string> RecordingShell::app_submenus_set() const {
  std::lock_guard lock(mutex_);
  return submenus_set_;
}

std::optional<std::string> RecordingShell::set_tray(TrayMenu tray) {
  std::lock_guard lock(mutex_);
  // A set refusal is checked first, so it is the text returned even when a tray exists.
  if (tray_refusal_) return tray_refusal_;
  if (tray_) return "a tray icon `" + tray_->id + "` already exists";
  // The items are copied to the log before the next line moves the tray away.
  tray_menus_.push_back(tray.items);
  tray_ = std::move(tray);
  return std::nullopt;
}

std::optional<std::string> RecordingShell::emit(std::string_view event, std::string_view payload_json) {
  // A refused name returns before anything is logged, so `emitted_` holds valid events only.
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), std::string(payload_json)});
  return std::nullopt;
}

std::optional<std::string> RecordingShell::emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  std::lock_guard lock(mutex_);
  // The label is what sets a targeted event apart from a broadcast in the shared log. It is not
  // checked against the open windows.
  emitted_.push_back({std::string(event), std::string(payload_json), std::string(label)});
  return std::nullopt;
}

// Accepts work even after an exit request, since `exit` here only records.
bool RecordingShell::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
  return true;
}

void RecordingShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // Each request is kept, not just the first, so repeated exits can be seen.
  exits_.push_back(code);
}

void RecordingShell::restart() {
  std::lock_guard lock(mutex_);
  restart_requested_ = true;
  // Appears in the log like an ordinary exit with code 0; only the flag tells that a restart was
  // asked for.
  exits_.push_back(0);
}

bool RecordingShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

void RecordingShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Hands a call to the handler as a page would. Without a handler, or when it returns false, the
// call is rejected here as an unknown command, so the caller still gets an answer.
void RecordingShell::deliver(ipc::Call call) {
  InvokeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler && handler(call)) return;
  call.responder.reject(ipc::detail::text_json(command_not_found(call.name)));
}

// Runs work in batches until a look at the queue finds it empty, and returns how many pieces ran.
// If two pieces are waiting and the first posts a third, the third runs in a second batch and the
// result is 3. Work that always posts more keeps this from returning.
std::size_t RecordingShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue lets the work run without the lock, so it can call `post` itself.
      batch.swap(posted_);
    }
    if (batch.empty()) return ran;
    for (auto& work : batch) {
      work();
      ++ran;
    }
  }
}

std::vector<WindowSpec> RecordingShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}
std::vector<RecordingShell::Emitted> RecordingShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::optional<std::vector<MenuItem>> RecordingShell::app_menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::optional<TrayMenu> RecordingShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}
std::vector<int> RecordingShell::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

bool RecordingShell::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void RecordingShell::set_window_theme(std::string_view label, std::string_view theme) {
  std::lock_guard lock(mutex_);
  // Logged without looking for the window, unlike the page background below, which needs an
  // existing one.
  window_themes_.push_back(std::string(label) + " " + std::string(theme));
}

std::optional<std::string> RecordingShell::set_page_background(std::string_view label,
                                                               const RgbaColor& color) {
  std::lock_guard lock(mutex_);
  if (std::none_of(windows_.begin(), windows_.end(), [&](const WindowSpec& w) { return w.label == label; }))
    return "window not found";
  page_backgrounds_.emplace_back(std::string(label), color);
  return std::nullopt;
}

std::optional<std::string> RecordingShell::set_window_title(std::string_view label, std::string_view title) {
  std::lock_guard lock(mutex_);
  const auto w =
      std::find_if(windows_.begin(), windows_.end(), [&](const WindowSpec& s) { return s.label == label; });
  if (w == windows_.end()) return "window not found";
  // Written into the spec itself, so `window_state` and `windows` both show the new title.
  w->title = title;
  return std::nullopt;
}

void RecordingShell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::move(handler);
}

std::vector<std::string> RecordingShell::window_themes() const {
  std::lock_guard lock(mutex_);
  return window_themes_;
}

std::vector<std::pair<std::string, RgbaColor>> RecordingShell::page_backgrounds() const {
  std::lock_guard lock(mutex_);
  return page_backgrounds_;
}

std::optional<std::string> RecordingShell::set_physical_size(std::string_view label, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  if (std::none_of(windows_.begin(), windows_.end(), [&](const WindowSpec& w) { return w.label == label; }))
    return "window not found";
  // Creates the entry on first use and leaves its position untouched.
  placements_[std::string(label)].size = size;
  return std::nullopt;
}

std::optional<std::string> RecordingShell::set_physical_position(std::string_view label,
                                                                 PhysicalPosition at) {
  std::lock_guard lock(mutex_);
  if (std::none_of(windows_.begin(), windows_.end(), [&](const WindowSpec& w) { return w.label == label; }))
    return "window not found";
  placements_[std::string(label)].position = at;
  return std::nullopt;
}

void RecordingShell::fail_window_creation(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // Stays in force for every later creation until it is called with no text; the same holds for
  // `fail_window_operations`.
  creation_failure_ = std::move(text);
}

void RecordingShell::fail_window_operations(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  operation_failure_ = std::move(text);
}

RecordingShell::Placement RecordingShell::placement(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = placements_.find(label);
  // A window that was never moved or resized, or is closed, gives an empty placement and no error.
  return it != placements_.end() ? it->second : Placement{};
}

// Only passes the event on: the label is not checked and no state changes, so set the new state
// before firing.
void RecordingShell::fire_window_event(std::string_view label) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_event_handler_;
  }
  if (handler) handler(label, WindowEvent::Changed);
}

bool RecordingShell::has_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == id;
}

std::optional<std::string> RecordingShell::set_tray_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return "no tray icon `" + std::string(id) + "`";
  tray_->visible = visible;
  // Logged even when the value is the same as before, so the list shows calls and not just
  // changes.
  tray_visibility_.push_back(visible);
  return std::nullopt;
}

std::optional<std::string> RecordingShell::set_tray_menu(std::string_view id, std::vector<MenuItem> items) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->id != id) return "no tray icon `" + std::string(id) + "`";
  // Copied before the move below, so the log keeps each menu as it was installed, while later item
  // changes touch only `tray_`.
  tray_menus_.push_back(items);
  tray_->items = std::move(items);
  return std::nullopt;
}

void RecordingShell::set_tray_item_text(std::string_view item_id, std::string text) {
  std::lock_guard lock(mutex_);
  // Logged before the tray and the item are looked up, so a change that finds nothing is still
  // seen. The text must also be read here, before it is moved into the item.
  tray_changes_.push_back(std::string(item_id) + " text " + text);
  if (!tray_) return;
  if (MenuItem* item = find_item(tray_->items, item_id)) item->text = std::move(text);
}

void RecordingShell::set_tray_item_checked(std::string_view item_id, bool checked) {
  std::lock_guard lock(mutex_);
  tray_changes_.push_back(std::string(item_id) + " checked " + (checked ? "true" : "false"));
  if (!tray_) return;
  if (MenuItem* item = find_item(tray_->items, item_id)) item->checked = checked;
}

void RecordingShell::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(mutex_);
  menu_handler_ = std::move(handler);
}

// The id goes to the handler as it is, without a search in the menus, so no menu has to be
// installed first.
void RecordingShell::click(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = menu_handler_;
  }
  if (handler) handler(id);
}

std::vector<std::vector<MenuItem>> RecordingShell::tray_menus() const {
  std::lock_guard lock(mutex_);
  return tray_menus_;
}
std::vector<bool> RecordingShell::tray_visibility_changes() const {
  std::lock_guard lock(mutex_);
  return tray_visibility_;
}
std::vector<std::string> RecordingShell::tray_item_changes() const {
  std::lock_guard lock(mutex_);
  return tray_changes_;
}
void RecordingShell::refuse_tray(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // No text lifts the refusal. A tray that is already there is not affected.
  tray_refusal_ = std::move(error);
}

}  // namespace corvane::shell
