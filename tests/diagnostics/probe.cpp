// A helper process for the tests that must end or kill a process:
//   probe exit-after-logging DIR   logs from several threads and calls exit() in the middle
//   probe export SOURCE DEST       writes one archive (the test kills it part-way)
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "diagnostics/export.h"
#include "diagnostics/session_log.h"

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "exit-after-logging") == 0) {
    diagnostics::Host host;
    std::filesystem::path directory = argv[2];
    host.log_directory = [directory] { return std::optional(directory); };
    diagnostics::initialize(host);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0;; ++i) {
          diagnostics::record(i % 500 == 0 ? diagnostics::Level::error : diagnostics::Level::info, "probe",
                              "probe.line", std::nullopt,
                              {{"i", i}, {"t", t}, {"path", "/home/someone/file"}, {"note", "x"}});
        }
      });
    }
    for (int i = 0; i < 2000; ++i)
      diagnostics::record(diagnostics::Level::warn, "probe", "probe.main", std::nullopt, {{"i", i}});
    diagnostics::flush();
    std::exit(0);  // the producers and the writer are still running
  }
  if (argc == 4 && std::strcmp(argv[1], "export") == 0) {
    auto written = diagnostics::export_zip(argv[2], argv[3]);
    return written ? 0 : 1;
  }
  std::cerr << "usage: probe exit-after-logging DIR | export SOURCE DEST\n";
  return 2;
}
