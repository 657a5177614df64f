// The answers that carry execution records with their logs, written as they are sent: the JSON
// text of the answer around the records, then each record's log read from the database in parts
// and escaped into its JSON string, part by part, so that no log is held whole however large it
// is. The bytes are those of ok_json of the same records with their logs in them. The answer's
// source is used by one thread at a time (see http/body_stream.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace zub::db {
class Database;
}

namespace zub::handlers {

// 200 with `envelope`, the success envelope of the records as json::encode writes them with
// every record's logs empty (RecordLogs::left_out); `record_ids` are the ids of those records in
// the order they come in the text. Each record's `"logs":""` is filled with its log as the
// answer is sent. With `log_tail`, each log is only its last `log_tail` entries (db::LogReader's
// tail) and the member `"log_count":` with the number of all its entries follows it.
http::Response records_answer(std::shared_ptr<db::Database> db, std::string envelope,
                              std::vector<std::int64_t> record_ids, std::optional<std::int64_t> log_tail = std::nullopt);

}  // namespace zub::handlers
