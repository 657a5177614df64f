/*
 * Decides from the Origin and Host headers whether a request may go on. Both rules cut the Host
 * into name and port with parse_authority; the origin rule then holds it against each Origin, and
 * the loopback rule looks at the name alone. The checks compare text and look up no names. The
 * refusal functions just build the answers, so the caller has to pair each with its check.
 */
#include "http/origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace zub::http {
namespace origin_impl {

struct Authority {
  std::string host;  // lower case; IPv6 with its brackets
  int port = -1;     // -1 when not given
};

// Splits "[::1]:8080" into the host "[::1]" and the port 8080. IPv6 without brackets is cut at its
// first colon, so "::1" leaves an empty host and is refused.
std::optional<Authority> parse_authority(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Authority a;
  std::string_view host;
  std::string_view rest;
  if (s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    auto colon = s.find(':');
    host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == '\\') return std::nullopt;
  }
  a.host = text::ascii_lower(host);
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() == 1) return std::nullopt;
    std::string_view digits = rest.substr(1);
    int port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars reads a '-', hence the lower bound; the ptr test refuses "80x".
    if (ec != std::errc() || ptr != digits.data() + digits.size() || port < 0 || port > 65535) return std::nullopt;
    a.port = port;
  }
  return a;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool matches(std::string_view origin, const Authority& own, std::string_view own_scheme) {
  origin = trim(origin);
  auto sep = origin.find("://");
  // "null" has no "://" and ends here.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = text::ascii_lower(origin.substr(0, sep));
  auto auth = parse_authority(origin.substr(sep + 3));
  if (!auth) return false;
  if (scheme != own_scheme) return false;
  if (auth->host != own.host) return false;
  int p1 = auth->port < 0 ? default_port(scheme) : auth->port;
  int p2 = own.port < 0 ? default_port(own_scheme) : own.port;
  return p1 == p2;
}

}  // namespace origin_impl

bool origin_allowed(const Request& req, std::string_view scheme) {
  auto origins = req.headers.get_all("Origin");
  if (origins.empty()) return true;
  auto host = req.headers.get("Host");
  if (!host) return false;
  auto own = origin_impl::parse_authority(origin_impl::trim(*host));
  if (!own) return false;
  std::string own_scheme = text::ascii_lower(scheme);
  for (std::string_view o : origins) {
    // One foreign Origin among several is enough to refuse.
    if (!origin_impl::matches(o, *own, own_scheme)) return false;
  }
  return true;
}

Response cross_origin_refusal() { return Response::text(403, "Cross-origin request refused"); }

bool is_loopback_address(std::string_view address) {
  const std::string name = text::ascii_lower(address);
  if (name == "localhost" || name == "::1" || name == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool loopback_host_allowed(const Request& req) {
  auto host = req.headers.get("Host");
  if (!host) return true;
  auto own = origin_impl::parse_authority(origin_impl::trim(*host));
  // A Host that is present but malformed is refused, though an absent one passes.
  if (!own) return false;
  // parse_authority has already lowered the name, which the suffix test relies on, and keeps the
  // brackets that is_loopback_address accepts.
  return own->host.ends_with(".localhost") || is_loopback_address(own->host);
}

Response host_refusal() { return Response::text(403, "Host not allowed"); }

}  // namespace zub::http
