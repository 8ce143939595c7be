#pragma once
// The IPC dispatcher: every call the shell does not answer itself comes here. A name of the
// command table runs that command's arm, and the call gets exactly one answer; any other name is
// left to the shell, which answers "Command {} not found".
//
// Binding a body. A command body is a plain function (or a non-generic lambda) whose parameters
// are, in any mix, the command's decoded arguments in the table's key order and the shared values
// it needs, recognised by type:
//
//   std::shared_ptr<state::AppState> or state::AppState&       the engine state
//   std::shared_ptr<desktop::DesktopState> or DesktopState&     the desktop state
//   desktop::deep_link::DeepLinkQueue&                                     the deep-link queue
//   shell::Shell&                                               the application handle
//   ipc::CallingWindow                                          the window that made the call
//
// An optional key takes std::optional<T>. The body answers a value, std::expected<T, E> or void,
// or, for an async command, a boost::asio::awaitable of one of those; the value is written in its
// JSON form, E as its JSON object (ProxyError, WindowError, JsonToolsError, ...) or, for a text, as
// a JSON string. A row marked binary answers its body's Bytes as they are, the page receiving an
// ArrayBuffer. Each area has a registration file in ipc/bindings/ with one line per command:
//
//   void bind_sessions(Dispatcher& d) {
//     d.bind<"rename_session">(commands::sessions::rename_session);
//   }
//
// bind checks at compile time that the name is in the table, that the body takes as many decoded
// arguments as the row has keys, with fitting types and optionality, and only shared values the
// row grants; a sync command's body may not be a coroutine. A row without a bound body decodes its
// arguments by the table's types and answers "{name} is not available in this build".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/call.h"
#include "ipc/command_table.h"
#include "ipc/decode.h"
#include "models/json_form.h"

namespace corvane::state {
class AppState;
}
namespace corvane::desktop {
class DesktopState;
namespace deep_link {
class DeepLinkQueue;
}
}  // namespace corvane::desktop
namespace corvane::shell {
class Shell;
}

namespace corvane::ipc {

// The window whose page made the call.
struct CallingWindow {
  std::string label;
};

// The states the program has registered; a command that needs one not yet registered fails its
// decoding with the "state not managed" text. Read from any thread.
class ManagedStates {
 public:
  void set_app_state(std::shared_ptr<state::AppState> s) { app_.store(std::move(s)); }
  void set_desktop_state(std::shared_ptr<desktop::DesktopState> s) { desktop_.store(std::move(s)); }
  void set_deep_link_queue(std::shared_ptr<desktop::deep_link::DeepLinkQueue> q) {
    queue_.store(std::move(q));
  }
  std::shared_ptr<state::AppState> app_state() const { return app_.load(); }
  std::shared_ptr<desktop::DesktopState> desktop_state() const { return desktop_.load(); }
  std::shared_ptr<desktop::deep_link::DeepLinkQueue> deep_link_queue() const { return queue_.load(); }

