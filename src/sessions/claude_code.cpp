/*
 * Reads transcripts of one JSON value per line and folds each into one session record.
 * claude_line_metadata turns a line into a small record and ClaudeFold sums these up, for the
 * listing and the detail alike. The listing caches the fold per file; the detail reads afresh and
 * also collects messages and sub-agents. A session is active when its id is among the live-session
 * markers, which are read again for each listing or detail. The fold cache is the one state that
 * outlives a call, and the listing jobs share it.
 */
#include "sessions/claude_code.hpp"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace claude_code_impl {

namespace fs = std::filesystem;

fs::path projects_dir(const fs::path& home) { return home / ".claude" / "projects"; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The fold over the lines of one transcript, shared by the listing and the detail.
struct ClaudeFold {
  std::optional<std::string> created_at, last_active_at, model, git_branch, version, entrypoint, first_prompt;
  std::uint32_t message_count = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0;

  // Lines have to arrive in file order, as no timestamps are compared: created_at and first_prompt
  // keep the first value, while last_active_at, model, branch, version and entrypoint keep the
  // last.
  void add(const ClaudeLineMeta& m) {
    if (m.timestamp) {
      if (!created_at) created_at = m.timestamp;
      last_active_at = m.timestamp;
    }
    if (m.model) model = m.model;
    if (m.git_branch) git_branch = m.git_branch;
    if (m.version) version = m.version;
    if (m.entrypoint) entrypoint = m.entrypoint;
    // The first text from a user or queue line wins, even an empty one.
    if (m.text && !first_prompt) first_prompt = m.text;
    if (m.kind == "user" || m.kind == "assistant") ++message_count;
    if (m.input_tokens) input_tokens = saturating_add(input_tokens, *m.input_tokens);
    if (m.output_tokens) output_tokens = saturating_add(output_tokens, *m.output_tokens);
  }

  SessionInfo info(std::string session_id, std::string project_path, bool active, std::uint64_t file_size) const {
    SessionInfo s;
    s.session_id = std::move(session_id);
    s.source = "claude_code";
    s.project_path = std::move(project_path);
    s.status = active ? "active" : "completed";
    s.executor = entrypoint.value_or("unknown");
    s.model = model.value_or("-");
    s.git_branch = git_branch;
    s.message_count = message_count;
    s.total_input_tokens = input_tokens;
    s.total_output_tokens = output_tokens;
    if (first_prompt) s.first_prompt = truncate_str(*first_prompt, kFirstPromptChars);
    s.created_at = created_at;
    s.last_active_at = last_active_at;
    s.file_size = file_size;
    s.version = version;
    return s;
  }
};

SessionInfo list_one(const fs::path& file, const std::string& session_id, const std::string& project_path,
                     const std::set<std::string>& active) {
  // Transcripts are large and mostly unchanged between listings: each is folded once per version.
  static FileSummaryCache<ClaudeFold> cache;
  std::uint64_t size = 0;
  // Only what the transcript itself determines is cached. The active state can change while the
  // file does not, so it is added after the lookup.
  ClaudeFold fold = summarise_cached(cache, file, size, [&] {
    ClaudeFold f;
    ReadStatus status = for_each_json_line(file, [&](const JsonView& line) {
      if (auto meta = claude_line_metadata(line, !f.first_prompt.has_value())) f.add(*meta);
    });
    // A transcript that cannot be read as UTF-8 text counts as empty.
    if (status != ReadStatus::ok) f = ClaudeFold{};
    if (f.first_prompt) f.first_prompt = truncate_str(*f.first_prompt, kFirstPromptChars);  // all a listing shows
    return f;
  });
  return fold.info(session_id, project_path, active.count(session_id) > 0, size);
}

// The first project folder (listing order, any name) that holds "<id>.jsonl".
std::optional<fs::path> find_project_folder(const fs::path& home, std::string_view id) {
  auto entries = list_folder(projects_dir(home));
  if (!entries) return std::nullopt;
  const std::string file_name = std::string(id) + ".jsonl";
  for (const auto& entry : *entries) {
    if (path_exists(entry.path / file_name)) return entry.path;
  }
  return std::nullopt;
}

std::vector<SubAgentInfo> read_subagents(const fs::path& session_folder) {
  std::vector<SubAgentInfo> out;
  auto entries = list_folder(session_folder / "subagents");
  if (!entries) return out;
  for (const auto& entry : *entries) {
    auto ext = file_extension(entry.name);
    if (!ext || *ext != "json") continue;
    std::string_view stem = file_stem(entry.name);
    // The stem still carries the inner extension: "a1.meta.json" leaves "a1.meta". The size test
    // has to come first, since size() - 5 would wrap around for a shorter stem and substr would
    // throw.
    if (stem.size() < 5 || stem.substr(stem.size() - 5) != ".meta") continue;
    auto text = read_text_file(entry.path);
    if (!text) continue;
    auto doc = JsonView::parse(*text);
    if (!doc) continue;
    std::optional<JsonView> fields[2];
    doc->get_many({"agentType", "description"}, fields);
    SubAgentInfo agent;
    agent.agent_type = text_of(fields[0]).value_or("unknown");
    agent.description = text_of(fields[1]).value_or("");
    out.push_back(std::move(agent));
  }
  return out;
}

}  // namespace claude_code_impl

