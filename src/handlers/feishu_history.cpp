/*
 * Serves the stored chat messages, their statistics and senders, and the history chats over HTTP.
 * A route first reads its query, path id or JSON body and goes to the database only when that
 * input parsed. The functions in feishu_history give a value or an AppError, and http::respond
 * turns either into the response; the statistics, PUT and DELETE routes call the database layer
 * themselves and build their own answer. Nothing is remembered here between requests.
 */
#include "handlers/feishu_history.hpp"

#include <algorithm>
#include <utility>

#include "common/utf8.hpp"
#include "db/feishu_message.hpp"
#include "handlers/query_number.hpp"
#include "http/body.hpp"
#include "models/requests.hpp"

namespace zub::handlers {

namespace {

// The path stays empty because the error concerns the query as a whole; the key is named in the
// message instead.
json::Error duplicate(const std::string& name) { return query_error("", "duplicate field `" + name + "`"); }

}  // namespace

// Walks the pairs from left to right and returns at the first bad one, so the leftmost problem is
// the one reported. Unknown keys match no branch and are ignored. A key that never appears leaves
// its field empty, which get_history_messages needs to tell "absent" from a given value.
Expected<HistoryMessagesQuery, json::Error> parse_history_messages_query(std::string_view query) {
  HistoryMessagesQuery out;
  for (const auto& [name, value] : query_pairs(query)) {
    if (name == "page" || name == "page_size") {
      // Binds a reference to the field the key selects, so both number keys share the duplicate
      // check and the assignment below.
      auto& target = name == "page" ? out.page : out.page_size;
      // Tested before the value is parsed: "page=2&page=x" reports the duplicate, not the bad
      // digit.
      if (target) return unexpected(duplicate(name));
      // A leading "+" is accepted, so "+5" reads as 5, while "-1" stops at the minus as an invalid
      // digit.
      auto n = parse_decimal<std::uint64_t>(value);
      if (!n) return unexpected(query_error(name, n.error()));
      target = *n;
    } else if (name == "chat_id" || name == "sender_open_id") {
      auto& target = name == "chat_id" ? out.chat_id : out.sender_open_id;
      if (target) return unexpected(duplicate(name));
      // There is no error path for text: the value goes through a lossy decode. An empty value
      // still fills the field, so it counts as given.
      target = decode_utf8_lossy(value);
    } else if (name == "is_history") {
      // Asks whether the optional is filled, not whether it is true;
      // "is_history=false&is_history=true" is therefore a duplicate too.
      if (out.is_history) return unexpected(duplicate(name));
      // The comparison is exact: "True" and "1" are errors.
      if (value == "true")
        out.is_history = true;
      else if (value == "false")
        out.is_history = false;
      else
        return unexpected(query_error(name, "provided string was not `true` or `false`"));
    }
  }
  return out;
}

// An absent "hours" is passed on as none; the route supplies the default.
Expected<std::optional<std::uint32_t>, json::Error> parse_message_stats_query(std::string_view query) {
  return parse_hours_query(query);
}

Expected<std::int64_t, json::Error> parse_history_chats_query(std::string_view query) {
  std::optional<std::int64_t> bot_id;
  for (const auto& [name, value] : query_pairs(query)) {
    if (name != "bot_id") continue;
    if (bot_id) return unexpected(duplicate(name));
    auto n = parse_decimal_i64(value);
    if (!n) return unexpected(query_error(name, n.error()));
    bot_id = *n;
  }
  // Replaces only an absent key; a bot_id that was given is returned as parsed.
  return bot_id.value_or(1);
}

namespace feishu_history {

Expected<HistoryMessagesResponse, http::AppError> get_history_messages(const AppState& state,
                                                                       const HistoryMessagesQuery& q) {
  // The page is unsigned, so 0 is the one value this raises. The template argument is spelled out
  // because the literal is an int and std::max needs both sides of one type.
  const std::uint64_t page = std::max<std::uint64_t>(q.page.value_or(1), 1);
  // The reader sets no upper limit, so this cap is what bounds the rows one request asks for.
  const std::uint64_t page_size = std::min<std::uint64_t>(q.page_size.value_or(20), 50);
  ZUB_ASSIGN_OR_RETURN(
      auto found, db::get_feishu_history_messages(*state.db, page, page_size, q.chat_id, q.sender_open_id, q.is_history)
                      .transform_error(from_db_error));
  HistoryMessagesResponse out;
  out.total = found.second;
  // Echoes the values used, not those sent: "page=0&page_size=200" is answered with page 1 and
  // page_size 50, so a client can compute its paging from the answer.
  out.page = page;
  out.page_size = page_size;
  out.messages = std::move(found.first);
  return out;
}

Expected<std::vector<SenderItem>, http::AppError> get_distinct_senders(const AppState& state) {
  ZUB_ASSIGN_OR_RETURN(auto senders, db::get_distinct_senders(*state.db).transform_error(from_db_error));
  std::vector<SenderItem> out;
  // The loop variable is a non-const reference so that the strings can be moved out of rows that
  // are dropped on return.
  for (auto& s : senders) {
    out.push_back(SenderItem{std::move(s.sender_open_id), std::move(s.sender_type), std::move(s.sender_nickname),
                             s.message_count});
  }
  return out;
}

Expected<std::vector<db::FeishuHistoryChatRecord>, http::AppError> get_history_chats(const AppState& state,
                                                                                     std::int64_t bot_id) {
  ZUB_ASSIGN_OR_RETURN(auto out, db::get_feishu_history_chats(*state.db, bot_id).transform_error(from_db_error));
  // Oldest first: the list keeps its order from one call to the next.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// The insert yields only an id, so the bot's chats are read again and searched for it. The answer
// then carries the stored row, including columns the request does not have.
Expected<db::FeishuHistoryChatRecord, http::AppError> create_history_chat(const AppState& state,
                                                                          const CreateHistoryChatRequest& request) {
  ZUB_ASSIGN_OR_RETURN(auto id,
                       db::create_feishu_history_chat(*state.db, request.bot_id, request.chat_id, request.chat_name)
                           .transform_error(from_db_error));
  ZUB_ASSIGN_OR_RETURN(auto rows,
                       db::get_feishu_history_chats(*state.db, request.bot_id).transform_error(from_db_error));
  for (auto& r : rows) {
    // r is a reference into the local vector, so without std::move the record would be copied.
    if (r.id == id) return std::move(r);
  }
  // Reached when the new id is not among the bot's rows, for instance if another request deleted
  // the chat between the two calls.
  return unexpected(http::AppError::Internal("failed to get created chat"));
}

}  // namespace feishu_history

// Each handler captures the state by value, so it does not depend on the caller's reference once
// registration is over.
void add_feishu_history_routes(http::Router& router, const AppState& state) {
  router.get("/xyz/feishu/history-messages", [state](http::Request& req) {
    auto q = parse_history_messages_query(req.query);
    if (!q) return http::query_rejection(q.error().to_string());
    return http::respond(feishu_history::get_history_messages(state, *q));
  });
  router.get("/xyz/feishu/message-stats", [state](http::Request& req) {
    auto hours = parse_message_stats_query(req.query);
    if (!hours) return http::query_rejection(hours.error().to_string());
    // The arrow goes through the Expected to the optional inside. An absent key gives 720 hours,
    // which is 30 days; "hours=0" stays 0.
    auto stats = db::get_feishu_message_stats(*state.db, hours->value_or(720));
    if (!stats) return from_db_error(stats.error()).into_response();
    return http::ok_json(*stats);
  });
  router.get("/xyz/feishu/senders",
             [state](http::Request&) { return http::respond(feishu_history::get_distinct_senders(state)); });
  router.get("/xyz/feishu/history-chats", [state](http::Request& req) {
    auto bot_id = parse_history_chats_query(req.query);
    if (!bot_id) return http::query_rejection(bot_id.error().to_string());
    return http::respond(feishu_history::get_history_chats(state, *bot_id));
  });
  router.post("/xyz/feishu/history-chats", [state](http::Request& req) {
    auto body = http::PlainJson<CreateHistoryChatRequest>::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(feishu_history::create_history_chat(state, body->value));
  });
  router.put("/xyz/feishu/history-chats/{id}", [state](http::Request& req) {
    // The id is checked before the body, so a bad id is answered without the body being parsed.
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    auto body = http::PlainJson<UpdateHistoryChatRequest>::from_request(req);
    if (!body) return std::move(body).error();
    const auto& b = body->value;
    // The optionals are handed over as received, so an absent key reaches the database layer as
    // none.
    if (auto r = db::update_feishu_history_chat(*state.db, *id, b.chat_name, b.enabled, b.polling_interval_secs); !r) {
      return from_db_error(r.error()).into_response();
    }
    return http::ok_json(Nothing{});
  });
  router.del("/xyz/feishu/history-chats/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    if (auto r = db::delete_feishu_history_chat(*state.db, *id); !r) return from_db_error(r.error()).into_response();
    return http::ok_json(Nothing{});
  });
}

}  // namespace zub::handlers
