// The HTTP application: the route table wrapped in the server's layers. A request passes
// trace logging, the Host check (on loopback), the same-origin check, compression and then the route; the response
// returns the other way. Built once and then read-only: `handle` may run on many threads at once.
#pragma once

#include <optional>

#include <chrono>
#include <memory>

#include "http/message.hpp"
#include "http/router.hpp"

namespace zub::http {

struct AppOptions {
  bool loopback_hosts_only = false;  // refuse a Host that names no loopback host (see host_allowed)
};

class App {
 public:
  explicit App(Router router, AppOptions options = {}) : router_(std::move(router)), options_(options) {}

  // The whole pipeline. A handler that throws is answered 500 and logged. An answer to HEAD
  // keeps the Content-Length of its body but loses the body. An answer that comes later (see
  // Response::later) goes through the same steps when it comes.
  Response handle(Request req) const;

  // The pipeline for a route registered Blocking::at_once_first, run with Request::at_once set:
  // the answer as `handle` gives it, or none when the handler passes the request to the pool
  // (or fails), which `handle` then runs from the start. `req` stays usable for that.
  std::optional<Response> try_at_once(Request& req) const;

  // The Host and same-origin checks alone, from the request head: lets the transport answer
  // without reading a body. `handle` applies them again.
  bool refuses(const Request& head) const;

  // True when `handle` answers the request without running a handler that may block (see
  // Blocking): the transport may then run it at once instead of on its worker pool.
  bool never_blocks(const Request& head) const { return refuses(head) || router_.never_blocks(head); }

  // Where the transport runs the request (see Blocking): never_blocks as above, else the kind
  // its handler was registered with.
  Blocking blocking_of(const Request& head) const {
    return refuses(head) ? Blocking::never_blocks : router_.blocking_of(head);
  }

  // The WebSocket route for an upgrade request (parameters filled in), or null.
  std::shared_ptr<const WebSocketRoute> websocket_route(Request& head) const { return router_.find_websocket(head); }

  const Router& router() const { return router_; }

 private:
  Router router_;
  AppOptions options_;
};

// Per-request trace lines (target "zub::http"): the request at DEBUG; the response with its
// status and latency at DEBUG, or at ERROR for a status from 500 to 599.
void trace_request(const Request& req);
void trace_response(const Request& req, int status, std::chrono::steady_clock::time_point started);

}  // namespace zub::http
