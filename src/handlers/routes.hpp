// The route table of the server: every handler's routes with the shared state bound to those
// that take it, plus the page, its files and the version route. Built once by the start-up.
#pragma once

#include "handlers/app_state.hpp"
#include "http/router.hpp"

namespace zub::handlers {

// The route table with `state` bound to every handler that takes it.
http::Router app_routes(const AppState& state);

}  // namespace zub::handlers
