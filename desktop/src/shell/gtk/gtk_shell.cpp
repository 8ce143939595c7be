/*
 * Runs the program's windows, dialogs, menus and tray icon on GTK, with a WebKit view in each
 * window, and carries calls between the pages and the router. A page's message comes in with its
 * window's label and current address, passes through the router to the installed handler, and is
 * answered from an idle callback on the main thread; a binary answer waits under a token until the
 * page fetches it through the asset scheme. Events travel the other way, as script calls with
 * arguments. The window map, the menu and the held answers belong to the main thread, so work from
 * elsewhere is queued to it. The GTK loop blocks until an exit is asked for, and afterwards queued
 * work is refused.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "base/log_url.h"
#include "ipc/dispatcher.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/menu_render.h"
#include "shell/router.h"

namespace corvane::shell {

namespace {

// The client script spells this name out itself (`messageHandlers.corvane`), so the two must
// change together. create_window uses the constant both to register the handler and to name the
// signal's detail.
constexpr const char* kHandlerName = "corvane";

// The page's client. The key is a JSON string literal of hex digits, so it cannot break out of the
// script. Each answer is {"ok", "value"} as JSON text, parsed here so objects keep their key order.
// A binary answer is {"ok", "bytes": token}: the bytes themselves are fetched once from our scheme
// and the call resolves with that ArrayBuffer. (The reply channel itself carries no ArrayBuffer or
// typed array: it turns them into plain objects.)
std::string client_script(const std::string& key) {
  // The quotes around the key belong to the script text on either side of it, so the key is passed
  // bare. `deliver` walks a copy of the listeners, so a handler may add or drop listeners during
  // an event; one dropped midway still gets that event. The payload is parsed once, so the
  // handlers of one event share the same object. Both globals are defined as non-writable
  // properties, so page code cannot replace them by assignment.
  return R"JS((() => {
  "use strict";
  const key = ")JS" +
         key + R"JS(";
  const channel = window.webkit.messageHandlers.corvane;
  const listeners = new Map();
  let nextListener = 1;
  const invoke = (cmd, args) => {
    const message = { cmd, key };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = Array.from(new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer));
    } else {
      message.args = args === undefined ? {} : args;
    }
    return channel.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok && typeof answer.bytes === "string") {
        return fetch("/__answer/" + answer.bytes, { cache: "no-store" }).then((r) => {
          if (!r.ok) throw "the binary answer of " + cmd + " is gone";
          return r.arrayBuffer();
        });
      }
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  };
  const listen = (event, handler) => {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return Promise.resolve(() => listeners.delete(id));
  };
  const unlisten = (id) => listeners.delete(id);
  const deliver = (event, payload) => {
    const value = JSON.parse(payload);
    for (const l of Array.from(listeners.values()))
      if (l.event === event) l.handler({ event, payload: value });
  };
  Object.defineProperty(window, "__CORVANE__", { value: Object.freeze({ invoke, listen, unlisten }) });
  Object.defineProperty(window, "__CORVANE_EVENT__", { value: deliver });
})();)JS";
}

// `json` is pasted in as it stands, so it must already be complete JSON text: an ok answer with
// `[1,2]` becomes {"ok":true,"value":[1,2]}, while an empty text would give a reply the page
// cannot parse.
std::string answer_text(const ipc::Answer& a) {
  return std::string(R"({"ok":)") + (a.ok ? "true" : "false") + R"(,"value":)" + a.json + "}";
}

// Where the page fetches a binary answer, under our own scheme: the path ends in its token.
constexpr std::string_view kBinaryAnswerPath = "/__answer/";

// Binary answers not yet fetched by their page, by token; each is dropped after a while unless
// fetched first. Main thread only.
struct HeldAnswers {
  // An entry in the map has a timer still to fire: the timer erases its entry when it fires, and a
  // fetch removes the timer together with the entry.
  struct Held {
    ipc::Bytes bytes;
    // The GLib source id of the timer that drops this answer, kept so that a fetch can cancel it.
    guint expiry = 0;
  };
  // The transparent comparison lets serve_answer look up the tail of a request path as a
  // string_view, without building a string.
  std::map<std::string, Held, std::less<>> by_token;
};

// The JSON reply of an answer; a binary one is held for its page to fetch.
std::string reply_text(const std::shared_ptr<HeldAnswers>& held, ipc::Answer a) {
  // A text answer travels whole in the reply and leaves nothing behind in the map.
  if (!a.bytes) return answer_text(a);
  // The token goes unescaped into the JSON reply and then into a URL path, which works because it
  // is made as the key is, of hex digits.
  std::string token = new_invoke_key();
  // The timer has its own share of the map, so it can still fire after the shell is gone. The pair
  // is freed by the destroy callback, which runs both when the timer has fired and when it is
  // cancelled.
  auto* expiring = new std::pair<std::shared_ptr<HeldAnswers>, std::string>(held, token);
  const guint expiry = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, base::kIpcBinaryAnswerHoldSeconds,
      [](gpointer p) -> gboolean {
        auto* e = static_cast<std::pair<std::shared_ptr<HeldAnswers>, std::string>*>(p);
        e->first->by_token.erase(e->second);
        return G_SOURCE_REMOVE;
      },
      expiring,
      [](gpointer p) { delete static_cast<std::pair<std::shared_ptr<HeldAnswers>, std::string>*>(p); });
  // The entry is stored after the timer is made because it needs the timer's id. Both happen in
  // one go on the main thread, so the timer cannot fire in between.
  held->by_token.insert_or_assign(token, HeldAnswers::Held{std::move(*a.bytes), expiry});
  return R"({"ok":true,"bytes":")" + token + R"("})";
}

// Hands a held binary answer to its page once, without a copy: the stream owns the bytes.
bool serve_answer(HeldAnswers& held, WebKitURISchemeRequest* request, std::string_view path) {
  // False tells serve_asset that the path is not an answer's and is still to be served. True means
  // the request has been finished here, with the bytes or with an error.
  if (!path.starts_with(kBinaryAnswerPath)) return false;
  const auto it = held.by_token.find(path.substr(kBinaryAnswerPath.size()));
  // A token that was never given out, one already fetched and one that has expired all end the
  // same way, as not found.
  if (it == held.by_token.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return true;
  }
  // The bytes move to the heap because WebKit reads the stream after this function has returned.
  // From here the free function given to the GBytes deletes them.
  auto* owned = new ipc::Bytes(std::move(it->second.bytes));
  // The timer is cancelled before the erase, since its id is stored in the entry being erased.
  g_source_remove(it->second.expiry);
  held.by_token.erase(it);
  const auto size = static_cast<gssize>(owned->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<ipc::Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, size, "application/octet-stream");
  // The request holds the stream and the stream holds the bytes, so dropping our two references
  // leaves them alive until WebKit has read them.
  g_object_unref(stream);
  g_bytes_unref(bytes);
  return true;
}

}  // namespace

// The state behind the shell. GTK and WebKit callbacks get a raw pointer to it, so it must stay at
// one address and outlive the widgets; the shell holds it by unique_ptr and destroys the windows
// first.
struct GtkShell::Impl {
  const context::AppContext& context;
  Opener& opener;
  // Lets the static callbacks reach the shell's own methods, such as `exit` and `tray_reachable`.
  // The constructor sets it before a callback can run.
  GtkShell* self = nullptr;
  WebKitWebContext* web_context = nullptr;
  // One key serves the whole run: it goes into each window's client script and to the router.
  std::string key = new_invoke_key();
  // The dev server's origin in the dev-server mode: its pages are loaded and get the client.
  std::string dev_origin = context.configuration.dev_page_origin();
  // Built in the shell's constructor rather than here, because it needs the key and the shell
  // itself.
  std::unique_ptr<CallRouter> router;
  InvokeHandler handler;
  // Shared with the replies and timers in flight, which may outlive the shell.
  std::shared_ptr<HeldAnswers> held_answers = std::make_shared<HeldAnswers>();
  // Atomic because `post` reads it from whichever thread calls; `run` clears it once the loop has
  // ended.
  std::atomic<bool> running{true};
  std::atomic<bool> restart_requested{false};
  int exit_code = 0;

  // Plain pointers to widgets that GTK owns, so copying a Window copies no widget. The shell's
  // destructor relies on this when it works from a copy of the map.
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* box = nullptr;      // the menu bar (main window only) above the view
    GtkWidget* buttons = nullptr;  // with an overlay title bar: the header bar of window buttons
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accels = nullptr;
  };
  // Main thread only.
  std::map<std::string, Window, std::less<>> windows;
  // Empty until set_app_menu is called. It is kept apart from the widgets so that a main window
  // built again later gets the same menu.
  std::optional<std::vector<MenuItem>> menu;
  MenuHandler menu_handler;
  // The thread that constructs the shell is taken to be the main one, so the shell must be made on
  // the thread that will call `run`.
  std::thread::id main_thread = std::this_thread::get_id();
  WindowEventHandler window_event_handler;

  // A move, resize or state change of a window, for the geometry store; the toolkit goes on.
  static gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer data) {
    // `data` is the pair of Impl and label that create_window makes for each window; the label is
    // how the listener tells windows apart.
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    if (entry->first->window_event_handler)
      entry->first->window_event_handler(entry->second, WindowEvent::Changed);
    return FALSE;
  }

  // Replaces the main window's menu bar with one built from `menu`.
  void install_menu_bar();
  GtkWidget* build_menu_item(const MenuItem& item, GtkAccelGroup* accels);
  void run_role(const std::string& role);
  static void on_menu_activate(GtkMenuItem*, gpointer data);

  Impl(const context::AppContext& c, Opener& o) : context(c), opener(o) {}

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // This comes before the assets: a path under /__answer/ is finished here even when its token
    // is unknown, so it never reaches the asset lookup.
    if (path != nullptr && serve_answer(*impl->held_answers, request, path)) return;
    // A request without a path is served as "/".
    auto served = impl->context.assets.serve(path != nullptr ? path : "/");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no entry page in this build");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(served->body.size());
    // g_bytes_new copies the body, so `served` may go out of scope here while WebKit is still
    // reading the stream.
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The type is looked up from what the answer says was served, not from the path that was asked
    // for.
    const std::string mime(context::mime_type_for(served->served));
    webkit_uri_scheme_request_finish(request, stream, size, mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Other decisions, such as those about a response, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // A new window is never opened here: our windows come from the program's own commands.
    const Navigation verdict = decide_navigation(target, impl->dev_origin);
    // Only a navigation inside the view can be let through. A link to one of our own pages that
    // asks for a new window also gets the verdict Allow, but falls through to the ignore below and
    // is dropped without a log line.
    if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::OpenExternally) {
      // open_url answers with an error text when it fails, and with nothing when it succeeds.
      if (auto error = impl->opener.open_url(target)) spdlog::warn("{}", *error);
    } else if (verdict == Navigation::Refuse) {
      spdlog::warn("Refused to navigate to {}", base::LogUrl{target});
    }
    return TRUE;
  }

  // Holds a reference to the reply and one to its script context, both released once the answer
  // has been handed over.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    Impl* impl = entry->first;
    const std::string& label = entry->second;
    const auto it = impl->windows.find(label);
    // The address is read now, while the message is being handled, so the router judges the page
    // the window shows at this moment. A label not in the map gives an empty address.
    const char* uri = it != impl->windows.end() ? webkit_web_view_get_uri(it->second.view) : nullptr;
    // A message that is not a string is routed as an empty one, so it still takes the normal way
    // to an answer and the page's promise is not left hanging here.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    // Both objects are lent only for the length of this signal, but the answer may come much later
    // and from another thread, so each gets a reference of its own.
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Answered on the main thread whichever thread finishes the call.
    ipc::Responder responder([held = impl->held_answers, pending](ipc::Answer a) {
      struct Job {
        std::shared_ptr<HeldAnswers> held;
        PendingReply* pending;
        ipc::Answer answer;
      };
      // g_idle_add may be called from another thread. Script values must not be made there, so the
      // text and the JSC value are built inside the callback, and the map of held answers is
      // touched only on the main thread.
      g_idle_add(
          [](gpointer p) -> gboolean {
            std::unique_ptr<Job> j(static_cast<Job*>(p));
            JSCValue* v =
                jsc_value_new_string(j->pending->js, reply_text(j->held, std::move(j->answer)).c_str());
            webkit_script_message_reply_return_value(j->pending->reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(j->pending->reply);
            g_object_unref(j->pending->js);
            // The first answer frees the pending reply, so a call must be answered exactly once: a
            // second answer would use freed memory, and a call without one would leak the
            // references.
            delete j->pending;
            return G_SOURCE_REMOVE;
          },
          new Job{held, pending, std::move(a)});
    });
    impl->router->route(message, label, uri != nullptr ? uri : "", std::move(responder));
    // TRUE tells WebKit that the reply is taken care of here, even when it is given only after
    // this function returns.
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    // The program lives on in its tray icon, whose menu builds the main window again. Without an
    // icon someone shows, nothing would bring it back: closing it quits, as the menu's Quit does.
    if (entry->second == "main" && !entry->first->self->tray_reachable()) {
      entry->first->self->exit(0);
      // TRUE keeps GTK from destroying the window now. It stays until the loop has ended and the
      // shell's destructor destroys it.
      return TRUE;
    }
    // FALSE lets GTK go on and destroy the window, which leads to on_destroy.
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    // The window leaves the map before the listener is told, so a listener that asks for the
    // labels no longer finds it. `entry` itself is still valid here, because it is freed with the
    // signal connection and not by this function.
    entry->first->windows.erase(entry->second);
    if (entry->first->window_event_handler)
      entry->first->window_event_handler(entry->second, WindowEvent::Destroyed);
  }
};

bool gtk_display_available(int* argc, char*** argv) {
  // gtk_init_check also initialises GTK, and reports a missing display by returning FALSE where
  // gtk_init would end the process. It has to run before a shell is constructed.
  return gtk_init_check(argc, argv) == TRUE;
}

GtkShell::GtkShell(const context::AppContext& context, Opener& opener)
    : impl_(std::make_unique<Impl>(context, opener)) {
  impl_->self = this;
  impl_->web_context = webkit_web_context_new();
  // The scheme is registered on this web context alone, so create_window must give the same
  // context to each view or its page could not load.
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(context::kAssetScheme).c_str(),
                                         &Impl::serve_asset, impl_.get(), nullptr);
  // WebKit then treats our scheme as it does https where it asks whether a source is secure, for
  // instance in its mixed-content check.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl_->web_context),
      std::string(context::kAssetScheme).c_str());
  // The handler is looked up at each call, not captured, so set_invoke_handler may be called after
  // construction. Until then the callback returns false, meaning the call was not taken.
  impl_->router = std::make_unique<CallRouter>(impl_->key, *this, context, opener, [this](ipc::Call& call) {
    return impl_->handler && impl_->handler(call);
  });
}

GtkShell::~GtkShell() {
  // The listener's owner may be gone already; windows destroyed here report to nobody.
  impl_->window_event_handler = nullptr;
  // A destroyed window takes itself out of the map: destroy from a copy.
  const auto windows = impl_->windows;
  // Each destroy runs on_destroy, which still reads the Impl, so this must happen in the
  // destructor's body, before the members are released.
  for (const auto& [label, w] : windows) gtk_widget_destroy(w.window);
  // Our reference to the context goes last, after the windows whose views were made with it.
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

namespace {

// Whether the desktop puts the window buttons on the left ("close,minimize:" and the like).
bool window_buttons_on_left() {
  gchar* layout = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
  // Without settings or a layout the text is empty, and the answer is false: the buttons go on the
  // right.
  const std::string text = layout != nullptr ? layout : "";
  g_free(layout);
  // The colon parts the left side from the right. "close,minimize:menu" gives "close,minimize", so
  // true; "menu:minimize,close" gives "menu", so false. In "close", with no colon, substr returns
  // the whole text, which is why the colon is checked for separately below.
  const std::string left = text.substr(0, text.find(':'));
  return text.find(':') != std::string::npos &&
         (left.find("close") != std::string::npos || left.find("minimize") != std::string::npos ||
          left.find("maximize") != std::string::npos);
}

// The Linux form of an overlay title bar, on a window not yet shown: the window draws its own
// decoration (client-side, with no title bar of the toolkit's: an empty one takes its place), so
// the page reaches the window's top edge and draws the title bar itself; the window buttons sit
// in a header bar with no title and no background floating over the page's top corner, centred
// in the height the page gives its title bar. The header bar is returned for the overlay.
GtkWidget* overlay_title_bar(GtkWindow* window) {
  // One style provider, made for the first such window and shared by later ones; it is kept for
  // the life of the process.
  static GtkCssProvider* const style = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    // The theme gives a window's title bar the height of a header bar: the empty one takes none.
    gtk_css_provider_load_from_data(css,
                                    "#corvane-no-title-bar { min-height: 0; padding: 0; margin: 0; "
                                    "border: none; box-shadow: none; background: none; } "
                                    "#corvane-window-buttons { background: none; border: none; "
                                    "box-shadow: none; min-height: 0; padding: 0 8px; }",
                                    -1, nullptr);
    return css;
  }();
  // The widget's name is what the CSS above selects by, so the two must match. Adding the provider
  // to the widget's own context restyles that widget alone, not the rest of the window.
  const auto styled = [](GtkWidget* widget, const char* name) {
    gtk_widget_set_name(widget, name);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return widget;
  };
  // GTK wants the title bar set before the window is realized. Its presence is also what
  // client_side_margin later goes by to tell such a window from one the window manager frames.
  gtk_window_set_titlebar(window, styled(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0), "corvane-no-title-bar"));
  GtkWidget* buttons = styled(gtk_header_bar_new(), "corvane-window-buttons");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
  // An empty label as the custom title keeps the header bar from showing the window's title text.
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(buttons), gtk_label_new(nullptr));
  // Aligned to a corner instead of filling the overlay, the header bar covers only its own size,
  // and the rest of the page keeps receiving the pointer.
  gtk_widget_set_valign(buttons, GTK_ALIGN_START);
  gtk_widget_set_halign(buttons, window_buttons_on_left() ? GTK_ALIGN_START : GTK_ALIGN_END);
  // A starting height, with the width left natural by -1; set_title_bar_height changes it once the
  // page's own height is known.
  gtk_widget_set_size_request(buttons, -1, static_cast<int>(base::kMinTitleBarHeightPoints));
  return buttons;
}

}  // namespace

std::optional<std::string> GtkShell::create_window(const WindowSpec& spec) {
  // The label is the map's key and the name under which calls and events find the window, so a
  // second window with it is refused before a widget is made.
  if (impl_->windows.contains(spec.label))
    return "a window with the label `" + spec.label + "` already exists";
  Impl::Window w;
  w.content = webkit_user_content_manager_new();
  const std::string script = client_script(impl_->key);
  const std::string our_pages = std::string(context::kAssetScheme) + "://*/*";
  const std::string dev_pages = impl_->dev_origin + "/*";
  // The list ends at its first null. Without a dev server the second entry is null, so the script
  // goes to our own scheme only; with one, the dev origin's pages are added.
  const char* allow[] = {our_pages.c_str(), impl_->dev_origin.empty() ? nullptr : dev_pages.c_str(), nullptr};
  // Injected at document start so that the client is there before the page's own scripts run, and
  // into the top frame only, so that an embedded frame does not receive the key.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content, user_script);
  webkit_user_script_unref(user_script);
  // The variant with a reply makes postMessage return a promise, which the client script's
  // `invoke` waits on.
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, nullptr);
  // One pair of Impl and label, shared by the signal connections below that need to know which
  // window they are for.
  auto* entry = new std::pair<Impl*, std::string>(impl_.get(), spec.label);
  g_signal_connect_data(w.content,
                        (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(&Impl::on_message), entry, nullptr, GConnectFlags{});
  // The context and the content manager can be given only while the view is being constructed,
  // hence g_object_new. The manager already has its script and handler by then.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                        "user-content-manager", w.content, nullptr));
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::decide_policy), impl_.get());
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(spec.width),
                              static_cast<int>(spec.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(spec.min_width);
  hints.min_height = static_cast<int>(spec.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The view is packed from the end and the menu bar from the start, so install_menu_bar can add
  // or replace the bar at a later time and it still lands above the view.
  w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (spec.overlay_title_bar) {
    w.buttons = overlay_title_bar(GTK_WINDOW(w.window));
    // The view is the overlay's main child and sets its extent; the buttons float above it and
    // take no room from the page.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w.view));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w.buttons);
    gtk_box_pack_end(GTK_BOX(w.box), overlay, TRUE, TRUE, 0);
  } else {
    gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
  }
  gtk_container_add(GTK_CONTAINER(w.window), w.box);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), entry);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(&Impl::on_window_event), entry);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(&Impl::on_window_event), entry);
  // This connection owns `entry`. The pair is deleted when the connection goes, after on_destroy
  // has run, because on_destroy reads the label to the end.
  g_signal_connect_data(
      w.window, "destroy", G_CALLBACK(&Impl::on_destroy), entry,
      [](gpointer p, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(p); }, GConnectFlags{});
  // An empty address becomes "/" and "settings" becomes "/settings"; one that starts with a slash
  // stays as it is.
  std::string url = spec.url.empty() ? "/" : spec.url;
  if (!url.starts_with('/')) url.insert(url.begin(), '/');
  // With a dev server its origin takes the place of ours, so the same path loads from there.
  // Otherwise the host is a fixed "localhost" under our scheme.
  const std::string origin =
      impl_->dev_origin.empty() ? std::string(context::kAssetScheme) + "://localhost" : impl_->dev_origin;
  webkit_web_view_load_uri(w.view, (origin + url).c_str());
  // Without a position the window manager chooses where the window goes.
  if (spec.position)
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(spec.position->first),
                    static_cast<int>(spec.position->second));
  if (spec.maximized) gtk_window_maximize(GTK_WINDOW(w.window));
  // A hidden window has its contents ready, so showing it later shows the page at once.
  if (spec.visible)
    gtk_widget_show_all(w.window);
  else
    gtk_widget_show_all(w.box);
  // The load has only been started above. The page's messages come in through the main loop, so
  // the window is in the map before the first of them is handled.
  impl_->windows.emplace(spec.label, w);
  // install_menu_bar finds the main window through the map, so this must follow the emplace.
  if (spec.label == "main") impl_->install_menu_bar();
  return std::nullopt;
}