using namespace claude_code_impl;

std::string extract_text_content(const JsonView& value) {
  if (value.kind() == JsonKind::string) return value.as_string().value_or("");
  if (value.kind() != JsonKind::array) return {};
  std::string out;
  // A flag and not a test of out.empty(), so that an empty first text still gets its separator: an
  // empty text followed by "b" gives a newline and "b".
  bool first = true;
  value.for_each_element([&](const JsonView& element) {
    auto text = element.get("text");
    if (!text || !text->is_string()) return;
    if (!first) out += '\n';
    first = false;
    out += *text->as_string();
  });
  return out;
}

std::optional<ClaudeLineMeta> claude_line_metadata(const JsonView& line, bool want_text) {
  const JsonView* doc = &line;
  if (!doc->is_object()) return std::nullopt;
  // Indexes into f; their order has to match the key list passed to get_many below.
  enum { kType, kTimestamp, kBranch, kVersion, kEntry, kMessage, kOperation, kContent, kCount };
  std::optional<JsonView> f[kCount];
  doc->get_many({"type", "timestamp", "gitBranch", "version", "entrypoint", "message", "operation", "content"}, f);
  if (!f[kType] || !f[kType]->is_string()) return std::nullopt;
  ClaudeLineMeta m;
  if (f[kType]->string_equals("user")) {
    m.kind = "user";
    m.timestamp = text_of(f[kTimestamp]);
    m.git_branch = text_of(f[kBranch]);
    m.version = text_of(f[kVersion]);
    m.entrypoint = text_of(f[kEntry]);
    // A user line without a message or content still counts and only its text stays unset. Content
    // that holds no text gives an empty text, which is not the same as unset.
    if (want_text && f[kMessage]) {
      if (auto content = f[kMessage]->get("content")) m.text = extract_text_content(*content);
    }
    return m;
  }
  if (f[kType]->string_equals("assistant")) {
    // An assistant line without a message is dropped whole, so its timestamp does not move
    // last_active_at.
    if (!f[kMessage]) return std::nullopt;
    m.kind = "assistant";
    m.timestamp = text_of(f[kTimestamp]);
    std::optional<JsonView> msg[2];
    f[kMessage]->get_many({"model", "usage"}, msg);
    m.model = text_of(msg[0]);
    if (msg[1]) {
      std::optional<JsonView> usage[2];
      msg[1]->get_many({"input_tokens", "output_tokens"}, usage);
      if (usage[0]) m.input_tokens = usage[0]->as_u64();
      if (usage[1]) m.output_tokens = usage[1]->as_u64();
    }
    return m;
  }
  if (f[kType]->string_equals("queue-operation")) {
    // Other queue operations yield nothing, not even a timestamp for the fold.
    if (!f[kOperation] || !f[kOperation]->string_equals("enqueue")) return std::nullopt;
    m.kind = "queue";
    m.timestamp = text_of(f[kTimestamp]);
    // This text can become the first prompt of the session, though a queue line is not counted as
    // a message.
    if (want_text) m.text = text_of(f[kContent]);
    return m;
  }
  return std::nullopt;
}

// Hyphens inside a folder name turn into slashes as well: "-srv-my-app" gives "/srv/my/app". The
// result is a label and not a path to open; the files are reached through the folder entry itself.
std::string decode_project_path(std::string_view folder_name) {
  if (!folder_name.empty() && folder_name.front() == '-') folder_name.remove_prefix(1);
  std::string out = "/";
  for (char c : folder_name) out += c == '-' ? '/' : c;
  return out;
}

// A missing folder gives an empty set, so every session then shows as completed. A marker that
// cannot be read or parsed, or has no text under "sessionId", is skipped.
std::set<std::string> collect_claude_active_sessions(const fs::path& home) {
  std::set<std::string> ids;
  auto entries = list_folder(home / ".claude" / "sessions");
  if (!entries) return ids;
  for (const auto& entry : *entries) {
    auto text = read_text_file(entry.path);
    if (!text) continue;
    auto doc = JsonView::parse(*text);
    if (!doc) continue;
    auto id = doc->get("sessionId");
    if (id && id->is_string()) ids.insert(*id->as_string());
  }
  return ids;
}

