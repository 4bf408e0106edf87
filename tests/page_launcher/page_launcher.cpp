// The application as browser tests drive it with pages of their own: the product's `run` on the
// GTK backend, with one more compiled resource bundle registered beside the embedded web build.
// The bundle's files sit under the web build's resource prefix, so the application's scheme
// serves them like its own files, with the application's content policy. The bundle is named by
// the environment (a test program; the product reads no such variable):
//   QV_TEST_PAGE_RESOURCES  a file made by glib-compile-resources
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/run.h"
#include "platform/gtk/gtk_app.h"

int main(int argc, char **argv) {
  const char *bundle = std::getenv("QV_TEST_PAGE_RESOURCES");
  if (bundle == nullptr || *bundle == '\0') {
    std::fprintf(stderr, "page launcher: QV_TEST_PAGE_RESOURCES is required\n");
    return 2;
  }
  GError *error = nullptr;
  GResource *resource = g_resource_load(bundle, &error);
  if (resource == nullptr) {
    std::fprintf(stderr, "page launcher: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  // Kept registered for the whole run: the scheme looks files up until the process ends.
  g_resources_register(resource);
  lib::LaunchOptions launch;
  launch.factory = platform::gtk::factory(std::vector<std::string>(argv, argv + argc));
  launch.make_context = [] {
    auto context = lib::application_context();
    context.assets = platform::gtk::embedded_assets();
    return context;
  };
  return lib::run(std::move(launch));
}