bool GtkShell::has_window(std::string_view label) const {
  return impl_->windows.contains(label);
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

void GtkShell::close_window(std::string_view label) {
  const auto it = impl_->windows.find(label);
  // This asks for a close as the user would, so on_delete still decides: closing the main window
  // with no reachable tray icon quits the program. An unknown label is ignored.
  if (it != impl_->windows.end()) gtk_window_close(GTK_WINDOW(it->second.window));
}

// Returns an error text or nothing. An unknown operation falls through every branch and returns
// nothing, just like one that was carried out.
std::optional<std::string> GtkShell::window_operation(std::string_view label, std::string_view op) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  GtkWindow* window = GTK_WINDOW(it->second.window);
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "close") {
    gtk_window_close(window);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (op == "show") {
    // Showing the window itself is enough, because create_window has already shown the contents of
    // a window made hidden.
    gtk_widget_show(it->second.window);
  } else if (op == "unminimize") {
    gtk_window_deiconify(window);
  } else if (op == "set_focus") {
    // Focus only: a hidden or minimized window stays as it is.
    GdkWindow* gdk_window = gtk_widget_get_window(it->second.window);
    if (gdk_window != nullptr && gtk_widget_get_visible(it->second.window))
      gdk_window_focus(gdk_window, gtk_get_current_event_time());
  } else if (op == "start_dragging") {
    // Asked for on the page's mouse-down: the move follows the pointer while the first button is
    // held, as a drag of the title bar does; with the button already up there is nothing to drag.
    GdkWindow* gdk_window = gtk_widget_get_window(it->second.window);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(it->second.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk_window == nullptr || pointer == nullptr) return "no pointer on this display";
    gint x = 0, y = 0;
    GdkModifierType mask{};
    // Asked of the root window because the drag needs screen coordinates; the same call reports
    // which buttons are down.
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, &x, &y, &mask);
    if ((mask & GDK_BUTTON1_MASK) != 0) gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  }
  return std::nullopt;
}

