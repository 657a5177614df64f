// Fixtures shared by the command-line tests: sample answers.
#pragma once

#include <cstdint>
#include <string>

namespace zub::cli_test {

// Callers must pass a status without quotes or backslashes, because it is spliced into the JSON
// unescaped. The logs field is a string holding JSON text, "[]", and not an array.
inline std::string execution_record_json(std::int64_t id, std::int64_t todo_id, const std::string& status) {
  return R"({"id":)" + std::to_string(id) + R"(,"todo_id":)" + std::to_string(todo_id) + R"(,"status":")" + status +
         R"(","command":"","stdout":"","stderr":"","logs":"[]","result":null,"started_at":"s","finished_at":null,)"
         R"("usage":null,"executor":null,"model":null})";
}

// The trailing "extra" key checks that unknown fields are tolerated. The cost is the integer 2 on
// purpose: a test expects it printed as 2.0, which shows the value passes through a floating-point
// field.
inline std::string dashboard_stats_json() {
  return R"({"total_todos":1,"pending_todos":0,"running_todos":0,"completed_todos":0,"failed_todos":0,)"
         R"("total_tags":0,"scheduled_todos":0,"total_executions":0,"success_executions":0,"failed_executions":0,)"
         R"("total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,)"
         R"("total_cache_creation_tokens":0,"total_cost_usd":2,"avg_duration_ms":1200,"executor_distribution":[],)"
         R"("tag_distribution":[],"model_distribution":[],"daily_executions":[],"daily_token_stats":[],)"
         R"("recent_executions":[],"trigger_type_distribution":[],"executor_duration_stats":[],)"
         R"("model_cache_stats":[],"extra":1})";
}

}  // namespace zub::cli_test
