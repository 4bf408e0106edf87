// The command bridge: one call of a named command, and the reply that answers it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a command answers: JSON text, raw bytes (the page receives an array buffer), or an error
// as JSON text (a NativeError object or a JSON string with a plain message).
struct Response {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string json;
  std::vector<std::uint8_t> bytes;
};

// A copyable handle. The first answer goes to the sink; every later one is dropped and reported
// by returning false. When the last copy is destroyed unanswered, the sink gets the error
// kReplyDropped, so that no caller waits for ever. Thread safety: any copy may answer from any
// thread.
class Reply {
 public:
  using Sink = std::function<void(Response)>;
  explicit Reply(Sink sink);

  bool resolve_json(std::string json_text);
  bool resolve_bytes(std::vector<std::uint8_t> bytes);
  // `error_json` is JSON text: {"code","message","retryable"} or a string.
  bool reject(std::string error_json);
  // Rejects with a plain message, written as a JSON string.
  bool reject_text(const std::string &message);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr const char *kReplyDropped = "command ended without an answer";

// One call as the bridge hands it over.
struct Invoke {
  std::string command;
  std::string payload_json;  // the JSON object of named arguments
  std::string window_label;  // the calling window
  Reply reply;
};

// Returns false when it does not know the command; the backend then answers with its own error
// for an unknown command. Called on the thread that delivers the call (the main thread).
using CommandHandler = std::function<bool(Invoke &)>;

// The prefix of the shell's own commands, "plugin:<facility>|<command>".
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// The backend's own error text for a command no handler knows: "Command NAME not found"; for a
// shell command (one the configuration does not grant) the refusal "NAME not allowed".
std::string unknown_command_text(const std::string &command);

}  // namespace platform
