// Commands of the session log: the page's log batches, the log status, the exit hand-shake's
// answer, export and feedback archives, and opening the log directory.
#include "diagnostics/batch.h"
#include "diagnostics/exit_handshake.h"
#include "diagnostics/export.h"
#include "diagnostics/session_log.h"
#include "lib/command_groups.h"
#include "lib/host.h"

namespace lib {

namespace {

// Shared by both archive commands as the answer when their pool work ends without a result.
NativeError export_failed() { return NativeError::make("LOG_EXPORT_FAILED", diagnostics::kLogErrorMessage); }

void finish_diagnostic_shutdown(Call &call) {
  diagnostics::finish_diagnostic_shutdown();
  // The answer is sent only after the shutdown step has returned.
  call.reply_null();
}

void append_diagnostic_logs(Call &call) {
  auto &args = call.args();
  std::optional<std::vector<diagnostics::Entry>> entries;
  // A missing key is recorded by required_member() itself, so reject() below is left for a member
  // that is present but cannot be read as entries.
  if (args.required_member("entries")) {
    // The entries are read from the payload text, not from the member already parsed by args.
    entries = diagnostics::entries_from_payload(call.payload_json(), "entries");
    if (!entries) args.reject("entries", "a sequence of log entries");
  }
  auto dropped = args.optional_u64("dropped");
  if (call.answered_argument_error()) return;
  auto log = call.state<diagnostics::Diagnostics>("Diagnostics");
  if (!log) return;
  // Dereferencing entries relies on the check above: whenever it is empty, one of the two branches
  // has recorded an error and the handler has returned. An absent or null dropped counts as 0.
  call.reply(log->append(std::move(*entries), dropped.value_or(0)));
}

void get_diagnostic_log_status(Call &call) {
  if (auto log = call.state<diagnostics::Diagnostics>("Diagnostics")) call.reply_value(log->status().to_json());
}

// Asynchronous: the archive is made on the blocking pool (the save dialog is waited for there)
// and answered from there.
void export_diagnostic_logs(Call &call) {
  auto log = call.state<diagnostics::Diagnostics>("Diagnostics");
  auto host = log ? call.state<DiagnosticsHost>("DiagnosticsHost") : nullptr;
  if (!host) return;
  // log and host are captured by value, so both stay alive for work that outlasts this handler.
  reply_blocking(
      call, [log, host] { return diagnostics::export_diagnostic_logs(host->host, *log); }, export_failed());
}

void prepare_feedback_diagnostic_logs(Call &call) {
  auto log = call.state<diagnostics::Diagnostics>("Diagnostics");
  if (!log) return;
  // The archive is answered as raw bytes, which is why this call passes its own answering function
  // while the export does without one.
  reply_blocking(
      call, [log] { return diagnostics::feedback_archive(*log); }, export_failed(),
      [](Call &answering, Result<std::vector<std::uint8_t>> &archive) {
        if (!archive) {
          answering.reply_error(archive.error());
          return;
        }
        answering.reply_bytes(std::move(*archive));
      });
}

void open_diagnostic_log_directory(Call &call) {
  auto log = call.state<diagnostics::Diagnostics>("Diagnostics");
  // The host is looked up only once the log is found, so a failed first lookup is not followed by
  // a second.
  auto host = log ? call.state<DiagnosticsHost>("DiagnosticsHost") : nullptr;
  if (!host) return;
  call.reply(diagnostics::open_diagnostic_log_directory(host->host, log->log_directory()));
}

}  // namespace

// The two Async entries are the ones that answer through reply_blocking; the others reply before
// their handler returns.
void register_diagnostics_commands(CommandTable &table) {
  table.add("finish_diagnostic_shutdown", Mode::Sync, finish_diagnostic_shutdown);
  table.add("append_diagnostic_logs", Mode::Sync, append_diagnostic_logs);
  table.add("get_diagnostic_log_status", Mode::Sync, get_diagnostic_log_status);
  table.add("export_diagnostic_logs", Mode::Async, export_diagnostic_logs);
  table.add("prepare_feedback_diagnostic_logs", Mode::Async, prepare_feedback_diagnostic_logs);
  table.add("open_diagnostic_log_directory", Mode::Sync, open_diagnostic_log_directory);
}

}  // namespace lib
