#pragma once

#include <string>

#include "helpers/clock.h"
#include "helpers/in_progress_flag.h"
#include "helpers/sleeper.h"
#include "models/job.h"
#include "services/result_spool.h"

namespace agent {

/// True while a job is being processed: the interrupt thread lets a running
/// job, or one the job poll has just received, finish before the agent exits.
inline helpers::in_progress_flag& command_in_progress = helpers::job_in_progress();

/// Makes blocks of 128 KiB and more (answer bodies, job commands, output
/// parts) be mapped for themselves and given back to the system when freed.
/// run_agent() does it first; so does any program that runs parts of the agent.
void return_large_blocks_to_the_system();

/// Runs the agent: start-up, the service loops, the location update and the
/// time-synchronisation restart. Returns 0 only if every service loop has ended.
int run_agent();

/// Ends the process on an interrupt once no job is running: logs the signal,
/// stops the job poll (the other loops go on), waits for a poll under way to
/// end (a job it received then runs), then for command_in_progress to clear
/// (logging every 600 seconds), and exits with the signal number as status.
/// Runs on the agent's interrupt thread.
[[noreturn]] void signal_handler(int signal_number);

/// Runs one job end to end on the calling thread: reports "Выполняется", runs
/// the command (the spool knows it runs), keeps its result in the spool,
/// reports the final status and then the output, and holds the job pipeline
/// back after a command scheduled with "at". What the server did not accept
/// stays in the spool for the redelivery passes. `pause` is how the hold-back
/// passes time, `retries` how the publications wait between attempts (a stop
/// request there leaves the result to the spool at once).
void process_message(models::job received, helpers::sleeper& pause = helpers::real_sleeper(),
                     helpers::sleeper& retries = helpers::real_sleeper(),
                     services::result_spool& spool = services::agent_spool());

/// The local time of `now` as "%Y-%m-%dT%H:%M:%S+3:00" (the offset is literal text).
std::string get_current_date(const helpers::clock& now = helpers::system_clock());

}  // namespace agent
