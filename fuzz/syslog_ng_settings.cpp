// The rewrite of syslog-ng's forwarding address (helpers/syslog_ng_settings.h):
// the rewritten settings forward to the server, so a second rewrite changes
// nothing.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "helpers/network_helper.h"
#include "helpers/syslog_ng_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace syslog_ng = helpers::syslog_ng;
  // The first four bytes make the server's address, the rest is the file.
  if (size < 4) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  const std::string server = helpers::network_helper::get_address(value);
  const std::string content(fuzz::text_of(data + 4, size - 4));

  const std::optional<std::string> configured = syslog_ng::configured_server(content);
  const std::optional<std::string> updated = syslog_ng::forwarding_to(content, server);
  if (!configured) {
    fuzz::require(updated == content + "SYSLOG_NG_SERVER=" + server, "the assignment is not appended", content);
  } else if (*configured == server) {
    fuzz::require(!updated.has_value(), "settings that forward to the server are rewritten", content);
  } else {
    fuzz::require(updated.has_value(), "settings forwarding elsewhere are kept", content);
  }
  if (!updated) return 0;

  fuzz::require(syslog_ng::configured_server(*updated) == server, "the rewritten settings forward elsewhere", *updated,
                server);
  fuzz::require(!syslog_ng::forwarding_to(*updated, server).has_value(), "a second rewrite changes the settings",
                *updated);
  return 0;
}
