// The device's firmware identity and what kind of device it makes.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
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

// True when `text` holds no NUL byte and is valid UTF-8: text that grep reads
// as text in the C locale and in a UTF-8 one alike.
bool plain_text(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == 0) return false;
    if (byte < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = helpers::utf8_sequence_length(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// What "grep <word>" prints for `text`: every line holding `word`, each ended
// by a line break (the last line too).
std::string lines_containing(std::string_view text, std::string_view word) {
  std::string found;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    if (line.find(word) != std::string_view::npos) found.append(line).push_back('\n');
    begin = end + 1;
  }
  return found;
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
  constexpr const char* kPath = "/var/lib/tarn-iso-info";
  // Read here when grep would take the file for text; anything else, a
  // missing file included, goes to the commands themselves.
  std::string content;
  if (helpers::read_regular_file(kPath, content).ok() && plain_text(content)) return lines_containing(content, "DE");
  return output_of(std::string("cat ") + kPath + " | grep DE");
}

}  // namespace services
