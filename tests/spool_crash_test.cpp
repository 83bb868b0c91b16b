// Crash tests of the result spool. A job's life is stopped at every change of
// the spool's files in turn, in two ways: killed (the process ends, the disk
// keeps all it was given) and by a power cut (the disk loses what was not
// flushed, see power_cut_files). The next start is stopped in turn at each of
// its own changes, both ways, and a clean start follows. After the last start
// the server holds the job's final status and its whole output, or the
// "Ошибка" report of a job cut off before its result was stored; the command
// ran once at most; no part was sent past one the server refused; and the
// spool holds nothing but the agent's own private files.
//
// A life is not stopped by ending a process: it is recorded. Before each
// change the disk is copied as it is, with what the seam knows is not durable
// yet and what the server has received so far. A process killed there leaves
// exactly that, as its memory is all it takes with it; a power cut leaves the
// copy less what was not durable. Each copy is put back in turn and the next
// life started from it, in this process: a start per stop costs no process,
// and a life's run is not repeated for each of its stops.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "dev_server_fixture.h"
#include "disk_copies.h"
#include "job_publications.h"
#include "output_messages.h"
#include "power_cut_files.h"
#include "recording_sleeper.h"
#include "services/consumer.h"
#include "services/result_spool.h"
#include "zaz_aradud_edera.h"

namespace {

using testing_support::kDeviceId;
using testing_support::undurable;
using history = std::vector<devserver::request_ptr>;

constexpr const char* kOutputs = "/vel/outputs/publish";
constexpr const char* kStatuses = "/vel/statuses/publish";
constexpr const char* kRuns = "/run/crash-runs";
constexpr const char* kOutputFile = "/run/crash-output";
const std::string kJobs = std::string("/vel/storage/api/jobs/") + kDeviceId;
// The agent's state has a root of its own here: the disk under test is
// <root>/var/lib, which holds the spool and, beside it, the seam's backups.
const std::string kRoot = "/var/tmp/spool-crash";
const std::string kDisk = kRoot + "/var/lib";
const std::string kSpool = kDisk + "/zaz-aradud-edera";
const std::string kBackups = kDisk + "/.power-cut";
const std::string kJob = "crash";
const std::string kBody = "echo ran >> /run/crash-runs; cat /run/crash-output";
const std::string kRunning = "Выполняется";
const std::string kStopped = "Выполнение команды прервано остановкой агента.";
const std::string kDamaged = "Запись о результате команды повреждена";
const std::string kCutNote = "Вывод команды обрезан: ";

enum class stop { kill, power_cut };

// The sanitizers slow the agent down several times, the thread sanitizer the
// most: there a sampled scenario (one whose next starts are not stopped at
// every change) samples more sparsely: `kSparser` times fewer stops of a next
// start and, under the thread sanitizer, the next start of every other
// first-life stop only. A scenario not sampled stays whole.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSparser = 4;
constexpr std::size_t kFirstStops = 2;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSparser = 2;
constexpr std::size_t kFirstStops = 1;
#else
constexpr std::size_t kSparser = 1;
constexpr std::size_t kFirstStops = 1;
#endif

struct scenario {
  const char* label;
  std::string output;  // what the command prints after noting that it ran
  // The server's answers in the first life; later it accepts everything.
  std::vector<devserver::response> statuses{{.status = 200}};
  std::vector<devserver::response> outputs{{.status = 200}};
  bool small_disk = false;         // the disk holds 2 MiB
  bool unreadable_record = false;  // a stored record cannot be read at the next start
  // The next start is stopped at every `stride`-th of its changes, from an
  // offset that moves on with each first-life stop (1: at every one). After
  // a first-life stop before the command ran, at every `stride_before_run`-th:
  // that start runs the job itself, its stops much like the first life's.
  std::size_t stride = 1;
  std::size_t stride_before_run = 1;
};

// What a stop leaves.
struct crash_state {
  std::size_t disk = 0;  // the copy
  undurable pending{};   // what the disk has not made durable
  std::string runs{};    // the command's note of each run
  history received{};    // what the server has received, every life so far
  // The first life was done with the job after the disk had refused a write:
  // the note of what the disk cut can be kept, so it must be.
  bool disk_cut_known = false;
  bool record_unreadable = false;
  std::string trace{};  // the stops that led here
};

// The file operations of a recorded life: the state is taken before each
// change. The job's thread and the executor's (the command's end) both change
// the disk: one change at a time, so that a state is never taken halfway
// through another thread's change.
class recorded_files final : public testing_support::power_cut_files {
 public:
  recorded_files(const undurable& earlier, std::function<void(const helpers::file_change&)> before_each)
      : power_cut_files(kBackups, earlier), before_each_(std::move(before_each)) {}
  [[nodiscard]] bool refused() const { return refused_; }

