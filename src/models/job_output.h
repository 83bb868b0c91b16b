#pragma once

#include <string>
#include <string_view>

namespace models {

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

/// The same message for a part that is a view into the whole Base64 text, so
/// that a large upload does not copy every part before writing it. The message
/// is written into `buffer`, whose storage is reused from the previous part.
std::string output_message_json(const job_output& header, std::string_view part, std::string buffer = {});

}  // namespace models
