// AppState: the one application state, built once by the set-up step and registered as managed
// state. It is never replaced; its members lock for themselves. Fields in this order: storage,
// auth, region, updates. A member joins when its subsystem is part of the build; the commands
// of a missing subsystem are not registered.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "error/native_error.h"
#include "platform/shell.h"
#include "storage/storage_manager.h"
#if QV_HAVE_NETWORK
#include "network/network_settings.h"
#endif
#if QV_HAVE_REGION
#include "region/region_config.h"
#endif
#if QV_HAVE_AUTH && QV_HAVE_REGION
#include "auth/session_manager.h"
#include "auth/transport.h"
#include "credentials/secret_store.h"
#define QV_HAVE_AUTH_STATE 1
#endif
#if QV_HAVE_UPDATES
#include "updates/update_manager.h"
#endif

namespace lib {

inline constexpr std::string_view kApiSessionChangedEvent = "quorvel://api-session-changed";
inline constexpr std::string_view kAuthStateChangedEvent = "quorvel://auth-state-changed";

#if QV_HAVE_AUTH_STATE
// What the account-session manager is built from. Every member left empty takes the product's
// own: the session's Secret Service for the vault key, HTTPS with the product's limits, the
// configuration of the resolved region. Tests give their own.
struct AuthServices {
  std::shared_ptr<credentials::SecretStore> secrets;
  std::shared_ptr<auth::AuthTransport> transport;
  std::optional<auth::AuthConfig> config;
#if QV_HAVE_UPDATES
  // The updater's settings; empty takes this build's (tests give their own key and trust store).
  std::optional<updates::UpdaterSettings> updater;
#endif
};
#endif

struct AppState {
  std::shared_ptr<storage::StorageManager> storage;
#if QV_HAVE_AUTH_STATE
  std::shared_ptr<auth::AuthSessionManager> auth;
#endif
#if QV_HAVE_REGION
  region::RegionConfig region;
#endif
#if QV_HAVE_UPDATES
  updates::UpdateManager updates;
#endif

  // Builds the state on the application data directory, in order: the store; the start-up
  // step "network.initialize" (whose settings read runs the store's bootstrap); the step
  // "region.initialize", which blocks until the region is resolved on `executor` (never call
  // this from a thread of that executor); the account-session manager on the store, a
  // credential vault in the data directory and the region's sign-in configuration; the update
  // manager. The first NativeError met otherwise. Runs on the main thread during set-up.
  static Result<std::shared_ptr<AppState>> make(std::filesystem::path data_dir, asio::any_io_executor executor);
#if QV_HAVE_NETWORK
  // The same with the process's set-once proxy-bypass cell given (tests start several
  // applications in one process, each with a cell of its own).
  static Result<std::shared_ptr<AppState>> make_with(std::filesystem::path data_dir, asio::any_io_executor executor,
                                                     network::ProxyBypass &cell);
#endif
#if QV_HAVE_AUTH_STATE
  // The same with the account-session manager built from `services`.
  static Result<std::shared_ptr<AppState>> make_with(std::filesystem::path data_dir, asio::any_io_executor executor,
                                                     network::ProxyBypass &cell, AuthServices services);
#endif

  // The API session changes: the account-session manager's generation goes up by one (when the
  // manager is part of the build) and the page hears "quorvel://api-session-changed". A failure
  // to send is ignored.
  void invalidate_api_session(platform::App &app);

#if QV_HAVE_AUTH_STATE && QV_HAVE_UPDATES
  AppState(std::shared_ptr<storage::StorageManager> store, std::shared_ptr<auth::AuthSessionManager> manager,
           region::RegionConfig resolved, std::optional<updates::UpdaterSettings> updater = std::nullopt)
      : storage(std::move(store)),
        auth(std::move(manager)),
        region(std::move(resolved)),
        updates(updates::UpdateManager::from_storage(*storage, std::move(updater))) {}
#elif QV_HAVE_REGION && QV_HAVE_UPDATES
  AppState(std::shared_ptr<storage::StorageManager> store, region::RegionConfig resolved)
      : storage(std::move(store)),
        region(std::move(resolved)),
        updates(updates::UpdateManager::from_storage(*storage)) {}
#else
  explicit AppState(std::shared_ptr<storage::StorageManager> store) : storage(std::move(store)) {}
#endif
};

// Clean-shutdown mark of the store inside the update trace "prepare_for_update".
VoidResult prepare_for_update_inner(AppState &state);

}  // namespace lib
