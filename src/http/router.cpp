/*
 * Finds the handler for a method and path in a tree with one level per path segment. route and
 * websocket grow the tree through insert and also record each registration, which merge replays
 * into another router. For a request, find walks the tree with match and names the captures;
 * dispatch then picks the method, decodes the captures and runs the handler. blocking_of and
 * find_websocket go through the same find, so they agree with dispatch on the node. Matching uses
 * the encoded path, so an escaped slash does not split a segment.
 */
#include "http/router.hpp"

#include <fmt/format.h>

namespace zub::http {

// One method of a node; route replaces the handler and blocking mode in place when the method is
// registered again.
struct Router::MethodRoute {
  std::string method;
  Handler handler;
  Blocking blocking = Blocking::may_block;
};

// One position in the tree. Its children are tried in the order literals, param, tail, and a node
// can be both the end of one route and a step on the way to longer ones.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> tail;
  // Set on nodes where a route ends.
  std::vector<std::string> param_names;  // names of the captures along the pattern, in order
  std::vector<MethodRoute> methods;      // in registration order
  // Set by websocket; the check, when there is one, runs before an upgrade and can refuse it.
  std::shared_ptr<const WebSocketRoute> ws;
  UpgradeCheck ws_check;

  // False for nodes that are just steps towards longer patterns; match does not stop at them.
  bool is_route() const { return !methods.empty() || ws != nullptr; }

  const MethodRoute* handler(std::string_view method) const {
    for (const auto& m : methods) {
      if (m.method == method) return &m;
    }
    return nullptr;
  }
};

namespace router_impl {

// Empty segments count: "/" gives one empty segment, and "/a/" gives "a" and "", so it is another
// route than "/a".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A name is required, so "{}" is an ordinary literal.
bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace router_impl

Router::Router() : root_(std::make_unique<Node>()) {}
// The destructor and moves are defined here, where Node is complete; unique_ptr needs the full
// type to delete the tree.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace router_impl {

// Walks (and grows) the tree along a pattern; returns the end node and the capture names.
template <class NodeT>
NodeT* insert(NodeT* root, std::string_view pattern, std::vector<std::string>& names) {
  NodeT* node = root;
  auto segs = split_path(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (is_param(seg) && seg[1] == '*') {
      // Cuts "{*" and "}": "{*rest}" has 7 characters, and the 4 from index 2 are "rest".
      names.emplace_back(seg.substr(2, seg.size() - 3));
      if (!node->tail) node->tail = std::make_unique<NodeT>();
      return node->tail.get();  // a tail ends the pattern
    }
    if (is_param(seg)) {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      // Parameters at one position share a single node whatever their names, so "/a/{x}" and
      // "/a/{y}" end at the same place.
      if (!node->param) node->param = std::make_unique<NodeT>();
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<NodeT>()).first;
    node = it->second.get();
  }
  return node;
}

// Depth-first: literal, then parameter, then tail; backs out of dead ends. `start` is where
// the current segment begins in `path` (just after its '/'), npos once every segment is used.
template <class NodeT>
const NodeT* match(const NodeT* node, std::string_view path, std::size_t start,
                   std::vector<std::pair<std::string, std::string>>& raw) {
  if (start == std::string_view::npos) return node->is_route() ? node : nullptr;
  const std::size_t slash = path.find('/', start);
  const std::string_view seg = slash == std::string_view::npos ? path.substr(start) : path.substr(start, slash - start);
  const std::size_t next = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  if (auto it = node->literals.find(seg); it != node->literals.end()) {
    // A literal that leads nowhere does not end the search. With "/a/b" and "/{x}/c" registered,
    // "/a/c" enters "a", fails there and comes back to the parameter.
    if (const NodeT* found = match(it->second.get(), path, next, raw)) return found;
  }
  if (node->param && !seg.empty()) {
    // The name stays empty until find knows the end node, since the names are stored there.
    raw.emplace_back(std::string(), std::string(seg));
    if (const NodeT* found = match(node->param.get(), path, next, raw)) return found;
    // Takes the failed capture off again, so that the captures line up with the names of the route
    // found in the end.
    raw.pop_back();
  }
  // The tail comes last and takes the remaining slashes with it; an empty rest does not match.
  if (node->tail && node->tail->is_route()) {
    // The rest of the path from this segment on, as sent.
    std::string_view rest = path.substr(start);
    if (!rest.empty()) {
      raw.emplace_back(std::string(), std::string(rest));
      return node->tail.get();
    }
  }
  return nullptr;
}

}  // namespace router_impl

// Registering the same method and pattern again replaces the earlier handler.
Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, Blocking blocking) {
  std::vector<std::string> names;
  Node* node = router_impl::insert(root_.get(), pattern, names);
  // A node holds one list of names, so the latest registration sets the capture names for every
  // method on it.
  node->param_names = std::move(names);
  // Copies the handler for merge; this has to come before the moves below, which empty it.
  registrations_.push_back(Registration{std::string(method), std::string(pattern), handler, blocking, nullptr, {}});
  for (auto& m : node->methods) {
    if (m.method == method) {
      m.handler = std::move(handler);
      m.blocking = blocking;
      return *this;
    }
  }
  node->methods.push_back(MethodRoute{std::string(method), std::move(handler), blocking});
  return *this;
}

