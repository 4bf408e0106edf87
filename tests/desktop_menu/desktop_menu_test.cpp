/*
 * Tests the desktop menu from its texts up to a running application. The first tests read the
 * translation documents and the labels taken from them, the next flatten the menu model into text
 * lines and compare those. The fixture tests install the menu in a headless application: a click
 * goes through handle_menu_event, which reads and writes the choice in `saved` through `network`,
 * and the outcome is read back from the application's recording. Flags that shape the setup must
 * be set before start(); the failure flags work at any time.
 */
#include <gtest/gtest.h>

#include <functional>

#include "desktop_menu/desktop_menu.h"
#include "platform/headless/headless.h"

namespace desktop_menu {
namespace {

using platform::MenuItem;

// Keys that each translation document must carry as text. A key used by the menu but left out here
// is not covered by the document test below.
const char *const kKeys[] = {"desktop_menu_file",         "desktop_menu_import",
                             "desktop_menu_close_window", "desktop_menu_edit",
                             "desktop_menu_undo",         "desktop_menu_redo",
                             "desktop_menu_cut",          "desktop_menu_copy",
                             "desktop_menu_paste",        "desktop_menu_select_all",
                             "desktop_menu_view",         "desktop_menu_zoom_in",
                             "desktop_menu_zoom_out",     "desktop_menu_zoom_reset",
                             "desktop_menu_fullscreen",   "desktop_menu_help",
                             "nav_quorvel_website",       "desktop_menu_network",
                             "desktop_menu_ignore_proxy", "desktop_menu_hide",
                             "desktop_menu_quit",         "desktop_menu_network_save_failed"};

// The parser throws on malformed JSON, so a broken document ends the test instead of giving empty
// labels.
nlohmann::json document(std::string_view language) { return nlohmann::json::parse(translation_document(language)); }

// The language code is matched as a whole: a different case, a bare "zh", an added region or a
// trailing space all select English rather than the nearest language.
TEST(Translations, ExactCodesSelectTheirDocumentAndEverythingElseEnglish) {
  struct Case {
    const char *code;
    const char *file_label;
  };
  const Case cases[] = {
      {"zh-CN", "文件"}, {"zh-TW", "檔案"}, {"ja", "ファイル"}, {"ko", "파일"},    {"ru", "Файл"},
      {"hi", "फ़ाइल"},    {"fr", "Fichier"}, {"es", "Archivo"},  {"en", "File"},    {"", "File"},
      {"zh", "File"},    {"en-US", "File"}, {"ZH-CN", "File"},  {"zh-cn", "File"}, {"fr ", "File"},
  };
  for (const auto &c : cases) EXPECT_EQ(label(document(c.code), "desktop_menu_file"), c.file_label) << c.code;
}

TEST(Translations, EveryDocumentHasEveryMenuKeyAsText) {
  for (const char *code : {"en", "ru", "hi", "fr", "es", "ko", "ja", "zh-TW", "zh-CN"}) {
    const auto doc = document(code);
    for (const char *key : kKeys) {
      // The presence check comes first because indexing a const JSON object with an absent key is
      // undefined behaviour in this library.
      ASSERT_TRUE(doc.contains(key) && doc[key].is_string()) << code << " " << key;
    }
  }
}

// Covers both ways a label can be unusable: the first key holds a number, the second is absent.
TEST(Translations, MissingOrNonTextLabelsFallBackToTheProductName) {
  const auto doc = nlohmann::json::parse(R"({"desktop_menu_file": 3})");
  EXPECT_EQ(label(doc, "desktop_menu_file"), "Quorvel");
  EXPECT_EQ(label(doc, "desktop_menu_edit"), "Quorvel");
}

// Flattens the menu into "text|id|accelerator|flags" lines, with the submenu path in front.
void flatten(const std::vector<MenuItem> &items, const std::string &path, std::vector<std::string> &out) {
  for (const auto &item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Submenu:
        // The submenu adds no line of its own, only its text to the path, so a submenu without
        // items would leave no trace in the result.
        flatten(item.items, path + item.text + "/", out);
        break;
      case MenuItem::Kind::Predefined:
        // Standard items show their text but not which predefined action they carry; a separator
        // becomes "-".
        out.push_back(path + (item.predefined == platform::PredefinedItem::Separator ? "-" : "standard " + item.text));
        break;
      default:
        // A missing accelerator leaves an empty field, so the website item ends in "|" and the
        // proxy item reads "ignore-system-proxy||check off". The disabled flag is written for
        // check items only.
        out.push_back(path + item.text + "|" + item.id + "|" + item.accelerator.value_or("") +
                      (item.kind == MenuItem::Kind::Check
                           ? std::string("|check") + (item.checked ? " on" : " off") + (item.enabled ? "" : " disabled")
                           : ""));
    }
  }
}

TEST(MenuModel, EnglishMenuBarInOrder) {
  std::vector<std::string> lines;
  // The first value says whether the bypass is supported, which decides if the item is enabled;
  // the second is the saved choice, which decides its mark.
  flatten(build_menu(document("en"), {true, false}).items, "", lines);
  const std::vector<std::string> expected{
      "Quorvel/standard Hide Quorvel",
      "Quorvel/-",
      "Quorvel/standard Quit Quorvel",
      "File/Import Books…|import-books|CmdOrCtrl+O",
      "File/-",
      "File/standard Close Window",
      "Edit/standard Undo",
      "Edit/standard Redo",
      "Edit/-",
      "Edit/standard Cut",
      "Edit/standard Copy",
      "Edit/standard Paste",
      "Edit/standard Select All",
      "View/Zoom In|zoom-in|CmdOrCtrl+=",
      "View/Zoom Out|zoom-out|CmdOrCtrl+-",
      "View/Actual Size|zoom-reset|CmdOrCtrl+0",
      "View/-",
      "View/Toggle Full Screen|toggle-fullscreen|F11",
      "Help/Quorvel Website|website|",
      "Help/Network/Bypass system proxy (restart required)|ignore-system-proxy||check off",
  };
  // Comparing the whole list catches missing, extra and reordered items alike.
  EXPECT_EQ(lines, expected);
}

TEST(MenuModel, UnsupportedBypassIsDisabledButShowsTheSavedChoice) {
  std::vector<std::string> lines;
  // The reverse pair: not supported, yet saved as on. The mark must still tell the user what is
  // stored, hence "check on disabled".
  flatten(build_menu(document("zh-CN"), {false, true}).items, "", lines);
  EXPECT_EQ(lines.front(), "Quorvel/standard 隐藏 Quorvel");
  EXPECT_EQ(lines.back(), "帮助/网络/绕过系统代理（重启生效）|ignore-system-proxy||check on disabled");
}

// A headless application with a main window, the menu wired to `network`, and a test page that
// records what it receives.
struct MenuFixture : ::testing::Test {
  // The settings behind `network`. Tests change them directly to act as an outside change, and
  // read them to see what was stored.
  ProxyChoice saved{true, false};
  bool fail_load = false;
  bool fail_save = false;
  NetworkSettingsAccess network{[this]() -> Result<ProxyChoice> {
                                  if (fail_load) return fail("STORAGE_FAILED", "settings unreadable");
                                  return saved;
                                },
                                [this](bool ignore) -> Result<bool> {
                                  // Fails before `saved` is touched, so the earlier choice is
                                  // still the stored one after a failed save.
                                  if (fail_save) return fail("STORAGE_FAILED", "settings not saved");
                                  saved.ignore_system_proxy = ignore;
                                  return ignore;
                                }};
  std::shared_ptr<platform::headless::HeadlessApp> app;
  bool with_window = true;