 private:
  std::atomic<std::shared_ptr<state::AppState>> app_;
  std::atomic<std::shared_ptr<desktop::DesktopState>> desktop_;
  std::atomic<std::shared_ptr<desktop::deep_link::DeepLinkQueue>> queue_;
};

// What one call is handed besides its arguments, taken when it arrives.
struct Injected {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<desktop::DesktopState> desktop;
  std::shared_ptr<desktop::deep_link::DeepLinkQueue> queue;
  shell::Shell* app = nullptr;
  CallingWindow window;
};

template <std::size_t N>
struct CommandName {
  char text[N]{};
  constexpr CommandName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

template <class T>
inline constexpr bool kIsAwaitable = false;
template <class T>
inline constexpr bool kIsAwaitable<boost::asio::awaitable<T>> = true;
template <class T>
struct AwaitedOf {
  using type = T;
};
template <class T>
struct AwaitedOf<boost::asio::awaitable<T>> {
  using type = T;
};

template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

// Which shared value a parameter type asks for; None for a decoded argument.
template <class A>
constexpr Inject inject_of() {
  using U = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<U, std::shared_ptr<state::AppState>> || std::is_same_v<U, state::AppState>)
    return Inject::A;
  else if constexpr (std::is_same_v<U, std::shared_ptr<desktop::DesktopState>> ||
                     std::is_same_v<U, desktop::DesktopState>)
    return Inject::D;
  else if constexpr (std::is_same_v<U, desktop::deep_link::DeepLinkQueue>)
    return Inject::Q;
  else if constexpr (std::is_same_v<U, shell::Shell>)
    return Inject::H;
  else if constexpr (std::is_same_v<U, CallingWindow>)
    return Inject::W;
  else
    return Inject::None;
}

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// Whether the C++ type of a decoded parameter fits the row's key: optionality always, the JSON
// type where the table names one a C++ type can be told by.
template <class A>
constexpr bool fits(const Param& p) {
  using U = std::remove_cvref_t<A>;
  if constexpr (models::json_form::kIsOptional<U>) {
    if (!p.optional) return false;
    using V = typename U::value_type;
    return fits<V>(Param{p.key, p.type, false, p.record});
  } else {
    if (p.optional) return false;
    switch (p.type) {
      case ArgType::String:
        return std::is_same_v<U, std::string>;
      case ArgType::Boolean:
        return std::is_same_v<U, bool>;
      case ArgType::Number:
        return std::is_floating_point_v<U>;
      case ArgType::Integer:
        return std::is_integral_v<U> && std::is_signed_v<U>;
      case ArgType::UnsignedInteger:
        return std::is_integral_v<U> && std::is_unsigned_v<U> && !std::is_same_v<U, bool>;
      case ArgType::Port:
        return std::is_same_v<U, uint16_t>;
      case ArgType::StringArray:
        return std::is_same_v<U, std::vector<std::string>>;
      case ArgType::Array:
      case ArgType::RecordArray:
        return kIsVector<U> || std::is_same_v<U, nlohmann::json>;
      case ArgType::AnyJson:
        return std::is_same_v<U, nlohmann::json>;
      default:
        return true;
    }
  }
}

template <class Args, std::size_t... I>
constexpr std::size_t decoded_count(std::index_sequence<I...>) {
  return ((inject_of<std::tuple_element_t<I, Args>>() == Inject::None ? 1u : 0u) + ... + 0u);
}

template <class Args, std::size_t... I>
constexpr bool all_fit(const CommandRow& row, std::index_sequence<I...>) {
  std::size_t k = 0;
  bool ok = true;
  const auto check = [&]<class A>(std::type_identity<A>) {
    constexpr Inject inj = inject_of<A>();
    if constexpr (inj == Inject::None) {
      ok = ok && k < row.param_count && fits<A>(row.params[k]);
      ++k;
    } else {
      // The calling window reaches the application handle too.
      ok = ok && (has(row.inject, inj) || (inj == Inject::H && has(row.inject, Inject::W)));
    }
  };
  (check(std::type_identity<std::tuple_element_t<I, Args>>{}), ...);
  (void)check;
  return ok;
}

template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;

// The stored form of one parameter: a shared value taken by reference keeps a pointer; a shared
// pointer taken by const reference keeps its own copy.
template <class A>
inline constexpr bool kByPointer = std::is_lvalue_reference_v<A>&& inject_of<A>() != Inject::None &&
                                   !kIsSharedPtr<std::remove_cvref_t<A>>;
template <class A>
using Slot = std::conditional_t<kByPointer<A>, std::remove_reference_t<A>*, std::remove_cvref_t<A>>;

template <class A>
decltype(auto) unslot(Slot<A>& slot) {
  if constexpr (kByPointer<A>)
    return static_cast<A>(*slot);
  else if constexpr (std::is_lvalue_reference_v<A>)
    return static_cast<A>(slot);
  else
    return std::move(slot);
}

// One shared value, or the "state not managed" failure.
template <class A>
std::expected<Slot<A>, std::string> inject_value(const Injected& inj, std::string_view command) {
  using U = std::remove_cvref_t<A>;
  constexpr Inject kind = inject_of<A>();
  const auto missing = [&](std::string_view field) {
    return std::unexpected(state_not_managed(field, command));
  };
  if constexpr (kind == Inject::A) {
    if (!inj.state) return missing("state");
    if constexpr (std::is_same_v<U, state::AppState>)
      return inj.state.get();
    else
      return inj.state;
  } else if constexpr (kind == Inject::D) {
    if (!inj.desktop) return missing("desktop");
    if constexpr (std::is_same_v<U, desktop::DesktopState>)
      return inj.desktop.get();
    else
      return inj.desktop;
  } else if constexpr (kind == Inject::Q) {
    if (!inj.queue) return missing("queue");
    return inj.queue.get();
  } else if constexpr (kind == Inject::H) {
    if (inj.app == nullptr) return missing("app");
    return inj.app;
  } else {
    return inj.window;
  }
}

// Decodes and injects every parameter in declaration order; the first failure stops it.
template <class Args, std::size_t... I>
auto decode_all(const CommandRow& row, const Call& call, const Injected& inj, std::index_sequence<I...>)
    -> std::expected<std::tuple<Slot<std::tuple_element_t<I, Args>>...>, std::string> {
  std::tuple<std::optional<Slot<std::tuple_element_t<I, Args>>>...> slots;
  std::optional<std::string> failure;
  std::size_t k = 0;
  const auto fill = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (failure) return;
    using A = std::tuple_element_t<J, Args>;
    if constexpr (inject_of<A>() == Inject::None) {
      auto value = decode_arg<Slot<A>>(call, row.name, row.params[k++]);
      if (!value) {
        failure = std::move(value.error());
        return;
      }
      std::get<J>(slots).emplace(std::move(*value));
    } else {
      auto value = inject_value<A>(inj, row.name);
      if (!value) {
        failure = std::move(value.error());
        return;
      }
      std::get<J>(slots).emplace(std::move(*value));
    }
  };
  (fill(std::integral_constant<std::size_t, I>{}), ...);
  (void)fill;
  if (failure) return std::unexpected(std::move(*failure));
  return std::tuple<Slot<std::tuple_element_t<I, Args>>...>{std::move(*std::get<I>(slots))...};
}

