/*
 * Drives the command-line client in-process: arguments are parsed, the command runs against string
 * streams, and its HTTP calls reach a fake server that gives canned replies and records what it
 * received. Tests register replies first, run a command, then compare the exit status, both output
 * streams and the recorded requests. Request bodies are compared as exact text, so the order of
 * JSON keys matters. A few tests skip the command line and call the API client or the text helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/entry.hpp"
#include "cli_test_support.hpp"
#include "config/config.hpp"
#include "fake_http_server.hpp"
#include "models/todo.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli_test {

// Holds what a caller of the program would observe: the exit status and the full text of both
// output streams.
struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `zub args...` with `input` on standard input.
RunResult run_args(std::vector<std::string> args, const std::string& input = "") {
  // The parser expects the program name first, as in argv, so it goes in before anything else.
  args.insert(args.begin(), "zub");
  auto parsed = cli::parse_command_line(args);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().err);
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the empty
  // result from being dereferenced below. Status 2 also differs from the 1 that tests expect of a
  // failed command.
  if (!parsed) return {2, "", ""};
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  int status = cli::run_client_command(*parsed, commands::Io{in, out, err});
  return {status, out.str(), err.str()};
}

// Runs `zub --server URL args...` with `input` on standard input.
RunResult run_with_server(const std::string& server, std::vector<std::string> args, const std::string& input = "") {
  // The server option goes ahead of the subcommand, and run_args then puts the program name before
  // both: {"tag", "list"} becomes zub --server URL tag list.
  args.insert(args.begin(), {"--server", server});
  return run_args(std::move(args), input);
}

std::string todo_json(std::int64_t id, const std::string& title, const std::string& prompt = "p",
                      const std::string& status = "pending", const std::string& tags = "[]") {
  return R"({"id":)" + std::to_string(id) + R"(,"title":")" + title + R"(","prompt":")" + prompt + R"(","status":")" +
         status + R"(","created_at":"c","updated_at":"u","tag_ids":)" + tags +
         R"(,"executor":null,"scheduler_enabled":false,"scheduler_config":null,"scheduler_next_run_at":null,)"
         R"("task_id":null,"workspace":null,"worktree_enabled":false})";
}

// Wraps a payload in the success envelope. The argument is JSON text and not a plain string, so
// ok("null") yields a null data field.
std::string ok(const std::string& data) { return R"({"code":0,"data":)" + data + R"(,"message":"ok"})"; }

// GoogleTest builds a new fixture object for each test, so every test starts with its own server
// and an empty request log.
class ClientTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    return run_with_server(server.url(), std::move(args), input);
  }
  FakeHttpServer server;
};

// Table of commands that map to exactly one HTTP request. Create bodies keep a fixed key order
// (title, prompt, tag_ids, executor), while update bodies come out alphabetically. JSON from
// standard input is narrowed for create, where tag ids that are not integers are dropped, but
// update passes unknown keys such as "extra" through.
TEST_F(ClientTest, SendsOneRequestPerCommand) {
  // The target includes the query string in its percent-encoded form. An empty body means that the
  // request must carry neither a body nor a content type.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string method;
    std::string target;
    std::string body;
    std::string reply;
  } cases[] = {
      {{"todo", "get", "5"}, "", "GET", "/xyz/todos/5", "", ok(todo_json(5, "T"))},
      {{"todo", "get", "--", "-3"}, "", "GET", "/xyz/todos/-3", "", ok(todo_json(-3, "T"))},
      {{"todo", "delete", "5"}, "", "DELETE", "/xyz/todos/5", "", ok("null")},
      {{"todo", "execute", "3"},
       "",
       "POST",
       "/xyz/execute",
       R"({"todo_id":3,"message":null,"executor":null})",
       ok(R"({"record_id":1,"task_id":"t"})")},
      {{"todo", "execute", "3", "-m", "go", "--executor", "kimi"},
       "",
       "POST",
       "/xyz/execute",
       R"({"todo_id":3,"message":"go","executor":"kimi"})",
       ok("null")},
      {{"todo", "stats", "7"},
       "",
       "GET",
       "/xyz/todos/7/summary",
       "",
       ok(R"({"todo_id":7,"total_executions":0,"success_count":0,"failed_count":0,"running_count":0,)"
          R"("total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,)"
          R"("total_cache_creation_tokens":0,"total_cost_usd":null})")},
      {{"todo", "update", "5", "--status", "completed"},
       "",
       "PUT",
       "/xyz/todos/5",
       R"({"executor":null,"prompt":null,"status":"completed","title":null,"workspace":null})",
       ok(todo_json(5, "T"))},
      {{"todo", "update", "5", "--stdin", "--title", "New"},
       R"({"prompt":"P","extra":1})",
       "PUT",
       "/xyz/todos/5",
       R"({"extra":1,"prompt":"P","title":"New"})",
       ok(todo_json(5, "T"))},
      {{"todo", "update", "5", "--stdin", "--title", "New"},
       "null",
       "PUT",
       "/xyz/todos/5",
       R"({"title":"New"})",
       ok(todo_json(5, "T"))},
      {{"todo", "update", "5", "--stdin"}, "[1]", "PUT", "/xyz/todos/5", "[1]", ok(todo_json(5, "T"))},
      {{"todo", "create", "--stdin", "ignored title"},
       R"({"title":"T","prompt":"P","tag_ids":[1,"x",2.5,3]})",
       "POST",
       "/xyz/todos",
       R"({"title":"T","prompt":"P","tag_ids":[1,3],"executor":null})",
       ok(todo_json(1, "T"))},
      {{"todo", "create", "--stdin"},
       R"({"title":"T"})",
       "POST",
       "/xyz/todos",
       R"({"title":"T","prompt":"","tag_ids":[],"executor":null})",
       ok(todo_json(1, "T"))},
      {{"todo", "create", "--stdin"},
       R"({"tag_ids":[2],"executor":"codex","prompt":"P","title":"T"})",
       "POST",
       "/xyz/todos",
       R"({"title":"T","prompt":"P","tag_ids":[2],"executor":"codex"})",
       ok(todo_json(1, "T"))},
      {{"todo", "create", "A", "--tags", " 4 , x, -2,+7,"},
       "",
       "POST",
       "/xyz/todos",
       R"({"title":"A","prompt":"","tag_ids":[4,-2,7],"executor":null})",
       ok(todo_json(1, "A"))},
      {{"todo", "create", "Fix it", "-p", "do this", "-f", "/nonexistent/notes.md", "-e", "codex"},
       "",
       "POST",
       "/xyz/todos",
       R"({"title":"Fix it","prompt":"do this","tag_ids":[],"executor":"codex"})",
       ok(todo_json(1, "Fix it"))},
      {{"todo", "execution", "list", "4"},
       "",
       "GET",
       "/xyz/execution-records?todo_id=4&page=1&limit=20",
       "",
       ok(R"({"records":[],"total":0,"page":1,"limit":20})")},
      {{"todo", "execution", "list", "4", "--status", "failed", "--page", "2"},
       "",
       "GET",
       "/xyz/execution-records?todo_id=4&page=2&limit=20&status=failed",
       "",
       ok(R"({"records":[],"total":0,"page":2,"limit":20})")},
      {{"todo", "execution", "resume", "9"},
       "",
       "POST",
       "/xyz/execution-records/9/resume",
       R"({"message":null})",
       ok("{}")},
      {{"tag", "list"}, "", "GET", "/xyz/tags", "", ok("[]")},
      {{"tag", "create", "urgent"},
       "",
       "POST",
       "/xyz/tags",
       R"({"name":"urgent","color":"#1890ff"})",
       ok(R"({"id":1,"name":"urgent","color":"#1890ff","created_at":"c"})")},
      {{"tag", "delete", "3"}, "", "DELETE", "/xyz/tags/3", "", ok("null")},
      {{"todo", "list", "--status", "pending", "--tag", "3", "--running"},
       "",
       "GET",
       "/xyz/todos?status=pending&tag_id=3&running=true",
       "",
       ok("[]")},
      {{"todo", "list", "--status", "a b&c=d/é"}, "", "GET", "/xyz/todos?status=a%20b%26c%3Dd%2F%C3%A9", "", ok("[]")},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request log to that case alone, which the count of one
    // below depends on.
    FakeHttpServer s;
    s.on(c.method, c.target, c.reply);
    auto r = run_with_server(s.url(), c.args, c.input);
    auto reqs = s.requests();
    // This has to be an ASSERT: with an empty log, the indexing that follows would read past the
    // end of the vector.
    ASSERT_EQ(reqs.size(), 1u) << c.target;
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].body, c.body) << c.target;
    EXPECT_EQ(reqs[0].content_type, c.body.empty() ? "" : "application/json");
    EXPECT_EQ(r.status, 0) << c.target << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can only match at the start, so a result of 0 means
    // "begins with". The rest of the output is left open because it varies with the command.
    EXPECT_EQ(r.out.rfind("{\"code\":0,\"data\":", 0), 0u) << r.out;
  }

  // Checks field selection on the statistics. The keys print alphabetically, not in the order they
  // were requested, and the integer cost of 2 in the reply is printed as 2.0.
  FakeHttpServer s;
  s.on("GET", "/xyz/dashboard-stats", ok(dashboard_stats_json()));
  auto stats = run_with_server(s.url(), {"-o", "raw", "-f", "total_cost_usd,avg_duration_ms", "stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(stats.out, "{\"avg_duration_ms\":1200,\"total_cost_usd\":2.0}\n");
}

// All trailing slashes are dropped before the API prefix is appended, so /base/// leads to
// /base/xyz/tags and not to a target with empty path segments.
TEST_F(ClientTest, BaseUrlLosesTrailingSlashesAndKeepsItsPath) {
  server.on("GET", "/base/xyz/tags", ok("[]"));
  auto r = run_with_server(server.url() + "/base///", {"tag", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/base/xyz/tags");
  // Stripping stops at the host, so the two slashes after the scheme survive.
  EXPECT_EQ(cli::ApiClient("http://h///").base_url(), "http://h");
}

TEST_F(ClientTest, WithoutServerOptionTheConfiguredPortIsUsed) {
  // Points the home directory lookup at a temporary folder for the length of the test, so that the
  // real configuration is neither read nor overwritten. The path member is initialised from dir
  // and must therefore stay declared after it.
  struct HomeFolder {
    test::TempDir dir{"zub-cli-test"};
    std::string path = dir.path.string();
    HomeFolder() {
      // The lambda owns a copy of the path, so the lookup does not depend on the address of this
      // object.
      set_home_dir_lookup([p = path] { return std::optional<std::string>(p); });
    }
    // The lookup is process-wide state; resetting it keeps later tests from being sent to a folder
    // that has been deleted.
    ~HomeFolder() { set_home_dir_lookup({}); }
  } home;

  // With --server the configuration is not read; without it, a missing file is written with
  // the defaults (both commands fail before sending anything).
  EXPECT_EQ(run_with_server(server.url(), {"todo", "create"}).status, 1);
  // This check must come before the run without a server option, since that run creates the file.
  EXPECT_FALSE(std::filesystem::exists(home.path + "/.zub"));
  EXPECT_EQ(run_args({"todo", "create"}).status, 1);
  EXPECT_TRUE(std::filesystem::exists(home.path + "/.zub/config.yaml"));

  Config config = Config::load();
  config.port = static_cast<std::uint16_t>(std::stoi(server.url().substr(server.url().rfind(':') + 1)));
  ASSERT_TRUE(config.save().has_value());
  server.on("GET", "/xyz/tags", ok("[]"));
  auto listed = run_args({"tag", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // A count of one also proves that the two failed create commands above sent nothing to this
  // server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/xyz/tags");
}

TEST_F(ClientTest, FailuresBecomeOneJsonLineOnStandardErrorWithStatus1) {
  // The reported code comes from the envelope, 50001, and not from the HTTP status 500. The quotes
  // in the message must be escaped again when the error line is written.
  server.on("GET", "/xyz/todos/1", R"({"code":50001,"data":null,"message":"x \"quoted\""})", 500);
  server.on("GET", "/xyz/todos/2", R"({"code":0,"data":null})");
  server.on("GET", "/xyz/todos/3", R"({"code":0,"code":0,"message":"ok"})");
  server.on("GET", "/xyz/todos/4", R"({"code":0,"data":null,"message":"ok"} x)");
  // A gateway-style HTML page is not an envelope, so the failure is reported as a decoding error
  // at the first character.
  server.on("GET", "/xyz/todos/5", "<html>oops</html>", 502);
  server.on("GET", "/xyz/todos/7", R"({"code":0,"data":{"id":7},"message":"ok"})");
  // Delete expects null data, so an object here must be refused even though the envelope itself
  // reports success.
  server.on("DELETE", "/xyz/todos/5", ok(R"({"deleted":true})"));
  // Only the start of the message is compared, which leaves the position details that follow a
  // decoding error unpinned.
  struct Case {
    std::vector<std::string> args;
    std::string message_start;
  } cases[] = {
      {{"todo", "get", "1"}, R"({"error":true,"message":"API error 50001: x \"quoted\""})"},
      {{"-o", "raw", "todo", "get", "1"}, R"({"error":true,"message":"API error 50001: x \"quoted\""})"},
      {{"todo", "get", "2"}, R"({"error":true,"message":"error decoding response body: missing field `message`)"},
      {{"todo", "get", "3"}, R"({"error":true,"message":"error decoding response body: duplicate field `code`)"},
      {{"todo", "get", "4"}, R"({"error":true,"message":"error decoding response body: trailing characters)"},
      {{"todo", "get", "5"}, R"({"error":true,"message":"error decoding response body: expected value at line 1)"},
      {{"todo", "get", "6"}, R"({"error":true,"message":"error decoding response body: EOF while parsing a value)"},
      {{"todo", "get", "7"}, R"({"error":true,"message":"error decoding response body: data: missing field `title`)"},
      {{"todo", "delete", "5"}, R"({"error":true,"message":"error decoding response body: data: invalid type: map)"},
      {{"todo", "create"}, R"({"error":true,"message":"Title is required. Use --stdin to read from stdin."})"},
      {{"todo", "create", "A", "-f", "/nonexistent/p.md"},
       R"j({"error":true,"message":"Cannot read /nonexistent/p.md: No such file or directory (os error 2)"})j"},
      {{"todo", "create", "A", "-f", "/"},
       R"j({"error":true,"message":"Cannot read /: Is a directory (os error 21)"})j"},
      {{"todo", "update", "1", "-f", "/"},
       R"j({"error":true,"message":"Cannot read /: Is a directory (os error 21)"})j"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message_start;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.message_start, 0), 0u) << r.err;
    // The first newline must also be the last character, which proves that the output is a single
    // terminated line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // The failures before a request send nothing.
  for (const auto& req : server.requests()) EXPECT_NE(req.method, "POST");

  // The text ends where a value should begin, so the parser reports an early end of input, and the
  // message names standard input as the source.
  auto stdin_error = run({"todo", "create", "--stdin"}, "{\"title\":");
  EXPECT_EQ(stdin_error.status, 1);
  EXPECT_EQ(stdin_error.err.rfind(
                R"({"error":true,"message":"Invalid JSON from stdin: EOF while parsing a value at line 1)", 0),
            0u)
      << stdin_error.err;
  // The byte 0xFF cannot occur in UTF-8. The message is about encoding and not JSON, so the
  // encoding is what gets reported for such input.
  auto not_utf8 = run({"todo", "create", "--stdin"}, "\"\xff\"");
  EXPECT_EQ(not_utf8.err, "{\"error\":true,\"message\":\"stream did not contain valid UTF-8\"}\n");
  // An option has to be merged into the body as a key, which an array cannot take. Without an
  // option, the same [1] is sent unchanged, as the request table shows.
  auto not_object = run({"todo", "update", "1", "--stdin", "--title", "x"}, "[1]");
  EXPECT_EQ(not_object.status, 1);
  EXPECT_NE(not_object.err.find("not an object"), std::string::npos) << not_object.err;
}

// Covers failures in which no HTTP answer arrives. A refused connection is the exception to the
// one-line rule: a hint about the server follows the JSON line.
TEST_F(ClientTest, TransportErrors) {
  // The test relies on nothing listening on port 1 of the local machine, so that the connection is
  // refused at once.
  auto refused = run_with_server("http://127.0.0.1:1", {"tag", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err.rfind(R"({"error":true,"message":"error sending request for url (http://127.0.0.1:1/xyz/tags): )", 0),
      0u)
      << refused.err;
  EXPECT_NE(refused.err.find("Connection refused"), std::string::npos);
  EXPECT_TRUE(refused.err.ends_with("}\n" + std::string(commands::kNoServerHint) + "\n")) << refused.err;

  // Without a scheme the address cannot be made into a request URL, so the error differs from the
  // refused connection above.
  auto no_scheme = run_with_server("127.0.0.1:8088", {"tag", "list"});
  EXPECT_EQ(no_scheme.status, 1);
  EXPECT_NE(no_scheme.err.find("builder error for url (127.0.0.1:8088/xyz/tags)"), std::string::npos) << no_scheme.err;
  auto https = run_with_server("https://127.0.0.1:8088", {"tag", "list"});
  EXPECT_NE(https.err.find("URL scheme is not supported: https"), std::string::npos) << https.err;

  // This reply stalls instead of completing, which leaves the client's own time limit as the only
  // way for the call to end.
  server.on("GET", "/xyz/tags", CannedReply{200, "", "", true});
  cli::ApiClient client(server.url());
  // The client is built directly here because the run helpers offer no way to shorten its time
  // limits.
  client.set_timeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(200));
  auto hung = client.get<std::vector<Tag>>("/tags");
  ASSERT_FALSE(hung.has_value());
  EXPECT_NE(hung.error().find("operation timed out"), std::string::npos) << hung.error();
}

// Covers bodies whose length is not announced up front. The raw replies below are written out byte
// for byte, so their chunk sizes must match the text exactly.
TEST_F(ClientTest, ReadsChunkedAndCloseDelimitedAnswers) {
  // Chunk sizes are hexadecimal: 19 means the 25 characters from e":0 to "message":. The split
  // falls inside the key "code", the first size line carries an extension (;x=y), and a trailer
  // follows the final zero chunk. The client must ignore both and join the pieces.
  server.on(
      "GET", "/xyz/tags",
      CannedReply{0, "",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5;x=y\r\n{\"cod\r\n19\r\ne\":0,\"data\":[],\"message\":\r\n6\r\n\"ok\"}\n\r\n0\r\nT: 1\r\n\r\n",
                  false});
  // The interim 100 response must be skipped to reach the real one. That one has no length header,
  // so its body ends when the connection closes. Code 1 is an error despite HTTP status 200, and
  // the absent data field does not hide it.
  server.on(
      "GET", "/xyz/dashboard-stats",
      CannedReply{0, "", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\n{\"code\":1,\"message\":\"m\"}", false});
  auto tags = run({"tag", "list"});
  EXPECT_EQ(tags.status, 0) << tags.err;
  EXPECT_EQ(tags.out, "{\"code\":0,\"data\":[],\"message\":\"ok\"}\n");
  auto stats = run({"stats"});
  EXPECT_EQ(stats.err, "{\"error\":true,\"message\":\"API error 1: m\"}\n");
}

// A record of tens of megabytes sent in chunks of many sizes, as the server streams it: printed
// whole; the same answer cut short before its last chunk is an error and prints nothing.
TEST_F(ClientTest, ReadsARecordOfTensOfMegabytesSentInChunks) {
  std::string logs = "[";
  // Entries are added until the text reaches 24 MiB (24 << 20 = 25165824 bytes). Each holds
  // escapes and multi-byte characters, so that chunk borders can fall inside them.
  for (int i = 0; logs.size() < (std::size_t{24} << 20); ++i) {
    if (i) logs += ',';
    logs += R"({"type":"text","content":"line )" + std::to_string(i) + R"( \"quoted\" \\ \n é 😀 \u0001 )" +
            std::string(250, 'x') + R"(","timestamp":"t"})";
  }
  logs += "]";
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(execution_record_json(7, 3, "success"));
  // The log array is stored as a string, so its quotes and backslashes are escaped a second time
  // when the record is dumped.
  record["logs"] = logs;
  const std::string envelope = ok(record.dump());
  std::string chunked;
  // The sizes are used in rotation, mixing tiny chunks with large ones. One full round covers
  // 1414126 bytes, so the body takes many rounds.
  const std::size_t sizes[] = {1, std::size_t{1} << 20, 7, 65539, 3, 300000};
  for (std::size_t at = 0, i = 0; at < envelope.size(); ++i) {
    // The last chunk is trimmed to what remains, so that its size line never promises more bytes
    // than follow.
    const std::size_t n = std::min(sizes[i % std::size(sizes)], envelope.size() - at);
    std::ostringstream size_line;
    // The size must be written in hexadecimal: 65539 becomes 10003, and 300000 becomes 493e0.
    size_line << std::hex << n << "\r\n";
    chunked += size_line.str() + envelope.substr(at, n) + "\r\n";
    at += n;
  }
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Two replies for one route are handed out in the order registered: the first run gets the
  // complete body, and the second gets the one without its closing zero chunk.
  server.on("GET", "/xyz/execution-records/7", CannedReply{0, "", head + chunked + "0\r\n\r\n", false});
  server.on("GET", "/xyz/execution-records/7", CannedReply{0, "", head + chunked, false});

  auto raw = run({"-o", "raw", "todo", "execution", "get", "7"});
  ASSERT_EQ(raw.status, 0) << raw.err.substr(0, 300);
  // A plain comparison is used so that a mismatch does not print both multi-megabyte strings.
  // Parsing into nlohmann::json sorts the keys, which matches the order in which the command
  // prints them.
  EXPECT_TRUE(raw.out == nlohmann::json::parse(record.dump()).dump() + "\n") << "the record printed differs";
  // All the record's bytes arrive this time, yet without the closing chunk the client cannot know
  // that, so it must report an error and print no partial record.
  auto cut = run({"-o", "raw", "todo", "execution", "get", "7"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_NE(cut.err.find("connection closed before message completed"), std::string::npos) << cut.err;
}

TEST_F(ClientTest, ListFiltersAreAppliedToTheAnswer) {
  std::string list = ok("[" + todo_json(1, "Fix login page", "x", "pending", "[3]") + "," +
                        todo_json(2, "Other", "mentions Login here", "running", "[3,4]") + "," +
                        todo_json(3, "Third", "nothing", "pending", "[]") + "," +
                        todo_json(4, "ÄRGER", "x", "completed", "[4]") + "]");
  // The search text is not sent, so three of the cases share this plain route. The single
  // registered reply answers every one of them.
  server.on("GET", "/xyz/todos", list);
  server.on("GET", "/xyz/todos?status=pending&tag_id=3", list);
  server.on("GET", "/xyz/todos?running=true", list);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--output", "raw", "--fields", "id", "todo", "list", "--search", "LOGIN"}, "[{\"id\":1},{\"id\":2}]\n"},
      {{"-o", "raw", "-f", "id", "todo", "list", "--search", "ärg"}, "[{\"id\":4}]\n"},
      {{"-o", "raw", "-f", "id", "todo", "list", "--search", ""}, "[{\"id\":1},{\"id\":2},{\"id\":3},{\"id\":4}]\n"},
      {{"-o", "raw", "-f", "id", "todo", "list", "--status", "pending", "--tag", "3"}, "[{\"id\":1}]\n"},
      {{"-o", "raw", "-f", "id", "todo", "list", "--running"}, "[{\"id\":2}]\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The stop finds the todo's running record page by page, reading no log (`log_tail=0`, so each
// record comes with its `log_count` and no entries), then stops it by its record id.
TEST_F(ClientTest, StopFindsTheRunningRecordOfTheTodoWithoutReadingLogs) {
  // Takes the shared record and adds a large log_count, while the log itself stays empty.
  auto without_log = [](std::int64_t id, std::int64_t todo, const std::string& status) {
    nlohmann::ordered_json r = nlohmann::ordered_json::parse(execution_record_json(id, todo, status));
    r["log_count"] = 1000000;
    return r.dump();
  };
  // A total of 150 with a limit of 100 means a second page exists. This page holds only two
  // records, so the client must go by the total and not stop at a short page.
  server.on("GET", "/xyz/execution-records?todo_id=3&page=1&limit=100&log_tail=0",
            ok(R"({"records":[)" + without_log(43, 3, "failed") + "," + without_log(41, 3, "success") +
               R"(],"total":150,"page":1,"limit":100})"));
  server.on("GET", "/xyz/execution-records?todo_id=3&page=2&limit=100&log_tail=0",
            ok(R"({"records":[)" + without_log(40, 3, "failed") + "," + without_log(42, 3, "running") +
               R"(],"total":150,"page":2,"limit":100})"));
  server.on("POST", "/xyz/execute/stop", ok("null"));
  auto r = run({"-o", "raw", "todo", "stop", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, "/xyz/execute/stop");
  EXPECT_EQ(reqs[2].body, R"({"record_id":42})");

  // With a total of 1 the search ends after one page. Finding nothing running is an error, and no
  // stop request may be sent.
  server.on("GET", "/xyz/execution-records?todo_id=8&page=1&limit=100&log_tail=0",
            ok(R"({"records":[)" + without_log(5, 8, "success") + R"(],"total":1,"page":1,"limit":100})"));
  auto none = run({"todo", "stop", "8"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "{\"error\":true,\"message\":\"Todo 8 has no running execution\"}\n");
  EXPECT_EQ(server.requests().size(), 4u);
  for (const auto& req : server.requests()) {
    if (req.method != "GET") continue;
    EXPECT_TRUE(req.target.ends_with("&log_tail=0")) << req.target;
  }
}

// Some options are not carried by the first request, so the client sends further ones in a fixed
// order. The replies use different titles to show which answer is printed in the end.
TEST_F(ClientTest, CreateAndUpdateFollowUpWithTheRoutesThatApplyTheirOptions) {
  server.on("POST", "/xyz/todos", ok(todo_json(7, "A")));
  server.on("PUT", "/xyz/todos/7", ok(todo_json(7, "A")));
  server.on("PUT", "/xyz/todos/7/scheduler", ok(todo_json(7, "scheduled")));
  auto created = run({"-o", "raw", "-f", "title", "todo", "create", "A", "-w", "/src", "--schedule", "0 0 9 * * *"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "{\"title\":\"scheduled\"}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The workspace is missing from the create body, so a separate update sets it before the
  // schedule is sent. The scheduler's reply comes last and is the one printed.
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target + " " + reqs[1].body, R"(PUT /xyz/todos/7 {"workspace":"/src"})");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target + " " + reqs[2].body,
            R"(PUT /xyz/todos/7/scheduler {"scheduler_config":"0 0 9 * * *","scheduler_enabled":true})");

  FakeHttpServer s;
  s.on("PUT", "/xyz/todos/5", ok(todo_json(5, "old tags")));
  s.on("PUT", "/xyz/todos/5/tags", ok("null"));
  s.on("GET", "/xyz/todos/5", ok(todo_json(5, "fresh")));
  auto updated = run_with_server(s.url(), {"-o", "raw", "-f", "title", "todo", "update", "5", "--tags", "1, 2,x"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "{\"title\":\"fresh\"}\n");
  reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The tag_ids key appears only because --tags was given. The other options are sent as null when
  // absent, and the invalid entry x is dropped.
  EXPECT_EQ(reqs[0].body,
            R"({"executor":null,"prompt":null,"status":null,"tag_ids":[1,2],"title":null,"workspace":null})");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target + " " + reqs[1].body, R"(PUT /xyz/todos/5/tags {"tag_ids":[1,2]})");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "GET /xyz/todos/5");

  FakeHttpServer s2;
  s2.on("PUT", "/xyz/todos/5", ok(todo_json(5, "T")));
  s2.on("PUT", "/xyz/todos/5/scheduler", R"({"code":40002,"data":null,"message":"bad cron"})", 400);
  auto bad = run_with_server(s2.url(), {"todo", "update", "5", "--schedule", ""});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "{\"error\":true,\"message\":\"Todo 5 was updated, but setting its schedule failed: API error 40002: bad "
            "cron\"}\n");
  reqs = s2.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // An empty schedule turns scheduling off: the text becomes a null configuration with the enabled
  // flag false, in this body and in the scheduler request.
  EXPECT_EQ(reqs[0].body,
            R"({"executor":null,"prompt":null,"scheduler_config":null,"scheduler_enabled":false,"status":null,)"
            R"("title":null,"workspace":null})");
  EXPECT_EQ(reqs[1].body, R"({"scheduler_config":null,"scheduler_enabled":false})");
}

TEST_F(ClientTest, PromptFromFile) {
  test::TempDir dir("zub-cli-test");
  std::string file = dir.file("prompt.md");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(file) << "line 1\n\"line\" 2\n";
  server.on("POST", "/xyz/todos", ok(todo_json(1, "A")));
  server.on("PUT", "/xyz/todos/1", ok(todo_json(1, "A")));
  EXPECT_EQ(run({"todo", "create", "A", "-f", file}).status, 0);
  EXPECT_EQ(run({"todo", "update", "1", "-f", file}).status, 0);
  // When both are given, the prompt option takes precedence over the file.
  EXPECT_EQ(run({"todo", "update", "1", "-f", file, "--prompt", "wins"}).status, 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The file's text is sent whole, including its final newline, with quotes and line breaks
  // escaped for JSON.
  EXPECT_EQ(reqs[0].body, R"({"title":"A","prompt":"line 1\n\"line\" 2\n","tag_ids":[],"executor":null})");
  EXPECT_EQ(reqs[1].body,
            R"({"executor":null,"prompt":"line 1\n\"line\" 2\n","status":null,"title":null,"workspace":null})");
  EXPECT_EQ(reqs[2].body, R"({"executor":null,"prompt":"wins","status":null,"title":null,"workspace":null})");
}

TEST(ClientHelpers, ParseTagsAndLowercase) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"abc", {}},
      {"1, 2,x,,3", {1, 2, 3}},
      {" 4 , x, -2,+7,", {4, -2, 7}},
      {"5,5", {5, 5}},
      {"9223372036854775807,9223372036854775808,-9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"1.5,0x2,\xC2\xA0"
       "6",
       {6}},
  };
  // Entries are trimmed, non-breaking spaces included, and those that are not whole 64-bit
  // integers are skipped without an error. Duplicates and order are kept. 9223372036854775808 is
  // one above the maximum and is dropped, while the same digits with a minus sign are the minimum
  // and stay.
  for (const auto& c : cases) EXPECT_EQ(commands::parse_tags(c.text), c.ids) << c.text.value_or("(none)");
  // Lowercasing looks at each character alone: the last sigma becomes σ and not the word-final ς.
  // The dotted capital İ grows into two code points, i and a combining dot, so the result can
  // differ in length from the input.
  EXPECT_EQ(commands::lowercase("LOGIN Ärger ΣΑΣ İ"), "login ärger σασ i\xCC\x87");
  // Letters, digits and - _ . ~ stay as they are. A space becomes %20 and not a plus sign, and %
  // itself is encoded.
  EXPECT_EQ(cli::percent_encode("a-Z_0.~ /?&=%"), "a-Z_0.~%20%2F%3F%26%3D%25");
}

}  // namespace zub::cli_test