  // Builds and starts the application. The window is created before install() runs, and the event
  // handler gets the same `network` as install(), so the marks and the clicks work on the same
  // settings.
  void start() {
    platform::Builder builder;
    builder.on_setup([this](platform::App &a) -> platform::Status {
      if (with_window) {
        platform::WindowSpec spec;
        spec.window.label = "main";
        // A failed window creation fails the setup, so it surfaces at the start assertion below
        // rather than later in a test.
        if (auto created = a.create_window(spec); !created) return platform::failure(created.error());
      }
      return install(a, "en", network);
    });
    builder.on_menu_event([this](platform::App &a, const std::string &id) { handle_menu_event(a, id, network); });
    platform::Context context;
    context.config.product_name = "Quorvel";
    app = platform::headless::HeadlessApp::create(std::move(builder), std::move(context), {});
    ASSERT_TRUE(app->start([](platform::App &, platform::RunEvent &) {}));
  }
  void TearDown() override {
    // There is nothing to stop when a test never got as far as creating the application.
    if (!app) return;
    app->request_exit(0);
    app->wait_for_exit();
  }
  // Needs an installed menu that contains the proxy item, since the result is dereferenced
  // unchecked. Call it after start().
  bool checked() { return *app->menu_item_checked(kProxyItemId); }
};

TEST_F(MenuFixture, ClicksBecomePageEvents) {
  start();
  // Five clicks but four expected events: the unknown id must be ignored. Payloads are JSON text,
  // so a string keeps its quotes and the import request carries null.
  for (const char *id : {"zoom-in", "zoom-out", "zoom-reset", "import-books", "no-such-item"}) app->click_menu(id);
  const std::vector<platform::headless::EmittedEvent> expected{
      {"quorvel://menu-command", R"("zoomIn")"},
      {"quorvel://menu-command", R"("zoomOut")"},
      {"quorvel://menu-command", R"("zoomReset")"},
      {"quorvel://import-requested", "null"},
  };
  EXPECT_EQ(app->recording().events, expected);
}

TEST_F(MenuFixture, FullScreenTogglesTheMainWindowAndWebsiteOpensTheBrowser) {
  start();
  // Two clicks, so that the second must undo the first: true, then false.
  app->click_menu("toggle-fullscreen");
  app->click_menu("toggle-fullscreen");
  app->click_menu("website");
  const auto recording = app->recording();
  EXPECT_EQ(recording.window_calls,
            (std::vector<std::string>{"main set_fullscreen true", "main set_fullscreen false"}));
  ASSERT_EQ(recording.opened.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the address is left open.
  EXPECT_EQ(recording.opened[0].rfind("https://", 0), 0u);
}

TEST_F(MenuFixture, FullScreenWithoutAMainWindowDoesNothing) {
  // Must come before start(), where the setup reads it.
  with_window = false;
  start();
  app->click_menu("toggle-fullscreen");
  EXPECT_TRUE(app->recording().window_calls.empty());
}

// From the initial false, the first click stores true and the second false. The mark has to agree
// with the stored value each time, and a successful save shows no dialog.
TEST_F(MenuFixture, ProxySwitchStoresTheOppositeChoice) {
  start();
  app->click_menu(std::string(kProxyItemId));
  EXPECT_TRUE(saved.ignore_system_proxy);
  EXPECT_TRUE(checked());
  app->click_menu(std::string(kProxyItemId));
  EXPECT_FALSE(saved.ignore_system_proxy);
  EXPECT_FALSE(checked());
  EXPECT_TRUE(app->recording().dialogs.empty());
}

TEST_F(MenuFixture, FailedSaveOrReadPutsTheMarkBackAndShowsTheLocalisedMessage) {
  start();
  // The language is switched first, so that the French text below proves the message follows the
  // current menu language. settle() lets the queued work finish before the clicks.
  ASSERT_TRUE(app->run_on_main_thread([this] { ASSERT_TRUE(desktop_menu_language(*app, "fr", network)); }));
  app->settle();
  fail_save = true;
  app->click_menu(std::string(kProxyItemId));
  EXPECT_FALSE(checked());
  // Saving works again, so the second failure can come only from reading the settings.
  fail_save = false;
  fail_load = true;
  app->click_menu(std::string(kProxyItemId));
  EXPECT_FALSE(checked());
  const std::string message =
      "message Quorvel: Impossible d’enregistrer les paramètres réseau. Le choix précédent a été rétabli.";
  // One dialog for each failed click, with the same text whether the save or the read failed.
  EXPECT_EQ(app->recording().dialogs, (std::vector<std::string>{message, message}));
}

TEST_F(MenuFixture, RebuiltMenuKeepsFollowingTheSavedChoice) {
  start();
  // Changes the stored choice without a click, so the installed mark is out of date until the menu
  // is rebuilt.
  saved.ignore_system_proxy = true;
  ASSERT_TRUE(app->run_on_main_thread([this] { ASSERT_TRUE(desktop_menu_language(*app, "ja", network)); }));
  app->settle();
  EXPECT_TRUE(checked()) << "the mark is re-read at every rebuild";
  // Sets the mark alone: `saved` is still true here, so the mark follows the argument and not the
  // settings.
  sync_network_check(*app, false);
  EXPECT_FALSE(checked());
  // Index 1 is the File menu, since the product's own submenu comes first in the bar.
  EXPECT_EQ(app->recording().menus.back().items[1].text, "ファイル");
}

TEST_F(MenuFixture, FailedSettingsReadKeepsTheEarlierMenu) {
  start();
  fail_load = true;
  platform::Status result;
  // `result` is filled in on the main thread, so it may be read only after settle().
  ASSERT_TRUE(app->run_on_main_thread([&] { result = desktop_menu_language(*app, "ko", network); }));
  app->settle();
  EXPECT_EQ(result.error(), "settings unreadable");
  // The one recorded menu is the one start() installed; the failed rebuild must not replace it.
  EXPECT_EQ(app->recording().menus.size(), 1u);
}

TEST(MenuSync, BeforeTheFirstInstallNothingHappens) {
  // No setup step installs a menu here, so the mark has no item to go to and no check may be
  // recorded.
  platform::Builder builder;
  auto app = platform::headless::HeadlessApp::create(std::move(builder), {}, {});
  ASSERT_TRUE(app->start([](platform::App &, platform::RunEvent &) {}));
  sync_network_check(*app, true);
  EXPECT_TRUE(app->recording().checked_items.empty());
  app->request_exit(0);
  app->wait_for_exit();
}

}  // namespace
}  // namespace desktop_menu
