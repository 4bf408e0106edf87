/*
 * Passes at most one answer per command to a sink: copies of a Reply share one State, whose flag
 * picks the winner and whose destructor answers if nobody did.
 */
#include "platform/reply.h"

#include <atomic>

#include <nlohmann/json.hpp>

namespace platform {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  bool answer(Response response) {
    // The exchange sets the flag and reads its old value in one step, so of two racing threads
    // just one reaches the sink.
    if (answered.exchange(true)) return false;
    sink(std::move(response));
    return true;
  }
  ~State() {
    if (!answered.load()) {
      answer({Response::Kind::Error, nlohmann::json(kReplyDropped).dump(), {}});
    }
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::resolve_json(std::string json_text) {
  return state_->answer({Response::Kind::Json, std::move(json_text), {}});
}

bool Reply::resolve_bytes(std::vector<std::uint8_t> bytes) {
  return state_->answer({Response::Kind::Bytes, {}, std::move(bytes)});
}

bool Reply::reject(std::string error_json) {
  return state_->answer({Response::Kind::Error, std::move(error_json), {}});
}

bool Reply::reject_text(const std::string &message) {
  // With replace, invalid UTF-8 in the message becomes U+FFFD; the default strict handling would
  // throw instead of answering.
  return reject(nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Reply::answered() const { return state_->answered.load(); }

std::string unknown_command_text(const std::string &command) {
  if (command.starts_with(kShellCommandPrefix)) return command + " not allowed";
  return "Command " + command + " not found";
}

}  // namespace platform
