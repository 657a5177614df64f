#include "cli/commands.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <sstream>

#include "cli/output.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/cron.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "models/requests.hpp"
#include "models/stats.hpp"
#include "models/todo.hpp"

namespace zub::commands {
namespace commands_impl {

using cli::ApiClient;
using cli::OutputFormat;
using Fields = std::optional<std::string>;

// Shared by the stdin and the file reader, so both report bad encoding with the same words.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Created on the first call and kept for the life of the process, so it is never freed. Only
// character classification is taken from it and the process locale stays untouched. The result is
// null when the system lacks C.UTF-8, which lowercase has to check.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The data of a successful answer; an API error or a missing payload is an error.
template <class T>
Expected<T, std::string> data_of(Expected<ApiResponse<T>, std::string> answer) {
  // The order of the tests decides the message: an answer with a non-zero code and no data reports
  // the server's error, not the missing payload.
  if (!answer) return unexpected(std::move(answer).error());
  if (answer->code != 0) return unexpected(api_error_text(answer->code, answer->message));
  if (!answer->data) return unexpected(std::string("the server's answer carries no data"));
  return std::move(*answer->data);
}

// Stops only for a request that failed outright. An answer with a non-zero code is still passed on
// whole, so print_response decides how to report it.
template <class T>
Expected<void, std::string> print(Expected<ApiResponse<T>, std::string> answer, OutputFormat output,
                                  const Fields& fields, Io io) {
  if (!answer) return unexpected(std::move(answer).error());
  return print_response(*answer, output, fields, io.out);
}

// Execution records, whose logs can be tens of megabytes, are printed as they were read, without
// a typed copy of them.
Expected<void, std::string> print_records(Expected<nlohmann::json, std::string> answer, OutputFormat output,
                                          const Fields& fields, Io io) {
  if (!answer) return unexpected(std::move(answer).error());
  return print_answer_tree(std::move(*answer), output, fields, io.out);
}

std::string todo_path(std::int64_t id) { return "/todos/" + std::to_string(id); }

// Keeps absent and empty apart: no value becomes JSON null, while "" stays an empty string.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Both members are set together so they cannot disagree: "" gives enabled false with a null
// config, other text gives enabled true with that text.
nlohmann::json scheduler_body(const std::string& schedule) {
  nlohmann::json body = nlohmann::json::object();
  body["scheduler_enabled"] = !schedule.empty();
  body["scheduler_config"] = schedule.empty() ? nlohmann::json() : nlohmann::json(schedule);
  return body;
}

// Used when strict decoding of the stdin document fails. Each member is judged alone and left at
// its default when missing or of the wrong type, so {"title":"a","prompt":5,"tag_ids":[3,"x",-2]}
// still yields title "a" and tags 3 and -2. A document that is not an object yields a default
// request.
CreateTodoRequest lenient_create_request(const nlohmann::json& doc) {
  CreateTodoRequest req;
  if (!doc.is_object()) return req;
  if (auto it = doc.find("title"); it != doc.end() && it->is_string()) req.title = it->get<std::string>();
  if (auto it = doc.find("prompt"); it != doc.end() && it->is_string()) req.prompt = it->get<std::string>();
  if (auto it = doc.find("tag_ids"); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      // The unsigned test must come first because is_number_integer also holds for unsigned
      // numbers. A value above the int64 maximum, such as 9223372036854775808, is dropped here
      // instead of turning negative in the cast.
      if (e.is_number_unsigned()) {
        auto u = e.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          req.tag_ids.push_back(static_cast<std::int64_t>(u));
        }
      } else if (e.is_number_integer()) {
        req.tag_ids.push_back(e.get<std::int64_t>());
      }
    }
  }
  if (auto it = doc.find("executor"); it != doc.end() && it->is_string()) req.executor = it->get<std::string>();
  return req;
}

