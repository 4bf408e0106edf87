/*
 * Runs the update manager's operations inside a diagnostics operation that starts before the
 * manager is called and finishes with its result. The manager's result goes back unchanged, and
 * the caller's hooks run between that call and the end of the record.
 */
#include "updates/update_commands.h"

#include "diagnostics/operation.h"

namespace updates {

Result<UpdateCheckResult> check_update(UpdateManager &manager, std::string_view base_url,
                                       const std::optional<std::string> &operation_id,
                                       const std::optional<std::string> &language,
                                       const std::function<void()> &invalidate_api_session) {
  auto operation = diagnostics::Operation::start("update", "update.check_update", operation_id);
  auto result = manager.check(base_url, language.value_or("en"));
  // Read after the check, because the check itself can set or clear the flag. An empty hook is
  // skipped, as calling an empty std::function throws.
  if (manager.mandatory_blocked() && invalidate_api_session) invalidate_api_session();
  operation.finish(result);
  return result;
}

VoidResult download_update(UpdateManager &manager, const UpdateHost &host,
                           const std::optional<std::string> &operation_id) {
  auto operation = diagnostics::Operation::start("update", "update.download_update", operation_id);
  auto result = manager.download(host);
  operation.finish(result);
  return result;
}

VoidResult install_update(UpdateManager &manager, const UpdateHost &host,
                          const std::optional<std::string> &operation_id,
                          const std::function<VoidResult()> &mark_session_active) {
  auto operation = diagnostics::Operation::start("update", "update.install_update", operation_id);
  auto result = manager.install(host, true);
  // Success leaves the marker alone.
  if (!result && mark_session_active) (void)mark_session_active();
  operation.finish(result);
  return result;
}

}  // namespace updates