 protected:
  // Every change that goes ahead is followed by after_change() on its thread.
  int before_change(const helpers::file_change& change) override {
    one_at_a_time_.lock();
    before_each_(change);
    const int refused = power_cut_files::before_change(change);
    if (refused != 0) one_at_a_time_.unlock();
    return refused;
  }
  void after_change(const helpers::file_change& change, helpers::io_result outcome) override {
    power_cut_files::after_change(change, outcome);
    if (outcome.error == ENOSPC) refused_ = true;
    one_at_a_time_.unlock();
  }

 private:
  std::mutex one_at_a_time_;
  std::function<void(const helpers::file_change&)> before_each_;
  std::atomic<bool> refused_ = false;
};

std::string described(const helpers::file_change& change) {
  using kind = helpers::file_change::kind;
  std::string text;
  switch (change.what) {
    case kind::create: text = "create"; break;
    case kind::append: text = "append"; break;
    case kind::truncate: text = "truncate"; break;
    case kind::sync: text = "sync"; break;
    case kind::rename: text = "rename"; break;
    case kind::unlink: text = "unlink"; break;
    case kind::sync_directory: text = "sync_directory"; break;
    default: text = "change of kind " + std::to_string(static_cast<int>(change.what)); break;
  }
  const auto shown = [](std::string_view path) {
    return std::string(path.starts_with(kSpool + "/") ? path.substr(kSpool.size() + 1) : path);
  };
  if (!change.path.empty()) text += " " + shown(change.path);
  if (change.file >= 0 && change.path.empty()) text += " (descriptor)";
  if (!change.to.empty()) text += " -> " + shown(change.to);
  return text;
}

std::string read_or_empty(const std::string& path) {
  return testing_support::file_exists(path) ? testing_support::read_file(path) : std::string();
}

bool final_received(const history& received) {
  const auto statuses = testing_support::accepted_publications(received, kJob).statuses;
  return std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s != kRunning; });
}

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// At most about 200 bytes of `text`, cut between characters.
std::string shortened(const std::string& text) {
  if (text.size() <= 200) return text;
  const auto is_continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t head = 100;
  while (is_continuation(head)) --head;
  std::size_t tail = text.size() - 100;
  while (is_continuation(tail)) ++tail;
  return text.substr(0, head) + " … " + text.substr(tail);
}

// What the server received and what the spool holds, one line each.
std::string case_details(const history& received) {
  std::string told = "\n    the server received:";
  for (const auto& request : received) {
    told += "\n      " + request->method + " " + request->path + " " + std::to_string(request->status);
    if (request->path == kStatuses || request->body.size() > 300) {
      told += request->body.size() > 300 ? " " + std::to_string(request->body.size()) + " bytes" : " " + request->body;
    } else if (!request->body.empty()) {
      told += " " + shortened(request->body);
    }
  }
  told += "\n    the spool holds:";
  std::error_code error;
  for (std::filesystem::directory_iterator it(kSpool, error), end; !error && it != end; it.increment(error)) {
    told += " " + std::string(it->path().filename()) +
            (it->is_regular_file() ? " (" + std::to_string(it->file_size()) + " bytes)" : " (directory)");
  }
  return told;
}

// One invariant a case broke: what (the same for every case that broke it) and how.
struct fault {
  std::string what;
  std::string how;
};

