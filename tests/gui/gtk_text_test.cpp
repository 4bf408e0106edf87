// The GTK backend's rules that need no display: accelerators and the resize border.
#include <gtest/gtest.h>

#include "platform/gtk/gtk_internal.h"

namespace platform::gtk {
namespace {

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

// A window without decorations resizes from a border of kResizeBorder pixels; its corners
// reach kResizeCorner pixels along both sides (a 400 x 300 window here).
TEST(GtkText, ResizeBorderEdges) {
  using Edge = std::optional<GdkWindowEdge>;
  const std::tuple<double, double, Edge> cases[] = {
      {200, 150, std::nullopt},
      {6, 150, std::nullopt},
      {5.5, 150, GDK_WINDOW_EDGE_WEST},
      {0, 150, GDK_WINDOW_EDGE_WEST},
      {399, 150, GDK_WINDOW_EDGE_EAST},
      {394, 150, GDK_WINDOW_EDGE_EAST},
      {393.9, 150, std::nullopt},
      {200, 0, GDK_WINDOW_EDGE_NORTH},
      {200, 299, GDK_WINDOW_EDGE_SOUTH},
      {2, 2, GDK_WINDOW_EDGE_NORTH_WEST},
      {15, 2, GDK_WINDOW_EDGE_NORTH_WEST},
      {16, 2, GDK_WINDOW_EDGE_NORTH},
      {2, 15, GDK_WINDOW_EDGE_NORTH_WEST},
      {398, 1, GDK_WINDOW_EDGE_NORTH_EAST},
      {1, 290, GDK_WINDOW_EDGE_SOUTH_WEST},
      {398, 298, GDK_WINDOW_EDGE_SOUTH_EAST},
      {390, 298, GDK_WINDOW_EDGE_SOUTH_EAST},
      {10, 10, std::nullopt},
      {-1, 150, std::nullopt},
      {400, 150, std::nullopt},
      {200, 300, std::nullopt},
  };
  for (const auto &[x, y, edge] : cases) EXPECT_EQ(resize_edge(x, y, 400, 300), edge) << x << "," << y;
}

}  // namespace
}  // namespace platform::gtk
