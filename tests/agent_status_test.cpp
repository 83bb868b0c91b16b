/*
 * Checks agent_status, which turns the agent's phase, registration, binding to a school, last job
 * poll, running job and spooled results into one Russian status line and publishes each change of
 * that line. Every status here reads its times from a fixed clock set at 12.12.2026 10:03:05,
 * printed in UTC. A table checks the line for each state. Other tests check how long identifiers
 * are cut, the order of publications with their ready and stop announcements, and that changes
 * from four threads leave the last published line equal to the current one.
 */
#include "helpers/agent_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixed_clock.h"

namespace {

using helpers::agent_status;
using announce = agent_status::update::announce;
using phase = agent_status::phase;

constexpr std::int64_t k10h03m05s = 1797069785;  // 12.12.2026 10:03:05 UTC

class AgentStatus : public testing::Test {
 protected:
  // The line prints times in the local zone, so the zone is set to UTC here.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  testing_support::fixed_clock clock{k10h03m05s};
  // status keeps reading clock, so moving clock moves the times it records.
  agent_status status{clock};
};

TEST_F(AgentStatus, OneLineForWhatAnAdministratorAsks) {
  const struct {
    const char* label;
    std::function<void(agent_status&, testing_support::fixed_clock&)> changes;
    const char* line;
  } cases[] = {
      {"just started", [](agent_status&, auto&) {}, "Запуск"},
      {"waiting for the network", [](agent_status& s, auto&) { s.set_phase(phase::waiting_for_network); },
       "Ожидание подключения к сети"},
      {"running, a new device", [](agent_status& s, auto&) { s.set_phase(phase::running); },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались"},
      {"registered and bound, no job queued",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         s.set_registered(true);
         s.set_bound(true);
         // 404 is shown as no job queued, 200 as a job received, 0 as no server answer, and any
         // other code as an error with that code.
         s.record_poll(404);
       },
       "Устройство зарегистрировано, привязано к школе; опрос задач 12.12 10:03:05: задач нет"},
      {"a job running since its poll",
       [](agent_status& s, testing_support::fixed_clock& c) {
         s.set_phase(phase::running);
         s.set_registered(true);
         s.record_poll(200);
         // Moving the clock two seconds gives the job its own start time, 10:03:07, after the
         // poll's 10:03:05.
         c.at += 2;
         s.job_started("42");
       },
       "Устройство зарегистрировано, не привязано к школе; опрос задач 12.12 10:03:05: получена задача; "
       "выполняется задача 42 с 12.12 10:03:07"},
      {"the job finished",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         s.job_started("42");
         // Once the job is finished, nothing about it stays in the line.
         s.job_finished();
       },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались"},
      {"no answer", [](agent_status& s, auto&) { s.set_phase(phase::running);
         s.record_poll(0); },
       "Устройство не зарегистрировано, не привязано к школе; опрос задач 12.12 10:03:05: нет ответа сервера"},
      {"an error status", [](agent_status& s, auto&) { s.set_phase(phase::running);
         s.record_poll(503); },
       "Устройство не зарегистрировано, не привязано к школе; опрос задач 12.12 10:03:05: ошибка, код 503"},
      {"results waiting in the spool",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         s.set_results_waiting(3);
       },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; результатов ждут "
       "отправки: 3"},
      {"the oldest result waits an hour: not shown",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         // An oldest wait of one hour is not shown; 26 hours and 60 seconds are shown in whole
         // days and hours as 1 дн 2 ч.
         s.set_results_waiting(2, 3600);
       },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; результатов ждут "
       "отправки: 2"},
      {"the oldest result waits longer",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         s.set_results_waiting(2, 26 * 3600 + 60);
       },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; результатов ждут "
       "отправки: 2, старейший ждёт 1 дн 2 ч"},
      {"the spool emptied", [](agent_status& s, auto&) { s.set_phase(phase::running);
         s.set_results_waiting(3);
         s.set_results_waiting(0); },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались"},
      {"stopping while a job runs",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         s.job_started("slow");
         s.set_phase(phase::stopping);
       },
       "Остановка: ожидание завершения задачи slow (выполняется с 12.12 10:03:05)"},
      {"stopping, no job", [](agent_status& s, auto&) { s.set_phase(phase::stopping); }, "Остановка"},
      {"an identifier that would end the line",
       [](agent_status& s, auto&) {
         s.set_phase(phase::running);
         // The line break, the tab and DEL each become ?, so the identifier cannot split the line.
         s.job_started("7\nREADY=1\tx\x7f");
       },
       "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; выполняется задача "
       "7?READY=1?x? с 12.12 10:03:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own clock and status, so earlier cases leave nothing behind.
    testing_support::fixed_clock at{k10h03m05s};
    agent_status fresh{at};
    c.changes(fresh, at);
    EXPECT_EQ(fresh.line(), c.line);
  }
}

