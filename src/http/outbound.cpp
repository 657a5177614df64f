/*
 * Prepares a client connection without opening one: it turns a URL into the host, port and target
 * to use, and picks a proxy from the environment. parse_outbound_url comes first, since
 * choose_proxy works on the host and the secure flag of its result. Refusals come back as error
 * text in the Expected. The proxy variables are read afresh on each call, while the TLS settings
 * are read once and shared by all callers.
 */
#include "http/outbound.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zub::http {

namespace outbound_impl {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The lower-case name wins. A variable that is set but empty counts as unset, so the search goes
// on to the upper-case name.
std::string env_value(const char* lower_name, const char* upper_name) {
  if (const char* v = std::getenv(lower_name); v && *v) return v;
  if (const char* v = std::getenv(upper_name); v && *v) return v;
  return {};
}

// Takes the comma-separated entries one by one, trimmed and in lower case, until one names the
// host. `host` comes without brackets, which is why they are cut from IPv6 entries too.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string h = lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    // The last entry runs to the end; start then becomes size + 1 and ends the loop.
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower(list.substr(start, comma - start));
    start = comma + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "host:port" and "[v6]:port" entries: the port is not compared.
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos) entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // The character before the suffix must be a dot: for "example.com", the host "api.example.com"
    // has one at index 3, while "badexample.com" has a 'd' there and does not match.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

char base64_char(unsigned v) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The mask keeps the low six bits, so callers shift the wanted group down without clearing the
  // higher ones.
  return table[v & 63];
}

// Encodes three bytes as four characters and pads the rest with '='. "Ma" gives v = 0x4D6100,
// whose groups 19, 22 and 4 make "TWE=".
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += base64_char(v >> 18);
    out += base64_char(v >> 12);
    out += base64_char(v >> 6);
    out += base64_char(v);
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += base64_char(v >> 18);
    out += base64_char(v >> 12);
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += base64_char(v >> 18);
    out += base64_char(v >> 12);
    out += base64_char(v >> 6);
    out += '=';
  }
  return out;
}

}  // namespace outbound_impl

const TlsSettings& TlsSettings::from_environment() {
  // A local static is initialized once even when threads race for it; later changes of the
  // variable have no effect.
  static const TlsSettings settings = [] {
    TlsSettings s;
    if (const char* v = std::getenv("ZUB_EXTRA_CA_FILE"); v && *v) s.extra_ca_file = v;
    return s;
  }();
  return settings;
}

bool is_loopback_host(std::string_view host) {
  std::string h = outbound_impl::lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // More than 10 characters means that something stands before ".localhost".
  if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0) return true;
  if (h.rfind("127.", 0) == 0) {
    int dots = 0;
    // A prefix test alone would accept "127.evil.example"; a character that is neither digit nor
    // dot ends that here.
    for (char c : h) {
      if (c == '.')
        ++dots;
      else if (c < '0' || c > '9')
        return false;
    }
    return dots == 3;
  }
  return false;
}

Expected<OutboundUrl, std::string> parse_outbound_url(std::string_view text) {
  // This grammar has no fragment, so a URL with '#' is refused as invalid.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  OutboundUrl out;
  std::string scheme = outbound_impl::lower(u.scheme());
  if (scheme == "https")
    out.secure = true;
  else if (scheme == "wss")
    out.secure = out.websocket = true;
  else if (scheme == "ws")
    out.websocket = true;
  else if (scheme != "http")
    return unexpected("unsupported URL scheme: " + scheme);
  if (u.has_userinfo()) return unexpected(std::string("user information in URLs is not supported"));
  // host_address drops the brackets of an IPv6 host, while encoded_host would keep them.
  if (u.host_type() == boost::urls::host_type::ipv6)
    out.host = std::string(u.host_address());
  else
    out.host = std::string(u.encoded_host());
  if (out.host.empty()) return unexpected(std::string("URL without host"));
  if (!out.secure && !is_loopback_host(out.host))
    return unexpected("plain " + scheme + ":// is allowed only for loopback hosts, not " + out.host);
  if (u.has_port()) {
    auto p = u.port_number();
    // port_number gives 0 for a port above 65535, so such a port is refused together with an
    // explicit 0.
    if (p == 0) return unexpected("invalid port in URL: " + std::string(u.port()));
    out.port = p;
  } else {
    out.port = out.secure ? 443 : 80;
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  out.host_header = std::string(u.encoded_host_and_port());
  return out;
}

// An empty optional means a direct connection. A proxy that is set but unusable is an error, so
// the connection does not silently bypass it.
Expected<std::optional<ProxyChoice>, std::string> choose_proxy(const OutboundUrl& url) {
  std::string no_proxy = outbound_impl::env_value("no_proxy", "NO_PROXY");
  if (!no_proxy.empty() && outbound_impl::no_proxy_matches(no_proxy, url.host)) return std::optional<ProxyChoice>{};
  std::string proxy = url.secure ? outbound_impl::env_value("https_proxy", "HTTPS_PROXY")
                                 : outbound_impl::env_value("http_proxy", "HTTP_PROXY");
  if (proxy.empty()) proxy = outbound_impl::env_value("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return std::optional<ProxyChoice>{};
  // "proxy.local:3128" needs a scheme in front to be parsed as host and port.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = boost::urls::parse_absolute_uri(proxy);
  if (!parsed || outbound_impl::lower(parsed->scheme()) != "http" || parsed->encoded_host().empty())
    return unexpected(std::string("unusable proxy setting (only http:// proxies are supported)"));
  ProxyChoice choice;
  choice.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                                    : std::string(parsed->encoded_host());
  choice.port = parsed->has_port() ? parsed->port_number() : 80;
  // userinfo returns the decoded text, so "user:p%40ss" is encoded to Base64 as "user:p@ss".
  if (parsed->has_userinfo()) choice.authorization = "Basic " + outbound_impl::base64(parsed->userinfo());
  return std::optional<ProxyChoice>{choice};
}

}  // namespace zub::http