Expected<void, std::string> todo_create(ApiClient& client, const cli::TodoAction::Create& a, OutputFormat output,
                                        const Fields& fields, Io io) {
  CreateTodoRequest req;
  if (a.stdin_json) {
    ZUB_ASSIGN_OR_RETURN(auto doc, read_stdin_json(io.in, io.in_fd));
    auto strict = json::decode_value<CreateTodoRequest>(doc);
    // Falls back member by member, so one badly typed member does not discard the others.
    req = strict ? std::move(*strict) : lenient_create_request(doc);
    return print(client.post<Todo>("/todos", req), output, fields, io);
  }
  // Tests presence only, before anything is sent; an empty title passes this check.
  if (!a.title) return unexpected(std::string("Title is required. Use --stdin to read from stdin."));
  // The schedule is set after the todo exists: a bad one must stop the command before the todo is made.
  if (a.schedule && !a.schedule->empty()) ZUB_TRY(cron::validate_cron_expression(*a.schedule));
  req.title = *a.title;
  if (a.prompt) {
    req.prompt = *a.prompt;
  } else {
    // With neither a prompt nor a file this yields an empty text, so the prompt becomes "".
    ZUB_ASSIGN_OR_RETURN(auto text, read_prompt_from_file(a.file));
    req.prompt = std::move(text);
  }
  req.tag_ids = parse_tags(a.tags);
  req.executor = a.executor;

  auto created = client.post<Todo>("/todos", req);
  bool follow_up = a.workspace || (a.schedule && !a.schedule->empty());
  if (!follow_up || !created || created->code != 0 || !created->data)
    return print(std::move(created), output, fields, io);

  // The create route takes neither a workspace nor a schedule: set them on the new todo.
  const std::int64_t id = created->data->id;
  // The id had to be copied out before this move. From here on `last` holds the newest answer, so
  // what gets printed reflects the final request.
  auto last = std::move(created);
  if (a.workspace) {
    nlohmann::json body = nlohmann::json::object();
    body["workspace"] = *a.workspace;
    last = client.put<Todo>(todo_path(id), body);
    // data_of takes its argument by value, so this checks a copy and `last` stays intact for
    // printing.
    if (auto d = data_of(last); !d) {
      return unexpected("Todo " + std::to_string(id) + " was created, but setting its workspace failed: " + d.error());
    }
  }
  if (a.schedule && !a.schedule->empty()) {
    last = client.put<Todo>(todo_path(id) + "/scheduler", scheduler_body(*a.schedule));
    if (auto d = data_of(last); !d) {
      return unexpected("Todo " + std::to_string(id) + " was created, but setting its schedule failed: " + d.error());
    }
  }
  return print(std::move(last), output, fields, io);
}

Expected<void, std::string> todo_list(ApiClient& client, const cli::TodoAction::List& a, OutputFormat output,
                                      const Fields& fields, Io io) {
  std::vector<std::string> params;
  // Status is free text and could contain `&` or spaces, so it is encoded; the numeric tag needs
  // no encoding.
  if (a.status) params.push_back("status=" + cli::percent_encode(*a.status));
  if (a.tag) params.push_back("tag_id=" + std::to_string(*a.tag));
  if (a.running) params.push_back("running=true");
  std::string path = "/todos";
  for (std::size_t i = 0; i < params.size(); ++i) path += (i ? "&" : "?") + params[i];

  ZUB_ASSIGN_OR_RETURN(auto answer, client.get<std::vector<Todo>>(path));
  // An API error or an answer without data skips the filters and goes to print_response unchanged.
  if (answer.code == 0 && answer.data) {
    // The list route answers every todo; the filters are applied here.
    std::optional<std::string> needle;
    if (a.search) needle = lowercase(*a.search);
    std::vector<Todo> kept;
    for (auto& t : *answer.data) {
      if (a.status && to_text(t.status) != *a.status) continue;
      if (a.tag && std::find(t.tag_ids.begin(), t.tag_ids.end(), *a.tag) == t.tag_ids.end()) continue;
      if (a.running && t.status != TodoStatus::running) continue;
      if (needle && lowercase(t.title).find(*needle) == std::string::npos &&
          lowercase(t.prompt).find(*needle) == std::string::npos) {
        continue;
      }
      kept.push_back(std::move(t));
    }
    answer.data = std::move(kept);
  }
  return print_response(answer, output, fields, io.out);
}