class SpoolCrash : public testing_support::server_test {
 protected:
  void TearDown() override {
    if (mounted_) ::umount(kDisk.c_str());
    std::filesystem::remove_all(kRoot);
    std::filesystem::remove(kRuns);
    std::filesystem::remove(kOutputFile);
  }

  void explore(const scenario& s);

 private:
  void prepare(const scenario& s);
  std::vector<crash_state> record_life(const scenario& s, const crash_state& start, bool first);
  void live(bool first, helpers::file_operations& files, const history& before);
  crash_state settle(const crash_state& at, stop how, bool spoil);
  void clean_life(const crash_state& start);
  std::vector<fault> broken(const scenario& s, const crash_state& start, const history& received, std::size_t lives);
  std::uint64_t key_of(const crash_state& state);

  testing_support::disk_copies copies_{kDisk};
  std::vector<std::string> whole_;  // the output messages of the whole output
  std::map<const devserver::request*, std::uint64_t> request_hashes_;
  // Console texts read from accepted messages, by the messages' hash.
  struct read_text {
    std::optional<std::string> text;
    std::string error;  // why the messages could not be read
  };
  std::map<std::uint64_t, read_text> texts_;
  bool job_over_ = false;
  bool mounted_ = false;
};

void SpoolCrash::prepare(const scenario& s) {
  std::filesystem::remove_all(kRoot);
  std::filesystem::create_directories(kDisk);
  if (s.small_disk) {
    ASSERT_EQ(::mount("crash-disk", kDisk.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  // The device as a damaged record's report names it.
  testing_support::write_file(kRoot + "/etc/zaz-aradud-edera/registration", kDeviceId);
  testing_support::write_file(kOutputFile, s.output);
  whole_ = testing_support::output_messages(kJob, kDeviceId, s.output);
}

// One life of the agent: the spool's start, the job in the first life, then
// what a restarted agent does: a poll (with the redelivery pass) while the
// server has no job, and, when the server still lacks the job's final status,
// a poll that serves the job again.
void SpoolCrash::live(bool first, helpers::file_operations& files, const history& before) {
  services::result_spool spool(services::state_paths(kRoot), helpers::system_clock(), files);
  spool.recover_interrupted();
  testing_support::recording_sleeper no_waits;
  if (first) agent::process_message({kJob, kBody}, no_waits, no_waits, spool);
  job_over_ = true;
  services::consumer consumer(no_waits, helpers::http_helper({.max_body_bytes = helpers::kJobAnswerLimit}), spool);
  consumer.subscribe([&](models::job job) { agent::process_message(std::move(job), no_waits, no_waits, spool); });
  server.answer("GET", kJobs, {{.status = 404}});
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
  history received = before;
  for (const auto& request : server.requests()) received.push_back(request);
  if (final_received(received)) return;
  server.answer("GET", kJobs, {{.body = R"({"JobId":")" + kJob + R"(","Body":")" + kBody + R"("})"}, {.status = 404}});
  (void)consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30));
}

// Runs a life from `start` (the disk already holds it) and returns the state
// at each of its stops, then the state it ends in.
std::vector<crash_state> SpoolCrash::record_life(const scenario& s, const crash_state& start, bool first) {
  testing_support::write_file(kRuns, start.runs);
  server.clear();
  server.answer("POST", kStatuses, first ? s.statuses : std::vector<devserver::response>{{.status = 200}});
  server.answer("POST", kOutputs, first ? s.outputs : std::vector<devserver::response>{{.status = 200}});
  job_over_ = false;
  std::vector<crash_state> stops;
  std::size_t made = 0;
  std::string last_change = "before any change";
  recorded_files* seam = nullptr;
  const auto take = [&](const std::string& where) {
    crash_state state{.disk = copies_.take(),
                      .pending = seam->pending(),
                      .runs = read_or_empty(kRuns),
                      .received = start.received,
                      .disk_cut_known = start.disk_cut_known || (first && job_over_ && seam->refused()),
                      .record_unreadable = start.record_unreadable,
                      .trace = start.trace + (first ? "first life " : "; next start ") + where};
    for (const auto& request : server.requests()) state.received.push_back(request);
    stops.push_back(std::move(state));
  };
  recorded_files files(start.pending, [&](const helpers::file_change& change) {
    take("stopped after change " + std::to_string(made) + " (" + last_change + ")");
    last_change = described(change);
    ++made;
  });
  seam = &files;
  live(first, files, start.received);
  take("ended after " + std::to_string(made) + " changes");
  return stops;
}

// The disk as a stop left it, ready for the next start; an unreadable record
// is made here when the scenario asks for one.
crash_state SpoolCrash::settle(const crash_state& at, stop how, bool spoil) {
  copies_.put_back(at.disk);
  testing_support::write_file(kRuns, at.runs);
  crash_state next = at;
  next.trace += how == stop::kill ? " (killed)" : " (power cut)";
  bool changed = false;
  if (how == stop::power_cut) {
    testing_support::power_cut_files(kBackups, at.pending).cut_power();
    next.pending = {};
    changed = true;
  }
  // A failing disk: reading a record stored for good fails (EISDIR) while the
  // server still waits for the job's result.
  const auto durable = [&](const std::string& path) {
    return std::none_of(next.pending.changes.begin(), next.pending.changes.end(),
                        [&](const auto& change) { return change.path == path || change.to == path; });
  };
  if (spoil && !final_received(at.received)) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(kSpool, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename();
      if (!name.ends_with(".result") || name.starts_with(".") || !it->is_regular_file() || !durable(it->path())) {
        continue;
      }
      std::filesystem::remove(it->path());
      std::filesystem::create_directory(it->path());
      ::chmod(it->path().c_str(), 0700);
      next.record_unreadable = changed = true;
    }
  }
  if (changed) next.disk = copies_.take();
  return next;
}

