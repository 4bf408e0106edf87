/*
 * Holds the shell's backend-independent parts: header lookup in scheme requests, factories for
 * menu items, and the Builder's registration calls. Each Builder call stores its handler or
 * facility, appends a name to `registrations` and returns the same Builder for chaining. Repeated
 * schemes and facilities accumulate, while a repeated handler of another kind replaces the earlier
 * one, though both calls stay recorded.
 */
#include "platform/shell.h"

#include <algorithm>
#include <cctype>

namespace platform {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Ranges of different length compare unequal. The unsigned char parameters matter because
  // tolower is undefined for negative values, which bytes above 127 become where char is signed.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  for (const auto &entry : headers) {
    // A header present with an empty value gives an empty string, not none.
    if (equals_ignoring_case(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

MenuItem MenuItem::action(std::string id, std::string text, std::optional<std::string> accelerator) {
  MenuItem item;
  item.kind = Kind::Action;
  item.id = std::move(id);
  item.text = std::move(text);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::check(std::string id, std::string text, bool checked, bool enabled) {
  MenuItem item;
  item.kind = Kind::Check;
  item.id = std::move(id);
  item.text = std::move(text);
  item.checked = checked;
  item.enabled = enabled;
  return item;
}

MenuItem MenuItem::standard(PredefinedItem predefined, std::string text) {
  MenuItem item;
  item.kind = Kind::Predefined;
  item.predefined = predefined;
  item.text = std::move(text);
  return item;
}

MenuItem MenuItem::separator() { return standard(PredefinedItem::Separator); }

MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.text = std::move(text);
  item.items = std::move(items);
  return item;
}

std::string_view facility_name(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance:
      return "single-instance";
    case Facility::DeepLink:
      return "deep-link";
    case Facility::Dialog:
      return "dialog";
    case Facility::Opener:
      return "opener";
    case Facility::Updater:
      return "updater";
  }
  // Reached only by a value outside the enumerators; a new Facility needs its own case above.
  return "unknown";
}

Builder &Builder::register_uri_scheme(std::string name, SchemeHandler handler) {
  // The name must be recorded before the next line moves it away: "quorvel-cover" is logged as
  // "scheme:quorvel-cover".
  registrations.push_back("scheme:" + name);
  schemes.push_back({std::move(name), std::move(handler)});
  return *this;
}

Builder &Builder::on_setup(SetupHandler handler) {
  registrations.emplace_back("setup");
  setup = std::move(handler);
  return *this;
}

Builder &Builder::on_window_event(WindowEventHandler handler) {
  registrations.emplace_back("window-event");
  window_event = std::move(handler);
  return *this;
}

Builder &Builder::on_menu_event(MenuEventHandler handler) {
  registrations.emplace_back("menu-event");
  menu_event = std::move(handler);
  return *this;
}

Builder &Builder::with_single_instance(SingleInstanceHandler handler) {
  single_instance = std::move(handler);
  // Going through with_facility lists the facility and its name too; calling that directly with
  // SingleInstance would leave the handler unset.
  return with_facility(Facility::SingleInstance);
}

Builder &Builder::with_facility(Facility facility) {
  registrations.emplace_back(facility_name(facility));
  facilities.push_back(facility);
  return *this;
}

Builder &Builder::invoke_handler(CommandHandler handler) {
  registrations.emplace_back("commands");
  commands = std::move(handler);
  return *this;
}

}  // namespace platform
