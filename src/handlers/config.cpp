#include "handlers/config.hpp"

#include "http/body.hpp"

namespace zub::handlers {

namespace config {

Config get_config(const AppState& state) { return state.config->read(); }

Expected<Config, http::AppError> update_config(const AppState& state, const UpdateConfigRequest& body) {
  // The lock is held across the save, so two changes reach the file in the order they were made.
  return state.config->write_with([&](Config& current) -> Expected<Config, http::AppError> {
    auto saved = apply_config_update(current, body);
    if (!saved) return unexpected(http::AppError::Internal(std::move(saved).error()));
    return current;
  });
}

}  // namespace config

void add_config_routes(http::Router& router, const AppState& state) {
  router.get("/xyz/config", [state](http::Request&) { return http::ok_json(config::get_config(state)); });
  router.put("/xyz/config", [state](http::Request& req) {
    auto body = http::ApiJson<UpdateConfigRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(config::update_config(state, body->value));
  });
}

}  // namespace zub::handlers