namespace {

MonitorInfo monitor_info(GdkDisplay* display, GdkMonitor* monitor) {
  MonitorInfo info;
  // GDK gives monitor areas in logical units, while MonitorInfo counts physical pixels. A monitor
  // at x 1920, 1280 wide, with scale 2 is reported at 3840 and 2560 wide.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may not know the model, in which case the name is empty.
  info.name = model != nullptr ? model : "";
  info.position = {area.x * scale, area.y * scale};
  info.size = {area.width * scale, area.height * scale};
  info.work_area_position = {work.x * scale, work.y * scale};
  info.work_area_size = {work.width * scale, work.height * scale};
  info.scale_factor = scale;
  info.primary = gdk_monitor_is_primary(monitor) == TRUE;
  (void)display;
  return info;
}

}  // namespace

namespace {

// The margin a client-side decorated window keeps around its frame (its shadow and resize edges),
// from where the toolkit put the window's content: none for a window the window manager frames,
// or one maximized or fullscreen.
std::optional<GtkBorder> client_side_margin(GtkWidget* window, GtkWidget* content) {
  // A window without a title bar widget of its own is framed by the window manager and has no
  // margin to take off.
  if (gtk_window_get_titlebar(GTK_WINDOW(window)) == nullptr || content == nullptr) return std::nullopt;
  GtkAllocation whole{}, inner{}, title{};
  gtk_widget_get_allocation(window, &whole);
  gtk_widget_get_allocation(content, &inner);
  GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(window));
  const bool titled = gtk_widget_get_visible(titlebar) == TRUE;
  if (titled) gtk_widget_get_allocation(titlebar, &title);
  // The title bar lies above the content but inside the frame, so a visible one marks the top
  // edge. With a window of 1252 by 852 and content of 1200 by 800 at 26, 23, the right margin is
  // 1252-26-1200 = 26 and the bottom one 852-23-800 = 29.
  const int top = titled ? title.y : inner.y;
  const int right = whole.width - inner.x - inner.width, bottom = whole.height - inner.y - inner.height;
  // Before its first layout a widget's position is -1, so the numbers mean nothing yet and no
  // margin is reported.
  if (inner.x < 0 || top < 0 || right < 0 || bottom < 0) return std::nullopt;
  // GtkBorder's fields run left, right, top, bottom, which is the order used here.
  return GtkBorder{static_cast<gint16>(inner.x), static_cast<gint16>(right), static_cast<gint16>(top),
                   static_cast<gint16>(bottom)};
}

}  // namespace

