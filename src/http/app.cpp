#include "http/app.hpp"

#include <exception>

#include "common/log.hpp"
#include "http/body_stream.hpp"
#include "http/compression.hpp"
#include "http/origin.hpp"

namespace zub::http {

void trace_request(const Request& req) {
  ZLOG_DEBUG("zub::http", "request {} {} HTTP/{}.{}", req.method, req.target, req.version / 10, req.version % 10);
}

void trace_response(const Request& req, int status, std::chrono::steady_clock::time_point started) {
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (status >= 500 && status <= 599) {
    ZLOG_ERROR("zub::http", "response {} to {} {} after {:.1f} ms", status, req.method, req.target, ms);
  } else {
    ZLOG_DEBUG("zub::http", "response {} to {} {} after {:.1f} ms", status, req.method, req.target, ms);
  }
}

bool App::refuses(const Request& head) const {
  return (options_.loopback_hosts_only && !loopback_host_allowed(head)) || !origin_allowed(head);
}

namespace app_impl {

// What handle does to an answer once the handler has given it: compression, the HEAD rule and
// the trace line.
// A streamed body that turns out short is sent as a plain one (see settle_short_stream).
void finish(const Request& req, bool refused, std::chrono::steady_clock::time_point started, Response& resp) {
  settle_short_stream(resp);
  if (!refused) compress_response(req, resp);
  if (req.method == "HEAD") {
    std::size_t size = resp.body_view().size();
    if (resp.stream) {
      if (auto measured = measure_stream(resp)) {
        size = *measured;
      } else {
        ZLOG_ERROR("zub::http", "the body of {} {} could not be made: {}", req.method, req.path, measured.error());
        resp = Response::text(500, "Internal Server Error");
        size = resp.body.size();
      }
    }
    resp.headers.set("Content-Length", std::to_string(size));
    resp.body.clear();
    resp.shared_body.reset();
  }
  trace_response(req, resp.status, started);
}

}  // namespace app_impl

std::optional<Response> App::try_at_once(Request& req) const {
  if (refuses(req)) return std::nullopt;
  auto started = std::chrono::steady_clock::now();
  Response resp;
  req.at_once = true;
  try {
    resp = router_.dispatch(req);
  } catch (...) {
    resp = Response::pass_to_pool();  // run again on the pool, which answers and logs the fault
  }
  req.at_once = false;
  // A streamed body is made on the pool: the request runs again there.
  if (resp.to_pool || resp.later || resp.stream) return std::nullopt;
  trace_request(req);
  app_impl::finish(req, false, started, resp);
  return resp;
}

Response App::handle(Request req) const {
  auto started = std::chrono::steady_clock::now();
  trace_request(req);
  Response resp;
  bool refused = true;
  if (options_.loopback_hosts_only && !loopback_host_allowed(req)) {
    resp = host_refusal();
  } else if (!origin_allowed(req)) {
    resp = cross_origin_refusal();
  } else {
    refused = false;
    try {
      resp = router_.dispatch(req);
    } catch (const std::exception& e) {
      ZLOG_ERROR("zub::http", "handler of {} {} failed: {}", req.method, req.path, e.what());
      resp = Response::text(500, "Internal Server Error");
    } catch (...) {
      ZLOG_ERROR("zub::http", "handler of {} {} failed", req.method, req.path);
      resp = Response::text(500, "Internal Server Error");
    }
  }
  if (resp.later) {
    // Finished when the answer comes; the request's head is kept for that.
    req.body.clear();
    req.body.shrink_to_fit();
    return Response::deferred(
        [start = std::move(resp.later), req = std::move(req), refused, started](Response::Reply reply) {
          start([req, refused, started, reply = std::move(reply)](Response answer) {
            app_impl::finish(req, refused, started, answer);
            reply(std::move(answer));
          });
        });
  }
  app_impl::finish(req, refused, started, resp);
  return resp;
}

}  // namespace zub::http
