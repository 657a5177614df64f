// The Host rule on loopback (against DNS rebinding) and the same-origin rule of the server: a request that carries an
// Origin naming another scheme, host or port than its own Host is refused with 403 before any handler runs, and no
// Access-Control-* header is ever sent. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace zub::http {

// True when the request has no Origin, or every Origin equals "{scheme}://{Host}" (scheme and
// host compared without regard to case, ports with the scheme's default filled in).
// "Origin: null", a malformed Origin and an Origin without a Host are refused.
bool origin_allowed(const Request& req, std::string_view scheme = "http");

// 403 with the plain-text body "Cross-origin request refused".
Response cross_origin_refusal();

// The Host rule of a server bound to loopback: true when the request has no Host, or its Host
// names "localhost", a name ending in ".localhost", an address 127.x.y.z or [::1], with or
// without a port (case ignored).
bool loopback_host_allowed(const Request& req);

// 403 with the plain-text body "Host not allowed".
Response host_refusal();

// True for "localhost", an IPv4 address in 127.0.0.0/8 and the IPv6 loopback "::1" (with or
// without brackets).
bool is_loopback_address(std::string_view address);

}  // namespace zub::http
