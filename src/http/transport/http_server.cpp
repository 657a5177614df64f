// The HTTP/1.1 server over Beast: accept loop, one coroutine per connection on one of the I/O
// threads, requests read with time-outs, the application run on the worker pool unless its
// handler never blocks (or may stall: then on a pool of its own), one response written at a time.
#include "http/server.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/background_start.hpp"
#include "common/log.hpp"
#include "common/memory_return.hpp"
#include "common/mutex.hpp"
#include "common/thread_name.hpp"
#include "http/transport/transport.hpp"

namespace zub::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace http_server_impl {

// A request or answer body from this size on leaves enough free memory behind to hand back.
constexpr std::size_t kLargeBody = 1024 * 1024;

// One thread running an io_context of its own, named `name`. The connections handed to it run
// only there: they need no strand, and the threads share no queue.
struct IoThread {
  explicit IoThread(const char* name)
      : thread([this, name] {
          name_this_thread(name);
          io.run();
        }) {}
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;  // last: it runs `io`
};

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> st, tcp::socket socket);
asio::awaitable<void> refuse_connection(std::shared_ptr<Server::State> st, tcp::socket socket);
void log_connection_end(std::exception_ptr e);

// An answer that comes later and has not come yet. The server answers every one of them 503
// when it stops, so none is delivered to an I/O thread that is gone.
struct PendingAnswer {
  virtual ~PendingAnswer() = default;
  virtual void deliver(Response r) = 0;
};

// The answers still awaited, so that stopping the server can settle them.
struct PendingAnswers {
  Mutex mutex;
  std::uint64_t next_id GUARDED_BY(mutex) = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<PendingAnswer>> items GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  // False once the server stopped: the answer is then given at once.
  bool add(std::uint64_t& id, const std::shared_ptr<PendingAnswer>& answer) {
    MutexLock lock(mutex);
    if (closed) return false;
    id = ++next_id;
    items.emplace(id, answer);
    return true;
  }
  void remove(std::uint64_t id) {
    MutexLock lock(mutex);
    items.erase(id);
  }
  // Answers 503 to everything still awaited, and to whatever is added later.
  void settle_all() {
    std::vector<std::shared_ptr<PendingAnswer>> open;
    {
      MutexLock lock(mutex);
      closed = true;
      for (auto& [id, weak] : items) {
        if (auto answer = weak.lock()) open.push_back(std::move(answer));
      }
      items.clear();
    }
    for (auto& answer : open) answer->deliver(Response::text(503, "Service Unavailable"));
  }
};

}  // namespace http_server_impl

struct Server::State {
  State(std::shared_ptr<const App> a, ServerOptions o)
      : app(std::move(a)), options(std::move(o)), acceptor(accept_thread.io), pool(0), stall_pool(0) {}

  static std::size_t pool_size(const ServerOptions& o) {
    if (o.worker_threads > 0) return o.worker_threads;
    return std::max<std::size_t>(4, std::thread::hardware_concurrency());
  }
  static std::size_t stall_pool_size(const ServerOptions& o) { return o.stall_threads > 0 ? o.stall_threads : 4; }
  static std::size_t io_thread_count(const ServerOptions& o) {
    if (o.io_threads > 0) return o.io_threads;
    // Half the cores: more threads than that spread the connections thinner (fewer answers per
    // wake-up) and compete with the worker pool and the clients on the same machine.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
  }

  std::shared_ptr<const App> app;
  ServerOptions options;
  // Accepting runs on a thread of its own, so a new connection never waits behind other work
  // of the process (the runs' output on a busy machine).
  http_server_impl::IoThread accept_thread{"zub-accept"};
  tcp::acceptor acceptor;
  tcp protocol = tcp::v4();                // the listener's, set by listen
  asio::thread_pool pool;                  // no threads of its own: its threads attach themselves
  std::vector<std::thread> pool_threads;   // made by start, then only by the starter until joined
  asio::thread_pool stall_pool;            // the handlers that may stall (Blocking::may_stall); as `pool`
  std::vector<std::thread> stall_threads;  // as pool_threads
  BackgroundStarter starter;               // starts the rest of the threads; stopped by ~Server
  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<bool> stopped{false};
  std::size_t max_connections = 0;               // set by listen
  std::atomic<std::size_t> open_connections{0};  // handed over and not yet ended
  std::atomic<std::size_t> refusing{0};          // 503 answers still being written
  std::shared_ptr<http_server_impl::PendingAnswers> pending_answers =
      std::make_shared<http_server_impl::PendingAnswers>();

