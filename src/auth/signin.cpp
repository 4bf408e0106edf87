// Browser sign-in: the PKCE authorization request, the pending sign-in, its callback and the
// activation of the account. A callback is accepted only when its state is the pending one, has
// not been consumed (the mark survives restarts) and the sign-in has not expired.
#include <limits>
#include <string>
#include <utility>

#include "auth/crypto.h"
#include "auth/errors.h"
#include "auth/session_manager.h"
#include "auth/session_manager_internal.h"
#include "auth/trace.h"
#include "credentials/unicode_space.h"
#include "support/uuid.h"

namespace auth {

using models::AuthSessionStatus;
using models::AuthSessionSummary;
using models::CredentialKind;
using models::ProfileKind;
using models::ProfileSummary;

namespace {

// Upper bound for a token's expires_in, equal to 366 days. It also keeps the later conversion to
// milliseconds far inside 64 bits: 31,622,400 * 1000 is about 3.2e10.
constexpr std::int64_t kMaxLifetimeSeconds = 31'622'400;
// Counted in bytes, not characters, and applied to both the account id and the display name;
// exactly 256 still passes.
constexpr std::size_t kMaxIdBytes = 256;

NativeError pending_unavailable() {
  return NativeError::make(errors::kAuthUnavailable, "Pending authorization state is unavailable.");
}

// Two random UUIDs in their simple form: 64 lower-case hex characters.
std::string random_secret() {
  // The 64 characters also fit the 43 to 128 that PKCE demands of a code verifier, so the length
  // must stay in that range if this changes.
  std::string out;
  for (int i = 0; i < 2; ++i) {
    for (char c : support::Uuid::random_v4().to_string()) {
      if (c != '-') out.push_back(c);
    }
  }
  return out;
}

// Only the upper end is guarded, so `b` must not be negative: `kMax - b` would itself overflow.
// With a = kMax - 5 and b = 10 the test is true and kMax is returned.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

// Two independent limits apply, the server's expires_at and the local callback wait, and both are
// inclusive. With created_at 1,000 and a later expires_at, now = 601,000 gives age 600,000 and
// still passes, while 601,001 is expired.
bool expired(const PendingAuthorization &pending, std::int64_t now) {
  if (now > pending.expires_at) return true;
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The subtraction is clamped because a very negative clock value minus a positive created_at
  // would overflow. A clock set back after the start gives a negative age, which does not count as
  // expired.
  const std::int64_t age =
      (pending.created_at > 0 && now < kMin + pending.created_at) ? kMin : now - pending.created_at;
  return age > kCallbackWaitMs;
}

}  // namespace

// Replaces the whole slot, and nullopt clears it. There is one slot, so a second start displaces
// the first sign-in, whose callback then no longer matches the pending state.
VoidResult AuthSessionManager::set_pending_auth(std::optional<PendingAuthorization> pending) {
  std::lock_guard lock(pending_mutex_);
  if (pending_broken_) return std::unexpected(pending_unavailable());
  pending_ = std::move(pending);
  return {};
}

// Hands out a copy, so the answer may be out of date once the mutex is released. The callback
// handler therefore reads it again before it activates anything.
Result<std::optional<PendingAuthorization>> AuthSessionManager::read_pending_auth() {
  std::lock_guard lock(pending_mutex_);
  if (pending_broken_) return std::unexpected(pending_unavailable());
  return pending_;
}

// An unavailable slot and an empty one both give nullopt, since the id only labels traces and must
// not make an operation fail.
std::optional<std::string> AuthSessionManager::diagnostic_flow_id() {
  auto pending = read_pending_auth();
  if (!pending || !*pending) return std::nullopt;
  return (*pending)->flow_id;
}

// Compares the state only; scheme, path, expiry and consumption are not looked at. A returned id
// is a label for tracing and does not mean that the callback is accepted.
std::optional<std::string> AuthSessionManager::callback_flow_id(std::string_view callback_url) {
  auto url = Url::parse(callback_url);
  if (!url) return std::nullopt;
  auto state = query_value(*url, "state");
  auto pending = read_pending_auth();
  if (!state || !pending || !*pending || (*pending)->state != *state) return std::nullopt;
  return (*pending)->flow_id;
}

Result<std::string> AuthSessionManager::start() {
  // Checked before anything is registered or published, so no new sign-in begins while a logout
  // still has to finish its clean-up.
  auto mark = pending_logout();
  if (!mark) return std::unexpected(mark.error());
  if (*mark) return std::unexpected(auth_required());
  const std::string flow_id = support::new_uuid_text();
  return trace_auth(flow_id, stages::kStart, [&]() -> Result<std::string> {
    if (auto valid = config_.validate(); !valid) return std::unexpected(valid.error());
    auto profile = storage_->current_profile();
    if (!profile) return std::unexpected(profile.error());
    std::optional<std::string> guest_token;
    if (profile->kind == ProfileKind::Anonymous) {
      // With a signing key, a guest token is obtained first and then read back from the vault.
      // Without one, whatever the vault holds is sent, which may be no token at all.
      if (config_.has_guest_signing_key()) {
        if (auto ensured = ensure_guest(); !ensured) return std::unexpected(ensured.error());
      }
      auto token = read_token(profile->id, CredentialKind::GuestAccessToken);
      if (!token) return std::unexpected(token.error());
      guest_token = *token;
    }
    // The two secrets must stay separate. The state returns in the callback URL, while the
    // verifier is kept in memory and only its challenge is sent now; the verifier itself follows
    // in the code exchange.
    const std::string state = random_secret();
    const std::string verifier = random_secret();
    const std::string challenge = pkce_code_challenge(verifier);
    auto response =
        trace_auth(std::nullopt, stages::kCreateAuthorization, [&]() -> Result<CreateAuthorizationResponse> {
          auto device = metadata();
          if (!device) return std::unexpected(device.error());
          return transport_->create_authorization(config_, state, challenge, *device, guest_token);
        });
    if (!response) return std::unexpected(response.error());
    // Read after the service has answered, so the time spent on that request does not count
    // against the callback wait.
    auto now = storage::now_ms();
    if (!now) return std::unexpected(now.error());
    PendingAuthorization pending{
        current_flow_id().value_or(flow_id), state, verifier, response->request_id, *now, response->expires_at};
    // Stored before the URL is returned, because the browser can only call back once the page is
    // open and the handler must then find this state.
    if (auto set = set_pending_auth(std::move(pending)); !set) return std::unexpected(set.error());
    AuthSessionSummary summary;
    summary.status = AuthSessionStatus::Authorizing;
    summary.profile = *profile;
    if (auto set = set_summary(summary); !set) return std::unexpected(set.error());
    return response->authorization_url;
  });
}

Result<AuthSessionSummary> AuthSessionManager::cancel() {
  // The flow id argument is evaluated before the body clears the pending sign-in; read afterwards
  // it would be empty.
  return trace_auth(diagnostic_flow_id(), stages::kCancel, [&]() -> Result<AuthSessionSummary> {
    // Clearing comes first, so a callback arriving later finds nothing pending, and an exchange
    // already under way is refused when it rechecks the slot before activation.
    if (auto set = set_pending_auth(std::nullopt); !set) return std::unexpected(set.error());
    auto profile = storage_->current_profile();
    if (!profile) return std::unexpected(profile.error());
    auto summary = summary_for_profile(*profile);
    if (!summary) return summary;
    // The cancellation is attached only to an idle summary. Any other derived status is published
    // as it is, so a cancelled attempt does not hide the profile's real state.
    if (summary->status == AuthSessionStatus::Idle) {
      summary->error = session_error("AUTH_CANCELLED", "Desktop sign-in was cancelled.", false);
    }
    if (auto set = set_summary(*summary); !set) return std::unexpected(set.error());
    return summary;
  });
}

// The error is only handed to the trace. The pending sign-in and the summary stay as they are, so
// a callback can still complete the sign-in.
void AuthSessionManager::record_browser_result(bool opened) {
  (void)trace_auth(diagnostic_flow_id(), stages::kBrowserOpen, [&]() -> VoidResult {
    if (opened) return {};
    return std::unexpected(NativeError::make("AUTH_BROWSER_OPEN_FAILED", "The system browser could not be opened."));
  });
}

void AuthSessionManager::schedule_diagnostic_timeout(const DelayScheduler &scheduler) {
  auto pending = read_pending_auth();
  if (!pending || !*pending || !scheduler) return;
  // The earlier limit wins. With created_at 1,000 and expires_at 301,000 the deadline is
  // min(601,000, 301,000) = 301,000, so at now = 2,000 the delay is 299,000 ms.
  const std::int64_t deadline =
      std::min(saturating_add((*pending)->created_at, kCallbackWaitMs), (*pending)->expires_at);
  auto now = storage::now_ms();
  // A deadline already past, or a clock that cannot be read, gives a delay of 0 instead of a
  // negative one.
  const std::int64_t delay = now && deadline > *now ? deadline - *now : 0;
  // The manager must be owned by a shared_ptr for this to work; otherwise the weak reference is
  // empty and the task does nothing.
  std::weak_ptr<AuthSessionManager> weak = weak_from_this();
  scheduler(std::chrono::milliseconds(delay), [weak, flow_id = (*pending)->flow_id] {
    auto manager = weak.lock();
    if (!manager) return;
    {
      // The scope ends before the pending slot is read, which keeps the summary lock a leaf that
      // is not held while another mutex is taken.
      std::lock_guard lock(manager->summary_mutex_);
      if (manager->summary_broken_ || !manager->summary_ ||
          manager->summary_->status != AuthSessionStatus::Authorizing) {
        return;
      }
    }
    // A newer sign-in has another flow id, and a finished or cancelled one has none; in both cases
    // this timer belongs to an attempt that is over.
    if (manager->diagnostic_flow_id() != flow_id) return;
    (void)trace_auth(flow_id, stages::kWaitingCallback, []() -> VoidResult {
      return std::unexpected(NativeError::make("AUTH_SESSION_EXPIRED", "Desktop sign-in timed out. Start again."));
    });
  });
}

// Only the hash is stored, so the state itself does not reach the settings. The single key
// remembers just the latest state; an older one is turned away because it is no longer pending.
VoidResult AuthSessionManager::consume_state(std::string_view state) {
  return storage_->save_app_setting(kConsumedStateKey, lower_hex(sha256(state)));
}

bool AuthSessionManager::callback_was_consumed(const Url &callback) {
  auto state = query_value(callback, "state");
  if (!state) return false;
  auto mark = storage_->load_app_setting(kConsumedStateKey);
  // The type test must come before get, which throws for any other JSON type. The handler calls
  // this under the callback lock, where an exception would break that lock for the rest of the
  // run.
  if (!mark || !*mark || !(**mark).is_string()) return false;
  return (**mark).get<std::string>() == lower_hex(sha256(*state));
}

// Works in three phases: validation under the callback lock, the network exchange without a
// manager lock held here, and activation under the session lock. Because the middle phase is
// unlocked, the last one rechecks what may have changed meanwhile.
Result<AuthSessionSummary> AuthSessionManager::handle_callback_with_progress(
    std::string_view callback_url, const std::function<void(const AuthSessionSummary &)> &progress) {
  const std::optional<std::string> associated = callback_flow_id(callback_url);
  const std::string flow_id = associated.value_or(support::new_uuid_text());
  return trace_auth_summary(flow_id, stages::kCallback, [&]() -> Result<AuthSessionSummary> {
    auth_event(events::kCallbackReceived, {{"associated", associated.has_value()}});
    if (auto valid = config_.validate(); !valid) return std::unexpected(valid.error());
    auto url = Url::parse(callback_url);
    if (!url || url->scheme != "quorvel" || url->host != "auth" || url->path != "/callback") {
      return std::unexpected(invalid_state());
    }

    // Validation and consumption are one step for concurrent deliveries.
    struct Validated {
      // When set, the sign-in is over and this summary is returned as an ordinary result;
      // `pending` and `code` are then empty and not read.
      std::optional<AuthSessionSummary> ended;  // the callback itself ended the sign-in
      PendingAuthorization pending;
      std::string code;
    };
    // Of two simultaneous deliveries, the second waits here, then finds the mark left by the first
    // and is reported as a duplicate instead of exchanging the code again.
    auto validated = locked(callback_lock_, &errors::auth_unavailable, [&]() -> Result<Validated> {
      // Tested before the pending slot, which is empty after a completed sign-in; in the other
      // order a repeated callback would be reported as an invalid state, not as a duplicate.
      if (callback_was_consumed(*url)) {
        return std::unexpected(
            NativeError::make("AUTH_CALLBACK_DUPLICATE", "The authorization callback was already used."));
      }
      auto pending = read_pending_auth();
      if (!pending) return std::unexpected(pending.error());
      if (!*pending) return std::unexpected(invalid_state());
      auto state = query_value(*url, "state");
      // Must precede every branch that clears or consumes, so that a callback with a foreign state
      // cannot end the sign-in the user is waiting for.
      if (!state || *state != (*pending)->state) return std::unexpected(invalid_state());
      auto now = storage::now_ms();
      if (!now) return std::unexpected(now.error());
      // The state is not marked as consumed here. Clearing the slot is enough, and a repeat of
      // this callback then fails because nothing is pending.
      if (expired(**pending, *now)) {
        if (auto cleared = set_pending_auth(std::nullopt); !cleared) return std::unexpected(cleared.error());
        auto failed = fail("AUTH_SESSION_EXPIRED", "Desktop sign-in timed out. Start again.", true);
        if (!failed) return std::unexpected(failed.error());
        return Validated{*failed, {}, {}};
      }
      if (auto error = query_value(*url, "error")) {
        if (auto consumed = consume_state(*state); !consumed) return std::unexpected(consumed.error());
        if (auto cleared = set_pending_auth(std::nullopt); !cleared) return std::unexpected(cleared.error());
        auto failed = *error == "access_denied"
                          ? fail("AUTH_CANCELLED", "Desktop sign-in was cancelled.", false)
                          : fail(errors::kAuthCodeRejected, "Desktop sign-in was not completed.", false);
        if (!failed) return std::unexpected(failed.error());
        return Validated{*failed, {}, {}};
      }
      auto code = query_value(*url, "code");
      // A missing or oversized code returns before the state is consumed, so the sign-in stays
      // pending and a proper callback can still complete it.
      if (!code) {
        return std::unexpected(errors::code_rejected("The authorization callback did not include a code."));
      }
      if (code->size() > kMaxAuthorizationCodeBytes) {
        return std::unexpected(errors::code_rejected("The authorization code was invalid."));
      }
      // Consumed before the exchange, so a state is spent even when the exchange fails and the
      // user must start again. The pending entry stays for now, because the activation step
      // compares against it.
      if (auto consumed = consume_state(*state); !consumed) return std::unexpected(consumed.error());
      return Validated{std::nullopt, **pending, *code};
    });
    if (!validated) return std::unexpected(validated.error());
    if (validated->ended) return *validated->ended;
    auth_event(events::kCallbackValidated, {{"status", "succeeded"}});

    auto profile = storage_->current_profile();
    if (!profile) return std::unexpected(profile.error());
    AuthSessionSummary exchanging;
    exchanging.status = AuthSessionStatus::Exchanging;
    exchanging.profile = *profile;
    if (auto set = set_summary(exchanging); !set) return std::unexpected(set.error());
    if (progress) progress(exchanging);

    auto tokens = trace_auth(std::nullopt, stages::kExchange, [&]() -> Result<TokenResponse> {
      auto device = metadata();
      if (!device) return std::unexpected(device.error());
      auto guest = read_token(profile->id, CredentialKind::GuestAccessToken);
      if (!guest) return std::unexpected(guest.error());
      return transport_->exchange(config_, validated->code, validated->pending.code_verifier, *device, *guest);
    });
    if (!tokens) return std::unexpected(tokens.error());

    // A logout, a cancel or a new start may have happened during the exchange. The mark and the
    // pending state are therefore checked again under the session lock, and on a mismatch the
    // received tokens are dropped without being stored.
    return locked(session_lock_, &errors::auth_unavailable, [&]() -> Result<AuthSessionSummary> {
      auto mark = pending_logout();
      if (!mark) return std::unexpected(mark.error());
      if (*mark) return std::unexpected(invalid_state());
      auto pending = read_pending_auth();
      if (!pending) return std::unexpected(pending.error());
      if (!*pending || (*pending)->state != validated->pending.state) return std::unexpected(invalid_state());
      auto activated = activate_token(std::move(*tokens));
      if (!activated) return activated;
      if (auto cleared = set_pending_auth(std::nullopt); !cleared) return std::unexpected(cleared.error());
      return activated;
    });
  });
}

Result<AuthSessionSummary> AuthSessionManager::activate_token(TokenResponse tokens) {
  return trace_auth(std::nullopt, stages::kActivate, [&]() -> Result<AuthSessionSummary> {
    // Everything is checked before the first write, so a malformed response leaves no profile or
    // credentials behind. A display name may be absent, but not longer than the limit.
    const bool valid = !tokens.access_token.empty() && !tokens.refresh_token.empty() && tokens.expires_in >= 1 &&
                       tokens.expires_in <= kMaxLifetimeSeconds && !credentials::is_blank(tokens.account_id) &&
                       tokens.account_id.size() <= kMaxIdBytes &&
                       (!tokens.display_name || tokens.display_name->size() <= kMaxIdBytes);
    if (!valid) return std::unexpected(errors::code_rejected(errors::kTokenResponseInvalid));
    // Read before the switch, since afterwards the current profile is the new account and the
    // guest to clean up could not be found.
    auto previous = storage_->current_profile();
    if (!previous) return std::unexpected(previous.error());
    std::optional<std::string_view> display_name;
    if (tokens.display_name) display_name = *tokens.display_name;
    auto profile = storage_->create_account_profile(tokens.account_id, display_name);
    if (!profile) return std::unexpected(profile.error());

    // Credentials and the session row are written before the profile switch, so a failure in
    // either leaves the previous profile current.
    auto stored = trace_auth(std::nullopt, stages::kCredentialsStore, [&]() -> VoidResult {
      if (auto saved = vault_->save(profile->id, CredentialKind::AccessToken, tokens.access_token); !saved) {
        return saved;
      }
      // An access token without its refresh token could not be renewed, so the half-written pair
      // is removed. The removal's own result is ignored and the original save error is returned.
      if (auto saved = vault_->save(profile->id, CredentialKind::RefreshToken, tokens.refresh_token); !saved) {
        (void)vault_->delete_profile(profile->id);
        return saved;
      }
      return {};
    });
    if (!stored) return std::unexpected(stored.error());
    auto now = storage::now_ms();
    if (!now) return std::unexpected(now.error());
    // expires_in is in seconds and the clock in milliseconds: 3,600 at now = 1,700,000,000,000
    // gives 1,700,003,600,000.
    const std::int64_t expiry = saturating_add(*now, tokens.expires_in * 1000);
    if (auto saved = save_account_session(storage_->root(), profile->id, "authenticated", expiry, std::nullopt);
        !saved) {
      return std::unexpected(saved.error());
    }
    auth_event(events::kCredentialsSaved, {{"status", "succeeded"}});

    auto switched = trace_auth(std::nullopt, stages::kActivateProfile, [&]() -> VoidResult {
      if (auto writable = storage_->require_writable(); !writable) return std::unexpected(writable.error());
      if (auto done = storage_->switch_profile_after_logout(profile->id); !done) return std::unexpected(done.error());
      return {};
    });
    if (!switched) return std::unexpected(switched.error());
    AuthSessionSummary summary = authenticated_summary(*profile, expiry);
    // Done only after the switch has succeeded, so a failed activation leaves the guest its token.
    // The credentials of a previous account profile are not touched.
    if (previous->kind == ProfileKind::Anonymous) {
      if (auto deleted = vault_->delete_profile(previous->id); !deleted) return std::unexpected(deleted.error());
    }
    // Published last, so the page sees the authenticated summary only once storage and vault agree
    // with it.
    if (auto set = set_summary(summary); !set) return std::unexpected(set.error());
    return summary;
  });
}

}  // namespace auth
