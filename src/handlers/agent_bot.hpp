// The chat-bot routes: registration of a new Feishu or Lark bot by QR code against the accounts
// endpoint (init, begin, poll), the bot list, deletion, the settings text (a running bot restarts
// with it) and the group whitelist. The application secret is stored sealed and never answered.
// Stateless; every handler runs on its own request's worker; the poll route holds its request
// for up to the registration's lifetime (at most 600 s) and blocks only that worker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"

namespace zub::handlers {

struct FeishuInitResponse {
  bool supported = false;
  std::vector<std::string> auth_methods;
};

struct FeishuBeginResponse {
  std::string device_code;
  std::string qr_url;
  std::string user_code;
  std::uint64_t interval = 5;
  std::uint64_t expire_in = 600;
};

struct FeishuPollRequest {
  std::string device_code;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expire_in;
};

struct FeishuPollResponse {
  bool success = false;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;  // always null
  std::optional<std::string> domain;
  std::optional<std::string> open_id;
  std::optional<std::string> bot_name;
  std::optional<std::int64_t> bot_id;
  std::optional<std::string> error;
};

struct AgentBotResponse {
  std::int64_t id = 0;
  std::string bot_type;
  std::string bot_name;
  std::string app_id;
  std::optional<std::string> bot_open_id;
  std::optional<std::string> domain;
  bool enabled = true;
  std::string config;
  std::string created_at;
};

struct UpdateBotConfigRequest {
  std::string config;
};

struct WhitelistEntry {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string sender_open_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> created_at;
};

struct AddWhitelistRequest {
  std::int64_t bot_id = 0;
  std::string sender_open_id;
  std::optional<std::string> sender_name;
};

struct SuccessData {
  bool success = true;
};

namespace agent_bot {

// How the poll route waits; tests shorten nothing, the bounds are the route's own.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The bot name (and the bot's own open id when the platform gives it) for an application's
// credentials, or the failure text. Neither uses nor fills the token cache.
struct ProbeResult {
  std::string bot_name;
  std::optional<std::string> bot_open_id;
};
Expected<ProbeResult, std::string> probe_bot(const std::string& app_id, const std::string& app_secret,
                                             const std::string& domain);

// Whether a verification URL starts with one of the four accepted https prefixes.
bool is_allowed_verification_uri(std::string_view url);

Expected<FeishuInitResponse, http::AppError> feishu_init();
Expected<FeishuBeginResponse, http::AppError> feishu_begin();
Expected<FeishuPollResponse, http::AppError> feishu_poll(const AppState& state, const FeishuPollRequest& request,
                                                         const Sleeper& sleep);

}  // namespace agent_bot

// The registration, bot and whitelist routes under "/xyz/agent-bots".
void add_agent_bot_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::FeishuInitResponse> {
  using T = zub::handlers::FeishuInitResponse;
  static constexpr std::string_view name = "FeishuInitResponse";
  static constexpr auto fields =
      std::make_tuple(field("supported", &T::supported), field("auth_methods", &T::auth_methods));
};

template <>
struct zub::json::Describe<zub::handlers::FeishuBeginResponse> {
  using T = zub::handlers::FeishuBeginResponse;
  static constexpr std::string_view name = "FeishuBeginResponse";
  static constexpr auto fields = std::make_tuple(field("device_code", &T::device_code), field("qr_url", &T::qr_url),
                                                 field("user_code", &T::user_code), field("interval", &T::interval),
                                                 field("expire_in", &T::expire_in));
};

template <>
struct zub::json::Describe<zub::handlers::FeishuPollRequest> {
  using T = zub::handlers::FeishuPollRequest;
  static constexpr std::string_view name = "FeishuPollRequest";
  static constexpr auto fields = std::make_tuple(field("device_code", &T::device_code), field("interval", &T::interval),
                                                 field("expire_in", &T::expire_in));
};

template <>
struct zub::json::Describe<zub::handlers::FeishuPollResponse> {
  using T = zub::handlers::FeishuPollResponse;
  static constexpr std::string_view name = "FeishuPollResponse";
  static constexpr auto fields =
      std::make_tuple(field("success", &T::success), field("app_id", &T::app_id), field("app_secret", &T::app_secret),
                      field("domain", &T::domain), field("open_id", &T::open_id), field("bot_name", &T::bot_name),
                      field("bot_id", &T::bot_id), field("error", &T::error));
};

template <>
struct zub::json::Describe<zub::handlers::AgentBotResponse> {
  using T = zub::handlers::AgentBotResponse;
  static constexpr std::string_view name = "AgentBotResponse";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("bot_type", &T::bot_type), field("bot_name", &T::bot_name),
                      field("app_id", &T::app_id), field("bot_open_id", &T::bot_open_id), field("domain", &T::domain),
                      field("enabled", &T::enabled), field("config", &T::config), field("created_at", &T::created_at));
};

template <>
struct zub::json::Describe<zub::handlers::UpdateBotConfigRequest> {
  using T = zub::handlers::UpdateBotConfigRequest;
  static constexpr std::string_view name = "UpdateBotConfigRequest";
  static constexpr auto fields = std::make_tuple(field("config", &T::config));
};

template <>
struct zub::json::Describe<zub::handlers::WhitelistEntry> {
  using T = zub::handlers::WhitelistEntry;
  static constexpr std::string_view name = "WhitelistEntry";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("bot_id", &T::bot_id), field("sender_open_id", &T::sender_open_id),
                      field("sender_name", &T::sender_name), field("created_at", &T::created_at));
};

template <>
struct zub::json::Describe<zub::handlers::AddWhitelistRequest> {
  using T = zub::handlers::AddWhitelistRequest;
  static constexpr std::string_view name = "AddWhitelistRequest";
  static constexpr auto fields = std::make_tuple(
      field("bot_id", &T::bot_id), field("sender_open_id", &T::sender_open_id), field("sender_name", &T::sender_name));
};

template <>
struct zub::json::Describe<zub::handlers::SuccessData> {
  using T = zub::handlers::SuccessData;
  static constexpr std::string_view name = "SuccessData";
  static constexpr auto fields = std::make_tuple(field("success", &T::success));
};
