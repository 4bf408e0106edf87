// qv_drag_source PATH...: a 200 × 200 window at the screen's top left corner whose whole area
// drags the given files (as "text/uri-list"); it prints "ready" once shown and ends when the
// drag ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Filled by main() before the main loop starts and left unchanged after that.
std::vector<std::string> uris;

void on_drag_data_get(GtkWidget *, GdkDragContext *, GtkSelectionData *selection, guint, guint, gpointer) {
  // GTK expects an array of pointers that ends in null. The pointers refer to the strings in
  // `uris`, so nothing is allocated or freed here.
  std::vector<gchar *> list;
  for (auto &uri : uris) list.push_back(uri.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(selection, list.data());
}

gboolean on_mapped(GtkWidget *, GdkEvent *, gpointer) {
  std::puts("ready");
  // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
  // the line while the program runs.
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    // A relative path has no file URI: the call returns null and the argument is skipped.
    gchar *uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget *area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar *>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  // The plus turns the lambda into a plain function pointer, which the G_CALLBACK cast needs.
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget *, GdkDragContext *, gpointer) { gtk_main_quit(); }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Shown only after the handlers are connected, so the map event that prints "ready" finds its
  // handler.
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
