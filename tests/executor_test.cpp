#include "services/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "fixtures.h"
#include "helpers/unique_fd.h"
#include "syslog_capture.h"

namespace {

using services::command_result;
using services::executor;
using services::time_limit;
using std::chrono::seconds;
using testing::HasSubstr;

struct command_case {
  const char* label;
  std::string command;
  int code;
  std::string output;
};

TEST(Executor, ReturnsRawWaitStatusAndCombinedOutput) {
  const std::vector<command_case> cases = {
      {"one word", "echo hello", 0, "hello\n"},
      {"standard error only", "echo oops >&2", 0, "oops\n"},
      {"exit status is shifted", "echo e >&2; exit 3", 3 * 256, "e\n"},
      {"false", "false", 256, ""},
      {"own exit 124 reads as time limit", "exit 124", 31744, ""},
      {"line breaks are removed, lines joined", "echo a\necho b", 0, "aecho b\n"},
      {"carriage returns are removed", "echo one\r\n", 0, "one\n"},
      {"builtin first", "cd /proc && pwd", 0, "/proc\n"},
      {"assignment first", "GREETING=hi; echo $GREETING", 0, "hi\n"},
      {"standard error of every command", "echo first >&2; echo second; echo third >&2", 0,
       "first\nsecond\nthird\n"},
      {"pipeline", "printf 'b\\na\\n' | sort", 0, "a\nb\n"},
      {"single quotes survive", "echo 'it''s' \"x'y\"", 0, "its x'y\n"},
      {"no standard input to wait for", "cat", 0, ""},
      {"text after a NUL byte is not part of the command", std::string("echo a\0; echo b", 15), 0, "a\n"},
      {"the shell is named as under sh -c", "echo $0 $#", 0, "/bin/sh 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const command_result result = executor().execute(c.command);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(Executor, MissingCommandReportsShellMessageAndStatus127) {
  const command_result result = executor().execute("no-such-command-here");
  EXPECT_EQ(result.code, 127 * 256);
  EXPECT_THAT(result.output, HasSubstr("no-such-command-here"));
}

TEST(Executor, EmptyOrBlankCommandGivesTimeoutUsageError) {
  for (const std::string command : {"", " ", "\t", "\r\n", " \t\r\n  "}) {
    SCOPED_TRACE(testing::PrintToString(command));
    const command_result result = executor().execute(command);
    EXPECT_EQ(result.code, 125 * 256);
    EXPECT_THAT(result.output, HasSubstr("timeout"));
  }
}

// One argument may not exceed 128 KiB; a command of any length the job server
// can send must still run.
TEST(Executor, CommandLongerThanOneArgumentRuns) {
  const std::string filler(900 << 10, 'x');
  const command_result result = executor().execute("echo start; : " + filler + "; echo end");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "start\nend\n");
}

TEST(Executor, QueryKeepsStandardErrorApart) {
  const command_result result = executor().query("echo warning >&2; echo value; exit 2");
  EXPECT_EQ(result.code, 2 * 256);
  EXPECT_EQ(result.output, "value\n");
  EXPECT_EQ(result.errors, "warning\n");
  EXPECT_EQ(result.printed(), "value\nwarning\n");
  EXPECT_EQ(executor().execute("echo warning >&2").errors, "");
}

TEST(Executor, KeepsNulBytesAndBinaryOutput) {
  const command_result result = executor().execute("printf 'a\\000b\\000\\377'");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, std::string("a\0b\0\xff", 5));
}

TEST(Executor, CollectsLargeOutputWhole) {
  const command_result result = executor().execute("head -c 20000000 /dev/zero; echo end");
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.output.size(), 20000004u);
  EXPECT_EQ(result.output.find_first_not_of('\0'), 20000000u);
  EXPECT_EQ(result.output.substr(20000000), "end\n");
}

