#include "fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;

namespace {
const fs::path kStubDir = "/run/testbed/stubs";
}

void write_file(const std::string& path, std::string_view content) {
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) throw std::runtime_error("write_file: cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file: cannot open " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool file_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void remove_path(const std::string& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

void set_stub(const std::string& tool, std::string_view out, int exit_status, std::string_view err) {
  write_file((kStubDir / (tool + ".out")).string(), out);
  write_file((kStubDir / (tool + ".rc")).string(), std::to_string(exit_status));
  if (err.empty()) {
    remove_path((kStubDir / (tool + ".err")).string());
  } else {
    write_file((kStubDir / (tool + ".err")).string(), err);
  }
}

std::vector<std::string> stub_calls(const std::string& tool) {
  std::vector<std::string> calls;
  std::ifstream in(kStubDir / (tool + ".calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void reset_stubs() {
  remove_path(kStubDir.string());
  fs::create_directories(kStubDir);
}

void provision_device(std::string_view extra_config) {
  std::string config = "base_url=" + std::string(kTestHost) + "\nregister_path=/vel/api/devices/register\n";
  config += extra_config;
  write_file(kConfigPath, config);
  write_file(kIsoInfoPath, "DE=lum-d-12\nVERSION=12\n");
}

}  // namespace testing_support
