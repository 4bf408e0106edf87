/*
 * Builds the command table by passing one fresh table through each group's registration; the first
 * three groups are unconditional, the others depend on the build's QV_HAVE_COMMANDS switches.
 */
#include "lib/command_groups.h"

namespace lib {

CommandTable build_command_table() {
  CommandTable table;
  register_storage_commands(table);
  register_diagnostics_commands(table);
  register_desktop_commands(table);
#if QV_HAVE_COMMANDS_NETWORK
  register_network_commands(table);
#endif
#if QV_HAVE_COMMANDS_REGION
  register_region_commands(table);
#endif
#if QV_HAVE_COMMANDS_UPDATES
  register_updates_commands(table);
#endif
#if QV_HAVE_COMMANDS_AUTH
  register_auth_commands(table);
#endif
#if QV_HAVE_COMMANDS_PLUGIN
  register_plugin_commands(table);
#endif
  return table;
}

}  // namespace lib
