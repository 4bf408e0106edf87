// Deep links as the backends receive them: picked out of a launch's command line, and handed to
// the application's listener. Links that arrive before the listener is registered are kept for
// it, so that a link which started or reached the application early is not lost.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace platform {

// The arguments after the program (`args[0]`) that are links of one of `schemes` (compared
// without regard to case), in their order.
std::vector<std::string> scheme_links(const std::vector<std::string> &args, const std::vector<std::string> &schemes);

// Thread-safe. The listener runs on the thread that delivers or registers.
class DeepLinkListener {
 public:
  // Registers `handler` (the last one wins) and hands it the links kept so far, in one batch.
  void listen(App &app, DeepLinkHandler handler);
  // Hands `links` to the listener, or keeps them until one is registered. An empty batch is
  // not delivered.
  void deliver(App &app, std::vector<std::string> links);

 private:
  std::mutex mutex_;
  DeepLinkHandler handler_;
  std::vector<std::string> kept_;
};

}  // namespace platform
