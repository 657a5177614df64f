/*
 * Replaces a skill folder in the skills folders of several executors and builds one reply from the
 * separate outcomes. The source checks run first, without the lock; the loop over the targets then
 * runs under a process-wide lock. For each target, sync_one has copy_flat build a complete copy
 * beside the old folder and swaps it in by renaming, so a failed copy leaves the old folder
 * untouched. Errors of single targets are gathered as text and decide, together with the list of
 * successes, what the caller gets.
 */
#include "skills/sync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "adapters/executor_registry.hpp"
#include "common/mutex.hpp"
#include "common/log.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/skill_name.hpp"
#include "skills/staging.hpp"

namespace zub::skills {

namespace sync_impl {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec) { return http::AppError::from_io(ec).message(); }

// The recursion hands down the same `destination`, which is what flattens the tree: "a/b.txt" and
// "c.txt" end up side by side as "b.txt" and "c.txt". Directory order is unspecified, so which of
// two same-named files comes later is too.
Expected<void, std::error_code> copy_flat(const fs::path& source, const fs::path& destination, WalkPath& walk) {
  WalkStep step(walk, source);
  if (!step.entered()) return {};  // a link back to a folder being copied
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return unexpected(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(ec);
    const fs::path entry = it->path();
    // Kept apart from `ec`: an entry whose type cannot be read does not end the walk here but goes
    // on to copy_file, which reports the failure.
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {
      ZUB_TRY(copy_flat(entry, destination, walk));
      continue;
    }
    // A FIFO, device or socket has no content to give and is left out (a dangling link still
    // fails the copy below).
    if (const auto st = fs::status(entry, type_ec); !type_ec && !fs::is_regular_file(st)) continue;
    fs::copy_file(entry, destination / entry.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(ec);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. Without this check a partly read folder would count as copied.
  if (ec) return unexpected(ec);
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Puts the flat copy of `source` in place of `target` inside `skills_dir`; the error text is
// the per-target message.
Expected<void, std::string> sync_one(const fs::path& source, const fs::path& skills_dir, const std::string& flat,
                                     const std::string& target_text) {
  // Both working names are siblings of the target, so the renames below stay within one folder.
  // The process id in them keeps two processes from using the same names.
  const fs::path tmp = skills_dir / sync_copy_name(flat, ::getpid());
  const fs::path target = skills_dir / flat;
  const fs::path aside = skills_dir / sync_aside_name(flat, ::getpid());

  // The copy merges into a folder that already exists, so files left under this name would
  // otherwise end up in the new skill.
  remove_quietly(tmp);
  // The copy must be complete before the target is touched. This also matters when source and
  // target are the same folder, since the rename below takes it away.
  if (auto copied = copy_dir_recursive_flat(source, tmp); !copied) {
    remove_quietly(tmp);
    return unexpected("Failed to sync to " + target_text + ": " + error_text(copied.error()));
  }

  // Remembered here because after the move the target itself no longer shows whether there is an
  // old folder to put back or delete.
  const bool had_old = exists_no_follow(target);
  std::error_code ec;
  if (had_old) {
    // A folder cannot be renamed onto one that has content, so a leftover under this name has to
    // go first.
    remove_quietly(aside);
    fs::rename(target, aside, ec);
    if (ec) {
      remove_quietly(tmp);
      return unexpected("Failed to remove existing " + target_text + ": " + error_text(ec));
    }
  }

  fs::rename(tmp, target, ec);
  if (ec) {
    const std::error_code rename_ec = ec;
    // If the rename fails, the files are copied instead. `tmp` is already flat, so flattening it
    // again changes nothing.
    auto copied = copy_dir_recursive_flat(tmp, target);
    remove_quietly(tmp);
    if (!copied) {
      // The half-written target goes first, as it would block the rename that brings the old
      // folder back.
      remove_quietly(target);
      if (had_old) {
        std::error_code back_ec;
        fs::rename(aside, target, back_ec);
        if (back_ec)
          ZLOG_WARN("zub::skills", "could not move the old copy back to {}: {}", target.string(), error_text(back_ec));
      }
      return unexpected("Failed to sync to " + target_text + ": " + error_text(copied.error()) +
                        " (rename failed: " + error_text(rename_ec) + ")");
    }
  }

  // By now the new copy is in place, so a failure to delete the old one is logged and the target
  // still counts as synced.
  if (had_old) {
    std::error_code rm_ec;
    fs::remove_all(aside, rm_ec);
    if (rm_ec) ZLOG_WARN("zub::skills", "could not delete the old copy {}: {}", aside.string(), error_text(rm_ec));
  }
  return {};
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// One sync at a time in this process: two syncs into one target folder would interleave.
Mutex& sync_mutex() {
  static Mutex m;
  return m;
}

}  // namespace sync_impl

using namespace sync_impl;

Expected<void, std::error_code> copy_dir_recursive_flat(const fs::path& source, const fs::path& destination) {
  WalkPath walk;
  return copy_flat(source, destination, walk);
}

Expected<std::string, http::AppError> sync_skill(const SyncRequest& request) {
  using http::AppError;
  const auto source_type = parse_executor_type(request.source_executor);
  if (!source_type) return unexpected(AppError::BadRequest("Unknown executor: " + request.source_executor));
  const auto source_dir = executor_skills_dir(*source_type);
  if (!source_dir) return unexpected(AppError::BadRequest("No skills directory for source executor"));
  if (auto refused = validate_skill_name(request.skill_name)) return unexpected(std::move(*refused));
  if (auto refused = validate_flat_name(request.skill_name)) return unexpected(std::move(*refused));
  const fs::path source = *source_dir / fs::path(request.skill_name);
  struct stat st {};
  // stat follows links, so a linked skill folder is accepted; any failure of the call, not just a
  // missing folder, is answered with NotFound.
  if (::stat(source.c_str(), &st) != 0) return unexpected(AppError::NotFound());

  const std::string flat(flat_name(request.skill_name));
  std::vector<std::string> synced;
  std::vector<std::string> errors;
  // Taken after the checks, so a refused request does not wait for a running sync, and held until
  // the reply is built.
  MutexLock lock(sync_mutex());
  for (const auto& target_text : request.target_executors) {
    const auto type = parse_executor_type(target_text);
    if (!type) {
      errors.push_back("Unknown target executor: " + target_text);
      continue;
    }
    const auto dir = executor_skills_dir(*type);
    if (!dir) {
      errors.push_back("No skills directory for " + target_text);
      continue;
    }
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // Targets handled earlier in the loop keep their new copies, although this error does not name
    // them.
    if (ec) return unexpected(AppError::Internal("Failed to create target dir: " + error_text(ec)));
    if (auto done = sync_one(source, *dir, flat, target_text); !done) {
      errors.push_back(std::move(done).error());
      continue;
    }
    synced.push_back(target_text + " (" + flat + ")");
  }

  // One success is enough for a success reply, with the errors appended. An empty target list
  // leaves both vectors empty and also succeeds, with nothing after "to: ".
  if (!synced.empty() || errors.empty()) {
    std::string text = "Synced '" + request.skill_name + "' (flattened) to: " + join(synced, ", ");
    if (!errors.empty()) text += " | Errors: " + join(errors, "; ");
    return text;
  }
  return unexpected(AppError::Internal(join(errors, "; ")));
}

}  // namespace zub::skills
