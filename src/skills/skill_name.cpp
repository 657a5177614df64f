/*
 * Vets skill names from clients by their characters alone, without touching the file system.
 */
#include "skills/skill_name.hpp"

#include <string>

namespace zub::skills {

std::optional<http::AppError> validate_skill_name(std::string_view name) {
  bool refused = (!name.empty() && name.front() == '/') || name.find("..") != std::string_view::npos;
  for (char c : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') refused = true;
  }
  if (refused) return http::AppError::BadRequest(std::string(kInvalidSkillName));
  return std::nullopt;
}

std::string_view flat_name(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<http::AppError> validate_flat_name(std::string_view name) {
  const auto flat = flat_name(name);
  // "a/b/" has an empty flat name and "a/." has ".", so both are refused.
  if (flat.empty() || flat == ".") {
    return http::AppError::BadRequest("Invalid skill name: the name must end in a folder name");
  }
  return std::nullopt;
}

}  // namespace zub::skills
