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

/// The same message for one part of a compressed output, from the stream's
/// bytes of that part: their Base64 text is written straight into the message,
/// in `buffer`, whose storage is reused from the previous part. (`output` of
/// `header` is not read.)
std::string compressed_part_json(const job_output& header, std::string_view part_bytes, std::string buffer = {});

}  // namespace models
