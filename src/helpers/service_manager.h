#pragma once

#include "helpers/agent_status.h"

namespace helpers {

/// Tells the service manager about `change` through sd_notify: "STATUS=" and
/// the line, preceded by "READY=1" the moment the agent is ready and by
/// "STOPPING=1" the moment it begins to stop. Does nothing when the agent was
/// not started with a notification socket (NOTIFY_SOCKET unset); a message
/// that cannot be sent is dropped, since the agent works the same without it.
/// Any thread; never throws or logs.
void notify_service_manager(const agent_status::update& change) noexcept;

}  // namespace helpers
