// The status-bar text on Linux: the label of an indicator in the desktop's tray
// (StatusNotifierItem through AppIndicator). A label cannot be clipped or scrolled, so the text
// it is given is already the part that should be seen; the guide text fixes the label's width.
// The indicator's one menu item (and a middle click) reports an activation. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace platform::gtk {

class StatusIndicator {
 public:
  // `id` names the indicator to the desktop; `activate_text` is the menu item's text.
  StatusIndicator(std::string id, std::string activate_text);
  ~StatusIndicator();
  StatusIndicator(const StatusIndicator &) = delete;
  StatusIndicator &operator=(const StatusIndicator &) = delete;

  // Shows the text, or hides the indicator for none. Without a tray this says so once on
  // standard error and does nothing else.
  void set(std::optional<StatusText> text);
  void on_activated(std::function<void()> handler);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform::gtk
