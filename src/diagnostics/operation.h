// Operations and start-up steps: the life of one piece of work as a fixed set of records.
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "diagnostics/session_log.h"
#include "error/native_error.h"

namespace diagnostics {

// One operation: a "started" record now, and exactly one end record under the same id —
// "succeeded", "failed" (with errorCode and retryable) or, when dropped unfinished, "interrupted".
// Moved, never shared; a moved-from operation records nothing.
class Operation {
 public:
  // Keeps `operation_id` unchanged when it parses as a UUID, else makes a new random one.
  static Operation start(std::string_view module, std::string_view event,
                         std::optional<std::string> operation_id = std::nullopt);

  // Records the end; call at most once. The result itself is left untouched.
  template <class T>
  void finish(const Result<T> &result) {
    if (result) {
      finish_succeeded();
    } else {
      finish_failed(result.error());
    }
  }
  void finish_succeeded();
  void finish_failed(const NativeError &error);

  const std::string &id() const { return id_; }
  bool finished() const { return finished_; }

  Operation(Operation &&other) noexcept;
  Operation &operator=(Operation &&) = delete;
  Operation(const Operation &) = delete;
  ~Operation();

 private:
  Operation(std::string id, std::string module, std::string event);
  std::uint64_t elapsed_ms() const;

  std::string id_;
  std::chrono::steady_clock::time_point started_;
  std::string module_;
  std::string event_;
  bool finished_ = false;
};

namespace detail {
template <class E>
std::string error_text(const E &error) {
  if constexpr (std::is_same_v<E, NativeError>) {
    return error.message;
  } else if constexpr (std::is_convertible_v<const E &, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { error.text(); }) {
    return std::string(error.text());
  } else if constexpr (requires { error.what(); }) {
    return std::string(error.what());
  } else {
    static_assert(
        requires { error.message; }, "a start-up step's error needs a text form");
    return std::string(error.message);
  }
}
void step_started(std::string_view stage);
void step_completed(std::string_view stage);
void step_failed(std::string_view stage, const std::string &error);
}  // namespace detail

// Runs one start-up stage between "app.startup.step_started" and "app.startup.step_completed" /
// "app.startup.step_failed" (module "app"), flushing the global log (at most 2 s) after each.
// `step` returns a std::expected<T, E>; its result is returned unchanged.
template <class Step>
auto startup_step(std::string_view stage, Step &&step) -> std::invoke_result_t<Step> {
  detail::step_started(stage);
  auto result = std::forward<Step>(step)();
  if (result) {
    detail::step_completed(stage);
  } else {
    detail::step_failed(stage, detail::error_text(result.error()));
  }
  return result;
}

}  // namespace diagnostics
