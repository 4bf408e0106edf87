/*
 * Carries an update from the first request to the restart and keeps a forced update's block across
 * restarts. A check asks the upgrade API, fetches the manifest, validates the release, records the
 * policy on disk and only then replaces the session. A download adds the package to that session
 * and an install uses both, so the calls come in that order. These operations hold the busy flag
 * from start to end, while the session mutex is taken only around copies and swaps, so network
 * work, installation and progress callbacks run without it.
 */
#include "updates/update_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "diagnostics/session_log.h"
#include "support/build_identity.h"
#include "support/http_client.h"
#include "support/uuid.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
namespace http = support::http;

void print_line(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Takes the error number as a value, so a caller can save errno before a cleanup call overwrites
// it.
std::unexpected<NativeError> io_error(const std::string &what, const fs::path &path, int error) {
  return fail(NativeError::from_io_text(what + " " + path.string() + ": " + std::strerror(error)));
}

// Gives nothing on a failed open or read, or once more than 1 MiB (1,048,576 bytes) has been
// gathered. The size is tested before the end of the file is, so an oversized file is refused even
// when its last read returns 0.
std::optional<std::string> read_whole(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || data.size() > (1u << 20)) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The start value of the mandatory flag; any problem with the file means no block.
bool load_mandatory(const fs::path &path, std::uint32_t build_number) {
  const auto text = read_whole(path);
  if (!text) return false;
  // With exceptions turned off, a syntax error comes back as a discarded value, so a damaged file
  // cannot make the manager's constructor throw.
  const auto state = nlohmann::json::parse(*text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return false;
  const auto inner = state.find("inner_version");
  const auto channel = state.find("channel");
  if (inner == state.end() || !inner->is_number_unsigned() || channel == state.end() || !channel->is_string())
    return false;
  // Read at 64 bits and range-checked, since narrowing directly would turn 4294967297 into 1.
  const auto value = inner->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  // For build 17 a recorded 18 blocks and a recorded 17 does not, so the block lapses by itself
  // once the required build is the one running.
  return channel->get<std::string>() == "stable" && value > build_number;
}

// Maps each of six random bytes to one of 62 characters by remainder: 200 % 62 = 14 gives 'O'. If
// OpenSSL has no random bytes to give, the first six bytes of a random UUID stand in.
std::string random_name_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto fallback = support::Uuid::random_v4().bytes;
    std::memcpy(bytes, fallback.data(), sizeof bytes);
  }
  std::string out;
  for (const unsigned char b : bytes) out.push_back(kChars[b % kChars.size()]);
  return out;
}

// Makes a rename or removal inside the directory durable. Syncing a file saves its contents, but
// its directory entry can still be lost in a power cut until the directory is synced too.
VoidResult sync_directory(const fs::path &directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("Could not open", directory, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return io_error("Could not sync", directory, error);
  return {};
}

// Writes `contents` to a fresh temporary file in `directory` and syncs it; returns its path.
Result<fs::path> write_temporary(const fs::path &directory, const std::string &contents) {
  const fs::path temporary = directory / (".tmp" + random_name_suffix());
  // O_EXCL fails if the name is taken, so an existing file is never overwritten. Creating the file
  // beside its target keeps the later rename within one file system.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_error("Could not create", temporary, errno);
  std::size_t written = 0;
  int error = 0;
  // write may take fewer bytes than offered: if 20 of 60 go out, the next round offers the
  // remaining 40 from offset 20. A signal interruption repeats the same call.
  while (written < contents.size()) {
    const auto n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The first error is the one reported. The sync must succeed before the caller renames the file,
  // or a crash could leave the target name on incomplete contents.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return io_error("Could not write", temporary, error);
  }
  return temporary;
}

// The error of a failed move of the temporary file, after removing it.
NativeError persist_mandatory(const fs::path &temporary, const fs::path &target, int error) {
  ::unlink(temporary.c_str());
  return NativeError::from_io_text("Could not move " + temporary.string() + " to " + target.string() + ": " +
                                   std::strerror(error));
}

// On failure gives nothing and fills `*error`; on success `*error` is untouched. dump throws on
// text that is not valid UTF-8, for instance.
std::optional<std::string> serialize_state(std::uint32_t inner_version, const std::string &channel,
                                           NativeError *error) {
  try {
    nlohmann::ordered_json state;
    state["inner_version"] = inner_version;
    state["channel"] = channel;
    return state.dump();
  } catch (const nlohmann::json::exception &e) {
    *error = NativeError::from_json(e);
    return std::nullopt;
  }
}

}  // namespace

