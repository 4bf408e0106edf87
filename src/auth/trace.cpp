/*
 * Keeps the flow id and stage in force for each thread and stamps them on the sign-in records. A
 * StageScope sets them through its guard, writes "started" and later the closing record;
 * destroying the guard brings back the enclosing stage. The observer is shared by all threads and
 * protected by a mutex, whereas the trace context needs no lock.
 */
#include "auth/trace.h"

#include <mutex>

#include "support/uuid.h"

namespace auth {
namespace {

thread_local std::optional<std::pair<std::string, std::string>> g_auth_trace;

std::mutex &observer_mutex() {
  static auto *mutex = new std::mutex;  // never destroyed: records may come during exit
  return *mutex;
}

AuthEventObserver &observer() {
  static auto *value = new AuthEventObserver;
  return *value;
}

}  // namespace

void set_auth_event_observer(AuthEventObserver value) {
  std::lock_guard lock(observer_mutex());
  observer() = std::move(value);
}

std::optional<std::string> current_flow_id() {
  if (!g_auth_trace) return std::nullopt;
  return g_auth_trace->first;
}

// Metadata that is not an object is replaced by an empty one, as keys cannot be added to it
// otherwise.
void auth_event(std::string_view event, nlohmann::json metadata) {
  try {
    if (!metadata.is_object()) metadata = nlohmann::json::object();
    if (g_auth_trace) {
      metadata["authFlowId"] = g_auth_trace->first;
      metadata["stage"] = g_auth_trace->second;
    }
    auto status = metadata.find("status");
    bool failed = status != metadata.end() && status->is_string() && status->get_ref<const std::string &>() == "failed";
    auto level = failed ? diagnostics::Level::error : diagnostics::Level::info;
    {
      // The observer runs with the mutex held, so it must not call auth_event or
      // set_auth_event_observer itself: std::mutex is not recursive.
      std::lock_guard lock(observer_mutex());
      if (observer()) observer()(level, event, metadata);
    }
    diagnostics::record(level, "auth", event, std::nullopt, std::move(metadata));
  } catch (...) {
    // A record that cannot be made is lost; the traced operation goes on unchanged.
  }
}

// Moving from an optional leaves it engaged, so the body must assign the new pair at once. Guards
// have to end in reverse order of creation for the right context to return.
AuthTraceGuard::AuthTraceGuard(std::string flow_id, std::string_view stage) : previous_(std::move(g_auth_trace)) {
  g_auth_trace = std::pair{std::move(flow_id), std::string(stage)};
}

AuthTraceGuard::~AuthTraceGuard() { g_auth_trace = std::move(previous_); }

namespace detail {

// Evaluated before the guard replaces the context, so an inner stage still sees the flow id of the
// outer one.
std::string resolve_flow_id(const std::optional<std::string> &flow_id) {
  if (flow_id) return *flow_id;
  if (auto current = current_flow_id()) return *current;
  return support::new_uuid_text();
}

// The guard is set up first, so the "started" record already carries this stage's name.
StageScope::StageScope(const std::optional<std::string> &flow_id, std::string_view stage)
    : guard_(resolve_flow_id(flow_id), stage), start_(std::chrono::steady_clock::now()) {
  auth_event(events::kStage, {{"status", "started"}});
}

std::int64_t StageScope::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void StageScope::close_succeeded() const {
  auth_event(events::kStage, {{"status", "succeeded"}, {"elapsedMs", elapsed_ms()}});
}

void StageScope::close_failed(const std::string &code, bool retryable) const {
  auth_event(events::kStage,
             {{"status", "failed"}, {"errorCode", code}, {"retryable", retryable}, {"elapsedMs", elapsed_ms()}});
}

void StageScope::close_summary(const models::AuthSessionSummary &summary) const {
  if (summary.error) {
    close_failed(summary.error->code, summary.error->retryable);
    return;
  }
  auth_event(events::kStage,
             {{"status", "succeeded"}, {"elapsedMs", elapsed_ms()}, {"errorCode", nullptr}, {"retryable", nullptr}});
}

}  // namespace detail
}  // namespace auth
