#include "helpers/service_manager.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace helpers {

void notify_service_manager(const agent_status::update& change) noexcept {
  try {
    std::string message;
    if (change.moment == agent_status::update::announce::ready) message = "READY=1\n";
    if (change.moment == agent_status::update::announce::stopping) message = "STOPPING=1\n";
    message += "STATUS=" + change.line;
    // NOTIFY_SOCKET stays set: jobs inherit it, but the manager takes
    // notifications from the agent's own process only.
    (void)sd_notify(0, message.c_str());
  } catch (...) {
    // Out of memory for one status line: the next change sends a new one.
  }
}

}  // namespace helpers
