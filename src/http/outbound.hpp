// Outbound connections of the HTTPS and WSS clients: URL splitting, the trust settings, the
// loopback rule for plain connections and the proxy choice from the usual environment variables.
// Asio-free; pure functions and plain values, thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace zub::http {

// Certificate trust of outbound TLS: the system's store plus, optionally, one more file of
// authorities (for a test authority). Peers are always verified; there is no switch to skip it.
struct TlsSettings {
  std::string extra_ca_file;  // empty: the system store only

  // ZUB_EXTRA_CA_FILE, read once per process.
  static const TlsSettings& from_environment();
};

// An absolute http(s) or ws(s) URL split for connecting.
struct OutboundUrl {
  bool secure = false;      // https or wss
  bool websocket = false;   // ws or wss
  std::string host;         // without brackets for IPv6
  std::uint16_t port = 0;   // the scheme's default when the URL names none
  std::string target;       // path and query, at least "/"
  std::string host_header;  // host[:port] as sent in Host
};

// Splits `url`. Refuses other schemes, user information, an empty host, and a plain (http or
// ws) URL whose host is not a loopback name or address.
Expected<OutboundUrl, std::string> parse_outbound_url(std::string_view url);

// True for "localhost", names ending in ".localhost", 127.x.y.z and ::1.
bool is_loopback_host(std::string_view host);

// The proxy to use for a connection to `url`, taken from https_proxy / HTTPS_PROXY (secure),
// http_proxy / HTTP_PROXY (plain), then all_proxy / ALL_PROXY, unless no_proxy / NO_PROXY
// names the host ("*", an exact host or address, or a domain suffix with or without its
// leading dot). Only http:// proxies are used.
struct ProxyChoice {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL carries user information
};
Expected<std::optional<ProxyChoice>, std::string> choose_proxy(const OutboundUrl& url);

}  // namespace zub::http
