#pragma once

#include <string>

namespace services {

/// Where the agent keeps its state and the files it writes for other software,
/// all under one root directory: "/" in the agent, a temporary directory in
/// tests. A plain value; any thread.
class state_paths {
 public:
  explicit state_paths(std::string root = "/") : root_(std::move(root)) {}

  [[nodiscard]] std::string registration() const { return under("etc/zaz-aradud-edera/registration"); }
  [[nodiscard]] std::string mac() const { return under("etc/zaz-aradud-edera/mac"); }
  [[nodiscard]] std::string binding() const { return under("etc/zaz-aradud-edera/binding"); }
  [[nodiscard]] std::string profile() const { return under("etc/zaz-aradud-edera/profile"); }
  /// The fingerprint of the last full activity report the server accepted.
  [[nodiscard]] std::string activity_fingerprint() const { return under("etc/device_activity.hash"); }
  /// The fingerprint of the last host inventory the server accepted.
  [[nodiscard]] std::string inventory_fingerprint() const { return under("etc/luminv.md5"); }
  [[nodiscard]] std::string school_info_directory() const { return under("var/lum-all"); }
  /// The results the job server has not taken yet.
  [[nodiscard]] std::string spool_directory() const { return under("var/lib/zaz-aradud-edera"); }
  /// The location answer, for other software on the device.
  [[nodiscard]] std::string school_info() const { return under("var/lum-all/school_info"); }

 private:
  [[nodiscard]] std::string under(const char* relative) const {
    return root_.ends_with('/') ? root_ + relative : root_ + "/" + relative;
  }

  std::string root_;
};

}  // namespace services
