/*
 * Checks how device metadata is derived from the environment, the time zone and the OS version,
 * and how it becomes request headers. The first tests hand DeviceMetadata::collect the replaceable
 * readers built by sources(), so each case table decides what LANG, TZ and the system zone look
 * like. The OsReleaseTest cases instead run the file readers on real files and links in a
 * temporary directory that is made and removed around each test.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "auth/device_metadata.h"

namespace auth {
namespace {

// The readers capture copies, so the result may outlive the arguments. A name missing from `env`
// reads as unset, which is distinct from a variable that is present but empty.
DeviceSources sources(std::map<std::string, std::string> env, std::optional<std::string> zone = std::nullopt,
                      std::string version = "12") {
  return DeviceSources{
      .environment = [env](const char *name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .system_time_zone = [zone] { return zone; },
      .os_version = [version] { return version; },
  };
}

TEST(DeviceMetadataTest, LangAndSystemRegionRules) {
  struct Case {
    std::optional<std::string> lang;
    const char *tag;
    const char *region;
  } cases[] = {
      {"en_US.UTF-8", "en-US", "US"},
      {"zh_CN", "zh-CN", "CN"},
      {"zh_Hans_CN.UTF-8", "zh-Hans-CN", "HANS"},
      {"de_de@euro", "de-de@euro", "DE@EURO"},
      {std::nullopt, "en-US", "US"},
      {"", "en-US", "US"},
      {".UTF-8", "en-US", "US"},
      {"  .UTF-8", "en-US", "US"},
      {"C", "C", "US"},
      {"en-", "en-", ""},
      {std::string("fr_FR\xff"), "en-US", "US"},
  };
  // "zh_Hans_CN.UTF-8" loses the part from the dot, its underscores become hyphens, and the second
  // part in upper case is the region, hence HANS and not CN. "C" has no second part and gets US,
  // while "en-" has an empty one and keeps it. Blank text before the dot or invalid UTF-8 falls
  // back to en-US.
  for (const auto &c : cases) {
    std::map<std::string, std::string> env;
    if (c.lang) env["LANG"] = *c.lang;
    auto metadata = DeviceMetadata::collect("device", "global", sources(env, "Europe/Berlin"));
    EXPECT_EQ(metadata.lang, c.tag) << c.lang.value_or("<unset>");
    EXPECT_EQ(metadata.client_sys_region, c.region) << c.lang.value_or("<unset>");
  }
}

TEST(DeviceMetadataTest, TimeZoneFallsBackToTzThenUtc) {
  struct Case {
    std::optional<std::string> system;
    std::optional<std::string> tz;
    const char *expected;
  } cases[] = {
      {"Europe/Berlin", "Asia/Tokyo", "Europe/Berlin"}, {std::nullopt, "Asia/Tokyo", "Asia/Tokyo"},
      {"  ", " Asia/Tokyo ", " Asia/Tokyo "},           {std::nullopt, "   ", "UTC"},
      {std::nullopt, std::string("Bad\xc3"), "UTC"},    {std::nullopt, std::nullopt, "UTC"},
  };
  for (const auto &c : cases) {
    std::map<std::string, std::string> env;
    if (c.tz) env["TZ"] = *c.tz;
    // A blank or invalid UTF-8 value counts as missing, but an accepted one is kept untrimmed: "
    // Asia/Tokyo " keeps its spaces.
    EXPECT_EQ(DeviceMetadata::collect("d", "cn", sources(env, c.system)).time_zone, c.expected);
  }
}

TEST(DeviceMetadataTest, HeadersInDeclarationOrderAndSortedForTheWebview) {
  auto metadata = DeviceMetadata::collect("dev-1", "cn", sources({{"LANG", "zh_CN.UTF-8"}}, "Asia/Shanghai", "12"));
  HeaderList expected = {
      {"x-device-id", "dev-1"},  {"x-user-agent", "PC/1.1.0"},     {"x-os", "linux/12/x86_64"},
      {"x-v", "1.1.0"},          {"x-time-zone", "Asia/Shanghai"}, {"x-lang", "zh-CN"},
      {"x-client-region", "cn"}, {"x-client-sys-region", "CN"},
  };
  HeaderList applied = {{"existing", "1"}};
  metadata.apply(applied);
  EXPECT_EQ(metadata.headers(), expected);
  // The eight metadata headers are appended after the one already there, which must stay in front.
  ASSERT_EQ(applied.size(), 9u);
  EXPECT_EQ(applied.front().first, "existing");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), applied.begin() + 1));

  std::vector<std::string> names;
  for (auto &[name, value] : metadata.webview_headers()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-client-region", "x-client-sys-region", "x-device-id", "x-lang", "x-os",
                                             "x-time-zone", "x-user-agent", "x-v"}));
  EXPECT_EQ(DeviceMetadata::collect("", "global", sources({}, std::nullopt, "unknown")).os, "linux/unknown/x86_64");
}

class OsReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("auth-os-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string &name, const std::string &text) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(OsReleaseTest, VersionIdIsReadTrimmedAndUnquoted) {
  struct Case {
    const char *text;
    const char *version;
  } cases[] = {
      {"NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID=' 40 '\n", "40"},
      {"NAME=Arch\n", "unknown"},
      {"VERSION_ID=\"\"\n", "unknown"},
      {"VERSION_ID=\xff\xfe\n", "unknown"},
  };
  // Each case truncates and rewrites the same file. In "' 40 '" the blanks inside the quotes are
  // trimmed too.
  for (const auto &c : cases) EXPECT_EQ(os_version_from({write("os-release", c.text)}), c.version) << c.text;
  // Paths are tried in order, and a missing file passes the turn to the next one.
  EXPECT_EQ(os_version_from({dir_ / "missing", write("fallback", "VERSION_ID=7\n")}), "7");
  EXPECT_EQ(os_version_from({dir_ / "missing"}), "unknown");
}

TEST_F(OsReleaseTest, SystemTimeZoneFollowsTheLocaltimeLink) {
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", dir_ / "localtime");
  // The zone name is the part of the link target after the zoneinfo directory; a target without
  // that directory gives no name.
  EXPECT_EQ(system_time_zone_name(dir_ / "localtime"), "America/New_York");
  std::filesystem::create_symlink("/nowhere/plain", dir_ / "odd");
  EXPECT_EQ(system_time_zone_name(dir_ / "odd"), std::nullopt);
  EXPECT_EQ(system_time_zone_name(dir_ / "absent"), std::nullopt);
}

}  // namespace
}  // namespace auth