Expected<void, std::string> todo_update(ApiClient& client, const cli::TodoAction::Update& a, OutputFormat output,
                                        const Fields& fields, Io io) {
  // Starts as JSON null and is replaced below either by the stdin document, of whatever JSON kind,
  // or by an object built from the options.
  nlohmann::json body;
  if (a.stdin_json) {
    ZUB_ASSIGN_OR_RETURN(auto doc, read_stdin_json(io.in, io.in_fd));
    body = std::move(doc);
  } else {
    std::optional<std::string> file_text;
    if (a.file) {
      ZUB_ASSIGN_OR_RETURN(auto text, read_prompt_from_file(a.file));
      file_text = std::move(text);
    }
    // These five members are always present in the option-built body, with null for each option
    // not given.
    body = nlohmann::json::object();
    body["title"] = text_or_null(a.title);
    body["prompt"] = text_or_null(a.prompt ? a.prompt : file_text);
    body["status"] = text_or_null(a.status);
    body["executor"] = text_or_null(a.executor);
    body["workspace"] = text_or_null(a.workspace);
  }

  bool sets_member = a.title || a.prompt || a.status || a.executor || a.workspace || a.tags || a.schedule;
  // Lays the given options over the body, so they win over the same members of a stdin document. A
  // document {"title":"a","status":"x"} with title "b" is sent with title "b" and status "x"
  // unchanged.
  if (sets_member) {
    // Null counts as an empty object and must be converted before the next check. Arrays and
    // scalars are refused there because setting a named member on them would throw.
    if (body.is_null()) body = nlohmann::json::object();
    if (!body.is_object()) {
      return unexpected(
          std::string("The JSON from stdin is not an object, so the given options cannot be added to it"));
    }
    if (a.title) body["title"] = *a.title;
    if (a.prompt) body["prompt"] = *a.prompt;
    if (a.status) body["status"] = *a.status;
    if (a.executor) body["executor"] = *a.executor;
    if (a.workspace) body["workspace"] = *a.workspace;
    // The option's text becomes a JSON array of numbers: "3,7" is sent as [3,7].
    if (a.tags) body["tag_ids"] = parse_tags(a.tags);
    if (a.schedule) {
      body["scheduler_enabled"] = !a.schedule->empty();
      body["scheduler_config"] = a.schedule->empty() ? nlohmann::json() : nlohmann::json(*a.schedule);
    }
  }

  auto last = client.put<Todo>(todo_path(a.id), body);
  if (!a.tags && !a.schedule) return print(std::move(last), output, fields, io);
  // Follow-ups run only after the update succeeded. A failure here is returned without the "was
  // updated" prefix, since that would be untrue.
  ZUB_TRY(data_of(last));

  // The update route stores neither tags nor a live schedule: use the routes that do.
  const std::string prefix = "Todo " + std::to_string(a.id) + " was updated, but ";
  // Tags go before the schedule, so that the schedule's answer, which is the one printed, is
  // produced after the tags were stored.
  if (a.tags) {
    nlohmann::json tags_body = nlohmann::json::object();
    tags_body["tag_ids"] = parse_tags(a.tags);
    auto answer = client.put<Nothing>(todo_path(a.id) + "/tags", tags_body);
    if (!answer) return unexpected(prefix + "setting its tags failed: " + answer.error());
    // This answer is checked by hand because only its code matters; data_of would also demand a
    // payload.
    if (answer->code != 0) {
      return unexpected(prefix + "setting its tags failed: " + api_error_text(answer->code, answer->message));
    }
  }
  if (a.schedule) {
    last = client.put<Todo>(todo_path(a.id) + "/scheduler", scheduler_body(*a.schedule));
    if (auto d = data_of(last); !d) return unexpected(prefix + "setting its schedule failed: " + d.error());
  } else {
    last = client.get<Todo>(todo_path(a.id));  // the update's answer predates the new tags
  }
  return print(std::move(last), output, fields, io);
}

// The record id of the todo's running execution. The pages are read without their logs
// (`log_tail=0`): only the records' ids and statuses are looked at, and a finished record's log
// can be hundreds of megabytes. Whatever goes wrong reads as it did when the logs came along.
Expected<std::int64_t, std::string> running_record_of(ApiClient& client, std::int64_t todo_id) {
  // Together the two limits cap the search at 1000 requests, or 100000 records, even if the
  // reported total keeps growing.
  constexpr std::int64_t kLimit = 100;
  constexpr std::int64_t kMaxPages = 1000;
  for (std::int64_t page = 1; page <= kMaxPages; ++page) {
    ZUB_ASSIGN_OR_RETURN(auto answer, data_of(client.get_narrowed<ExecutionRecordsPage>(
                                          "/execution-records?todo_id=" + std::to_string(todo_id) +
                                              "&page=" + std::to_string(page) + "&limit=" + std::to_string(kLimit),
                                          "log_tail=0")));
    for (const auto& r : answer.records) {
      // The first running record in the server's order wins, and later pages are then not
      // requested.
      if (r.status == ExecutionStatus::running) return r.id;
    }
    // With a total of 250 the third page is the last, as 3 * 100 reaches it. The empty-page test
    // also ends the loop when the total promises more records than arrive.
    if (answer.records.empty() || page * kLimit >= answer.total) break;
  }
  return unexpected("Todo " + std::to_string(todo_id) + " has no running execution");
}

}  // namespace commands_impl