NativeError no_update_session() { return NativeError::make(codes::kNotAvailable, messages::kNotAvailable); }

UpdateOperationLog::UpdateOperationLog(std::string operation, std::string trace_id)
    : operation_(std::move(operation)), trace_id_(std::move(trace_id)), started_(std::chrono::steady_clock::now()) {}

// The trace id made here is used again by finish, which ties the two records of one operation
// together.
UpdateOperationLog UpdateOperationLog::start(std::string_view operation) {
  UpdateOperationLog log(std::string(operation), support::new_uuid_text());
  diagnostics::record(diagnostics::Level::info, "update", "update.internal", log.trace_id_,
                      {{"operation", log.operation_}, {"status", "started"}});
  print_line("[pc-update] operation=" + log.operation_ + " status=started");
  return log;
}

// A null `error` means success and is recorded as a null errorCode.
void UpdateOperationLog::finish(const NativeError *error) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  const auto ms = static_cast<std::uint64_t>(elapsed.count());
  nlohmann::json metadata = {{"elapsedMs", ms},
                             {"errorCode", error ? nlohmann::json(error->code) : nlohmann::json(nullptr)},
                             {"operation", operation_},
                             {"status", error ? "failed" : "succeeded"}};
  diagnostics::record(error ? diagnostics::Level::error : diagnostics::Level::info, "update", "update.internal",
                      trace_id_, std::move(metadata));
  std::string line = "[pc-update] operation=" + operation_ + " status=" + (error ? "failed" : "succeeded") +
                     " elapsed_ms=" + std::to_string(ms);
  if (error) line += " error_code=" + std::string(error->code) + " retryable=" + yes_no(error->retryable);
  print_line(line);
}

// Claims the busy flag without waiting. Only the guard that turned it from false to true has
// `held_` set and clears it again; a refused guard must leave it alone, or it would let a further
// caller in beside the running operation.
class UpdateManager::BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool> &busy) : busy_(busy) {
    bool expected = false;
    held_ = busy_.compare_exchange_strong(expected, true);
  }
  ~BusyGuard() {
    if (held_) busy_.store(false);
  }
  BusyGuard(const BusyGuard &) = delete;
  BusyGuard &operator=(const BusyGuard &) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool> &busy_;
  bool held_ = false;
};

UpdateManager::SessionLock::SessionLock(std::unique_lock<std::mutex> lock, std::optional<UpdateSession> *session,
                                        std::atomic<bool> *poisoned)
    : lock_(std::move(lock)), session_(session), poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}

// Runs before `lock_` releases the mutex, so a thread waiting in lock_session sees the poison flag
// as soon as it gets in. Comparing with the count at construction matters when the lock is used
// during another exception's unwinding: 1 is not above 1, so a normal release does not poison. A
// moved-from lock owns nothing and is skipped.
UpdateManager::SessionLock::~SessionLock() {
  // A holder that leaves by an exception may have left the session half changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) poisoned_->store(true);
}

UpdateManager::UpdateManager(fs::path data_dir, UpdaterSettings settings, std::uint32_t build_number,
                             std::string channel)
    : data_dir_(std::move(data_dir)),
      updater_(std::move(settings)),
      build_number_(build_number),
      channel_(std::move(channel)) {
  // Puts a recorded block in force before the first check, so it holds without a network.
  mandatory_blocked_.store(load_mandatory(mandatory_path(), build_number_));
}

