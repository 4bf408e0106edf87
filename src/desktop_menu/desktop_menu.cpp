/*
 * Builds the menu bar from a JSON translation document and the saved proxy choice, hands it to the
 * shell and acts on clicks by item id. Installing reads the settings, sets the menu and then
 * publishes the localised save-failure text in the application's state, where the proxy switch
 * finds it when a save goes wrong. The ids given to items in the builder must equal those the
 * click handler compares, or a click has no effect.
 */
#include "desktop_menu/desktop_menu.h"

#include <array>
#include <utility>

#include "desktop_menu/menu_locales.h"
#include "support/build_identity.h"

namespace desktop_menu {
namespace {

using platform::MenuItem;
using platform::PredefinedItem;

// English has no entry: the lookup returns it when no code matches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDocuments{{
    {"ru", menu_locales::ru},
    {"hi", menu_locales::hi},
    {"fr", menu_locales::fr},
    {"es", menu_locales::es},
    {"ko", menu_locales::ko},
    {"ja", menu_locales::ja},
    {"zh-TW", menu_locales::zh_TW},
    {"zh-CN", menu_locales::zh_CN},
}};

// The custom items whose click is an event for the page.
struct PageEvent {
  std::string_view item_id;
  std::string_view event;
  // JSON text, which is why the string payloads carry their own quotes inside the raw literals.
  std::string_view payload;
};
constexpr std::array<PageEvent, 4> kPageEvents{{
    {"zoom-in", kMenuCommandEvent, R"("zoomIn")"},
    {"zoom-out", kMenuCommandEvent, R"("zoomOut")"},
    {"zoom-reset", kMenuCommandEvent, R"("zoomReset")"},
    {"import-books", kImportRequestedEvent, "null"},
}};

nlohmann::json parse_document(std::string_view language) {
  // The documents are part of the program; a parse failure is a programming error.
  return nlohmann::json::parse(translation_document(language));
}

void toggle_fullscreen(platform::App &app) {
  auto window = app.window(platform::kMainWindowLabel);
  if (!window) return;
  auto fullscreen = window->is_fullscreen();
  // The first test asks whether the query succeeded, the dereference reads its answer: when the
  // state is unknown the window is left as it is.
  if (fullscreen) (void)window->set_fullscreen(!*fullscreen);
}

// The text comes from the state that `install` registers. Without that state the dialog still
// opens, with an empty message.
void show_save_failed(platform::App &app) {
  auto state = app.state().get<NetworkMenuState>();
  platform::MessageDialogOptions dialog;
  dialog.title = app.context().config.product_name;
  dialog.message = state ? state->save_failed_message() : std::string();
  dialog.kind = platform::MessageKind::Error;
  app.message_dialog(std::move(dialog), [] {});
}

}  // namespace

std::string_view translation_document(std::string_view language) {
  for (const auto &[code, document] : kDocuments) {
    if (code == language) return document;
  }
  return menu_locales::en;
}

std::string label(const nlohmann::json &document, std::string_view key) {
  auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::string(build_identity::kProductName);
  return found->get<std::string>();
}

platform::Menu build_menu(const nlohmann::json &document, ProxyChoice proxy) {
  auto text = [&](std::string_view key) { return label(document, key); };
  auto file = MenuItem::submenu(
      text("desktop_menu_file"),
      {MenuItem::action("import-books", text("desktop_menu_import"), "CmdOrCtrl+O"), MenuItem::separator(),
       MenuItem::standard(PredefinedItem::CloseWindow, text("desktop_menu_close_window"))});
  auto edit =
      MenuItem::submenu(text("desktop_menu_edit"),
                        {MenuItem::standard(PredefinedItem::Undo, text("desktop_menu_undo")),
                         MenuItem::standard(PredefinedItem::Redo, text("desktop_menu_redo")), MenuItem::separator(),
                         MenuItem::standard(PredefinedItem::Cut, text("desktop_menu_cut")),
                         MenuItem::standard(PredefinedItem::Copy, text("desktop_menu_copy")),
                         MenuItem::standard(PredefinedItem::Paste, text("desktop_menu_paste")),
                         MenuItem::standard(PredefinedItem::SelectAll, text("desktop_menu_select_all"))});
  auto view = MenuItem::submenu(
      text("desktop_menu_view"),
      {MenuItem::action("zoom-in", text("desktop_menu_zoom_in"), "CmdOrCtrl+="),
       MenuItem::action("zoom-out", text("desktop_menu_zoom_out"), "CmdOrCtrl+-"),
       MenuItem::action("zoom-reset", text("desktop_menu_zoom_reset"), "CmdOrCtrl+0"), MenuItem::separator(),
       MenuItem::action("toggle-fullscreen", text("desktop_menu_fullscreen"), "F11")});
  // The mark follows the saved preference and the enabled flag follows system support, so the item
  // can be checked and disabled at once.
  auto proxy_item = MenuItem::check(std::string(kProxyItemId), text("desktop_menu_ignore_proxy"),
                                    proxy.ignore_system_proxy, proxy.supported);
  auto help =
      MenuItem::submenu(text("desktop_menu_help"), {MenuItem::action("website", text("nav_quorvel_website")),
                                                    MenuItem::submenu(text("desktop_menu_network"), {proxy_item})});
  // Built last but placed first in the bar. Its title is the product name and is not translated.
  auto application =
      MenuItem::submenu(std::string(build_identity::kProductName),
                        {MenuItem::standard(PredefinedItem::Hide, text("desktop_menu_hide")), MenuItem::separator(),
                         MenuItem::standard(PredefinedItem::Quit, text("desktop_menu_quit"))});
  return platform::Menu{{application, file, edit, view, help}};
}

