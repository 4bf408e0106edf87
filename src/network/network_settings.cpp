#include "network/network_settings.h"

#include <atomic>
#include <cstdio>

#include "diagnostics/session_log.h"

namespace network {
namespace {

constexpr const char *kAlreadyInitializedMessage = "Network policy is already initialized.";
constexpr const char *kProxyUnsupportedMessage = "Full application proxy bypass is not supported on this platform.";
constexpr const char *kProxySetupFailedMessage = "Unable to configure direct WebView networking.";

std::atomic<bool> &invalid_preference_warned() {
  static std::atomic<bool> warned{false};
  return warned;
}

}  // namespace

nlohmann::ordered_json NetworkSettings::to_json() const {
  nlohmann::ordered_json json;
  json["ignoreSystemProxy"] = ignore_system_proxy;
  json["effectiveIgnoreSystemProxy"] = effective_ignore_system_proxy;
  json["supported"] = supported;
  json["unsupportedReason"] =
      unsupported_reason ? nlohmann::ordered_json(*unsupported_reason) : nlohmann::ordered_json(nullptr);
  return json;
}

bool platform_supported() { return true; }

NativeError unavailable() { return NativeError::make(codes::kProxySetupFailed, kProxySetupFailedMessage); }

Result<bool> saved_preference(SettingsStore &store) {
  auto saved = store.load_app_setting(kIgnoreSystemProxyKey);
  if (!saved) return std::unexpected(saved.error());
  if (!saved->has_value()) return false;
  if ((*saved)->is_boolean()) return (*saved)->get<bool>();
  // A value written by something else must not stop the start or the menu: it reads as false,
  // and the first such read of the process says so once.
  if (!invalid_preference_warned().exchange(true)) {
    std::fprintf(stderr, "[network] saved %s is not a boolean; it counts as false until a new value is saved\n",
                 std::string(kIgnoreSystemProxyKey).c_str());
    diagnostics::record(diagnostics::Level::warn, "network", "network.settings.invalid", std::nullopt,
                        nlohmann::json{{"key", kIgnoreSystemProxyKey}});
  }
  return false;
}

void reset_invalid_preference_warning_for_tests() { invalid_preference_warned().store(false); }

VoidResult initialize(SettingsStore &store, ProxyBypass &cell, const SupportCheck &supported) {
  auto preference = saved_preference(store);
  if (!preference) return std::unexpected(preference.error());
  // The platform is asked only when the bypass is wanted.
  const bool in_force = *preference && supported();
  if (!cell.set(in_force)) return fail(codes::kAlreadyInitialized, kAlreadyInitializedMessage);
  return {};
}

Result<NetworkSettings> get_settings(SettingsStore &store, const ProxyBypass &cell, const SupportCheck &supported) {
  auto preference = saved_preference(store);
  if (!preference) return std::unexpected(preference.error());
  NetworkSettings settings;
  settings.ignore_system_proxy = *preference;
  settings.effective_ignore_system_proxy = cell.in_force();
  settings.supported = supported();
  if (!settings.supported) settings.unsupported_reason = std::string(kUnsupportedReason);
  return settings;
}

Result<NetworkSettings> save_settings(SettingsStore &store, bool ignore_system_proxy, const ProxyBypass &cell,
                                      const SupportCheck &supported) {
  if (ignore_system_proxy && !supported()) return fail(codes::kProxyUnsupported, kProxyUnsupportedMessage);
  if (auto saved = store.save_app_setting(kIgnoreSystemProxyKey, nlohmann::json(ignore_system_proxy)); !saved) {
    return std::unexpected(saved.error());
  }
  return get_settings(store, cell, supported);
}

Result<WebviewNetworkSetup> webview_configuration(bool bypass, bool on_main_thread,
                                                  asio::any_io_executor relay_executor, const SupportCheck &supported) {
  if (!on_main_thread) return std::unexpected(unavailable());
  WebviewNetworkSetup setup;
  setup.config.cors_allowlist.assign(std::begin(kCorsPatterns), std::end(kCorsPatterns));
  if (!bypass) return setup;
  if (!supported()) return std::unexpected(unavailable());
  direct_proxy::RelayOptions options;
  // Without credentials any local program could use the relay to reach any destination; the
  // webview sends the ones in its proxy URL (username/password authentication).
  options.credentials = direct_proxy::random_credentials();
  auto relay = direct_proxy::Relay::start(std::move(relay_executor), options);
  if (!relay) return std::unexpected(unavailable());
  setup.relay = *relay;
  setup.config.socks5_proxy_url = setup.relay->proxy_url();
  return setup;
}

}  // namespace network