  struct Entry {
    asio::any_io_executor executor;
    std::shared_ptr<transport::Tracked> tracked;
  };
  Mutex mutex;
  std::uint64_t next_id GUARDED_BY(mutex) = 0;
  std::unordered_map<std::uint64_t, Entry> connections GUARDED_BY(mutex);
  std::vector<std::unique_ptr<http_server_impl::IoThread>> io_threads GUARDED_BY(mutex);  // made by start
  std::size_t next_io GUARDED_BY(mutex) = 0;

  // One pool thread and one I/O thread now, the others by a BackgroundStarter: connections are
  // handed only to I/O threads that exist.
  void start_threads() {
    {
      MutexLock lock(mutex);
      if (stopped || !io_threads.empty()) return;
    }
    starter.start_pools(
        {{pool_size(options), [this] { pool_threads.emplace_back([this] { attach(pool, "zub-http-work"); }); }},
         {io_thread_count(options), [this] { add_io_thread(); }},
         {stall_pool_size(options),
          [this] { stall_threads.emplace_back([this] { attach(stall_pool, "zub-http-stall"); }); }}},
        "HTTP server");
  }
  static void attach(asio::thread_pool& to, const char* name) {
    name_this_thread(name);
    to.attach();
  }
  void add_io_thread() {
    auto thread = std::make_unique<http_server_impl::IoThread>("zub-http-io");
    MutexLock lock(mutex);
    io_threads.push_back(std::move(thread));
  }

  // Lets the pool finish the work it was given, then ends its threads.
  void join_pool() {
    pool.wait();
    for (auto& t : pool_threads) t.join();
    stall_pool.wait();
    for (auto& t : stall_threads) t.join();
  }

  // Moves an accepted connection to the next I/O thread and serves it there. False once the
  // server is stopped: the connection is then closed.
  bool hand_over(tcp::socket accepted, std::shared_ptr<State> self) {
    MutexLock lock(mutex);
    if (stopped || io_threads.empty()) return false;
    http_server_impl::IoThread& target = *io_threads[next_io++ % io_threads.size()];
    beast::error_code ec;
    tcp::socket socket(target.io);
    auto handle = accepted.release(ec);
    if (ec) return true;                   // the connection is gone; go on accepting
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);  // never inherited by a program the server starts
    socket.assign(protocol, handle, ec);
    if (ec) {
      ::close(handle);
      return true;
    }
    // Over the cap the newest connection is refused, so the descriptors never run out and
    // the connections already open go on being served.
    if (open_connections.load(std::memory_order_relaxed) >= max_connections) {
      if (refusing.fetch_add(1, std::memory_order_relaxed) >= 64) {
        refusing.fetch_sub(1, std::memory_order_relaxed);
        return true;  // a flood: the socket just closes
      }
      asio::co_spawn(target.io, http_server_impl::refuse_connection(std::move(self), std::move(socket)),
                     http_server_impl::log_connection_end);
      return true;
    }
    open_connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(target.io, http_server_impl::serve_connection(std::move(self), std::move(socket)),
                   http_server_impl::log_connection_end);
    return true;
  }

  // After stop: lets the I/O threads finish what the closed connections still do, for a
  // moment at most, then ends them.
  void join_io_threads() {
    std::vector<http_server_impl::IoThread*> threads;
    {
      MutexLock lock(mutex);
      for (auto& t : io_threads) threads.push_back(t.get());
    }
    for (auto* t : threads) t->work.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (auto* t : threads) {
      while (!t->io.stopped() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      t->io.stop();
    }
    for (auto* t : threads) t->thread.join();
  }

  // Destroys the I/O threads' io_contexts with whatever they still hold. Only after
  // join_io_threads and once the pool has finished (its answers are posted to them).
  void destroy_io_threads() {
    std::vector<std::unique_ptr<http_server_impl::IoThread>> threads;
    {
      MutexLock lock(mutex);
      threads.swap(io_threads);
    }
    threads.clear();
  }

  std::uint64_t track(asio::any_io_executor ex, std::shared_ptr<transport::Tracked> t) {
    MutexLock lock(mutex);
    connections.emplace(++next_id, Entry{std::move(ex), std::move(t)});
    return next_id;
  }
  void untrack(std::uint64_t id) {
    MutexLock lock(mutex);
    connections.erase(id);
  }
};

