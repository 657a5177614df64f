// The outbound HTTPS client over Beast and OpenSSL, and the connection pieces it shares with
// the WebSocket client. Each request runs on the client context (transport/client_context.hpp),
// its caller waiting (send) or called back there (send_async); the time limit covers the whole
// exchange. Connections are kept open after a reply that allows it (HTTP/1.1 keep-alive) and
// carry the next request to the same peer, as long as the peer has neither closed one nor
// announced its close (on the socket or in what its TLS stream has already read), and never to a
// peer seen ending its connections soon after answering.
#include "http/https_client.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/mutex.hpp"
#include "http/transport/client_context.hpp"
#include "http/transport/outbound_transport.hpp"

namespace zub::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace transport {

Expected<std::shared_ptr<ssl::context>, std::string> make_client_tls_context(const TlsSettings& tls) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->set_default_verify_paths(ec);
  if (ec) return unexpected("cannot read the system certificate store: " + ec.message());
  if (!tls.extra_ca_file.empty()) {
    ctx->load_verify_file(tls.extra_ca_file, ec);
    if (ec) return unexpected("cannot read the certificate authority file " + tls.extra_ca_file + ": " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

void set_tls_peer(void* handle, const std::string& host) {
  SSL* ssl_handle = static_cast<SSL*>(handle);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    SSL_set1_host(ssl_handle, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str());
  }
}

std::string describe_tls_failure(const boost::system::error_code& ec, void* handle) {
  long verify = SSL_get_verify_result(static_cast<SSL*>(handle));
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return "TLS handshake failed: " + ec.message();
}

asio::awaitable<void> open_tcp(tcp::socket& socket, const tcp::resolver::results_type& endpoints,
                               const OutboundUrl& url, const std::optional<ProxyChoice>& proxy, bool tunnel) {
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  if (!proxy || !tunnel) co_return;

  std::string authority = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  authority += ":" + std::to_string(url.port);
  std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy->authorization.empty()) connect += "Proxy-Authorization: " + proxy->authorization + "\r\n";
  connect += "\r\n";
  co_await asio::async_write(socket, asio::buffer(connect), asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);
  co_await bhttp::async_read_header(socket, buffer, parser, asio::use_awaitable);
  if (parser.get().result_int() != 200)
    throw std::runtime_error("proxy refused the tunnel: HTTP " + std::to_string(parser.get().result_int()));
  if (buffer.size() != 0) throw std::runtime_error("proxy sent data before the tunnel was open");
}

}  // namespace transport

namespace https_client_impl {

// How many idle connections are kept per peer, and for how long at most. The time is shorter than
// the usual servers' keep-alive time, so a kept connection is rarely closed by its peer under us.
constexpr std::size_t kIdlePerPeer = 8;
constexpr std::chrono::seconds kIdleTime{15};
// A peer found to have ended a kept connection this soon after its last answer ends connections
// after answering (each, or every few): a request on one of them may meet that end on its way,
// so its connections are not kept for kNotKeptFor (then one is tried again).
constexpr std::chrono::seconds kSoonAfterAnswer{2};
constexpr std::chrono::seconds kNotKeptFor{60};

// A completion handler that adds the bytes its write moved to a count before it goes on; it has
// the associations (executor, cancellation slot, allocator) of the handler it wraps.
template <class Handler>
struct CountingHandler {
  Handler inner;
  std::uint64_t* count;

  void operator()(boost::system::error_code ec, std::size_t n) {
    *count += n;
    std::move(inner)(ec, n);
  }
};

}  // namespace https_client_impl
}  // namespace zub::http

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, zub::http::https_client_impl::CountingHandler<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const zub::http::https_client_impl::CountingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner);
  }
  static auto get(const zub::http::https_client_impl::CountingHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner, c);
  }
};

namespace zub::http {
namespace https_client_impl {

// The TCP socket of a connection, counting the bytes written to it, so a failed exchange knows
// whether any byte of its request went out (a TLS stream's own count is of what it took in).
class CountedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit CountedSocket(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }
  std::uint64_t written() const { return written_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          using Inner = std::decay_t<decltype(handler)>;
          socket_.async_write_some(b, CountingHandler<Inner>{std::move(handler), &written_});
        },
        token, buffers);
  }

 private:
  tcp::socket socket_;
  std::uint64_t written_ = 0;
};

