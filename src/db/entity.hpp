// The entity layer: one description per table (name, columns with their C++ field types,
// primary key) drives reading rows into the table's row record (`Model`), the change set of
// one row (`ActiveModel`) and the SQL that inserts, updates and selects it.
//
// An entity is a struct in `zub::db::entity::<table>`:
//
//   enum class Column { id, title, ... };
//   struct Model { std::int64_t id = 0; std::string title; ... ;
//                  static Expected<Model, DbError> from_query_result(const Row&, std::string_view prefix = {}); };
//   struct Entity {
//     using Model = ...; using Column = ...; using Key = std::int64_t;
//     static constexpr std::string_view name = "todos";
//     static constexpr auto fields = std::make_tuple(db::col("id", &Model::id), ...);  // Column order
//     static constexpr std::array primary_key = {Column::id};
//     static constexpr bool auto_increment = true;  // the key is assigned by the database
//   };
//   Entity entity_of(Column);  // declaration only: lets db::column_name(c) find the entity
//
// Field types: std::int64_t (integer), std::int32_t (small integer), std::string (text), bool
// (boolean, stored 0/1), each optionally wrapped in std::optional (a nullable column).
// Everything here is plain data or pure functions; thread-safe as values.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace zub::db {

template <class M, class T>
struct ColumnField {
  using model_type = M;
  using value_type = T;
  std::string_view name;
  T M::*member;
};

template <class M, class T>
constexpr ColumnField<M, T> col(std::string_view name, T M::*member) {
  return {name, member};
}

// The declared type of a column: 64-bit integer, 32-bit integer, string or boolean.
enum class ColumnType { big_integer, integer, string, boolean };

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  bool nullable;
};

namespace entity_impl {

template <class T>
struct unwrap {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
constexpr ColumnType column_type_of() {
  using U = typename unwrap<T>::type;
  if constexpr (std::is_same_v<U, std::int64_t>)
    return ColumnType::big_integer;
  else if constexpr (std::is_same_v<U, std::int32_t>)
    return ColumnType::integer;
  else if constexpr (std::is_same_v<U, bool>)
    return ColumnType::boolean;
  else {
    static_assert(std::is_same_v<U, std::string>, "entity fields are int64, int32, bool or string");
    return ColumnType::string;
  }
}

// The typed NULL of a field's kind.
template <class T>
Value null_of() {
  return to_value(std::optional<typename unwrap<T>::type>{});
}

}  // namespace entity_impl

template <class E>
inline constexpr std::size_t column_count_v = std::tuple_size_v<std::decay_t<decltype(E::fields)>>;

template <class E, std::size_t I>
using field_type_t = typename std::tuple_element_t<I, std::decay_t<decltype(E::fields)>>::value_type;

template <class E>
constexpr std::array<ColumnDef, column_count_v<E>> make_column_defs() {
  return std::apply(
      [](const auto&... f) {
        return std::array<ColumnDef, sizeof...(f)>{
            ColumnDef{f.name, entity_impl::column_type_of<typename std::decay_t<decltype(f)>::value_type>(),
                      entity_impl::unwrap<typename std::decay_t<decltype(f)>::value_type>::optional}...};
      },
      E::fields);
}

template <class E>
inline constexpr auto column_defs_v = make_column_defs<E>();

// The entity a Column enumeration belongs to (found through its `entity_of` declaration).
template <class C>
using entity_of_t = decltype(entity_of(C{}));

template <class C>
constexpr const ColumnDef& column_def(C c) {
  return column_defs_v<entity_of_t<C>>[static_cast<std::size_t>(c)];
}
template <class C>
constexpr std::string_view column_name(C c) {
  return column_def(c).name;
}

// The name written into SQL: in double quotes, an inner double quote doubled.
std::string quote_ident(std::string_view name);

// Yields the Column enumerators in order, then nothing.
template <class E>
class ColumnIter {
 public:
  using Column = typename E::Column;
  std::optional<Column> next() {
    if (i_ >= column_count_v<E>) return std::nullopt;
    return static_cast<Column>(i_++);
  }

  struct iterator {
    std::size_t i;
    Column operator*() const { return static_cast<Column>(i); }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const iterator&) const = default;
  };
  iterator begin() const { return {i_}; }
  iterator end() const { return {column_count_v<E>}; }

 private:
  std::size_t i_ = 0;
};

