// The schedule of jobs driven with a fake runner: no process runs, each job
// ends when the test says so, with the step the test gives it.
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/options.h"
#include "exec/exec.h"
#include "store/names.h"
#include "support.h"
#include "update/schedule.h"

namespace tolven {
namespace {

using testing_support::expect_run_end;
using testing_support::Fresh;

// The fake runner: `slots` slots, of which those beyond the first are
// tokens when `tokens` is on; the jobs that run end in the order started,
// each with the step (and status) that `outcome` names for its target.
struct FakeRunner {
  std::size_t slots = 1;
  bool tokens = false;
  std::size_t tokens_waiting = 0;  ///< tokens that a wait may take
  std::size_t tokens_held = 0;
  std::deque<Job*> running;
  std::map<std::string, std::pair<JobStep, int>> outcome;
  std::string stuck;  ///< a target whose job does not end for now
  std::vector<std::string> log;
  int signal_number = 0;
};

FakeRunner fake;

std::string name_of(const Job& job) { return std::string(job.target->text); }

bool fake_can_start() {
  return fake.running.size() < fake.slots + fake.tokens_held;
}

JobStep fake_start(Job& job) {
  fake.log.push_back("start " + name_of(job));
  fake.running.push_back(&job);
  return JobStep::RUNNING;
}

JobEnd fake_wait(bool want_slot) {
  if (want_slot && fake.tokens && fake.tokens_waiting > 0) {
    --fake.tokens_waiting;
    ++fake.tokens_held;
    fake.log.push_back("token");
    return {nullptr, JobStep::RUNNING, true};
  }
  if (fake.running.empty() || name_of(*fake.running.front()) == fake.stuck)
    return {};
  Job* job = fake.running.front();
  fake.running.pop_front();
  auto found = fake.outcome.find(name_of(*job));
  JobStep step = JobStep::FINISHED;
  if (found != fake.outcome.end()) {
    step = found->second.first;
    job->status = found->second.second;
    if (step == JobStep::FATAL)
      job->fatal = DeferredFatalError{"tolven: Couldn't execute shell"};
  }
  fake.log.push_back("end " + name_of(*job));
  return {job, step, false};
}

int fake_stop_signal() { return fake.signal_number; }

void fake_give_back() {
  while (fake.tokens_held > 0 &&
         fake.running.size() < fake.slots + fake.tokens_held) {
    --fake.tokens_held;
    fake.log.push_back("give back");
  }
}

void fake_stop_all(int signal_number) {
  fake.log.push_back("stop all " + std::to_string(signal_number));
  end_run(128 + signal_number);
}

const JobRunner FAKE = {fake_can_start,   fake_start,     fake_wait,
                        fake_stop_signal, fake_give_back, fake_stop_all};

class Scheduler : public Fresh {
 protected:
  void SetUp() override {
    Fresh::SetUp();
    fake = FakeRunner{};
    start_schedule(FAKE);
  }

  static void hand(const std::string& name, bool alone = false) {
    auto job = std::make_unique<Job>();
    job->target = find_name(name);
    schedule_job(std::move(job), alone);
  }

  // Waits for events until nothing runs, taking every ended job.
  static void run_out(bool walk_idle = true) {
    while (wait_for_next_event(walk_idle, false)) {
      JobStep step;
      while (take_ended_job(step)) {
      }
    }
  }

