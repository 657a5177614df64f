#include "handlers/record_answer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "db/log_reader.hpp"
#include "http/body_stream.hpp"

namespace zub::handlers {
namespace record_answer_impl {

// A record's logs member as json::encode writes an empty one. Inside a JSON string every quote is
// escaped, so `,"` never occurs there: the first of these after a record's start is its member.
constexpr std::string_view kLogsMember = R"(,"logs":")";

// Room for `more` bytes of log (and what escaping adds to them) at the end of a part. A part that
// outgrows the allocator's small blocks gets the room of a whole part at once, kept from an
// earlier answer where there is one: grown by doubling, it would pass through three or four fresh
// mappings on its way, each of them copied and each of their pages faulted in.
void make_room(std::string& out, std::size_t more) {
  constexpr std::size_t kSmall = std::size_t{128} << 10;
  constexpr std::size_t kWholePart = db::LogReader::kPartBytes + db::LogReader::kPartBytes / 4;
  const std::size_t need = out.size() + more + more / 8;
  if (need <= out.capacity() || need < kSmall) return;
  std::string room = http::take_part_buffer();
  room.reserve(std::max(need, kWholePart));
  room.append(out);
  out.swap(room);
}

// The answer's text around the logs: `texts[i]` comes before the log of `ids[i]`, the last one
// after the last log.
class RecordsSource final : public http::BodySource {
 public:
  RecordsSource(std::shared_ptr<db::Database> db, std::vector<std::string> texts, std::vector<std::int64_t> ids,
                std::optional<std::int64_t> tail)
      : db_(std::move(db)), texts_(std::move(texts)), ids_(std::move(ids)), tail_(tail) {}

  Expected<bool, std::string> next(std::string& out) override {
    json::Writer writer(out);
    const auto escaped = [&out, &writer](std::string_view text) {
      make_room(out, text.size());
      writer.string_content(text);
    };
    do {
      if (!log_) {
        out += texts_[index_];
        std::string().swap(texts_[index_]);
        if (index_ == ids_.size()) return false;
        log_.emplace(*db_, ids_[index_], db::LogReader::kPartBytes, tail_);
      }
      auto more = log_->next(escaped);
      if (!more) return unexpected(more.error().to_string());
      if (*more) return true;
      if (tail_) {
        // The log's closing quote, then its count, in the place of the quote the text goes on with.
        out += R"(","log_count":)";
        out += std::to_string(log_->entries());
        texts_[index_ + 1].erase(0, 1);
      }
      log_.reset();
      ++index_;
    } while (out.size() < db::LogReader::kPartBytes);
    if (index_ == texts_.size() - 1) {
      // Only the end of the text is left: given now rather than in a part of its own.
      out += texts_[index_];
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::vector<std::string> texts_;
  std::vector<std::int64_t> ids_;
  std::optional<std::int64_t> tail_;
  std::size_t index_ = 0;  // the text to give next, or the one before the log being read
  std::optional<db::LogReader> log_;
};

}  // namespace record_answer_impl

http::Response records_answer(std::shared_ptr<db::Database> db, std::string envelope,
                              std::vector<std::int64_t> record_ids, std::optional<std::int64_t> log_tail) {
  using record_answer_impl::kLogsMember;
  std::vector<std::string> texts;
  texts.reserve(record_ids.size() + 1);
  std::size_t from = 0;
  for (std::size_t i = 0; i < record_ids.size(); ++i) {
    const std::size_t at = envelope.find(kLogsMember, from);
    if (at == std::string::npos) {
      ZLOG_ERROR("zub::handlers", "an answer of execution records has {} logs members for {} records", i,
                 record_ids.size());
      return http::Response::text(500, "Internal Server Error");
    }
    const std::size_t end = at + kLogsMember.size();
    texts.push_back(envelope.substr(from, end - from));
    from = end;
  }
  texts.push_back(envelope.substr(from));
  return http::Response::streamed(200, "application/json",
                                  std::make_shared<record_answer_impl::RecordsSource>(std::move(db), std::move(texts),
                                                                                      std::move(record_ids), log_tail));
}

}  // namespace zub::handlers