Router& Router::websocket(std::string_view pattern, std::shared_ptr<const WebSocketRoute> ws, UpgradeCheck check) {
  std::vector<std::string> names;
  Node* node = router_impl::insert(root_.get(), pattern, names);
  node->param_names = std::move(names);
  registrations_.push_back(Registration{"GET", std::string(pattern), nullptr, Blocking::never_blocks, ws, check});
  node->ws = std::move(ws);
  node->ws_check = check;
  // A plain GET to the endpoint then gets the check's refusal or the 400 instead of a 405. A GET
  // handler registered earlier is kept, and one registered later replaces this one.
  if (!node->handler("GET")) {
    node->methods.push_back(MethodRoute{"GET",
                                        [check = std::move(check)](Request& req) {
                                          if (check) {
                                            if (auto refused = check(req)) return std::move(*refused);
                                          }
                                          return websocket_rejection();
                                        },
                                        Blocking::never_blocks});
  }
  return *this;
}

// Replays the registrations in their order instead of joining the trees, so the rules for repeated
// routes hold: a handler from `other` replaces one already here for the same method and path.
Router& Router::merge(Router other) {
  for (auto& r : other.registrations_) {
    if (r.ws)
      websocket(r.pattern, std::move(r.ws), std::move(r.check));
    else
      route(r.method, r.pattern, std::move(r.handler), r.blocking);
  }
  return *this;
}

const Router::Node* Router::find(std::string_view path, std::vector<std::pair<std::string, std::string>>& raw) const {
  // match starts at index 1, just after this slash.
  if (path.empty() || path[0] != '/') return nullptr;
  const Node* node = router_impl::match(root_.get(), path, 1, raw);
  if (node) {
    // Captures and names both follow the order of the path: for "/users/{id}", the path "/users/7"
    // turns ("", "7") into ("id", "7").
    for (std::size_t i = 0; i < raw.size() && i < node->param_names.size(); ++i) raw[i].first = node->param_names[i];
  }
  return node;
}

std::string Router::allowed_methods(std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> raw;
  const Node* node = find(path, raw);
  if (!node) return {};
  std::string allow;
  bool has_head = node->handler("HEAD") != nullptr;
  for (const auto& m : node->methods) {
    if (!allow.empty()) allow += ',';
    allow += m.method;
    // dispatch answers HEAD through GET, so HEAD is listed with it unless it has a handler of its
    // own: GET and POST give "GET,HEAD,POST".
    if (m.method == "GET" && !has_head) allow += ",HEAD";
  }
  return allow;
}

namespace router_impl {

// Percent-decodes the captures; a capture that is not UTF-8 afterwards gives the 400 answer.
std::optional<Response> decode_params(std::vector<std::pair<std::string, std::string>>& raw) {
  for (auto& [name, value] : raw) {
    // Runs after matching, so "a%2Fb" is captured as one segment and reaches the handler as "a/b".
    std::string decoded = percent_decode(value);
    if (!is_valid_utf8(decoded)) {
      return Response::text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
    }
    value = std::move(decoded);
  }
  return std::nullopt;
}

}  // namespace router_impl

// An unknown path gives 404 and a known path without the method gives 405. Both come before the
// captures are decoded, so a bad escape gives its 400 only where a handler would run.
Response Router::dispatch(Request& req) const {
  std::vector<std::pair<std::string, std::string>> raw;
  const Node* node = find(req.path, raw);
  if (!node) return Response::empty(404);
  const MethodRoute* handler = node->handler(req.method);
  if (!handler && req.method == "HEAD") handler = node->handler("GET");
  if (!handler) {
    Response r = Response::empty(405);
    r.headers.set("Allow", allowed_methods(req.path));
    return r;
  }
  if (auto rejected = router_impl::decode_params(raw)) return std::move(*rejected);
  // Must precede the handler call, since param and param_i64 read from here.
  req.params = std::move(raw);
  return handler->handler(req);
}

bool Router::never_blocks(const Request& req) const { return blocking_of(req) == Blocking::never_blocks; }

// Picks the handler just as dispatch does, HEAD through GET included; the two must stay in step,
// or a request could run under the wrong mode. Without a handler there is just a 404 or 405 to
// build, which does not block.
Blocking Router::blocking_of(const Request& req) const {
  std::vector<std::pair<std::string, std::string>> raw;
  const Node* node = find(req.path, raw);
  if (!node) return Blocking::never_blocks;
  const MethodRoute* handler = node->handler(req.method);
  if (!handler && req.method == "HEAD") handler = node->handler("GET");
  return handler ? handler->blocking : Blocking::never_blocks;
}

// Null means no upgrade, and the request can then go through dispatch, which gives the actual
// answer.
std::shared_ptr<const WebSocketRoute> Router::find_websocket(Request& req) const {
  std::vector<std::pair<std::string, std::string>> raw;
  const Node* node = find(req.path, raw);
  if (!node || !node->ws) return nullptr;
  if (router_impl::decode_params(raw)) return nullptr;
  // Set before the check runs, so the check can read the path parameters.
  req.params = std::move(raw);
  if (node->ws_check && node->ws_check(req)) return nullptr;  // answered as a plain GET
  return node->ws;
}

Response websocket_rejection() { return Response::text(400, "Connection header did not include 'upgrade'"); }

}  // namespace zub::http
