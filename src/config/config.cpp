/*
 * Keeps the settings in a YAML file under the home directory and resolves the paths inside them.
 * Config::load falls back to defaults and warns on stderr when the file cannot be read or parsed,
 * while Config::save hands the failure to its caller. Both write through replace_file, which swaps
 * in a finished temporary file under one process-wide lock. Paths are resolved as the last step of
 * load, so save writes them in whatever form the object then holds.
 */
#include "config/config.hpp"

#include "common/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/file_read.hpp"
#include "common/make_dirs.hpp"
#include "common/mutex.hpp"
#include "common/yaml_codec.hpp"
#include "models/agents.hpp"

// The file's keys: twelve when read, eleven when written (`executors` is only read).
template <>
struct zub::yaml::Describe<zub::ExecutorPaths> {
  using T = zub::ExecutorPaths;
  static constexpr std::string_view name = "ExecutorPaths";
  // With kDefault on each field, a mapping that names only `kimi` leaves the other seven at their
  // default-constructed values.
  static constexpr auto fields = std::make_tuple(
      json::field("opencode", &T::opencode, json::kDefault), json::field("hermes", &T::hermes, json::kDefault),
      json::field("joinai", &T::joinai, json::kDefault), json::field("claude_code", &T::claude_code, json::kDefault),
      json::field("codebuddy", &T::codebuddy, json::kDefault), json::field("kimi", &T::kimi, json::kDefault),
      json::field("atomcode", &T::atomcode, json::kDefault), json::field("codex", &T::codex, json::kDefault));
};

template <>
struct zub::yaml::Describe<zub::Config> {
  using T = zub::Config;
  static constexpr std::string_view name = "Config";
  // A missing key is no error here, so a partial file still loads. Since `executors` is
  // kNotWritten, values read from the file are gone from it after the next save. A kWrittenWhenSet
  // key is left out while its optional is empty.
  static constexpr auto fields = std::make_tuple(
      json::field("port", &T::port, json::kDefault), json::field("host", &T::host, json::kDefault),
      json::field("db_path", &T::db_path, json::kDefault), json::field("log_level", &T::log_level, json::kDefault),
      json::field("executors", &T::executors, json::kDefault | kNotWritten),
      json::field("auto_backup_enabled", &T::auto_backup_enabled, json::kDefault),
      json::field("auto_backup_cron", &T::auto_backup_cron, json::kDefault),
      json::field("auto_backup_max_files", &T::auto_backup_max_files, json::kDefault),
      json::field("slash_command_rules", &T::slash_command_rules, json::kDefault),
      json::field("default_response_todo_id", &T::default_response_todo_id, json::kDefault),
      json::field("history_message_max_age_secs", &T::history_message_max_age_secs, json::kDefault),
      json::field("max_running_executions", &T::max_running_executions, json::kDefault | kWrittenWhenSet),
      json::field("lower_output_priority", &T::lower_output_priority, json::kDefault | kWrittenWhenSet));
};

