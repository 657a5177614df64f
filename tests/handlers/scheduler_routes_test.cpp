// The scheduler routes through the route table, over an in-memory database and a scheduler on a
// manual clock: the job and the stored columns change together, refusals change neither, and
// the list shows the stored schedules.
#include <gtest/gtest.h>

#include <regex>

#include "common/broadcast.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "handlers/handler_test_support.hpp"
#include "handlers/routes.hpp"
#include "handlers/scheduler.hpp"
#include "support/scheduler_test_support.hpp"
#include "support/in_process_app.hpp"

namespace zub::scheduler_routes_test {

using handlers_test::call;
using handlers_test::data_of;
using handlers_test::error_envelope;

// Sends requests straight into the router, without a socket, and then looks at both places a
// schedule lives: the scheduler in state_ for the job, and the database, through the list route or
// get_todo, for the columns. SetUp creates the scheduler over the app's own database and puts it
// into the state before the routes are made from it. The clock starts at a fixed instant and no
// test moves it, so the tests are about registering jobs, not running them.
class SchedulerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument receives execution requests and drops them, so a fire would start no run.
    auto created = TodoScheduler::create(state_.db, clock_, fires_.spawn(), [](RunTodoExecutionRequest) {});
    ASSERT_TRUE(created);
    // Set before the routes are built, so the handlers find the scheduler whether or not
    // app_routes copies the state.
    state_.scheduler = *created;
    router_ = handlers::app_routes(state_);
  }

  // ASSERT_* cannot be used in a function that returns a value, so a failed creation is recorded
  // with EXPECT and reported to the caller as 0.
  std::int64_t todo(const std::string& title) {
    auto id = db::create_todo(*state_.db, title, "p");
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  http::Response put(std::int64_t id, const std::string& body) {
    return call(router_, "PUT", "/xyz/todos/" + std::to_string(id) + "/scheduler", body);
  }

  // Goes through the route, so it reflects what is stored, not which jobs the scheduler holds.
  std::vector<std::int64_t> listed_ids() {
    auto r = call(router_, "GET", "/xyz/scheduler/todos");
    EXPECT_EQ(r.status, 200);
    std::vector<std::int64_t> ids;
    for (const auto& t : data_of(r)) ids.push_back(t["id"].get<std::int64_t>());
    return ids;
  }

  // Members are destroyed in reverse order: app_, whose state holds the scheduler, goes before the
  // clock and the spawner that scheduler was created with.
  cron::ManualClock clock_{scheduler_test::at("2026-12-14T08:00:00Z")};
  scheduler_test::SpawnedFires fires_;
  test::InProcessApp app_;
  // A shorthand into app_, which therefore has to be declared first.
  handlers::AppState& state_ = app_.state;
  http::Router router_;
};

