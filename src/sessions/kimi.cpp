/*
 * Reads Kimi sessions in two ways that share one fold, KimiFold, so a listing and a detail work
 * out their fields by the same rules. For a listing, collect_kimi_jobs walks project and session
 * folders and queues one job per session folder, and scan_kimi runs the jobs in parallel and keeps
 * those that gave a session. For a detail, get_kimi_detail looks for the id in project after
 * project and folds the file with a message list attached. In both, the lines must all be added
 * before info() is called.
 */
#include "sessions/kimi.hpp"

#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "sessions/json_view.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace kimi_impl {

namespace fs = std::filesystem;

fs::path kimi_dir(const fs::path& home) { return home / ".kimi" / "sessions"; }

// The "custom_title" text of the session folder's "state.json", if any.
std::optional<std::string> read_title(const fs::path& session_folder) {
  // Each failure here ends in none, so an absent or malformed "state.json" costs a session its
  // title but not its place in the listing.
  auto text = read_text_file(session_folder / "state.json");
  if (!text) return std::nullopt;
  auto doc = JsonView::parse(*text);
  if (!doc) return std::nullopt;
  return text_of(doc->get("custom_title"));
}

// Running summary of one transcript, fed in file order. The first usable prompt, model and
// timestamp stick, while last_active_at is overwritten each time; timestamps are never compared.
struct KimiFold {
  std::optional<std::string> model, first_prompt, created_at, last_active_at;
  std::uint32_t message_count = 0;
  std::vector<SessionMessage>* messages = nullptr;  // the detail's list, when building one

  void add(const JsonView& line) {
    const JsonView* doc = &line;
    enum { kRole, kTs, kContent, kModel, kCount };
    std::optional<JsonView> f[kCount];
    // The results land in f in the order of the keys, so this list and the enum above must change
    // together.
    doc->get_many({"role", "timestamp", "content", "model"}, f);
    std::optional<std::string> ts = text_of(f[kTs]);
    const bool user = f[kRole] && f[kRole]->string_equals("user");
    const bool assistant = f[kRole] && f[kRole]->string_equals("assistant");
    if (user || assistant) {
      std::string content = text_of(f[kContent]).value_or("");
      // Empty content does not take the slot, so a later user line can still supply the prompt.
      if (user && !first_prompt && !content.empty()) first_prompt = truncate_str(content, kFirstPromptChars);
      if (assistant && !model) model = text_of(f[kModel]);
      if (messages) {
        SessionMessage msg;
        msg.role = user ? "user" : "assistant";
        msg.content_preview = truncate_str(content, kPreviewChars);
        if (assistant) msg.model = model;  // including a model named on this very line
        msg.timestamp = ts;
        messages->push_back(std::move(msg));
      }
      ++message_count;
    }
    // Lines of other roles count here too: a "system" line at T1 and a user line at T2 give
    // created_at T1, last_active_at T2 and a message_count of 1.
    if (ts) {
      if (!created_at) created_at = ts;
      last_active_at = std::move(ts);
    }
  }

  SessionInfo info(std::string session_id, std::string project, std::optional<std::string> title,
                   std::uint64_t file_size) const {
    SessionInfo s;
    s.session_id = std::move(session_id);
    s.source = "kimi";
    s.project_path = std::move(project);
    s.status = "completed";
    s.executor = "kimi";
    s.model = model.value_or("-");
    s.message_count = message_count;
    // The title is only a fallback for a session without a usable prompt, and is not shortened.
    s.first_prompt = first_prompt ? first_prompt : std::move(title);
    s.created_at = created_at;
    s.last_active_at = last_active_at;
    s.file_size = file_size;
    return s;
  }
};

}  // namespace kimi_impl

using namespace kimi_impl;

void collect_kimi_jobs(const fs::path& home, std::vector<ScanJob>& jobs) {
  const fs::path root = kimi_dir(home);
  if (!path_exists(root)) return;
  auto projects = list_folder(root);
  if (!projects) return;
  for (const auto& project : *projects) {
    if (!entry_is_folder(project)) continue;
    auto sessions = list_folder(project.path);
    if (!sessions) continue;
    std::string project_name = decode_utf8_lossy(project.name);
    for (const auto& session : *sessions) {
      if (!entry_is_folder(session)) continue;
      // The captures are copies because the job runs after these loop variables are gone.
      jobs.push_back(
          [folder = session.path, id = decode_utf8_lossy(session.name), project_name]() -> std::optional<SessionInfo> {
            const fs::path context = folder / "context.jsonl";
            if (!path_exists(context)) return std::nullopt;
            const std::uint64_t size = file_size_of(context);
            KimiFold fold;
            // A read failure or a line that is not UTF-8 drops the whole session instead of
            // listing a partial one.
            if (for_each_json_line(context, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok) {
              return std::nullopt;
            }
            return fold.info(id, project_name, read_title(folder), size);
          });
    }
  }
}

void scan_kimi(const fs::path& home, std::vector<SessionInfo>& out) {
  std::vector<ScanJob> jobs;
  collect_kimi_jobs(home, jobs);
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
}

std::optional<SessionDetail> get_kimi_detail(const fs::path& home, std::string_view id) {
  auto projects = list_folder(kimi_dir(home));
  if (!projects) return std::nullopt;
  for (const auto& project : *projects) {
    const fs::path folder = project.path / std::string(id);
    const fs::path context = folder / "context.jsonl";
    if (!path_exists(context)) continue;
    SessionDetail detail;
    KimiFold fold;
    // The fold writes straight into detail, which must stay in place until the reading ends.
    fold.messages = &detail.messages;
    // A failed read ends the search: later projects with the same id are not tried.
    if (for_each_json_line(context, [&](const JsonView& line) { fold.add(line); }) != ReadStatus::ok) {
      return std::nullopt;
    }
    detail.info =
        fold.info(std::string(id), decode_utf8_lossy(project.name), read_title(folder), file_size_of(context));
    return detail;
  }
  return std::nullopt;
}

}  // namespace zub::session