TEST(Executor, WholeCommandListRunsUnderTheLimit) {
  const executor limited(time_limit{seconds(1), seconds(1)});
  const auto started = std::chrono::steady_clock::now();
  const command_result result = limited.execute("echo started; sleep 30");
  EXPECT_EQ(result.code, 31744);
  EXPECT_EQ(result.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
}

TEST(Executor, CommandIgnoringTerminationIsKilledAfterGraceAndCountsAsTimeout) {
  const executor limited(time_limit{seconds(1), seconds(1)});
  const auto started = std::chrono::steady_clock::now();
  const command_result result = limited.execute("trap '' TERM; sleep 30; echo survived");
  EXPECT_EQ(result.code, 31744);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
}

TEST(Executor, BackgroundProcessHoldingOutputDoesNotKeepCallerWaiting) {
  const auto started = std::chrono::steady_clock::now();
  const command_result result = executor().execute("echo now; (sleep 30; echo later) &");
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.output, "now\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
}

TEST(Executor, CommandsDoNotInheritAgentDescriptorsOrBlockedSignals) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // One descriptor without close-on-exec, as one inherited at start would be:
  // only its closing at the start of the command keeps it away.
  const helpers::unique_fd inherited(::dup(STDERR_FILENO));
  ASSERT_TRUE(inherited);
  const command_result result = executor().execute("ls /proc/self/fd; grep SigBlk /proc/self/status");
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  EXPECT_EQ(result.code, 0);
  // ls sees 0, 1, 2 and the descriptor of the directory it lists, nothing else.
  EXPECT_EQ(result.output, "0\n1\n2\n3\nSigBlk:\t0000000000000000\n");
}

// A command that cannot start gives -1, an empty output and the warning,
// whether timeout cannot be found or no descriptor is left for the pipe.
TEST(Executor, CommandThatCannotStartGivesMinusOneAndWarning) {
  testing_support::captured_log().clear();
  syslog(LOG_DEBUG, "%s", "opens the log socket before descriptors run out");
  const std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  const command_result without_timeout = executor().execute("echo x\n");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(without_timeout.code, -1);
  EXPECT_EQ(without_timeout.output, "");

  std::size_t failures = 1;
  // Under the sanitizers the descriptor case is left out: their runtime needs
  // descriptors of its own to check memory, and reports a false fault without.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ++failures;
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  rlimit none = original;
  none.rlim_cur = 0;  // no descriptor left for the pipe
  setrlimit(RLIMIT_NOFILE, &none);
  const command_result without_pipe = executor().execute("echo x\n");
  setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_EQ(without_pipe.code, -1);
  EXPECT_EQ(without_pipe.output, "");
#endif
  EXPECT_EQ(testing_support::captured_log().count(LOG_WARNING, "[executor]: Не удалось вызвать команду echo x"),
            failures);
}

}  // namespace

namespace {

// Script sources that fail as a refused or short read would.
helpers::unique_fd cut_short(std::string_view script) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  helpers::unique_fd read_end(ends[0]);
  const helpers::unique_fd write_end(ends[1]);
  script.remove_suffix(std::min<std::size_t>(script.size(), 4));  // the line break and more
  if (::write(write_end.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) return {};
  return read_end;
}

helpers::unique_fd nothing_readable(std::string_view) {
  return helpers::unique_fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // read: EISDIR
}

}  // namespace

// A command whose text the shell cannot read whole runs nothing and fails,
// saying why: never an empty success, never a truncated command.
TEST(Executor, CommandThatCannotBeReadWholeIsNotRunAndFails) {
  const struct {
    const char* label;
    services::script_source source;
  } cases[] = {{"cut short", cut_short}, {"unreadable", nothing_readable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink("/run/ran");
    const command_result result = executor(time_limit{}, c.source).execute("touch /run/ran; echo ran; rm -rf /run/x");
    EXPECT_EQ(result.code, 126 << 8);
    EXPECT_EQ(result.output, "Не удалось прочитать текст команды: команда не выполнена\n");
    EXPECT_FALSE(testing_support::file_exists("/run/ran"));
  }
}