UpdateManager UpdateManager::from_storage(const storage::StorageManager &storage,
                                          std::optional<UpdaterSettings> settings) {
  // The executable's location is looked up only when no settings are given. If the link cannot be
  // read or yields no root, an empty path is passed on.
  if (!settings) {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    const auto root = error ? std::nullopt : installation_root_of(executable);
    settings = default_updater_settings(root.value_or(fs::path{}));
  }
  // Built directly in the return statement because the manager can be neither copied nor moved; a
  // named local would not compile.
  return UpdateManager(storage.root(), std::move(*settings), static_cast<std::uint32_t>(build_identity::kBuildNumber),
                       std::string(build_identity::kChannel));
}

fs::path UpdateManager::mandatory_path() const { return data_dir_ / "updates" / "stable" / "mandatory.json"; }

// The order of steps makes failures lean towards blocking. A forced update sets the flag before
// touching the disk, so it stays set if the write fails; otherwise the flag keeps its old value
// until the file is gone and the directory synced. `inner_version` is used only for a forced
// update.
VoidResult UpdateManager::confirm_policy(const std::optional<UpdateInfo> &update, std::uint32_t inner_version) {
  const bool forced = update && update->mandatory;
  std::string state;
  if (forced) {
    mandatory_blocked_.store(true);
    NativeError error;
    auto text = serialize_state(inner_version, update->channel, &error);
    if (!text) return fail(std::move(error));
    state = std::move(*text);
  }
  const fs::path directory = mandatory_path().parent_path();
  std::error_code error;
  // Needed even when there is nothing to write, because the sync below opens this directory. An
  // existing directory is not an error.
  fs::create_directories(directory, error);
  if (error) return fail(NativeError::from_io(error));
  const fs::path target = mandatory_path();
  if (forced) {
    auto temporary = write_temporary(directory, state);
    if (!temporary) return fail(temporary.error());
    // errno is evaluated as an argument, before persist_mandatory's unlink can change it.
    if (::rename(temporary->c_str(), target.c_str()) != 0) return fail(persist_mandatory(*temporary, target, errno));
  } else {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link under this name is found and
    // removed as well.
    if (::lstat(target.c_str(), &st) == 0) {
      fs::remove(target, error);
      if (error) return fail(NativeError::from_io(error));
    }
  }
  if (auto synced = sync_directory(directory); !synced) return synced;
  mandatory_blocked_.store(forced);
  return {};
}

// Tests the poison flag twice: first to fail without waiting, then again under the mutex, because
// the previous holder may have set it while this thread waited. The flag is not reset, so after
// one such failure session access fails for the rest of the manager's life.
Result<UpdateManager::SessionLock> UpdateManager::lock_session() {
  const auto unavailable = [] { return fail(codes::kStateUnavailable, messages::kStateUnavailable); };
  if (session_poisoned_.load()) return unavailable();
  std::unique_lock lock(session_mutex_);
  if (session_poisoned_.load()) return unavailable();
  return SessionLock(std::move(lock), &session_, &session_poisoned_);
}

// Drops the release together with this session's hold on the package; an install that copied the
// pointer keeps its bytes.
VoidResult UpdateManager::close_session() {
  auto lock = lock_session();
  if (!lock) return fail(lock.error());
  lock->get() = std::nullopt;
  return {};
}

bool UpdateManager::is_ready() {
  auto lock = lock_session();
  return lock && lock->get() && lock->get()->package != nullptr;
}

