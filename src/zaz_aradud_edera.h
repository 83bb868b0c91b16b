#pragma once

/// Runs the agent: start-up, the service loops, and the orderly end on SIGINT.
/// Returns only if every service loop has ended.
int run_agent();