TEST_F(SchedulerRoutesTest, PutChangesTheJobAndTheStoredSchedule) {
  const auto id = todo("daily");
  auto set = put(id, R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *"})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto data = data_of(set);
  EXPECT_EQ(data["id"], id);
  EXPECT_EQ(data["scheduler_enabled"], true);
  EXPECT_EQ(data["scheduler_config"], "0 0 9 * * *");
  // The time of day follows from `0 0 9`; the date is left open and only its form is checked.
  EXPECT_TRUE(std::regex_match(data["scheduler_next_run_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT09:00:00\.000Z)")))
      << data["scheduler_next_run_at"];
  const auto job = state_.scheduler->job_id(id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(listed_ids(), std::vector<std::int64_t>{id});

  // The same schedule again: a new job in place of the old one.
  ASSERT_EQ(put(id, R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *"})").status, 200);
  // A different id shows that the job was replaced, and the count of one shows that the old job
  // did not stay beside it.
  EXPECT_NE(state_.scheduler->job_id(id), job);
  EXPECT_EQ(state_.scheduler->job_count(), 1u);

  // Enabled without a text, or switched off with any text: no job, the text stored as sent.
  struct Case {
    std::string body;
    // Held as JSON so that nullptr can stand for a stored null.
    nlohmann::json stored_config;
  };
  // A missing text and an explicit null both clear the text stored by the PUT before. With the
  // schedule switched off the text is not checked as cron, so "not a cron" is accepted and kept.
  const std::vector<Case> cases = {
      {R"({"scheduler_enabled":true})", nullptr},
      {R"({"scheduler_enabled":true,"scheduler_config":null})", nullptr},
      {R"({"scheduler_enabled":false,"scheduler_config":"not a cron"})", "not a cron"},
  };
  for (const auto& c : cases) {
    // Puts a job in place directly, so that its absence after the request shows the route removed
    // it.
    ASSERT_TRUE(state_.scheduler->upsert_task(id, "0 0 9 * * *"));
    auto r = put(id, c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    auto d = data_of(r);
    EXPECT_EQ(d["scheduler_config"], c.stored_config) << c.body;
    EXPECT_EQ(d["scheduler_next_run_at"], nullptr) << c.body;
    EXPECT_FALSE(state_.scheduler->job_id(id).has_value()) << c.body;
    EXPECT_EQ(state_.scheduler->job_count(), 0u) << c.body;
    EXPECT_TRUE(listed_ids().empty()) << c.body;
  }
}

TEST_F(SchedulerRoutesTest, RefusedRequestsChangeNeitherJobNorRow) {
  const auto id = todo("kept");
  ASSERT_EQ(put(id, R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *"})").status, 200);
  // The id is kept because even an identical job put in place of this one would have a new id and
  // so count as a change.
  const auto job = state_.scheduler->job_id(id);
  const std::string path = "/xyz/todos/" + std::to_string(id) + "/scheduler";

  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    int status;
    std::string expected;  // the whole body, or its beginning when it ends in "..."
  };
  // Three kinds of refusal: an unusable id in the path gives 400 in plain text, a bad body gives
  // 400 with code 40002, and a cron text the scheduler rejects gives 500 with code 50001. An empty
  // text is rejected where null would mean no schedule, and `0 9 * * *` fails because it has five
  // fields and lacks the seconds.
  const std::vector<Case> cases = {
      {"/xyz/todos/abc/scheduler", R"({"scheduler_enabled":false})", "application/json", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
      {path, R"({"scheduler_enabled":false})", "", 400, R"({"code":40002,"data":null,"message":"...)"},
      {path, R"({"scheduler_config":"0 0 10 * * *"})", "application/json", 400,
       R"({"code":40002,"data":null,"message":"Failed to deserialize the JSON body into the target type: )"
       R"(missing field `scheduler_enabled`...)"},
      {path, R"({"scheduler_enabled":"yes"})", "application/json", 400, R"({"code":40002,"data":null,"message":"...)"},
      {path, R"({"scheduler_enabled":true,"scheduler_config":""})", "application/json", 500,
       error_envelope(50001, "Failed to upsert scheduled task: Invalid cron expression '' for todo " +
                                 std::to_string(id) + ". AI must convert natural language to valid cron format.")},
      {path, R"({"scheduler_enabled":true,"scheduler_config":"0 9 * * *"})", "application/json", 500,
       error_envelope(50001, "Failed to upsert scheduled task: Invalid cron expression '0 9 * * *' for todo " +
                                 std::to_string(id) + ". AI must convert natural language to valid cron format.")},
  };
  for (const auto& c : cases) {
    auto r = call(router_, "PUT", c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.expected.ends_with("...")) {
      // Cuts off the three dots, leaving the beginning the body must have.
      const auto prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.expected);
    }
    EXPECT_EQ(state_.scheduler->job_id(id), job) << c.body;
    auto stored = db::get_todo(*state_.db, id);
    // Two checks in one: the query worked, and it found a row.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->scheduler_config.value_or(""), "0 0 9 * * *") << c.body;
    EXPECT_TRUE((*stored)->scheduler_enabled) << c.body;
  }
}

TEST_F(SchedulerRoutesTest, MissingTodosAreReportedAfterTheJobChanged) {
  const auto deleted = todo("deleted");
  ASSERT_TRUE(db::delete_todo(*state_.db, deleted));
  // The job is registered before the row is dealt with, so it exists even though the answer is
  // 404.
  auto r = put(deleted, R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_envelope(40001, "Not found"));
  EXPECT_TRUE(state_.scheduler->job_id(deleted).has_value());

  r = put(999, R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_envelope(50001, "None of the records are updated"));
  EXPECT_TRUE(state_.scheduler->job_id(999).has_value()) << "the job stays until removed";
}

TEST_F(SchedulerRoutesTest, ListShowsStoredSchedulesOfLiveTodos) {
  const auto unparsable = todo("unparsable");
  const auto deleted = todo("deleted");
  const auto plain = todo("plain");
  // Written straight to the database, past the route that would refuse this text, and without
  // creating a job.
  ASSERT_TRUE(db::update_todo_scheduler(*state_.db, unparsable, true, "every day"));
  ASSERT_TRUE(db::update_todo_scheduler(*state_.db, deleted, true, "0 0 9 * * *"));
  ASSERT_TRUE(db::delete_todo(*state_.db, deleted));
  (void)plain;

  auto r = call(router_, "GET", "/xyz/scheduler/todos");
  ASSERT_EQ(r.status, 200);
  auto data = data_of(r);
  ASSERT_EQ(data.size(), 1u) << r.body;
  EXPECT_EQ(data[0]["id"], unparsable);
  EXPECT_EQ(data[0]["scheduler_config"], "every day");
  // A text that cannot be parsed has no next run; the entry is still listed, with null in that
  // field.
  EXPECT_EQ(data[0]["scheduler_next_run_at"], nullptr);
  EXPECT_EQ(state_.scheduler->job_count(), 0u) << "the list is the stored schedules, not the jobs";
}

}  // namespace zub::scheduler_routes_test