Result<UpdateCheckResult> UpdateManager::check(std::string_view base_url, std::string_view language) {
  BusyGuard busy(busy_);
  if (!busy.held()) return fail_retryable(codes::kBusy, messages::kBusy);
  const auto trace = UpdateOperationLog::start("check_update");
  auto result = check_inner(base_url, language);
  if (result) {
    // mandatory_blocked is read after the check, so the line shows the policy just confirmed.
    print_line(std::string("[pc-update] check_result available=") + yes_no(result->update.has_value()) +
               " version=" + (result->update ? result->update->version : "none") +
               " package_state=" + (result->package_state == PackageState::ready ? "Ready" : "Missing") +
               " mandatory_blocked=" + yes_no(mandatory_blocked()) +
               " warning_code=" + (result->warning ? result->warning->code : "none"));
  }
  trace.finish(result);
  return result;
}

// Leaves the policy and the session as they were on any failure before confirm_policy, so an
// unreachable service or a bad answer neither sets nor lifts a block. Transport errors, statuses
// 400 to 599 and malformed JSON are marked retryable here; errors of the parsing and validation
// helpers pass through as they come.
Result<UpdateCheckResult> UpdateManager::check_inner(std::string_view base_url, std::string_view language) {
  const UpdaterSettings &settings = updater_.settings();
  const auto endpoint = upgrade_endpoint(base_url, settings.target, settings.arch, build_number_);
  if (!endpoint) return fail(endpoint.error());

  http::ClientOptions options;
  options.connect_timeout = request_limit_;
  options.total_timeout = request_limit_;
  options.max_redirects = 10;
  options.max_body_bytes = settings.max_manifest_bytes;
  options.ca_file = settings.ca_file;
  http::Request request = http::Request::get(*endpoint);
  request.headers.push_back({"x-lang", std::string(language)});
  const auto response = http::Client(options).send(request);
  if (!response) return fail_retryable(codes::kCheckFailed, response.error().message);
  if (response->status >= 400 && response->status <= 599)
    return fail_retryable(codes::kCheckFailed,
                          "Upgrade API request failed with status: " + std::to_string(response->status) +
                              (response->reason.empty() ? "" : " " + response->reason));
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded()) return fail_retryable(codes::kCheckFailed, "The upgrade API answer is not valid JSON.");
  const auto finding = parse_upgrade(body);
  if (!finding) return fail(finding.error());

  if (std::holds_alternative<NoUpdate>(*finding)) {
    // The block is lifted before the session is dropped; if lifting it fails, the old session
    // stays usable.
    if (auto confirmed = confirm_policy(std::nullopt, 0); !confirmed) return fail(confirmed.error());
    if (auto closed = close_session(); !closed) return fail(closed.error());
    return UpdateCheckResult{};
  }
  const auto &upgrade = std::get<PcUpgrade>(*finding);
  const auto manifest = updater_manifest_endpoint(upgrade.url, settings.target, settings.arch);
  if (!manifest) return fail(manifest.error());
  const bool no_proxy = http::proxy_bypass().in_force();
  auto release = updater_.check(*manifest, request_limit_, no_proxy);
  if (!release) return fail(release.error());
  if (!*release) return fail(codes::kManifestInvalid, "The configured update manifest is unavailable.");
  auto info = validate_update(**release, upgrade, settings.target, settings.arch, channel_);
  if (!info) return fail(info.error());
  // Comes after validate_update, so only a release that passed validation can change the policy.
  if (auto confirmed = confirm_policy(*info, upgrade.inner_version); !confirmed) return fail(confirmed.error());

  auto lock = lock_session();
  if (!lock) return fail(lock.error());
  auto &session = lock->get();
  std::shared_ptr<const std::string> package;
  // Keeps an already downloaded package when the check finds the same release again. The signature
  // must match too: the same version with a new signature has to be downloaded afresh.
  if (session && session->info.version == info->version && session->update.signature == (**release).signature)
    package = session->package;
  session = UpdateSession{std::move(**release), *info, package};
  return UpdateCheckResult{*info, package ? PackageState::ready : PackageState::missing, std::nullopt};
}

VoidResult UpdateManager::download(const UpdateHost &host) {
  BusyGuard busy(busy_);
  if (!busy.held()) return fail_retryable(codes::kBusy, messages::kBusy);
  const auto trace = UpdateOperationLog::start("download_update");
  auto result = download_inner(host);
  trace.finish(result);
  return result;
}

