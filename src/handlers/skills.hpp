// The skill routes under "/xyz/skills": every agent's skills, their comparison, one skill's
// content, sync between agents, ZIP export and import, and the invocation log. Plain request-
// to-response functions over src/skills and the shared database; they block on files and the
// database, so they run on the server's worker pool. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "db/skill_invocation.hpp"
#include "http/app_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "handlers/app_state.hpp"
#include "skills/import.hpp"
#include "skills/listing.hpp"
#include "skills/sync.hpp"

namespace zub::handlers {

// The query of the content and export routes: both keys required, each once.
struct SkillQuery {
  std::string executor;
  std::string skill_name;

  bool operator==(const SkillQuery&) const = default;
};

// The query of GET /xyz/skills/invocations; every key optional.
struct InvocationQuery {
  std::optional<std::string> executor;
  std::optional<std::string> skill_name;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;

  bool operator==(const InvocationQuery&) const = default;
};

// The body of POST /xyz/skills/invocations.
struct RecordInvocationRequest {
  std::string skill_name;
  std::string executor;
  std::int64_t todo_id = 0;
  std::string status;
  std::optional<std::int64_t> duration_ms;
};

struct PaginatedInvocations {
  std::vector<db::SkillInvocation> items;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t limit = 20;
};

// Query readers: values percent-decoded, invalid UTF-8 replaced by U+FFFD, unknown keys
// ignored. The error is the text put after "Failed to deserialize query string: "
// ("missing field `executor`", "duplicate field `page`", "page: invalid digit found in string",
// "flatten: provided string was not `true` or `false`").
Expected<SkillQuery, std::string> parse_skill_query(std::string_view query);
Expected<skills::ImportRequest, std::string> parse_import_query(std::string_view query);
Expected<InvocationQuery, std::string> parse_invocation_query(std::string_view query);

// page > 1 kept, else 1; limit 20 when absent, else clamped to 1..100; offset (page − 1) × limit
// saturating.
struct PageWindow {
  std::int64_t page;
  std::int64_t limit;
  std::int64_t offset;
};
PageWindow invocation_window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit);

namespace skills_routes {

Expected<std::vector<skills::ExecutorSkills>, http::AppError> list_skills();
Expected<std::vector<skills::SkillComparison>, http::AppError> compare_skills();
Expected<skills::SkillContentResponse, http::AppError> get_skill_content(const SkillQuery& query);
Expected<std::string, http::AppError> sync_skill(const skills::SyncRequest& body);
// The archive as "application/octet-stream" without a file name, or the error's envelope.
http::Response export_skill(const SkillQuery& query);
Expected<skills::ImportResult, http::AppError> import_skill(const skills::ImportRequest& query, std::string_view body);
Expected<std::int64_t, http::AppError> record_invocation(const AppState& state, const RecordInvocationRequest& body);
Expected<PaginatedInvocations, http::AppError> list_invocations(const AppState& state, const InvocationQuery& query);

}  // namespace skills_routes

void add_skills_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::RecordInvocationRequest> {
  using T = zub::handlers::RecordInvocationRequest;
  static constexpr std::string_view name = "RecordInvocationRequest";
  static constexpr auto fields = std::make_tuple(field("skill_name", &T::skill_name), field("executor", &T::executor),
                                                 field("todo_id", &T::todo_id), field("status", &T::status),
                                                 field("duration_ms", &T::duration_ms));
};

template <>
struct zub::json::Describe<zub::handlers::PaginatedInvocations> {
  using T = zub::handlers::PaginatedInvocations;
  static constexpr std::string_view name = "PaginatedInvocations";
  static constexpr auto fields = std::make_tuple(field("items", &T::items), field("total", &T::total),
                                                 field("page", &T::page), field("limit", &T::limit));
};
