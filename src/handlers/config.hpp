// The configuration routes GET and PUT "/xyz/config": read the server's in-memory configuration,
// change it and save it to "~/.zub/config.yaml". Safe on many worker threads: reads share the
// configuration's lock, a change holds it exclusively across its save.
#pragma once

#include "common/expected.hpp"
#include "config/config.hpp"
#include "config/config_update.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"

namespace zub::handlers {

namespace config {

// A copy of the in-memory configuration.
Config get_config(const AppState& state);

// Applies the given keys, normalises the paths and saves the whole configuration; the answer is
// the configuration as saved. A failed save gives Internal "Failed to save config: ..." and
// keeps the change in memory.
Expected<Config, http::AppError> update_config(const AppState& state, const UpdateConfigRequest& body);

}  // namespace config

// GET and PUT "/xyz/config".
void add_config_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
