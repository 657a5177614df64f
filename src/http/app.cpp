#include "http/app.hpp"

#include <exception>

#include "common/log.hpp"
#include "http/compression.hpp"
#include "http/origin.hpp"

namespace zub::http {

void trace_request(const Request& req) {
  ZLOG_DEBUG("zub::http", "request {} {} HTTP/{}.{}", req.method, req.target, req.version / 10, req.version % 10);
}

void trace_response(const Request& req, int status, std::chrono::steady_clock::time_point started) {
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (status >= 500 && status <= 599) {
    ZLOG_ERROR("zub::http", "response {} to {} {} after {:.3} ms", status, req.method, req.target, ms);
  } else {
    ZLOG_DEBUG("zub::http", "response {} to {} {} after {:.3} ms", status, req.method, req.target, ms);
  }
}

bool App::refuses(const Request& head) const {
  return (options_.loopback_hosts_only && !loopback_host_allowed(head)) || !origin_allowed(head);
}

Response App::handle(Request req) const {
  auto started = std::chrono::steady_clock::now();
  trace_request(req);
  const bool head = req.method == "HEAD";
  Response resp;
  if (options_.loopback_hosts_only && !loopback_host_allowed(req)) {
    resp = host_refusal();
  } else if (!origin_allowed(req)) {
    resp = cross_origin_refusal();
  } else {
    try {
      resp = router_.dispatch(req);
    } catch (const std::exception& e) {
      ZLOG_ERROR("zub::http", "handler of {} {} failed: {}", req.method, req.path, e.what());
      resp = Response::text(500, "Internal Server Error");
    } catch (...) {
      ZLOG_ERROR("zub::http", "handler of {} {} failed", req.method, req.path);
      resp = Response::text(500, "Internal Server Error");
    }
    compress_response(req, resp);
  }
  if (head) {
    resp.headers.set("Content-Length", std::to_string(resp.body.size()));
    resp.body.clear();
  }
  trace_response(req, resp.status, started);
  return resp;
}

}  // namespace zub::http