// An open connection, plain or TLS, that may carry more than one request.
struct Connection {
  std::unique_ptr<CountedSocket> plain;
  std::unique_ptr<ssl::stream<CountedSocket>> tls;
  std::shared_ptr<ssl::context> ctx;  // the TLS stream's context, kept as long as the stream

  CountedSocket& counted() { return tls ? tls->next_layer() : *plain; }
  tcp::socket& socket() { return counted().socket(); }
};

// False once the socket of an idle connection shows anything from its peer: its end (FIN), a
// reset, or bytes (an idle HTTP connection gets nothing but its end).
bool socket_idle(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// False once the TLS stream of an idle connection holds anything its peer sent after the last
// answer: decrypted bytes nobody read, or records that came from the socket together with the
// answer and were not opened yet (a close_notify in the answer's segment leaves the socket looking
// idle). Those records are opened here; the stream's input is a memory buffer, so this never
// waits. Only records of the session itself (a ticket) leave the stream idle.
bool tls_idle(SSL* ssl) {
  if (SSL_pending(ssl) > 0) return false;
  BIO* input = SSL_get_rbio(ssl);
  if (BIO_ctrl_pending(input) == 0) return true;
  ERR_clear_error();
  char byte = 0;
  const int n = SSL_peek(ssl, &byte, 1);
  const int error = SSL_get_error(ssl, n);
  ERR_clear_error();
  // A close_notify ends SSL_peek with SSL_ERROR_ZERO_RETURN; a record begun but not whole leaves
  // bytes behind.
  return n <= 0 && error == SSL_ERROR_WANT_READ && BIO_ctrl_pending(input) == 0;
}

// Whether the peer of an idle connection has neither closed it nor announced that it will.
bool still_open(Connection& connection) {
  if (connection.tls && !tls_idle(connection.tls->native_handle())) return false;
  return socket_idle(connection.socket());
}

// The idle connections by peer (scheme, host, port, proxy and TLS context), at most kIdlePerPeer
// each, the oldest given up first, none older than kIdleTime; and the peers seen ending
// connections soon after answering, whose connections are not kept for a while. Only the client
// thread touches it.
class Pool {
 public:
  explicit Pool(asio::io_context& io) : sweep_(io) {}

  struct Taken {
    std::unique_ptr<Connection> connection;  // none when there was no open one
    std::chrono::steady_clock::duration idle{};
  };

  // The most recently used connection of `key` whose peer has neither closed it nor announced its
  // close, or none. One found closed soon after its answer marks the peer (note_closing).
  Taken take(const std::string& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return {};
    auto& list = found->second;
    const auto now = std::chrono::steady_clock::now();
    Taken taken;
    bool closed_soon = false;
    while (!taken.connection && !closed_soon && !list.empty()) {
      Idle last = std::move(list.back());
      list.pop_back();
      const auto idle = now - last.since;
      if (idle < kIdleTime && still_open(*last.connection)) {
        taken = Taken{std::move(last.connection), idle};
        continue;
      }
      closed_soon = idle < kSoonAfterAnswer;
      close(*last.connection);
    }
    if (closed_soon) {
      note_closing(key);
      return {};
    }
    if (list.empty()) idle_.erase(found);
    return taken;
  }

  // Keeps `connection` for the next request of `key`, unless its peer has closed it or announced
  // its close since the answer (the peer is then marked), or is marked.
  void keep(const std::string& key, std::unique_ptr<Connection> connection) {
    if (marked(key)) return close(*connection);
    if (!still_open(*connection)) {
      close(*connection);
      return note_closing(key);
    }
    auto& list = idle_[key];
    if (list.size() >= kIdlePerPeer) {
      close(*list.front().connection);
      list.pop_front();
    }
    list.push_back(Idle{std::move(connection), std::chrono::steady_clock::now()});
    if (!sweeping_) arm_sweep();
  }

  // The peer of `key` ends connections soon after answering: its idle ones are closed, and no
  // connection to it is kept for kNotKeptFor.
  void note_closing(const std::string& key) {
    not_kept_until_[key] = std::chrono::steady_clock::now() + kNotKeptFor;
    auto found = idle_.find(key);
    if (found == idle_.end()) return;
    for (auto& i : found->second) close(*i.connection);
    idle_.erase(found);
  }

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  static void close(Connection& connection) {
    boost::system::error_code ignored;
    connection.socket().close(ignored);
  }

  bool marked(const std::string& key) {
    auto found = not_kept_until_.find(key);
    if (found == not_kept_until_.end()) return false;
    if (std::chrono::steady_clock::now() < found->second) return true;
    not_kept_until_.erase(found);
    return false;
  }

  // Closes the connections idle for kIdleTime, as long as any is kept.
  void arm_sweep() {
    sweeping_ = true;
    sweep_.expires_after(kIdleTime);
    sweep_.async_wait([this](const boost::system::error_code& ec) {
      sweeping_ = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front().since >= kIdleTime) {
          close(*list.front().connection);
          list.pop_front();
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      if (!idle_.empty()) arm_sweep();
    });
  }

  std::map<std::string, std::deque<Idle>> idle_;
  std::map<std::string, std::chrono::steady_clock::time_point> not_kept_until_;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
};

Pool& pool() {
  // Never destroyed, like the client context it runs on.
  static auto* const instance = new Pool(transport::client_io());
  return *instance;
}

std::string pool_key(const OutboundUrl& url, const std::optional<ProxyChoice>& proxy,
                     const std::shared_ptr<ssl::context>& ctx) {
  std::string key = url.secure ? "https " : "http ";
  key += url.host + " " + std::to_string(url.port);
  if (proxy) key += " via " + proxy->host + " " + std::to_string(proxy->port) + " " + proxy->authorization;
  if (ctx) key += " tls " + std::to_string(reinterpret_cast<std::uintptr_t>(ctx.get()));
  return key;
}

// How far an exchange got before it failed.
struct Progress {
  bool sent_any = false;      // some of the request reached the socket
  bool answered_any = false;  // some of the reply came in
};

// A reply and whether its connection may carry another request.
struct Exchanged {
  ClientResponse response;
  bool reusable = false;
};

template <class Stream>
asio::awaitable<Exchanged> exchange(Stream& stream, CountedSocket& counted, const ClientRequest& request,
                                    const OutboundUrl& url, const std::string& target,
                                    const HttpsClientOptions& options, Progress& progress) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, url.host_header);
  req.set(bhttp::field::user_agent, options.user_agent);
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (request.method != "GET" || !request.body.empty()) req.prepare_payload();
  const auto written_before = counted.written();
  auto [write_ec, written] = co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  progress.sent_any = counted.written() > written_before;
  if (write_ec) throw boost::system::system_error(write_ec);

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(options.max_body);
  if (request.method == "HEAD") parser.skip(true);
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  progress.answered_any = parser.got_some() || buffer.size() != 0;
  if (read_ec) throw boost::system::system_error(read_ec);
  Exchanged out;
  // Only a whole reply that leaves the connection open and nothing unread behind it.
  out.reusable = parser.keep_alive() && buffer.size() == 0;
  auto& res = parser.get();
  out.response.status = res.result_int();
  out.response.reason = std::string(res.reason());
  for (const auto& f : res) out.response.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.response.body = std::move(res.body());
  co_return out;
}

