// The same-origin rule of the server: a request that carries an Origin naming another scheme,
// host or port than its own Host is refused with 403 before any handler runs, and no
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

}  // namespace zub::http
