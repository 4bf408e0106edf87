// Export: one archive of five 10 MiB session files (and a manifest) against `gzip -6` of the
// same five files.
#include <fstream>

#include "bench_util.h"
#include "diagnostics/export.h"

int main() {
  bench::TempDir source;
  bench::TempDir out;
  constexpr std::size_t kFileBytes = 10 * 1024 * 1024;
  for (int f = 0; f < 5; ++f) {
    std::ofstream file(source.path() / ("quorvel-2025010" + std::to_string(f) + ".jsonl"), std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < kFileBytes; ++i) {
      // The seconds run from 10 to 59, so they keep two digits. Multiplying by 7919 modulo 100003
      // scatters the page numbers instead of counting up: i = 1 gives 7919, i = 13 gives 2944.
      std::string line = R"({"timestamp":"2025-01-02T03:04:)" + std::to_string(10 + i % 50) +
                         R"(.678Z","level":"info",)"
                         R"("source":"native","module":"reader","event":"reader.page.rendered",)"
                         R"("sessionId":"0f1e2d3c-4b5a-4697-8877-665544332211","metadata":{"page":)" +
                         std::to_string(i * 7919 % 100003) + R"(,"elapsedMs":)" + std::to_string(i % 97) + "}}\n";
      // Cuts the last line so that the file ends at exactly 10,485,760 bytes, even in the middle
      // of a record.
      line.resize(std::min(line.size(), kFileBytes - written));
      file << line;
      written += line.size();
    }
  }
  std::ofstream(source.path() / "manifest.json") << "{\n  \"schemaVersion\": 1\n}";

  double gzip = bench::best_of(3, [&] {
    std::string command;
    for (int f = 0; f < 5; ++f) {
      // The names must match those written above. The && chain compresses one file after another
      // and makes the whole command fail if one step does.
      command += "gzip -6 -c " + (source.path() / ("quorvel-2025010" + std::to_string(f) + ".jsonl")).string() + " > " +
                 (out.path() / ("f" + std::to_string(f) + ".gz")).string() + " && ";
    }
    // Completes the trailing && and counts the flush to disk in gzip's time.
    command += "sync -f " + out.path().string();
    if (std::system(command.c_str()) != 0) std::abort();
  });
  double archive = bench::best_of(3, [&] {
    // Takes the whole directory, so the manifest is archived too.
    if (!diagnostics::export_zip(source.path(), out.path() / "logs.zip")) std::abort();
  });
  bench::report("export of five 10 MiB files", "export_zip", archive, "gzip -6", gzip);
  std::printf("  archive %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(out.path() / "logs.zip")) / (1 << 20));
  return 0;
}
