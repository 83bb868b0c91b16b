/*
 * Builds the settings records of the servers from one template that sets host, HTTPS on port 443
 * and the credential, then adds each record's own fields. Path helpers rebuild their record on
 * every call and turn it into a URL with models::url_of. Output settings start from the status
 * settings.
 */
#include <string>

#include "helpers/settings_helper.h"
#include "services/environment_service.h"

namespace helpers {
namespace {

// The fields every server record shares. Nothing is cached: the profile and the
// image information are read again, with their messages, for every record.
template <typename Record>
Record endpoint_record() {
  services::environment_service environment;
  const std::string profile = environment.get_profile();
  Record record;
  // get_server_adress ignores the profile, so every record gets the same host; it is empty when
  // the image info lacks "DE" or the configuration lacks "base_url".
  record.host = settings_helper::get_server_adress(profile);
  record.use_https = true;
  record.port = 443;
  record.credential = concat_bah();
  return record;
}

}  // namespace

models::server_settings settings_helper::get_job_server_settings() {
  auto record = endpoint_record<models::server_settings>();
  record.jobs_poll_delay = get_jobs_poll_delay();
  return record;
}

models::producer_settings settings_helper::get_job_status_server_settings() {
  auto record = endpoint_record<models::producer_settings>();
  record.retry_count = 5;
  record.retry_delay = 1;
  return record;
}

models::producer_settings settings_helper::get_job_output_server_settings() {
  // The output record keeps the status record's host, credential and retries (5, 1 apart) and only
  // adds the part size.
  auto record = get_job_status_server_settings();
  record.output_part_size = models::kOutputPartSize;
  return record;
}

models::vel_server_settings settings_helper::get_vel_settings() {
  auto record = endpoint_record<models::vel_server_settings>();
  record.poll_delay = 1;
  record.ping_delay = 5;
  record.api_key = concat_ak();
  return record;
}

std::string settings_helper::get_job_status_server_path(const std::string& path) {
  return models::url_of(get_job_status_server_settings(), path);
}

std::string settings_helper::get_job_output_server_path(const std::string& path) {
  return models::url_of(get_job_output_server_settings(), path);
}

std::string settings_helper::get_vel_server_path(const std::string& path) {
  return models::url_of(get_vel_settings(), path);
}

// No space follows the colon, unlike basic_authorization.
std::string settings_helper::api_key_authorization() { return "Authorization:" + get_vel_settings().api_key; }

std::string settings_helper::basic_authorization(const std::string& credential) {
  return "Authorization: Basic " + credential;
}

}  // namespace helpers
