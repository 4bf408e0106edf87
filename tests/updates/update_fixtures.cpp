/*
 * Runs the real minisign tool through the shell and libzip in memory, so tests work with genuine
 * signatures and archives. A MinisignKey fills its directory with a key pair when constructed, and
 * signing later reads the secret key from there, so the directory must stay in place while the key
 * is in use. Signatures and the public setting leave as Base64 text of whole files. A failing tool
 * call or archive step surfaces as std::runtime_error.
 */
#include "updates/update_fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <zip.h>

#include "support/uuid.h"
#include "updates/minisign.h"

namespace updates_test {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path &path, const std::string &contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

// A command that did not exit normally, for example one killed by a signal, gives -1, so callers
// can test for nonzero alone.
int run(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MinisignKey::MinisignKey(const fs::path &directory) : directory_(directory) {
  fs::create_directories(directory_);
  const std::string command = "minisign -G -W -f -p '" + (directory_ / "key.pub").string() + "' -s '" +
                              (directory_ / "key.sec").string() + "' >/dev/null 2>&1";
  if (run(command) != 0) throw std::runtime_error("minisign -G failed");
}

std::string MinisignKey::public_file() const { return read_file(directory_ / "key.pub"); }

std::string MinisignKey::public_setting() const { return updates::encode_base64(public_file()); }

std::string MinisignKey::sign(const std::string &message, bool legacy, const std::string &trusted_comment) const {
  // The fresh UUID keeps calls that share one key directory from overwriting each other's message
  // and signature files.
  const fs::path input = directory_ / ("message-" + support::new_uuid_text());
  write_file(input, message);
  const fs::path signature = fs::path(input.string() + ".minisig");
  const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                              (directory_ / "key.sec").string() + "' -t '" + trusted_comment + "' -m '" +
                              input.string() + "' -x '" + signature.string() + "' >/dev/null 2>&1";
  if (run(command) != 0) throw std::runtime_error("minisign -S failed");
  const std::string text = updates::encode_base64(read_file(signature));
  fs::remove(input);
  fs::remove(signature);
  return text;
}

std::string make_zip(const std::vector<ZipItem> &items) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open_from_source failed");
  // zip_close gives up the archive's reference to the source; this extra one keeps the buffer
  // readable afterwards, until zip_source_free.
  zip_source_keep(buffer);
  for (const ZipItem &item : items) {
    zip_int64_t index = -1;
    if (item.name.ends_with('/')) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves ownership with the item: libzip reads these bytes at zip_close, so the
      // items must stay unchanged until then.
      zip_source_t *data = zip_source_buffer(archive, item.data.data(), item.data.size(), 0);
      index = zip_file_add(archive, item.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error("zip add failed: " + item.name);
    // Unix modes sit in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(item.mode) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_stat_t st;
  zip_source_stat(buffer, &st);
  std::string out(st.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return out;
}

}  // namespace updates_test
