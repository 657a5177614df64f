// The push settings routes: GET the push and response settings of every Feishu bot, PUT one
// bot's settings (only the keys given are written) and tell the push loop to reload. Stateless;
// every handler runs on its own request's worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"

namespace zub::handlers {

// The settings of one bot as answered.
struct FeishuPushStatus {
  std::int64_t bot_id = 0;
  std::string push_level;
  std::string p2p_receive_id;
  std::string group_chat_id;
  std::string receive_id_type = "open_id";
  bool p2p_response_enabled = false;
  bool group_response_enabled = false;
  std::int64_t p2p_debounce_secs = 20;
  std::int64_t group_debounce_secs = 20;
};

// The PUT body; null reads as a missing key.
struct UpdateFeishuPushRequest {
  std::int64_t bot_id = 0;
  std::optional<std::string> push_level;
  std::optional<std::string> p2p_receive_id;
  std::optional<std::string> group_chat_id;
  std::optional<std::string> receive_id_type;
  std::optional<bool> p2p_response_enabled;
  std::optional<bool> group_response_enabled;
  std::optional<std::int64_t> p2p_debounce_secs;
  std::optional<std::int64_t> group_debounce_secs;
};

namespace feishu_push {

// Every "feishu" bot, newest first, disabled ones included; a bot without a push-target row
// shows "disabled". Only the bot list's read error fails the answer.
Expected<std::vector<FeishuPushStatus>, http::AppError> get_feishu_push(const AppState& state);
// Applies the given keys in table order (stopping at the first database error), sends one
// reload notice and answers the stored settings (push level "" without a push-target row).
Expected<FeishuPushStatus, http::AppError> update_feishu_push(const AppState& state,
                                                              const UpdateFeishuPushRequest& request);

}  // namespace feishu_push

// GET and PUT "/xyz/agent-bots/feishu/push".
void add_feishu_push_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::FeishuPushStatus> {
  using T = zub::handlers::FeishuPushStatus;
  static constexpr std::string_view name = "FeishuPushStatus";
  static constexpr auto fields = std::make_tuple(
      field("bot_id", &T::bot_id), field("push_level", &T::push_level), field("p2p_receive_id", &T::p2p_receive_id),
      field("group_chat_id", &T::group_chat_id), field("receive_id_type", &T::receive_id_type),
      field("p2p_response_enabled", &T::p2p_response_enabled),
      field("group_response_enabled", &T::group_response_enabled), field("p2p_debounce_secs", &T::p2p_debounce_secs),
      field("group_debounce_secs", &T::group_debounce_secs));
};

template <>
struct zub::json::Describe<zub::handlers::UpdateFeishuPushRequest> {
  using T = zub::handlers::UpdateFeishuPushRequest;
  static constexpr std::string_view name = "UpdateFeishuPushRequest";
  static constexpr auto fields = std::make_tuple(
      field("bot_id", &T::bot_id), field("push_level", &T::push_level), field("p2p_receive_id", &T::p2p_receive_id),
      field("group_chat_id", &T::group_chat_id), field("receive_id_type", &T::receive_id_type),
      field("p2p_response_enabled", &T::p2p_response_enabled),
      field("group_response_enabled", &T::group_response_enabled), field("p2p_debounce_secs", &T::p2p_debounce_secs),
      field("group_debounce_secs", &T::group_debounce_secs));
};
