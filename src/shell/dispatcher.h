// The command dispatcher: one table of every command, its mode, its
// declared parameters and its operation.
//
// A binding reads its parameters in declaration order and stops at the
// first refusal; it then calls the operation and writes its result. The
// refusal texts are the ones the page relies on:
//   "invalid args `K` for command `C`: command C missing required key K"
//   "invalid args `K` for command `C`: <reader's refusal>"
//   "invalid args `K` for command `C`: `F` is N bytes long; ... may be at most M bytes" (arg_limits.h)
//   "invalid args `K` for command `C`: command C expected a value for key K but the IPC call used a bytes payload"
//   "state not managed for field `K` on command `C`. You must call `.manage()` before using this command"
//   "JSON error: <writer's message>"
// A name not in the table is left to the host, which answers
// "Command <name> not found".
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/result.h"
#include "records/record.h"
#include "shell/arg_limits.h"
#include "shell/app_handle.h"
#include "shell/call.h"

namespace kw::shell {

enum class Mode { Sync, Async };

struct CallContext {
  AppHandle& app;
  std::string_view command;
  const Payload& payload;
};

// Parameter declarations -------------------------------------------------

struct AppParam {
  using type = AppHandle&;
  Result<AppHandle*, std::string> read(const CallContext& c) const { return &c.app; }
};

template <class S>
struct StateParam {
  using type = S&;
  std::string_view key;
  Result<S*, std::string> read(const CallContext& c) const {
    if (S* s = c.app.template try_state<S>()) return s;
    return err(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        c.command));
  }
};

template <class T>
struct ArgParam {
  using type = T;
  std::string_view key;
  Result<T, std::string> read(const CallContext& c) const {
    auto refuse = [&](std::string_view cause) {
      return err(fmt::format("invalid args `{}` for command `{}`: {}", key, c.command, cause));
    };
    const auto* value = std::get_if<json::Value>(&c.payload);
    if (!value) {
      return refuse(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                c.command, key));
    }
    if (value->is_object()) {
      for (const auto& repeated : value->as_object().repeated()) {
        if (repeated == key) return refuse(fmt::format("duplicate field `{}`", key));
      }
    }
    const json::Value* found = value->get(key);
    if (!found) {
      if constexpr (records::is_optional<T>::value) return T{};
      return refuse(fmt::format("command {} missing required key {}", c.command, key));
    }
    if (auto over = oversized_text(key, *found)) return refuse(*over);
    auto decoded = records::Kind<T>::from_value(*found);
    if (!decoded) return refuse(decoded.error().message);
    return std::move(decoded).value();
  }
};

inline AppParam app() { return {}; }
template <class S>
StateParam<S> state(std::string_view key) {
  return {key};
}
template <class T>
ArgParam<T> arg(std::string_view key) {
  return {key};
}

// Result writing -----------------------------------------------------------

template <class R>
void answer_value(Responder& r, const R& value) {
  r.ok_json(records::to_json_text(value));
}

template <class R>
void answer(Responder& r, Result<R, std::string>&& result) {
  if (!result) return r.fail(std::move(result).error());
  if constexpr (std::is_void_v<R>) r.ok_json("null");
  else answer_value(r, result.value());
}

// Bindings -----------------------------------------------------------------

struct Binding {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::function<void(const CallContext&, Responder&)> run;
  // Asynchronous calls of bindings that name the same group run one at a
  // time, in the order the host delivered them; empty: no ordering.
  std::string_view order_group;
  // The argument keys the command reads, in declaration order; an optional
  // one ends with "?".
  std::vector<std::string> arg_keys;
  // The largest call body its arguments can hold (arg_limits.h).
  size_t body_cap = kCallBodyBytes;
};