std::optional<WindowState> GtkShell::window_state(std::string_view label) const {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  GtkWidget* widget = it->second.window;
  GtkWindow* window = GTK_WINDOW(widget);
  WindowState state;
  const char* title = gtk_window_get_title(window);
  state.title = title != nullptr ? title : "";
  const int scale = gtk_widget_get_scale_factor(widget);
  state.scale_factor = scale;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  // First the values GTK itself keeps, in which the inner and outer rectangles are the same. They
  // stand for a window that has no GDK window yet; otherwise the positions and the outer size are
  // replaced below.
  state.inner_size = {width * scale, height * scale};
  state.outer_size = state.inner_size;
  state.outer_position = state.inner_position = {x * scale, y * scale};
  // A window never realized has no GDK window, and its minimized, fullscreen, always-on-top and
  // monitor values keep their defaults.
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gdk_window, &ox, &oy);
    state.inner_position = {ox * scale, oy * scale};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    // A window that draws its own decoration keeps a margin around it for its shadow and its
    // resize edges: the window is the frame inside it, as the toolkit places it on a move.
    // Counting the margin in would move the window by it on every save and restore.
    if (const auto margin = client_side_margin(widget, it->second.box)) {
      // With margins of 26 left and right, 23 on top and 29 below, a frame at 100, 100 of 1252 by
      // 852 becomes one at 126, 123 of 1200 by 800.
      frame.x += margin->left;
      frame.y += margin->top;
      frame.width -= margin->left + margin->right;
      frame.height -= margin->top + margin->bottom;
    }
    state.outer_position = {frame.x * scale, frame.y * scale};
    state.outer_size = {frame.width * scale, frame.height * scale};
    const GdkWindowState flags = gdk_window_get_state(gdk_window);
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state.always_on_top = (flags & GDK_WINDOW_STATE_ABOVE) != 0;
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window))
      state.monitor = monitor_info(gtk_widget_get_display(widget), monitor).name;
  }
  state.maximized = gtk_window_is_maximized(window) == TRUE;
  state.focused = gtk_window_is_active(window) == TRUE;
  state.decorated = gtk_window_get_decorated(window) == TRUE;
  state.resizable = gtk_window_get_resizable(window) == TRUE;
  // Taken from `resizable`, so the two never differ in what is reported here.
  state.maximizable = state.resizable;
  state.visible = gtk_widget_is_visible(widget) == TRUE;
  state.enabled = gtk_widget_is_sensitive(widget) == TRUE;
  state.closable = gtk_window_get_deletable(window) == TRUE;
  gboolean dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name",
               &theme_name, nullptr);
  const std::string theme = theme_name != nullptr ? theme_name : "";
  g_free(theme_name);
  // Either sign is enough: the prefer-dark setting, which set_window_theme writes, or a theme name
  // such as "Adwaita-dark" or "Adwaita:dark".
  state.theme = dark == TRUE || theme.ends_with("-dark") || theme.ends_with(":dark") ? "dark" : "light";
  return state;
}

