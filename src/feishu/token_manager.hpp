// Tenant access tokens of open-platform applications, kept in a QuickCache keyed by
// "app_access_token-{app_id}" until 180 seconds before they expire. One TokenManager serves every
// bot; `get_tenant_access_token` may be called from any thread and blocks the caller for the
// token request on a miss (call it from a blocking pool, not an event loop). Concurrent misses
// for one application each send a request. `get_tenant_access_token_async` never blocks: a cached
// token is given at once, a new one is asked for on the outbound client context. Secrets and
// tokens are never logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "feishu/lark_error.hpp"
#include "feishu/quick_cache.hpp"
#include "feishu/sdk_config.hpp"

namespace zub::feishu {

class TokenManager {
 public:
  explicit TokenManager(CacheClock clock = {}) : cache_(10, std::move(clock)) {}

  // A cached non-empty token, or a new one from base_url + "/open-apis/auth/v3/
  // tenant_access_token/internal". The reply's status is not looked at; a reply that does not
  // decode (all of "code", "msg", "tenant_access_token", "expire" are required) is a
  // RequestError; a non-zero code is logged at WARN and gives InvalidParameter with the "msg".
  // A token whose "expire" is below 180 is returned but not cached.
  Expected<std::string, LarkAPIError> get_tenant_access_token(const ConfigInner& config);

  using TokenReady = std::function<void(Expected<std::string, LarkAPIError>)>;
  // The same token without waiting: `done` is called once, on the caller's thread when the token
  // is cached, else on the outbound client's thread when the request ends; it must not block.
  // The manager must outlive the request (the server's one manager lives as long as the bots).
  void get_tenant_access_token_async(const ConfigInner& config, TokenReady done);

  static std::string cache_key(const std::string& app_id) { return "app_access_token-" + app_id; }

 private:
  std::optional<std::string> cached(const std::string& app_id);
  static http::ClientRequest token_request(const ConfigInner& config);
  // The token of a reply, cached when it lives long enough.
  Expected<std::string, LarkAPIError> take_reply(const std::string& app_id,
                                                 const Expected<http::ClientResponse, std::string>& reply);

  QuickCache<std::string> cache_;
};

}  // namespace zub::feishu
