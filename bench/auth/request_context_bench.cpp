// The page's request context for a signed-in profile whose access token is still valid (served
// from the stored token, no network), against the least such an answer needs: the vault read of
// the token and the catalog read of its expiry, in the same run, on the real store and the file
// vault in a temporary directory. Every store operation opens its own connection, as the store
// does everywhere. Prints median times and their ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auth/session_manager.h"
#include "credentials/credential_vault.h"
#include "credentials/secret_store.h"
#include "storage/storage_manager.h"
#include "support/clock.h"

namespace fs = std::filesystem;

namespace {

// Read once, before main starts. With QV_BENCH_RUNS=50, median_us takes 50 samples per measurement
// instead of 2000.
const int kRuns = std::getenv("QV_BENCH_RUNS") ? std::atoi(std::getenv("QV_BENCH_RUNS")) : 2000;

// Nothing in the measured road reaches the service; every call would fail.
class NoService final : public auth::AuthTransport {
  // The bare std::unexpected converts to whatever Result an override returns, so one helper can
  // answer for token, authorization and logout calls alike.
  static std::unexpected<NativeError> down() { return fail_retryable("AUTH_NETWORK_FAILED", "no service"); }

 public:
  Result<auth::GuestTokenData> login_guest(const auth::AuthConfig &, const auth::DeviceMetadata &) const override {
    return down();
  }
  Result<auth::CreateAuthorizationResponse> create_authorization(const auth::AuthConfig &, std::string_view,
                                                                 std::string_view, const auth::DeviceMetadata &,
                                                                 const std::optional<std::string> &) const override {
    return down();
  }
  Result<auth::TokenResponse> exchange(const auth::AuthConfig &, std::string_view, std::string_view,
                                       const auth::DeviceMetadata &,
                                       const std::optional<std::string> &) const override {
    return down();
  }
  Result<auth::RefreshTokenData> refresh_user(const auth::AuthConfig &, const auth::DeviceMetadata &,
                                              std::string_view) const override {
    return down();
  }
  Result<auth::GuestTokenData> refresh_guest(const auth::AuthConfig &, const auth::DeviceMetadata &,
                                             std::string_view) const override {
    return down();
  }
  VoidResult logout(const auth::AuthConfig &, const auth::DeviceMetadata &, std::string_view) const override {
    return down();
  }
};

// Times each call separately, then lets nth_element put the middle sample in place without a full
// sort. For an even count this is the upper of the two middle values: 2000 runs read index 1000,
// the 1001st smallest.
double median_us(const std::function<void()> &work) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    // The clock is read before push_back stores the result, so the vector's own work stays out of
    // the sample.
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

// Ends the process on a failed step, so the code after a call may dereference the result it
// checked. It also runs inside both timed lambdas, where its success path costs one branch.
void require(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "fixture: %s\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "qv-auth-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs the mutable string, and root may be taken
  // from pattern only after this call.
  require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  const fs::path root = pattern;
  {
    // The enclosing block destroys the manager, vault and store before remove_all deletes the
    // directory they work in.
    auto store = std::make_shared<storage::StorageManager>(root / "data");
    require(store->initialize().has_value(), "store");
    auto profile = store->create_account_profile("reader-1", "Reader");
    // The order of the && matters: profile->id may be read only once the profile is known to
    // exist.
    require(profile.has_value() && store->switch_profile_after_logout(profile->id).has_value(), "profile");
    auto vault = std::make_shared<credentials::FileCredentialVault>(root / "data",
                                                                    std::make_shared<credentials::MemorySecretStore>());
    const std::string access(600, 'a');
    require(vault->save(profile->id, models::CredentialKind::AccessToken, access).has_value(), "access token");
    require(vault->save(profile->id, models::CredentialKind::RefreshToken, std::string(600, 'r')).has_value(),
            "refresh token");
    const auto now = *support::unix_ms(support::system_now());
    // 3'600'000 ms puts the expiry one hour ahead of now, which keeps the token valid for the run
    // and the request on the stored-token path.
    require(auth::save_account_session(store->root(), profile->id, "authenticated", now + 3'600'000, {}).has_value(),
            "session row");
    // The manager shares the store and vault objects with the baseline below, so both measurements
    // read the same token and the same expiry row.
    auth::AuthSessionManager manager(
        store, vault, std::make_shared<NoService>(),
        auth::AuthConfig::from_region("https://accounts.example.test", "GLOBAL", {"https://accounts.example.test"}));
    // One untimed call proves that the fixture works and takes any first-call cost out of the
    // samples.
    require(manager.webview_request_context(profile->id, manager.generation(), std::nullopt, false).has_value(),
            "request context");

    // generation() is fetched anew for each call, so its cost counts towards the request context.
    const double context = median_us([&] {
      auto result = manager.webview_request_context(profile->id, manager.generation(), std::nullopt, false);
      require(result.has_value(), "request context");
    });
    const double least = median_us([&] {
      auto token = vault->read(profile->id, models::CredentialKind::AccessToken);
      // Two checks are needed: the outer one says the read succeeded, the inner one that a token
      // was actually stored.
      require(token.has_value() && token->has_value(), "vault read");
      require(auth::load_access_expiry(store->root(), profile->id).has_value(), "expiry");
    });
    std::printf("request context (stored token):        %.1f us\n", context);
    std::printf("baseline (vault read + expiry read):   %.1f us\n", least);
    // With medians of 150 us and 100 us this prints 1.50, meaning the manager adds half the
    // baseline's cost on top.
    std::printf("ratio: %.2f\n", context / least);
  }
  std::error_code ignored;
  // The error_code overload does not throw on a filesystem error, so a failed clean-up leaves the
  // exit status at 0.
  fs::remove_all(root, ignored);
  return 0;
}