std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == bhttp::error::body_limit) return "reply body too large";
    return se.code().message();
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "unknown failure";
}

// Methods a server may get twice with the effect of once.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

// Whether a failure is the connection's end from its peer (closed or reset, before or while we
// wrote or read).
bool peer_closed(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    const auto& ec = se.code();
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == bhttp::error::end_of_stream ||
           ec == ssl::error::stream_truncated;
  } catch (...) {
  }
  return false;
}

// The failure as the caller gets it: a connection that ended after some of the request went out
// and before the whole answer came in says that its peer may have acted on the request, which is
// therefore not sent again.
[[noreturn]] void fail(const std::exception_ptr& failure, const Progress& progress) {
  if (progress.sent_any && peer_closed(failure))
    throw std::runtime_error("connection closed after the request was sent, before the whole answer (" +
                             error_text(failure) + "); the peer may have acted on it, so it is not sent again");
  std::rethrow_exception(failure);
}

// One request on the client context. Only the client thread touches it: its time limit, the
// cancellation of the exchange, the connection while it is open and the completion, called once.
struct Call {
  explicit Call(asio::io_context& io, HttpsClient::Completion done) : timer(io), done(std::move(done)) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  tcp::socket* socket = nullptr;  // the request's connection while it is open
  HttpsClient::Completion done;   // empty once called

