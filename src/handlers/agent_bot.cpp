/*
 * Registers Feishu and Lark bots through a device-code sign-in and serves the HTTP routes for
 * bots, their settings and their sender whitelist. The sign-in takes three calls: init tells
 * whether the needed method is offered, begin returns a device code and a URL to open, and poll
 * waits until the platform hands out credentials, looks up the bot and stores it. Nothing is kept
 * here between those calls; the client brings the device code and timings back in its poll
 * request. The routes turn database errors into internal-error replies.
 */
#include "handlers/agent_bot.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_message.hpp"
#include "feishu/sdk_config.hpp"
#include "http/body.hpp"
#include "http/https_client.hpp"
#include "models/requests.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/feishu_outbound.hpp"

namespace zub::handlers {

namespace agent_bot {

namespace {

constexpr const char* kAgentBotLog = "zub::handlers::agent_bot";
using BotJson = nlohmann::json;

// Accounts and probe requests are bounded, so a platform that never answers cannot hold a
// worker for longer than this per request.
constexpr std::chrono::seconds kRequestTimeout{30};

// Built on first use and then shared by every request here. The language guarantees a single
// initialisation even if several threads arrive together.
const http::HttpsClient& client() {
  static const http::HttpsClient c([] {
    http::HttpsClientOptions o;
    o.timeout = kRequestTimeout;
    return o;
  }());
  return c;
}

// The reply body as JSON whatever the status, or the client's error text.
Expected<BotJson, std::string> exchange(const http::ClientRequest& request) {
  ZUB_ASSIGN_OR_RETURN(const auto reply, client().send(request));
  try {
    return BotJson::parse(reply.body);
  } catch (const BotJson::parse_error& e) {
    return unexpected(std::string("error decoding response body: ") + e.what());
  }
}

// The form must already be encoded. The init and begin forms are plain literals; feishu_poll
// encodes the device code itself.
Expected<BotJson, std::string> accounts(const std::string& form) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = feishu::PlatformUrls::get().accounts_url + "/oauth/v1/app/registration";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = form;
  return exchange(r);
}

// Gives nothing for a non-object, a missing key, a null or any other non-string value, so callers
// need no checks of their own. An empty string does count as text.
std::optional<std::string> text_at(const BotJson& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A value written as a non-negative integer, else the fallback.
std::uint64_t whole_or(const BotJson& obj, const char* key, std::uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // A parsed 5 is returned from here; -1, 2.5 and the string "5" all end in the fallback.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return fallback;
}

// For ends that are an answer to the client and not a failed call: timeout, access_denied and
// expired_token go out as a normal response with error set, while a failed exchange becomes an
// AppError.
FeishuPollResponse ended(std::string error) {
  FeishuPollResponse r;
  r.error = std::move(error);
  return r;
}

}  // namespace

bool is_allowed_verification_uri(std::string_view url) {
  // The closing slash is part of each prefix and marks the end of the host. Without it, a longer
  // host name that merely starts with an allowed one would match.
  static constexpr std::array<std::string_view, 4> prefixes = {
      "https://accounts.feishu.cn/", "https://accounts.larksuite.com/", "https://open.feishu.cn/",
      "https://open.larksuite.com/"};
  // substr shortens its count to what is there, so a URL shorter than the prefix compares unequal
  // instead of reading past its end.
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return url.substr(0, p.size()) == p; });
}

