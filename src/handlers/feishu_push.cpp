/*
 * Reads and changes the push settings of Feishu bots. A FeishuPushStatus is put together from two
 * sources: the push-target row, copied by fill_target, and the response switches and quiet
 * periods, fetched by read_response_settings. An update writes the given settings one at a time,
 * then sends the reload notice, then reads everything back for its answer. That order matters,
 * since a receiver reloading on the notice should find the new values.
 */
#include "handlers/feishu_push.hpp"

#include <utility>

#include "common/broadcast.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_push_target.hpp"
#include "http/body.hpp"
#include "bots/feishu_push.hpp"

namespace zub::handlers {

namespace feishu_push {

namespace {

// The response switches and quiet periods of one bot; read errors give the defaults.
void read_response_settings(db::Database& db, std::int64_t bot_id, FeishuPushStatus& status) {
  // The "p2p" and "group" texts are lookup keys and must match those update_feishu_push writes
  // with.
  status.p2p_response_enabled = db::get_feishu_response_enabled(db, bot_id, "p2p").value_or(false);
  status.group_response_enabled = db::get_feishu_response_enabled(db, bot_id, "group").value_or(false);
  status.p2p_debounce_secs = db::get_debounce_secs(db, bot_id, "p2p").value_or(20);
  status.group_debounce_secs = db::get_debounce_secs(db, bot_id, "group").value_or(20);
}

// Overwrites four fields and leaves the others alone, so any fallback for these four has to be set
// before the call.
void fill_target(const db::PushTargetRecord& row, FeishuPushStatus& status) {
  status.push_level = row.push_level;
  status.p2p_receive_id = row.p2p_receive_id;
  status.group_chat_id = row.group_chat_id;
  status.receive_id_type = row.receive_id_type;
}

}  // namespace

Expected<std::vector<FeishuPushStatus>, http::AppError> get_feishu_push(const AppState& state) {
  auto bots = db::get_agent_bots(*state.db, *state.secret_keyring);
  if (!bots) return unexpected(http::AppError::Internal(bots.error().to_string()));
  std::vector<FeishuPushStatus> out;
  for (const auto& bot : *bots) {
    if (bot.bot_type != "feishu") continue;
    FeishuPushStatus status;
    status.bot_id = bot.id;
    // Stands unless a row is found below.
    status.push_level = "disabled";
    read_response_settings(*state.db, bot.id, status);
    auto target = db::get_feishu_push_target(*state.db, bot.id);
    // The first test covers a failed read, the second a missing row; both leave the fallback in
    // place, so one bot's failed read does not spoil the list.
    if (target && *target) fill_target(**target, status);
    out.push_back(std::move(status));
  }
  return out;
}

Expected<FeishuPushStatus, http::AppError> update_feishu_push(const AppState& state, const UpdateFeishuPushRequest& r) {
  auto& db = *state.db;
  const std::int64_t id = r.bot_id;
  // Gives every database failure here the same form, an Internal error with the database's text.
  auto fail = [](const db::DbError& e) { return unexpected(http::AppError::Internal(e.to_string())); };
  // Tests presence, not content: an empty string is written, and so are false and 0 further down.
  // A body with only push_level and p2p_debounce_secs makes two writes and skips the other six.
  if (r.push_level) {
    if (auto w = db::set_push_level(db, id, *r.push_level); !w) return fail(w.error());
  }
  if (r.p2p_receive_id) {
    if (auto w = db::set_p2p_receive_id(db, id, *r.p2p_receive_id); !w) return fail(w.error());
  }
  if (r.group_chat_id) {
    if (auto w = db::set_group_chat_id(db, id, *r.group_chat_id); !w) return fail(w.error());
  }
  if (r.receive_id_type) {
    if (auto w = db::set_receive_id_type(db, id, *r.receive_id_type); !w) return fail(w.error());
  }
  if (r.p2p_response_enabled) {
    if (auto w = db::set_feishu_response_enabled(db, id, "p2p", *r.p2p_response_enabled); !w) return fail(w.error());
  }
  if (r.group_response_enabled) {
    if (auto w = db::set_feishu_response_enabled(db, id, "group", *r.group_response_enabled); !w)
      return fail(w.error());
  }
  if (r.p2p_debounce_secs) {
    if (auto w = db::set_debounce_secs(db, id, "p2p", *r.p2p_debounce_secs); !w) return fail(w.error());
  }
  if (r.group_debounce_secs) {
    if (auto w = db::set_debounce_secs(db, id, "group", *r.group_debounce_secs); !w) return fail(w.error());
  }
  // Skipped when the state has no channel. It is sent even if no key was given, but not after a
  // failed write, which has already returned.
  if (state.push_config_tx) state.push_config_tx->send(PushConfigUpdate{});

  // Read back rather than echoed, so settings the request left out appear with their stored
  // values.
  auto target = db::get_feishu_push_target(db, id);
  if (!target) return fail(target.error());
  FeishuPushStatus status;
  status.bot_id = id;
  // Without a row, push_level stays "" and receive_id_type keeps its default "open_id".
  if (*target) fill_target(**target, status);
  read_response_settings(db, id, status);
  return status;
}

}  // namespace feishu_push

void add_feishu_push_routes(http::Router& router, const AppState& state) {
  router.get("/xyz/agent-bots/feishu/push",
             [state](http::Request&) { return http::respond(feishu_push::get_feishu_push(state)); });
  router.put("/xyz/agent-bots/feishu/push", [state](http::Request& req) {
    auto body = http::PlainJson<UpdateFeishuPushRequest>::from_request(req);
    if (!body) return std::move(body).error();
    return http::respond(feishu_push::update_feishu_push(state, body->value));
  });
}

}  // namespace zub::handlers
