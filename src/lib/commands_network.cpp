// Commands of the network settings and the service region: the saved proxy choice (with the
// menu's check item kept in step), the region resolved at start-up and the service's profiles
// page.
#if QV_HAVE_NETWORK && QV_HAVE_REGION && QV_HAVE_UPDATES
#include "lib/app_state.h"
#include "lib/command_groups.h"
#include "network/network_settings.h"
#include "network/settings_store.h"
#if QV_HAVE_DESKTOP_MENU
#include "desktop_menu/desktop_menu.h"
#endif

namespace lib {

namespace {

std::shared_ptr<AppState> app_state(Call &call) { return call.state<AppState>("AppState"); }

void get_network_settings(Call &call) {
  auto state = app_state(call);
  if (!state) return;
  network::SettingsOf<storage::StorageManager> settings(*state->storage);
  call.reply(network::get_settings(settings));
}

// The value in force does not change before the next start; only the menu's mark follows.
void set_network_settings(Call &call) {
  auto ignore = call.args().boolean("ignoreSystemProxy");
  if (call.answered_argument_error()) return;
  auto state = app_state(call);
  if (!state) return;
  network::SettingsOf<storage::StorageManager> settings(*state->storage);
  auto saved = network::save_settings(settings, ignore);
#if QV_HAVE_DESKTOP_MENU
  if (saved) desktop_menu::sync_network_check(call.app(), saved->ignore_system_proxy);
#endif
  call.reply(saved);
}

void get_service_region(Call &call) {
  if (auto state = app_state(call)) call.reply_value(state->region.to_json());
}

void open_service_profiles(Call &call) {
  auto state = app_state(call);
  if (!state) return;
  call.reply(call.app().open_url(state->region.base + "/library/profiles"));
}

}  // namespace

void register_network_commands(CommandTable &table) {
  table.add("get_network_settings", Mode::Sync, get_network_settings);
  table.add("set_network_settings", Mode::Sync, set_network_settings);
  table.add("get_service_region", Mode::Sync, get_service_region);
  table.add("open_service_profiles", Mode::Sync, open_service_profiles);
}

}  // namespace lib
#else
#include "lib/command_groups.h"
namespace lib {
void register_network_commands(CommandTable &) {}
}  // namespace lib
#endif
