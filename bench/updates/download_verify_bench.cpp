// Download and verification of a 100 MiB package through the updater, against `curl -o` plus
// `minisign -V` of the same file from the same loopback server, in one run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "support/https_server.h"
#include "support/test_ca.h"
#include "updates/minisign.h"
#include "updates/update_fixtures.h"
#include "updates/updater.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // 100 MiB is 104,857,600 bytes, a multiple of 8, so the fill loop below leaves no tail of zeros.
  constexpr std::size_t kSize = 100u << 20;
  updates_test::TempDir dir;
  const auto ca = test_support::TestCa::make();
  const updates_test::MinisignKey key(dir.path() / "key");

  std::string package(kSize, '\0');
  // The fixed seed gives the same package on each run, and pseudo-random bytes keep compression
  // from making the transfer cheaper.
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    const auto value = random();
    std::memcpy(package.data() + i, &value, 8);
  }
  const std::string signature = key.sign(package);
  // The release carries the signature as base64 text, while the minisign command reads the decoded
  // form from a file.
  updates_test::write_file(dir.path() / "package.minisig", *updates::decode_base64(signature));

  // The handler refers to `package` without owning it, so the string has to outlive the server;
  // being declared earlier, it is destroyed later. The request is ignored: each path gets the same
  // bytes.
  test_support::HttpsServer server({.tls = ca.localhost(), .handler = [&](const test_support::RecordedRequest &) {
                                      return test_support::Reply::text(200, package, "application/zip");
                                    }});
  const std::string url = server.url("/package.zip");

  updates::UpdaterSettings settings;
  settings.public_key = key.public_setting();
  settings.current_version = "1.1.0";
  settings.target = "linux";
  settings.arch = "x86_64";
  settings.ca_file = ca.ca_file().string();
  // 1 GiB, well above the 100 MiB served, so the limit does not cut the download short.
  settings.max_package_bytes = 1ull << 30;
  const updates::Updater updater(settings);
  updates::Release release;
  release.version = "1.2.0";
  release.package_url = url;
  release.signature = signature;

  auto start = std::chrono::steady_clock::now();
  std::uint64_t chunks = 0;
  // The callback only counts its calls, to add as little as possible to the measured time.
  const auto ours = updater.download(release, [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; });
  const double ours_s = seconds_since(start);
  if (!ours || ours->size() != kSize) {
    std::fprintf(stderr, "updater download failed: %s\n", ours ? "short" : ours.error().message.c_str());
    return 1;
  }

  const std::string file = (dir.path() / "package.zip").string();
  // `&&` runs minisign only if curl succeeded and makes the status nonzero when either fails. The
  // baseline's time therefore covers starting the processes, writing the package to disk and
  // reading it back to verify it.
  const std::string command = "curl -s --cacert '" + ca.ca_file().string() + "' -o '" + file + "' '" + url +
                              "' && minisign -V -q -p '" + key.public_path().string() + "' -m '" + file + "' -x '" +
                              (dir.path() / "package.minisig").string() + "'";
  start = std::chrono::steady_clock::now();
  const int status = updates_test::run(command);
  const double baseline_s = seconds_since(start);
  if (status != 0) {
    std::fprintf(stderr, "baseline failed with status %d\n", status);
    return 1;
  }

  std::printf("download+verify 100 MiB: updater %.3f s (%llu progress events), curl -o + minisign -V %.3f s\n", ours_s,
              static_cast<unsigned long long>(chunks), baseline_s);
  // Above 1 the updater took longer than the two tools; 0.5 means it needed half their time.
  std::printf("ratio updater/baseline: %.2f\n", ours_s / baseline_s);
  return 0;
}
