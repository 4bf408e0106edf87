// Commands of the update manager: the check, the verified download with its progress events and
// the installation with its restart. All three are asynchronous: the work runs on the blocking
// pool and answers from there; no worker waits for it.
#include "lib/command_groups.h"

#if QV_HAVE_UPDATES && QV_HAVE_REGION
#include "lib/app_state.h"
#include "updates/package_install.h"
#include "updates/update_commands.h"

namespace lib {

namespace {

updates::UpdateHost update_host(platform::App &app, const std::filesystem::path &install_root) {
  updates::UpdateHost host;
  host.emit_progress = [&app](const updates::DownloadProgress &progress) {
    (void)app.emit(updates::kDownloadProgressEvent, progress.to_json().dump());
  };
  host.request_restart = [&app, install_root] {
    if (updates::restart_after_exit(install_root, {})) app.request_exit(0);
  };
  return host;
}

// Runs `work` on the blocking pool and answers its result from there; a work that throws
// answers `lost_code` with the exception's text, one that could not run with the run time's.
template <class Work>
void answer_blocking(Call &call, Work work, const char *lost_code) {
  using ResultType = std::invoke_result_t<Work>;
  reply_blocking(
      call,
      [work = std::move(work), lost_code]() -> ResultType {
        try {
          return work();
        } catch (const std::exception &error) {
          return std::unexpected(NativeError::make(lost_code, error.what()));
        }
      },
      NativeError::make(lost_code, "The update task could not be run."));
}

void check_update(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  auto language = call.args().optional_text("language");
  if (call.answered_argument_error()) return;
  auto state = call.state<AppState>("AppState");
  if (!state) return;
  platform::App &app = call.app();
  answer_blocking(
      call,
      [state, &app, operation_id, language] {
        return updates::check_update(state->updates, state->region.base, operation_id, language,
                                     [state, &app] { state->invalidate_api_session(app); });
      },
      updates::codes::kCheckFailed);
}

void download_update(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  auto state = call.state<AppState>("AppState");
  if (!state) return;
  auto host = update_host(call.app(), state->updates.updater().settings().install.root);
  answer_blocking(
      call, [state, host, operation_id] { return updates::download_update(state->updates, host, operation_id); },
      updates::codes::kDownloadFailed);
}

void install_update(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  auto state = call.state<AppState>("AppState");
  if (!state) return;
  auto host = update_host(call.app(), state->updates.updater().settings().install.root);
  answer_blocking(
      call,
      [state, host, operation_id] {
        return updates::install_update(state->updates, host, operation_id,
                                       [state] { return state->storage->mark_session_active(); });
      },
      updates::codes::kInstallFailed);
}

}  // namespace

void register_updates_commands(CommandTable &table) {
  table.add("check_update", Mode::Async, check_update);
  table.add("download_update", Mode::Async, download_update);
  table.add("install_update", Mode::Async, install_update);
}

}  // namespace lib
#else
namespace lib {
// Without the region the state has no update manager, and the commands are not offered.
void register_updates_commands(CommandTable &) {}
}  // namespace lib
#endif
