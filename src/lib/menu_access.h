// The native menu's access to the saved network settings, over the store of AppState.
#pragma once

#include "desktop_menu/desktop_menu.h"
#include "platform/shell.h"

namespace lib {

// Reads and saves through the AppState registered with `app`; before it exists both fail.
desktop_menu::NetworkSettingsAccess menu_network_access(platform::App &app);

}  // namespace lib
