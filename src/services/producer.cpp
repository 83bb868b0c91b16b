#include "services/producer.h"

#include <algorithm>

#include "helpers/base64.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
#include "models/job_output.h"

namespace services {

using helpers::settings_helper;
using helpers::string_helper;

bool producer::send_request(const std::string& url, const std::string& body) {
  const models::producer_settings settings = settings_helper::get_job_status_server_settings();
  const std::string header = settings_helper::basic_authorization(settings.credential);
  helpers::http_response answer = client_.post(url, body, header);
  for (int repeated = 0; answer.code != 200 && repeated < settings.retry_count; ++repeated) {
    const int delay_minutes = settings.retry_delay == 0 ? 1 : settings.retry_delay;
    helpers::log(LOG_WARNING,
                 "[producer]: Попытка отправки сообщения была неудачной. Код:[%ld]. сообщение: [%s]. Повторная "
                 "отправка через [%d] минут",
                 static_cast<long>(answer.code), answer.message.c_str(), delay_minutes);
    if (!pause_.sleep(std::chrono::minutes(delay_minutes))) break;
    answer = client_.post(url, body, header);
  }
  return answer.code == 200;
}

bool producer::send_staus(models::job_status status) {
  const std::string url = settings_helper::get_job_status_server_path("/vel/statuses/publish");
  return send_request(url, models::to_json(status));
}

bool producer::send_output(std::string job_id, std::string device_id, std::string /*status*/, std::string output) {
  const models::producer_settings settings = settings_helper::get_job_output_server_settings();
  const std::string url = settings_helper::get_job_output_server_path("/vel/outputs/publish");
  const auto part_size = static_cast<std::size_t>(std::max(settings.output_part_size, 1));

  models::job_output message{std::move(job_id), std::move(device_id), {}, false, false, false};
  if (output.size() <= part_size) {
    string_helper::replace_all(output, "\n", "chr_10");
    string_helper::replace_all(output, "\r", "chr_13");
    string_helper::replace_all(output, "\"", "'");
    message.output = std::move(output);
    (void)send_request(url, models::to_json(message));
    return true;
  }

  helpers::log(LOG_INFO, "[producer]: Сжатие output. Размер [%zu]", output.size());
  std::string compressed;
  if (string_helper::compress_string(output, compressed, 9) != 0) return false;
  // Every stage of a large output is released as soon as the next one exists:
  // the output, its compressed form and its Base64 text are never all held at once.
  std::string().swap(output);
  std::string encoded = helpers::base64_encode(compressed, false);
  std::string().swap(compressed);

  message.compressed = true;
  message.partial = encoded.size() > part_size;
  if (!message.partial) {
    message.output = std::move(encoded);
    (void)send_request(url, models::to_json(message));
    return true;
  }
  const std::string_view whole(encoded);
  std::string body;
  for (std::size_t offset = 0; offset < whole.size(); offset += part_size) {
    message.last_part = offset + part_size >= whole.size();
    body = models::output_message_json(message, whole.substr(offset, part_size), std::move(body));
    // A part that fails after all attempts does not stop the following parts.
    (void)send_request(url, body);
  }
  return true;
}

}  // namespace services
