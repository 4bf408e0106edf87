// Runs the vault against a real Secret Service: a private D-Bus session bus and an unlocked
// gnome-keyring-daemon, both started and stopped here, so the user's own keyring is never used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "credentials/credential_vault.h"
#include "credentials/secret_store.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

bool on_path(const char *program) {
  const char *path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts `argv` in a process group of its own, with stdin from `input` (when given), stdout into
// a pipe that is returned and stderr thrown away, so that nothing it leaves behind can hold
// the test runner's output open.
pid_t spawn(std::vector<std::string> argv, const std::string *input, int *stdout_fd) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char *> args;
  for (auto &arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (input) (void)!::write(in[1], input->data(), input->size());
  ::close(in[1]);
  *stdout_fd = out[0];
  return pid;
}

// A session bus without service activation: only the keyring daemon started here may answer,
// never one the bus would start on its own and leave running.
constexpr const char *kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon"))
      GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon (packages dbus, gnome-keyring) to run a private "
                      "Secret Service";
    home_ = fs::temp_directory_path() / ("qv-keyring-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms(0700));
    // The keyring daemon and libsecret in this process both find the bus and the keyring here.
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::unsetenv("DISPLAY");

    std::string config = kBusConfig;
    config.replace(config.find("@DIR@"), 5, (home_ / "run").string());
    const fs::path config_file = home_ / "bus.conf";
    std::ofstream(config_file) << config;
    int bus_out = -1;
    bus_ = spawn({"dbus-daemon", "--config-file=" + config_file.string(), "--nofork", "--print-address=1"}, nullptr,
                 &bus_out);
    ASSERT_GT(bus_, 0);
    std::string address = read_line(bus_out);
    ::close(bus_out);
    if (address.empty()) GTEST_SKIP() << "a private session bus could not be started here";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    std::string password = "test-password";
    int keyring_out = -1;
    keyring_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &password, &keyring_out);
    ASSERT_GT(keyring_, 0);
    keyring_out_ = keyring_out;
  }

  void TearDown() override {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid > 0) {
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (keyring_out_ >= 0) ::close(keyring_out_);
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path home_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  int keyring_out_ = -1;
};

TEST_F(SecretServiceTest, VaultKeyLivesInTheSecretServiceAndSurvivesANewVault) {
  auto store = credentials::make_secret_service_store();
  // The daemon claims its bus name and unlocks the login collection shortly after start; wait
  // until an item can be stored.
  VoidResult ready = fail("NOT_YET", "not tried");
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    ready = store->store("readiness-probe", "x");
    if (!ready) ::usleep(100'000);
  }
  if (!ready) GTEST_SKIP() << "the keyring daemon did not offer a Secret Service: " << ready.error().message;
  auto before = store->lookup(credentials::kVaultKeyName);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);

  const char *profile = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto data = home_ / "app";
  {
    credentials::VaultLock lock;
    credentials::FileCredentialVault vault(data, store, lock);
    ASSERT_TRUE(vault.save(profile, models::CredentialKind::AccessToken, "service-token"));
  }
  auto key = store->lookup(credentials::kVaultKeyName);
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(credentials::sealing::decode_key(**key));
  // The key is in the keyring, not in any file of the data directory.
  for (const auto &entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find(**key), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("service-token"), std::string::npos) << entry.path();
  }

  credentials::VaultLock lock;
  credentials::FileCredentialVault fresh(data, credentials::make_secret_service_store(), lock);
  auto value = fresh.read(profile, models::CredentialKind::AccessToken);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "service-token");
}

}  // namespace
