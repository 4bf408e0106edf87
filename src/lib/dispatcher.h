// The command dispatcher: one table of commands by name. It refuses calls from windows other
// than "main", finds the command, and runs its wrapper on the calling thread (sync) or as one
// task on the async run time (async). A wrapper reads its arguments through `Call::args` and
// answers exactly once through the Call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "lib/arguments.h"
#include "platform/shell.h"

namespace lib {

inline constexpr std::string_view kMainWindowOnly = "App commands are only available to the main window";

enum class Mode { Sync, Async };

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A result value as JSON: records through their `to_json`, an absent optional as null.
template <class T>
nlohmann::ordered_json answer_json(const T &value) {
  if constexpr (is_optional<T>::value) {
    return value ? answer_json(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else {
    return nlohmann::ordered_json(value);
  }
}
}  // namespace detail

// One call as a wrapper sees it. Not thread-safe: it belongs to the wrapper that runs it (and,
// for an asynchronous command, to the blocking work it hands itself to: see reply_blocking).
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(platform::App &app, platform::Invoke invoke) : app_(app), invoke_(std::move(invoke)) {}

  platform::App &app() { return app_; }
  const std::string &command() const { return invoke_.command; }
  const std::string &window_label() const { return invoke_.window_label; }
  // The payload as the bridge delivered it, for readers that must see the text itself.
  const std::string &payload_json() const { return invoke_.payload_json; }
  // The calling window, or null when it no longer exists.
  std::shared_ptr<platform::Window> window() { return app_.window(invoke_.window_label); }

  // The payload's reader, made on first use (so an async command parses inside its task).
  Arguments &args();
  // When an argument failed: answers its text and returns true.
  bool answered_argument_error();

  // Managed state of type T; when none is registered, answers the bridge's own error and
  // returns null.
  template <class T>
  std::shared_ptr<T> state(std::string_view name) {
    auto found = app_.state().get<T>();
    if (!found) reply_text("state " + std::string(name) + " is not registered for command " + invoke_.command);
    return found;
  }

  // Answers. Each returns false when the reply had already been answered.
  bool reply_json(std::string json_text) { return invoke_.reply.resolve_json(std::move(json_text)); }
  bool reply_value(const nlohmann::ordered_json &value);
  bool reply_null() { return reply_json("null"); }
  bool reply_bytes(std::vector<std::uint8_t> bytes) { return invoke_.reply.resolve_bytes(std::move(bytes)); }
  bool reply_error(const NativeError &error) { return invoke_.reply.reject(error.to_json_text()); }
  bool reply_text(const std::string &message) { return invoke_.reply.reject_text(message); }
  bool answered() const { return invoke_.reply.answered(); }

  // A NativeError-form result: the value's JSON (through `to_json`) or the error object.
  template <class T>
  bool reply(const Result<T> &result) {
    if (!result) return reply_error(result.error());
    if constexpr (std::is_void_v<T>) {
      return reply_null();
    } else {
      return reply_value(detail::answer_json(*result));
    }
  }
  // A plain-text-form result.
  template <class T>
  bool reply(const platform::Expected<T> &result) {
    if (!result) return reply_text(result.error());
    if constexpr (std::is_void_v<T>) {
      return reply_null();
    } else {
      return reply_value(detail::answer_json(*result));
    }
  }

 private:
  platform::App &app_;
  platform::Invoke invoke_;
  std::unique_ptr<Arguments> args_;
};

namespace detail {
// A success answered the way `Call::reply` does.
struct ReplyResult {
  template <class R>
  void operator()(Call &call, const R &result) const {
    call.reply(result);
  }
};

// The answer a blocking work owes: `answer` gives its result; when the work threw or was
// dropped unrun (the run time shut down), the last owner's end answers `lost` instead.
template <class Answer>
struct PendingAnswer {
  PendingAnswer(std::shared_ptr<Call> owner, NativeError lost_error, Answer answering)
      : call(std::move(owner)), lost(std::move(lost_error)), answer(std::move(answering)) {}
  PendingAnswer(const PendingAnswer &) = delete;
  PendingAnswer &operator=(const PendingAnswer &) = delete;
  ~PendingAnswer() {
    if (!call->answered()) call->reply_error(lost);
  }

  std::shared_ptr<Call> call;
  NativeError lost;
  Answer answer;
};
}  // namespace detail

// For the body of an asynchronous command: runs `work` (which returns a Result) on the blocking
// pool and answers its result from there when it ends, through `answer(call, result)` (by
// default `call.reply(result)`). The command's task returns at once: no worker of the run time
// waits for the work, however long it takes. A work that throws, or that the run time drops
// unrun, answers `lost`. Whatever happens the call is answered once. Use the Call no more after
// this: it belongs to the work now.
template <class Work, class Answer = detail::ReplyResult>
void reply_blocking(Call &call, Work work, NativeError lost, Answer answer = {}) {
  auto owner = call.weak_from_this().lock();
  if (!owner) {
    // A Call the dispatcher's task does not own (a synchronous run): wait for the work here.
    std::optional<std::invoke_result_t<Work>> result;
    try {
      result.emplace(call.app().runtime().spawn_blocking(std::move(work)).get());
    } catch (...) {
    }
    if (result) {
      answer(call, *result);
    } else {
      call.reply_error(lost);
    }
    return;
  }
  auto pending = std::make_shared<detail::PendingAnswer<Answer>>(std::move(owner), std::move(lost), std::move(answer));
  auto body = std::make_shared<Work>(std::move(work));
  call.app().runtime().spawn_blocking_detached([pending, body] {
    auto result = (*body)();
    pending->answer(*pending->call, result);
  });
}

using CommandBody = std::function<void(Call &)>;

struct CommandSpec {
  std::string name;
  Mode mode = Mode::Sync;
  CommandBody body;
};

// Filled once before the application starts, then only read: safe from several threads after.
class CommandTable {
 public:
  // Adds a command; returns false (and keeps the first) when the name is taken.
  bool add(std::string name, Mode mode, CommandBody body);
  const CommandSpec *find(std::string_view name) const;
  std::vector<std::string> names() const;

  // The bridge's handler: window check, dispatch, sync or async run. Returns false only for a
  // name the table does not hold (the shell answers its own error then).
  bool handle(platform::App &app, platform::Invoke &invoke) const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

}  // namespace lib
