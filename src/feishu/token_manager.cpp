/*
 * Gets tenant access tokens and reuses them until shortly before they run out. The blocking call
 * and the callback call both ask the cache first; on a miss they send the same request and end in
 * the same reply handling, so decoding, error mapping and caching are decided in one place. The
 * Describe specialisations stand ahead of the functions because a specialisation must be declared
 * before the first encode or decode that uses it.
 */
#include "feishu/token_manager.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"

namespace zub::feishu {

struct TenantAccessTokenReq {
  std::string app_id;
  std::string app_secret;
};

struct TenantAccessTokenResp {
  std::int32_t code = 0;
  std::string msg;
  std::string tenant_access_token;
  std::int32_t expire = 0;
};

}  // namespace zub::feishu

namespace zub::json {
template <>
struct Describe<feishu::TenantAccessTokenReq> {
  static constexpr std::string_view name = "TenantAccessTokenReq";
  static constexpr auto fields = std::make_tuple(field("app_id", &feishu::TenantAccessTokenReq::app_id),
                                                 field("app_secret", &feishu::TenantAccessTokenReq::app_secret));
};
template <>
struct Describe<feishu::TenantAccessTokenResp> {
  static constexpr std::string_view name = "TenantAccessTokenResp";
  static constexpr auto fields = std::make_tuple(
      field("code", &feishu::TenantAccessTokenResp::code), field("msg", &feishu::TenantAccessTokenResp::msg),
      field("tenant_access_token", &feishu::TenantAccessTokenResp::tenant_access_token),
      field("expire", &feishu::TenantAccessTokenResp::expire));
};
}  // namespace zub::json

namespace zub::feishu {

std::optional<std::string> TokenManager::cached(const std::string& app_id) {
  // An empty string in the cache counts as a miss, so the platform is asked again instead of an
  // empty token being handed out.
  if (auto token = cache_.get(cache_key(app_id)); token && !token->empty()) return *token;
  return std::nullopt;
}

http::ClientRequest TokenManager::token_request(const ConfigInner& config) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = config.base_url + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::encode(TenantAccessTokenReq{config.app_id, config.app_secret});
  return req;
}

Expected<std::string, LarkAPIError> TokenManager::take_reply(const std::string& app_id,
                                                             const Expected<http::ClientResponse, std::string>& reply) {
  if (!reply) return unexpected(LarkAPIError::request_error(reply.error()));
  auto decoded = json::decode<TenantAccessTokenResp>(reply->body);
  if (!decoded) return unexpected(LarkAPIError::request_error("error decoding response body"));
  if (decoded->code != 0) {
    ZLOG_WARN("zub::feishu::sdk::token_manager", "tenant access token response error: code={}, msg={}", decoded->code,
              decoded->msg);
    return unexpected(LarkAPIError::invalid_parameter(decoded->msg));
  }
  // Widened to 64 bits before the subtraction, since a very negative expire would overflow 32
  // bits. An expire of 7200 gives 7020, 180 gives 0 and is still stored, 179 gives -1 and is not.
  std::int64_t lifetime = static_cast<std::int64_t>(decoded->expire) - 180;
  if (lifetime >= 0) cache_.set(cache_key(app_id), decoded->tenant_access_token, static_cast<std::int32_t>(lifetime));
  // Moved out only after the cache has been given the token; the other order would store a
  // moved-from string.
  return std::move(decoded->tenant_access_token);
}

Expected<std::string, LarkAPIError> TokenManager::get_tenant_access_token(const ConfigInner& config) {
  if (auto token = cached(config.app_id)) return std::move(*token);
  return take_reply(config.app_id, config.http_client->send(token_request(config)));
}

void TokenManager::get_tenant_access_token_async(const ConfigInner& config, TokenReady done) {
  if (auto token = cached(config.app_id)) return done(std::move(*token));
  // The reply may arrive after config is gone, so the callback holds its own copy of app_id.
  config.http_client->send_async(token_request(config), [this, app_id = config.app_id, done = std::move(done)](
                                                            Expected<http::ClientResponse, std::string> reply) {
    done(take_reply(app_id, reply));
  });
}

}  // namespace zub::feishu
