#pragma once

#include <string>

namespace models {

/// A job's status as published to the job server.
struct job_status {
  std::string job_id;
  std::string device_id;
  std::string status;
};

/// {"JobId":...,"DeviceId":...,"Status":...}, compact.
std::string to_json(const job_status& status);

}  // namespace models