template <class T>
concept HasTextJson = requires(const T& v) {
  { v.to_json() } -> std::same_as<std::string>;
};
template <class T>
concept HasTreeJson = requires(const T& v) {
  { v.to_json() } -> std::same_as<nlohmann::json>;
};

// The JSON text of a result or error value.
template <class T>
std::string to_json_text(const T& v) {
  if constexpr (HasTextJson<T>)
    return v.to_json();
  else if constexpr (HasTreeJson<T>)
    return v.to_json().dump();
  else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>)
    return v.dump();
  else
    return models::json_form::write_compact(v);
}

std::string text_json(std::string_view text);
std::string body_failed(std::string_view command, std::string_view what);

// The success value a body's result carries: the awaited value, the expected's value type.
template <class R>
struct SuccessOf {
  using type = R;
};
template <class T, class E>
struct SuccessOf<std::expected<T, E>> {
  using type = T;
};
template <class R>
using SuccessOfResult = typename SuccessOf<typename AwaitedOf<R>::type>::type;

// A success value, as JSON text or, for a binary command, as its bytes.
template <bool Binary, class T>
void resolve_value(Responder& responder, T&& value) {
  if constexpr (Binary)
    responder.resolve_bytes(std::forward<T>(value));
  else
    responder.resolve(to_json_text(value));
}

// Answers the body's outcome; a value that cannot be written is answered with the writer's text.
template <bool Binary, class R>
void answer_result(Responder& responder, R&& result) {
  using U = std::remove_cvref_t<R>;
  try {
    if constexpr (kIsExpected<U>) {
      if (!result) {
        responder.reject(to_json_text(result.error()));
      } else if constexpr (std::is_void_v<typename U::value_type>) {
        responder.resolve("null");
      } else {
        resolve_value<Binary>(responder, std::move(*result));
      }
    } else {
      resolve_value<Binary>(responder, std::forward<R>(result));
    }
  } catch (const std::exception& e) {
    responder.reject(text_json(e.what()));
  }
}

template <class F, class Args, bool Binary>
void run_sync(const F& body, const CommandRow& row, Call& call, const Injected& inj) {
  constexpr auto kSeq = std::make_index_sequence<std::tuple_size_v<Args>>{};
  auto args = decode_all<Args>(row, call, inj, kSeq);
  if (!args) {
    call.responder.reject(text_json(args.error()));
    return;
  }
  try {
    using R = typename Signature<F>::Result;
    const auto invoke = [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
      return body(unslot<std::tuple_element_t<I, Args>>(std::get<I>(*args))...);
    };
    if constexpr (std::is_void_v<R>) {
      invoke(kSeq);
      call.responder.resolve("null");
    } else {
      answer_result<Binary>(call.responder, invoke(kSeq));
    }
  } catch (const std::exception& e) {
    call.responder.reject(text_json(body_failed(row.name, e.what())));
  } catch (...) {
    call.responder.reject(text_json(body_failed(row.name, "unknown exception")));
  }
}