  void finish(Expected<ClientResponse, std::string> result) {
    if (!done) return;
    auto call = std::move(done);
    done = nullptr;
    timer.cancel();
    call(std::move(result));
  }
};

// Keeps Call::socket naming the request's connection for as long as the request uses it.
struct SocketShown {
  SocketShown(Call& call, tcp::socket& socket) : call(call) { call.socket = &socket; }
  ~SocketShown() { call.socket = nullptr; }
  SocketShown(const SocketShown&) = delete;
  SocketShown& operator=(const SocketShown&) = delete;
  Call& call;
};

// The look-up of transport::async_lookup as an asynchronous operation (co_await-able).
template <class Token>
auto lookup_op(std::string host, std::uint16_t port, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, tcp::resolver::results_type)>(
      [](auto handler, std::string host, std::uint16_t port) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        transport::async_lookup(host, port, [shared](boost::system::error_code ec, tcp::resolver::results_type r) {
          auto handler = std::move(*shared);
          handler(ec, std::move(r));
        });
      },
      token, std::move(host), port);
}

// The exchange on `connection`: its reply, or its failure and how far it got.
struct Outcome {
  std::optional<Exchanged> reply;
  std::exception_ptr failure;
  Progress progress;
};

asio::awaitable<Outcome> exchange_on(Call& call, Connection& connection, const ClientRequest& request,
                                     const OutboundUrl& url, const std::string& target,
                                     const HttpsClientOptions& options) {
  SocketShown shown(call, connection.socket());
  Outcome out;
  try {
    if (connection.tls)
      out.reply = co_await exchange(*connection.tls, connection.counted(), request, url, target, options, out.progress);
    else
      out.reply =
          co_await exchange(*connection.plain, connection.counted(), request, url, target, options, out.progress);
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}

// A new connection to the URL's host (or through the proxy), TLS set up when the URL is secure.
asio::awaitable<std::unique_ptr<Connection>> open_connection(Call& call, const OutboundUrl& url,
                                                             const std::optional<ProxyChoice>& proxy,
                                                             const std::shared_ptr<ssl::context>& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [lookup_ec, endpoints] = co_await lookup_op(transport::dial_host(url, proxy), transport::dial_port(url, proxy),
                                                   asio::as_tuple(asio::use_awaitable));
  if (!call.done) throw std::runtime_error("timed out");  // the look-up answered past the time limit
  if (lookup_ec) throw boost::system::system_error(lookup_ec);
  auto connection = std::make_unique<Connection>();
  if (!url.secure) {
    connection->plain = std::make_unique<CountedSocket>(ex);
    SocketShown shown(call, connection->socket());
    co_await transport::open_tcp(connection->socket(), endpoints, url, proxy, false);
    co_return connection;
  }
  connection->ctx = ctx;
  connection->tls = std::make_unique<ssl::stream<CountedSocket>>(ex, *ctx);
  auto& stream = *connection->tls;
  SocketShown shown(call, connection->socket());
  co_await transport::open_tcp(connection->socket(), endpoints, url, proxy, true);
  transport::set_tls_peer(stream.native_handle(), url.host);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error(transport::describe_tls_failure(ec, stream.native_handle()));
  co_return connection;
}

// Keeps the connection of a whole reply that allows it, for the next request to its peer.
void keep_after(const Call& call, const std::string& key, std::unique_ptr<Connection> connection,
                const Exchanged& reply) {
  if (!reply.reusable || !call.done) return;
  pool().keep(key, std::move(connection));
}

// The whole exchange on the client context: on a kept connection to the peer when there is one,
// else on a new one. A request whose kept connection ended under it goes once more on a new one
// only when its peer cannot have acted on it: none of it went out (the connection was refused at
// the first byte), or its method may be repeated; any other is lost to its caller, told so. A kept
// connection that ended soon after its answer marks its peer as one that ends its connections.
asio::awaitable<ClientResponse> run(std::shared_ptr<Call> call, ClientRequest request, OutboundUrl url,
                                    std::optional<ProxyChoice> proxy, std::shared_ptr<ssl::context> ctx,
                                    HttpsClientOptions options) {
  const std::string key = pool_key(url, proxy, ctx);
  // Through a proxy a plain request goes to the proxy in absolute form.
  const std::string target = !url.secure && proxy ? "http://" + url.host_header + url.target : url.target;
  if (auto kept = pool().take(key); kept.connection) {
    auto out = co_await exchange_on(*call, *kept.connection, request, url, target, options);
    if (!out.failure) {
      keep_after(*call, key, std::move(kept.connection), *out.reply);
      co_return std::move(out.reply->response);
    }
    const bool ended = peer_closed(out.failure) && !out.progress.answered_any;
    if (ended && kept.idle < kSoonAfterAnswer) pool().note_closing(key);
    const bool again = call->done && ended && (!out.progress.sent_any || idempotent(request.method));
    if (!again) fail(out.failure, out.progress);
  }
  auto connection = co_await open_connection(*call, url, proxy, ctx);
  auto out = co_await exchange_on(*call, *connection, request, url, target, options);
  if (out.failure) fail(out.failure, out.progress);
  keep_after(*call, key, std::move(connection), *out.reply);
  co_return std::move(out.reply->response);
}

}  // namespace https_client_impl

