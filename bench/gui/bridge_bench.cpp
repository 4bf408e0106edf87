// A bridge round trip (the page calls a command, the shell answers, the page's promise
// resolves) against a script-evaluation echo (the shell evaluates a script and gets its value
// back), in the same webview and run. Needs a display: xvfb-run -a dbus-run-session --.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gtk/gtk_app.h"

namespace {

// Both sides use this count, so the ratio of their total times equals the ratio per round.
constexpr int kRounds = 2000;

// The first 50 echoes are a warm-up outside the timing. Each call is awaited before the next
// starts, so the total is the sum of single round trips and not of overlapping ones.
constexpr const char *kPage = R"(<!doctype html><html><body><script>
(async () => {
  const n = window.__QUORVEL_NATIVE__;
  const rounds = ROUNDS;
  for (let i = 0; i < 50; i++) await n.call("echo", '{"i":0}');
  const start = performance.now();
  for (let i = 0; i < rounds; i++) await n.call("echo", '{"i":' + i + '}');
  await n.call("bridge_done", JSON.stringify({ms: performance.now() - start}));
})();
</script></body></html>)";

class PageAssets final : public platform::Assets {
 public:
  explicit PageAssets(std::string page) : page_(std::move(page)) {}
  std::optional<platform::Asset> get(std::string_view path) const override {
    if (path != "index.html") return std::nullopt;
    return platform::Asset{"text/html", std::span(reinterpret_cast<const std::uint8_t *>(page_.data()), page_.size())};
  }

 private:
  std::string page_;
};

// State carried from the bridge phase to the evaluation phase. The handler and the evaluation
// callbacks share ownership of it, while app is a plain pointer that main sets before the loop
// runs.
struct Bench {
  platform::App *app = nullptr;
  double bridge_ms = 0;
  int evals_left = kRounds;
  std::chrono::steady_clock::time_point eval_start;
};

// Chains the evaluations: each callback starts the next, so one is in flight at a time. The
// counter is tested before it is decremented, so calls 1 to 2000 evaluate and call 2001 finds 0
// and reports. The elapsed time therefore covers exactly 2000 answers.
void next_eval(std::shared_ptr<Bench> bench) {
  auto window = bench->app->window(platform::kMainWindowLabel);
  if (bench->evals_left-- == 0) {
    const double eval_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bench->eval_start).count();
    // Total milliseconds become microseconds per round: 300 ms * 1000 / 2000 = 150.0 us.
    std::printf("bridge round trip: %.1f us; script-evaluation echo: %.1f us (%d rounds each)\n",
                bench->bridge_ms * 1000 / kRounds, eval_ms * 1000 / kRounds, kRounds);
    std::printf("ratio bridge/evaluation: %.2f\n", bench->bridge_ms / eval_ms);
    bench->app->request_exit(0);
    return;
  }
  (void)window->eval_with_callback("1", [bench](platform::Expected<std::string>) { next_eval(bench); });
}

}  // namespace

int main(int argc, char **argv) {
  if (!std::getenv("DISPLAY")) {
    std::printf("bridge_bench needs a display: run it under xvfb-run -a dbus-run-session --\n");
    return 0;
  }
  auto bench = std::make_shared<Bench>();
  std::string page = kPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  platform::Context context;
  context.config.identifier = "com.velthane.reader.bench";
  context.config.product_name = "Quorvel";
  context.assets = std::make_shared<PageAssets>(page);

  platform::Builder builder;
  builder.on_setup([](platform::App &app) -> platform::Status {
    platform::WindowSpec spec;
    spec.window.label = "main";
    spec.window.url = "index.html";
    spec.window.title = "Quorvel";
    spec.window.width = 800;
    spec.window.height = 600;
    auto window = app.create_window(std::move(spec));
    if (!window) return platform::failure(window.error());
    return {};
  });
  builder.invoke_handler([bench](platform::Invoke &call) {
    if (call.command == "echo") {
      // Returns the payload text as it came, so this handler adds no JSON parsing to the round
      // trip.
      call.reply.resolve_json(call.payload_json);
      return true;
    }
    if (call.command == "bridge_done") {
      // The page's timing is complete when this command arrives, so the evaluations that follow
      // cannot disturb it.
      bench->bridge_ms = nlohmann::json::parse(call.payload_json).value("ms", 0.0);
      call.reply.resolve_json("null");
      // The clock starts after the reply is handed over and just before the first evaluation.
      bench->eval_start = std::chrono::steady_clock::now();
      next_eval(bench);
      return true;
    }
    return false;
  });
  std::vector<std::string> arguments(argv, argv + argc);
  auto app = platform::gtk::factory(arguments)(std::move(builder), std::move(context));
  if (!app) return 1;
  // Must be set before run, because next_eval reaches the window through it.
  bench->app = app->get();
  return (*app)->run([](platform::App &, platform::RunEvent &) {});
}
