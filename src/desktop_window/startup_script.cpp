/*
 * Builds the start-up script by filling two placeholders of an embedded template with the embedded
 * style sheet and logo. Each call builds a new string, and no state is kept.
 */
#include "desktop_window/startup_script.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "desktop_window/startup_assets.h"

namespace desktop_window {
namespace {

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The
  // terminating NUL that EVP_EncodeBlock adds falls on the string's own terminator and is not in
  // its returned count.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                      reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

void replace_all(std::string &text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the placeholder cannot
  // loop.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string_view startup_template() { return startup_assets::startup_template_js; }
std::string_view startup_style_sheet() { return startup_assets::startup_css; }
std::string_view startup_logo_png() { return startup_assets::startup_logo_png; }

std::string initialization_script() {
  std::string script(startup_template());
  // dump() supplies the quotes and escapes, while the Base64 text goes in bare.
  replace_all(script, "__STARTUP_CSS__", nlohmann::json(std::string(startup_style_sheet())).dump());
  replace_all(script, "__STARTUP_LOGO__", base64(startup_logo_png()));
  return script;
}

}  // namespace desktop_window
