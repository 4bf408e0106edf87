/*
 * Makes the load and save callbacks with which the native menu reads and changes the proxy choice.
 * Both look AppState up at each call, so they can be made before it is registered. The settings
 * adapter is built anew per call over the state's storage, which the local `state` keeps alive
 * meanwhile.
 */
#include "lib/menu_access.h"

#include "lib/app_state.h"
#include "network/network_settings.h"
#include "network/settings_store.h"

namespace lib {

namespace {

NativeError state_missing() { return NativeError::make("STORAGE_INIT_FAILED", "The application state is not ready."); }

}  // namespace

desktop_menu::NetworkSettingsAccess menu_network_access(platform::App &app) {
  desktop_menu::NetworkSettingsAccess access;
  access.load = [&app]() -> Result<desktop_menu::ProxyChoice> {
    auto state = app.state().get<AppState>();
    if (!state) return std::unexpected(state_missing());
    network::SettingsOf<storage::StorageManager> settings(*state->storage);
    auto current = network::get_settings(settings);
    if (!current) return std::unexpected(current.error());
    return desktop_menu::ProxyChoice{current->supported, current->ignore_system_proxy};
  };
  access.save = [&app](bool ignore_system_proxy) -> Result<bool> {
    auto state = app.state().get<AppState>();
    if (!state) return std::unexpected(state_missing());
    network::SettingsOf<storage::StorageManager> settings(*state->storage);
    auto saved = network::save_settings(settings, ignore_system_proxy);
    if (!saved) return std::unexpected(saved.error());
    // The answer comes from the settings the save returned, not from the argument.
    return saved->ignore_system_proxy;
  };
  return access;
}

}  // namespace lib
