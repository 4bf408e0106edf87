/*
 * Runs HTTP transfers on libcurl, either on the calling thread or on one worker thread that drives
 * a multi handle. Both ways fill a Transfer, let prepare() turn it into an easy handle, and let
 * finish() turn libcurl's result code into a Response or an error. In between, libcurl calls
 * on_header, on_body and on_progress with the Transfer's address, so that object must stay in
 * place until its handle is gone. The asynchronous side passes new transfers and cancel requests
 * to the worker through two queues under a mutex, followed by a wake-up call.
 */
#include "support/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

namespace support::http {
namespace {

// Called before the first easy or multi handle is made. call_once lets threads race here while the
// global setup still runs a single time.
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: tolower is undefined for a negative char, which bytes above 0x7f become where
// char is signed.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The front loses only blanks, while the back also loses CR and LF, so a raw "\r\n" line becomes
// empty and "abc \r\n" becomes "abc". The result points into the caller's buffer.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// One transfer's state, shared by the blocking and the asynchronous client.
struct Transfer {
  AsyncClient::TransferId id = 0;
  // Borrowed from the Client or the AsyncCore, which must outlive the transfer.
  const ClientOptions *options = nullptr;
  Request request;
  std::optional<BodySink> sink;
  CancelFlag cancel;
  AsyncClient::Completion done;
  // Set by AsyncClient::start when prepare() fails, so the worker reports the error through `done`
  // like other outcomes.
  std::optional<NativeError> early_error;  // the request never reached libcurl

  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  // libcurl writes its detail text here during the transfer, so the buffer has to live as long as
  // the handle.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Response response;
  std::uint64_t received = 0;
  bool head_delivered = false;
  // This flag and sink_stopped record why on_body refused data; libcurl itself reports just a
  // write error for both.
  bool too_large = false;
  bool sink_stopped = false;

  Transfer() = default;
  // Not copyable, because the handle holds pointers to this object and into its request, and a
  // copy would also free the handle twice.
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;
  // The handle goes first because it still refers to the header list. A handle added to a multi
  // must be removed from it before this runs.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }

