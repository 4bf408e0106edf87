// Network settings: the user's choice to bypass the system proxy, fixed once per run at start-up
// (`initialize`), and the webview's network configuration that follows from it.
//
// `IGNORE_PROXY` is the process-wide set-once cell `support::http::proxy_bypass()`: every HTTP
// client of `support/http_client.h` with the default policy reads it, so no client can forget.
// A saved change takes effect at the next start.
//
// Linux: the bypass is supported wherever the webview can be given a proxy of its own. With
// WebKitGTK 4.1 (2.33 and later; this build needs it) the website data manager always takes a
// custom SOCKS5 proxy, so `platform_supported` is true; the check stays a parameter so that the
// unsupported paths can be tested.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "error/native_error.h"
#include "network/direct_proxy.h"
#include "network/settings_store.h"
#include "platform/shell.h"
#include "support/http_client.h"

namespace network {

namespace codes {
// No longer raised: a saved value that is not a boolean reads as false (see saved_preference).
inline constexpr const char *kSettingsInvalid = "NETWORK_SETTINGS_INVALID";
inline constexpr const char *kAlreadyInitialized = "NETWORK_ALREADY_INITIALIZED";
inline constexpr const char *kProxyUnsupported = "NETWORK_PROXY_UNSUPPORTED";
inline constexpr const char *kCorsSetupFailed = "NETWORK_CORS_SETUP_FAILED";
inline constexpr const char *kProxySetupFailed = "NETWORK_PROXY_SETUP_FAILED";
}  // namespace codes

inline constexpr std::string_view kIgnoreSystemProxyKey = "network.ignoreSystemProxy";
inline constexpr std::string_view kUnsupportedReason = "platformUnsupported";
inline constexpr const char *kCorsPatterns[] = {"http://*/*", "https://*/*"};

struct NetworkSettings {
  bool ignore_system_proxy = false;            // the saved preference
  bool effective_ignore_system_proxy = false;  // in force in this run
  bool supported = false;
  std::optional<std::string> unsupported_reason;  // "platformUnsupported" when not supported

  // {"ignoreSystemProxy", "effectiveIgnoreSystemProxy", "supported", "unsupportedReason"}.
  nlohmann::ordered_json to_json() const;
  bool operator==(const NetworkSettings &) const = default;
};

using ProxyBypass = support::http::ProxyBypass;
using SupportCheck = std::function<bool()>;

// IGNORE_PROXY: the process's cell.
inline ProxyBypass &ignore_proxy() { return support::http::proxy_bypass(); }
// True exactly when IGNORE_PROXY is set and true.
inline bool bypass_in_force() { return ignore_proxy().in_force(); }
// The proxy policy of a client that must follow the bypass (the HTTP client's default).
inline support::http::ProxyPolicy client_proxy_policy() { return support::http::ProxyPolicy::follow_bypass; }

// Linux: true (see above).
bool platform_supported();

// The saved preference, the one reader of it for every caller (start-up, the menu, the
// commands): absent is false; a value that is not a JSON boolean (written by something else)
// reads as false too, so that it can stop neither the start nor the menu, and the first such
// read of the process warns once on the session log ("network.settings.invalid") and on
// standard error; saving a new value repairs it. Store errors unchanged.
Result<bool> saved_preference(SettingsStore &store);
// Tests: the next non-boolean read warns again.
void reset_invalid_preference_warning_for_tests();

// The start-up step "network.initialize": sets `cell` to saved preference AND supported.
// NETWORK_ALREADY_INITIALIZED when the cell was set before; store errors unchanged.
VoidResult initialize(SettingsStore &store, ProxyBypass &cell = ignore_proxy(),
                      const SupportCheck &supported = platform_supported);

Result<NetworkSettings> get_settings(SettingsStore &store, const ProxyBypass &cell = ignore_proxy(),
                                     const SupportCheck &supported = platform_supported);

// Saves the preference (true refused with NETWORK_PROXY_UNSUPPORTED where unsupported; nothing
// stored then) and returns the settings after saving.
Result<NetworkSettings> save_settings(SettingsStore &store, bool ignore_system_proxy,
                                      const ProxyBypass &cell = ignore_proxy(),
                                      const SupportCheck &supported = platform_supported);

// The webview's network configuration and the relay behind it.
struct WebviewNetworkSetup {
  platform::WebviewNetworkConfig config;
  std::shared_ptr<direct_proxy::Relay> relay;  // set while the bypass is in force; keep it for the run
};

// Builds the main webview's network configuration. It always turns the page's cross-origin
// checks off for every http and https origin. While the bypass is in force it starts the
// loopback relay on `relay_executor` with credentials made for this run and points the webview
// at it ("socks5://user:password@127.0.0.1:PORT"). Must run on the main thread
// (`on_main_thread`); otherwise, when the bypass is unsupported, or when the relay cannot start:
// NETWORK_PROXY_SETUP_FAILED.
Result<WebviewNetworkSetup> webview_configuration(bool bypass, bool on_main_thread,
                                                  asio::any_io_executor relay_executor,
                                                  const SupportCheck &supported = platform_supported);

// The NETWORK_PROXY_SETUP_FAILED error.
NativeError unavailable();

}  // namespace network