Expected<void, std::string> run_command(const Cli& cli, Io io) {
  // The configuration is read only when no server was given.
  cli::ApiClient client(cli.server ? *cli.server : Config::load().server_url());
  return std::visit(
      [&](const auto& command) -> Expected<void, std::string> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, cli::TodoAction>) {
          return handle_todo(client, command, cli.output, cli.fields, io);
        } else if constexpr (std::is_same_v<C, cli::TagAction>) {
          return handle_tag(client, command, cli.output, cli.fields, io);
        } else {
          return commands_impl::print(client.get<DashboardStats>("/dashboard-stats"), cli.output, cli.fields, io);
        }
      },
      cli.command.command);
}

Expected<void, std::string> handle_todo(cli::ApiClient& client, const cli::TodoAction& action, OutputFormat output,
                                        const std::optional<std::string>& fields, Io io) {
  using A = cli::TodoAction;
  return std::visit(
      [&](const auto& a) -> Expected<void, std::string> {
        using C = std::decay_t<decltype(a)>;
        // Branches for other alternatives are discarded at compile time, which lets each one use
        // members that only its own record has.
        if constexpr (std::is_same_v<C, A::Create>) {
          return commands_impl::todo_create(client, a, output, fields, io);
        } else if constexpr (std::is_same_v<C, A::List>) {
          return commands_impl::todo_list(client, a, output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Get>) {
          return commands_impl::print(client.get<Todo>(commands_impl::todo_path(a.id)), output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Update>) {
          return commands_impl::todo_update(client, a, output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Delete>) {
          return commands_impl::print(client.del<Nothing>(commands_impl::todo_path(a.id)), output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Execute>) {
          // The answer is kept as a JSON tree instead of a fixed record type, so its members are
          // printed without being named here.
          return commands_impl::print(
              client.post<json::ordered_json>("/execute", ExecuteRequest{a.id, a.message, a.executor}), output, fields,
              io);
        } else if constexpr (std::is_same_v<C, A::Stop>) {
          // The stop route takes an execution record id: find the todo's running one.
          ZUB_ASSIGN_OR_RETURN(auto record, commands_impl::running_record_of(client, a.id));
          // The lookup above returns early when nothing is running, so no stop request is sent
          // without a record id.
          nlohmann::json body = nlohmann::json::object();
          body["record_id"] = record;
          return commands_impl::print(client.post<Nothing>("/execute/stop", body), output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Stats>) {
          return commands_impl::print(client.get<ExecutionSummary>(commands_impl::todo_path(a.id) + "/summary"), output,
                                      fields, io);
        } else {
          return handle_execution(client, a, output, fields, io);
        }
      },
      action.action);
}

Expected<void, std::string> handle_execution(cli::ApiClient& client, const cli::ExecutionAction& action,
                                             OutputFormat output, const std::optional<std::string>& fields, Io io) {
  using A = cli::ExecutionAction;
  return std::visit(
      [&](const auto& a) -> Expected<void, std::string> {
        using C = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<C, A::List>) {
          std::string path = "/execution-records?todo_id=" + std::to_string(a.todo_id) +
                             "&page=" + std::to_string(a.page) + "&limit=" + std::to_string(a.limit);
          if (a.status) path += "&status=" + cli::percent_encode(*a.status);
          return commands_impl::print_records(client.get_tree(path), output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Get>) {
          return commands_impl::print_records(client.get_tree("/execution-records/" + std::to_string(a.id)), output,
                                              fields, io);
        } else {
          // Only Resume is left at this point. It is addressed by record id, and its message
          // member is sent even when null.
          nlohmann::json body = nlohmann::json::object();
          body["message"] = commands_impl::text_or_null(a.message);
          return commands_impl::print(
              client.post<json::ordered_json>("/execution-records/" + std::to_string(a.id) + "/resume", body), output,
              fields, io);
        }
      },
      action.action);
}

Expected<void, std::string> handle_tag(cli::ApiClient& client, const cli::TagAction& action, OutputFormat output,
                                       const std::optional<std::string>& fields, Io io) {
  using A = cli::TagAction;
  return std::visit(
      [&](const auto& a) -> Expected<void, std::string> {
        using C = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<C, A::List>) {
          return commands_impl::print(client.get<std::vector<Tag>>("/tags"), output, fields, io);
        } else if constexpr (std::is_same_v<C, A::Create>) {
          // The colour is always sent, because the record carries a default when none was given.
          return commands_impl::print(client.post<Tag>("/tags", CreateTagRequest{a.name, a.color}), output, fields, io);
        } else {
          return commands_impl::print(client.del<Nothing>("/tags/" + std::to_string(a.id)), output, fields, io);
        }
      },
      action.action);
}

// Lenient by design of its loop: pieces that are not decimal numbers are skipped without an error,
// while order and duplicates are kept. "5, x,,3,5" gives 5, 3, 5, and an absent option gives an
// empty list.
std::vector<std::int64_t> parse_tags(const std::optional<std::string>& tags) {
  std::vector<std::int64_t> out;
  if (!tags) return out;
  std::string_view rest = *tags;
  while (true) {
    std::size_t comma = rest.find(',');
    // On the last piece `comma` is npos, and substr then takes all that remains.
    auto value = parse_decimal_i64(trim_whitespace(rest.substr(0, comma)));
    if (value) out.push_back(*value);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the rest is empty and the loop runs once more on an empty piece
    // before it ends.
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Borrows the descriptor: closing it stays with the caller.
Expected<std::string, std::string> read_all(int fd) {
  auto bytes = read_fd_to_end(fd);
  if (!bytes) return unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

// Reads from the descriptor when in_fd is zero or more; a negative value selects the stream
// instead. Both ways share the same encoding check and parser.
Expected<nlohmann::json, std::string> read_stdin_json(std::istream& in, int in_fd) {
  std::string text;
  if (in_fd >= 0) {
    ZUB_ASSIGN_OR_RETURN(text, read_all(in_fd));
  } else {
    // Cleared so that a value left by an earlier call is not reported as the cause of a failed
    // read.
    errno = 0;
    try {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // A stream set to throw is brought to the same state as one that only sets flags, so the
      // test below covers both.
      in.setstate(std::ios::badbit);
    }
    if (in.bad()) return unexpected(errno ? os_error_text(errno) : std::string("failed to read standard input"));
  }
  // Checked before parsing, so bad encoding gets its own message instead of a JSON syntax error.
  if (!is_valid_utf8(text)) return unexpected(std::string(commands_impl::kInvalidUtf8));
  auto doc = json::parse(text);
  if (!doc) return unexpected("Invalid JSON from stdin: " + doc.error().message_with_position());
  return nlohmann::json(*doc);
}

// No file is a success with an empty text, not an error. The lambda dereferences `file`, so it may
// only be used after this first check.
Expected<std::string, std::string> read_prompt_from_file(const std::optional<std::string>& file) {
  if (!file) return std::string();
  auto cannot_read = [&](const std::string& why) { return unexpected("Cannot read " + *file + ": " + why); };
  // UniqueFd closes the descriptor on each return path, and O_CLOEXEC keeps it from being
  // inherited by an executed program.
  UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return cannot_read(os_error_text(errno));
  auto text = read_all(fd.get());
  if (!text) return cannot_read(text.error());
  if (!is_valid_utf8(*text)) return unexpected(std::string(commands_impl::kInvalidUtf8));
  return std::move(*text);
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = commands_impl::utf8_locale();
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text, 0);
    if (n == 0) {  // not UTF-8: the byte stays as it is
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      // ASCII is folded by hand and so works even when the locale could not be created.
      char c = text.front();
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      text.remove_prefix(1);
      continue;
    }
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
    // The mask strips the length bits of the lead byte, then each following byte adds six bits.
    // For É, bytes C3 89, this gives 3, then 3 * 64 + 9 = 201, which is U+00C9.
    std::uint32_t cp = n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    // Must come after decoding, because `b` indexes into `text` itself.
    text.remove_prefix(n);
    // Needs its own case since towlower_l maps one character to one character and cannot return
    // two.
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    // Without the locale, letters outside ASCII keep their case, so a search for them becomes
    // case-sensitive.
    std::uint32_t lower = loc ? static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    append_utf8(out, lower);
  }
  return out;
}

// Writes the error as a single line, so text inside the message cannot break it: the JSON dump
// escapes quotes and newlines.
void print_structured_error(const std::string& message, std::ostream& err) {
  std::string line;
  try {
    // Bytes that are not UTF-8 (a file name in an OS message) are replaced, not fatal.
    line = "{\"error\":true,\"message\":" +
           nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
  } catch (const std::exception&) {
    // A fixed text that needs no serialising, used when building the real line throws.
    line = R"({"error":true,"message":"unknown"})";
  }
  err << line << '\n';
  // Recognised by a fragment of the message, so rewording that text elsewhere would silence the
  // hint. The hint is plain text on a second line, outside the JSON.
  if (message.find("tcp connect error: ") != std::string::npos) err << kNoServerHint << '\n';
  err.flush();
}

}  // namespace zub::commands
