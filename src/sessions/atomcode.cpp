/*
 * Turns stored JSON documents into session records, either for a listing or for the detail of one
 * session. Both paths start from documents(), which walks the folders. The listing wraps each
 * document in a job that parses it independently, while the detail reads documents one after
 * another until an id matches. read_fields and base_info serve both paths, so the common fields
 * are derived alike. Nothing is kept between calls.
 */
#include "sessions/atomcode.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/utf8.hpp"
#include "sessions/json_view.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace atomcode_impl {

namespace fs = std::filesystem;

// 9999-12-31T23:59:59Z.
constexpr std::uint64_t kLastSecond = 253402300799ull;

struct Document {
  fs::path path;
  std::string stem;  // as UTF-8 text, invalid bytes replaced
};

// The session documents in walk order; none when the sessions folder is missing or unlistable.
std::optional<std::vector<Document>> documents(const fs::path& home) {
  const fs::path root = home / ".atomcode" / "sessions";
  if (!path_exists(root)) return std::nullopt;
  auto folders = list_folder(root);
  if (!folders) return std::nullopt;
  std::vector<Document> out;
  for (const auto& folder : *folders) {
    // Only documents one folder below the root count; a JSON file lying directly in the root is
    // passed over.
    if (!entry_is_folder(folder)) continue;
    auto files = list_folder(folder.path);
    if (!files) continue;
    for (const auto& file : *files) {
      auto ext = file_extension(file.name);
      if (!ext || *ext != "json") continue;
      out.push_back(Document{file.path, decode_utf8_lossy(file_stem(file.name))});
    }
  }
  return out;
}

// The "content" → "Text" text of a message element.
std::optional<std::string> message_text(const JsonView& element) {
  auto content = element.get("content");
  if (!content) return std::nullopt;
  return text_of(content->get("Text"));
}

// Indexes into the array that read_fields fills; their order has to match the key list there, and
// kFieldCount sizes the arrays.
enum { kId, kDir, kCreated, kMessages, kFieldCount };

void read_fields(const JsonView& doc, std::optional<JsonView>* f) {
  doc.get_many({"id", "working_dir", "created_at", "messages"}, f);
}

// `listing` matters only for a created_at number that atomcode_time rejects: a listing then stores
// an empty text, a detail leaves the field unset. A missing created_at leaves it unset in both.
SessionInfo base_info(const std::optional<JsonView>* f, std::string session_id, std::uint64_t file_size, bool listing) {
  SessionInfo s;
  s.session_id = std::move(session_id);
  s.source = "atomcode";
  s.project_path = text_of(f[kDir]).value_or("");
  s.status = "completed";
  s.executor = "atomcode";
  s.model = "-";
  if (f[kCreated]) {
    if (auto secs = f[kCreated]->as_u64()) {
      auto text = atomcode_time(*secs);
      if (text)
        s.created_at = std::move(text);
      else if (listing)
        s.created_at = std::string();
    }
  }
  // The activity time repeats the creation time, so sorting by last activity orders these sessions
  // by creation.
  s.last_active_at = s.created_at;
  s.message_count = f[kMessages] ? static_cast<std::uint32_t>(f[kMessages]->array_size()) : 0;
  s.file_size = file_size;
  return s;
}

std::optional<SessionInfo> list_one(const Document& doc_file) {
  auto text = read_text_file(doc_file.path);
  if (!text) return std::nullopt;
  auto doc = JsonView::parse(*text);
  if (!doc) return std::nullopt;
  std::optional<JsonView> f[kFieldCount];
  read_fields(*doc, f);
  std::string id = text_of(f[kId]).value_or("");
  if (id.empty()) id = doc_file.stem;
  SessionInfo s = base_info(f, std::move(id), file_size_of(doc_file.path), true);
  if (f[kMessages] && f[kMessages]->is_array()) {
    bool first = true;
    f[kMessages]->for_each_element([&](const JsonView& element) {
      // Only the first element is looked at: if it has no text, first_prompt stays unset even when
      // later elements have one.
      if (!first) return;
      first = false;
      if (auto t = message_text(element)) s.first_prompt = truncate_str(*t, kFirstPromptChars);
    });
  }
  return s;
}

}  // namespace atomcode_impl

using namespace atomcode_impl;

std::optional<std::string> atomcode_time(std::uint64_t seconds) {
  // Keeps the year within four digits, so that the result has a fixed width and sorts by time when
  // compared byte by byte.
  if (seconds > kLastSecond) return std::nullopt;
  // Days to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March, so a leap day is the
  // last day of its year. For 951782400 seconds: days 11016, z 730484, era 4, doe 146096, yoe 399,
  // doy 365, mp 11, d 29, m 2, y 1999 + 1, giving 2000-02-29.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

void collect_atomcode_jobs(const fs::path& home, std::vector<ScanJob>& jobs) {
  auto docs = documents(home);
  if (!docs) return;
  for (auto& doc : *docs) {
    // The job owns its document, because docs is gone by the time the jobs run.
    jobs.push_back([doc = std::move(doc)]() { return list_one(doc); });
  }
}

void scan_atomcode(const fs::path& home, std::vector<SessionInfo>& out) {
  std::vector<ScanJob> jobs;
  collect_atomcode_jobs(home, jobs);
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
}

std::optional<SessionDetail> get_atomcode_detail(const fs::path& home, std::string_view id) {
  auto docs = documents(home);
  if (!docs) return std::nullopt;
  for (const auto& doc_file : *docs) {
    auto text = read_text_file(doc_file.path);
    if (!text) return std::nullopt;
    auto doc = JsonView::parse(*text);
    if (!doc) return std::nullopt;
    std::optional<JsonView> f[kFieldCount];
    read_fields(*doc, f);
    const std::string own_id = text_of(f[kId]).value_or("");
    // The stem rule mirrors list_one; change both together, or an id taken from the listing stops
    // resolving.
    const bool match = own_id.empty() ? doc_file.stem == id : own_id == id;
    if (!match) continue;
    SessionDetail detail;
    detail.info = base_info(f, std::string(id), file_size_of(doc_file.path), false);
    if (f[kMessages]) {
      f[kMessages]->for_each_element([&](const JsonView& element) {
        const bool user = [&] {
          auto role = element.get("role");
          return role && role->string_equals("User");
        }();
        std::string body = message_text(element).value_or("");
        // Unlike the listing, this takes the first non-empty text of a user message, so the two
        // prompts can differ for one session.
        if (!detail.info.first_prompt && user && !body.empty()) {
          detail.info.first_prompt = truncate_str(body, kFirstPromptChars);
        }
        SessionMessage msg;
        msg.role = user ? "user" : "assistant";
        msg.content_preview = truncate_str(body, kPreviewChars);
        // Each message gets the session's creation time; no time is read from the elements.
        msg.timestamp = detail.info.created_at;
        detail.messages.push_back(std::move(msg));
      });
    }
    return detail;
  }
  return std::nullopt;
}

}  // namespace zub::session