  // The flag is set before the callback, so on_head runs at most once whether on_body or finish()
  // gets here first.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    if (sink && sink->on_head) sink->on_head(response);
  }
};

// libcurl calls this once per header line. The return value must equal the number of bytes given,
// or libcurl fails the transfer, so ignored lines return the full length too.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t length = size * count;
  std::string_view line = trim_ows(std::string_view(data, length));
  auto &head = transfer->response;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or redirect answer came before; keep the last only.
    head.headers.clear();
    head.reason.clear();
    head.status = 0;
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". "HTTP/2 200" has no second
    // space, so its reason stays empty.
    const auto first_space = line.find(' ');
    if (first_space != std::string_view::npos) {
      std::string_view rest = line.substr(first_space + 1);
      const auto code_end = rest.find(' ');
      std::string_view code = rest.substr(0, code_end);
      std::from_chars(code.data(), code.data() + code.size(), head.status);
      if (code_end != std::string_view::npos) head.reason = std::string(trim_ows(rest.substr(code_end + 1)));
    }
    return length;
  }
  // The blank line that ends a header block adds nothing.
  if (line.empty()) return length;
  // A line that starts with a blank continues the previous header: "a" followed by " b" is stored
  // as "a b". The test reads the raw data because `line` has already lost its leading blanks.
  if ((data[0] == ' ' || data[0] == '\t') && !head.headers.empty()) {
    head.headers.back().value += ' ';
    head.headers.back().value += line;
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  head.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto *transfer = static_cast<Transfer *>(user);
  const size_t length = size * count;
  transfer->deliver_head();
  // Counted before the chunk is handed on, so the chunk that crosses the limit is neither stored
  // nor streamed. With a limit of 10, chunks of 6 and 4 pass, but after 6 and 6 the total is 12
  // and the second is refused.
  transfer->received += length;
  const auto limit = transfer->options->max_body_bytes;
  if (limit != 0 && transfer->received > limit) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // With on_chunk set, the body is not buffered and response.body stays empty.
  if (transfer->sink && transfer->sink->on_chunk) {
    if (!transfer->sink->on_chunk(std::string_view(data, length))) {
      transfer->sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  transfer->response.body.append(data, length);
  return length;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which code_for maps to
// kAborted. A null flag means the caller gave no way to cancel here.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *transfer = static_cast<Transfer *>(user);
  return (transfer->cancel && transfer->cancel->load()) ? 1 : 0;
}

// Builds the easy handle; any failure here means nothing was sent.
VoidResult prepare(Transfer &transfer) {
  if (auto valid = validate_request(transfer.request); !valid) return valid;
  ensure_curl_initialized();
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) return fail(codes::kClientUnavailable, "The HTTP client could not be created.");
  CURL *easy = transfer.easy;
  const ClientOptions &options = *transfer.options;
  const Request &request = transfer.request;

  bool ok = true;
  // After the first failure the remaining options are skipped, and `ok` is checked once at the
  // end. curl_easy_setopt is variadic, so values must already have the exact type libcurl reads,
  // hence the long and curl_off_t casts.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_PRIVATE, static_cast<void *>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  if (options.max_redirects > 0) set(CURLOPT_MAXREDIRS, options.max_redirects);
  if (options.connect_timeout.count() > 0)
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // The speed limit is raised to at least 1, since no transfer is slower than 0 bytes per second
  // and the stall check would never fire.
  if (options.stall_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.stall_min_bytes_per_second));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Clearing CAPATH keeps libcurl's default certificate directory from being trusted alongside the
  // given file.
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
  }
  // Evaluated once per transfer, so setting the bypass later does not change one already prepared.
  // A bypass that was never set counts as off.
  const bool no_proxy =
      options.proxy == ProxyPolicy::none || (options.proxy == ProxyPolicy::follow_bypass && proxy_bypass().in_force());
  if (no_proxy) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());

  // POST, PUT and PATCH count even with an empty body, so they are sent with length 0. A POST
  // without POSTFIELDS would make libcurl ask its read callback for data.
  const bool sends_body =
      !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  // HEAD needs NOBODY: as a mere custom method name, libcurl would still wait for a response body.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
  // ends. The explicit size lets the body contain NUL bytes.
  if (sends_body) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
  for (const auto &header : request.headers) {
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    // On failure the append returns null and leaves the old list intact, so transfer.headers is
    // replaced only on success and the destructor can still free it.
    curl_slist *next = curl_slist_append(transfer.headers, line.c_str());
    if (next == nullptr) return fail(codes::kClientUnavailable, "The HTTP request could not be prepared.");
    transfer.headers = next;
  }
  // Here the removing form is intended: it drops libcurl's own Expect header, so a large body is
  // not held back for a 100 answer.
  if (curl_slist *next = curl_slist_append(transfer.headers, "Expect:"); next != nullptr) transfer.headers = next;
  set(CURLOPT_HTTPHEADER, transfer.headers);

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void *>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void *>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void *>(&transfer));
  if (!ok) return fail(codes::kClientUnavailable, "The HTTP client does not support a required setting.");
  return {};
}

// Groups libcurl results into the client's codes. Results not listed, such as a connection lost
// midway, become kTransportFailed, which finish() marks retryable.
const char *code_for(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      return codes::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return codes::kConnectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return codes::kTlsFailed;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return codes::kRequestInvalid;
    case CURLE_ABORTED_BY_CALLBACK:
      return codes::kAborted;
    default:
      return codes::kTransportFailed;
  }
}

// Must run while the easy handle still exists, since it queries it. It moves the response out, so
// it can be used once per transfer.
Result<Response> finish(Transfer &transfer, CURLcode result) {
  // Both flags come before `result`: the write error they cause would otherwise be reported as a
  // retryable transport failure.
  if (transfer.too_large) return fail(codes::kBodyTooLarge, "The response body is larger than allowed.");
  if (transfer.sink_stopped) return fail(codes::kAborted, "The transfer was stopped by its receiver.");
  if (result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (transfer.error_buffer[0] != '\0') message += std::string(": ") + transfer.error_buffer;
    const char *code = code_for(result);
    // Compares pointers, not text, which works because code_for returns these same constants.
    const bool retryable = code == codes::kTimeout || code == codes::kConnectFailed || code == codes::kTransportFailed;
    return std::unexpected(retryable ? NativeError::retryable_error(code, std::move(message))
                                     : NativeError::make(code, std::move(message)));
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // A zero means libcurl has no response code, so the status parsed by on_header is kept.
  if (status != 0) transfer.response.status = status;
  char *effective = nullptr;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.response.effective_url = effective;
  }
  curl_off_t start_transfer_us = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_STARTTRANSFER_TIME_T, &start_transfer_us);
  // Microseconds to whole milliseconds, rounded down: 152700 becomes 152.
  transfer.response.elapsed_to_headers = std::chrono::milliseconds(start_transfer_us / 1000);
  // Covers responses without a body, for which on_body never ran. It must come before the move,
  // because on_head receives this response.
  transfer.deliver_head();
  return std::move(transfer.response);
}

