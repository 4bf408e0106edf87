// The application as the web browser tests drive it against the account-service stand-in: the
// product's `run` on the GTK backend, except that the sign-in road is built for the stand-in and
// the webview accepts the stand-in's certificate for its host only. The stand-in is named by the
// environment (a test program; the product reads no such variables):
//   QV_TEST_SERVICE_ORIGIN     the stand-in's origin, "https://localhost:PORT"
//   QV_TEST_SERVICE_CA         its certificate authority (PEM), trusted by the native transport
//   QV_TEST_SERVICE_CERT       its server certificate (PEM), accepted by the webview for that host
//   QV_TEST_GUEST_SIGNING_KEY  the key the stand-in checks guest logins with
#include <cstdio>
#include <cstdlib>
#include <memory>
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

  static network::ProxyBypass proxy_cell;
  lib::LaunchOptions launch;
  launch.factory = platform::gtk::factory(std::vector<std::string>(argv, argv + argc));
  launch.make_context = [] {
    auto context = lib::application_context();
    context.assets = platform::gtk::embedded_assets();
    return context;
  };
  launch.make_state = [=](std::filesystem::path dir, asio::any_io_executor executor) {
    lib::AuthServices services;
    services.secrets = std::make_shared<credentials::MemorySecretStore>();
    auth::TransportSettings settings;
    settings.ca_file = ca_file;
    services.transport = std::make_shared<auth::HttpAuthTransport>(settings);
    services.config = auth::AuthConfig::from_region(origin, "GLOBAL", {origin});
    services.config->guest_signing_key = signing_key;
    return lib::AppState::make_with(std::move(dir), std::move(executor), proxy_cell, std::move(services));
  };
  return lib::run(std::move(launch));
}
