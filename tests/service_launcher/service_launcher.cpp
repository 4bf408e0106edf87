// The application as the web browser tests drive it against the account-service stand-in: the
// product's `run` on the GTK backend, except that the sign-in road is built for the stand-in and
// the webview accepts the stand-in's certificate for its host only. The stand-in is named by the
// environment (a test program; the product reads no such variables):
//   QV_TEST_SERVICE_ORIGIN     the stand-in's origin, "https://localhost:PORT"
//   QV_TEST_SERVICE_CA         its certificate authority (PEM), trusted by the native transport
//   QV_TEST_SERVICE_CERT       its server certificate (PEM), accepted by the webview for that host
//   QV_TEST_GUEST_SIGNING_KEY  the key the stand-in checks guest logins with
//   QV_TEST_DEEP_LINK_FIFO     optional: a named pipe the test writes deep links to, one a line
//   QV_TEST_SECRET_DIR         optional: a directory of the test's home that keeps the secret
//                              store's secrets across restarts (default: kept in memory)
//   QV_TEST_WEB_RESOURCES      optional: a glib-compile-resources bundle of a web build made with
//                              the test's own settings, served in place of the embedded one
//   QV_TEST_UPDATE_KEY         optional: the updater's public key (Base64 of the minisign key
//                              file); with it the update check asks the region's origin and
//                              trusts the stand-in's authority
//   QV_TEST_UPDATE_ORIGIN      optional: the region's origin (default: the stand-in's)
//   QV_TEST_UPDATE_INSTALL_ROOT optional: where the updater installs (default: nowhere)
//   QV_TEST_SPEECH_ORIGIN      optional: the speech stand-in's origin, whose host gets the same
//                              certificate exception as the account stand-in's
//   QV_TEST_SPEECH_ENDPOINTS   optional: the region's speech endpoints, separated by blanks
//
// The pipe stands in for the second process of a second launch: under WebDriver the application
// runs non-unique, so a second process carrying the sign-in callback would never reach it. Each
// line reaches the application as that second launch's command line would, on the main thread.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "auth/auth_config.h"
#include "auth/http_transport.h"
#include "credentials/secret_store.h"
#include "lib/app_state.h"
#include "lib/run.h"
#include "network/network_settings.h"
#include "platform/gtk/gtk_app.h"
#include "support/atomic_file.h"
#include "updates/updater.h"

