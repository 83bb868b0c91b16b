#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/server_settings.h"

namespace helpers {

namespace os_helper {

/// A key-value file as read: its pairs, and the lines meant for a server
/// verification key that the pairs cannot be trusted to show.
struct key_value_file {
  std::map<std::string, std::string> pairs;
  /// One text per line whose key is "tls_ca_file" or "tls_pinned_public_key"
  /// but is not written as the reader takes it: blanks around the key or the
  /// "=", another letter case, no "=", or an empty value. Such a line would
  /// otherwise be dropped or stored under another key, and the server would go
  /// unverified without a word. Each text names the line and the key.
  std::vector<std::string> misread_verification_lines;
};

/// Reads `path` as read_pairs() does and judges its verification lines.
/// Empty when the file cannot be opened. Keeps no state; any thread.
key_value_file read_key_value_file(const std::string& path);

/// The key-value pairs of a "key=value" file, first occurrence of a key winning;
/// empty when the file cannot be opened. A value ends at the next "=", except
/// for the keys of value_runs_to_line_end(). Keeps no state; any thread.
std::map<std::string, std::string> read_pairs(const std::string& path);

/// Whether the value of `key` (double quotes already removed) is the whole
/// rest of its line, "=" included: "tls_ca_file" and "tls_pinned_public_key".
bool value_runs_to_line_end(std::string_view key);

}  // namespace os_helper

/// The value after the quoted `key` in a JSON text, found without a JSON parser,
/// with every space removed; empty when there is none.
std::string get_value_by_key(const std::string& text, const std::string& key);
/// `s` without its space characters (0x20); tabs and line breaks stay.
std::string removeSpaces(std::string s);

/// The two request credentials, assembled at run time from stored fragments.
std::string concat_bah();
std::string concat_ak();
/// `text` with every byte shifted by the same fixed amount.
std::string caesar(std::string text);

using config_map = std::map<std::string, std::string>;

/// The configuration file /etc/zaz-aradud-edera/zaz-aradud-edera.conf and the
/// settings records of the servers. Static operations only; every one may be
/// called from any thread. Nothing throws: a missing value yields its default
/// or an empty string, with the log message of its key.
class settings_helper {
 public:
  static constexpr const char* kConfigPath = "/etc/zaz-aradud-edera/zaz-aradud-edera.conf";
  static constexpr const char* kIsoInfoPath = "/var/lib/tarn-iso-info";

  /// The configuration, loaded from the file exactly once per process (safe when
  /// first reached from several threads at once) and read-only afterwards.
  static const config_map& get_conf();
  /// The configuration file's verification lines that are not written as the
  /// reader takes them (see os_helper::key_value_file), loaded with get_conf().
  static const std::vector<std::string>& misread_verification_lines();
  /// "DE" of /var/lib/tarn-iso-info, read afresh at every call; empty when absent.
  static std::string get_tarn_iso_de();

  static std::string get_server_adress();
  static std::string get_server_adress(const std::string& profile);
  static std::string get_register_path();
  static std::string get_trel5connect_path();
  /// A syslog priority: 7, 6, 4 or 3 (6 when absent or unknown).
  static int get_log_level();
  /// Seconds between job polls without a job; always positive (600 by default).
  static int get_jobs_poll_delay();
  /// Writes the settings banner to syslog.
  static void show_settings();

  // The same decisions on a given map, so that tests can try many files in one process.
  static int log_level_of(const config_map& conf);
  static int jobs_poll_delay_of(const config_map& conf);
  /// A "jobs_poll_delay" value as seconds when it is a whole positive int
  /// (leading white space and a "+" allowed); nothing otherwise. Logs nothing.
  static std::optional<int> valid_jobs_poll_delay(std::string_view value);

  static models::server_settings get_job_server_settings();
  static models::producer_settings get_job_status_server_settings();
  static models::producer_settings get_job_output_server_settings();
  static models::vel_server_settings get_vel_settings();

  /// "Authorization:" followed directly by the API key: the header line of the
  /// management server's registration, binding, activity and inventory requests.
  static std::string api_key_authorization();
  /// "Authorization: Basic " and `credential`: the header line of the job
  /// server's requests.
  static std::string basic_authorization(const std::string& credential);

  /// "https://" + host + ":443" + path on the host of the corresponding record.
  static std::string get_job_status_server_path(const std::string& path);
  static std::string get_job_output_server_path(const std::string& path);
  static std::string get_vel_server_path(const std::string& path);
};

}  // namespace helpers
