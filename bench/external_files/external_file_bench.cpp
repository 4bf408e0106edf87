// read_external_file of a 50 MiB book against fetching the same bytes from the application's
// asset scheme, both in the same page and run: the command's bytes travel as a one-time URL of
// the application scheme that the page-side bridge fetches, the asset straight from the scheme.
// Needs a display: xvfb-run -a dbus-run-session --.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "external_files/external_files.h"
#include "platform/gtk/gtk_app.h"
#include "support/uuid.h"

namespace {

// An odd count gives a true middle value: with 7 samples the median is index 3, the 4th smallest.
constexpr int kRounds = 7;
constexpr std::size_t kSize = 50 * 1024 * 1024;

// ROUNDS and SIZE are filled in by main. The script asks for one token more than there are rounds
// and spends it on an untimed read, followed by an untimed fetch, to warm up both paths. Read and
// fetch then alternate, so a slow spell of the machine tends to touch both. Any throw, including a
// wrong length from check, ends in bench_done with an error field.
constexpr const char *kPage = R"(<!doctype html><html><body><script>
(async () => {
  const n = window.__QUORVEL_NATIVE__;
  const rounds = ROUNDS, size = SIZE;
  const tokens = JSON.parse(await n.call("bench_tokens", JSON.stringify({count: rounds + 1})));
  const read = [], fetched = [];
  const check = (buffer) => { if (buffer.byteLength !== size) throw new Error("short: " + buffer.byteLength); };
  check(await n.call("read_external_file", JSON.stringify({token: tokens[rounds]})));
  check(await (await fetch("quorvel-app://localhost/book.bin")).arrayBuffer());
  for (let i = 0; i < rounds; i++) {
    let start = performance.now();
    check(await n.call("read_external_file", JSON.stringify({token: tokens[i]})));
    read.push(performance.now() - start);
    start = performance.now();
    check(await (await fetch("quorvel-app://localhost/book.bin")).arrayBuffer());
    fetched.push(performance.now() - start);
  }
  await n.call("bench_done", JSON.stringify({read, fetched}));
})().catch((error) => window.__QUORVEL_NATIVE__.call("bench_done", JSON.stringify({error: String(error)})));
</script></body></html>)";

// Answers with spans into its own members instead of copies. The object must therefore outlive any
// use of a returned asset, and its members stay unchanged after construction.
class PageAssets final : public platform::Assets {
 public:
  PageAssets(std::string page, std::vector<std::uint8_t> book) : page_(std::move(page)), book_(std::move(book)) {}
  std::optional<platform::Asset> get(std::string_view path) const override {
    if (path == "index.html")
      return platform::Asset{"text/html",
                             std::span(reinterpret_cast<const std::uint8_t *>(page_.data()), page_.size())};
    if (path == "book.bin") return platform::Asset{"application/octet-stream", std::span(book_.data(), book_.size())};
    return std::nullopt;
  }

 private:
  std::string page_;
  std::vector<std::uint8_t> book_;
};

// Takes the vector by value because sorting reorders it. The vector must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  // Without a display the benchmark is skipped with status 0, so such a run does not count as a
  // failure.
  if (!std::getenv("DISPLAY")) {
    std::printf("external_file_bench needs a display: run it under xvfb-run -a dbus-run-session --\n");
    return 0;
  }
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("qv-external-bench-" + support::new_uuid_text());
  fs::create_directories(dir);
  auto book_path = dir / "book.txt";
  std::vector<std::uint8_t> book(kSize);
  std::mt19937 random(11);
  for (auto &byte : book) byte = static_cast<std::uint8_t>(random());
  // The file has to be written before book is moved into the page's assets below, since the move
  // gives the bytes away.
  std::ofstream(book_path, std::ios::binary).write(reinterpret_cast<const char *>(book.data()), book.size());

  std::string page = kPage;
  // Each replace changes the first match only, and the lengths 6 and 4 are those of the
  // placeholders. Both appear once in capitals in the page.
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  page.replace(page.find("SIZE"), 4, std::to_string(kSize));
  platform::Context context;
  context.config.identifier = "com.velthane.reader.bench";
  context.config.product_name = "Quorvel";
  context.assets = std::make_shared<PageAssets>(page, std::move(book));

  auto inbox = std::make_shared<external_files::ExternalFiles>();
  // Stays 1 until the page delivers its timings, so a page error or an early end of the event loop
  // is reported as failure.
  int status = 1;
  platform::Builder builder;
  builder.on_setup([](platform::App &app) -> platform::Status {
    platform::WindowSpec spec;
    spec.window.label = "main";
    spec.window.url = "index.html";
    spec.window.title = "Quorvel";
    auto window = app.create_window(std::move(spec));
    if (!window) return platform::failure(window.error());
    return {};
  });
  // Filled in once the factory has returned and before run starts. The handler captures it by
  // reference and needs it to end the loop.
  platform::App *app_pointer = nullptr;
  builder.invoke_handler([&](platform::Invoke &call) {
    auto args = nlohmann::json::parse(call.payload_json);
    if (call.command == "bench_tokens") {
      int count = args.value("count", 1);
      // Queues the same path count times to get a separate token for each read: 7 rounds ask for 8
      // tokens. The single enqueue is expected as the first pending batch, and at(0) throws if
      // there is none.
      std::vector<fs::path> paths(static_cast<std::size_t>(count), book_path);
      inbox->enqueue(paths, "open");
      nlohmann::json tokens = nlohmann::json::array();
      auto batches = inbox->take_pending();
      for (const auto &file : batches.at(0).files) tokens.push_back(file.token);
      call.reply.resolve_json(tokens.dump());
      return true;
    }
    // The thread is detached and may outlast this handler call, so it owns a share of the inbox
    // and copies of the token and reply instead of referring to call.
    if (call.command == "read_external_file") {
      // As the dispatcher does: the read runs off the main thread and answers bytes.
      std::thread([inbox, token = args.value("token", std::string()), reply = call.reply]() mutable {
        auto bytes = inbox->read(token);
        if (!bytes) {
          // The rejection makes the page's await throw, which brings the run to an end through
          // bench_done.
          reply.reject(bytes.error().to_json_text());
          return;
        }
        // Copies the bytes into a vector for the reply, and that copy is part of the measured read
        // time.
        reply.resolve_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      }).detach();
      // True says that the command was recognised, even though its answer comes later from the
      // thread.
      return true;
    }
    if (call.command == "bench_done") {
      // Answers the page before asking for the exit, and does so for results and errors alike.
      call.reply.resolve_json("null");
      if (args.contains("error")) {
        std::printf("external_file_bench failed: %s\n", args["error"].get<std::string>().c_str());
      } else {
        double read = median(args["read"].get<std::vector<double>>());
        double fetched = median(args["fetched"].get<std::vector<double>>());
        std::printf("read_external_file 50 MiB: %.1f ms; asset-scheme fetch 50 MiB: %.1f ms (median of %d)\n", read,
                    fetched, kRounds);
        // Above 1 the command is slower than the asset scheme: 120 ms against 80 ms prints 1.50.
        std::printf("ratio read_external_file/asset fetch: %.2f\n", read / fetched);
        status = 0;
      }
      app_pointer->request_exit(0);
      return true;
    }
    return false;
  });
  std::vector<std::string> arguments(argv, argv + argc);
  auto app = platform::gtk::factory(arguments)(std::move(builder), std::move(context));
  if (!app) return 1;
  app_pointer = app->get();
  (*app)->run([](platform::App &, platform::RunEvent &) {});
  // Runs after the event loop has ended, when the page can ask for no more reads of the book.
  fs::remove_all(dir);
  return status;
}