void SpoolCrash::clean_life(const crash_state& start) {
  server.clear();
  server.answer("POST", kStatuses, {{.status = 200}});
  server.answer("POST", kOutputs, {{.status = 200}});
  testing_support::power_cut_files files(kBackups, start.pending);
  live(false, files, start.received);
}

// Equal for states a start cannot tell apart.
std::uint64_t SpoolCrash::key_of(const crash_state& state) {
  const std::hash<std::string_view> hash;
  std::uint64_t key = copies_.fingerprint(state.disk);
  key = mix(key, hash(state.pending.text()));
  key = mix(key, hash(state.runs));
  key = mix(key, state.disk_cut_known * 2 + state.record_unreadable);
  for (const auto& request : state.received) {
    auto [known, added] = request_hashes_.try_emplace(request.get(), 0);
    if (added) {
      known->second = mix(mix(hash(request->method + " " + request->path), hash(request->body)), request->status);
    }
    key = mix(key, known->second);
  }
  return key;
}

// What the server holds and what the disk holds after the last start of a case.
std::vector<fault> SpoolCrash::broken(const scenario& s, const crash_state& start, const history& received,
                                      std::size_t lives) {
  std::vector<fault> faults;
  const std::string runs = read_or_empty(kRuns);
  if (runs != "" && runs != "ran\n") {
    faults.push_back({"the command ran more than once", std::to_string(std::count(runs.begin(), runs.end(), '\n')) + " runs"});
  }

  const auto accepted = testing_support::accepted_publications(received, kJob);
  std::vector<std::string> finals;
  for (const auto& status : accepted.statuses) {
    if (status != kRunning) finals.push_back(status);
  }
  if (finals.size() > lives) {
    faults.push_back({"a final status accepted more often than once a life", std::to_string(finals.size()) + " times"});
  }
  if (std::any_of(finals.begin(), finals.end(), [&](const std::string& f) { return f != finals.front(); })) {
    std::string all;
    for (const auto& f : finals) all += f + " ";
    faults.push_back({"different final statuses", all});
  }

  // No part is sent before the server accepted the one before it.
  std::size_t in_order = 0;
  bool past = false;
  for (const auto& posted : received) {
    if (posted->method != "POST" || posted->path != kOutputs) continue;
    const auto at = std::find(whole_.begin(), whole_.end(), posted->body);
    if (at == whole_.end()) continue;
    const auto index = static_cast<std::size_t>(at - whole_.begin());
    past = past || index > in_order;
    if (posted->status == 200 && index == in_order) ++in_order;
  }
  if (past) faults.push_back({"a part sent past one the server had not accepted", ""});

  if (finals.empty()) {
    faults.push_back({"no final status", ""});
  } else {
    // Read only when needed: a whole output of megabytes takes a while.
    std::optional<std::string> text;
    bool corrupt = false;
    if (finals.front() == "Ошибка" || accepted.outputs != whole_) {
      // Many cases end with the same messages accepted: each is read once.
      std::uint64_t key = 0;
      for (const auto& body : accepted.outputs) key = mix(key, std::hash<std::string>{}(body));
      auto [read, added] = texts_.try_emplace(key);
      if (added) {
        try {
          read->second.text = testing_support::console_text(accepted.outputs);
        } catch (const std::exception& error) {
          read->second.error = error.what() + (": " + testing_support::described_outputs(accepted.outputs));
        }
      }
      text = read->second.text;
      if (!read->second.error.empty()) {
        faults.push_back({"the accepted output is corrupt", read->second.error});
        corrupt = true;
      }
    }
    if (corrupt) {
      // Nothing more to read in it.
    } else if (finals.front() == "Ошибка") {
      const std::string& why = start.record_unreadable ? kDamaged : kStopped;
      if (!text || !text->starts_with(why)) {
        faults.push_back({"reported Ошибка without saying \"" + why + "\"", text ? shortened(*text) : "no output"});
      }
    } else {
      if (start.record_unreadable) {
        faults.push_back({"a job whose record could not be read not reported Ошибка", finals.front()});
      }
      if (runs.empty()) faults.push_back({"a result reported for a command that never ran", finals.front()});
      if (accepted.outputs != whole_) {
        // The end was stored, the output not finished: what was kept, and why not the rest.
        const std::size_t note = text ? text->rfind(kCutNote) : std::string::npos;
        if (finals.front() != "Выполнено") faults.push_back({"a cut output reported other than Выполнено", finals.front()});
        if (note == std::string::npos) {
          faults.push_back({"an output neither whole nor cut with a note", text ? shortened(*text) : "no output"});
        } else {
          // Nothing kept, or the start of the output and a line break.
          if (note > 0 && text->substr(0, note) != s.output.substr(0, note - 1) + "\n") {
            faults.push_back({"a cut output that is not the start of the output", shortened(text->substr(0, note))});
          }
          const std::string reason = text->substr(note + kCutNote.size());
          const bool stopped = reason.starts_with("агент остановлен");
          const bool refused = reason.starts_with("не удалось записать вывод на диск");
          if (!(stopped || (s.small_disk && refused))) faults.push_back({"an output cut for no reason given", reason});
          if (start.disk_cut_known && !refused) {
            faults.push_back({"an output the disk cut is said to be cut by a stop", reason});
          }
        }
      }
    }
  }

  std::vector<std::string> left;
  bool has_clock = false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(kSpool, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    const bool ours = name == "clock" || (start.record_unreadable && name.ends_with(".damaged"));
    has_clock = has_clock || name == "clock";
    if (!ours) left.push_back(name);
    if (S_ISREG(status.st_mode) ? (status.st_mode & 0777) != 0600 : !S_ISDIR(status.st_mode) || (status.st_mode & 0777) != 0700) {
      faults.push_back({"a file of the spool not private", name});
    }
  }
  struct stat directory {};
  if (::stat(kSpool.c_str(), &directory) != 0 || (directory.st_mode & 0777) != 0700) {
    faults.push_back({"the spool directory missing or not private", ""});
  }
  if (!has_clock) faults.push_back({"no clock file in the spool", ""});
  if (!left.empty()) {
    std::string names;
    for (const auto& name : left) names += name + " ";
    faults.push_back({"files left in the spool", names});
  }
  return faults;
}

