// The todo scheduler over an in-memory database and a manual clock: one job per todo across
// upserts and removals (also when they race), refused cron texts, the fire's execution request,
// and the start-up load.
#include "scheduler/todo_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "db/todo.hpp"
#include "support/scheduler_test_support.hpp"

namespace zub::todo_scheduler_test {

using scheduler_test::at;
using scheduler_test::SpawnedFires;

class TodoSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    auto created = TodoScheduler::create(db_, clock_, fires_.spawn(), [this](RunTodoExecutionRequest r) {
      if (on_launch_) on_launch_();
      std::lock_guard lock(mutex_);
      launched_.push_back(std::move(r));
    });
    ASSERT_TRUE(created);
    scheduler_ = *created;
  }

  std::int64_t todo(const std::string& title, const std::string& prompt) {
    auto id = db::create_todo(*db_, title, prompt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  // Moves the clock to `t`, fires what is due and runs those fires here.
  std::size_t fire_at(cron::TimePoint t) {
    clock_.set(t);
    scheduler_->jobs().run_due();
    return fires_.run_all();
  }

  std::vector<RunTodoExecutionRequest> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }

  // Moves the clock to `t` and hands on what is due, without running it.
  void due_at(cron::TimePoint t) {
    clock_.set(t);
    scheduler_->jobs().run_due();
  }

  std::multiset<std::int64_t> launched_todos() {
    std::multiset<std::int64_t> ids;
    for (const auto& r : launched()) ids.insert(r.todo_id);
    return ids;
  }

  cron::ManualClock clock_{at("2026-12-14T08:00:00Z")};
  SpawnedFires fires_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<TodoScheduler> scheduler_;
  std::function<void()> on_launch_;  // runs in every launch, before it is counted
  std::mutex mutex_;
  std::vector<RunTodoExecutionRequest> launched_;
};

TEST_F(TodoSchedulerTest, UpsertGivesOneJobAndARefusedTextKeepsTheOldOne) {
  ASSERT_TRUE(scheduler_->upsert_task(7, "0 0 9 * * *"));
  const auto first = scheduler_->job_id(7);
  ASSERT_TRUE(first.has_value());

  auto refused = scheduler_->upsert_task(7, "0 9 * * *");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Invalid cron expression '0 9 * * *' for todo 7. AI must convert natural language to valid cron format.");
  EXPECT_EQ(scheduler_->job_id(7), first);
  EXPECT_EQ(scheduler_->job_count(), 1u);

  ASSERT_TRUE(scheduler_->upsert_task(7, "*/5 * * * * *"));
  const auto second = scheduler_->job_id(7);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  EXPECT_EQ(scheduler_->job_count(), 1u) << "the old job is gone";

  scheduler_->remove_task_for_todo(7);
  scheduler_->remove_task_for_todo(7);  // nothing left: nothing happens
  EXPECT_FALSE(scheduler_->job_id(7).has_value());
  EXPECT_EQ(scheduler_->job_count(), 0u);
}

TEST_F(TodoSchedulerTest, ApplyScheduleUpsertsOnlyWhenEnabledWithAText) {
  struct Case {
    bool enabled;
    std::optional<std::string> text;
    bool ok;
    bool has_job;
  };
  const std::vector<Case> cases = {
      {true, "0 0 9 * * *", true, true},
      {true, std::nullopt, true, false},  // no text: removed
      {true, "0 0 9 * * *", true, true},
      {false, "not a cron", true, false},  // switched off: removed, text not looked at
      {true, "0 0 9 * * *", true, true},
      {true, "", false, true},  // refused: the job stays
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = scheduler_->apply_schedule(3, c.enabled, c.text);
    EXPECT_EQ(r.has_value(), c.ok) << i;
    EXPECT_EQ(scheduler_->job_id(3).has_value(), c.has_job) << i;
    EXPECT_EQ(scheduler_->job_count(), c.has_job ? 1u : 0u) << i;
  }
}

