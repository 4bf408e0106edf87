// The embedded web application: the GResource that the program's build compiled into it
// (qv_embed_web_assets), registered when the program starts.
#include <gio/gio.h>

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_internal.h"

namespace platform::gtk {
namespace {

// Paths are appended with their leading slashes removed, so the trailing slash here is needed to
// join them.
constexpr const char *kResourcePrefix = "/com/velthane/reader/web/";

// Looks each file up on its first request and keeps the GBytes reference, so the spans handed out
// stay valid for as long as this object lives.
class ResourceAssets final : public Assets {
 public:
  ~ResourceAssets() override {
    for (auto &[path, bytes] : cache_) g_bytes_unref(bytes);
  }

  std::optional<Asset> get(std::string_view path) const override {
    std::string key(path);
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    // An empty path or one containing ".." anywhere, even inside a file name, counts as missing.
    if (key.empty() || key.find("..") != std::string::npos) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = cache_.find(key);
    if (found == cache_.end()) {
      GBytes *bytes = g_resources_lookup_data((kResourcePrefix + key).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
      // Misses are not cached: the next request for the same path looks it up again.
      if (!bytes) return std::nullopt;
      found = cache_.emplace(key, bytes).first;
    }
    // The span is used after the lock is released; that works because entries are removed only by
    // the destructor.
    gsize size = 0;
    const auto *data = static_cast<const std::uint8_t *>(g_bytes_get_data(found->second, &size));
    return Asset{mime_type_for(key), std::span<const std::uint8_t>(data, size)};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, GBytes *, std::less<>> cache_;
};

}  // namespace

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
  }};
  // Compares endings case-sensitively with the dot included: "app.mjs" does not match ".js", and
  // "A.PNG" falls through to the generic type.
  for (const auto &[extension, type] : kTypes) {
    if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension)
      return std::string(type);
  }
  return "application/octet-stream";
}

std::shared_ptr<const Assets> embedded_assets() {
  // Built once, on the first call; C++ makes that initialisation thread-safe.
  static const auto assets = std::make_shared<ResourceAssets>();
  return assets;
}

}  // namespace platform::gtk
