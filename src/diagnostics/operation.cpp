/*
 * Writes the records that mark the life of an operation or a start-up stage. An `Operation`
 * carries its id, names and start time from the "started" record to its end record, and
 * `finished_` tells the destructor whether an end is still owed. Start-up stages have no object;
 * they are plain records, each followed by a flush.
 */
#include "diagnostics/operation.h"

#include "support/uuid.h"

namespace diagnostics {

Operation::Operation(std::string id, std::string module, std::string event)
    : id_(std::move(id)),
      started_(std::chrono::steady_clock::now()),
      module_(std::move(module)),
      event_(std::move(event)) {}

Operation Operation::start(std::string_view module, std::string_view event, std::optional<std::string> operation_id) {
  // An id that is absent or not a UUID is replaced, so the caller should read the one in use from
  // `id()`.
  std::string id =
      operation_id && support::is_uuid(*operation_id) ? std::move(*operation_id) : support::new_uuid_text();
  record(Level::info, module, event, id, nlohmann::json{{"status", "started"}});
  return Operation(std::move(id), std::string(module), std::string(event));
}

// Marking the source finished keeps its destructor from recording "interrupted" for work that goes
// on in the new object.
Operation::Operation(Operation &&other) noexcept
    : id_(std::move(other.id_)),
      started_(other.started_),
      module_(std::move(other.module_)),
      event_(std::move(other.event_)),
      finished_(std::exchange(other.finished_, true)) {}

std::uint64_t Operation::elapsed_ms() const {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

void Operation::finish_succeeded() {
  record(Level::info, module_, event_, id_, nlohmann::json{{"status", "succeeded"}, {"elapsedMs", elapsed_ms()}});
  finished_ = true;
}

void Operation::finish_failed(const NativeError &error) {
  record(Level::error, module_, event_, id_,
         nlohmann::json{{"status", "failed"},
                        {"elapsedMs", elapsed_ms()},
                        {"errorCode", error.code},
                        {"retryable", error.retryable}});
  finished_ = true;
}

// Reached unfinished on an early return or an exception, for example.
Operation::~Operation() {
  if (finished_) return;
  record(Level::warn, module_, event_, id_, nlohmann::json{{"status", "interrupted"}, {"elapsedMs", elapsed_ms()}});
}

namespace detail {

// The flush comes before the stage runs, so a stage that crashes or hangs can still be identified
// from the log.
void step_started(std::string_view stage) {
  record(Level::info, "app", "app.startup.step_started", std::nullopt, nlohmann::json{{"stage", stage}});
  flush();
}

void step_completed(std::string_view stage) {
  record(Level::info, "app", "app.startup.step_completed", std::nullopt, nlohmann::json{{"stage", stage}});
  flush();
}

void step_failed(std::string_view stage, const std::string &error) {
  record(Level::error, "app", "app.startup.step_failed", std::nullopt,
         nlohmann::json{{"error", error}, {"stage", stage}});
  flush();
}

}  // namespace detail
}  // namespace diagnostics