void HttpsClient::send_async(const ClientRequest& request, Completion done) const {
  using https_client_impl::Call;
  auto url = parse_outbound_url(request.url);
  if (!url) return done(unexpected(std::move(url.error())));
  if (url->websocket) return done(unexpected(std::string("not an http(s) URL")));
  auto proxy = choose_proxy(*url);
  if (!proxy) return done(unexpected(std::move(proxy.error())));
  asio::io_context* io = nullptr;
  try {
    io = &transport::client_io();
  } catch (const std::system_error& e) {
    return done(unexpected(std::string(e.what())));
  }
  // The request runs on the client thread with copies of all it needs.
  asio::post(*io, [io, done = std::move(done), request, url = std::move(*url), proxy = std::move(*proxy),
                   options = options_]() mutable {
    // The shared TLS context of these settings, built here (off the caller's thread) at its first
    // need unless the client context built it ahead.
    std::shared_ptr<ssl::context> ctx;
    if (url.secure) {
      auto made = transport::client_tls_context(options.tls);
      if (!made) return done(unexpected(std::move(made.error())));
      ctx = std::move(*made);
    }
    auto call = std::make_shared<Call>(*io, std::move(done));
    // Past the time limit: the answer is "timed out" at once, and the request is ended where it
    // stands (its socket closed, a lookup under way given up when it answers).
    call->timer.expires_after(options.timeout);
    call->timer.async_wait([call](const boost::system::error_code& ec) {
      if (ec || !call->done) return;
      call->finish(unexpected(std::string("timed out")));
      call->cancel.emit(asio::cancellation_type::terminal);
      if (call->socket) {
        boost::system::error_code ignored;
        call->socket->close(ignored);
      }
    });
    asio::co_spawn(*io,
                   https_client_impl::run(call, std::move(request), std::move(url), std::move(proxy), std::move(ctx),
                                          std::move(options)),
                   asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr e, ClientResponse r) {
                     if (e)
                       call->finish(unexpected(https_client_impl::error_text(e)));
                     else
                       call->finish(std::move(r));
                   }));
  });
}

Expected<ClientResponse, std::string> HttpsClient::send(const ClientRequest& request) const {
  struct Waiting {
    Mutex mutex;
    std::condition_variable finished;
    std::optional<Expected<ClientResponse, std::string>> result GUARDED_BY(mutex);
  };
  auto waiting = std::make_shared<Waiting>();
  send_async(request, [waiting](Expected<ClientResponse, std::string> result) {
    {
      MutexLock lock(waiting->mutex);
      waiting->result.emplace(std::move(result));
    }
    waiting->finished.notify_all();
  });
  // The exchange's own timer ends it at its time limit; the caller's bound a second later only
  // guards against a client thread held up by a completion that blocks.
  const auto bound = std::chrono::steady_clock::now() + options_.timeout + std::chrono::seconds(1);
  MutexLock lock(waiting->mutex);
  if (!waiting->finished.wait_until(lock.native(), bound,
                                    [&]() NO_THREAD_SAFETY_ANALYSIS { return waiting->result.has_value(); }))
    return unexpected(std::string("timed out"));
  return std::move(*waiting->result);
}

}  // namespace zub::http