namespace {

struct Exception {
  GTlsCertificate *certificate;
  std::string host;
};

std::string setting(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Every web context of the process, before its first web process starts: only this
// certificate, only for this host.
gboolean allow_stand_in(GSignalInvocationHint *, guint count, const GValue *values, gpointer data) {
  if (count == 0) return TRUE;
  auto *exception = static_cast<Exception *>(data);
  auto *context = WEBKIT_WEB_CONTEXT(g_value_get_object(&values[0]));
  webkit_web_context_allow_tls_certificate_for_host(context, exception->certificate, exception->host.c_str());
  return TRUE;
}

bool install_certificate_exception(const std::string &origin, const std::string &cert_file) {
  GError *error = nullptr;
  GUri *uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::fprintf(stderr, "service launcher: bad origin: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  GTlsCertificate *certificate = g_tls_certificate_new_from_file(cert_file.c_str(), &error);
  if (certificate == nullptr) {
    std::fprintf(stderr, "service launcher: bad certificate: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT));
  guint signal = g_signal_lookup("initialize-web-extensions", WEBKIT_TYPE_WEB_CONTEXT);
  g_signal_add_emission_hook(signal, 0, allow_stand_in, new Exception{certificate, host}, nullptr);
  return true;
}

// The platform secret store stood in for by files in the test's temporary home, so that a
// restarted application finds its credentials as it would in the user's keyring. One file per
// secret, named by the secret's name in hexadecimal, readable by the owner only.
class DirectorySecretStore final : public credentials::SecretStore {
 public:
  explicit DirectorySecretStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::optional<std::string>> lookup(std::string_view name) override {
    std::lock_guard lock(mutex_);
    std::ifstream file(path_of(name), std::ios::binary);
    if (!file) return std::optional<std::string>();
    std::ostringstream text;
    text << file.rdbuf();
    return std::optional<std::string>(text.str());
  }

  VoidResult store(std::string_view name, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    return support::write_file_atomically(path_of(name), secret, {.fsync = true, .mode = 0600});
  }

 private:
  std::filesystem::path path_of(std::string_view name) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string file;
    for (const unsigned char c : name) {
      file += kHex[c >> 4];
      file += kHex[c & 15];
    }
    return dir_ / file;
  }

  std::mutex mutex_;
  std::filesystem::path dir_;
};

// A line of the pipe is handed to the running application as a second launch with that one
// argument: the GApplication's own "command-line" road, which the GTK backend answers.
void hand_over(const std::string &link) {
  GApplication *application = g_application_get_default();
  if (application == nullptr) return;
  const char *argv[] = {"qv_service_launcher", link.c_str(), nullptr};
  GVariant *arguments = g_variant_new_bytestring_array(argv, -1);
  auto *command_line =
      G_APPLICATION_COMMAND_LINE(g_object_new(G_TYPE_APPLICATION_COMMAND_LINE, "arguments", arguments, nullptr));
  int status = 0;
  g_signal_emit_by_name(application, "command-line", command_line, &status);
  g_object_unref(command_line);
}

gboolean on_pipe(GIOChannel *channel, GIOCondition, gpointer) {
  for (;;) {
    gchar *line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) break;
    std::string link(line, length);
    g_free(line);
    while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
    if (!link.empty()) hand_over(link);
  }
  return G_SOURCE_CONTINUE;
}

// Opened for reading and writing, so that the pipe never reaches its end when a writer closes.
// The watch is served by the main loop the application runs.
bool watch_deep_link_pipe(const std::string &fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "service launcher: cannot open %s\n", fifo.c_str());
    return false;
  }
  GIOChannel *channel = g_io_channel_unix_new(fd);
  g_io_channel_set_close_on_unref(channel, TRUE);
  g_io_add_watch(channel, G_IO_IN, on_pipe, nullptr);
  g_io_channel_unref(channel);
  return true;
}

// Registered after the embedded bundle, so its files are found first (GLib looks resources up
// newest first); it stays registered for the whole run, as the scheme reads files until the end.
// The embedded bundle registers itself lazily, at the first lookup, so one lookup comes first.
bool register_web_override(const std::string &bundle) {
  if (GBytes *embedded =
          g_resources_lookup_data("/com/velthane/reader/web/index.html", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr))
    g_bytes_unref(embedded);
  GError *error = nullptr;
  GResource *resource = g_resource_load(bundle.c_str(), &error);
  if (resource == nullptr) {
    std::fprintf(stderr, "service launcher: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_resources_register(resource);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string origin = setting("QV_TEST_SERVICE_ORIGIN");
  const std::string ca_file = setting("QV_TEST_SERVICE_CA");
  const std::string cert_file = setting("QV_TEST_SERVICE_CERT");
  const std::string signing_key = setting("QV_TEST_GUEST_SIGNING_KEY");
  if (origin.empty() || ca_file.empty() || cert_file.empty()) {
    std::fprintf(stderr, "service launcher: QV_TEST_SERVICE_ORIGIN, _CA and _CERT are required\n");
    return 2;
  }
  if (!install_certificate_exception(origin, cert_file)) return 2;
  const std::string speech_origin = setting("QV_TEST_SPEECH_ORIGIN");
  if (!speech_origin.empty() && !install_certificate_exception(speech_origin, cert_file)) return 2;
  std::vector<std::string> speech_endpoints;
  std::istringstream endpoint_list(setting("QV_TEST_SPEECH_ENDPOINTS"));
  for (std::string endpoint; endpoint_list >> endpoint;) speech_endpoints.push_back(endpoint);
  if (const std::string fifo = setting("QV_TEST_DEEP_LINK_FIFO"); !fifo.empty() && !watch_deep_link_pipe(fifo))
    return 2;
  if (const std::string bundle = setting("QV_TEST_WEB_RESOURCES"); !bundle.empty() && !register_web_override(bundle))
    return 2;
  const std::string update_key = setting("QV_TEST_UPDATE_KEY");
  const std::string update_origin =
      setting("QV_TEST_UPDATE_ORIGIN").empty() ? origin : setting("QV_TEST_UPDATE_ORIGIN");
  const std::string install_root = setting("QV_TEST_UPDATE_INSTALL_ROOT");

  static network::ProxyBypass proxy_cell;
  lib::LaunchOptions launch;
  launch.factory = platform::gtk::factory(std::vector<std::string>(argv, argv + argc));
  launch.make_context = [] {
    auto context = lib::application_context();
    context.assets = platform::gtk::embedded_assets();
    return context;
  };
  const std::string secret_dir = setting("QV_TEST_SECRET_DIR");
  launch.make_state = [=](std::filesystem::path dir, asio::any_io_executor executor) {
    lib::AuthServices services;
    if (secret_dir.empty())
      services.secrets = std::make_shared<credentials::MemorySecretStore>();
    else
      services.secrets = std::make_shared<DirectorySecretStore>(secret_dir);
    auth::TransportSettings settings;
    settings.ca_file = ca_file;
    services.transport = std::make_shared<auth::HttpAuthTransport>(settings);
    services.config = auth::AuthConfig::from_region(origin, "GLOBAL", {origin});
    services.config->guest_signing_key = signing_key;
    if (!update_key.empty()) {
      auto updater = updates::default_updater_settings(install_root);
      updater.public_key = update_key;
      updater.ca_file = ca_file;
      services.updater = std::move(updater);
    }
    auto state = lib::AppState::make_with(std::move(dir), std::move(executor), proxy_cell, std::move(services));
    // The region's origin is the stand-in's (or QV_TEST_UPDATE_ORIGIN): the update check asks it,
    // and the page takes its static files (reading fonts) from it.
    if (state) (*state)->region.base = update_origin;
    if (state && !speech_endpoints.empty()) (*state)->region.tts_endpoints = speech_endpoints;
    return state;
  };
  return lib::run(std::move(launch));
}