void collect_claude_code_jobs(const fs::path& home, std::vector<ScanJob>& jobs) {
  // Read once and shared by the jobs, so one listing judges every session by the same set. The
  // shared_ptr keeps the set alive after this function returns, which is when the jobs run.
  auto active = std::make_shared<const std::set<std::string>>(collect_claude_active_sessions(home));
  const fs::path root = projects_dir(home);
  if (!path_exists(root)) return;
  auto projects = list_folder(root);
  if (!projects) return;
  for (const auto& project : *projects) {
    if (!entry_is_folder(project)) continue;
    if (project.name.starts_with('.') || project.name == "memory") continue;
    auto files = list_folder(project.path);
    if (!files) continue;
    auto project_path = std::make_shared<const std::string>(decode_project_path(decode_utf8_lossy(project.name)));
    for (const auto& file : *files) {
      auto ext = file_extension(file.name);
      if (!ext || *ext != "jsonl") continue;
      std::string_view stem = file_stem(file.name);
      // A transcript whose name is not UTF-8 is still listed, under an empty id.
      std::string session_id = is_valid_utf8(stem) ? std::string(stem) : std::string();
      jobs.push_back(
          [path = file.path, session_id = std::move(session_id), project_path, active]() -> std::optional<SessionInfo> {
            return list_one(path, session_id, *project_path, *active);
          });
    }
  }
}

void scan_claude_code(const fs::path& home, std::vector<SessionInfo>& out) {
  std::vector<ScanJob> jobs;
  collect_claude_code_jobs(home, jobs);
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
}

std::optional<SessionDetail> get_claude_detail(const fs::path& home, std::string_view id) {
  auto project = find_project_folder(home, id);
  if (!project) return std::nullopt;
  const fs::path file = *project / (std::string(id) + ".jsonl");
  ClaudeFold fold;
  SessionDetail detail;
  ReadStatus status = for_each_json_line(file, [&](const JsonView& line) {
    // Text is wanted from every line here, since the messages show previews and not just the first
    // prompt.
    auto meta = claude_line_metadata(line, true);
    if (!meta) return;
    // Folding comes before the kind test, so queue lines still shape the times and the first
    // prompt although they give no message.
    fold.add(*meta);
    if (meta->kind != "user" && meta->kind != "assistant") return;
    SessionMessage msg;
    msg.role = meta->kind;
    // Stays empty for assistant lines, for which claude_line_metadata sets no text.
    msg.content_preview = meta->text ? truncate_str(*meta->text, kPreviewChars) : std::string();
    msg.model = meta->model;
    msg.input_tokens = meta->input_tokens;
    msg.output_tokens = meta->output_tokens;
    msg.timestamp = meta->timestamp;
    detail.messages.push_back(std::move(msg));
  });
  // Messages gathered before a failed read are dropped with the detail, so no partial session is
  // returned. The listing instead keeps such a transcript as a session with an empty fold.
  if (status != ReadStatus::ok) return std::nullopt;
  const std::uint64_t size = file_size_of(file);
  const auto active = collect_claude_active_sessions(home);
  detail.subagents = read_subagents(*project / std::string(id));
  detail.info = fold.info(std::string(id), decode_project_path(decode_utf8_lossy(project->filename().native())),
                          active.count(std::string(id)) > 0, size);
  detail.info.subagent_count = static_cast<std::uint32_t>(detail.subagents.size());
  return detail;
}

bool delete_claude_session(const fs::path& home, std::string_view id) {
  auto project = find_project_folder(home, id);
  if (!project) return false;
  // A file is unlinked (a folder of that name stays, as a file removal leaves it).
  ::unlink((*project / (std::string(id) + ".jsonl")).c_str());
  // The id becomes a path component that may be removed recursively, so the precondition that it
  // is a plain file name has to hold before this point.
  const fs::path folder = *project / std::string(id);
  std::error_code ec;
  // symlink_status looks at the entry itself and not at a link's target, so a linked folder takes
  // the second branch and remove_all does not start from it. The overloads taking ec report file
  // system errors there instead of throwing.
  const auto own = fs::symlink_status(folder, ec);
  if (fs::is_directory(own)) {
    fs::remove_all(folder, ec);
  } else if (fs::is_symlink(own) && is_folder(folder)) {
    ::unlink(folder.c_str());  // a link to a folder: the link goes, what it points to stays
  }
  return true;
}

}  // namespace zub::session