// Trades the credentials for a tenant token and uses that for one bot information request. The
// token is not cached, and the credentials need not belong to a stored bot.
Expected<ProbeResult, std::string> probe_bot(const std::string& app_id, const std::string& app_secret,
                                             const std::string& domain) {
  const auto& urls = feishu::PlatformUrls::get();
  // Only the exact text "lark" picks the Lark address; every other domain, including an empty one,
  // uses the Feishu one.
  const std::string base = domain == "lark" ? urls.lark_base_url : urls.feishu_base_url;
  http::ClientRequest token_request;
  token_request.method = "POST";
  token_request.url = base + "/open-apis/auth/v3/tenant_access_token/internal";
  token_request.headers = {{"Content-Type", "application/json"}};
  token_request.body = BotJson{{"app_id", app_id}, {"app_secret", app_secret}}.dump();
  ZUB_ASSIGN_OR_RETURN(auto token_reply, exchange(token_request));
  auto token = text_at(token_reply, "tenant_access_token");
  // The HTTP status and the reply's code are not looked at, so refused credentials show up here as
  // a reply without a token.
  if (!token) return unexpected(std::string("Missing tenant_access_token"));

  http::ClientRequest info_request;
  info_request.url = base + "/open-apis/bot/v3/info";
  info_request.headers = {{"Authorization", "Bearer " + *token}};
  ZUB_ASSIGN_OR_RETURN(auto info, exchange(info_request));
  // A reply without bot details is still a success, with this name and no open id.
  ProbeResult out{"Feishu Bot", std::nullopt};
  // The key is tested first because operator[] on a non-const JSON object would insert a null for
  // a missing one.
  if (info.is_object() && info.contains("bot")) {
    const auto& bot = info["bot"];
    if (auto name = text_at(bot, "app_name")) out.bot_name = *name;
    out.bot_open_id = text_at(bot, "open_id");
  }
  return out;
}

Expected<FeishuInitResponse, http::AppError> feishu_init() {
  auto reply = accounts("action=init");
  if (!reply) return unexpected(http::AppError::Internal(reply.error()));
  FeishuInitResponse out;
  // A reply without the list is no error: auth_methods stays empty and supported comes out false.
  if (reply->is_object()) {
    auto it = reply->find("supported_auth_methods");
    if (it != reply->end() && it->is_array()) {
      for (const auto& m : *it) {
        if (m.is_string()) out.auth_methods.push_back(m.get<std::string>());
      }
    }
  }
  out.supported =
      std::find(out.auth_methods.begin(), out.auth_methods.end(), "client_secret") != out.auth_methods.end();
  return out;
}

