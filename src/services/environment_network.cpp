// What the device's network looks like: the connection manager's view, the
// address and MAC towards the management server, the built-in Ethernet cards.
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {

int environment_service::is_network_interface_active() {
  const command_result result = executor().execute("nmcli -g DEVICE connection show --active");
  if (result.code != 0) return result.code;
  // Any listed device counts, the loopback included.
  if (result.output.empty()) return 431;
  return 0;
}

}  // namespace services
