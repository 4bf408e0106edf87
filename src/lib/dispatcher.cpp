#include "lib/dispatcher.h"

#include <exception>

namespace lib {

namespace {

// A wrapper that throws (an allocation failure, a library's exception) must not take the main
// thread or a worker with it, and its caller still gets an answer. A payload that is not an
// object is refused here, before any command's work, also for commands that read no argument.
void run_guarded(const CommandBody &body, Call &call) {
  try {
    if (call.answered_argument_error()) return;
    body(call);
  } catch (const std::exception &error) {
    call.reply_text(std::string("command ") + call.command() + " failed: " + error.what());
  } catch (...) {
    call.reply_text(std::string("command ") + call.command() + " failed");
  }
}

}  // namespace

Arguments &Call::args() {
  if (!args_) args_ = std::make_unique<Arguments>(invoke_.command, invoke_.payload_json);
  return *args_;
}

bool Call::answered_argument_error() {
  const auto &error = args().error();
  if (!error) return false;
  reply_text(*error);
  return true;
}

bool Call::reply_value(const nlohmann::ordered_json &value) {
  return reply_json(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool CommandTable::add(std::string name, Mode mode, CommandBody body) {
  auto key = name;
  return commands_.try_emplace(std::move(key), CommandSpec{std::move(name), mode, std::move(body)}).second;
}

const CommandSpec *CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto &[name, spec] : commands_) names.push_back(name);
  return names;
}

bool CommandTable::handle(platform::App &app, platform::Invoke &invoke) const {
  if (invoke.window_label != platform::kMainWindowLabel) {
    invoke.reply.reject_text(std::string(kMainWindowOnly));
    return true;
  }
  const CommandSpec *spec = find(invoke.command);
  if (!spec) return false;
  if (spec->mode == Mode::Sync) {
    Call call(app, std::move(invoke));
    run_guarded(spec->body, call);
    return true;
  }
  auto call = std::make_shared<Call>(app, std::move(invoke));
  app.runtime().spawn([body = spec->body, call] { run_guarded(body, *call); });
  return true;
}

}  // namespace lib