std::vector<MonitorInfo> GtkShell::monitors() const {
  std::vector<MonitorInfo> all;
  GdkDisplay* display = gdk_display_get_default();
  // With no display the list is empty, which is not told apart from a display without monitors.
  if (display == nullptr) return all;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      all.push_back(monitor_info(display, monitor));
  return all;
}

std::optional<PhysicalPosition> GtkShell::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The scale is that of the monitor under the pointer, or 1 when there is none: a pointer at x
  // 500 on a monitor with scale 2 is reported at 1000.
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

std::optional<std::string> GtkShell::read_clipboard_text() {
  // GTK runs the main loop while it waits for the clipboard's owner, so other callbacks, including
  // ones that close windows, can run before this returns. A clipboard without text gives nullopt,
  // not an empty string.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void GtkShell::write_clipboard_text(std::string text) {
  // GTK takes its own copy of the text, so the string may go when this returns.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

bool GtkShell::message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                              std::string_view message) {
  // An unknown label is no error: the dialog is then shown without a parent window.
  const auto it = impl_->windows.find(label);
  GtkWindow* parent = it != impl_->windows.end() ? GTK_WINDOW(it->second.window) : nullptr;
  // A kind other than "ask" and "confirm" gets a single OK button.
  const GtkButtonsType buttons = kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                     : GTK_BUTTONS_OK;
  const std::string text(message);
  // The text goes in as an argument, never as markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  // gtk_dialog_run turns the main loop until the user answers, so page calls, timers and queued
  // work go on meanwhile and the window map may have changed when it returns. Neither `it` nor
  // `parent` is used after this point.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog without pressing a button gives another response, and so counts as a no.
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

bool GtkShell::choice_dialog(std::string_view label, std::string_view title, std::string_view message,
                             std::string_view accept, std::string_view decline) {
  const auto it = impl_->windows.find(label);
  GtkWindow* parent = it != impl_->windows.end() ? GTK_WINDOW(it->second.window) : nullptr;
  const std::string text(message);
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  // Labels, not mnemonics: an underscore in a translation stays an underscore.
  for (const auto& [button_text, response] :
       {std::pair{decline, GTK_RESPONSE_REJECT}, std::pair{accept, GTK_RESPONSE_ACCEPT}}) {
    // gtk_dialog_add_button reads its text as a mnemonic, so the button is made with an empty one,
    // and the real label is set after underlines are switched off.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), "", response);
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_button_set_label(GTK_BUTTON(button), std::string(button_text).c_str());
  }
  // Pressing Enter accepts, unless another button has the focus.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Escape or closing the dialog answers as `decline` does; the caller cannot tell them apart.
  return response == GTK_RESPONSE_ACCEPT;
}

std::vector<std::string> GtkShell::file_dialog(std::string_view label, const FileDialogSpec& spec) {
  const auto it = impl_->windows.find(label);
  GtkWindow* parent = it != impl_->windows.end() ? GTK_WINDOW(it->second.window) : nullptr;
  GtkWidget* dialog = build_file_chooser(parent, spec);
  std::vector<std::string> chosen;
  // Cancelling, or closing the dialog, leaves the list empty.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // Both the list and the names in it belong to us: each name is copied and freed in the loop,
    // the list's nodes afterwards.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f != nullptr; f = f->next) {
      chosen.emplace_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Makes the dialog without running it, and the caller destroys it. `save` wins over `directory`
// when both are set, for the action, the button and the title alike.
GtkWidget* build_file_chooser(GtkWindow* parent, const FileDialogSpec& spec) {
  const GtkFileChooserAction action = spec.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = spec.save ? "_Save" : spec.directory ? "_Select" : "_Open";
  const char* title = !spec.title.empty() ? spec.title.c_str()
                      : spec.save         ? "Save File"
                      : spec.directory    ? "Select Folder"
                                          : "Open File";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // GTK does not allow several files to be selected while saving, so `multiple` counts only when
  // opening.
  gtk_file_chooser_set_select_multiple(chooser, spec.multiple && !spec.save ? TRUE : FALSE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!spec.default_path.empty()) {
    const std::filesystem::path start = spec.default_path;
    std::error_code ec;
    // The error_code form does not throw: a start path that is missing or unreadable simply is not
    // a directory and goes to the branches below.
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (spec.save) {
      // A name to save under, in its folder when it names one.
      if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
      // When saving, "/data/notes/a.txt" opens the folder "/data/notes" with "a.txt" as the name,
      // if that folder exists. A bare "a.txt" sets the name only.
      gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  for (const auto& f : spec.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) {
      // The star means every file. Taken through the loop below it would be quoted to "*.[*]",
      // which matches only names that end in a dot and a star.
      if (extension == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // Any letter case of the extension, as the file managers match it.
      std::string pattern = "*.";
      for (char c : extension) {
        // std::isalpha and its kin take the value of an unsigned char; a negative char from a
        // non-ASCII name would be undefined behaviour.
        const auto u = static_cast<unsigned char>(c);
        // Letters become two-letter sets, pattern signs are quoted by a set of their own, and the
        // rest is taken as it is: "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]" and "7z" gives
        // "*.7[zZ]".
        if (std::isalpha(u) != 0)
          pattern += {'[', static_cast<char>(std::tolower(u)), static_cast<char>(std::toupper(u)), ']'};
        else if (c == '[' || c == ']' || c == '*' || c == '?')
          pattern += {'[', c, ']'};
        else
          pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return dialog;
}

// A click reaches the handler once: check marks are set before the signal is connected, and GTK
// toggling its own mark on a click is undone, so the mark only follows the state we are given.
void GtkShell::Impl::on_menu_activate(GtkMenuItem* widget, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Both texts belong to the widget, which build_menu_item gave its own copies.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-id"));
  const char* role = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-role"));
  if (GTK_IS_CHECK_MENU_ITEM(widget)) {
    // Setting the mark emits "activate" again. Without the block this function would call itself,
    // and the click would reach the handler more than once.
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(&Impl::on_menu_activate), data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget),
                                   !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)));
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(&Impl::on_menu_activate), data);
  }
  // An item with a role is carried out here and never reaches the menu handler, except "about",
  // which does. An empty role means none.
  if (role != nullptr && *role != '\0' && std::string_view(role) != "about") return impl->run_role(role);
  if (id != nullptr && impl->menu_handler) impl->menu_handler(id);
}

void GtkShell::Impl::run_role(const std::string& role) {
  // The platform items act on the window that has the focus, the main one when none has.
  Window* target = nullptr;
  for (auto& [label, w] : windows)
    if (gtk_window_is_active(GTK_WINDOW(w.window))) target = &w;
  if (target == nullptr) {
    auto main = windows.find("main");
    if (main != windows.end()) target = &main->second;
  }
  // Quitting needs no window, so it comes before the check for a target; the tray's Quit must work
  // with the windows closed.
  if (role == "quit") return self->exit(0);
  if (target == nullptr) return;
  GtkWindow* window = GTK_WINDOW(target->window);
  // The editing roles and the WebKit command each one sends to the focused window's page.
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
  for (const auto& [name, command] : kEditing)
    if (role == name) return webkit_web_view_execute_editing_command(target->view, command);
  if (role == "close") {
    gtk_window_close(window);
  } else if (role == "minimize") {
    gtk_window_iconify(window);
  } else if (role == "zoom") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  } else if (role == "fullscreen") {
    // The state is read from the GDK window; a window without one counts as not fullscreen, and
    // the role then makes it so.
    GdkWindow* gdk = gtk_widget_get_window(target->window);
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0)
      gtk_window_unfullscreen(window);
    else
      gtk_window_fullscreen(window);
  }
}

