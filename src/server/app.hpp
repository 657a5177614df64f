// The server's HTTP application: the shared state bound to the route table (handlers/routes),
// wrapped in the layers of http::App (trace logging, same-origin check, compression; the body
// limit sits in the body readers). Built once by the start-up; read-only afterwards.
#pragma once

#include <memory>

#include "engine/services.hpp"
#include "handlers/app_state.hpp"
#include "http/app.hpp"
#include "server/chat_bots.hpp"

namespace zub::server {

// Builds the AppState from the start-up's shared services, its engine and what the routes need of its running chat
// bots (the listener, the push settings' notice and the keyring), then the route table and the finished application.
// Starts nothing, performs no I/O and cannot fail. `loopback_hosts_only`: requests whose Host names no loopback host
// are refused (the server is bound to a loopback address).
std::shared_ptr<const http::App> create_app(const Services& services, std::shared_ptr<const Engine> engine,
                                            std::shared_ptr<TodoScheduler> scheduler,
                                            std::shared_ptr<handlers::SharedConfig> config, const ChatBots& bots,
                                            bool loopback_hosts_only = false);

}  // namespace zub::server
