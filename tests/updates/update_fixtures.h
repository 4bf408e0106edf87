// Fixtures of the update tests: temporary directories, minisign keys made with the minisign
// tool, and zip packages built in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace updates_test {

using test_support::TempDir;

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &contents);

// A key pair made by `minisign -G -W` (no password).
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path &directory);
  // The deployment form: Base64 of the two-line public key file.
  std::string public_setting() const;
  std::string public_file() const;
  // Signs with the tool; returns the release's signature text (Base64 of the signature file).
  // `legacy` signs the message itself ("Ed"), else its digest ("ED").
  std::string sign(const std::string &message, bool legacy = false,
                   const std::string &trusted_comment = "timestamp:1 file:package.zip") const;
  const std::filesystem::path &directory() const { return directory_; }
  std::filesystem::path public_path() const { return directory_ / "key.pub"; }

 private:
  std::filesystem::path directory_;
};

struct ZipItem {
  std::string name;
  std::string data;       // file contents, or the link target for a link
  mode_t mode = 0100644;  // full st_mode including the type bits
};

// A zip archive holding `items` in order, with Unix modes in the external attributes.
std::string make_zip(const std::vector<ZipItem> &items);

// Runs a shell command; returns its exit status.
int run(const std::string &command);

}  // namespace updates_test
