/*
 * Turns log records into redacted JSON lines and hands them to a detached writer thread through a
 * bounded in-memory queue. A record passes from record() to Diagnostics::enqueue, which scrubs and
 * serialises it, and then to Queue::admit, which may evict less important lines to make room.
 * Flush and snapshot requests enter the same queue as control items carrying a promise, so they
 * stand behind the lines queued before them. Handles and writer share one Shared object, whose
 * queue is guarded by its mutex. Until initialize() has stored the global log, record() and the
 * free flush() do nothing.
 */
#include "diagnostics/session_log.h"

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "diagnostics/panic.h"
#include "diagnostics/redaction.h"
#include "diagnostics/shared.h"
#include "support/build_identity.h"
#include "support/clock.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace diagnostics {
namespace {

// Linux allows 15 bytes; this is the longest prefix of the log's writer name that fits.
constexpr const char *kWriterThreadName = "diagnostic-writ";
constexpr std::string_view kWebviewName = "WebKitWebView";
constexpr std::string_view kWebviewEngine = "WebKit";
constexpr std::string_view kWebviewVersionSource = "platform.webview_version";

// Both are set once and never destroyed, so records made during static destruction, and the
// writer thread that outlives it, still find them.
std::atomic<const Diagnostics *> global_log{nullptr};
std::atomic<const Host *> installed_host{nullptr};

// One write may take only part of the text, so the loop sends the rest. An error or a zero-byte
// write ends the attempt silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void append_json_string(std::string &out, std::string_view text) {
  std::string repaired;
  if (!support::is_valid_utf8(text)) {
    repaired = support::to_valid_utf8(text);
    // `repaired` is declared outside this block because `text` views its bytes for the rest of the
    // function.
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_entry(std::string &out, const Entry &entry) {
  out += "{\"timestamp\":";
  append_json_string(out, entry.timestamp);
  out += ",\"level\":\"";
  out += level_text(entry.level);
  out += "\",\"source\":";
  append_json_string(out, entry.source);
  out += ",\"module\":";
  append_json_string(out, entry.module);
  out += ",\"event\":";
  append_json_string(out, entry.event);
  out += ",\"sessionId\":";
  append_json_string(out, entry.session_id);
  if (entry.operation_id) {
    out += ",\"operationId\":";
    append_json_string(out, *entry.operation_id);
  }
  out += ",\"metadata\":";
  // Indent -1 keeps the metadata on one line, and the replace handler puts U+FFFD for invalid
  // UTF-8 where the default handler would throw.
  out += entry.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('}');
}

// Turns an exception, such as a failed allocation, into an empty result, so enqueue can give up
// the record without disturbing the producer.
std::optional<std::string> serialize_safely(const Entry &entry) {
  try {
    std::string line;
    line.reserve(128);
    append_entry(line, entry);
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
std::expected<T, std::string_view> wait_reply(std::future<std::expected<T, std::string_view>> &future,
                                              std::chrono::milliseconds limit, std::string_view timeout_code) {
  // A timeout does not withdraw the queued item. If its promise is answered later, the result dies
  // with the shared state, and a snapshot directory held there is deleted by its destructor.
  if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(timeout_code);
  try {
    return future.get();
  } catch (const std::future_error &) {
    return std::unexpected(timeout_code);  // dropped unanswered
  }
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  // Reached only by a value outside the four enumerators, for instance one made by a cast.
  return "info";
}

// The match is exact and case-sensitive: "warn" gives Level::warn, "WARN" gives nothing.
std::optional<Level> parse_level(std::string_view text) {
  for (Level level : {Level::debug, Level::info, Level::warn, Level::error}) {
    if (level_text(level) == text) return level;
  }
  return std::nullopt;
}

std::string Entry::serialize() const {
  std::string line;
  line.reserve(128);
  append_entry(line, *this);
  return line;
}

std::string serialize_entries(const std::vector<Entry> &entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_entry(out, entries[i]);
  }
  out.push_back(']');
  return out;
}

nlohmann::ordered_json Status::to_json() const {
  nlohmann::ordered_json json;
  json["sessionId"] = session_id;
  json["dropped"] = dropped;
  json["frontendDropped"] = frontend_dropped;
  // An absent error stays in the object as null, so the member is present either way.
  json["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  json["enabled"] = enabled;
  return json;
}

SnapshotDirectory &SnapshotDirectory::operator=(SnapshotDirectory &&other) noexcept {
  // Without this test a self-move would hand the path to `old` and delete the directory still in
  // use.
  if (this != &other) {
    // `old` deletes the previously owned directory when the block ends, after path_ has taken the
    // new one.
    SnapshotDirectory old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

SnapshotDirectory::~SnapshotDirectory() {
  // An empty path marks a moved-from object, which owns nothing.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The caller holds Shared::mutex. With 1,048,500 bytes counted, a 100-byte line would exceed the
// budget of 1,048,576 by 24, so eviction starts. A warn line pushes out the oldest debug or info
// line, else the oldest warn line, but never an error line. Lines evicted in earlier rounds stay
// lost even if the new one is refused in the end.
bool Queue::admit(std::string bytes, Level level) {
  const std::size_t length = bytes.size();
  while (queued_bytes + length > kQueueBudget) {
    bool lower_queued = false;
    for (std::size_t l = 0; l < static_cast<std::size_t>(level); ++l)
      lower_queued = lower_queued || lines_by_level[l] > 0;
    // No queued line may give way: what fills the budget has a higher level, or was already popped
    // but still counts in queued_bytes.
    if (!lower_queued && lines_by_level[static_cast<std::size_t>(level)] == 0) {
      ++dropped;
      return false;
    }
    // The oldest line of any lower level when there is one, else the oldest of the same level.
    auto victim = std::find_if(work.begin(), work.end(), [&](const Work &item) {
      auto *line = std::get_if<LineItem>(&item);
      return line != nullptr && (lower_queued ? line->level < level : line->level == level);
    });
    // The counts checked above guarantee that the search found a line, which holds only while
    // lines_by_level changes together with `work`. The counters are updated before the erase
    // because `line` refers into the erased element.
    auto &line = std::get<LineItem>(*victim);
    queued_bytes -= line.bytes.size();
    --lines_by_level[static_cast<std::size_t>(line.level)];
    work.erase(victim);
    ++dropped;
  }
  push_line(std::move(bytes), level);
  return true;
}

void Queue::push_line(std::string bytes, Level level) {
  queued_bytes += bytes.size();
  ++lines_by_level[static_cast<std::size_t>(level)];
  work.push_back(LineItem{std::move(bytes), level});
}

// The queue must not be empty. queued_bytes is not lowered here, so a popped line still counts
// against the budget.
Work Queue::pop_front() {
  Work item = std::move(work.front());
  work.pop_front();
  if (auto *line = std::get_if<LineItem>(&item)) {
    --lines_by_level[static_cast<std::size_t>(line->level)];
  } else {
    --waiting_controls;
  }
  return item;
}

// Control items add nothing to queued_bytes and are never evicted by admit; waiting_controls is
// what bounds them.
bool Queue::push_control(Work item) {
  if (waiting_controls > kMaxWaitingControls) return false;
  ++waiting_controls;
  work.push_back(std::move(item));
  return true;
}

Diagnostics Diagnostics::start(std::optional<std::filesystem::path> log_directory, Options options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // No other thread knows `shared` yet, so the queue is filled in without the mutex until the
  // writer starts.
  shared->queue.session_id = support::new_uuid_text();
  if (!log_directory) {
    shared->queue.error = std::string(codes::kDirectoryUnavailable);
    write_stderr("[diagnostics] log directory unavailable; using stderr\n");
  }
  try {
    std::thread writer(run_writer, shared, log_directory);
    // Must precede detach(), after which native_handle() no longer refers to the thread.
    pthread_setname_np(writer.native_handle(), kWriterThreadName);
    writer.detach();
  } catch (...) {
    std::lock_guard lock(shared->mutex);
    // Replaces a directory error set above. The handle is still returned, but with no writer the
    // lines stay queued until evicted, and an admitted flush or snapshot request runs into its
    // timeout.
    shared->queue.error = std::string(codes::kWorkerUnavailable);
  }
  return Diagnostics(std::move(log_directory), std::move(shared));
}

void Diagnostics::enqueue(Entry entry) const {
  if (entry.level == Level::debug) return;
  {
    // Held just long enough to copy the id; the costly redaction and serialisation below run
    // unlocked, so they delay neither the writer nor other producers.
    std::lock_guard lock(shared_->mutex);
    entry.session_id = shared_->queue.session_id;
  }
  // Redaction comes before sizing because the markers change the length of the line.
  entry.metadata = scrub(std::move(entry.metadata), 0);
  entry.event = scrub_string(entry.event);
  auto line = serialize_safely(entry);
  if (!line) return;
  if (line->size() > kLineLimit) {
    // A 9,000-byte line is serialised again without its metadata. If the rest alone, say a huge
    // event name, still exceeds 8,191 bytes, the record is discarded and `dropped` stays as it is.
    entry.metadata = nlohmann::json{{"truncated", true}};
    line = serialize_safely(entry);
    if (!line || line->size() > kLineLimit) return;
  }
  line->push_back('\n');
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.admit(std::move(*line), entry.level)) return;
  }
  shared_->wake.notify_one();
}

LogResult Diagnostics::flush() const {
  FlushItem item;
  // Taken before the item is moved into the queue, since a moved-from promise has no shared state
  // left.
  auto future = item.reply.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.push_control(std::move(item))) return std::unexpected(codes::kBusy);
  }
  shared_->wake.notify_one();
  return wait_reply(future, shared_->options.flush_wait, codes::kFlushTimeout);
}

SnapshotResult Diagnostics::snapshot() const {
  SnapshotItem item;
  auto future = item.reply.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.push_control(std::move(item))) return std::unexpected(codes::kBusy);
  }
  shared_->wake.notify_one();
  return wait_reply(future, shared_->options.snapshot_wait, codes::kExportTimeout);
}

Status Diagnostics::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.status();
}

