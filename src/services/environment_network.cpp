// What the device's network looks like: the connection manager's view, the
// address and MAC towards the management server, the built-in Ethernet cards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers/error_text.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
#include "helpers/unique_fd.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {
namespace {

constexpr std::size_t kMacBytes = 6;

struct addrinfo_deleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

struct nameindex_deleter {
  void operator()(struct if_nameindex* list) const noexcept { ::if_freenameindex(list); }
};

std::string mac_text(const char* bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kMacBytes * 3 - 1);
  for (std::size_t i = 0; i < kMacBytes; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (i != 0) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

helpers::unique_fd udp_socket() {
  return helpers::unique_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

// A request naming the interface, cut to what the kernel accepts.
ifreq request_for(const char* name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  return request;
}

// The local address the kernel picks for the management server.
bool server_facing_address(environment_service& environment, in_addr& address) {
  const helpers::unique_fd connection(environment.create_connection());
  if (!connection) return false;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  address = local.sin_addr;
  return true;
}

// The first line of a small sysfs attribute; empty when it is missing, which
// every caller treats like a line without the sign it looks for.
std::string first_line(const std::string& path) {
  std::string text = environment_service().read_all_file(path.c_str());
  text.resize(std::min(text.find('\n'), text.size()));
  return text;
}

// A USB network adapter shows itself in any of three places of its device entry.
bool is_usb_device(const std::string& device) {
  char link[512];
  const ssize_t length = ::readlink((device + "/driver").c_str(), link, sizeof link - 1);
  if (length > 0) {
    link[length] = '\0';
    if (std::strstr(link, "/usb/") != nullptr) return true;
  }
  if (first_line(device + "/modalias").starts_with("usb")) return true;
  return first_line(device + "/uevent").find("usb_interface") != std::string::npos;
}

}  // namespace

int environment_service::is_network_interface_active() {
  const command_result result = executor().query("nmcli -g DEVICE connection show --active");
  if (result.code != 0) return result.code;
  // Any listed device counts, the loopback included.
  if (result.output.empty()) return 431;
  return 0;
}

std::string environment_service::host_to_ip(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  const std::unique_ptr<addrinfo, addrinfo_deleter> list(found);
  sockaddr_in address{};
  std::memcpy(&address, list->ai_addr, sizeof address);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

int environment_service::create_connection() {
  const models::vel_server_settings settings = helpers::settings_helper::get_vel_settings();
  const std::string address = host_to_ip(settings.host);
  helpers::unique_fd connection(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!connection) {
    helpers::log(LOG_WARNING, "[environment_service]: Произошла ошибка при попытке создать сокет соединение");
    return -1;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(settings.port));
  // An unresolved host is tried as the limited broadcast address: the connect
  // fails, and the failure is reported like any other.
  if (::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) server.sin_addr.s_addr = INADDR_NONE;
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    const int error = errno;
    helpers::log(LOG_WARNING,
                 "[environment_service]: Произошла ошибка при попытке подключиться к сокету. Номер: %d. Сообщение: %s",
                 error, helpers::error_text(error).c_str());
    return -1;
  }
  return connection.release();
}

std::string environment_service::get_ip() {
  in_addr local{};
  if (!server_facing_address(*this, local)) return {};
  char text[80] = {};
  if (::inet_ntop(AF_INET, &local, text, sizeof text) == nullptr) return {};
  return text;
}

std::string environment_service::get_mac() {
  in_addr local{};
  if (!server_facing_address(*this, local)) return {};
  const helpers::unique_fd probe = udp_socket();
  if (!probe) return {};

  ifconf list{};
  if (::ioctl(probe.get(), SIOCGIFCONF, &list) != 0 || list.ifc_len <= 0) return {};
  std::vector<ifreq> entries(static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq));
  list.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
  list.ifc_req = entries.data();
  if (::ioctl(probe.get(), SIOCGIFCONF, &list) != 0) return {};
  entries.resize(static_cast<std::size_t>(list.ifc_len) / sizeof(ifreq));

  for (const ifreq& entry : entries) {
    sockaddr_in address{};
    std::memcpy(&address, &entry.ifr_addr, sizeof address);
    if (address.sin_addr.s_addr != local.s_addr) continue;
    ifreq request = request_for(entry.ifr_name);
    if (::ioctl(probe.get(), SIOCGIFHWADDR, &request) == 0) return mac_text(request.ifr_hwaddr.sa_data);
  }
  return {};
}

int environment_service::get_all_mac_addresses(std::vector<std::string>& out) {
  const command_result result = warn_if_failed(executor().query("cat /sys/class/net/*/address"),
                                               "[environment_service]: Не удалось получить информацию о мак адресах");
  if (result.code != 0) return -1;
  std::string addresses = result.output;
  helpers::string_helper::replace_all(addresses, ":", "");
  out = helpers::string_helper::split_by_delimeter(addresses, "\n");
  return 0;
}

std::vector<std::string> environment_service::get_all_mac() {
  std::vector<std::string> macs;
  const std::unique_ptr<struct if_nameindex, nameindex_deleter> interfaces(::if_nameindex());
  if (!interfaces) return macs;
  const helpers::unique_fd probe = udp_socket();
  if (!probe) return macs;

  for (const struct if_nameindex* entry = interfaces.get(); entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
    // Virtual interfaces (loopback, bridges, tunnels) have no device behind them.
    const std::string device = std::string("/sys/class/net/") + entry->if_name + "/device";
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0) continue;
    // An adapter plugged in today is no identity of the device.
    if (is_usb_device(device)) continue;

    ifreq request = request_for(entry->if_name);
    if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0 || (request.ifr_flags & IFF_LOOPBACK) != 0) continue;
    request = request_for(entry->if_name);
    if (::ioctl(probe.get(), SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) continue;
    macs.push_back(mac_text(request.ifr_hwaddr.sa_data));
  }
  return macs;
}

}  // namespace services
