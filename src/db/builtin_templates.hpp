// The twenty todo templates shipped with the program, in their fixed order. The table is
// constant data: thread-safe, owned by the program.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zub::db {

struct BuiltinTemplate {
  std::string_view title;  // the key of the entry
  std::string_view category;
  std::int32_t sort_order;  // from 1 within each category, in list order
  std::string_view prompt;  // lines end in "\n"; no final line feed
};

const std::array<BuiltinTemplate, 20>& builtin_templates();

}  // namespace zub::db
