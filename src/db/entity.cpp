/*
 * Turns a name into a quoted SQL identifier: a"b comes out as "a""b".
 */
#include "db/entity.hpp"

namespace zub::db {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace zub::db
