/*
 * Starts the reader on the GTK platform, passing run a window factory built from the command line
 * and a context with embedded assets.
 */
#include <string>
#include <vector>

#include "lib/run.h"
#include "platform/gtk/gtk_app.h"

int main(int argc, char **argv) {
  lib::LaunchOptions launch;
  launch.factory = platform::gtk::factory(std::vector<std::string>(argv, argv + argc));
  launch.make_context = [] {
    auto context = lib::application_context();
    context.assets = platform::gtk::embedded_assets();
    return context;
  };
  return lib::run(std::move(launch));
}
