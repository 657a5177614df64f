// The user's home folder, with a replaceable lookup for tests. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zub {

// The user's home folder: HOME when set and not empty, else the account's home folder from the
// password database; nothing when neither gives one. Thread-safe.
std::optional<std::string> home_dir();

// Replaces the home-folder lookup (for tests); an empty function restores the standard one.
void set_home_dir_lookup(std::function<std::optional<std::string>()> lookup);

}  // namespace zub
