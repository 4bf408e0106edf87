// The native menu bar: import, zoom, full screen, the product web site and the system-proxy
// bypass switch, with the platform's standard edit, hide, quit and close items, in nine
// languages. Clicks become page events ("quorvel://menu-command", "quorvel://import-requested")
// or shell actions.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "platform/shell.h"

namespace desktop_menu {

inline constexpr std::string_view kMenuCommandEvent = "quorvel://menu-command";
inline constexpr std::string_view kImportRequestedEvent = "quorvel://import-requested";
inline constexpr std::string_view kProxyItemId = "ignore-system-proxy";

// What the menu needs of the saved network settings.
struct ProxyChoice {
  bool supported = false;            // the system can bypass its proxy: the item is enabled
  bool ignore_system_proxy = false;  // the saved preference: the item is checked
};

// The network settings as the menu reads and writes them (the network module's store access).
// `save` stores the preference and returns the one saved. Both are required.
struct NetworkSettingsAccess {
  std::function<Result<ProxyChoice>()> load;
  std::function<Result<bool>(bool ignore_system_proxy)> save;
};

// The translation document for a language code: "ru", "hi", "fr", "es", "ko", "ja", "zh-TW",
// "zh-CN" select theirs; every other code (also "en", "", "zh", "en-US", "ZH-CN") English.
std::string_view translation_document(std::string_view language);
// The document's text for `key`, or "Quorvel" when the key is missing or not a string.
std::string label(const nlohmann::json &document, std::string_view key);

// The whole menu bar from a parsed translation document. Pure.
platform::Menu build_menu(const nlohmann::json &document, ProxyChoice proxy);

// The localised save-failure message of the current menu, registered at the first install and
// replaced by later ones. Thread safety: all members.
class NetworkMenuState {
 public:
  void replace(std::string save_failed_message);
  std::string save_failed_message() const;

 private:
  mutable std::mutex mutex_;
  std::string save_failed_;
};

// Builds the menu in `language` and sets it as the application's menu bar, replacing the old
// one. A failure of the settings read or of the shell leaves the earlier menu in place.
platform::Status install(platform::App &app, std::string_view language, const NetworkSettingsAccess &network);

// Command `desktop_menu_language`.
platform::Status desktop_menu_language(platform::App &app, std::string_view language,
                                       const NetworkSettingsAccess &network);

// The menu-event handler, by item id; unknown ids do nothing.
void handle_menu_event(platform::App &app, std::string_view item_id, const NetworkSettingsAccess &network);

// The proxy check item was clicked (the shell has already flipped its mark): stores the opposite
// of the saved preference, or puts the mark back and shows the save-failed message.
void toggle_network_proxy(platform::App &app, const NetworkSettingsAccess &network);

// Sets the proxy item's mark; nothing before the first install.
void sync_network_check(platform::App &app, bool checked);

}  // namespace desktop_menu
