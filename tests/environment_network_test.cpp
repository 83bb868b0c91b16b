#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "helpers/settings_helper.h"
#include "services/environment_service.h"
#include "syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using services::environment_service;
using testing::ElementsAre;
using testing_support::captured_log;
using testing_support::shell;
using testing_support::write_file;

// What sysfs shows under /sys/class/net/<name>/device for a physical card.
struct device_entry {
  std::string driver_link;  // target of device/driver; none when empty
  std::string modalias;     // content of device/modalias; no file when empty
  std::string uevent;       // content of device/uevent; no file when empty
};

// The interfaces of these tests live in the test's own network namespace; the
// other ends of veth pairs go to a second namespace, out of sight.
void add_card(const std::string& name, const std::string& mac) {
  // The away namespace is created on first use and reused by every later card.
  if (!fs::exists("/run/netns/away")) shell("ip netns add away");
  // The peer is named name + "p", the name bring_up uses to raise it inside away.
  shell("ip link add " + name + " address " + mac + " type veth peer name " + name + "p netns away");
}

void bring_up(const std::string& name, const std::string& address_with_prefix) {
  shell("ip addr add " + address_with_prefix + " dev " + name);
  shell("ip link set " + name + " up");
  // A veth end has carrier only while its peer is up, so the peer is raised as well.
  shell("ip -n away link set " + name + "p up");
}

// Replaces /sys/class/net with entries the test writes: `address` for every
// interface and a device entry for those given one. The interfaces themselves
// (flags, hardware address and type) stay the kernel's.
void fake_sysfs_net(const std::vector<std::pair<std::string, std::optional<device_entry>>>& interfaces) {
  // Remounting sysfs shows this namespace's interfaces before their addresses are copied.
  shell("mount -t sysfs sysfs /sys");  // this namespace's own interfaces
  std::vector<std::pair<std::string, std::string>> addresses;
  for (const auto& [name, device] : interfaces) {
    // Addresses are read before the tmpfs mount, which hides the real entries from then on.
    addresses.emplace_back(name, testing_support::read_file("/sys/class/net/" + name + "/address"));
  }
  // From here on every entry under /sys/class/net is test-written, and interfaces left out of the
  // list are absent from it.
  shell("mount -t tmpfs sysfs-net /sys/class/net");
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& [name, device] = interfaces[i];
    const std::string dir = "/sys/class/net/" + name;
    write_file(dir + "/address", addresses[i].second);
    // nullopt leaves only an address file and no device directory, as a virtual interface has.
    if (!device) continue;
    fs::create_directories(dir + "/device");
    if (!device->driver_link.empty()) fs::create_symlink(device->driver_link, dir + "/device/driver");
    if (!device->modalias.empty()) write_file(dir + "/device/modalias", device->modalias);
    if (!device->uevent.empty()) write_file(dir + "/device/uevent", device->uevent);
  }
}

void point_server_at(const std::string& address) {
  // Only localhost and the server name resolve; SetUp's resolver makes every other name fail at
  // once.
  write_file("/etc/hosts", "127.0.0.1\tlocalhost\n" + address + "\tvel.school.test\n");
}

// Lists /proc/self/fd; tests use only the difference between two counts.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class Network : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::provision_device();
    // A name the hosts file does not know fails at once instead of waiting for DNS.
    write_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    (void)helpers::settings_helper::get_conf();  // its first-load record is not what these tests look at
    captured_log().clear();
  }
  environment_service env;
};

// Looks like a built-in PCI Ethernet card. It is also attached to lo and tun0 to show that a
// device entry alone does not make an interface count.
const device_entry kPciCard{"../../../bus/pci/drivers/e1000e", "pci:v00008086d000015BBsv000017AAsd00002292bc02sc00i00",
                            "DRIVER=e1000e\nPCI_CLASS=20000\nPCI_ID=8086:15BB\n"};