// Builds one item and, by calling itself, what lies below it. The tray passes its items through
// here too, with its own accelerator group, so a change here shows in both menus.
GtkWidget* GtkShell::Impl::build_menu_item(const MenuItem& item, GtkAccelGroup* accels) {
  if (item.separator) return gtk_separator_menu_item_new();
  // `checked` is optional: when it holds a value, even false, the item can carry a mark, and
  // without one it is a plain item.
  GtkWidget* widget = item.checked ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
  if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
  gtk_widget_set_sensitive(widget, item.enabled);
  // Copies, freed with the widget, because the widget may live longer than the MenuItem it was
  // built from.
  g_object_set_data_full(G_OBJECT(widget), "corvane-id", g_strdup(item.id.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(widget), "corvane-role", g_strdup(item.role.c_str()), g_free);
  // The `submenu` flag makes a menu even when there are no children yet, so that set_app_submenu
  // has a place to put them. An item with a submenu returns here and gets neither a shortcut nor a
  // click handler.
  if (item.submenu || !item.children.empty()) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
    for (const MenuItem& child : item.children)
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_menu_item(child, accels));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  if (const std::string accel = gtk_accelerator(item.accelerator); !accel.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    // GTK reports an accelerator it cannot parse with a key of 0. The item is still built, only
    // without its shortcut.
    if (key != 0)
      gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    else
      spdlog::warn("Menu item {} has an accelerator GTK cannot read: {}", item.id, item.accelerator);
  }
  g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_menu_activate), this);
  return widget;
}

void GtkShell::Impl::install_menu_bar() {
  auto main = windows.find("main");
  // Both create_window and set_app_menu call this, in either order; whichever comes second finds
  // the window and the menu both there and builds the bar.
  if (main == windows.end() || !menu) return;
  Window& w = main->second;
  if (w.menu_bar != nullptr) gtk_widget_destroy(w.menu_bar);
  if (w.accels != nullptr) {
    // The old group has to leave the window as well, or the old menu's shortcuts would stay
    // attached to it. The reference dropped next is the one gtk_accel_group_new gave us.
    gtk_window_remove_accel_group(GTK_WINDOW(w.window), w.accels);
    g_object_unref(w.accels);
  }
  w.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accels);
  w.menu_bar = gtk_menu_bar_new();
  gtk_widget_set_name(w.menu_bar, "corvane-menu-bar");
  for (const MenuItem& item : *menu)
    gtk_menu_shell_append(GTK_MENU_SHELL(w.menu_bar), build_menu_item(item, w.accels));
  gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w.menu_bar);
}

std::optional<std::string> GtkShell::set_app_menu(std::vector<MenuItem> menu) {
  // Kept first, so that the menu is not lost when there is no main window at the moment.
  impl_->menu = std::move(menu);
  impl_->install_menu_bar();
  return std::nullopt;
}

namespace {

// Searches depth first and returns the first item with the id. The pointer leads into the given
// tree and holds only until the vectors in it change.
MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id) {
  for (MenuItem& item : items) {
    if (item.id == id) return &item;
    if (MenuItem* found = find_menu_item(item.children, id)) return found;
  }
  return nullptr;
}

// The same search over the widgets of a menu, by the id that build_menu_item stored on each. The
// children list is a copy made by GTK, and so is freed here, while the widgets in it are not ours.
GtkWidget* find_menu_widget(GtkWidget* menu_shell, std::string_view id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    auto* widget = static_cast<GtkWidget*>(c->data);
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-id"));
    if (own != nullptr && id == own)
      found = widget;
    else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      found = find_menu_widget(submenu, id);
  }
  g_list_free(children);
  return found;
}

}  // namespace

