// Commands of the local store: storage start, profiles, the pending-logout query, the
// clean-shutdown mark before an update, the device answer and the book list.
#include <nlohmann/json.hpp>

#include "diagnostics/operation.h"
#include "lib/app_state.h"
#include "lib/command_groups.h"
#include "models/records.h"
#include "support/build_identity.h"
#if QV_HAVE_AUTH
#include "auth/device_metadata.h"
#endif
#if QV_HAVE_REPOSITORY
#include "repository/repository.h"
#endif

namespace lib {

namespace {

// Reads the AppState; without it the bridge's own error has been answered.
std::shared_ptr<AppState> app_state(Call &call) { return call.state<AppState>("AppState"); }

// Both early returns leave without replying, because the failed check has already answered:
// answered_argument_error sends the argument's text and app_state sends the bridge's error. A
// second reply here would break the rule of one answer per call.
void initialize_storage(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  auto state = app_state(call);
  if (!state) return;
  // Started only once the arguments and the state are known to be good, so a refused call opens no
  // operation. From here the path has no early return, and finish receives success and failure
  // alike before the page gets the same result.
  auto operation = diagnostics::Operation::start("app", "app.initialize_storage", operation_id);
  auto result = state->storage->initialize();
  operation.finish(result);
  call.reply(result);
}

// Reads no argument, so it makes no argument check of its own; run_guarded in the dispatcher has
// already refused a payload that is not an object. There is no else branch because a null state
// has been answered by app_state.
void list_profiles(Call &call) {
  if (auto state = app_state(call)) call.reply(state->storage->list_profiles());
}

void create_account_profile(Call &call) {
  auto account_id = call.args().text("accountId");
  auto display_name = call.args().optional_text("displayName");
  if (call.answered_argument_error()) return;
  auto state = app_state(call);
  if (!state) return;
  // This view points into the text held by display_name, which must therefore stay alive until the
  // storage call returns. A missing displayName stays nullopt, so the storage can tell it from a
  // given one.
  std::optional<std::string_view> name;
  if (display_name) name = *display_name;
  call.reply(state->storage->create_account_profile(account_id, name));
}

// The API session is invalidated before the switch and, when it succeeded, again after it: a
// page that raced the switch sees a generation it does not hold either way.
void switch_profile(Call &call) {
  auto profile_id = call.args().text("profileId");
  if (call.answered_argument_error()) return;
  auto state = app_state(call);
  if (!state) return;
  // Runs before the outcome is known, so a switch that fails has still invalidated the session
  // once, while a successful one does so twice.
  state->invalidate_api_session(call.app());
  auto result = state->storage->switch_profile(profile_id);
  if (result) state->invalidate_api_session(call.app());
  call.reply(result);
}

void get_current_profile(Call &call) {
  if (auto state = app_state(call)) call.reply(state->storage->current_profile());
}

// Keeps two cases apart for the page: a setting that could not be read is answered as an error,
// while one that was never stored is answered as JSON null.
void get_pending_logout(Call &call) {
  auto state = app_state(call);
  if (!state) return;
  auto setting = state->storage->load_app_setting(storage::kPendingLogoutKey);
  if (!setting) {
    call.reply_error(setting.error());
    return;
  }
  // The stored value goes out as its own JSON text. The replace handler puts a substitute
  // character in place of invalid UTF-8, where the default handler of dump would throw and the
  // page would get a failure text instead of the setting.
  call.reply_json(setting->value_or(nullptr).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Follows the same steps as initialize_storage, with the work itself done by
// prepare_for_update_inner on the state.
void prepare_for_update(Call &call) {
  auto operation_id = call.args().optional_text("operationId");
  if (call.answered_argument_error()) return;
  auto state = app_state(call);
  if (!state) return;
  auto operation = diagnostics::Operation::start("update", "update.prepare_for_update", operation_id);
  auto result = prepare_for_update_inner(*state);
  operation.finish(result);
  call.reply(result);
}

#if QV_HAVE_AUTH
// Members in ascending key order: arch, deviceId, osType, osVersion, version.
void get_telemetry_device(Call &call) {
  auto state = app_state(call);
  if (!state) return;
  auto device_id = state->storage->device_id();
  if (!device_id) {
    call.reply_error(device_id.error());
    return;
  }
  // nlohmann::json keeps its members sorted by key, so the order written here does not matter:
  // deviceId is listed first, yet arch comes first in the text. An ordered_json would keep the
  // written order and change the answer.
  nlohmann::json answer = {{"deviceId", *device_id},
                           {"version", build_identity::kVersion},
                           {"osType", build_identity::kOs},
                           {"osVersion", auth::os_version()},
                           {"arch", build_identity::kArch}};
  call.reply_json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
#endif

#if QV_HAVE_REPOSITORY
// All four arguments are read before the one check, since a failed read is remembered by the
// reader and not thrown. None of the values may be used before that check has passed.
void list_books(Call &call) {
  auto &args = call.args();
  auto search = args.optional_text("search");
  auto recent = args.boolean("recent");
  auto offset = args.u32("offset");
  auto limit = args.u32("limit");
  if (call.answered_argument_error()) return;
  if (auto state = app_state(call)) call.reply(repository::list_books(*state->storage, search, recent, offset, limit));
}

// Checks only that the id could be read as text; what happens for an id without a book is decided
// by the repository, whose result is answered as it is.
void mark_book_opened(Call &call) {
  auto local_book_id = call.args().text("localBookId");
  if (call.answered_argument_error()) return;
  if (auto state = app_state(call)) call.reply(repository::mark_book_opened(*state->storage, local_book_id));
}

void rename_book(Call &call) {
  auto local_book_id = call.args().text("localBookId");
  auto title = call.args().text("title");
  if (call.answered_argument_error()) return;
  if (auto state = app_state(call)) call.reply(repository::rename_book(*state->storage, local_book_id, title));
}

void delete_book(Call &call) {
  auto local_book_id = call.args().text("localBookId");
  if (call.answered_argument_error()) return;
  if (auto state = app_state(call)) call.reply(repository::delete_book(*state->storage, local_book_id));
}

// Takes the same id as delete_book but calls a different repository operation, so the two commands
// must not be merged or swapped.
void delete_local_book_copy(Call &call) {
  auto local_book_id = call.args().text("localBookId");
  if (call.answered_argument_error()) return;
  if (auto state = app_state(call)) call.reply(repository::delete_local_copy(*state->storage, local_book_id));
}
#endif

}  // namespace

// The names are the ones the page calls, so changing one breaks its callers. Mode::Sync runs each
// wrapper on the thread that delivered the call, which stays occupied until the storage work ends.
// Adding a name twice keeps the first entry.
void register_storage_commands(CommandTable &table) {
  table.add("initialize_storage", Mode::Sync, initialize_storage);
  table.add("list_profiles", Mode::Sync, list_profiles);
  table.add("create_account_profile", Mode::Sync, create_account_profile);
  table.add("switch_profile", Mode::Sync, switch_profile);
  table.add("get_current_profile", Mode::Sync, get_current_profile);
  table.add("get_pending_logout", Mode::Sync, get_pending_logout);
  table.add("prepare_for_update", Mode::Sync, prepare_for_update);
#if QV_HAVE_AUTH
  // The condition must match the one around the wrapper's definition, or the build fails on an
  // undeclared name. Without it the command is simply unknown to the table.
  table.add("get_telemetry_device", Mode::Sync, get_telemetry_device);
#endif
#if QV_HAVE_REPOSITORY
  table.add("list_books", Mode::Sync, list_books);
  table.add("mark_book_opened", Mode::Sync, mark_book_opened);
  table.add("rename_book", Mode::Sync, rename_book);
  table.add("delete_book", Mode::Sync, delete_book);
  table.add("delete_local_book_copy", Mode::Sync, delete_local_book_copy);
#endif
}

}  // namespace lib