Expected<FeishuBeginResponse, http::AppError> feishu_begin() {
  auto reply = accounts("action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  if (!reply) return unexpected(http::AppError::Internal(reply.error()));
  auto device_code = text_at(*reply, "device_code");
  if (!device_code) return unexpected(http::AppError::Internal("Missing device_code"));
  auto uri = text_at(*reply, "verification_uri_complete");
  if (!uri) return unexpected(http::AppError::Internal("Missing verification_uri_complete"));
  // Checked before the address is passed on as qr_url for the user to open; a refused one ends the
  // sign-in at this step.
  if (!is_allowed_verification_uri(*uri)) {
    return unexpected(http::AppError::Internal("Invalid verification URI domain: " + *uri));
  }
  FeishuBeginResponse out;
  out.device_code = *device_code;
  out.qr_url = *uri;
  out.user_code = text_at(*reply, "user_code").value_or("");
  // Missing or malformed timings fall back to 5 and 600 seconds, the same values feishu_poll
  // assumes when its request leaves them out.
  out.interval = whole_or(*reply, "interval", 5);
  out.expire_in = whole_or(*reply, "expire_in", 600);
  return out;
}

Expected<FeishuPollResponse, http::AppError> feishu_poll(const AppState& state, const FeishuPollRequest& request,
                                                         const Sleeper& sleep) {
  using std::chrono::seconds;
  // The client's values are forced into range: an interval of 0 becomes 1 and 100 becomes 30,
  // while an expire_in of 3600 becomes 600. The lower bound keeps the loop from polling without a
  // pause.
  const auto wait = seconds(std::clamp<std::uint64_t>(request.interval.value_or(5), 1, 30));
  const auto lifetime = seconds(std::clamp<std::uint64_t>(request.expire_in.value_or(600), 1, 600));
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  // Encoded because a "&" or "=" inside the device code would otherwise split the form into other
  // fields.
  const std::string form = "action=poll&device_code=" + percent_encode(request.device_code);
  BotJson done;
  for (;;) {
    // Tested only at the top of a round, so the call can pass its deadline by one request and one
    // sleep: up to 30 seconds for the request and, with the longest interval and slow_down, 35 for
    // the sleep.
    if (std::chrono::steady_clock::now() > deadline) return ended("timeout");
    auto reply = accounts(form);
    // A failed request or a body that is not JSON ends the poll at once; there is no retry.
    if (!reply) return unexpected(http::AppError::Internal(reply.error()));
    // Both must be present as text, which is what allows the unchecked dereferences after the
    // loop.
    if (text_at(*reply, "client_id") && text_at(*reply, "client_secret")) {
      done = std::move(*reply);
      break;
    }
    // Only these two errors are final. Any other error text, or none at all, means the user has
    // not finished yet, and polling goes on.
    const auto error = text_at(*reply, "error").value_or("");
    if (error == "access_denied" || error == "expired_token") return ended(error);
    // slow_down lengthens this one pause, for example from 5 to 10 seconds; wait itself is
    // unchanged.
    sleep(error == "slow_down" ? wait + seconds(5) : wait);
  }

  const std::string app_id = *text_at(done, "client_id");
  const std::string app_secret = *text_at(done, "client_secret");
  std::optional<std::string> tenant_brand, owner_open_id;
  if (done.contains("user_info")) {
    tenant_brand = text_at(done["user_info"], "tenant_brand");
    owner_open_id = text_at(done["user_info"], "open_id");
  }
  // A missing tenant_brand compares unequal to "lark", so the domain becomes "feishu".
  const std::string domain = tenant_brand == "lark" ? "lark" : "feishu";
  // Used as it stands when the probe fails. The failure is only logged, and the bot is stored
  // under this name without an open id, so the credentials just received are not lost.
  ProbeResult probe{"Feishu Bot", std::nullopt};
  if (auto p = probe_bot(app_id, app_secret, domain)) {
    probe = std::move(*p);
  } else {
    ZLOG_WARN(kAgentBotLog, "probe_bot failed for app_id {}: {}", app_id, p.error());
  }
  // The bot's own open id comes from the bot information, never from the registering user.
  auto id = db::create_agent_bot(*state.db, *state.secret_keyring, "feishu", probe.bot_name, app_id, app_secret,
                                 probe.bot_open_id, domain);
  if (!id) return unexpected(http::AppError::Internal(id.error().to_string()));
  // A new bot answers only its owner until more senders are added.
  if (owner_open_id && !owner_open_id->empty()) {
    // The bot is already stored at this point, so a failure here is logged and the poll still
    // reports success.
    if (auto w = db::add_group_whitelist(*state.db, *id, *owner_open_id, std::nullopt); !w) {
      ZLOG_WARN(kAgentBotLog, "[feishu:{}] failed to add the owner to the whitelist: {}", *id, w.error().to_string());
    }
  }
  FeishuPollResponse out;
  out.success = true;
  out.app_id = app_id;
  out.domain = domain;
  out.open_id = owner_open_id;
  out.bot_name = probe.bot_name;
  out.bot_id = *id;
  return out;
}

}  // namespace agent_bot

namespace {

WhitelistEntry whitelist_entry(const db::GroupWhitelistRecord& m) {
  return WhitelistEntry{m.id, m.bot_id, m.sender_open_id, m.sender_name, m.created_at};
}

http::Response success() { return http::ok_json(SuccessData{}); }

}  // namespace

