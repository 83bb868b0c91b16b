#pragma once

#include <string>
#include <vector>

#include "helpers/clock.h"
#include "helpers/file_operations.h"
#include "services/state_paths.h"

namespace services {

/// The device's classification from its firmware data and distribution marker.
struct device_type_info {
  std::string name = "unknown";
  double confidence = 0.0;
  std::string source = "unknown";  // "chassis_type", "tarn_iso_info" or "unknown"
};

/// The device as the agent sees it: identity and state files, network
/// interfaces, firmware data. Holds only where its state files are and which
/// clock it reads; create one on the stack wherever needed. Every operation may
/// be called from any thread at once.
class environment_service {
 public:
  explicit environment_service(state_paths paths = state_paths(), const helpers::clock& clock = helpers::system_clock())
      : paths_(std::move(paths)), clock_(&clock) {}

  // --- State files under /etc/zaz-aradud-edera/ and plain files ---------------

  /// Replaces the file at `path` with `value` up to its first NUL byte,
  /// atomically and with the given `mode` (helpers::file_operations::replace:
  /// a crash leaves the old or the new content; a link only root could have
  /// made is followed, any other replaced). False when the directory is missing
  /// or any step fails; no temporary file is left then. One writer per file at a time.
  [[nodiscard]] bool set_value_to_file(std::string path, std::string value, helpers::file_mode mode);
  /// The whole file with every "\n" and "\r" removed; empty when missing or unreadable.
  std::string read_file(const char* path);
  /// The whole file byte for byte; empty when missing or unreadable.
  std::string read_all_file(const char* path);
  /// Removes the file at `path`: 0 when it is gone (a missing file included),
  /// -1 with a LOG_WARNING naming the error otherwise.
  [[nodiscard]] int remove_file(std::string path);
  /// Removes the registration and binding files; the result of the second removal.
  [[nodiscard]] int remove_registration();
  /// The modification time of `path` in seconds since the epoch; the clock's
  /// present time when it cannot be read.
  long get_last_file_changed_date(std::string path);

  /// Makes each of the agent's own state files that exists (registration, MAC,
  /// binding, both fingerprints) the agent's alone, 0600, when it is found
  /// looser or someone else's (an earlier version, or a hand, left it so), with
  /// a LOG_WARNING per file. A link is left to the next replacement of the file.
  void protect_state_files();

  [[nodiscard]] bool set_device_id(std::string id);
  /// The device identifier, or empty while the device is not registered.
  std::string get_device_id();
  [[nodiscard]] bool set_registration_mac(std::string mac);
  std::string get_registration_mac();
  std::string get_profile();
  [[nodiscard]] bool set_device_binding(int value);
  /// True exactly when the binding file holds the number 1.
  bool get_device_binding();

  // --- Network ------------------------------------------------------------------

  /// 0 when the connection manager lists an active connection; otherwise the
  /// raw status of "nmcli" when it failed, or 431 when it listed nothing.
  int is_network_interface_active();
  /// The first IPv4 address of `host` as dotted quad; empty when unresolvable.
  std::string host_to_ip(const std::string& host);
  /// A UDP socket (close-on-exec) connected to the management server, or -1.
  /// The caller owns and closes it.
  [[nodiscard]] int create_connection();
  /// The local IPv4 address the kernel picks towards the management server; empty on failure.
  std::string get_ip();
  /// "AA:BB:CC:DD:EE:FF" of the interface holding get_ip()'s address; empty when none.
  std::string get_mac();
  /// 0 and `out` replaced by every /sys/class/net/*/address without ":" (the last
  /// element empty); -1 with a LOG_WARNING and `out` unchanged on failure.
  [[nodiscard]] int get_all_mac_addresses(std::vector<std::string>& out);
  /// MAC texts of the physical, non-USB, non-loopback Ethernet-type interfaces,
  /// in interface-index order.
  std::vector<std::string> get_all_mac();

  // --- Firmware inventory and classification ----------------------------------

  /// A DMI attribute from /sys/class/dmi/id/, else from /run/dmi/id/; empty when neither has it.
  std::string read_dmi_file(const std::string& name);
  std::string get_manufacturer();
  std::string get_product_name();
  std::string get_version();
  std::string get_serial_number();
  std::string get_uuid();
  std::string get_sku_number();
  std::string get_family();
  /// The SMBIOS chassis type code; 0 when missing or not a number.
  int get_chassis_type();
  device_type_info get_device_type();
  std::string get_device_type_name();
  double get_device_type_confidence();
  std::string get_device_type_source();
  /// The whole output of "localqqlauncher --version", or empty when it fails.
  std::string get_okrv_version();
  /// The lines of /var/lib/tarn-iso-info that contain "DE", or empty.
  std::string get_distribution_version();

 private:
  state_paths paths_;
  const helpers::clock* clock_;
};

}  // namespace services