namespace http_server_impl {

// Keeps a connection in the registry, and counted, for as long as its coroutine runs.
struct TrackGuard {
  std::shared_ptr<Server::State>& state;
  std::shared_ptr<transport::Tracked> tracked;
  std::uint64_t id;
  ~TrackGuard() {
    tracked->alive = false;
    state->untrack(id);
    state->open_connections.fetch_sub(1, std::memory_order_relaxed);
  }
};

Request to_request(const bhttp::request<bhttp::string_body>& m) {
  Request req;
  req.method = std::string(m.method_string());
  req.set_target(std::string(m.target()));
  req.version = static_cast<int>(m.version());
  for (const auto& f : m) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

asio::awaitable<Response> run_app(std::shared_ptr<const App> app, Request req) {
  co_return app->handle(std::move(req));
}

// The awaiting side of an answer that comes later: delivered once, on the awaiting coroutine's
// own executor. Dropped without an answer (its work abandoned), it answers 503.
template <class Handler>
struct PendingReply final : PendingAnswer {
  PendingReply(Handler h, std::shared_ptr<PendingAnswers> all)
      : work(asio::make_work_guard(asio::get_associated_executor(h))), handler(std::move(h)), answers(std::move(all)) {}
  ~PendingReply() override { deliver(Response::text(503, "Service Unavailable")); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The lock spans the post, so that settle_all returns only once every answer is posted.
  void deliver(Response r) override {
    {
      MutexLock lock(mutex);
      if (done) return;
      done = true;
      auto ex = work.get_executor();
      asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      work.reset();
    }
    if (id) answers->remove(id);
  }

  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  Handler handler;
  std::shared_ptr<PendingAnswers> answers;
  std::uint64_t id = 0;  // set once registered
  Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
};

// Starts the work of an answer that comes later and waits for it without holding this thread.
asio::awaitable<Response> await_later(std::shared_ptr<PendingAnswers> answers,
                                      std::function<void(Response::Reply)> start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
      [&start, &answers](auto handler) {
        auto pending = std::make_shared<PendingReply<decltype(handler)>>(std::move(handler), answers);
        std::uint64_t id = 0;
        if (!answers->add(id, pending)) {
          pending->deliver(Response::text(503, "Service Unavailable"));
          return;
        }
        pending->id = id;
        start([pending](Response r) { pending->deliver(std::move(r)); });
      },
      asio::use_awaitable);
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Reads and drops `remaining` bytes of an unread body; false when the connection failed.
// Time-out of one read: `per_read` from now, but never past the whole body's `deadline`.
std::chrono::steady_clock::time_point read_expiry(std::chrono::milliseconds per_read,
                                                  std::chrono::steady_clock::time_point deadline) {
  return std::min(std::chrono::steady_clock::now() + per_read, deadline);
}

asio::awaitable<bool> drain(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::uint64_t remaining,
                            std::chrono::milliseconds timeout, std::chrono::milliseconds body_timeout) {
  std::uint64_t buffered = std::min<std::uint64_t>(remaining, buffer.size());
  buffer.consume(static_cast<std::size_t>(buffered));
  remaining -= buffered;
  std::vector<char> scratch(64 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + body_timeout;
  while (remaining > 0) {
    stream.expires_at(read_expiry(timeout, deadline));
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, scratch.size()));
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(scratch.data(), want), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    remaining -= n;
  }
  co_return true;
}

// Ends a connection whose client may still be sending: stop sending, read and drop what comes
// for a short while, then close. Avoids a reset that could destroy the answer in flight.
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (total < 64 * 1024 * 1024) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, bhttp::status status, std::string body,
                                   std::chrono::milliseconds timeout) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(timeout);
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

constexpr std::uint64_t kDrainLimit = 64 * 1024 * 1024;

// Framing that cannot be trusted (RFC 9112 section 6.1 and 6.3): a Transfer-Encoding whose last
// coding is not "chunked" (the body's end would be unknown, and its bytes would be read as the
// next request), a Transfer-Encoding in an HTTP/1.0 request, or one beside a Content-Length.
// Such a request is answered 400 and the connection closed.
bool framing_is_faulty(const bhttp::request<bhttp::string_body>& m) {
  if (m.find(bhttp::field::transfer_encoding) == m.end()) return false;
  if (m.version() < 11 || m.find(bhttp::field::content_length) != m.end()) return true;
  std::string_view last;
  for (const auto& f : m) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value = f.value();
    // The last non-empty element of the comma-separated list, without blanks or parameters.
    while (!value.empty()) {
      const std::size_t comma = value.rfind(',');
      std::string_view element = comma == std::string_view::npos ? value : value.substr(comma + 1);
      if (auto semicolon = element.find(';'); semicolon != std::string_view::npos)
        element = element.substr(0, semicolon);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
      if (!element.empty()) {
        last = element;
        break;
      }
      value = comma == std::string_view::npos ? std::string_view() : value.substr(0, comma);
    }
  }
  return !iequals(last, "chunked");
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// What became of a request's body.
struct BodyRead {
  bool lost = false;       // the connection failed while reading it: nobody to answer
  bool unread = false;     // not (all) read: the connection cannot go on as it is
  bool can_drain = false;  // unread, but `unread_length` bytes may be read and dropped after the answer
  std::uint64_t unread_length = 0;
};

// Reads the body of a request whose header is read: only for a request that passed the origin
// check, up to the body limit, after a "100 Continue" when the client waits for one. Marks
// `req` when the body is too large or malformed, and moves the body into it when read whole.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                    Request& req, bool refused, const ServerOptions& opt) {
  BodyRead out;
  bool expect_continue = false;
  if (auto expect = parser.get()[bhttp::field::expect]; !expect.empty()) {
    expect_continue = iequals(expect, "100-continue");
  }
  auto length = parser.content_length();
  if (refused || (length && *length > kBodyLimit)) {
    if (!refused) req.body_state = BodyState::too_large;
    out.unread = true;
    if (length && !expect_continue && *length <= kDrainLimit) {
      out.can_drain = true;
      out.unread_length = *length;
    }
    co_return out;
  }
  if (expect_continue && parser.get().version() >= 11) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
    stream.expires_after(opt.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.lost = true;
      co_return out;
    }
  }
  parser.body_limit(kBodyLimit);
  // Each read has its time-out, and the whole body a deadline: a client that sends a byte now
  // and then cannot hold the connection for ever.
  const auto deadline = std::chrono::steady_clock::now() + opt.body_timeout;
  while (!parser.is_done()) {
    stream.expires_at(read_expiry(opt.read_timeout, deadline));
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (!ec) continue;
    if (ec == bhttp::error::body_limit) {
      req.body_state = BodyState::too_large;
    } else if (is_parse_error(ec)) {
      req.body_state = BodyState::failed;
      req.body_error = ec.message();
    } else {
      out.lost = true;  // end of stream, time-out, reset
    }
    out.unread = true;
    co_return out;
  }
  req.body = std::move(parser.get().body());
  co_return out;
}

