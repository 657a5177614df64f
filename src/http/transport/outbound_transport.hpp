// Pieces shared by the outbound HTTPS and WebSocket clients (defined in https_client.cpp):
// making a TLS context with the system store and the extra authority file, where the TCP connection
// goes and the connection itself (directly or through an HTTP proxy's CONNECT tunnel), the peer
// checks of a TLS stream and the text of a failed TLS handshake. Internal to src/http/transport;
// includes Asio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "common/expected.hpp"
#include "http/outbound.hpp"

namespace zub::http::transport {

// A new client context that verifies peers against the system store and `tls.extra_ca_file`.
// Reading the system store costs tens of milliseconds: requests and connections take the shared
// one of client_tls_context (client_context.hpp), which calls this once per set of settings.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(const TlsSettings& tls);

// The host and port the TCP connection goes to: the proxy's when there is one, else the URL's.
inline const std::string& dial_host(const OutboundUrl& url, const std::optional<ProxyChoice>& proxy) {
  return proxy ? proxy->host : url.host;
}
inline std::uint16_t dial_port(const OutboundUrl& url, const std::optional<ProxyChoice>& proxy) {
  return proxy ? proxy->port : url.port;
}

// Connects `socket` to the first of `endpoints` that answers (the URL's host, or the proxy's
// when there is one), then opens the proxy's CONNECT tunnel when `tunnel` is set (`proxy` then
// names it). Throws boost::system::system_error or std::runtime_error with a readable text.
boost::asio::awaitable<void> open_tcp(boost::asio::ip::tcp::socket& socket,
                                      const boost::asio::ip::tcp::resolver::results_type& endpoints,
                                      const OutboundUrl& url, const std::optional<ProxyChoice>& proxy, bool tunnel);

// Sets SNI (names only) and the host name or address check on an SSL handle.
void set_tls_peer(void* ssl_handle, const std::string& host);

// "certificate verify failed: unable to get local issuer certificate" and the like.
std::string describe_tls_failure(const boost::system::error_code& ec, void* ssl_handle);

}  // namespace zub::http::transport