  static std::string log() {
    std::string text;
    for (const std::string& entry : fake.log)
      text += (text.empty() ? "" : ", ") + entry;
    return text;
  }
};

TEST_F(Scheduler, ReadyJobsStartInTheOrderHandedAsSlotsFree) {
  fake.slots = 2;
  for (const char* name : {"a", "b", "c", "d"}) hand(name);
  EXPECT_FALSE(may_walk_on());  // both slots are taken
  run_out();
  EXPECT_EQ("start a, start b, end a, start c, end b, start d, end c, end d",
            log());
  EXPECT_TRUE(may_walk_on());
}

TEST_F(Scheduler, OneSlotRunsOneJobAtATime) {
  hand("a");
  EXPECT_FALSE(may_walk_on());
  ASSERT_TRUE(wait_for_next_event(false, true));
  JobStep step;
  std::unique_ptr<Job> ended = take_ended_job(step);
  ASSERT_TRUE(ended);
  EXPECT_EQ(JobStep::FINISHED, step);
  EXPECT_TRUE(may_walk_on());
  EXPECT_EQ("start a, end a", log());
}

TEST_F(Scheduler, AnEndedJobIsTakenBeforeTheWalkGoesOn) {
  fake.slots = 2;
  hand("a");
  ASSERT_TRUE(wait_for_next_event(false, true));
  EXPECT_FALSE(may_walk_on());
  JobStep step;
  EXPECT_TRUE(take_ended_job(step));
  EXPECT_FALSE(take_ended_job(step));
  EXPECT_TRUE(may_walk_on());
}

TEST_F(Scheduler, JobThatRunsAloneWaitsForQuietAndHoldsIt) {
  fake.slots = 3;
  hand("a");
  hand("x", true);
  EXPECT_TRUE(schedule_busy());
  // While the walk still has something to walk, x waits.
  run_out(false);
  EXPECT_EQ("start a, end a", log());
  // Once it has not, x starts, and nothing starts beside it.
  fake.stuck = "x";
  ASSERT_TRUE(wait_for_next_event(true, false));
  EXPECT_FALSE(may_walk_on());
  hand("b");
  EXPECT_EQ("start a, end a, start x", log());
  fake.stuck.clear();
  run_out();
  EXPECT_EQ("start a, end a, start x, end x, start b, end b", log());
}

TEST_F(Scheduler, FailureStartsNoNewJobAndEndsWithItsStatus) {
  fake.slots = 2;
  fake.outcome["a"] = {JobStep::FAILED, 3};
  for (const char* name : {"a", "b", "c"}) hand(name);
  int status = 0;
  expect_run_end(
      [] {
        run_out();
        EXPECT_EQ(Stop::FAILURE, schedule_stop());
        EXPECT_FALSE(may_walk_on());
        end_stopped_run();
      },
      &status);
  EXPECT_EQ(3, status);
  // b runs to its end; c never starts.
  EXPECT_EQ("start a, start b, end a, end b", log());
}

TEST_F(Scheduler, KeepGoingStartsTheRestAfterAFailure) {
  options.keep_going = 1;
  fake.outcome["a"] = {JobStep::FAILED, 3};
  for (const char* name : {"a", "b"}) hand(name);
  run_out();
  EXPECT_EQ(Stop::NONE, schedule_stop());
  EXPECT_EQ("start a, end a, start b, end b", log());
}

TEST_F(Scheduler, KeepGoingStopsAtAnInterruption) {
  options.keep_going = 1;
  fake.outcome["a"] = {JobStep::FAILED, 4};
  for (const char* name : {"a", "b"}) hand(name);
  int status = 0;
  expect_run_end(
      [] {
        run_out();
        end_stopped_run();
      },
      &status);
  EXPECT_EQ(4, status);
  EXPECT_EQ("start a, end a", log());
}

TEST_F(Scheduler, FatalErrorOfAJobStartsNoNewJob) {
  fake.slots = 2;
  fake.outcome["a"] = {JobStep::FATAL, 0};
  for (const char* name : {"a", "b", "c"}) hand(name);
  int status = 0;
  std::string err = expect_run_end(
      [] {
        run_out();
        EXPECT_EQ(Stop::JOB_FATAL, schedule_stop());
        end_stopped_run();
      },
      &status);
  EXPECT_EQ("tolven: Couldn't execute shell\n", err);
  EXPECT_EQ(1, status);
  EXPECT_EQ("start a, start b, end a, end b", log());
}

TEST_F(Scheduler, FatalErrorOfTheWalkComesAfterTheJobsHandedBeforeIt) {
  for (const char* name : {"a", "b"}) hand(name);
  stop_for_walk_error({"tolven: Don't know how to make missing"});
  EXPECT_FALSE(may_walk_on());
  int status = 0;
  std::string err = expect_run_end(
      [] {
        run_out();
        end_stopped_run();
      },
      &status);
  EXPECT_EQ("tolven: Don't know how to make missing\n", err);
  EXPECT_EQ(1, status);
  EXPECT_EQ("start a, end a, start b, end b", log());
}

TEST_F(Scheduler, FailureBeforeAFatalErrorOfTheWalkIsReportedInstead) {
  fake.outcome["a"] = {JobStep::FAILED, 2};
  for (const char* name : {"a", "b"}) hand(name);
  stop_for_walk_error({"tolven: Don't know how to make missing"});
  int status = 0;
  std::string err = expect_run_end(
      [] {
        run_out();
        end_stopped_run();
      },
      &status);
  EXPECT_EQ("", err);
  EXPECT_EQ(2, status);
  EXPECT_EQ("start a, end a", log());
}

TEST_F(Scheduler, SignalStopsEveryJobThroughTheRunner) {
  fake.slots = 2;
  for (const char* name : {"a", "b", "c"}) hand(name);
  fake.signal_number = 15;
  int status = 0;
  expect_run_end(
      [] {
        EXPECT_TRUE(wait_for_next_event(false, false));
        EXPECT_EQ(Stop::SIGNAL, schedule_stop());
        EXPECT_FALSE(wait_for_next_event(false, false));
        end_stopped_run();
      },
      &status);
  EXPECT_EQ(143, status);
  EXPECT_EQ("start a, start b, end a, stop all 15", log());
}

TEST_F(Scheduler, TokenComesWhileAJobRunsAndGoesBackUnused) {
  fake.tokens = true;
  fake.tokens_waiting = 1;
  hand("a");
  EXPECT_FALSE(may_walk_on());
  // The walk waits for a slot: a token comes before a's end.
  ASSERT_TRUE(wait_for_next_event(false, true));
  EXPECT_TRUE(may_walk_on());
  // Nothing was handed for it: it goes back before the next wait.
  ASSERT_TRUE(wait_for_next_event(false, false));
  EXPECT_EQ("start a, token, give back, end a", log());
}

TEST_F(Scheduler, TokenTakenStartsTheNextJob) {
  fake.tokens = true;
  fake.tokens_waiting = 1;
  hand("a");
  ASSERT_TRUE(wait_for_next_event(false, true));
  hand("b");
  run_out();
  // Once a ended, b needs no token: it goes back.
  EXPECT_EQ("start a, token, start b, end a, give back, end b", log());
}

}  // namespace
}  // namespace tolven
