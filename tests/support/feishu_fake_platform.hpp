// The fake open platform (build/fakes/fake_open_platform) run as a child process for the tests
// of the open-platform client, with helpers for its control API and a test certificate
// authority made with the openssl command. One FakePlatform per test; not thread-safe.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace zub::test {

// A self-signed authority that is also the server certificate for localhost and 127.0.0.1.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
  // The command's output is thrown away, so this flag is the one sign that openssl was missing or
  // failed.
  bool ok = false;

  // `dir` must already exist, and since the paths go into the shell command in single quotes it
  // may hold spaces but no single quote.
  explicit TestCertificate(const std::filesystem::path& dir) : cert(dir / "c.pem"), key(dir / "k.pem") {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                      key.string() + "' -out '" + cert.string() +
                      "' -days 1 -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'"
                      " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert);
  }
};

// Starts the child in the constructor and blocks until it has printed its ports, for at most 20 s.
// A failed start does not throw here; it shows as ready() being false.
class FakePlatform {
 public:
  struct Options {
    std::uint16_t port = 0;
    // Borrowed, and read only during construction. When null, the TLS arguments are left out and
    // tls_port() stays 0.
    const TestCertificate* tls = nullptr;
    std::uint16_t tls_port = 0;
  };

  explicit FakePlatform(const std::filesystem::path& dir) { start(dir, Options{}); }
  FakePlatform(const std::filesystem::path& dir, Options options) { start(dir, options); }

  // Tells about the start only: kill() leaves both port numbers as they were, so a test can still
  // use them afterwards.
  bool ready() const { return plain_port_ != 0; }
  std::uint16_t port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  // Uses the name localhost, which the test certificate lists.
  std::string tls_base_url() const { return "https://localhost:" + std::to_string(tls_port_); }

  // Stops the process (the ports are free again afterwards).
  void kill() {
    if (child_) child_->kill();
    child_.reset();
  }

  // The status is dropped, and a failed exchange or a body that is not JSON gives a discarded
  // value instead of an exception.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    auto r = http_request(plain_port_, "POST", path, {{"Content-Type", "application/json"}}, body.dump());
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  nlohmann::json get(const std::string& target) const {
    auto r = http_request(plain_port_, "GET", target);
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  void add_app(const std::string& id, const std::string& secret) {
    post("/_fake/apps", {{"app_id", id}, {"app_secret", secret}});
  }
  void set(const std::string& name, const std::string& value) {
    post("/_fake/switch", {{"name", name}, {"value", value}});
  }
  // `kind` goes into the query unescaped, so it must need no URL encoding.
  nlohmann::json log(const std::string& kind) const { return get("/_fake/log?kind=" + kind); }
  std::size_t count(const std::string& kind) const {
    auto l = log(kind);
    // An answer that is no array counts as 0, so wait_for() polls on past a failed request.
    return l.is_array() ? l.size() : 0;
  }
  // Waits until the log of `kind` holds at least n entries.
  bool wait_for(const std::string& kind, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return eventually([&] { return count(kind) >= n; }, timeout);
  }
  // Unlike count(), this throws when the answer is not a JSON object, because value() accepts
  // nothing else.
  std::size_t open_connections() const { return get("/_fake/connections").value("open", 0); }

 private:
  void start(const std::filesystem::path& dir, const Options& o) {
    std::vector<std::string> argv{std::string(ZUB_FAKES_DIR) + "/fake_open_platform", "--port", std::to_string(o.port)};
    if (o.tls) {
      argv.insert(argv.end(), {"--tls-port", std::to_string(o.tls_port), "--cert", o.tls->cert.string(), "--key",
                               o.tls->key.string()});
    }
    child_.emplace(argv, inherited_env(), dir);
    if (!child_->started()) return;
    eventually(
        [&] {
          std::string out = child_->out();
          auto p = out.find("plain ");
          // The line must be complete before it is parsed: output caught in the middle could read
          // "plain 80" when "plain 8080" is on its way, and would give port 80.
          if (p == std::string::npos || out.find('\n', p) == std::string::npos) return false;
          if (o.tls) {
            auto t = out.find("tls ");
            if (t == std::string::npos || out.find('\n', t) == std::string::npos) return false;
            tls_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(t + 4)));
          }
          // Set last, after the TLS port, so that ready() means every requested port is known.
          plain_port_ = static_cast<std::uint16_t>(std::stoi(out.substr(p + 6)));
          return true;
        },
        std::chrono::seconds(20));
  }

  std::optional<ChildRun> child_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace zub::test