std::optional<std::string> GtkShell::set_app_submenu(std::string_view id, std::vector<MenuItem> items) {
  MenuItem* kept = impl_->menu ? find_menu_item(*impl_->menu, id) : nullptr;
  // Only an item marked as a submenu can be refilled; an ordinary item with this id is refused.
  if (kept == nullptr || !kept->submenu)
    return "the application menu has no submenu `" + std::string(id) + "`";
  // The kept menu is changed before the widgets, so a main window built later shows the new items
  // even if the bar cannot be updated now.
  kept->children = std::move(items);
  // A submenu with nothing in it shows, greyed, as the menu's builder makes it.
  kept->enabled = !kept->children.empty();
  // With the main window closed there is no menu bar: the next one is built from the kept menu.
  const auto main = impl_->windows.find("main");
  if (main == impl_->windows.end() || main->second.menu_bar == nullptr) return std::nullopt;
  GtkWidget* item = find_menu_widget(main->second.menu_bar, id);
  GtkWidget* submenu = item != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
  if (submenu == nullptr) return "the menu bar has no submenu `" + std::string(id) + "`";
  GList* old = gtk_container_get_children(GTK_CONTAINER(submenu));
  // Destroying an item takes it out of the submenu, so the loop walks the list GTK copied and not
  // the live children.
  for (GList* c = old; c != nullptr; c = c->next) gtk_widget_destroy(static_cast<GtkWidget*>(c->data));
  g_list_free(old);
  for (const MenuItem& child : kept->children)
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), impl_->build_menu_item(child, main->second.accels));
  // New widgets start hidden, and the bar's own show_all ran before these were made.
  gtk_widget_show_all(submenu);
  gtk_widget_set_sensitive(item, kept->enabled ? TRUE : FALSE);
  return std::nullopt;
}

void GtkShell::set_menu_handler(MenuHandler handler) {
  // Clicks read the handler when they happen, so it can be set or replaced after the menu has been
  // built.
  impl_->menu_handler = std::move(handler);
}

std::optional<std::string> GtkShell::emit(std::string_view event, std::string_view payload_json) {
  return emit_to_pages(std::nullopt, event, payload_json);
}

std::optional<std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) {
  return emit_to_pages(std::string(label), event, payload_json);
}

// Without a label the event goes to every window that shows one of our pages. Nothing returned
// means that the event was queued, not that it arrived: a label without a window is no error.
std::optional<std::string> GtkShell::emit_to_pages(std::optional<std::string> only, std::string_view event,
                                                   std::string_view payload_json) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  // Name and payload travel as arguments of the call, never as script text.
  const bool posted =
      post([this, only = std::move(only), name = std::string(event), payload = std::string(payload_json)] {
        // This runs later, on the main thread, so the label, name and payload were captured as
        // strings of their own; the caller's views may be gone by now.
        for (auto& [label, w] : impl_->windows) {
          if (only && label != *only) continue;
          const char* uri = webkit_web_view_get_uri(w.view);
          // The page is judged at delivery, not when the event was emitted. A window that shows
          // another address, or none yet, is passed over.
          if (uri == nullptr || !is_our_page(uri, impl_->dev_origin)) continue;
          GVariantBuilder args;
          // The keys of this dictionary become the variables `name` and `payload` inside the
          // function. The guard in its text covers a page whose client is not in place.
          g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
          g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
          webkit_web_view_call_async_javascript_function(
              w.view, "if (window.__CORVANE_EVENT__) window.__CORVANE_EVENT__(name, payload);", -1,
              g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
        }
      });
  if (!posted) return std::string("the event loop has ended");
  return std::nullopt;
}

bool GtkShell::post(std::function<void()> work) {
  // Once the loop has ended nothing would run the work, so it is refused and the caller can tell.
  if (!impl_->running) return false;
  auto* job = new std::function<void()>(std::move(work));
  // At the default priority the work does not wait behind redraws, as it would at g_idle_add's
  // lower one. The job is freed by the destroy callback after it has run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

// Returns at once; the loop ends on a later turn, and `run` then returns this code.
void GtkShell::exit(int code) {
  impl_->exit_code = code;
  // From any thread: the loop is left on the main thread.
  g_idle_add(
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void GtkShell::restart() {
  // The flag is set before the exit, so whoever asks restart_requested after `run` returns sees
  // it. The shell starts nothing by itself.
  impl_->restart_requested = true;
  exit(0);
}

bool GtkShell::restart_requested() const {
  return impl_->restart_requested;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  impl_->handler = std::move(handler);
}

bool GtkShell::on_main_thread() const {
  return std::this_thread::get_id() == impl_->main_thread;
}

// The label is not used: the setting belongs to the whole program, so its windows change together.
// A theme other than "system" and "dark" counts as light.
void GtkShell::set_window_theme(std::string_view, std::string_view theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // "system" drops our own value, so the session's setting (XSETTINGS, settings.ini) applies again.
  if (theme == "system")
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  else
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
}

std::optional<std::string> GtkShell::set_page_background(std::string_view label, const RgbaColor& color) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  // GdkRGBA takes each channel from 0 to 1, so the color must come in that range.
  const GdkRGBA rgba{color.red, color.green, color.blue, color.alpha};
  webkit_web_view_set_background_color(it->second.view, &rgba);
  return std::nullopt;
}

std::optional<std::string> GtkShell::set_title_bar_height(std::string_view label, double height) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  // A window without the overlay title bar has no buttons to fit, and the call succeeds without
  // doing anything. Heights are rounded, so 37.6 becomes 38.
  if (it->second.buttons != nullptr)
    gtk_widget_set_size_request(it->second.buttons, -1, static_cast<int>(std::lround(height)));
  return std::nullopt;
}

std::optional<std::string> GtkShell::set_window_title(std::string_view label, std::string_view title) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  gtk_window_set_title(GTK_WINDOW(it->second.window), std::string(title).c_str());
  return std::nullopt;
}

void GtkShell::set_window_event_handler(WindowEventHandler handler) {
  impl_->window_event_handler = std::move(handler);
}

std::optional<std::string> GtkShell::set_physical_size(std::string_view label, PhysicalSize size) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  if (size.width <= 0 || size.height <= 0) return "the size must be positive";
  // GTK counts in logical units: the window's own scale turns physical pixels into them.
  const int scale = std::max(1, gtk_widget_get_scale_factor(it->second.window));
  // Whole-number division drops the remainder: 1201 by 800 at scale 2 becomes 600 by 400. The
  // lower bound keeps a width of 1 at scale 2 from becoming 0, which GTK does not accept.
  gtk_window_resize(GTK_WINDOW(it->second.window), std::max(1, size.width / scale),
                    std::max(1, size.height / scale));
  return std::nullopt;
}

