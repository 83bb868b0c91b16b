#include "services/producer.h"

#include <fcntl.h>

#include <algorithm>

#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/settings_helper.h"
#include "helpers/string_helper.h"
#include "helpers/unique_fd.h"
#include "models/job_output.h"
#include "models/server_settings.h"
#include "services/output_collector.h"

namespace services {

using helpers::settings_helper;
using helpers::string_helper;

namespace {

// A Base64 part of the output encodes this many bytes of the stream.
constexpr std::uint64_t kPartBytes = static_cast<std::uint64_t>(models::kOutputPartSize) / 4 * 3;
static_assert(models::kOutputPartSize % 4 == 0, "a part must end on a whole Base64 group");

// Why a publication failed, for the log: a transport failure's text, or the
// start of the server's answer, one line of at most 200 bytes, cut between
// characters.
std::string failure_reason(const helpers::http_response& answer) {
  constexpr std::size_t kLongest = 200;
  const std::string_view text = answer.body;
  return std::string(helpers::utf8_prefix(text.substr(0, text.find_first_of("\r\n")), kLongest));
}

void warn_failed_attempt(const helpers::http_response& answer, int delay_minutes) {
  helpers::log(LOG_WARNING,
               "[producer]: Попытка отправки сообщения была неудачной. Код:[%ld]. сообщение: [%s]. Повторная "
               "отправка через [%d] минут",
               static_cast<long>(answer.code), failure_reason(answer).c_str(), delay_minutes);
}

// Bytes [offset, offset + size) of the output of `result` as it is kept (the
// text, or the compressed stream): its file's bytes, then those in memory;
// false when the file cannot give them. `out` keeps its size from the previous
// part, so that its storage is not cleared for every part before the read.
bool read_output(const job_result& result, std::uint64_t offset, std::uint64_t size, std::string& out) {
  const std::uint64_t in_file = result.data_size - result.data.size();
  if (offset >= in_file) {
    out.assign(result.data, offset - in_file, size);
    return true;
  }
  const helpers::unique_fd file(::open(result.data_file.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint64_t from_file = std::min(size, in_file - offset);
  if (!file || !helpers::read_at(file.get(), offset, from_file, out).ok()) return false;
  out.append(result.data, 0, size - from_file);
  return true;
}

// The plain text as the job server takes it.
std::string transport_text(std::string text) {
  string_helper::replace_all(text, "\n", "chr_10");
  string_helper::replace_all(text, "\r", "chr_13");
  string_helper::replace_all(text, "\"", "'");
  return text;
}

}  // namespace

bool producer::send_request(const std::string& url, const std::string& body) {
  return send(url, body, attempts::with_retries);
}

bool producer::send(const std::string& url, const std::string& body, attempts how) {
  const models::producer_settings settings = settings_helper::get_job_status_server_settings();
  const std::string header = settings_helper::basic_authorization(settings.credential);
  helpers::http_response answer = client_.post(url, body, header);
  if (how == attempts::once) {
    if (answer.code != 200) warn_failed_attempt(answer, kRedeliveryMinutes);
    return answer.code == 200;
  }
  for (int repeated = 0; answer.code != 200 && repeated < settings.retry_count; ++repeated) {
    const int delay_minutes = settings.retry_delay == 0 ? 1 : settings.retry_delay;
    warn_failed_attempt(answer, delay_minutes);
    const std::chrono::seconds wait =
        helpers::cadence_wait(std::chrono::minutes(delay_minutes), helpers::cadence_position::later, random_);
    if (!pause_.sleep(wait)) break;
    answer = client_.post(url, body, header);
  }
  return answer.code == 200;
}

bool producer::send_staus(models::job_status status) {
  const std::string url = settings_helper::get_job_status_server_path("/vel/statuses/publish");
  return send_request(url, models::to_json(status));
}

bool producer::send_output(std::string job_id, std::string device_id, std::string /*status*/, std::string output) {
  job_result result{.job_id = std::move(job_id), .device_id = std::move(device_id), .status_accepted = true};
  {
    output_collector collector;
    collector.append(output);
    std::string().swap(output);
    collector.finish(result);
  }
  if (result.form == output_form::lost) return false;
  (void)publish_output(result, attempts::with_retries);
  return true;
}

bool producer::deliver(job_result& result, attempts how) {
  if (!publish_status(result, how)) return false;
  if (how == attempts::with_retries) {
    helpers::log(LOG_INFO, "Отправка вывода консоли задачи: [%s].", result.job_id.c_str());
  }
  return publish_output(result, how);
}

bool producer::publish_status(job_result& result, attempts how) {
  if (result.status_accepted) return true;
  const std::string url = settings_helper::get_job_status_server_path("/vel/statuses/publish");
  if (!send(url, models::to_json(models::job_status{result.job_id, result.device_id, result.status}), how)) {
    return false;
  }
  result.status_accepted = true;
  spool_.record_progress(result);
  return true;
}

bool producer::publish_output(job_result& result, attempts how) {
  const std::uint64_t messages = output_messages(result);
  if (result.parts_accepted >= messages) return true;
  const std::string url = settings_helper::get_job_output_server_path("/vel/outputs/publish");
  models::job_output header{result.job_id, result.device_id, {}, false, false, false};

  std::string bytes;
  const auto read = [&](std::uint64_t offset, std::uint64_t size) {
    if (read_output(result, offset, size, bytes)) return true;
    helpers::log(LOG_WARNING, "[result_spool]: Не удалось прочитать вывод задачи [%s] из файла [%s]",
                 result.job_id.c_str(), result.data_file.c_str());
    return false;
  };

  if (result.form == output_form::plain) {
    if (!read(0, result.data_size)) return false;
    header.output = transport_text(std::move(bytes));
    if (!send(url, models::to_json(header), how)) return false;
    result.parts_accepted = 1;
    spool_.record_progress(result);
    return true;
  }

  if (how == attempts::with_retries && result.parts_accepted == 0) {
    helpers::log(LOG_INFO, "[producer]: Сжатие output. Размер [%zu]", static_cast<std::size_t>(result.output_size));
  }
  header.compressed = true;
  header.partial = messages > 1;
  // One part at a time: the stream's bytes of the part, then the message with
  // their Base64 text written straight into it, both buffers reused for the
  // next part.
  std::string body;
  for (std::uint64_t part = result.parts_accepted; part < messages; ++part) {
    const std::uint64_t offset = part * kPartBytes;
    if (!read(offset, std::min(kPartBytes, result.data_size - offset))) return false;
    header.last_part = header.partial && part + 1 == messages;
    body = models::compressed_part_json(header, bytes, std::move(body));
    if (!send(url, body, how)) return false;
    result.parts_accepted = part + 1;
    spool_.record_progress(result);
  }
  return true;
}

}  // namespace services