// The application's answer as a Beast response of the request's HTTP version, with `body` (the
// answer's own body, or a view of its shared one). The application's Connection header is
// dropped: the transport decides that with `keep_alive`.
template <class Body>
bhttp::response<Body> to_message(const Response& resp, typename Body::value_type body, unsigned version, bool is_head,
                                 bool keep_alive) {
  bhttp::response<Body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers.fields()) {
    if (iequals(name, "Connection")) continue;
    res.insert(name, value);
  }
  res.body() = std::move(body);
  if (!(is_head && res.count(bhttp::field::content_length) > 0)) res.prepare_payload();
  res.keep_alive(keep_alive);
  return res;
}

// Writes the response; false when the connection failed. The time-out applies to each step of
// the write, so a large answer to a slow reader is not cut off while it makes progress.
template <class Body>
asio::awaitable<bool> write_response(beast::tcp_stream& stream, bhttp::response<Body>& res,
                                     std::chrono::milliseconds timeout) {
  bhttp::response_serializer<Body> serializer(res);
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    stream.expires_after(timeout);
    std::tie(ec, std::ignore) =
        co_await bhttp::async_write_some(stream, serializer, asio::as_tuple(asio::use_awaitable));
  }
  co_return !ec;
}

// Answers a header read error worth answering (too large, malformed); other errors end the
// connection silently.
asio::awaitable<void> answer_header_error(beast::tcp_stream& stream, const beast::error_code& ec,
                                          std::chrono::milliseconds timeout) {
  if (ec == bhttp::error::header_limit) {
    co_await write_simple(stream, bhttp::status::request_header_fields_too_large, "Request header too large", timeout);
  } else if (is_parse_error(ec)) {
    co_await write_simple(stream, bhttp::status::bad_request, "Bad Request", timeout);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> st, tcp::socket socket) {
  const ServerOptions& opt = st->options;
  beast::tcp_stream stream(std::move(socket));
  auto tracked = std::make_shared<transport::Tracked>();
  tracked->close = [&stream] {
    beast::error_code ignored;
    stream.socket().close(ignored);
  };
  TrackGuard guard{st, tracked, st->track(stream.get_executor(), tracked)};
  if (st->stopped) co_return;

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    std::optional<RequestParser> parser;
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // read_body checks the Content-Length and sets the limit

    stream.expires_after(first ? opt.read_timeout : opt.idle_timeout);
    first = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await answer_header_error(stream, ec, opt.write_timeout);
      break;
    }

    if (framing_is_faulty(parser->get())) {
      co_await write_simple(stream, bhttp::status::bad_request, "Bad Request", opt.write_timeout);
      co_await linger_close(stream);
      co_return;
    }

    Request req = to_request(parser->get());
    const bool keep_alive = parser->get().keep_alive();
    const bool refused = st->app->refuses(req);

    // WebSocket upgrade: the connection leaves HTTP for good.
    if (!refused && beast::websocket::is_upgrade(parser->get())) {
      if (auto route = st->app->websocket_route(req)) {
        stream.expires_never();
        tracked->close = nullptr;
        co_await transport::run_websocket(stream.release_socket(), parser->release(), std::move(req), std::move(route),
                                          tracked, opt.websocket_write_timeout);
        co_return;
      }
    }

    BodyRead body;
    if (!parser->is_done()) body = co_await read_body(stream, buffer, *parser, req, refused, opt);
    if (body.lost) break;

    const bool is_head = req.method == "HEAD";
    const unsigned version = parser->get().version();
    const std::size_t request_bytes = req.body.size();
    // A request whose handler never blocks is answered here; one that may stall goes to the
    // stall pool, the others to the worker pool (after a try here when the handler offers one).
    // (No co_await inside a conditional expression: GCC mishandles its temporaries.)
    Response resp;
    const Blocking blocking = st->app->blocking_of(req);
    if (blocking == Blocking::never_blocks) {
      resp = st->app->handle(std::move(req));
    } else if (blocking == Blocking::may_stall) {
      resp =
          co_await asio::co_spawn(st->stall_pool.get_executor(), run_app(st->app, std::move(req)), asio::use_awaitable);
    } else {
      // A handler that can often answer at once (a kept answer) tries here first.
      bool answered = false;
      if (blocking == Blocking::at_once_first) {
        if (auto at_once = st->app->try_at_once(req)) {
          resp = std::move(*at_once);
          answered = true;
        }
      }
      if (!answered) {
        resp = co_await asio::co_spawn(st->pool.get_executor(), run_app(st->app, std::move(req)), asio::use_awaitable);
      }
    }
    if (resp.later) resp = co_await await_later(st->pending_answers, std::move(resp.later));

    // HTTP/1.0 has no chunks: a streamed body ends with the connection.
    const bool keep = keep_alive && (!body.unread || body.can_drain) && !st->stopped && !(resp.stream && version < 11);
    bool written = false;
    std::size_t released = request_bytes;
    if (resp.stream) {
      auto sent =
          co_await transport::write_streamed(stream, std::move(resp), version, keep, st->pool, opt.write_timeout);
      written = sent.complete;
      // A streamed answer holds a part or two at a time, each in a mapping of its own once it is
      // large, so however long it was it leaves the arenas no more than one part's worth: it does
      // not count towards the trim (which costs tens of milliseconds of CPU whatever it finds).
    } else if (resp.shared_body) {
      // A shared body is written from where it is kept (`resp` holds it until the write is over).
      auto res = to_message<bhttp::span_body<const char>>(resp, {resp.shared_body->data(), resp.shared_body->size()},
                                                          version, is_head, keep);
      written = co_await write_response(stream, res, opt.write_timeout);
    } else {
      auto res = to_message<bhttp::string_body>(resp, std::move(resp.body), version, is_head, keep);
      written = co_await write_response(stream, res, opt.write_timeout);
      released += res.body().size();
      if (released >= http_server_impl::kLargeBody) std::string().swap(res.body());
    }
    // Large bodies leave free memory in the allocator's arenas: handed back on the pool, off
    // this connection's thread.
    if (released >= http_server_impl::kLargeBody) asio::post(st->pool, [released] { return_free_memory(released); });
    if (!written) break;

    if (body.unread) {
      if (!body.can_drain) {
        co_await linger_close(stream);
        co_return;
      }
      if (!co_await drain(stream, buffer, body.unread_length, opt.read_timeout, opt.body_timeout)) break;
    }
    if (!keep) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().close(ignored);
}