// The task of an async command. Body, row and call are parameters, so the coroutine frame owns
// them for as long as the task runs.
template <class F, class Args, bool Binary>
boost::asio::awaitable<void> run_async(F body, const CommandRow* row, Call call, Injected inj) {
  constexpr auto kSeq = std::make_index_sequence<std::tuple_size_v<Args>>{};
  auto args = decode_all<Args>(*row, call, inj, kSeq);
  if (!args) {
    call.responder.reject(text_json(args.error()));
    co_return;
  }
  using R = typename Signature<F>::Result;
  std::optional<std::string> failure;
  try {
    const auto invoke = [&]<std::size_t... I>(std::index_sequence<I...>)->R {
      return body(unslot<std::tuple_element_t<I, Args>>(std::get<I>(*args))...);
    };
    if constexpr (kIsAwaitable<R>) {
      using V = typename AwaitedOf<R>::type;
      if constexpr (std::is_void_v<V>) {
        co_await invoke(kSeq);
        call.responder.resolve("null");
      } else {
        answer_result<Binary>(call.responder, co_await invoke(kSeq));
      }
    } else if constexpr (std::is_void_v<R>) {
      invoke(kSeq);
      call.responder.resolve("null");
    } else {
      answer_result<Binary>(call.responder, invoke(kSeq));
    }
  } catch (const std::exception& e) {
    failure = body_failed(row->name, e.what());
  } catch (...) {
    failure = body_failed(row->name, "unknown exception");
  }
  if (failure) call.responder.reject(text_json(*failure));
}

}  // namespace detail

class Dispatcher {
 public:
  // `app` is the application handle the commands that ask for it receive; `runtime` runs the
  // async commands.
  Dispatcher(const ManagedStates& states, shell::Shell* app, boost::asio::any_io_executor runtime);

  // Takes the call when its name is a command of the table and answers it (sync: before
  // returning; async: from its task); returns false and leaves the call unanswered otherwise.
  bool invoke_handler(Call& call);

  template <CommandName Name, class F>
  void bind(F body) {
    constexpr auto index = find_command(Name.view());
    static_assert(index.has_value(), "no command of that name in the table");
    constexpr std::size_t kIndex = *index;
    constexpr const CommandRow& row = kCommands[kIndex];
    using Sig = detail::Signature<std::decay_t<F>>;
    using Args = typename Sig::Args;
    constexpr auto kSeq = std::make_index_sequence<std::tuple_size_v<Args>>{};
    static_assert(detail::decoded_count<Args>(kSeq) == row.param_count,
                  "the body takes another number of decoded arguments than the command's keys");
    static_assert(detail::all_fit<Args>(row, kSeq),
                  "a parameter of the body does not fit the command's key or shared values");
    static_assert(row.kind == Kind::Async || !detail::kIsAwaitable<typename Sig::Result>,
                  "a sync command's body runs on the main thread and may not be a coroutine");
    static_assert(!row.binary_answer || std::is_same_v<detail::SuccessOfResult<typename Sig::Result>, Bytes>,
                  "a command with a binary answer answers its bytes");
    constexpr bool kBinary = row.binary_answer;
    using Body = std::decay_t<F>;
    if constexpr (row.kind == Kind::Sync) {
      sync_arms_[kIndex] = [body = Body(std::move(body))](Call& call, const Injected& inj) {
        detail::run_sync<Body, Args, kBinary>(body, kCommands[kIndex], call, inj);
      };
    } else {
      async_arms_[kIndex] = [body = Body(std::move(body))](Call call, Injected inj) {
        return detail::run_async<Body, Args, kBinary>(body, &kCommands[kIndex], std::move(call),
                                                      std::move(inj));
      };
    }
  }

  bool bound(std::string_view name) const;

 private:
  using SyncArm = std::function<void(Call&, const Injected&)>;
  using AsyncArm = std::function<boost::asio::awaitable<void>(Call, Injected)>;

  void spawn(std::size_t index, Call call, Injected inj);

  const ManagedStates& states_;
  shell::Shell* app_;
  boost::asio::any_io_executor runtime_;
  std::array<SyncArm, kCommandCount> sync_arms_;
  std::array<AsyncArm, kCommandCount> async_arms_;
};

// Binds every body the program has; one line per area.
void bind_all(Dispatcher& dispatcher);

}  // namespace corvane::ipc
