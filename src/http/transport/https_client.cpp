// The outbound HTTPS client over Beast and OpenSSL, and the connection pieces it shares with
// the WebSocket client. Each request runs on the client context (transport/client_context.hpp),
// its caller waiting (send) or called back there (send_async); the time limit covers the whole
// exchange.
#include "http/https_client.hpp"

#include <condition_variable>
#include <exception>
#include <optional>
#include <system_error>
#include <stdexcept>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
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

template <class Stream>
asio::awaitable<ClientResponse> exchange(Stream& stream, const ClientRequest& request, const OutboundUrl& url,
                                         const std::string& target, const HttpsClientOptions& options) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, url.host_header);
  req.set(bhttp::field::user_agent, options.user_agent);
  req.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  req.body() = request.body;
  if (request.method != "GET" || !request.body.empty()) req.prepare_payload();
  co_await bhttp::async_write(stream, req, asio::use_awaitable);

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(options.max_body);
  if (request.method == "HEAD") parser.skip(true);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  auto& res = parser.get();
  ClientResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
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

// Keeps Call::socket naming the request's connection for as long as the connection exists.
struct SocketShown {
  SocketShown(Call& call, tcp::socket& socket) : call(call) { call.socket = &socket; }
  ~SocketShown() { call.socket = nullptr; }
  SocketShown(const SocketShown&) = delete;
  SocketShown& operator=(const SocketShown&) = delete;
  Call& call;
};

// The whole exchange on the client context: lookup, connection, TLS, request and reply.
asio::awaitable<ClientResponse> run(std::shared_ptr<Call> call, ClientRequest request, OutboundUrl url,
                                    std::optional<ProxyChoice> proxy, std::shared_ptr<ssl::context> ctx,
                                    HttpsClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto endpoints = co_await resolver.async_resolve(
      transport::dial_host(url, proxy), std::to_string(transport::dial_port(url, proxy)), asio::use_awaitable);
  if (!url.secure) {
    tcp::socket socket(ex);
    SocketShown shown(*call, socket);
    // Through a proxy a plain request goes to the proxy in absolute form.
    std::string target = proxy ? "http://" + url.host_header + url.target : url.target;
    co_await transport::open_tcp(socket, endpoints, url, proxy, false);
    co_return co_await exchange(socket, request, url, target, options);
  }
  ssl::stream<tcp::socket> stream(ex, *ctx);
  SocketShown shown(*call, stream.next_layer());
  co_await transport::open_tcp(stream.next_layer(), endpoints, url, proxy, true);
  transport::set_tls_peer(stream.native_handle(), url.host);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) throw std::runtime_error(transport::describe_tls_failure(ec, stream.native_handle()));
  co_return co_await exchange(stream, request, url, url.target, options);
}

}  // namespace https_client_impl

void HttpsClient::send_async(const ClientRequest& request, Completion done) const {
  using https_client_impl::Call;
  auto url = parse_outbound_url(request.url);
  if (!url) return done(unexpected(std::move(url.error())));
  if (url->websocket) return done(unexpected(std::string("not an http(s) URL")));
  auto proxy = choose_proxy(*url);
  if (!proxy) return done(unexpected(std::move(proxy.error())));
  std::shared_ptr<ssl::context> ctx;
  if (url->secure) {
    auto made = transport::make_client_tls_context(options_.tls);
    if (!made) return done(unexpected(std::move(made.error())));
    ctx = std::move(*made);
  }
  asio::io_context* io = nullptr;
  try {
    io = &transport::client_io();
  } catch (const std::system_error& e) {
    return done(unexpected(std::string(e.what())));
  }
  // The request runs on the client thread with copies of all it needs.
  asio::post(*io, [io, done = std::move(done), request, url = std::move(*url), proxy = std::move(*proxy),
                   ctx = std::move(ctx), options = options_]() mutable {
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
