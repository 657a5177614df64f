/*
 * Reads JSON-lines transcripts from one flat folder and folds each into a session summary named
 * after its file. Listing queues a job for each matching entry, while the detail lookup builds the
 * path directly from a checked id, so it needs no search. Both feed lines in file order to a
 * HermesFold; the lookup also hands it a message list to fill. A read that does not end with
 * ReadStatus::ok produces no session.
 */
#include "sessions/hermes.hpp"

#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "sessions/json_view.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace hermes_impl {

namespace fs = std::filesystem;

fs::path hermes_dir(const fs::path& home) { return home / ".hermes" / "sessions"; }

struct HermesFold {
  std::string project_path;
  std::optional<std::string> model, first_prompt, created_at, last_active_at;
  std::uint32_t message_count = 0;
  std::vector<SessionMessage>* messages = nullptr;  // the detail's list, when building one

  // Lines of other roles add no message, but their timestamps still count towards last_active_at.
  void add(const JsonView& line) {
    const JsonView* doc = &line;
    enum { kRole, kTs, kContent, kModel, kToolCalls, kCount };
    std::optional<JsonView> f[kCount];
    doc->get_many({"role", "timestamp", "content", "model", "tool_calls"}, f);
    std::optional<std::string> ts = text_of(f[kTs]);
    const bool user = f[kRole] && f[kRole]->string_equals("user");
    const bool assistant = f[kRole] && f[kRole]->string_equals("assistant");
    if (user || assistant) {
      std::string content = text_of(f[kContent]).value_or("");
      if (user && !first_prompt && !content.empty()) first_prompt = truncate_str(content, kFirstPromptChars);
      if (messages) {
        SessionMessage msg;
        msg.role = user ? "user" : "assistant";
        msg.content_preview = truncate_str(content, kPreviewChars);
        if (assistant) msg.model = model;  // the model known before this line
        msg.timestamp = ts;
        messages->push_back(std::move(msg));
      }
      ++message_count;
    }
    // Runs after the message was stored. If the first assistant line names "m1", its own message
    // has no model and the next assistant message gets "m1". A line without a model leaves the
    // field open for a later one, and once set it no longer changes.
    if (assistant && !model) model = text_of(f[kModel]);
    if (f[kRole] && f[kRole]->string_equals("session_meta")) created_at = ts;
    // The first user line that yields a non-empty cwd settles the path for the file. Within that
    // line the walk does not stop early, so the last string cwd among its calls wins. Arguments
    // must be a JSON object: get() finds nothing in a string that merely holds JSON.
    if (user && project_path.empty() && f[kToolCalls]) {
      f[kToolCalls]->for_each_element([&](const JsonView& call) {
        auto function = call.get("function");
        if (!function) return;
        auto arguments = function->get("arguments");
        if (!arguments) return;
        if (auto cwd = arguments->get("cwd"); cwd && cwd->is_string()) project_path = *cwd->as_string();
      });
    }
    // Last, because it moves ts, which the message and created_at copy above.
    if (ts) last_active_at = std::move(ts);
  }

  SessionInfo info(std::string session_id, std::uint64_t file_size) const {
    SessionInfo s;
    s.session_id = std::move(session_id);
    s.source = "hermes";
    s.project_path = project_path;
    s.status = "completed";
    s.executor = "hermes";
    s.model = model.value_or("-");
    s.message_count = message_count;
    s.first_prompt = first_prompt;
    s.created_at = created_at;
    s.last_active_at = last_active_at;
    s.file_size = file_size;
    return s;
  }
};

}  // namespace hermes_impl

using namespace hermes_impl;

bool is_hermes_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // Path separators are refused along with other characters, so an accepted id joined to the
  // folder names an entry directly inside it. Bytes of non-ASCII characters fail as well.
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void collect_hermes_jobs(const fs::path& home, std::vector<ScanJob>& jobs) {
  const fs::path root = hermes_dir(home);
  if (!path_exists(root)) return;
  auto entries = list_folder(root);
  if (!entries) return;
  for (auto& entry : *entries) {
    auto ext = file_extension(entry.name);
    if (!ext || *ext != "jsonl") continue;
    std::string id(strip_jsonl(decode_utf8_lossy(entry.name)));
    // Path and id are moved into the job, which may run after the entry list is gone.
    jobs.push_back([path = std::move(entry.path), id = std::move(id)]() -> std::optional<SessionInfo> {
      const std::uint64_t size = file_size_of(path);
      HermesFold fold;
      if (for_each_json_line(path, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok)
        return std::nullopt;
      return fold.info(id, size);
    });
  }
}

void scan_hermes(const fs::path& home, std::vector<SessionInfo>& out) {
  std::vector<ScanJob> jobs;
  collect_hermes_jobs(home, jobs);
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
}

std::optional<SessionDetail> get_hermes_detail(const fs::path& home, std::string_view id) {
  // Has to precede the path building below, which puts the id into a file name unchanged.
  if (!is_hermes_session_id(id)) return std::nullopt;
  const fs::path file = hermes_dir(home) / (std::string(id) + ".jsonl");
  if (!path_exists(file)) return std::nullopt;
  const std::uint64_t size = file_size_of(file);
  SessionDetail detail;
  HermesFold fold;
  // Set before reading, since add() stores messages only while this pointer is non-null.
  fold.messages = &detail.messages;
  if (for_each_json_line(file, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok) return std::nullopt;
  detail.info = fold.info(std::string(id), size);
  return detail;
}

}  // namespace zub::session