// The three USB rows each carry the USB sign in only one place: the driver link, the modalias or
// the uevent. Each check is therefore exercised on its own. The wireless row is kept because its
// interface is of Ethernet type.
TEST_F(Network, AllMacKeepsBuiltInEthernetCardsOnly) {
  const struct {
    const char* label;
    std::string name;
    std::string mac;  // empty: the interface is not a veth made here
    std::optional<device_entry> device;
    bool included;
  } cases[] = {
      {"wireless card of Ethernet type", "wlan0", "02:00:00:0a:bc:01",
       device_entry{"../../../bus/pci/drivers/iwlwifi", "pci:v00008086d00002723sv00008086sd00000084bc02sc80i00",
                    "DRIVER=iwlwifi\nPCI_CLASS=28000\n"},
       true},
      {"USB adapter by its driver link", "usbdrv0", "02:00:00:00:00:02",
       device_entry{"../../../../../../bus/usb/drivers/cdc_ether", "pci:v00008086d000015BBsv0bc02sc00i00",
                    "DRIVER=cdc_ether\n"},
       false},
      {"USB adapter by its modalias", "usbmod0", "02:00:00:00:00:03",
       device_entry{"../../../bus/pci/drivers/r8152", "usb:v0BDAp8153d3000dc00dsc00dp00icFFiscFFip00in00\n",
                    "DRIVER=r8152\n"},
       false},
      {"USB adapter by its uevent", "usbev0", "02:00:00:00:00:04",
       device_entry{"", "", "DEVTYPE=usb_interface\nDRIVER=ax88179_178a\nPRODUCT=b95/1790/100\n"}, false},
      {"virtual interface without device", "virt0", "02:00:00:00:00:05", std::nullopt, false},
      {"built-in card", "eth1", "02:00:00:ab:cd:ef", kPciCard, true},
      {"loopback with a device entry", "lo", "", kPciCard, false},
  };
  std::vector<std::pair<std::string, std::optional<device_entry>>> entries;
  for (const auto& c : cases) {
    // lo already exists, so no veth is made for it; its empty MAC also skips the per-row count
    // below.
    if (!c.mac.empty()) add_card(c.name, c.mac);
    entries.emplace_back(c.name, c.device);
  }
  // A card that is no Ethernet card: a tunnel has no hardware address.
  shell("ip tuntap add tun0 mode tun");
  // tun0 carries kPciCard yet has no hardware address, so it must still be left out.
  entries.emplace_back("tun0", kPciCard);
  fake_sysfs_net(entries);

  const std::vector<std::string> macs = env.get_all_mac();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.mac.empty()) continue;
    std::string upper = c.mac;
    // The service reports upper-case hex while the cards were made with lower case.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // Expecting a count of exactly 1 also catches an address listed twice.
    EXPECT_EQ(std::count(macs.begin(), macs.end(), upper), c.included ? 1 : 0);
  }
  // Interface-index order, not name order; no loopback, no tunnel.
  EXPECT_THAT(macs, ElementsAre("02:00:00:0A:BC:01", "02:00:00:AB:CD:EF"));
}

// get_all_mac_addresses returns 0 and replaces out. The "stale" entry is gone, and the entries are
// lower-case hex without colons, eth0 before lo.
TEST_F(Network, AllMacAddressesListsEveryInterfaceInNameOrder) {
  add_card("eth0", "02:00:00:0a:bc:01");
  shell("mount -t sysfs sysfs /sys");  // this namespace's own interfaces
  std::vector<std::string> out{"stale"};
  ASSERT_EQ(env.get_all_mac_addresses(out), 0);
  EXPECT_THAT(out, ElementsAre("0200000abc01", "000000000000", ""));
  EXPECT_TRUE(captured_log().records().empty());
}

// An empty tmpfs leaves no address files. The warning carries the command's wait status 256 (exit
// code 1) and its stderr, and out keeps its old contents.
TEST_F(Network, AllMacAddressesFailureKeepsTheListAndWarns) {
  shell("mount -t tmpfs empty /sys/class/net");
  std::vector<std::string> out{"kept"};
  EXPECT_EQ(env.get_all_mac_addresses(out), -1);
  EXPECT_THAT(out, ElementsAre("kept"));
  EXPECT_THAT(captured_log().records(),
              ElementsAre(testing_support::log_record{
                  LOG_WARNING,
                  "[environment_service]: Не удалось получить информацию о мак адресах. Код [256]. Сообщение "
                  "[cat: '/sys/class/net/*/address': No such file or directory\n]"}));
}

