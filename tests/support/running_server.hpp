// A real zub server for the tests of several folders (handlers, server, cli, reliability):
// `zub server start --port N` under a temporary HOME, with the fake agent first on PATH as
// `claude` (its runs recorded in a file), the server's own database file opened beside it for
// fixtures, and JSON requests. Not thread-safe.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/todo.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/json_lines.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::running_server {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// One answer: the HTTP status, the raw body and the body as JSON (null when it is not JSON).
struct Reply {
  int status = 0;
  std::string body;
  Json json;
};

using test::eventually;

// True while a process of that group exists that has not ended (zombies do not count).
inline bool group_alive(int pgid) {
  for (const auto& info : test::live_processes()) {
    if (info.pgrp == pgid) return true;
  }
  return false;
}

class RunningServer {
 public:
  // `config_yaml`: the settings file the server starts with (none: the defaults); `extra_env` is
  // added to the server's environment (and so its agents'), e.g. a fake scenario; `mode`: how
  // the server is started.
  explicit RunningServer(const std::optional<std::string>& config_yaml = std::nullopt, const test::Env& extra_env = {},
                         test::StartMode mode = test::StartMode::from_shell) {
    if (config_yaml) {
      fs::create_directories(home_.path / ".zub");
      std::ofstream(home_.path / ".zub" / "config.yaml") << *config_yaml;
    }
    const fs::path bin = home_.path / "bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", bin / "claude");
    record_path_ = home_.path / "fake-runs.jsonl";
    test::Env env = test::env_with_home(home_.path);
    env["PATH"] = bin.string() + ":" + env["PATH"];
    env["ZUB_FAKE_RECORD"] = record_path_.string();
    for (const auto& [name, value] : extra_env) env[name] = value;
    server_ = std::make_unique<test::LiveServer>(home_.path, env, mode);
    if (!server_->ready()) return;
    // Opened once the server has made the file, so its start-up clean-up has run already.
    auto db = db::Database::open((home_.path / ".zub" / "data.db").string());
    if (db) db_ = *db;
  }

  ~RunningServer() {
    server_.reset();
    // Agents of runs that a test left going.
    for (const Json& run : fake_runs()) {
      if (run.contains("pgid")) ::kill(-run["pgid"].get<int>(), SIGKILL);
    }
  }

  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool ready() const { return db_ != nullptr; }
  // Ends the server with SIGKILL (nothing of it runs any more), as a crash would.
  void kill_server() { server_->kill(); }
  // Sends `sig` to the server; its exit status once it has ended within `timeout` (128 + N for a
  // signal N), none while it still runs.
  std::optional<int> signal_server(int sig, std::chrono::milliseconds timeout) {
    return server_->signal_and_wait(sig, timeout);
  }
  std::uint16_t port() const { return server_->port(); }
  int pid() const { return server_->pid(); }
  const fs::path& home() const { return home_.path; }
  // The folder first on the server's PATH, holding the fake agent as `claude`.
  fs::path bin() const { return home_.path / "bin"; }
  db::Database& db() { return *db_; }
  std::string log() const { return server_->out(); }

  Reply request(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt) {
    test::HeaderList headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    auto r = test::http_request(port(), method, target, headers, body.value_or(""));
    Reply out{r.status, r.body, Json()};
    out.json = Json::parse(r.body, nullptr, false);
    if (out.json.is_discarded()) out.json = Json();
    return out;
  }
  Reply get(std::string_view target) { return request("GET", target); }
  Reply post(std::string_view target, std::string body) { return request("POST", target, std::move(body)); }

  // The runs of the fake agent so far, one JSON object each, in start order.
  std::vector<Json> fake_runs() const { return test::read_json_lines(record_path_); }

  // A live todo with that prompt (workspace and executor left to their defaults); its id.
  std::int64_t add_todo(const std::string& title, const std::string& prompt) {
    auto id = db::create_todo(*db_, title, prompt);
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }

  void sql(const std::string& text) { ASSERT_TRUE(db_->exec(text)) << text; }

  // Sets `port:` of the HOME's configuration to the server's port, so that clients run without
  // --server find it, as they find a server started without --port.
  void configure_port() {
    const fs::path file = home_.path / ".zub" / "config.yaml";
    std::istringstream in(test::read_file(file));
    std::string text;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("port:")) {
        line = "port: " + std::to_string(port());
        replaced = true;
      }
      text += line + "\n";
    }
    ASSERT_TRUE(replaced) << text;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }

  // The record's JSON through GET /xyz/execution-records/{id}.
  Json record(std::int64_t id) { return get("/xyz/execution-records/" + std::to_string(id)).json["data"]; }

  // Waits until the record's stored status is no longer "running"; its JSON then.
  Json finished_record(std::int64_t id) {
    Json record;
    EXPECT_TRUE(eventually([&] {
      record = this->record(id);
      return record.is_object() && record["status"] != "running";
    })) << record.dump();
    return record;
  }

 private:
  test::TempDir home_{"zub-running-server"};
  fs::path record_path_;
  std::unique_ptr<test::LiveServer> server_;
  std::shared_ptr<db::Database> db_;
};

}  // namespace zub::running_server