TEST_F(TodoSchedulerTest, FireStartsACronExecutionOfTheTodoAsStoredThen) {
  const auto with_prompt = todo("Title A", "do it");
  const auto empty_prompt = todo("Title B", "");
  const auto blank_prompt = todo("Title C", "   ");
  const auto deleted = todo("Title D", "gone");
  ASSERT_TRUE(db::update_todo_executor(*db_, with_prompt, "codex"));
  ASSERT_TRUE(scheduler_->start());
  for (auto id : {with_prompt, empty_prompt, blank_prompt, deleted, std::int64_t{999}}) {
    ASSERT_TRUE(scheduler_->upsert_task(id, "0 0 9 * * *"));
  }
  // The fire reads the todo when it fires, not when the job was made.
  ASSERT_TRUE(db::delete_todo(*db_, deleted));

  EXPECT_EQ(fire_at(at("2026-12-14T09:00:00Z")), 5u);
  auto runs = launched();
  ASSERT_EQ(runs.size(), 3u) << "deleted and missing todos are skipped";
  std::map<std::int64_t, RunTodoExecutionRequest> by_todo;
  for (auto& r : runs) by_todo[r.todo_id] = r;
  EXPECT_EQ(by_todo[with_prompt].prompt, "do it");
  EXPECT_EQ(by_todo[with_prompt].executor, "codex");
  EXPECT_EQ(by_todo[empty_prompt].prompt, "Title B");
  EXPECT_EQ(by_todo[blank_prompt].prompt, "   ") << "not trimmed";
  for (const auto& [id, r] : by_todo) {
    EXPECT_EQ(r.trigger_type, "cron") << id;
    EXPECT_FALSE(r.resume_session_id.has_value()) << id;
    EXPECT_FALSE(r.resume_message.has_value()) << id;
    EXPECT_FALSE(r.params.has_value()) << id;
  }

  // The jobs stay and fire again, the skipping ones included.
  EXPECT_EQ(fire_at(at("2026-12-15T09:00:00Z")), 5u);
  EXPECT_EQ(launched().size(), 6u);
}

TEST_F(TodoSchedulerTest, LoadFromDbSkipsRefusedTextsAndLoadsTheRest) {
  const auto good = todo("good", "p");
  const auto bad = todo("bad", "p");
  const auto off = todo("off", "p");
  const auto deleted = todo("deleted", "p");
  const auto later = todo("later", "p");
  ASSERT_TRUE(db::update_todo_scheduler(*db_, good, true, "0 0 9 * * *"));
  ASSERT_TRUE(db::update_todo_scheduler(*db_, bad, true, "0 9 * * *"));
  ASSERT_TRUE(db::update_todo_scheduler(*db_, off, false, "0 0 9 * * *"));
  ASSERT_TRUE(db::update_todo_scheduler(*db_, deleted, true, "0 0 9 * * *"));
  ASSERT_TRUE(db::delete_todo(*db_, deleted));
  ASSERT_TRUE(db::update_todo_scheduler(*db_, later, true, "*/2 * * * * *"));

  EXPECT_FALSE(scheduler_->jobs().inited());
  ASSERT_TRUE(scheduler_->load_from_db());
  EXPECT_TRUE(scheduler_->job_id(good).has_value());
  EXPECT_FALSE(scheduler_->job_id(bad).has_value());
  EXPECT_FALSE(scheduler_->job_id(off).has_value());
  EXPECT_FALSE(scheduler_->job_id(deleted).has_value());
  EXPECT_TRUE(scheduler_->job_id(later).has_value()) << "a refused text does not end the load";
  EXPECT_EQ(scheduler_->job_count(), 2u);

  // Nothing fires before the start.
  EXPECT_EQ(fire_at(at("2026-12-14T09:00:00Z")), 0u);
  ASSERT_TRUE(scheduler_->start());
  EXPECT_EQ(fire_at(at("2026-12-14T09:00:02Z")), 1u);
}

TEST_F(TodoSchedulerTest, RacingChangesForOneTodoLeaveAtMostOneJob) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        if (rng() % 3 == 0)
          scheduler_->remove_task_for_todo(1);
        else
          (void)scheduler_->upsert_task(1, "0 0 9 * * *");
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(scheduler_->job_count(), scheduler_->job_id(1).has_value() ? 1u : 0u);
  ASSERT_TRUE(scheduler_->upsert_task(1, "0 0 9 * * *"));
  EXPECT_EQ(scheduler_->job_count(), 1u);
}

