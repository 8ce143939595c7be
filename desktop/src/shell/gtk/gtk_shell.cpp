#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ipc/dispatcher.h"
#include "shell/router.h"

namespace corvane::shell {

namespace {

constexpr const char* kHandlerName = "corvane";

// The page's client. The key is a JSON string literal of hex digits, so it cannot break out of the
// script. Each answer is {"ok", "value"} as JSON text, parsed here so objects keep their key order.
std::string client_script(const std::string& key) {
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

std::string answer_text(const ipc::Answer& a) {
  return std::string(R"({"ok":)") + (a.ok ? "true" : "false") + R"(,"value":)" + a.json + "}";
}

}  // namespace

struct GtkShell::Impl {
  const context::AppContext& context;
  Opener& opener;
  GtkShell* self = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::string key = new_invoke_key();
  std::unique_ptr<CallRouter> router;
  InvokeHandler handler;
  std::atomic<bool> running{true};
  int exit_code = 0;

  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
  };
  // Main thread only.
  std::map<std::string, Window, std::less<>> windows;

  Impl(const context::AppContext& c, Opener& o) : context(c), opener(o) {}

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = impl->context.assets.serve(path != nullptr ? path : "/");
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no entry page in this build");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const std::string mime(context::mime_type_for(served->served));
    webkit_uri_scheme_request_finish(request, stream, size, mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // A new window is never opened here: our windows come from the program's own commands.
    const Navigation verdict = decide_navigation(target);
    if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (verdict == Navigation::OpenExternally) {
      if (auto error = impl->opener.open_url(target)) spdlog::warn("{}", *error);
    } else if (verdict == Navigation::Refuse) {
      spdlog::warn("Refused to navigate to {}", target);
    }
    return TRUE;
  }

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
    const char* uri = it != impl->windows.end() ? webkit_web_view_get_uri(it->second.view) : nullptr;
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Answered on the main thread whichever thread finishes the call.
    ipc::Responder responder([impl, pending](ipc::Answer a) {
      auto* job = new std::pair<PendingReply*, std::string>(pending, answer_text(a));
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* j = static_cast<std::pair<PendingReply*, std::string>*>(p);
            JSCValue* v = jsc_value_new_string(j->first->js, j->second.c_str());
            webkit_script_message_reply_return_value(j->first->reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(j->first->reply);
            g_object_unref(j->first->js);
            delete j->first;
            delete j;
            return G_SOURCE_REMOVE;
          },
          job);
      (void)impl;
    });
    impl->router->route(message, label, uri != nullptr ? uri : "", std::move(responder));
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    // Closing the main window quits, as the menu's Quit does.
    if (entry->second == "main") {
      entry->first->self->exit(0);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<std::pair<Impl*, std::string>*>(data);
    entry->first->windows.erase(entry->second);
  }
};

bool gtk_display_available(int* argc, char*** argv) {
  return gtk_init_check(argc, argv) == TRUE;
}

GtkShell::GtkShell(const context::AppContext& context, Opener& opener)
    : impl_(std::make_unique<Impl>(context, opener)) {
  impl_->self = this;
  impl_->web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(context::kAssetScheme).c_str(),
                                         &Impl::serve_asset, impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl_->web_context),
      std::string(context::kAssetScheme).c_str());
  impl_->router = std::make_unique<CallRouter>(impl_->key, *this, context, opener, [this](ipc::Call& call) {
    return impl_->handler && impl_->handler(call);
  });
}

GtkShell::~GtkShell() {
  // A destroyed window takes itself out of the map: destroy from a copy.
  const auto windows = impl_->windows;
  for (const auto& [label, w] : windows) gtk_widget_destroy(w.window);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

std::optional<std::string> GtkShell::create_window(const WindowSpec& spec) {
  if (impl_->windows.contains(spec.label))
    return "a window with the label `" + spec.label + "` already exists";
  Impl::Window w;
  w.content = webkit_user_content_manager_new();
  const std::string script = client_script(impl_->key);
  const std::string our_pages = std::string(context::kAssetScheme) + "://*/*";
  const char* allow[] = {our_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kHandlerName, nullptr);
  auto* entry = new std::pair<Impl*, std::string>(impl_.get(), spec.label);
  g_signal_connect_data(w.content,
                        (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(&Impl::on_message), entry, nullptr, GConnectFlags{});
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
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&Impl::on_delete), entry);
  g_signal_connect_data(
      w.window, "destroy", G_CALLBACK(&Impl::on_destroy), entry,
      [](gpointer p, GClosure*) { delete static_cast<std::pair<Impl*, std::string>*>(p); }, GConnectFlags{});
  std::string url = spec.url.empty() ? "/" : spec.url;
  if (!url.starts_with('/')) url.insert(url.begin(), '/');
  webkit_web_view_load_uri(w.view, (std::string(context::kAssetScheme) + "://localhost" + url).c_str());
  gtk_widget_show_all(w.window);
  impl_->windows.emplace(spec.label, w);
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
  if (it != impl_->windows.end()) gtk_window_close(GTK_WINDOW(it->second.window));
}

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
  } else if (op == "start_dragging") {
    // Needs the pointer event that started it; the page's own title bar is not draggable yet.
    return "start_dragging is not supported on this desktop";
  }
  return std::nullopt;
}

std::optional<std::string> GtkShell::read_clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void GtkShell::write_clipboard_text(std::string text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
}

bool GtkShell::message_dialog(std::string_view label, std::string_view kind, std::string_view title,
                              std::string_view message) {
  const auto it = impl_->windows.find(label);
  GtkWindow* parent = it != impl_->windows.end() ? GTK_WINDOW(it->second.window) : nullptr;
  const GtkButtonsType buttons = kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                     : GTK_BUTTONS_OK;
  const std::string text(message);
  // The text goes in as an argument, never as markup.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

// Native menus and the tray arrive with their own parts; the data is accepted so callers go on.
std::optional<std::string> GtkShell::set_app_menu(std::vector<MenuItem>) {
  return std::nullopt;
}
std::optional<std::string> GtkShell::set_tray(TrayMenu) {
  return "the tray is not available in this build";
}

std::optional<std::string> GtkShell::emit(std::string_view event, std::string_view payload_json) {
  if (!valid_event_name(event))
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  auto* job = new std::pair<std::string, std::string>(event, payload_json);
  // Name and payload travel as arguments of the call, never as script text.
  post([this, job] {
    std::unique_ptr<std::pair<std::string, std::string>> owned(job);
    for (auto& [label, w] : impl_->windows) {
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(owned->first.c_str()));
      g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(owned->second.c_str()));
      const char* uri = webkit_web_view_get_uri(w.view);
      if (uri == nullptr || !is_our_page(uri)) continue;
      webkit_web_view_call_async_javascript_function(
          w.view, "if (window.__CORVANE_EVENT__) window.__CORVANE_EVENT__(name, payload);", -1,
          g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return std::nullopt;
}

bool GtkShell::post(std::function<void()> work) {
  if (!impl_->running) return false;
  auto* job = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  return true;
}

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

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  impl_->handler = std::move(handler);
}

int GtkShell::run(std::function<void(RunEvent)> on_run_event) {
  gtk_main();
  if (on_run_event) on_run_event(RunEvent::ExitRequested);
  impl_->running = false;
  if (on_run_event) on_run_event(RunEvent::Exit);
  return impl_->exit_code;
}

}  // namespace corvane::shell
