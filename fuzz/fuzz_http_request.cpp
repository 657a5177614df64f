// The request path of the server after the transport: the App's checks (Host, Origin),
// routing on path patterns with percent-decoded parameters, query decoding, body readers and
// compression. The input is split at line feeds into method, target, Host, Origin,
// Content-Type and Accept-Encoding; the rest is the body. Any request gets an answer with a
// valid status, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/app.hpp"
#include "http/body.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/web_assets.hpp"
#include "http/web_ui.hpp"
#include "models/requests.hpp"

namespace {

using namespace zub;
using http::Request;
using http::Response;

const http::Assets& assets() {
  static const http::Assets table({{"index.html", "<!doctype html><title>zub</title>"},
                                   {"assets/app-1a2b.js", "console.log(1)"},
                                   {"assets/app-1a2b.css", "body{}"}});
  return table;
}

Response id_handler(Request& req) {
  auto id = req.param_i64("id");
  if (!id) return id.error();
  return Response::json(200, std::to_string(*id));
}

template <class T>
Response body_handler(Request& req) {
  auto body = http::read_json_body<T>(req);
  if (!body) return http::plain_rejection(body.error());
  return Response::json(200, json::encode(*body));
}

Response query_handler(Request& req) {
  for (const auto& [k, v] : http::parse_query(req.query)) FUZZ_CHECK(k.size() + v.size() <= req.query.size());
  (void)query_pairs(req.query);
  auto q = parse_todo_id_query(req.query);
  if (!q) return http::query_rejection(q.error().to_string());
  return Response::json(200, std::to_string(q->todo_id));
}

const http::App& app() {
  static const http::App instance = [] {
    http::Router router;
    http::add_web_ui_routes(router, assets());
    router.get("/xyz/todos", [](Request&) { return Response::json(200, "[]"); });
    router.post("/xyz/todos", body_handler<CreateTodoRequest>);
    router.get("/xyz/todos/{id}", id_handler);
    router.put("/xyz/todos/{id}", body_handler<UpdateTodoRequest>);
    router.del("/xyz/todos/{id}", id_handler);
    router.put("/xyz/todos/{id}/tags", body_handler<UpdateTagsRequest>);
    router.post("/xyz/execute", body_handler<ExecuteRequest>);
    router.get("/xyz/execution-records", query_handler);
    router.get("/xyz/execution-records/{id}", id_handler);
    router.get("/xyz/skills/{executor}/{name}", [](Request& req) {
      return Response::text(200, std::string(req.param("executor")) + "/" + std::string(req.param("name")));
    });
    router.get("/xyz/sessions/{executor}/{*path}",
               [](Request& req) { return Response::text(200, std::string(req.param("path"))); });
    return http::App(std::move(router), http::AppOptions{.loopback_hosts_only = true});
  }();
  return instance;
}

// The next line of `rest` (up to a line feed), taken off it.
std::string take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string line(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  Request req;
  req.method = take_line(rest);
  req.set_target(take_line(rest));
  for (const char* name : {"Host", "Origin", "Content-Type", "Accept-Encoding"}) {
    std::string value = take_line(rest);
    if (!value.empty()) req.headers.add(name, std::move(value));
  }
  req.body = std::string(rest);
  (void)http::percent_decode(req.path);
  const bool quick = app().never_blocks(req);
  Response resp = app().handle(std::move(req));
  FUZZ_CHECK(resp.status >= 100 && resp.status <= 599);
  (void)quick;
  return 0;
}