// get_ip and get_mac follow the route to the server's address: the local address and MAC of that
// interface, or all-zero for loopback. Each row re-points /etc/hosts, so neither result may be
// cached.
TEST_F(Network, IpAndMacFollowTheRouteToTheServer) {
  add_card("eth0", "02:00:00:0a:bc:01");
  bring_up("eth0", "10.20.30.2/24");
  add_card("eth1", "02:00:00:11:22:33");
  bring_up("eth1", "10.40.0.2/24");
  const struct {
    const char* label;
    std::string server;
    std::string ip;
    std::string mac;
  } cases[] = {
      {"server on the loopback", "127.0.0.1", "127.0.0.1", "00:00:00:00:00:00"},
      {"server behind the first card", "10.20.30.9", "10.20.30.2", "02:00:00:0A:BC:01"},
      {"server behind the second card", "10.40.0.9", "10.40.0.2", "02:00:00:11:22:33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    point_server_at(c.server);
    EXPECT_EQ(env.get_ip(), c.ip);
    EXPECT_EQ(env.get_mac(), c.mac);
  }
  EXPECT_TRUE(captured_log().records().empty());
}

// Both calls return empty and each logs one warning. The warning carries errno 101 (ENETUNREACH)
// rather than a lookup error.
TEST_F(Network, UnresolvableServerGivesEmptyIpAndMacWithOneWarningEach) {
  write_file("/etc/hosts", "127.0.0.1\tlocalhost\n");
  const testing_support::log_record warning{
      LOG_WARNING,
      "[environment_service]: Произошла ошибка при попытке подключиться к сокету. Номер: 101. Сообщение: Network is "
      "unreachable"};
  EXPECT_EQ(env.get_ip(), "");
  EXPECT_THAT(captured_log().records(), ElementsAre(warning));
  EXPECT_EQ(env.get_mac(), "");
  EXPECT_THAT(captured_log().records(), ElementsAre(warning, warning));
}

// The result is the first IPv4 address in hosts order, or a literal IPv4 address returned as is.
// An IPv6-only, unknown or empty name gives "".
TEST_F(Network, HostToIpGivesTheFirstIpv4Address) {
  write_file("/etc/hosts",
             "127.0.0.1\tlocalhost vel.school.test\n10.0.0.7\ttwo.school.test\n10.0.0.8\ttwo.school.test\n"
             "2001:db8::5\tv6only.school.test\n");
  const struct {
    const char* host;
    const char* ip;
  } cases[] = {
      {"vel.school.test", "127.0.0.1"}, {"two.school.test", "10.0.0.7"}, {"192.0.2.14", "192.0.2.14"},
      {"v6only.school.test", ""},       {"nowhere.invalid", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(env.host_to_ip(c.host), c.ip);
  }
}

// Lookups from several threads at once each get their own answer.
TEST_F(Network, HostToIpFromManyThreadsAtOnce) {
  write_file("/etc/hosts", "10.0.0.1\tone.school.test\n10.0.0.2\ttwo.school.test\n");
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // Each thread counts into its own slot, so wrong needs no lock. Even threads ask for one name
    // and odd threads for the other, so a result shared between lookups would show up as a swapped
    // answer.
    threads.emplace_back([&wrong, t] {
      const bool one = t % 2 == 0;
      for (int i = 0; i < 300; ++i) {
        // A new service for each lookup, so interference could only come from state shared outside
        // the object.
        if (environment_service().host_to_ip(one ? "one.school.test" : "two.school.test") !=
            (one ? "10.0.0.1" : "10.0.0.2")) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(wrong, testing::Each(0));
}

// create_connection's descriptor carries FD_CLOEXEC. Afterwards, repeated get_ip, get_mac and
// get_all_mac calls must leave the open descriptor count unchanged, whether the server resolves or
// not.
TEST_F(Network, ConnectionIsCloseOnExecAndNoDescriptorIsLeft) {
  add_card("eth0", "02:00:00:0a:bc:01");
  // Only lo and eth0 are visible, with eth0 as a PCI card, so get_all_mac must find exactly one
  // address.
  fake_sysfs_net({{"lo", std::nullopt}, {"eth0", kPciCard}});
  const int connection = env.create_connection();
  ASSERT_GE(connection, 0);
  EXPECT_NE(fcntl(connection, F_GETFD) & FD_CLOEXEC, 0);
  close(connection);

  const struct {
    const char* label;
    std::string hosts;
  } cases[] = {
      {"server reachable", "127.0.0.1\tvel.school.test\n"},
      {"server unresolvable", "127.0.0.1\tlocalhost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file("/etc/hosts", c.hosts);
    const auto run_all = [this] {
      (void)env.get_ip();
      (void)env.get_mac();
      EXPECT_EQ(env.get_all_mac().size(), 1u);
    };
    run_all();  // the first log record opens the syslog connection for good
    // Counted after the first round, so only descriptors left by the second round can change it.
    const std::size_t before = open_descriptors();
    run_all();
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