// Copies what it needs under the lock, downloads without it, then locks again to store the
// package. A package already in the session ends the call early, with no progress sent.
VoidResult UpdateManager::download_inner(const UpdateHost &host) {
  Release release;
  std::string version;
  {
    auto lock = lock_session();
    if (!lock) return fail(lock.error());
    const auto &session = lock->get();
    if (!session) return fail(no_update_session());
    if (session->package) {
      print_line("[pc-update] download status=cache_hit version=" + session->info.version);
      return {};
    }
    release = session->update;
    version = session->info.version;
  }
  std::uint64_t received = 0;
  const auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    // Adds up to the maximum instead of wrapping: with 5 left before the limit, a chunk of 10
    // gives the limit itself. The host receives the running sum, not the size of the chunk.
    received = length > std::numeric_limits<std::uint64_t>::max() - received ? std::numeric_limits<std::uint64_t>::max()
                                                                             : received + length;
    if (host.emit_progress) host.emit_progress(DownloadProgress{version, received, total});
  };
  auto package = updater_.download(release, on_chunk);
  if (!package) return fail(package.error());
  print_line("[pc-update] download_received version=" + version + " received_bytes=" + std::to_string(package->size()) +
             " stage=validate");
  auto lock = lock_session();
  if (!lock) return fail(lock.error());
  auto &session = lock->get();
  // The busy flag keeps other checks out, but close_session does not take it, so the session may
  // have gone during the download. The bytes are then dropped.
  if (!session || session->info.version != version) return fail(no_update_session());
  print_line("[pc-update] package_ready version=" + version + " stage=validated");
  session->package = std::make_shared<const std::string>(std::move(*package));
  return {};
}

VoidResult UpdateManager::install(const UpdateHost &host, bool restart) {
  BusyGuard busy(busy_);
  if (!busy.held()) return fail_retryable(codes::kBusy, messages::kBusy);
  const auto trace = UpdateOperationLog::start("install_update");
  auto result = install_inner(host, restart);
  trace.finish(result);
  return result;
}

// Works on copies, and the shared pointer keeps the bytes under `bytes` alive even if the session
// is closed meanwhile.
VoidResult UpdateManager::install_inner(const UpdateHost &host, bool restart) {
  Release release;
  std::shared_ptr<const std::string> package;
  std::string version;
  {
    auto lock = lock_session();
    if (!lock) return fail(lock.error());
    const auto &session = lock->get();
    if (!session) return fail(no_update_session());
    if (!session->package) return fail(codes::kNotReady, messages::kNotReady);
    release = session->update;
    package = session->package;
    version = session->info.version;
  }
  print_line("[pc-update] install_package version=" + version + " bytes=" + std::to_string(package->size()) +
             " restart=" + yes_no(restart));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(package->data()), package->size());
  if (auto installed = updater_.install(release, bytes); !installed) {
    auto lock = lock_session();
    if (!lock) return fail(lock.error());
    auto &session = lock->get();
    // Puts the release and package back, so a failed install can be tried again without a new
    // download. A session closed in the meantime is not revived.
    if (session && session->info.version == version) {
      session->update = std::move(release);
      session->package = package;
    }
    return fail(installed.error());
  }
  // After a success the session is used up: another install needs a new check and download. If
  // closing fails, no restart is asked for.
  if (auto closed = close_session(); !closed) return fail(closed.error());
  print_line("[pc-update] install_complete version=" + version + " restart=" + yes_no(restart));
  if (restart) {
    diagnostics::record(diagnostics::Level::info, "update", "update.restart", std::nullopt, nlohmann::json::object());
    // Flushed before the request, since the restart may end the process with records still
    // waiting.
    diagnostics::flush();
    if (host.request_restart) host.request_restart();
  }
  return {};
}

}  // namespace updates