// Identifiers longer than 64 bytes are cut and end in …; a two-byte character crossing the limit
// is dropped whole.
TEST_F(AgentStatus, LongIdentifiersAreCutOnACharacterBoundary) {
  status.set_phase(phase::running);
  status.job_started(std::string(63, 'a') + "Ж" + "tail");  // "Ж" is bytes 64 and 65
  EXPECT_EQ(status.line(), "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; "
                           "выполняется задача " + std::string(63, 'a') + "… с 12.12 10:03:05");
}

TEST_F(AgentStatus, AWholeCharacterBeforeTheCutStays) {
  status.set_phase(phase::running);
  status.job_started(std::string(62, 'a') + "Ж" + "tail");  // "Ж" ends at byte 64
  EXPECT_EQ(status.line(), "Устройство не зарегистрировано, не привязано к школе; задачи ещё не запрашивались; "
                           "выполняется задача " + std::string(62, 'a') + "Ж… с 12.12 10:03:05");
}

// Each change of the line is published with what it announces: ready with the first running line,
// stopping when stopping starts, nothing otherwise; a call that leaves the line unchanged
// publishes nothing.
TEST_F(AgentStatus, EveryChangeIsPublishedInOrderAndReadinessAndStopAreAnnouncedOnce) {
  std::vector<std::pair<announce, std::string>> published;
  status.publish_to([&](const agent_status::update& u) { published.emplace_back(u.moment, u.line); });
  status.set_phase(phase::waiting_for_network);
  status.set_registered(false);  // no change: nothing published
  status.set_registered(true);   // not shown while waiting: nothing published
  status.set_phase(phase::running);
  // A repeated running phase changes nothing, so it is neither published nor announced again.
  status.set_phase(phase::running);
  status.job_started("9");
  status.set_phase(phase::stopping);
  status.job_finished();
  const std::vector<std::pair<announce, std::string>> expected = {
      {announce::nothing, "Запуск"},
      {announce::nothing, "Ожидание подключения к сети"},
      {announce::ready, "Устройство зарегистрировано, не привязано к школе; задачи ещё не запрашивались"},
      {announce::nothing,
       "Устройство зарегистрировано, не привязано к школе; задачи ещё не запрашивались; выполняется задача 9 с "
       "12.12 10:03:05"},
      {announce::stopping, "Остановка: ожидание завершения задачи 9 (выполняется с 12.12 10:03:05)"},
      {announce::nothing, "Остановка"},
  };
  EXPECT_EQ(published, expected);
}

TEST_F(AgentStatus, ChangesFromManyThreadsAtOnce) {
  std::vector<std::string> published;
  status.publish_to([&](const agent_status::update& u) { published.push_back(u.line); });  // under the lock
  status.set_phase(phase::running);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        status.record_poll(404);
        status.job_started(std::to_string(t));
        status.job_finished();
        // Each thread ends with a count of 99, so the last line shows 99 whichever thread finishes
        // last.
        status.set_results_waiting(static_cast<std::size_t>(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(status.line(), published.back());  // the last change was the last one sent
  EXPECT_EQ(status.line(), "Устройство не зарегистрировано, не привязано к школе; опрос задач 12.12 10:03:05: задач "
                           "нет; результатов ждут отправки: 99");
}

}  // namespace