// Fires that come due while an earlier fire of the same todo still waits to be started are
// dropped; each todo keeps one waiting fire, and the next one waits again once it is taken up.
TEST_F(TodoSchedulerTest, AtMostOneFireOfATodoWaitsAndLaterOnesAreDropped) {
  const auto a = todo("A", "a");
  const auto b = todo("B", "b");
  ASSERT_TRUE(scheduler_->start());
  ASSERT_TRUE(scheduler_->upsert_task(a, "* * * * * *"));
  ASSERT_TRUE(scheduler_->upsert_task(b, "* * * * * *"));
  for (int s = 1; s <= 5; ++s) due_at(at("2026-12-14T08:00:00Z") + std::chrono::seconds(s));
  EXPECT_EQ(fires_.count(), 2u) << "one waiting fire per todo";
  EXPECT_EQ(fires_.run_all(), 2u);
  EXPECT_EQ(launched_todos(), (std::multiset<std::int64_t>{a, b}));

  due_at(at("2026-12-14T08:00:06Z"));
  due_at(at("2026-12-14T08:00:07Z"));
  EXPECT_EQ(fires_.run_all(), 2u);
  EXPECT_EQ(launched_todos(), (std::multiset<std::int64_t>{a, a, b, b}));
}

// During a pile-up, a switch-off or a change of a todo's schedule takes effect for every fire
// of it not yet started; the todos left alone start as before, and a changed schedule fires at
// its own times from then on.
TEST_F(TodoSchedulerTest, ASwitchOffOrChangeDropsEveryFireNotYetStarted) {
  const auto off = todo("off", "p");
  const auto changed = todo("changed", "p");
  const auto removed = todo("removed", "p");
  const auto kept = todo("kept", "p");
  ASSERT_TRUE(scheduler_->start());
  for (auto id : {off, changed, removed, kept}) ASSERT_TRUE(scheduler_->upsert_task(id, "* * * * * *"));
  for (int s = 1; s <= 3; ++s) due_at(at("2026-12-14T08:00:00Z") + std::chrono::seconds(s));
  ASSERT_EQ(fires_.count(), 4u);

  ASSERT_TRUE(scheduler_->apply_schedule(off, false, "* * * * * *"));
  ASSERT_TRUE(scheduler_->apply_schedule(changed, true, "*/10 * * * * *"));
  scheduler_->remove_task_for_todo(removed);
  fires_.run_all();
  EXPECT_EQ(launched_todos(), (std::multiset<std::int64_t>{kept}));

  for (int s = 4; s <= 10; ++s) {
    due_at(at("2026-12-14T08:00:00Z") + std::chrono::seconds(s));
    fires_.run_all();
  }
  EXPECT_EQ(launched_todos(), (std::multiset<std::int64_t>{kept, kept, kept, kept, kept, kept, kept, kept, changed}));
}

// A start already under way when the schedule is switched off is not undone, but the switch-off
// returns only once it is done: no run of the former schedule starts after the answer.
TEST_F(TodoSchedulerTest, ASwitchOffReturnsOnceTheStartUnderWayIsDone) {
  const auto a = todo("A", "a");
  ASSERT_TRUE(scheduler_->start());
  ASSERT_TRUE(scheduler_->upsert_task(a, "* * * * * *"));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  on_launch_ = [&] {
    entered.set_value();
    released.wait();
  };
  due_at(at("2026-12-14T08:00:01Z"));
  std::thread starter([&] { fires_.run_all(); });
  entered.get_future().wait();
  due_at(at("2026-12-14T08:00:02Z"));  // waits behind the start under way

  std::atomic<bool> answered{false};
  std::thread switcher([&] {
    scheduler_->remove_task_for_todo(a);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered) << "answered while a start of the schedule was still under way";
  release.set_value();
  starter.join();
  switcher.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(fires_.run_all(), 1u);
  EXPECT_EQ(launched().size(), 1u) << "the fire that waited is dropped";
}

}  // namespace zub::todo_scheduler_test
