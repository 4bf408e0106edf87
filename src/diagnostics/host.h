// The application facilities the session log uses, handed in by the shell so that this module
// stays free of any window-shell header. Every member may be left empty: an empty member behaves
// as the facility failing (no directory, no version, emission failed, dialog cancelled, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace diagnostics {

// What a save dialog answered: nothing (cancelled), a path, or a URL text.
struct SavePath {
  std::filesystem::path path;
};
struct SaveUrl {
  std::string url;
};
using SaveAnswer = std::variant<std::monostate, SavePath, SaveUrl>;

struct SaveDialogRequest {
  std::string default_file_name;  // "quorvel-logs-20250102-030405.zip"
  std::string filter_name;        // "ZIP"
  std::string filter_extension;   // "zip"
};

struct Host {
  // The application log directory, or nullopt when the platform cannot name one.
  std::function<std::optional<std::filesystem::path>()> log_directory;
  // The operating system's version text; "unknown" when empty or failing. Called anew per use.
  std::function<std::string()> os_version;
  // The webview engine's version text as the shell reports it, or nullopt.
  std::function<std::optional<std::string>()> webview_version;
  // Broadcasts an event to every page; false when it could not be sent.
  std::function<bool(std::string_view event, const nlohmann::json &payload)> emit;
  // Asks the application to exit with `code` (passes the shell's exit handling again).
  std::function<void(std::int32_t code)> request_exit;
  // A modal save dialog; blocks until the user answers.
  std::function<SaveAnswer(const SaveDialogRequest &request)> save_dialog;
  // Opens a path with the system's default application; false on failure.
  std::function<bool(const std::string &path)> open_path;
  // Puts `record` in front of the window shell's own panic hook, so that a panic the shell
  // reports (a failed set-up) is recorded with its source line; the shell's earlier hook still
  // runs after it. Called once per process.
  std::function<void(std::function<void(std::uint_least32_t line)> record)> chain_panic_hook;
};

}  // namespace diagnostics
