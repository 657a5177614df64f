/*
 * Walks three folder levels below a root for rollout logs and folds each log, line by line, into a
 * session summary. Listing makes one job per file found; the job reads the file through a
 * CodexFold and returns a SessionInfo. The detail search instead probes files one at a time in
 * walk order and, on a match, reads that file again with the fold also pointed at a message list.
 * Both routes thus derive the summary by the same code. A read that does not end with
 * ReadStatus::ok yields no session rather than a partial one.
 */
#include "sessions/codex.hpp"

#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "sessions/json_view.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace codex_impl {

namespace fs = std::filesystem;

struct RolloutFile {
  fs::path path;
  std::string name;  // as UTF-8 text, invalid bytes replaced
};

bool is_rollout_name(std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); }

// The rollout files in walk order; none when the sessions folder is missing or unlistable.
std::optional<std::vector<RolloutFile>> rollout_files(const fs::path& home) {
  const fs::path root = home / ".codex" / "sessions";
  auto root_id = folder_id(root);
  if (!root_id) return std::nullopt;
  auto years = list_folder(root);
  if (!years) return std::nullopt;
  std::vector<RolloutFile> out;
  // Holds the ids from the root down to the folder being walked, with a push and a pop around each
  // level. A link back to one of these is refused, while the same folder reached through two
  // siblings is walked both times.
  std::vector<FolderId> ancestors{*root_id};
  // The entries of a folder below the current path; none for a non-folder, a folder that cannot
  // be listed, or one already on the path (a link loop).
  auto descend = [&](const DirEntry& entry, FolderId& id_out) -> std::optional<std::vector<DirEntry>> {
    if (!entry_is_folder(entry)) return std::nullopt;
    auto id = folder_id(entry.path);
    if (!id) return std::nullopt;
    for (const auto& a : ancestors) {
      if (a == *id) return std::nullopt;
    }
    // Set before the listing is tried, so it may be filled even when the result is none. Callers
    // push it only after checking the result; pushing earlier would leave a stale ancestor behind
    // on `continue`.
    id_out = *id;
    return list_folder(entry.path);
  };
  for (const auto& year : *years) {
    FolderId year_id;
    auto months = descend(year, year_id);
    if (!months) continue;
    ancestors.push_back(year_id);
    for (const auto& month : *months) {
      FolderId month_id;
      auto days = descend(month, month_id);
      if (!days) continue;
      ancestors.push_back(month_id);
      for (const auto& day : *days) {
        FolderId day_id;
        auto files = descend(day, day_id);
        if (!files) continue;
        for (const auto& file : *files) {
          std::string name = decode_utf8_lossy(file.name);
          // The name is tested first, so the file check runs only for names that fit.
          if (!is_rollout_name(name) || !is_plain_file(file.path)) continue;
          out.push_back(RolloutFile{file.path, std::move(name)});
        }
      }
      ancestors.pop_back();
    }
    ancestors.pop_back();
  }
  return out;
}

// Running state of one file. Lines must be added in file order, because "first" and "last" here
// mean position in the file; timestamps are never compared.
struct CodexFold {
  std::string id, cwd, cli_version, model;  // model: "" before any meta line
  std::optional<std::string> created_at, last_active_at, first_prompt;
  std::uint32_t message_count = 0;
  std::vector<SessionMessage>* messages = nullptr;  // the detail's list, when building one

