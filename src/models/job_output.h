#pragma once

#include <string>

/// One message of a job's console output as published to the job server.
struct job_output {
  std::string job_id;
  std::string device_id;
  std::string output;  // the text, its Base64 form, or one part of that
  bool compressed = false;
  bool partial = false;
  bool last_part = false;
};

/// {"JobId":...,"DeviceId":...,"Output":...,"Compressed":..,"Partial":..,"LastPart":..}, compact.
std::string to_json(const job_output& output);