// The acquire load pairs with the release store in initialize(): a thread that sees the pointer
// also sees the finished log and the host stored before it.
const Diagnostics *global() { return global_log.load(std::memory_order_acquire); }

const Host &global_host() {
  static const Host *empty = new Host;  // never destroyed, like the installed one
  const Host *host = installed_host.load(std::memory_order_acquire);
  return host != nullptr ? *host : *empty;
}

Diagnostics initialize(const Host &host, Options options) {
  // One log per process: a second log would put a second writer into the same directory.
  static std::mutex *once = new std::mutex;
  std::lock_guard lock(*once);
  // Tested under the lock, so of two racing first calls one creates the log and the other gets a
  // copy of its handle.
  if (const Diagnostics *existing = global()) return *existing;
  // The order counts: build_info() reads the host through global_host(), record() needs the global
  // log, and the panic hook goes in once that log exists.
  installed_host.store(new Host(host), std::memory_order_release);
  std::optional<std::filesystem::path> directory;
  if (host.log_directory) directory = host.log_directory();
  global_log.store(new Diagnostics(Diagnostics::start(std::move(directory), std::move(options))),
                   std::memory_order_release);
  record(Level::info, "app", "app.session.started", std::nullopt, build_info());
  install_panic_hook(host);
  return *global();
}