NativeError aborted_error() { return NativeError::make(codes::kAborted, "The transfer was cancelled."); }

}  // namespace

bool is_timeout(const NativeError &error) { return std::string_view(error.code) == codes::kTimeout; }

// Moving from 0 to 1 picks a single winner among racing callers. The others return false at once,
// even if the winner has not yet stored its value.
bool ProxyBypass::set(bool value) {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  state_.store(value ? 3 : 2, std::memory_order_release);
  return true;
}

std::optional<bool> ProxyBypass::get() const {
  const int state = state_.load(std::memory_order_acquire);
  // State 1 still reads as unset, because the value is not known until the second store.
  if (state < 2) return std::nullopt;
  return state == 3;
}

ProxyBypass &proxy_bypass() {
  static ProxyBypass cell;
  return cell;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto &header : headers) {
    if (ascii_iequal(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be digits: "12a" stops early, "-1" does not parse, and a number above 64
  // bits is out of range; each gives nullopt.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

VoidResult validate_request(const Request &request) {
  if (!is_token(request.method)) return fail(codes::kRequestInvalid, "The HTTP method is not valid.");
  // Rejects spaces, control characters and DEL, while bytes from 0x80 up pass. The scheme is not
  // checked here but by libcurl's protocol setting.
  if (request.url.empty() || std::any_of(request.url.begin(), request.url.end(),
                                         [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return fail(codes::kRequestInvalid, "The request URL is not valid.");
  }
  for (const auto &header : request.headers) {
    if (!is_token(header.name)) return fail(codes::kRequestInvalid, "A request header name is not valid.");
    if (has_line_break_or_nul(header.value))
      return fail(codes::kRequestInvalid, "A request header value is not valid.");
  }
  return {};
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// The Transfer lives on this stack frame, so callbacks run before send returns and the handle is
// freed on each way out. Concurrent calls share only the constant options.
Result<Response> Client::send(const Request &request, const BodySink *sink, const CancelFlag &cancel) const {
  Transfer transfer;
  transfer.options = &options_;
  transfer.request = request;
  if (sink != nullptr) transfer.sink = *sink;
  transfer.cancel = cancel;
  if (auto prepared = prepare(transfer); !prepared) return std::unexpected(prepared.error());
  return finish(transfer, curl_easy_perform(transfer.easy));
}

// The worker's state. The worker thread holds its own reference, so the thread can outlive
// the last `AsyncClient` (it then only aborts what is left and ends).
struct AsyncCore {
  ClientOptions options;
  CURLM *multi = nullptr;
  // Guards incoming, cancels and stopping. The multi handle is not under it: after setup the
  // worker alone uses it, apart from wake().
  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<AsyncClient::TransferId> cancels;
  bool stopping = false;
  std::atomic<AsyncClient::TransferId> next_id{1};

  // libcurl wants easy handles removed before the multi is cleaned up; run() empties its map
  // before it returns.
  ~AsyncCore() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // curl_multi_wakeup may be called from another thread. A wake-up sent before the worker reaches
  // its poll still ends that poll at once, so queued work is not missed.
  void wake() { curl_multi_wakeup(multi); }

  void run() {
    std::unordered_map<AsyncClient::TransferId, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      std::vector<AsyncClient::TransferId> cancelled;
      bool stop = false;
      {
        // The queues are swapped out and handled without the lock, so a completion may call start
        // or cancel from the worker without deadlocking.
        std::lock_guard lock(mutex);
        arrived.swap(incoming);
        cancelled.swap(cancels);
        stop = stopping;
      }
      for (auto &transfer : arrived) {
        // Checked first, because after a failed prepare the easy handle may be null.
        if (transfer->early_error) {
          transfer->done(std::unexpected(*transfer->early_error));
          continue;
        }
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
          transfer->done(fail(codes::kClientUnavailable, "The HTTP transfer could not be started."));
          continue;
        }
        active.emplace(transfer->id, std::move(transfer));
      }
      // Arrivals are added before cancels are applied, so a transfer started and cancelled between
      // two rounds is found here and still completes.
      for (auto id : cancelled) complete_aborted(active, id);
      // New arrivals were already added above, so they too are aborted and get their completion.
      if (stop) {
        while (!active.empty()) complete_aborted(active, active.begin()->first);
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer *raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        // Copied now because removing the handle invalidates `message`.
        const CURLcode code = message->data.result;
        auto found = active.find(raw->id);
        curl_multi_remove_handle(multi, raw->easy);
        // Taking ownership out of the map keeps the transfer alive through finish() and its
        // completion; it is freed at the end of this round.
        auto owned = std::move(found->second);
        active.erase(found);
        owned->done(finish(*owned, code));
      }
      // Returns early on socket activity or a wake-up. The one-second cap keeps the loop turning,
      // so a quiet transfer still has its cancel flag checked.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // An unknown id, typically of a transfer that has already finished, is ignored, which keeps
  // completions to one per transfer.
  void complete_aborted(std::unordered_map<AsyncClient::TransferId, std::unique_ptr<Transfer>> &active,
                        AsyncClient::TransferId id) {
    auto found = active.find(id);
    if (found == active.end()) return;
    auto owned = std::move(found->second);
    active.erase(found);
    curl_multi_remove_handle(multi, owned->easy);
    owned->done(std::unexpected(aborted_error()));
  }
};

// Shared by the copies of a client and by the cancellation handlers of async_send. Destroying the
// last reference stops the worker, while the core is also kept alive by the worker itself.
struct AsyncClient::Engine {
  std::shared_ptr<AsyncCore> core;
  std::thread worker;

  ~Engine() {
    {
      std::lock_guard lock(core->mutex);
      core->stopping = true;
    }
    core->wake();
    // The last reference can be dropped by a completion running on the worker itself.
    if (worker.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Once the running completion returns, the detached loop sees
      // `stopping` and ends.
      worker.detach();
    } else {
      // Blocks until the worker has aborted what is left, so those completions run before the
      // destructor returns.
      worker.join();
    }
  }
};

Result<AsyncClient> AsyncClient::make(asio::any_io_executor executor, ClientOptions options) {
  ensure_curl_initialized();
  auto core = std::make_shared<AsyncCore>();
  core->options = std::move(options);
  core->multi = curl_multi_init();
  if (core->multi == nullptr) return fail(codes::kClientUnavailable, "The HTTP client could not be created.");
  auto engine = std::make_shared<Engine>();
  engine->core = core;
  try {
    // The multi handle must exist before this, as run() uses it at once. Capturing the shared_ptr
    // by value is what keeps the core alive after a detach.
    engine->worker = std::thread([core] { core->run(); });
  } catch (const std::system_error &error) {
    engine->core.reset();
    return fail(codes::kClientUnavailable, std::string("The HTTP client could not start: ") + error.what());
  }
  return AsyncClient(std::move(engine), std::move(executor));
}

// Preparation happens on the calling thread, and the worker only sees the finished transfer.
// `done` may already run before this returns the id.
AsyncClient::TransferId AsyncClient::start(Request request, std::optional<BodySink> sink, Completion done) const {
  AsyncCore &core = *engine_->core;
  auto transfer = std::make_unique<Transfer>();
  transfer->id = core.next_id.fetch_add(1);
  transfer->options = &core.options;
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
  transfer->done = std::move(done);
  if (auto prepared = prepare(*transfer); !prepared) transfer->early_error = prepared.error();
  // Saved before the move below empties `transfer`.
  const TransferId id = transfer->id;
  {
    std::lock_guard lock(core.mutex);
    core.incoming.push_back(std::move(transfer));
  }
  core.wake();
  return id;
}

void AsyncClient::cancel(TransferId id) const { cancel_on(engine_, id); }

// Static and given the engine, so a cancellation handler can hold just that instead of a whole
// client. It only queues the id; the worker does the abort.
void AsyncClient::cancel_on(const std::shared_ptr<Engine> &engine, TransferId id) {
  {
    std::lock_guard lock(engine->core->mutex);
    engine->core->cancels.push_back(id);
  }
  engine->core->wake();
}

// The reference stays valid while a copy of this client exists.
const ClientOptions &AsyncClient::options() const { return engine_->core->options; }

}  // namespace support::http