void SpoolCrash::explore(const scenario& s) {
  const auto began = std::chrono::steady_clock::now();
  prepare(s);
  if (HasFatalFailure()) return;
  std::map<std::string, std::vector<std::string>> faults;  // what broke -> the cases, with how
  std::size_t cases = 0;
  // `start`: the state the last start began from; `received`: all the server received.
  const auto judge = [&](const crash_state& start, const history& received, std::size_t lives) {
    ++cases;
    for (auto& f : broken(s, start, received, lives)) {
      auto& cases_of = faults[f.what];
      // The first case of each fault is told in full.
      if (cases_of.empty()) f.how += case_details(received);
      cases_of.push_back(start.trace + (f.how.empty() ? "" : ": " + f.how));
    }
  };

  const crash_state fresh{.disk = copies_.take()};
  const std::vector<crash_state> first = record_life(s, fresh, true);
  std::set<std::uint64_t> second_starts;
  std::set<std::uint64_t> last_starts;
  const bool sampled = s.stride > 1;
  std::size_t explored = 0;
  for (const auto& stopped : first) {
    for (const stop first_stop : {stop::kill, stop::power_cut}) {
      const crash_state start = settle(stopped, first_stop, s.unreadable_record);
      if (!second_starts.insert(key_of(start)).second) continue;
      if (sampled && (second_starts.size() - 1) % kFirstStops != 0) continue;
      const std::vector<crash_state> second = record_life(s, start, false);
      judge(second.back(), second.back().received, 2);
      // The last state is the end of the life, judged above.
      const std::size_t stride =
          sampled ? (start.runs.empty() ? s.stride_before_run : s.stride) * kSparser : s.stride;
      for (std::size_t at = (stride - explored % stride) % stride; at + 1 < second.size(); at += stride) {
        for (const stop second_stop : {stop::kill, stop::power_cut}) {
          const crash_state last = settle(second[at], second_stop, false);
          if (!last_starts.insert(key_of(last)).second) continue;
          clean_life(last);
          history received = last.received;
          for (const auto& request : server.requests()) received.push_back(request);
          judge(last, received, 3);
        }
      }
      ++explored;
    }
  }

  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() / 1000.0;
  std::printf("%s: %zu changes in the first life, %zu distinct next starts (%zu recorded), %zu cases judged, %.1f s\n",
              s.label, first.size() - 1, second_starts.size(), explored, cases, seconds);
  for (const auto& [what, where] : faults) {
    std::string examples;
    for (std::size_t i = 0; i < where.size() && i < 6; ++i) examples += "\n  " + where[i];
    ADD_FAILURE() << s.label << ": " << what << ", in " << where.size() << " of " << cases << " cases, such as:"
                  << examples;
  }
}

