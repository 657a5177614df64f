/*
 * Drives an App in process, without a socket, to pin down how requests are matched, captured and
 * refused. Handlers built by tag answer with their own name and captures, so a response body shows
 * which route ran and what it received. Tests either share the table from sample_routes or fill a
 * Router of their own, then move it into an App and pass it requests built by make. From there
 * handle gives the response, while never_blocks and blocking_of give only the kind of thread a
 * request needs. The last test calls the query and percent decoders directly.
 */
#include <gtest/gtest.h>

#include "http/app.hpp"
#include "http/router.hpp"

namespace zub::http {
namespace router_test {

// A handler that names itself and echoes its parameters: "name id=5 path=x".
Handler tag(std::string name) {
  return [name](Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    return Response::text(200, out);
  };
}

// The paths overlap, so the order in which the matcher tries its branches decides the result:
// "recent-completed" and "running" also fit the {id} routes beside them.
Router sample_routes() {
  Router r;
  r.get("/", tag("index"));
  r.get("/xyz/todos", tag("list")).post("/xyz/todos", tag("create"));
  r.get("/xyz/todos/recent-completed", tag("recent"));
  r.get("/xyz/todos/{id}", tag("get")).put("/xyz/todos/{id}", tag("update")).del("/xyz/todos/{id}", tag("delete"));
  r.put("/xyz/todos/{id}/tags", tag("tags"));
  r.get("/xyz/execution-records/running", tag("running"));
  r.get("/xyz/execution-records/session/{session_id}", tag("by-session"));
  r.get("/xyz/execution-records/{id}", tag("record"));
  r.post("/xyz/agent-bots/feishu/poll", tag("poll"));
  // A DELETE whose id equals the literal segment of the poll route above must still land here,
  // since that literal has no handler of its own and merely leads on to "poll".
  r.del("/xyz/agent-bots/{id}", tag("delete-bot"));
  r.put("/xyz/agent-bots/{id}/config", tag("bot-config"));
  r.get("/assets/{*path}", tag("static"));
  // Only reachable by backing out of the literal branch "/a/b".
  r.get("/a/b/c", tag("abc"));
  // For /a/b/d the literal "b" offers just "c", so the matcher must return to this parameter and
  // capture x=b.
  r.get("/a/{x}/d", tag("axd"));
  return r;
}

Request make(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  req.headers.add("Host", "127.0.0.1:8088");
  return req;
}

TEST(Router, MatchesLiteralsBeforeParametersAndTails) {
  App app(sample_routes());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Captures are compared after decoding: "s%201" arrives as "s 1" and "%5C" as one backslash. The
  // tail parameter keeps inner and leading slashes, so "/assets//x/y.js" gives "/x/y.js", yet it
  // refuses an empty rest, so "/assets/" is a 404.
  const Case cases[] = {
      {"GET", "/", 200, "index"},
      {"GET", "/xyz/todos", 200, "list"},
      {"POST", "/xyz/todos", 200, "create"},
      {"GET", "/xyz/todos?page=2", 200, "list"},
      {"GET", "/xyz/todos/recent-completed", 200, "recent"},
      {"GET", "/xyz/todos/42", 200, "get id=42"},
      {"DELETE", "/xyz/todos/-3", 200, "delete id=-3"},
      {"PUT", "/xyz/todos/7/tags", 200, "tags id=7"},
      {"GET", "/xyz/execution-records/running", 200, "running"},
      {"GET", "/xyz/execution-records/session/s%201", 200, "by-session session_id=s 1"},
      {"GET", "/xyz/execution-records/9", 200, "record id=9"},
      {"POST", "/xyz/agent-bots/feishu/poll", 200, "poll"},
      {"DELETE", "/xyz/agent-bots/feishu", 200, "delete-bot id=feishu"},
      {"PUT", "/xyz/agent-bots/3/config", 200, "bot-config id=3"},
      {"GET", "/assets/index.js", 200, "static path=index.js"},
      {"GET", "/assets//x/y.js", 200, "static path=/x/y.js"},
      {"GET", "/assets/a%5Cb", 200, "static path=a\\b"},
      {"GET", "/a/b/c", 200, "abc"},
      {"GET", "/a/b/d", 200, "axd x=b"},
      // No match: exact paths only, no trailing-slash redirect, parameters never empty.
      {"GET", "/xyz/todos/", 404, ""},
      {"GET", "/xyz/unknown", 404, ""},
      {"GET", "/xyz/todos//tags", 404, ""},
      {"GET", "/assets/", 404, ""},
      {"GET", "/assets", 404, ""},
      {"GET", "", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = app.handle(make(c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // The router's own 404 is bare: no content type and no length at this level.
    if (c.status == 404) {
      EXPECT_TRUE(r.headers.empty()) << c.target;
    }
  }
}

TEST(Router, OtherMethodOnKnownPathIs405WithAllow) {
  App app(sample_routes());
  Response r = app.handle(make("PATCH", "/xyz/todos/1"));
  EXPECT_EQ(r.status, 405);
  // HEAD is listed although no route registers it, because GET brings it along.
  EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET,HEAD,PUT,DELETE");
  EXPECT_EQ(r.body, "");

  r = app.handle(make("POST", "/xyz/todos/recent-completed"));  // the literal route owns the path
  EXPECT_EQ(r.status, 405);
  // PUT and DELETE exist on the {id} route, which this path would also fit, but they are not
  // merged into the Allow list of the literal route.
  EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET,HEAD");

  // OPTIONS has no built-in answer and is refused like other unregistered methods.
  r = app.handle(make("OPTIONS", "/xyz/todos"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow").value_or(""), "GET,HEAD,POST");
}

TEST(Router, HeadIsAnsweredByGetWithoutBody) {
  App app(sample_routes());
  Response get = app.handle(make("GET", "/xyz/todos/5"));
  Response head = app.handle(make("HEAD", "/xyz/todos/5"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length is that of the body GET would send: "get id=5" makes it 8, although HEAD sends
  // nothing.
  EXPECT_EQ(head.headers.get("Content-Length").value_or(""), std::to_string(get.body.size()));
  EXPECT_EQ(head.headers.get("Content-Type"), get.headers.get("Content-Type"));

  EXPECT_EQ(app.handle(make("HEAD", "/nowhere")).status, 404);
}

TEST(Router, TypedIdRejectsWhatIsNotAnI64) {
  Router r;
  r.get("/xyz/todos/{id}", [](Request& req) {
    auto id = req.param_i64("id");
    // The error inside the result is already a finished Response, so the handler can return it as
    // it is.
    if (!id) return std::move(id).error();
    return Response::text(200, std::to_string(*id));
  });
  App app(std::move(r));
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // The second target is the smallest i64 and must parse; 9223372036854775808 is one above the
  // largest and must not. A single leading plus is accepted and dropped. The message quotes the
  // decoded text, so "%20" shows up as a blank.
  const Case cases[] = {
      {"/xyz/todos/12", 200, "12"},
      {"/xyz/todos/-9223372036854775808", 200, "-9223372036854775808"},
      {"/xyz/todos/+7", 200, "7"},
      {"/xyz/todos/abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"/xyz/todos/9223372036854775808", 400, "Invalid URL: Cannot parse `9223372036854775808` to a `i64`"},
      {"/xyz/todos/1.5", 400, "Invalid URL: Cannot parse `1.5` to a `i64`"},
      {"/xyz/todos/%20", 400, "Invalid URL: Cannot parse ` ` to a `i64`"},
      {"/xyz/todos/+-1", 400, "Invalid URL: Cannot parse `+-1` to a `i64`"},
  };
  for (const auto& c : cases) {
    Response resp = app.handle(make("GET", c.target));
    EXPECT_EQ(resp.status, c.status) << c.target;
    EXPECT_EQ(resp.body, c.body) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(resp.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, CaptureThatIsNotUtf8IsRefusedBeforeTheHandler) {
  bool ran = false;
  Router r;
  r.get("/assets/{*path}", [&](Request&) {
    ran = true;
    return Response::text(200, "x");
  });
  App app(std::move(r));
  // The byte 0xFF cannot occur in UTF-8, so decoding the capture succeeds but the check of the
  // result fails.
  Response resp = app.handle(make("GET", "/assets/%FF.js"));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "Invalid URL: Invalid UTF-8 in `path`");
  EXPECT_FALSE(ran);
}

TEST(Router, MergeJoinsMethodSetsOfEqualPaths) {
  Router sub;
  sub.get("/xyz/project-directories", tag("list-dirs"));
  sub.post("/xyz/project-directories", tag("create-dir"));
  sub.put("/xyz/project-directories/{id}", tag("update-dir"));
  sub.del("/xyz/project-directories/{id}", tag("delete-dir"));
  Router main = sample_routes();
  main.merge(std::move(sub));
  App app(std::move(main));
  EXPECT_EQ(app.handle(make("POST", "/xyz/project-directories")).body, "create-dir");
  EXPECT_EQ(app.handle(make("DELETE", "/xyz/project-directories/4")).body, "delete-dir id=4");
  // No GET is registered on this path, so HEAD is absent from the list as well.
  EXPECT_EQ(app.handle(make("GET", "/xyz/project-directories/4")).headers.get("Allow").value_or(""), "PUT,DELETE");
  EXPECT_EQ(app.handle(make("GET", "/xyz/todos")).body, "list");
}

TEST(Router, NeverBlocksFollowsTheFlagOfTheHandlerThatWouldRun) {
  Router sub;
  // The flag belongs to one method of a path, not to the path: POST is added here without it and
  // therefore counts as possibly blocking.
  sub.get("/quick", tag("quick"), Blocking::never_blocks).post("/quick", tag("slow"));
  sub.get("/agent-files", tag("files"), Blocking::may_stall);
  Router r = sample_routes();
  r.merge(std::move(sub));
  App app(std::move(r));
  EXPECT_TRUE(app.never_blocks(make("GET", "/quick")));
  EXPECT_TRUE(app.never_blocks(make("HEAD", "/quick")));  // answered by GET
  EXPECT_FALSE(app.never_blocks(make("POST", "/quick")));
  EXPECT_FALSE(app.never_blocks(make("GET", "/xyz/todos/1")));   // registered without the flag
  EXPECT_TRUE(app.never_blocks(make("GET", "/nowhere")));        // the router's own 404
  EXPECT_TRUE(app.never_blocks(make("PATCH", "/xyz/todos/1")));  // and 405
  EXPECT_EQ(app.handle(make("GET", "/quick")).body, "quick");
  // The kind of pool each request goes to.
  EXPECT_FALSE(app.never_blocks(make("GET", "/agent-files")));
  // never_blocks is false for may_stall and may_block alike, so blocking_of is needed to tell the
  // two apart.
  EXPECT_EQ(app.blocking_of(make("GET", "/agent-files")), Blocking::may_stall);
  EXPECT_EQ(app.blocking_of(make("HEAD", "/agent-files")), Blocking::may_stall);
  EXPECT_EQ(app.blocking_of(make("GET", "/xyz/todos/1")), Blocking::may_block);
  EXPECT_EQ(app.blocking_of(make("GET", "/quick")), Blocking::never_blocks);
  EXPECT_EQ(app.blocking_of(make("GET", "/nowhere")), Blocking::never_blocks);
}

TEST(Router, HandlerThatThrowsGives500) {
  Router r;
  // The return type must be spelled out, since a lambda that just throws would deduce void and not
  // fit a handler.
  r.get("/boom", [](Request&) -> Response { throw std::runtime_error("bad"); });
  App app(std::move(r));
  EXPECT_EQ(app.handle(make("GET", "/boom")).status, 500);
}

}  // namespace router_test
}  // namespace zub::http

namespace zub::http::router_test {

TEST(Message, QueryAndPercentDecoding) {
  // Covers the odd pieces of a query: "+" becomes a space, the empty piece between "&&" is
  // skipped, "d" without "=" gets an empty value, the invalid "%zz" stays as written, and the
  // repeated key "a" is kept twice, in order.
  auto pairs = parse_query("a=1&b=x+y&c=%E4%B8%AD&&d&e=%zz&a=2");
  std::vector<std::pair<std::string, std::string>> expected = {{"a", "1"}, {"b", "x y"}, {"c", "\xE4\xB8\xAD"},
                                                               {"d", ""},  {"e", "%zz"}, {"a", "2"}};
  EXPECT_EQ(pairs, expected);
  // Unlike parse_query, percent_decode leaves "+" alone; a lone "%" at the end also stays.
  EXPECT_EQ(percent_decode("a+b%2Fc%"), "a+b/c%");
  Response r = query_rejection("missing field `todo_id`");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `todo_id`");
}

}  // namespace zub::http::router_test
