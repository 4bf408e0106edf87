/*
 * Puts a short text into the desktop tray through an AppIndicator that is built only when there is
 * first something to show. The first call of set with a text runs create, which builds the
 * indicator and its one-item menu; later calls only change the label, title and status. Hiding
 * makes the indicator passive and keeps it for the next text. The signal callbacks hold a raw
 * pointer to the shared State, which lives as long as the StatusIndicator.
 */
#include "platform/gtk/status_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

namespace platform::gtk {

struct StatusIndicator::State {
  std::string id;
  std::string activate_text;
  std::function<void()> activated;
  AppIndicator *indicator = nullptr;
  GtkWidget *menu = nullptr;
  bool said_no_tray = false;

  void create() {
    indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu = gtk_menu_new();
    GtkWidget *item = gtk_menu_item_new_with_label(activate_text.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem *, gpointer data) {
                       auto *state = static_cast<State *>(data);
                       // The handler is looked up at each activation, so on_activated may be
                       // called before or after the indicator is built.
                       if (state->activated) state->activated();
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, item);
    g_signal_connect(indicator, "connection-changed",
                     G_CALLBACK(+[](AppIndicator *, gboolean connected, gpointer data) {
                       auto *state = static_cast<State *>(data);
                       // The signal can come with every loss of the tray, and the flag keeps the
                       // message to one.
                       if (!connected && !state->said_no_tray) {
                         state->said_no_tray = true;
                         std::fprintf(stderr, "[menu-subtitle] the desktop has no tray for the subtitle\n");
                       }
                     }),
                     this);
  }
};

StatusIndicator::StatusIndicator(std::string id, std::string activate_text) : state_(std::make_unique<State>()) {
  state_->id = std::move(id);
  state_->activate_text = std::move(activate_text);
}

StatusIndicator::~StatusIndicator() {
  if (state_->indicator) {
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state_->indicator);
  }
}

void StatusIndicator::on_activated(std::function<void()> handler) { state_->activated = std::move(handler); }

void StatusIndicator::set(std::optional<StatusText> text) {
  // Hiding before any text was shown creates nothing.
  if (!text) {
    if (state_->indicator) app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    return;
  }
  if (!state_->indicator) state_->create();
  // An empty guide is passed as null, which gives the label no width hint.
  app_indicator_set_label(state_->indicator, text->text.c_str(), text->guide.empty() ? nullptr : text->guide.c_str());
  app_indicator_set_title(state_->indicator, text->tooltip.c_str());
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace platform::gtk
