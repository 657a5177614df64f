/*
 * Gathers the start-up's parts into one AppState, hands that to the route table and returns the
 * finished application as a shared pointer to const.
 */
#include "server/app.hpp"

#include <utility>

#include "engine/executor_service.hpp"
#include "handlers/routes.hpp"

namespace zub::server {

std::shared_ptr<const http::App> create_app(const Services& services, std::shared_ptr<const Engine> engine,
                                            std::shared_ptr<TodoScheduler> scheduler,
                                            std::shared_ptr<handlers::SharedConfig> config, const ChatBots& bots,
                                            bool loopback_hosts_only) {
  handlers::AppState state;
  // Copies into the Services base of the state only; the caller's services are left as they were,
  // and the members set below are not affected.
  static_cast<Services&>(state) = services;
  state.engine = std::move(engine);
  state.scheduler = std::move(scheduler);
  state.config = std::move(config);
  state.feishu_listener = bots.listener;
  state.push_config_tx = bots.push_config_tx;
  state.secret_keyring = bots.secret_keyring;
  return std::make_shared<const http::App>(handlers::app_routes(state), http::AppOptions{loopback_hosts_only});
}

}  // namespace zub::server
