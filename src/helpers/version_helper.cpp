#include "helpers/version_helper.h"

#include "helpers/activity_storage_helper.h"
#include "helpers/log.h"

namespace helpers {

void version_helper::show_version_info() {
  rpm_information package;
  if (activity_storage_helper::get_rpm_information("zaz-aradud-edera", package) != 0) {
    log(LOG_WARNING, "Не удалось получить информацию о версии системного агента");
  }
  log(LOG_INFO, "===Версия===");
  log(LOG_INFO, "Дата установки: %s", package.install_date.c_str());
  log(LOG_INFO, "RPM: %s", package.source_rpm.c_str());
  log(LOG_INFO, "Дата сборки: %s", package.build_date.c_str());
}

}  // namespace helpers