// Text that compresses to three quarters (six bits a character) and that
// plain messages carry as it is.
std::string random_text(std::size_t size) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 random(7);
  std::string text(size, '\0');
  for (auto& c : text) c = kAlphabet[random() % kAlphabet.size()];
  return text;
}

TEST_F(SpoolCrash, PlainOutput) { explore({.label = "plain", .output = "out\n"}); }

// Beyond the part size, compressed into two parts.
TEST_F(SpoolCrash, CompressedOutputOfSeveralParts) {
  explore({.label = "compressed", .output = random_text(6000000), .stride = 4, .stride_before_run = 12});
}

TEST_F(SpoolCrash, ServerRefusingSomePublications) {
  explore({.label = "refusing",
           .output = random_text(6000000),
           .outputs = {{.status = 503}, {.status = 200}, {.status = 503}, {.status = 200}},
           .stride = 4, .stride_before_run = 12});
}

// A 6 MB output on a 2 MiB disk, while the server refuses the final status
// for the whole first life and serves the job again in it.
TEST_F(SpoolCrash, DiskRefusingAWrite) {
  explore({.label = "full disk",
           .output = random_text(6000000),
           .statuses = {{.status = 200}, {.status = 503}},
           .small_disk = true,
           .stride = 4, .stride_before_run = 12});
}

// A stored record that cannot be read at the next start (EISDIR), the job
// served again: it must not run again, and is reported "Ошибка" with a note.
TEST_F(SpoolCrash, UnreadableRecord) {
  explore({.label = "unreadable record", .output = "out\n", .unreadable_record = true});
}

}  // namespace