void NetworkMenuState::replace(std::string save_failed_message) {
  std::lock_guard lock(mutex_);
  save_failed_ = std::move(save_failed_message);
}

// Returns a copy made under the lock; a reference could be read while a later install replaces the
// text.
std::string NetworkMenuState::save_failed_message() const {
  std::lock_guard lock(mutex_);
  return save_failed_;
}

platform::Status install(platform::App &app, std::string_view language, const NetworkSettingsAccess &network) {
  const auto document = parse_document(language);
  // The settings are read before the shell is touched, so a failed read returns with the current
  // menu still in place.
  auto proxy = network.load();
  if (!proxy) return platform::failure(proxy.error().text());
  if (auto set = app.set_menu(build_menu(document, *proxy)); !set) return set;

  auto message = label(document, "desktop_menu_network_save_failed");
  auto state = std::make_shared<NetworkMenuState>();
  state->replace(message);
  // On a later install a state is registered already and `manage` refuses the new one, so the text
  // goes into the registered object. `message` was copied above, not moved, to be still usable
  // here.
  if (!app.state().manage(state)) app.state().get<NetworkMenuState>()->replace(std::move(message));
  return {};
}

platform::Status desktop_menu_language(platform::App &app, std::string_view language,
                                       const NetworkSettingsAccess &network) {
  return install(app, language, network);
}

void handle_menu_event(platform::App &app, std::string_view item_id, const NetworkSettingsAccess &network) {
  // Clicks that only notify the page are answered from the table; the ids below it need work in
  // the shell. A new page event therefore needs a table row and a menu item, but no new branch.
  for (const auto &page_event : kPageEvents) {
    if (page_event.item_id == item_id) {
      (void)app.emit(page_event.event, std::string(page_event.payload));
      return;
    }
  }
  if (item_id == "toggle-fullscreen") return toggle_fullscreen(app);
  if (item_id == "website") {
    (void)app.open_url(build_identity::kProductWebsite);
    return;
  }
  if (item_id == kProxyItemId) toggle_network_proxy(app, network);
}

void toggle_network_proxy(platform::App &app, const NetworkSettingsAccess &network) {
  // With false saved, `save(true)` is tried and the mark takes the value it returns. If the save
  // fails, the mark goes back to the false just read. If even the read fails, the saved value is
  // unknown, so the mark the shell has flipped is inverted instead. Both failures go on to the
  // dialog; success returns before it.
  if (auto read = network.load()) {
    if (auto saved = network.save(!read->ignore_system_proxy)) {
      (void)app.set_menu_item_checked(kProxyItemId, *saved);
      return;
    }
    (void)app.set_menu_item_checked(kProxyItemId, read->ignore_system_proxy);
  } else if (auto current = app.menu_item_checked(kProxyItemId)) {
    (void)app.set_menu_item_checked(kProxyItemId, !*current);
  }
  show_save_failed(app);
}

void sync_network_check(platform::App &app, bool checked) {
  // `install` registers this state only after the menu has been set, so its presence shows that
  // there is an item to mark.
  if (!app.state().get<NetworkMenuState>()) return;
  (void)app.set_menu_item_checked(kProxyItemId, checked);
}

}  // namespace desktop_menu
