// The command table is filled group by group, one file per owning subsystem
// (commands_<group>.cpp, each defining register_<group>_commands). A group's file joins the
// build when it exists, and its registration is called by `build_command_table`.
#pragma once

#include "lib/dispatcher.h"

namespace lib {

void register_storage_commands(CommandTable &table);
void register_diagnostics_commands(CommandTable &table);
void register_desktop_commands(CommandTable &table);
void register_network_commands(CommandTable &table);
void register_region_commands(CommandTable &table);
void register_updates_commands(CommandTable &table);
void register_auth_commands(CommandTable &table);
// The shell commands the configuration grants (commands_plugin.cpp).
void register_plugin_commands(CommandTable &table);

// Every command whose owning module is part of this build.
CommandTable build_command_table();

}  // namespace lib
