// The GTK backend's text rules that need no display: origins, accelerators and byte ranges.
#include <gtest/gtest.h>

#include "platform/gtk/gtk_internal.h"

namespace platform::gtk {
namespace {

TEST(GtkText, OriginsCompareSchemeHostAndPortOnly) {
  const std::pair<const char *, const char *> cases[] = {
      {"quorvel-app://localhost/index.html", "quorvel-app://localhost"},
      {"QUORVEL-APP://LocalHost/a?b#c", "quorvel-app://localhost"},
      {"quorvel-app://localhost.evil.example/", "quorvel-app://localhost.evil.example"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://example.test", "https://example.test"},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto &[url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(GtkText, AcceleratorsInGtkNotation) {
  const std::pair<const char *, const char *> cases[] = {
      {"CmdOrCtrl+O", "<Primary>o"},
      {"CmdOrCtrl+=", "<Primary>equal"},
      {"CmdOrCtrl+-", "<Primary>minus"},
      {"CmdOrCtrl+0", "<Primary>0"},
      {"F11", "F11"},
      {"CmdOrCtrl+Shift+Z", "<Primary><Shift>z"},
      {"Alt+F4", "<Alt>F4"},
  };
  for (const auto &[spec, gtk] : cases) EXPECT_EQ(accelerator_for(spec), gtk) << spec;
}

TEST(GtkText, SingleByteRanges) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  const std::tuple<const char *, std::size_t, Range> cases[] = {
      {"bytes=0-99", 1000, std::pair<std::size_t, std::size_t>{0, 99}},
      {"bytes=900-", 1000, std::pair<std::size_t, std::size_t>{900, 999}},
      {"bytes=-100", 1000, std::pair<std::size_t, std::size_t>{900, 999}},
      {"bytes=-5000", 1000, std::pair<std::size_t, std::size_t>{0, 999}},
      {"bytes=990-5000", 1000, std::pair<std::size_t, std::size_t>{990, 999}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=a-b", 1000, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=99999999999999999999-", 1000, std::nullopt},
  };
  for (const auto &[header, size, expected] : cases)
    EXPECT_EQ(single_range(header, size), expected) << header << " of " << size;
}

}  // namespace
}  // namespace platform::gtk