// The key columns of an entity, in key order.
template <class E>
struct PrimaryKey {
  static constexpr auto columns = E::primary_key;
  static constexpr std::size_t size = columns.size();
  static constexpr std::array<std::string_view, size> names() {
    std::array<std::string_view, size> out{};
    for (std::size_t i = 0; i < size; ++i) out[i] = column_name(columns[i]);
    return out;
  }
  static constexpr bool contains(typename E::Column c) {
    for (auto k : columns)
      if (k == c) return true;
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// Reading a row into a Model: each field looks up the column prefix + name. A required field
// fails on a missing column ("no column found for name: {}"), on NULL (the null-value error) and
// on a storage class that does not fit (the decoding error); an optional field reads a missing
// column or NULL as absent. The first failing field ends the read.

namespace entity_impl {
template <class M, class T>
bool read_field(const Row& row, std::string_view prefix, std::size_t hint, const ColumnField<M, T>& f, M& m,
                std::optional<DbError>& err) {
  std::string full;
  std::string_view name = f.name;
  if (!prefix.empty()) {
    full.reserve(prefix.size() + f.name.size());
    full.append(prefix).append(f.name);
    name = full;
  }
  int i = static_cast<int>(hint);
  if (i >= row.column_count() || row.column_name(i) != name) i = row.find(name);
  if (i < 0) {
    if constexpr (unwrap<T>::optional) {
      m.*f.member = std::nullopt;
      return true;
    } else {
      err = DbError::no_column(name);
      return false;
    }
  }
  // A text goes into the field's own string, whose room a model read again and again keeps.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
    if (const CellView c = row.cell(i); c.type == StorageType::text) {
      auto& slot = m.*f.member;
      if constexpr (std::is_same_v<T, std::string>)
        slot.assign(c.text);
      else if (slot)
        slot->assign(c.text);
      else
        slot.emplace(c.text);
      return true;
    }
  }
  auto v = decode_cell<T>(row.cell(i), [name] { return sqlite_impl::quoted(name); });
  if (!v) {
    err = std::move(v).error();
    return false;
  }
  m.*f.member = std::move(*v);
  return true;
}
}  // namespace entity_impl

// Reads every field of `m` anew (texts reuse the room of the strings already there); after a
// failure `m` holds the fields read before it.
template <class E>
Expected<void, DbError> read_model_into(const Row& row, typename E::Model& m, std::string_view prefix = {}) {
  std::optional<DbError> err;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (entity_impl::read_field(row, prefix, I, std::get<I>(E::fields), m, err) && ...);
  }
  (std::make_index_sequence<column_count_v<E>>{});
  if (err) return unexpected(std::move(*err));
  return {};
}

template <class E>
Expected<typename E::Model, DbError> read_model(const Row& row, std::string_view prefix = {}) {
  typename E::Model m{};
  ZUB_TRY(read_model_into<E>(row, m, prefix));
  return m;
}

// ---------------------------------------------------------------------------------------------
// Change sets

enum class SlotState {
  not_set,    // neither read nor written
  unchanged,  // a known value: identifies the row, not written
  set,        // a new value, to be written
};

struct ActiveValue {
  SlotState state = SlotState::not_set;
  Value value;
  bool operator==(const ActiveValue&) const = default;
};

// The change set of one row. A default change set has every slot not set; one built from a
// Model has every slot unchanged. Slots are typed by their column: set<Column::title>("x").
template <class E>
class ActiveModel {
 public:
  using Entity = E;
  using Model = typename E::Model;
  using Column = typename E::Column;
  static constexpr std::size_t size = column_count_v<E>;

  ActiveModel() {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((slots_[I] = ActiveValue{SlotState::not_set, entity_impl::null_of<field_type_t<E, I>>()}), ...);
    }
    (std::make_index_sequence<size>{});
  }

  explicit ActiveModel(const Model& m) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((slots_[I] = ActiveValue{SlotState::unchanged, to_value(m.*(std::get<I>(E::fields).member))}), ...);
    }
    (std::make_index_sequence<size>{});
  }

  template <Column C>
  ActiveModel& set(field_type_t<E, static_cast<std::size_t>(C)> v) {
    slots_[static_cast<std::size_t>(C)] = ActiveValue{SlotState::set, to_value(v)};
    return *this;
  }
  template <Column C>
  ActiveModel& set_unchanged(field_type_t<E, static_cast<std::size_t>(C)> v) {
    slots_[static_cast<std::size_t>(C)] = ActiveValue{SlotState::unchanged, to_value(v)};
    return *this;
  }

  // The slot's state and typed value; the change set is not modified.
  ActiveValue get(Column c) const { return slots_[static_cast<std::size_t>(c)]; }
  // The same, leaving the slot not set.
  ActiveValue take(Column c) {
    auto& s = slots_[static_cast<std::size_t>(c)];
    ActiveValue out = std::move(s);
    s = ActiveValue{SlotState::not_set, null_at(static_cast<std::size_t>(c))};
    return out;
  }
  SlotState state(Column c) const { return slots_[static_cast<std::size_t>(c)].state; }
  const ActiveValue& slot(std::size_t i) const { return slots_[i]; }

 private:
  static Value null_at(std::size_t i) {
    Value out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (out = entity_impl::null_of<field_type_t<E, I>>(), 0) : 0), ...);
    }
    (std::make_index_sequence<size>{});
    return out;
  }
  std::array<ActiveValue, size> slots_;
};

}  // namespace zub::db