namespace detail {

template <class P>
using Stored = std::conditional_t<std::is_reference_v<typename P::type>,
                                  std::remove_reference_t<typename P::type>*, typename P::type>;

template <class P>
decltype(auto) unwrap(Stored<P>& v) {
  if constexpr (std::is_reference_v<typename P::type>) return *v;
  else return std::move(v);
}

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class Op, class... P, size_t... I>
void run_binding(const Op& op, const std::tuple<P...>& params, const CallContext& c, Responder& r,
                 std::index_sequence<I...>) {
  std::tuple<std::optional<Stored<P>>...> values;
  std::string refusal;
  bool all_read = ([&] {
    auto v = std::get<I>(params).read(c);
    if (!v) {
      refusal = std::move(v).error();
      return false;
    }
    std::get<I>(values).emplace(std::move(v).value());
    return true;
  }() && ...);
  if (!all_read) return r.fail(std::move(refusal));
  using Ret = decltype(op(unwrap<P>(*std::get<I>(values))...));
  if constexpr (IsResult<Ret>::value) {
    answer(r, op(unwrap<P>(*std::get<I>(values))...));
  } else if constexpr (std::is_void_v<Ret>) {
    op(unwrap<P>(*std::get<I>(values))...);
    r.ok_json("null");
  } else {
    answer_value(r, op(unwrap<P>(*std::get<I>(values))...));
  }
}

template <class P>
void add_arg_key(std::vector<std::string>& keys, const P&) {}

template <class T>
void add_arg_key(std::vector<std::string>& keys, const ArgParam<T>& p) {
  keys.push_back(std::string(p.key) + (records::is_optional<T>::value ? "?" : ""));
}

template <class P>
size_t arg_body_bytes(const P&) {
  return 0;
}

template <class T>
size_t arg_body_bytes(const ArgParam<T>& p) {
  return p.key.size() + 4 + argument_body_bytes<T>(p.key);
}

}  // namespace detail

// Declares a command: its name, mode, operation and parameters in order.
template <class Op, class... P>
Binding command(std::string_view name, Mode mode, Op op, P... params) {
  std::vector<std::string> keys;
  (detail::add_arg_key(keys, params), ...);
  size_t body_cap = std::min(kCallBodyBytes + (detail::arg_body_bytes(params) + ... + 0), kFileBodyCap);
  return Binding{name, mode, [op = std::move(op), params = std::tuple<P...>(std::move(params)...)](
                                 const CallContext& c, Responder& r) {
                   detail::run_binding(op, params, c, r, std::index_sequence_for<P...>{});
                 },
                 {}, std::move(keys), body_cap};
}

// Puts an asynchronous binding into an order group (see Binding).
inline Binding in_order(std::string_view group, Binding b) {
  b.order_group = group;
  return b;
}

// The command table -------------------------------------------------------

// One FIFO per order group, drained by one task at a time. The draining
// task keeps the queues alive, even past the dispatcher.
class OrderedQueues : public std::enable_shared_from_this<OrderedQueues> {
 public:
  void submit(AppHandle& app, std::string_view group, std::function<void()> job);

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    bool draining = false;
  };
  void drain(const std::string& group);

  std::mutex mutex_;
  std::map<std::string, Queue, std::less<>> queues_;  // guarded by mutex_
};

class Dispatcher {
 public:
  void add(Binding b);
  // Handles a call; false for an unknown name, leaving the call (and its
  // answer) with the host, which answers command_not_found_text().
  bool invoke(AppHandle& app, Call& call) const;
  // As invoke(), but never holds up the delivering thread: a synchronous
  // command runs as a task of its own, so a host that reads its calls one
  // after another goes on reading while it works. Asynchronous commands are
  // queued here as invoke() queues them, so order groups keep the order of
  // delivery.
  bool invoke_off_thread(AppHandle& app, Call& call) const;
  const Binding* find(std::string_view name) const;
  std::vector<std::string_view> names() const;
  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  // Runs the call as a task, in its order group when it has one.
  void queue_call(const Binding& b, AppHandle& app, Call& call) const;

  std::vector<Binding> bindings_;  // sorted by name
  std::shared_ptr<OrderedQueues> ordered_ = std::make_shared<OrderedQueues>();
};

// The host's answer for a name no binding has.
std::string command_not_found_text(std::string_view name);

}  // namespace kw::shell