std::optional<std::string> GtkShell::set_physical_position(std::string_view label, PhysicalPosition at) {
  const auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found";
  const int scale = std::max(1, gtk_widget_get_scale_factor(it->second.window));
  // Takes the physical pixels that window_state reports and turns them back into logical units,
  // dropping the remainder.
  gtk_window_move(GTK_WINDOW(it->second.window), at.x / scale, at.y / scale);
  return std::nullopt;
}

namespace {

// The window probe of the tests: with CORVANE_WINDOW_PROBE set to CSS selectors, one a line, every
// half second each window's page is asked for its title and how many elements match each, and a
// change is logged ("Window probe: main shows "Corvane" with 3 element(s) matching #root > *"). It
// only reads: the selectors reach the page as an argument, never as script text.
struct WindowProbe {
  std::vector<std::string> selectors;
  std::map<std::string, std::string, std::less<>> last;  // "label selector" -> what was last logged
};

// Declared ahead because the timer in `run` calls it; the body comes after `run`.
void probe_windows(WindowProbe& probe, const std::vector<std::pair<std::string, WebKitWebView*>>& views);

}  // namespace

// Blocks until `exit` is called and must run on the main thread. The probe lives in this frame, so
// its timer is removed before the frame ends.
int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
  std::unique_ptr<WindowProbe> probe;
  guint probe_timer = 0;
  if (const char* selector = std::getenv("CORVANE_WINDOW_PROBE"); selector != nullptr && *selector != '\0') {
    probe = std::make_unique<WindowProbe>();
    std::string_view rest = selector;
    // One selector per line, with blank lines skipped: "#root > *", an empty line and ".row" give
    // two selectors.
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      if (const auto one = rest.substr(0, nl); !one.empty()) probe->selectors.emplace_back(one);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    // Borrowed pointers, valid as long as the timer runs; the struct itself is freed when the
    // timer is removed.
    struct Tick {
      WindowProbe* probe;
      Impl* impl;
    };
    probe_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 500,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<Tick*>(p);
          std::vector<std::pair<std::string, WebKitWebView*>> views;
          // The views are listed anew on each tick, so windows opened or closed since the last one
          // are accounted for.
          for (const auto& [label, w] : t->impl->windows) views.emplace_back(label, w.view);
          probe_windows(*t->probe, views);
          return G_SOURCE_CONTINUE;
        },
        new Tick{probe.get(), impl_.get()}, [](gpointer p) { delete static_cast<Tick*>(p); });
  }
  gtk_main();
  if (probe_timer != 0) g_source_remove(probe_timer);
  if (on_run_event) on_run_event(RunEvent::ExitRequested);
  // ExitRequested is told while `post` still accepts work, and Exit once it refuses.
  impl_->running = false;
  if (on_run_event) on_run_event(RunEvent::Exit);
  return impl_->exit_code;
}

namespace {

void probe_windows(WindowProbe& probe, const std::vector<std::pair<std::string, WebKitWebView*>>& views) {
  // The selectors go over as one JSON text, which the script parses back into a list.
  const std::string selectors = nlohmann::json(probe.selectors).dump();
  for (const auto& [label, view] : views) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "selectors", g_variant_new_string(selectors.c_str()));
    // What the answer needs when it comes back, allocated per view and freed by the callback.
    struct Reply {
      WindowProbe* probe;
      std::string label;
    };
    webkit_web_view_call_async_javascript_function(
        view,
        "return JSON.stringify([document.title, ...JSON.parse(selectors).map((s) => "
        "document.querySelectorAll(s).length)]);",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Reply> reply(static_cast<Reply*>(p));
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // The call failed, for instance because a selector is not valid CSS and querySelectorAll
          // threw. One bad selector therefore silences the whole round for that page.
          if (value == nullptr) return;
          gchar* text = jsc_value_to_string(value);
          // Parsing without exceptions: text that is not JSON gives a discarded value, which fails
          // the array check below.
          const auto seen = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
          g_free(text);
          g_object_unref(value);
          auto& probe = *reply->probe;
          // The answer is the title followed by one count per selector, so the length is checked
          // before the counts are read by index.
          if (!seen.is_array() || seen.size() != probe.selectors.size() + 1 || !seen[0].is_string()) return;
          for (std::size_t i = 0; i < probe.selectors.size(); ++i) {
            // Title and count together, so a change of either is logged. The text holds a newline
            // at least, while a new entry in `last` is empty, so the first answer for each
            // selector is always logged.
            const std::string now = seen[0].get<std::string>() + "\n" + seen[i + 1].dump();
            std::string& last = probe.last[reply->label + " " + probe.selectors[i]];
            if (last == now) continue;
            last = now;
            spdlog::info("Window probe: {} shows \"{}\" with {} element(s) matching {}", reply->label,
                         seen[0].get<std::string>(), seen[i + 1].dump(), probe.selectors[i]);
          }
        },
        new Reply{&probe, label});
  }
}

}  // namespace

// The tray icon. Its items are built as the menu bar's are, so their clicks reach the same listener;
// item changes come from any thread and are made on the main thread.
std::optional<std::string> GtkShell::set_tray(TrayMenu tray) {
  // There is room for one tray icon: a second is refused whatever its id.
  if (tray_) return "a tray icon `" + tray_->id() + "` already exists";
  // The tray builds its items through this callback each time it needs them, so it holds on to the
  // Impl and must not outlive it.
  auto created = GtkTray::create(tray, [impl = impl_.get()](const MenuItem& item, GtkAccelGroup* accels) {
    return impl->build_menu_item(item, accels);
  });
  if (!created) return std::move(created.error());
  tray_ = std::move(*created);
  return std::nullopt;
}

bool GtkShell::has_tray(std::string_view id) const {
  return tray_ && tray_->id() == id;
}

bool GtkShell::tray_reachable() const {
  // on_delete asks this to decide whether closing the main window leaves a way back to it.
  return tray_ && tray_->reachable();
}

std::optional<std::string> GtkShell::set_tray_visible(std::string_view id, bool visible) {
  if (!has_tray(id)) return "no tray icon `" + std::string(id) + "`";
  tray_->set_visible(visible);
  return std::nullopt;
}

std::optional<std::string> GtkShell::set_tray_menu(std::string_view id, std::vector<MenuItem> items) {
  if (!has_tray(id)) return "no tray icon `" + std::string(id) + "`";
  tray_->set_menu(items);
  return std::nullopt;
}

void GtkShell::set_tray_item_text(std::string_view item_id, std::string text) {
  // The id is copied because the view may be gone when the work runs, and the tray is looked for
  // then, not now. Once the loop has ended the change is dropped without a word.
  post([this, id = std::string(item_id), text = std::move(text)] {
    if (tray_) tray_->set_item_text(id, text);
  });
}

void GtkShell::set_tray_item_checked(std::string_view item_id, bool checked) {
  post([this, id = std::string(item_id), checked] {
    if (tray_) tray_->set_item_checked(id, checked);
  });
}

}  // namespace corvane::shell
