// Checks of skill names sent by clients, before they are joined to a skills folder. A skill
// name is a path relative to an agent's skills folder: nested skills carry "/" between their
// folder names. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "http/app_error.hpp"

namespace zub::skills {

inline constexpr std::string_view kInvalidSkillName =
    "Invalid skill name: absolute paths and parent directory traversal are not allowed";

// The refusal, or none when the name passes: BadRequest kInvalidSkillName, a name that begins with "/", holds ".."
// anywhere, or holds a NUL, another control character or "\". Inner "/" and the empty name pass.
std::optional<http::AppError> validate_skill_name(std::string_view name);

// The part after the last "/" (the whole name without one).
std::string_view flat_name(std::string_view name);

// The refusal (BadRequest) of a name whose flat name is empty or ".", which names no folder of its own.
std::optional<http::AppError> validate_flat_name(std::string_view name);

}  // namespace zub::skills
