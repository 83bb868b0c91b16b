// The device's firmware identity and what kind of device it makes.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "services/environment_service.h"
#include "services/executor.h"

namespace services {
namespace {

struct chassis_class {
  const char* name;
  double confidence;
};

// SMBIOS system enclosure types. Codes that say little about how the device is
// used (other, unknown, space-saving, expansion chassis, ...) keep "unknown",
// with a confidence saying how sure that answer is.
chassis_class classify_chassis(int code) {
  switch (code) {
    case 0:
    case 1:
    case 2:
      return {"unknown", 0.0};
    case 3:
    case 5:
    case 15:
    case 16:
      return {"desktop", 1.0};
    case 4:
      return {"desktop_sff", 1.0};
    case 6:
    case 7:
      return {"workstation", 0.9};
    case 8:
    case 9:
    case 11:
      return {"laptop", 1.0};
    case 10:
    case 14:
      return {"notebook", 1.0};
    case 12:
      return {"unknown", 0.3};
    case 13:
      return {"monoblock", 1.0};
    case 17:
    case 22:
    case 23:
    case 25:
    case 29:
      return {"server_rack", 1.0};
    case 18:
    case 20:
    case 21:
      return {"unknown", 0.3};
    case 19:
      return {"unknown", 0.7};
    case 24:
    case 26:
    case 34:
      return {"embedded", 1.0};
    case 27:
    case 28:
      return {"server_blade", 1.0};
    case 30:
      return {"tablet", 1.0};
    case 31:
    case 32:
      return {"convertible", 1.0};
    case 33:
      return {"iot_gateway", 1.0};
    case 35:
    case 36:
      return {"mini_pc", 1.0};
    default:
      return {"unknown", 1.0};
  }
}

// Panels report themselves to the firmware as desktops; only the edition of
// the distribution installed on them tells them apart.
bool is_panel_edition(std::string_view marker) {
  return marker == "vizorod-u" || marker.starts_with("vizorod-u-") || marker == "lum-p" || marker.starts_with("lum-p-");
}

// The whole output of a command that succeeded; empty otherwise.
std::string output_of(const std::string& command) {
  command_result result = executor().query(command);
  if (result.code != 0) return {};
  return std::move(result.output);
}

}  // namespace

std::string environment_service::read_dmi_file(const std::string& name) {
  std::string value = read_file(("/sys/class/dmi/id/" + name).c_str());
  if (!value.empty()) return value;
  return read_file(("/run/dmi/id/" + name).c_str());
}

std::string environment_service::get_manufacturer() { return read_dmi_file("sys_vendor"); }

std::string environment_service::get_product_name() { return read_dmi_file("product_name"); }

std::string environment_service::get_version() { return read_dmi_file("product_version"); }

std::string environment_service::get_serial_number() { return read_dmi_file("product_serial"); }

std::string environment_service::get_uuid() { return read_dmi_file("product_uuid"); }

std::string environment_service::get_sku_number() { return read_dmi_file("product_sku"); }

std::string environment_service::get_family() { return read_dmi_file("product_family"); }

int environment_service::get_chassis_type() {
  const std::string text = read_dmi_file("chassis_type");
  if (text.empty()) return 0;
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return 0;  // firmware garbage means the type is unknown
  }
}

device_type_info environment_service::get_device_type() {
  device_type_info info;
  const std::string marker = helpers::settings_helper::get_tarn_iso_de();
  const int chassis = get_chassis_type();
  if (chassis == 3 && is_panel_edition(marker)) {
    info.name = "panel";
    info.confidence = 1.0;
    info.source = "tarn_iso_info";
    helpers::log(LOG_DEBUG, "[environment_service]: тип устройства определён как panel по DE=%s и chassis_type=3",
                 marker.c_str());
    return info;
  }
  if (chassis >= 1) info.source = "chassis_type";
  const chassis_class found = classify_chassis(chassis);
  info.name = found.name;
  info.confidence = found.confidence;
  return info;
}

std::string environment_service::get_device_type_name() { return get_device_type().name; }

double environment_service::get_device_type_confidence() { return get_device_type().confidence; }

std::string environment_service::get_device_type_source() { return get_device_type().source; }

std::string environment_service::get_okrv_version() { return output_of("localqqlauncher --version"); }

std::string environment_service::get_distribution_version() {
  return output_of("cat /var/lib/tarn-iso-info | grep DE");
}

}  // namespace services
