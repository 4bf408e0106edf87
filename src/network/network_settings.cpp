#include "network/network_settings.h"

#include <cstdio>

#include "diagnostics/session_log.h"

namespace network {
namespace {

constexpr const char *kSettingsInvalidMessage = "Invalid network preference.";
constexpr const char *kAlreadyInitializedMessage = "Network policy is already initialized.";
constexpr const char *kProxyUnsupportedMessage = "Full application proxy bypass is not supported on this platform.";
constexpr const char *kProxySetupFailedMessage = "Unable to configure direct WebView networking.";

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
  if (!(*saved)->is_boolean()) return fail(codes::kSettingsInvalid, kSettingsInvalidMessage);
  return (*saved)->get<bool>();
}

VoidResult initialize(SettingsStore &store, ProxyBypass &cell, const SupportCheck &supported) {
  auto preference = saved_preference(store);
  bool wanted = false;
  if (preference) {
    wanted = *preference;
  } else if (std::string_view(preference.error().code) == codes::kSettingsInvalid) {
    std::fprintf(stderr, "[network] saved %s is not a boolean; the system proxy is used this run\n",
                 std::string(kIgnoreSystemProxyKey).c_str());
    diagnostics::record(diagnostics::Level::warn, "network", "network.settings.invalid", std::nullopt,
                        nlohmann::json{{"key", kIgnoreSystemProxyKey}});
  } else {
    return std::unexpected(preference.error());
  }
  // The platform is asked only when the bypass is wanted.
  const bool in_force = wanted && supported();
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
