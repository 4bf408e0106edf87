/*
 * Exercises the file-backed credential vault in a real temporary directory, checking both its
 * answers and the bytes, modes and names it leaves on disk. Each profile has one JSON file whose
 * credentials are sealed with a key held in the secret store, so a sealed value opens only with
 * both. Tests build several vaults over the same directory, secret store and lock to see what they
 * share, and write crafted files to see what is refused. A save has to come before a test uses the
 * key, because saving is what creates it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "credentials/credential_vault.h"

namespace fs = std::filesystem;
using credentials::FileCredentialVault;
using models::CredentialKind;

namespace {

constexpr const char *kProfile = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char *kOtherProfile = "0b9c4d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";

// A file that cannot be opened reads as an empty string, so tests that care about existence check
// it separately. Binary mode keeps the bytes exact for before-and-after comparisons.
std::string read_text(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the vault
// can read the full text right after.
void write_text(const fs::path &file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

mode_t mode_of(const fs::path &path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
  // 0700 also demands that those are clear.
  return info.st_mode & 07777;
}

std::vector<std::string> temporary_files(const fs::path &directory) {
  std::vector<std::string> names;
  // A directory that was never created counts as holding no temporary files; the iterator would
  // throw on it.
  if (!fs::exists(directory)) return names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

void expect_unavailable(const auto &result) {
  // A fatal assertion leaves only this helper, so the calling test goes on; it is needed here
  // because error() makes sense only for a failed result.
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().code, "CREDENTIAL_UNAVAILABLE");
  EXPECT_EQ(result.error().message, "The local credential store is unavailable.");
  EXPECT_TRUE(result.error().retryable);
}

// A secret store whose lookups throw, standing in for a thread that dies holding the lock.
class ThrowingSecretStore final : public credentials::SecretStore {
 public:
  Result<std::optional<std::string>> lookup(std::string_view) override { throw std::runtime_error("boom"); }
  VoidResult store(std::string_view, std::string_view) override { throw std::runtime_error("boom"); }
};

// Gives each test its own directory, secret store and lock. Every vault made from these members
// works on the same state, which is how one vault's key, file or broken lock becomes visible to
// another.
class CredentialVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The directory is still emptied first,
    // since an earlier process with the same id may have left one behind.
    root_ = fs::temp_directory_path() / ("qv-vault-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call builds a new vault that has no key cached yet, over the shared store and lock.
  FileCredentialVault vault() { return FileCredentialVault(root_, secrets_, lock_); }
  fs::path dir() const { return root_ / "credentials"; }
  // The text is used as given, without normalizing, so callers pass the lowercase hyphenated form
  // that the vault uses for its file names.
  fs::path file(const char *profile = kProfile) const { return dir() / (std::string(profile) + ".json"); }
  // Call this only after a save has put the key in the store; before that the lookup gives nothing
  // and there is no value to dereference.
  credentials::sealing::VaultKey key() {
    auto text = secrets_->lookup(credentials::kVaultKeyName);
    EXPECT_TRUE(text && *text);
    return *credentials::sealing::decode_key(**text);
  }
  // Seals with the vault's own key and context, so a test can craft file contents the vault would
  // accept, or bind them to the wrong profile or kind on purpose.
  std::string sealed(std::string_view plain, CredentialKind kind, const char *profile = kProfile) {
    return *credentials::sealing::seal(key(), plain, credentials::seal_context(profile, kind));
  }

  fs::path root_;
  std::shared_ptr<credentials::MemorySecretStore> secrets_ = std::make_shared<credentials::MemorySecretStore>();
  credentials::VaultLock lock_;
};

// Reading must not create the directory or the key as a side effect, and deleting a profile that
// has no file counts as success.
TEST_F(CredentialVaultTest, ReadWithoutFileIsNoneAndTouchesNothing) {
  auto vault = this->vault();
  auto value = vault.read(kProfile, CredentialKind::AccessToken);
  ASSERT_TRUE(value);
  EXPECT_FALSE(*value);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(*secrets_->lookup(credentials::kVaultKeyName));
  EXPECT_TRUE(vault.delete_profile(kProfile));
}

TEST_F(CredentialVaultTest, SaveKeepsValuesExactlyAndOtherKinds) {
  auto vault = this->vault();
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "  access-1 "));
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::RefreshToken, "refresh-1"));
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "access-2"));
  ASSERT_TRUE(vault.save(kOtherProfile, CredentialKind::GuestAccessToken, "guest"));

  EXPECT_EQ(*vault.read(kProfile, CredentialKind::AccessToken), "access-2");
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::RefreshToken), "refresh-1");
  EXPECT_FALSE(*vault.read(kProfile, CredentialKind::GuestAccessToken));
  EXPECT_EQ(*vault.read(kOtherProfile, CredentialKind::GuestAccessToken), "guest");

  std::string text = read_text(file());
  // Pins the stored format: version first, no spaces, and no members besides version and
  // credentials. Two credentials are expected because the second access token replaced the first
  // and the guest token went into the other profile's file.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"credentials":{")")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document.size(), 2u);
  EXPECT_EQ(document["credentials"].size(), 2u);
  for (const auto &[kind, value] : document["credentials"].items()) {
    EXPECT_TRUE(credentials::sealing::is_sealed(value.get<std::string>())) << kind;
  }
  // The hyphen matters: the member name accessToken remains readable in the file, so searching for
  // a bare "access" would always find something.
  EXPECT_EQ(text.find("access-"), std::string::npos);
  EXPECT_EQ(text.find("refresh-1"), std::string::npos);

  // Another vault over the same directory and secret store sees the same tokens.
  auto again = FileCredentialVault(root_, secrets_, lock_);
  EXPECT_EQ(*again.read(kProfile, CredentialKind::AccessToken), "access-2");
}

TEST_F(CredentialVaultTest, BlankValuesAreRefusedWithoutTouchingTheFile) {
  auto vault = this->vault();
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "kept"));
  std::string before = read_text(file());
  // Whitespace beyond ASCII, given here in UTF-8, counts as blank too. Unlike an unavailable
  // store, this error is not retryable, since the same value would be refused again.
  for (const char *blank : {"", " ", "\t\r\n", "\xc2\xa0\xe3\x80\x80"}) {
    auto result = vault.save(kProfile, CredentialKind::AccessToken, blank);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().code, "CREDENTIAL_INVALID");
    EXPECT_EQ(result.error().message, "An empty credential cannot be stored.");
    EXPECT_FALSE(result.error().retryable);
  }
  EXPECT_EQ(read_text(file()), before);
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::AccessToken), "kept");
}

TEST_F(CredentialVaultTest, EveryFormOfAnIdNamesOneFileAndOtherTextsNone) {
  auto vault = this->vault();
  // Saving under the uppercase form must create the lowercase file name, or the forms below would
  // look for different files.
  ASSERT_TRUE(vault.save("67E55044-10B1-426F-9247-BB680E5FE0C8", CredentialKind::AccessToken, "a"));
  for (const char *form : {kProfile, "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(*vault.read(form, CredentialKind::AccessToken), "a") << form;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), {}), 1);
  EXPECT_TRUE(fs::exists(file()));

  // Cleared so that the last check can show that refused identifiers do not even create the
  // directory.
  fs::remove_all(dir());
  for (const char *bad : {"", "../67e55044-10b1-426f-9247-bb680e5fe0c8", "/etc/passwd", "profile.json", "..",
                          "67e55044-10b1-426f-9247-bb680e5fe0c8/../x"}) {
    auto saved = vault.save(bad, CredentialKind::AccessToken, "a");
    auto read = vault.read(bad, CredentialKind::AccessToken);
    // Delete checks the identifier just as read and save do; otherwise a text such as ../ could
    // name something outside the directory.
    auto deleted = vault.delete_profile(bad);
    for (const NativeError *error : {&saved.error(), &read.error(), &deleted.error()}) {
      EXPECT_STREQ(error->code, "PROFILE_ISOLATION_VIOLATION") << bad;
      EXPECT_EQ(error->message, "The credential profile identifier is invalid.");
    }
  }
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(CredentialVaultTest, DamagedFilesAreUnavailableUntouchedAndDeletable) {
  auto vault = this->vault();
  // Saving under the other profile creates the key that sealed() needs while leaving this
  // profile's file free for the crafted contents.
  ASSERT_TRUE(vault.save(kOtherProfile, CredentialKind::AccessToken, "makes-the-key"));
  const std::string good = sealed("tok", CredentialKind::AccessToken);
  // Each entry breaks one rule. The version must be the integer 1: 1.0 is a floating-point number,
  // and 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits. Repeated top-level
  // members are refused, and one bad credential spoils the whole file, so the blank refreshToken
  // makes even the accessToken beside it unreadable. A sealed blank is caught only after it is
  // opened.
  const std::vector<std::string> damaged = {
      "",
      "not json",
      R"({"version":2,"credentials":{}})",
      R"({"version":-1,"credentials":{}})",
      R"({"version":1.0,"credentials":{}})",
      R"({"version":4294967297,"credentials":{}})",
      R"({"version":"1","credentials":{}})",
      R"({"credentials":{}})",
      R"({"version":1})",
      R"({"version":1,"credentials":[]})",
      R"({"version":1,"version":1,"credentials":{}})",
      R"({"version":1,"credentials":{},"credentials":{}})",
      R"({"version":1,"credentials":{}} trailing)",
      R"([{"version":1,"credentials":{}}])",
      R"({"version":1,"credentials":{"AccessToken":"x"}})",
      R"({"version":1,"credentials":{"idToken":"x"}})",
      R"({"version":1,"credentials":{"accessToken":7}})",
      R"({"version":1,"credentials":{"accessToken":"ok","refreshToken":"  "}})",
      R"({"version":1,"credentials":{"accessToken":")" + sealed(" \n", CredentialKind::AccessToken) + R"("}})",
      // Sealed for another profile or another kind: copied values do not open.
      R"({"version":1,"credentials":{"accessToken":")" + sealed("tok", CredentialKind::AccessToken, kOtherProfile) +
          R"("}})",
      R"({"version":1,"credentials":{"refreshToken":")" + good + R"("}})",
      R"({"version":1,"credentials":{"accessToken":")" + good.substr(0, good.size() - 2) + R"(AA"}})",
  };
  for (const auto &content : damaged) {
    SCOPED_TRACE(content);
    write_text(file(), content);
    expect_unavailable(vault.read(kProfile, CredentialKind::AccessToken));
    // Save has to read the old file to keep the other kinds, so it refuses a damaged one instead
    // of replacing it. Deleting does not depend on the contents and is the way to recover.
    expect_unavailable(vault.save(kProfile, CredentialKind::RefreshToken, "new"));
    EXPECT_EQ(read_text(file()), content);
    EXPECT_TRUE(temporary_files(dir()).empty());
    ASSERT_TRUE(vault.delete_profile(kProfile));
    EXPECT_FALSE(fs::exists(file()));
  }
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::RefreshToken, "new"));
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::RefreshToken), "new");
}

// Leniency has limits: surrounding whitespace, unknown members, unsealed values and a repeated
// kind are accepted, with the later value counting for the repeat.
TEST_F(CredentialVaultTest, LenientReadingAndResealingOfPlainFiles) {
  auto vault = this->vault();
  write_text(file(),
             "\n {\"extra\":{\"a\":1},\"version\":1,\"credentials\":{\"accessToken\":\"plain-old\","
             "\"refreshToken\":\"first\",\"refreshToken\":\"later\"}} \n");
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::AccessToken), "plain-old");
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::RefreshToken), "later");

  // Saving one kind rewrites the whole document, which drops the unknown member and seals the
  // plain values that were already there.
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::GuestAccessToken, "guest"));
  std::string text = read_text(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("plain-old"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::AccessToken), "plain-old");
  EXPECT_EQ(*vault.read(kProfile, CredentialKind::RefreshToken), "later");
}

TEST_F(CredentialVaultTest, WithoutTheSecretStoreSealedDataIsUnavailable) {
  auto vault = this->vault();
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "tok"));
  std::string before = read_text(file());

  // A second vault (no cached key) over a store that has gone away, or over another key.
  secrets_->set_available(false);
  auto cold = FileCredentialVault(root_, secrets_, lock_);
  expect_unavailable(cold.read(kProfile, CredentialKind::AccessToken));
  expect_unavailable(cold.save(kProfile, CredentialKind::RefreshToken, "r"));
  // Sealing needs the key, so a save fails even for a profile without a file. Reading that same
  // profile succeeds with no value, because nothing has to be opened.
  expect_unavailable(cold.save(kOtherProfile, CredentialKind::RefreshToken, "r"));
  EXPECT_TRUE(*cold.read(kOtherProfile, CredentialKind::RefreshToken) == std::nullopt);
  EXPECT_EQ(read_text(file()), before);
  EXPECT_FALSE(fs::exists(file(kOtherProfile)));
  EXPECT_TRUE(temporary_files(dir()).empty());

  // A working store that lacks the key must give the same error as an unreachable one, and so must
  // a null store pointer.
  auto foreign = FileCredentialVault(root_, std::make_shared<credentials::MemorySecretStore>(), lock_);
  expect_unavailable(foreign.read(kProfile, CredentialKind::AccessToken));
  auto none = FileCredentialVault(root_, nullptr, lock_);
  expect_unavailable(none.read(kProfile, CredentialKind::AccessToken));
}

TEST_F(CredentialVaultTest, ModesArePrivateAndNoTemporaryFileRemains) {
  fs::create_directories(dir());
  // Starts with a directory that others can read, to show that a save tightens an existing one and
  // not just those it creates.
  fs::permissions(dir(), fs::perms(0755));
  auto vault = this->vault();
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "tok"));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_TRUE(temporary_files(dir()).empty());

  // Missing ancestors of the directory are made private as well.
  auto fresh = FileCredentialVault(root_ / "new" / "data", secrets_, lock_);
  ASSERT_TRUE(fresh.save(kProfile, CredentialKind::AccessToken, "tok"));
  EXPECT_EQ(mode_of(root_ / "new"), 0700u);
  EXPECT_EQ(mode_of(root_ / "new" / "data" / "credentials"), 0700u);

  // A failed write (the target name is taken by a directory) leaves no temporary file either.
  fs::create_directories(file(kOtherProfile) / "occupied");
  expect_unavailable(vault.save(kOtherProfile, CredentialKind::AccessToken, "tok"));
  // The entry inside keeps the directory from being empty; std::filesystem::remove would delete an
  // empty directory, and the call could then succeed.
  expect_unavailable(vault.delete_profile(kOtherProfile));
  EXPECT_TRUE(temporary_files(dir()).empty());
}

TEST_F(CredentialVaultTest, ALockLeftByAFailedHolderStaysBroken) {
  auto vault = this->vault();
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::AccessToken, "tok"));
  // The file saved above is what makes this read reach the store: without a file no key is looked
  // up and nothing throws. The exception surfaces as an ordinary error but leaves the shared lock
  // broken, which then stops the first vault as well, deletion included.
  auto dying = FileCredentialVault(root_, std::make_shared<ThrowingSecretStore>(), lock_);
  expect_unavailable(dying.read(kProfile, CredentialKind::AccessToken));
  EXPECT_TRUE(lock_.broken);
  expect_unavailable(vault.read(kProfile, CredentialKind::AccessToken));
  expect_unavailable(vault.delete_profile(kProfile));
  EXPECT_TRUE(fs::exists(file()));
}

// Kinds of one profile share a file, and a save reads it, changes one entry and writes it back.
// Two overlapping saves without the lock could drop each other's entry.
TEST_F(CredentialVaultTest, ConcurrentSavesOfDifferentKindsLoseNone) {
  auto vault = this->vault();
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  for (const char *profile : {kProfile, kOtherProfile}) {
    for (CredentialKind kind : models::kAllCredentialKinds) {
      // The profile and kind are captured by value because the loop variables change while the
      // threads run. The vault is captured by reference and outlives them, as they are joined
      // below.
      threads.emplace_back([&vault, profile, kind] {
        for (int round = 0; round < kRounds; ++round) {
          std::string value = std::string(models::to_text(kind)) + "-" + std::to_string(round);
          ASSERT_TRUE(vault.save(profile, kind, value));
        }
      });
    }
  }
  for (auto &thread : threads) thread.join();
  for (const char *profile : {kProfile, kOtherProfile}) {
    for (CredentialKind kind : models::kAllCredentialKinds) {
      // Each pair has a single writer, so its last round decides the value: with 8 rounds the text
      // ends in -7.
      EXPECT_EQ(*vault.read(profile, kind), std::string(models::to_text(kind)) + "-" + std::to_string(kRounds - 1));
    }
  }
}

// A child saves numbered values without pause and is killed at a random moment; every time,
// the file loads and holds a value the child saved, never an older one than before.
TEST_F(CredentialVaultTest, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  auto vault = this->vault();
  // This save must come before the first fork. It puts the key in the store that each child
  // inherits as a copy; a key made in a child would be lost with it, and the parent could not open
  // the child's file.
  ASSERT_TRUE(vault.save(kProfile, CredentialKind::RefreshToken, "refresh"));
  // The fixed seed repeats the same delays on each run, though scheduling still varies where the
  // kill lands.
  std::mt19937 random(12345);
  long last_seen = -1;
  for (int kill = 0; kill < 40; ++kill) {
    // The child sends one byte after each finished save, which tells the parent that at least one
    // value is in place.
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(saved[0]);
      // After the fork the child has its own copies of the store and lock, so the lock does not
      // span the two processes. The parent therefore uses its vault only after the child has been
      // reaped.
      auto writer = FileCredentialVault(root_, secrets_, lock_);
      for (long n = last_seen + 1;; ++n) {
        // _exit ends the child without running the test framework's cleanup, and the codes 3 and 4
        // tell a failed save from a failed pipe write.
        if (!writer.save(kProfile, CredentialKind::AccessToken, "value-" + std::to_string(n))) ::_exit(3);
        if (::write(saved[1], "s", 1) != 1) ::_exit(4);
      }
    }
    ::close(saved[1]);
    // Kill at a random moment after the first save, however slow the machine is.
    char byte;
    // The parent has closed its own write end, so if the child dies before its first save this
    // read returns 0 instead of waiting forever.
    ASSERT_EQ(::read(saved[0], &byte, 1), 1);
    ::usleep(random() % 4000);
    ::kill(child, SIGKILL);
    ::close(saved[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto value = vault.read(kProfile, CredentialKind::AccessToken);
    ASSERT_TRUE(value) << value.error().debug();
    EXPECT_EQ(*vault.read(kProfile, CredentialKind::RefreshToken), "refresh");
    ASSERT_TRUE(*value);
    ASSERT_TRUE(value->value().starts_with("value-"));
    // Skips the six characters of "value-", so value-17 gives 17. The next child starts one above
    // the number found, which keeps the sequence rising across kills.
    long n = std::stol(value->value().substr(6));
    EXPECT_GE(n, last_seen);
    last_seen = n;
    // Temporary files of killed writers stay; they are never read.
    for (const auto &name : temporary_files(dir())) fs::remove(dir() / name);
  }
  EXPECT_GT(last_seen, 0);
}

}  // namespace