  void add(const JsonView& line) {
    const JsonView* doc = &line;
    enum { kTs, kType, kPayload, kCount };
    std::optional<JsonView> f[kCount];
    doc->get_many({"timestamp", "type", "payload"}, f);
    std::optional<std::string> ts = text_of(f[kTs]);
    // A later meta line replaces the values of an earlier one, and a key missing from its payload
    // resets that field ("openai" for the model). Without a payload only created_at changes, and
    // it becomes none if the line has no timestamp.
    if (f[kType] && f[kType]->string_equals("session_meta")) {
      if (f[kPayload]) {
        std::optional<JsonView> p[4];
        f[kPayload]->get_many({"id", "cwd", "cli_version", "model_provider"}, p);
        id = text_of(p[0]).value_or("");
        cwd = text_of(p[1]).value_or("");
        cli_version = text_of(p[2]).value_or("");
        model = text_of(p[3]).value_or("openai");
      }
      created_at = ts;
    }
    if (f[kType] && f[kType]->string_equals("event_msg") && f[kPayload]) {
      std::optional<JsonView> p[2];
      f[kPayload]->get_many({"type", "message"}, p);
      if (p[0] && p[0]->string_equals("message")) {
        std::optional<JsonView> m[2];
        // Without a "message" object both slots stay empty; the line still counts, with an empty
        // role and preview.
        if (p[1]) p[1]->get_many({"role", "content"}, m);
        const bool is_user = m[0] && m[0]->string_equals("user");
        // An empty or non-string content leaves first_prompt unset, so a later user message can
        // still supply it.
        if (!first_prompt && is_user && m[1] && m[1]->is_string()) {
          std::string content = *m[1]->as_string();
          if (!content.empty()) first_prompt = truncate_str(content, kFirstPromptChars);
        }
        ++message_count;
        if (messages) {
          SessionMessage msg;
          msg.role = text_of(m[0]).value_or("");
          msg.content_preview = truncate_str(text_of(m[1]).value_or(""), kPreviewChars);
          // Uses the model known at this point of the file, so an assistant message ahead of the
          // meta line gets an empty one.
          if (msg.role == "assistant") msg.model = model;
          msg.timestamp = ts;
          messages->push_back(std::move(msg));
        }
      }
    }
    // Must stay last, since it moves ts away after created_at and the message have copied it. A
    // line of any type moves the time on; one without a timestamp keeps the earlier value.
    if (ts) last_active_at = std::move(ts);
  }

  SessionInfo info(std::string session_id, std::uint64_t file_size) const {
    SessionInfo s;
    s.session_id = std::move(session_id);
    s.source = "codex";
    s.project_path = cwd;
    s.status = "completed";
    s.executor = "codex";
    s.model = model;
    s.message_count = message_count;
    s.first_prompt = first_prompt;
    s.created_at = created_at;
    s.last_active_at = last_active_at;
    s.file_size = file_size;
    if (!cli_version.empty()) s.version = cli_version;
    return s;
  }
};

std::optional<SessionInfo> list_one(const RolloutFile& file) {
  const std::uint64_t size = file_size_of(file.path);
  CodexFold fold;
  if (for_each_json_line(file.path, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok)
    return std::nullopt;
  // Without an id from the file, the name serves as the id, which probe can match again through
  // its file name test.
  std::string session_id = fold.id.empty() ? std::string(strip_jsonl(file.name)) : fold.id;
  return fold.info(std::move(session_id), size);
}

// How a file in the detail search turns out.
enum class Probe { match, no_match, stop };

Probe probe(const RolloutFile& file, std::string_view id) {
  LineReader reader(file.path);
  auto first = reader.next();
  if (!first) return Probe::stop;  // unreadable, not UTF-8 or empty
  auto doc = JsonView::parse(*first);
  if (!doc) return Probe::stop;
  std::string first_id;
  if (auto payload = doc->get("payload")) {
    if (auto pid = payload->get("id")) first_id = pid->as_string().value_or("");
  }
  // Reads on to the end because status() must cover the whole file: a failure after a matching
  // first line still gives stop.
  while (reader.next()) {
  }
  if (reader.status() != ReadStatus::ok) return Probe::stop;
  if (first_id == id || file.name.find(id) != std::string::npos) return Probe::match;
  return Probe::no_match;
}

}  // namespace codex_impl

using namespace codex_impl;

void collect_codex_jobs(const fs::path& home, std::vector<ScanJob>& jobs) {
  auto files = rollout_files(home);
  if (!files) return;
  for (auto& file : *files) {
    // The job owns its RolloutFile, as the vector it came from is gone when this function returns.
    jobs.push_back([file = std::move(file)]() { return list_one(file); });
  }
}

void scan_codex(const fs::path& home, std::vector<SessionInfo>& out) {
  std::vector<ScanJob> jobs;
  collect_codex_jobs(home, jobs);
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
}

std::optional<SessionDetail> get_codex_detail(const fs::path& home, std::string_view id) {
  auto files = rollout_files(home);
  if (!files) return std::nullopt;
  for (const auto& file : *files) {
    Probe p = probe(file, id);
    if (p == Probe::stop) return std::nullopt;
    if (p == Probe::no_match) continue;
    SessionDetail detail;
    CodexFold fold;
    // Has to be set before the first add, or the messages of earlier lines would be counted but
    // not stored.
    fold.messages = &detail.messages;
    const std::uint64_t size = file_size_of(file.path);
    if (for_each_json_line(file.path, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok) {
      return std::nullopt;
    }
    // Carries the id that was asked for, which may be just a part of the file name, and not
    // fold.id.
    detail.info = fold.info(std::string(id), size);
    return detail;
  }
  return std::nullopt;
}

}  // namespace zub::session