// A connection over the cap: 503 and close, the request left unread.
asio::awaitable<void> refuse_connection(std::shared_ptr<Server::State> st, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  bhttp::response<bhttp::string_body> res{bhttp::status::service_unavailable, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::retry_after, "1");
  res.body() = "Too many open connections";
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds(2));
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await linger_close(stream);
  beast::error_code ignored;
  stream.socket().close(ignored);
  st->refusing.fetch_sub(1, std::memory_order_relaxed);
}

void log_connection_end(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    ZLOG_ERROR("zub::http", "connection failed: {}", err.what());
  } catch (...) {
    ZLOG_ERROR("zub::http", "connection failed");
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (st->stopped || ec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      ZLOG_WARN("zub::http", "accept failed: {}", ec.message());
      // Out of descriptors and the like: give the system a moment instead of spinning.
      asio::steady_timer pause(st->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (!st->hand_over(std::move(socket), st)) co_return;
  }
}

// The system's largest accept queue: net.core.somaxconn when readable, else SOMAXCONN. The
// kernel caps a larger request at somaxconn anyway.
int listen_backlog() {
  int backlog = asio::socket_base::max_listen_connections;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int system_max = 0;
  if (in >> system_max && system_max > backlog) backlog = system_max;
  return backlog;
}

}  // namespace http_server_impl

