// Pieces shared by the outbound HTTPS and WebSocket clients (defined in https_client.cpp):
// the TLS context with the system store and the extra authority file, the TCP connection
// (directly or through an HTTP proxy's CONNECT tunnel), the peer checks of a TLS stream and the
// text of a failed TLS handshake. Internal to src/http/transport; includes Asio.
#pragma once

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

// A client context that verifies peers against the system store and `tls.extra_ca_file`.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(const TlsSettings& tls);

// Connects `socket` to the URL's host, or to the proxy and through its CONNECT tunnel when
// `tunnel` is set (`proxy` then names it). Throws boost::system::system_error or
// std::runtime_error with a readable text.
boost::asio::awaitable<void> open_tcp(boost::asio::ip::tcp::socket& socket, const OutboundUrl& url,
                                      const std::optional<ProxyChoice>& proxy, bool tunnel);

// Sets SNI (names only) and the host name or address check on an SSL handle.
void set_tls_peer(void* ssl_handle, const std::string& host);

// "certificate verify failed: unable to get local issuer certificate" and the like.
std::string describe_tls_failure(const boost::system::error_code& ec, void* ssl_handle);

}  // namespace zub::http::transport