namespace zub {
namespace config_impl {

namespace fs = std::filesystem;

// Saves of this process, one at a time.
Mutex& save_mutex() {
  static Mutex m;
  return m;
}

std::string repair_utf8(std::string_view s) { return decode_utf8_lossy(s); }

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

std::string os_error(int err) { return std::strerror(err); }

// Tells save which of its two error messages fits.
enum class WriteStep { temp, rename };

struct WriteFailure {
  WriteStep step;
  std::string text;
};

// Writes the content to a new temporary file beside the path, flushes it to disk and renames it
// over the path. On failure the temporary file is removed and the old file left as it was.
Expected<void, WriteFailure> replace_file(const fs::path& path, std::string_view content) {
  // The lock orders writers of this process only; the pid in the temporary name keeps other
  // processes apart, and the last rename wins.
  MutexLock lock(save_mutex());
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  // O_EXCL refuses a name that already exists, such as a leftover from an earlier process with the
  // same pid, so the next counter value is tried. Other errors stop the loop at once, with errno
  // still set for the return below.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return unexpected(WriteFailure{WriteStep::temp, os_error(errno)});
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // text is made.
  auto fail = [&](WriteStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(WriteFailure{step, os_error(err)});
  };
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the data: if 4096 of 5000 bytes go out, the next round starts
    // at offset 4096 with 904 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::temp, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(WriteStep::temp, errno);
  int closed = ::close(fd);
  // Cleared even when close failed, so that `fail` does not close the same descriptor number
  // twice.
  fd = -1;
  if (closed != 0) return fail(WriteStep::temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(WriteStep::rename, errno);
  // Make the rename itself durable; a failure here no longer affects the file's content.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Expected<std::string, std::string> read_file(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) return unexpected(os_error(read.error()));
  std::string out = std::move(*read);
  // Bad bytes are refused, not repaired, so load warns and uses defaults and leaves the file as it
  // is.
  if (!valid_utf8(out)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

void warn(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace config_impl

std::string Config::config_path() {
  // Without a home directory the path is relative to the working directory: ./.zub/config.yaml.
  std::filesystem::path home = home_dir().value_or(".");
  return (home / ".zub" / "config.yaml").string();
}

Config Config::load() {
  std::filesystem::path path = config_path();
  Config config;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // The result is not checked here: if the directory is still missing, replace_file fails to
    // open its temporary file and the warning below reports it.
    make_dirs(path.parent_path());
    // Encoded before normalize_paths runs, so a new file holds the default paths in their
    // unresolved form.
    if (auto text = yaml::encode(config)) {
      if (auto written = config_impl::replace_file(path, *text); !written) {
        config_impl::warn(
            fmt::format("Warning: failed to write config.yaml ({}), using in-memory defaults", written.error().text));
      }
    }
  } else if (auto text = config_impl::read_file(path); !text) {
    config_impl::warn(fmt::format("Warning: failed to read config.yaml ({}), using defaults", text.error()));
  } else if (auto parsed = yaml::decode<Config>(*text); !parsed) {
    config_impl::warn(
        fmt::format("Warning: failed to parse config.yaml ({}), using defaults", parsed.error().to_string()));
  } else {
    config = std::move(*parsed);
  }
  // Reached from every branch, so defaults get their paths resolved just like values from the
  // file.
  config.normalize_paths();
  return config;
}

Expected<void, std::string> Config::save() const {
  std::filesystem::path path = config_path();
  if (auto ec = make_dirs(path.parent_path())) {
    return unexpected("Failed to create config dir: " + ec.message());
  }
  auto text = yaml::encode(*this);
  if (!text) return unexpected("Failed to serialize config: " + text.error());
  auto written = config_impl::replace_file(path, *text);
  if (!written) {
    const config_impl::WriteFailure& f = written.error();
    return unexpected(
        (f.step == config_impl::WriteStep::temp ? "Failed to write temp config: " : "Failed to rename config: ") +
        f.text);
  }
  return {};
}

void Config::normalize_paths() {
  db_path = normalize_single_path(db_path);
  for (const AgentInfo& agent : kAgents) {
    // `settings_path` selects the agent's field in `executors`; an agent without one has no path
    // to resolve.
    if (!agent.settings_path) continue;
    std::string& path = executors.*agent.settings_path;
    path = normalize_single_path(path);
  }
}

// With home /home/u, "~/a/b" and "./a/b" both give /home/u/a/b, and so does "a/b". Absolute paths,
// bare names such as "kimi" and the empty string come back unchanged, as does any path when home
// is unknown.
std::string Config::normalize_single_path(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::string_view rest = path;
  if (rest.front() == '~') {
    auto home = home_dir();
    if (!home) return std::string(path);
    while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The leading slashes are stripped first because joining an absolute path would discard the
    // home part.
    return config_impl::repair_utf8((std::filesystem::path(*home) / std::filesystem::path(rest)).native());
  }
  if (rest.front() == '/') return std::string(path);
  // A name without a slash is not taken as relative to home.
  if (rest.find('/') == std::string_view::npos) return std::string(path);
  auto home = home_dir();
  if (!home) return std::string(path);
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return config_impl::repair_utf8((std::filesystem::path(*home) / std::filesystem::path(rest)).native());
}

// Uses localhost whatever `host` is set to.
std::string Config::server_url() const { return fmt::format("http://localhost:{}", port); }

}  // namespace zub