Server::Server(std::shared_ptr<const App> app, ServerOptions options)
    : state_(std::make_shared<State>(std::move(app), std::move(options))) {}

Server::~Server() {
  stop();
  // The accept thread ends once the listener's close has run and the accept loop has returned.
  state_->accept_thread.work.reset();
  state_->accept_thread.thread.join();
  state_->starter.stop();
  state_->join_io_threads();
  state_->join_pool();
  state_->destroy_io_threads();
}

Expected<void, ListenError> Server::listen() {
  beast::error_code ec;
  auto address = asio::ip::make_address(state_->options.address, ec);
  if (ec) return unexpected(ListenError{ListenError::Step::bind, ec.message()});
  tcp::endpoint endpoint(address, state_->options.port);
  state_->protocol = endpoint.protocol();
  auto& acc = state_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec) return unexpected(ListenError{ListenError::Step::bind, ec.message()});
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return unexpected(ListenError{ListenError::Step::bind, ec.message()});
  }
  acc.listen(http_server_impl::listen_backlog(), ec);
  if (ec) {
    beast::error_code ignored;
    acc.close(ignored);
    return unexpected(ListenError{ListenError::Step::listen, ec.message()});
  }
  state_->bound_port = acc.local_endpoint(ec).port();
  std::size_t cap = state_->options.max_connections;
  if (cap == 0) {
    rlimit limit{};
    cap = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
              ? connection_cap_for(limit.rlim_cur)
              : connection_cap_for(1 << 20);
  }
  state_->max_connections = cap;
  return {};
}

std::size_t connection_cap_for(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 8);
  const std::uint64_t left = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, left));
}

std::uint16_t Server::port() const { return state_->bound_port; }

void Server::start() {
  auto st = state_;
  st->start_threads();
  asio::co_spawn(st->acceptor.get_executor(), http_server_impl::accept_loop(st), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      ZLOG_ERROR("zub::http", "accept loop failed: {}", err.what());
    } catch (...) {
      ZLOG_ERROR("zub::http", "accept loop failed");
    }
  });
}

void Server::stop() {
  auto st = state_;
  if (st->stopped.exchange(true)) return;
  asio::post(st->acceptor.get_executor(), [st] {
    beast::error_code ignored;
    st->acceptor.close(ignored);
  });
  // Answers that would come later come now (503), while the I/O threads are still there.
  st->pending_answers->settle_all();
  MutexLock lock(st->mutex);
  for (auto& [id, entry] : st->connections) {
    asio::post(entry.executor, [t = entry.tracked] {
      if (t->alive && t->close) t->close();
    });
  }
}

}  // namespace zub::http