// The timestamp is taken here, on the calling thread; session_id stays empty because enqueue fills
// it in.
void record(Level level, std::string_view module, std::string_view event, std::optional<std::string> operation_id,
            nlohmann::json metadata) {
  const Diagnostics *log = global();
  if (log == nullptr) return;
  Entry entry;
  entry.timestamp = support::rfc3339_utc(support::system_now());
  entry.level = level;
  entry.source = "native";
  entry.module = std::string(module);
  entry.event = std::string(event);
  entry.operation_id = std::move(operation_id);
  entry.metadata = std::move(metadata);
  log->enqueue(std::move(entry));
}

void flush() {
  if (const Diagnostics *log = global()) (void)log->flush();
}

nlohmann::json build_info() {
  const Host &host = global_host();
  std::string os_version = host.os_version ? host.os_version() : std::string();
  // An empty or invalid system version becomes "unknown", whereas the web view's version is
  // repaired, or null when there is none.
  if (os_version.empty() || !support::is_valid_utf8(os_version)) os_version = "unknown";
  std::optional<std::string> webview_version;
  if (host.webview_version) webview_version = host.webview_version();
  nlohmann::json webview = {
      {"engine", kWebviewEngine},
      {"name", kWebviewName},
      {"runtimeVersion",
       webview_version ? nlohmann::json(support::to_valid_utf8(*webview_version)) : nlohmann::json(nullptr)},
      {"source", kWebviewVersionSource},
  };
  return nlohmann::json{
      {"architecture", build_identity::kArch},
      {"buildId", std::to_string(build_identity::kBuildNumber)},
      {"channel", build_identity::kChannel},
      {"environment", build_identity::kEnvironment},
      {"os", build_identity::kOs},
      {"osVersion", os_version},
      {"version", build_identity::kVersion},
      {"webview", webview},
  };
}

}  // namespace diagnostics
