// The route table: method routes on path patterns, matched segment by segment.
// Built once, then read-only: `dispatch` may run on many threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace zub::http {

using Handler = std::function<Response(Request&)>;
// A check of a WebSocket route's request before the upgrade: the answer that refuses it, none to
// go on.
using UpgradeCheck = std::function<std::optional<Response>(const Request&)>;

// How a handler runs. `may_block`: it may wait (database, files, processes, locks held long),
// so the server runs it on its worker pool. `never_blocks`: it answers at once from memory
// (constant texts, embedded files), so the server may run it where the request was read and
// save the hop to the pool and back. `may_stall`: it may wait on things other programs control
// for as long as they please (files in agents' folders, an agent program it runs), so the
// server runs it on a smaller pool of its own: such waits never take the threads the other
// routes need. `at_once_first`: it may block, but can often answer at once (a kept answer), so
// the server first runs it where the request was read with Request::at_once set, and runs it
// again on the worker pool when it answers Response::pass_to_pool().
enum class Blocking { may_block, never_blocks, may_stall, at_once_first };

// Defined with the WebSocket interface (http/websocket.hpp); the router only stores it.
struct WebSocketRoute;

// Patterns: "/xyz/todos/{id}" (a parameter takes one non-empty segment), "/assets/{*path}" (a
// tail takes the non-empty rest, slashes included). A literal segment wins over a parameter, a
// parameter over a tail, backing out of dead ends. Matching is exact: no redirects, no
// trimming of slashes.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for the method on the pattern. Several methods on one pattern join
  // into one route. Registering the same method and pattern twice replaces the handler.
  // `blocking` says where the handler may run (see Blocking).
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                Blocking blocking = Blocking::may_block);
  Router& get(std::string_view pattern, Handler h, Blocking b = Blocking::may_block) {
    return route("GET", pattern, std::move(h), b);
  }
  Router& post(std::string_view pattern, Handler h, Blocking b = Blocking::may_block) {
    return route("POST", pattern, std::move(h), b);
  }
  Router& put(std::string_view pattern, Handler h, Blocking b = Blocking::may_block) {
    return route("PUT", pattern, std::move(h), b);
  }
  Router& del(std::string_view pattern, Handler h, Blocking b = Blocking::may_block) {
    return route("DELETE", pattern, std::move(h), b);
  }
  // A WebSocket route answers upgrades through `ws`; a GET without an upgrade gets the
  // plain-text 400 of `websocket_rejection`. A request that `check` refuses is not upgraded: it
  // gets the check's answer, upgrade or not.
  Router& websocket(std::string_view pattern, std::shared_ptr<const WebSocketRoute> ws, UpgradeCheck check = {});
  // Adds every route of `other` (same rules as `route`).
  Router& merge(Router other);

  // Finds the route and runs it. A GET route answers HEAD (the body is cut by the caller that
  // knows it is answering HEAD: see App). Unknown paths give an empty 404; a known path asked
  // with another method an empty 405 with Allow; a parameter that is not valid UTF-8 after
  // percent-decoding the plain-text 400 of the path extractor.
  Response dispatch(Request& req) const;

  // The WebSocket route of the path with the parameters filled in, or null.
  std::shared_ptr<const WebSocketRoute> find_websocket(Request& req) const;

  // The value of the Allow header for a path, empty when no route matches it.
  std::string allowed_methods(std::string_view path) const;

  // True when `dispatch` would answer the request without running a handler that may block:
  // the handler it would run was registered `never_blocks`, or the answer is the router's own
  // (404, 405, 400 of a parameter). Reads only the method and the path.
  bool never_blocks(const Request& req) const;

  // Where `dispatch` would run the request: `never_blocks` as above, else the kind its handler
  // was registered with. Reads only the method and the path.
  Blocking blocking_of(const Request& req) const;

 private:
  struct Node;
  struct Registration {
    std::string method;
    std::string pattern;
    Handler handler;
    Blocking blocking = Blocking::may_block;
    std::shared_ptr<const WebSocketRoute> ws;
    UpgradeCheck check;
  };
  struct MethodRoute;
  const Node* find(std::string_view path, std::vector<std::pair<std::string, std::string>>& raw) const;
  std::unique_ptr<Node> root_;
  std::vector<Registration> registrations_;  // kept for merge
};

// The plain-text 400 answer of a request to a WebSocket route that is not an upgrade.
Response websocket_rejection();

}  // namespace zub::http