// Handlers that need the state capture a copy of it, so the reference passed in does not have to
// outlive this call.
void add_agent_bot_routes(http::Router& router, const AppState& state) {
  router.post("/xyz/agent-bots/feishu/init", [](http::Request&) { return http::respond(agent_bot::feishu_init()); });
  router.post("/xyz/agent-bots/feishu/begin", [](http::Request&) { return http::respond(agent_bot::feishu_begin()); });
  router.post("/xyz/agent-bots/feishu/poll", [state](http::Request& req) {
    auto body = http::PlainJson<FeishuPollRequest>::from_request(req);
    if (!body) return std::move(body).error();
    // The sleep blocks the thread that runs this handler, which is therefore occupied until the
    // user confirms, refuses or the lifetime runs out.
    return http::respond(agent_bot::feishu_poll(state, body->value,
                                                [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }));
  });

  router.get("/xyz/agent-bots", [state](http::Request&) {
    auto bots = db::get_agent_bots(*state.db, *state.secret_keyring);
    if (!bots) return http::AppError::Internal(bots.error().to_string()).into_response();
    std::vector<AgentBotResponse> out;
    for (auto& b : *bots) {
      // The answer carries app_id but has no entry for the app secret. The strings can be moved
      // because bots is not used again.
      out.push_back(AgentBotResponse{b.id, std::move(b.bot_type), std::move(b.bot_name), std::move(b.app_id),
                                     std::move(b.bot_open_id), std::move(b.domain), b.enabled, std::move(b.config),
                                     std::move(b.created_at)});
    }
    return http::ok_json(std::move(out));
  });
  router.del("/xyz/agent-bots/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    if (auto r = db::delete_agent_bot(*state.db, *id); !r)
      return http::AppError::Internal(r.error().to_string()).into_response();
    return success();
  });
  router.put("/xyz/agent-bots/{id}/config", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    auto body = http::PlainJson<UpdateBotConfigRequest>::from_request(req);
    if (!body) return std::move(body).error();
    const std::string& config = body->value.config;
    // Parsed only to refuse malformed text with a bad request before anything is written; the
    // parsed value is dropped and the text is stored as it was sent.
    try {
      [[maybe_unused]] const auto parsed = nlohmann::json::parse(config);
    } catch (const nlohmann::json::parse_error& e) {
      return http::AppError::BadRequest(std::string("Invalid config JSON: ") + e.what()).into_response();
    }
    if (auto r = db::update_agent_bot_config(*state.db, *state.secret_keyring, *id, config); !r) {
      return http::AppError::Internal(r.error().to_string()).into_response();
    }
    // A running bot starts again with the new settings; its old connection is stopped first.
    if (state.feishu_listener && state.feishu_listener->has_bot(*id)) {
      // Read again after the update so that start_bot receives the new settings. A read error, a
      // vanished row or a disabled bot only skips the restart; the request still succeeds, as the
      // settings are already saved.
      auto bot = db::get_agent_bot(*state.db, *state.secret_keyring, *id);
      if (bot && *bot && (*bot)->enabled && state.runtime) {
        // Posted so that the reply does not wait for the restart. The job owns a copy of the bot
        // and holds the listener weakly: if the listener is gone by the time it runs, it does
        // nothing.
        state.runtime->post_blocking([listener = std::weak_ptr<FeishuListener>(state.feishu_listener), b = **bot] {
          if (auto l = listener.lock()) l->start_bot(b);
        });
      }
    }
    return success();
  });

  router.get("/xyz/agent-bots/feishu/group-whitelist", [state](http::Request& req) {
    std::optional<std::string> raw;
    for (auto& [name, value] : query_pairs(req.query)) {
      if (name == "bot_id") raw = value;  // the last value wins
    }
    if (!raw) return http::AppError::BadRequest("bot_id required").into_response();
    // A query with "bot_id=" passes the test for a missing value and reaches the parser as empty
    // text, so absent and unreadable ids can get different messages.
    auto bot_id = parse_decimal_i64(*raw);
    if (!bot_id) return http::AppError::BadRequest("invalid bot_id").into_response();
    auto rows = db::get_group_whitelist(*state.db, *bot_id);
    if (!rows) return http::AppError::Internal(rows.error().to_string()).into_response();
    std::vector<WhitelistEntry> out;
    for (const auto& r : *rows) out.push_back(whitelist_entry(r));
    return http::ok_json(std::move(out));
  });
  router.post("/xyz/agent-bots/feishu/group-whitelist", [state](http::Request& req) {
    auto body = http::PlainJson<AddWhitelistRequest>::from_request(req);
    if (!body) return std::move(body).error();
    const auto& b = body->value;
    // The reply is built from the row the database returns, so the client gets the entry's id,
    // which the delete route below takes.
    auto row = db::add_group_whitelist(*state.db, b.bot_id, b.sender_open_id, b.sender_name);
    if (!row) return http::AppError::Internal(row.error().to_string()).into_response();
    return http::ok_json(whitelist_entry(*row));
  });
  router.del("/xyz/agent-bots/feishu/group-whitelist/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    if (auto r = db::delete_group_whitelist(*state.db, *id); !r) {
      return http::AppError::Internal(r.error().to_string()).into_response();
    }
    return success();
  });
}

}  // namespace zub::handlers
