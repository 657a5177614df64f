// A value or an error, for operations that can fail (C++20 has no std::expected).
// Plain value semantics; not thread-safe beyond that of T and E.
//
// The monadic operations follow std::expected: `and_then(f)` calls f with the value and gives
// its Expected (the error passes through), `transform(f)` wraps f's result as the new value,
// `transform_error(f)` maps the error and keeps the value.
//
// Propagation inside a function that returns an Expected whose error type can be built from
// the operand's error:
//   ZUB_TRY(expr);                       // returns the error of expr, if any
//   ZUB_ASSIGN_OR_RETURN(lhs, expr);     // lhs = the value of expr, or returns its error
// ZUB_CO_TRY and ZUB_CO_ASSIGN_OR_RETURN do the same in coroutines (co_return).
#pragma once

#include <cassert>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace zub {

// Marks an error by its type, so the constructor of Expected that takes an Unexpected is chosen
// even when T and E are the same. For an Expected<std::string, std::string>, a plain string
// becomes the value and unexpected(string) the error.
template <class E>
struct Unexpected {
  E error;
};

// The decay stores the error by value: unexpected("bad") gives an Unexpected<const char*>, which
// becomes a std::string only when an Expected with that error type is built from it. An lvalue
// argument is copied, an rvalue moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected;

namespace expected_impl {

// Matches the plain type only, not a reference or const form, so and_then tests a result type that
// has been through remove_cvref first.
template <class X>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<Expected<T, E>> : std::true_type {};

// The result of f applied to the value of `self` (nothing for a void value).
template <class F, class Self>
decltype(auto) call_with_value(F&& f, Self&& self) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Self>::value_type>) {
    return std::invoke(std::forward<F>(f));
  } else {
    // Forwarding self picks the overload of value(): an lvalue hands f a reference to the stored
    // value, an rvalue lets f move it out. The caller must have checked has_value() before.
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).value());
  }
}

// References are stripped because the result becomes the value type of a new Expected, whose union
// cannot hold a reference.
template <class F, class Self>
using value_result_t = std::remove_cvref_t<decltype(call_with_value(std::declval<F>(), std::declval<Self>()))>;

template <class Self, class F>
auto and_then(Self&& self, F&& f) {
  using R = value_result_t<F, Self>;
  static_assert(is_expected<R>::value, "and_then needs a function that returns an Expected");
  // The error is handed on unconverted, so a step that fails with another error type needs
  // transform_error before it in the chain.
  static_assert(std::is_same_v<typename R::error_type, typename std::remove_cvref_t<Self>::error_type>,
                "and_then needs a function with the same error type");
  if (self.has_value()) return call_with_value(std::forward<F>(f), std::forward<Self>(self));
  // Both returns must deduce the same type, hence the explicit R around the error.
  return R(unexpected(std::forward<Self>(self).error()));
}

template <class Self, class F>
auto transform(Self&& self, F&& f) {
  using E = typename std::remove_cvref_t<Self>::error_type;
  using U = value_result_t<F, Self>;
  using R = Expected<U, E>;
  // On failure f is not called; the error moves or copies into the new type, depending on how self
  // was passed.
  if (!self.has_value()) return R(unexpected(std::forward<Self>(self).error()));
  // A void result cannot be passed to a constructor, so f runs for its effects and the default R()
  // reports success.
  if constexpr (std::is_void_v<U>) {
    call_with_value(std::forward<F>(f), std::forward<Self>(self));
    return R();
  } else {
    // Nothing is flattened: an f that itself returns an Expected gives an Expected inside an
    // Expected. Use and_then for such functions.
    return R(call_with_value(std::forward<F>(f), std::forward<Self>(self)));
  }
}

// Changing the error type changes the whole Expected type, so a success also has to be rebuilt:
// its value is copied from an lvalue and moved from an rvalue.
template <class Self, class F>
auto transform_error(Self&& self, F&& f) {
  using T = typename std::remove_cvref_t<Self>::value_type;
  using G = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
  using R = Expected<T, G>;
  if (!self.has_value()) return R(unexpected(std::invoke(std::forward<F>(f), std::forward<Self>(self).error())));
  if constexpr (std::is_void_v<T>) {
    return R();
  } else {
    return R(std::forward<Self>(self).value());
  }
}

}  // namespace expected_impl

// The value and the error share one union with a flag (not a std::variant): every Expected<T, E>
// of the program instantiates only the few members below, which keeps the build small.
template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // The anonymous union builds no member by itself; placement new starts the life of the one that
  // ok_ names. If T() throws, the destructor of this unfinished object does not run, so destroy()
  // never meets an unbuilt member.
  Expected() requires std::is_default_constructible_v<T> : ok_(true) { ::new (static_cast<void*>(&value_)) T(); }
  Expected(const T& value) : ok_(true) { ::new (static_cast<void*>(&value_)) T(value); }
  Expected(T&& value) : ok_(true) { ::new (static_cast<void*>(&value_)) T(std::move(value)); }
  // Lets a function return anything T can be built from, such as a literal for a std::string.
  // Explicit constructors of T count too: an Expected<std::vector<int>> made from 5 holds five
  // zeros. Expected and T themselves are excluded so that the copy, move and T overloads handle
  // them.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
           !std::is_same_v<std::decay_t<U>, T>) Expected(U&& value)
      : ok_(true) {
    ::new (static_cast<void*>(&value_)) T(T(std::forward<U>(value)));
  }
  template <class G>
  Expected(Unexpected<G> u) : ok_(false) {
    ::new (static_cast<void*>(&error_)) E(E(std::move(u.error)));
  }

  // The constraint keeps a move-only T usable: such an Expected can be moved but not copied. ok_
  // is set first because construct_from reads it.
  Expected(const Expected& other) requires(std::is_copy_constructible_v<T>&& std::is_copy_constructible_v<E>)
      : ok_(other.ok_) {
    construct_from(other);
  }
  // The source keeps its flag and holds a moved-from member, so its has_value() answers as before.
  Expected(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<
                                      E>) requires(std::is_move_constructible_v<T>&& std::is_move_constructible_v<E>)
      : ok_(other.ok_) {
    construct_from(std::move(other));
  }
  Expected& operator=(const Expected& other) requires(
      std::is_copy_constructible_v<T>&& std::is_copy_constructible_v<E>&& std::is_copy_assignable_v<T>&&
          std::is_copy_assignable_v<E>) {
    if (this == &other) return *this;
    // With equal states the live member is simply assigned; with different states one member must
    // end before the other can begin.
    if (ok_ == other.ok_) {
      if (ok_)
        value_ = other.value_;
      else
        error_ = other.error_;
    } else {
      Expected copy(other);  // a throwing copy leaves *this as it was
      // The order matters: destroy() reads the old flag to pick the member to end, and
      // construct_from reads the new one to pick the member to build.
      destroy();
      ok_ = copy.ok_;
      construct_from(std::move(copy));
    }
    return *this;
  }
  Expected& operator=(Expected&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>&&
          std::is_nothrow_move_assignable_v<T>&& std::is_nothrow_move_assignable_v<
              E>) requires(std::is_move_constructible_v<T>&& std::is_move_constructible_v<E>&&
                               std::is_move_assignable_v<T>&& std::is_move_assignable_v<E>) {
    if (this == &other) return *this;
    if (ok_ == other.ok_) {
      if (ok_)
        value_ = std::move(other.value_);
      else
        error_ = std::move(other.error_);
    } else {
      destroy();
      ok_ = other.ok_;
      construct_from(std::move(other));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return ok_; }
  // This tells success, not the value: an Expected<bool> that holds false still converts to true.
  explicit operator bool() const { return has_value(); }

  // The caller must know that a value is present. The check is an assert, so it is gone when
  // NDEBUG is defined.
  T& value() & {
    assert(ok_);
    return value_;
  }
  const T& value() const& {
    assert(ok_);
    return value_;
  }
  // Gives a reference into this object, not a new value. `auto x = f().value();` moves the value
  // out, while `auto&& x = f().value();` dangles once the temporary ends.
  T&& value() && {
    assert(ok_);
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // Inside the method *this is an lvalue, so without std::move the copying overload would be
  // picked.
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok_);
    return error_;
  }
  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

  // The fallback argument is evaluated even on success, and the value is copied, also when called
  // on a temporary.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

  template <class F>
  auto and_then(F&& f) & {
    return expected_impl::and_then(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return expected_impl::and_then(*this, std::forward<F>(f));
  }
  // Chosen for temporaries and std::move(x): f may take over the value, which makes chains work
  // with move-only types.
  template <class F>
  auto and_then(F&& f) && {
    return expected_impl::and_then(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) & {
    return expected_impl::transform(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return expected_impl::transform(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return expected_impl::transform(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) & {
    return expected_impl::transform_error(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) const& {
    return expected_impl::transform_error(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) && {
    return expected_impl::transform_error(std::move(*this), std::forward<F>(f));
  }

 private:
  // Builds the member that `other` holds (ok_ already says which).
  template <class Other>
  void construct_from(Other&& other) {
    // Expects that no member is alive and that ok_ already equals the flag of `other`. Forwarding
    // makes this a copy for an lvalue and a move for an rvalue.
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(std::forward<Other>(other).value_);
    else
      ::new (static_cast<void*>(&error_)) E(std::forward<Other>(other).error_);
  }
  // Leaves ok_ as it was, so the caller must build a member next or be ending the object.
  void destroy() {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }

  // Exactly one member is alive between calls, the one ok_ names; every constructor and assignment
  // has to keep that.
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

// With no value to store there is no union: the error member exists on success too, so E must be
// default constructible. Copying and moving are the implicit ones.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  // The flag alone marks failure, so an error equal to a default E still counts as one.
  template <class G>
  Expected(Unexpected<G> u) : error_(E(std::move(u.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  // Returns nothing, but lets generic code call value() on either form.
  void value() const { assert(has_value()); }
  E& error() & {
    assert(failed_);
    return error_;
  }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

  // f is called without arguments here, and only on success.
  template <class F>
  auto and_then(F&& f) & {
    return expected_impl::and_then(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return expected_impl::and_then(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return expected_impl::and_then(std::move(*this), std::forward<F>(f));
  }
  // Turns a bare success into a value: an f returning int gives an Expected<int, E>.
  template <class F>
  auto transform(F&& f) & {
    return expected_impl::transform(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return expected_impl::transform(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return expected_impl::transform(std::move(*this), std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) & {
    return expected_impl::transform_error(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) const& {
    return expected_impl::transform_error(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) && {
    return expected_impl::transform_error(std::move(*this), std::forward<F>(f));
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace zub

// Pasting with ## does not expand its operands, so __LINE__ must pass through the outer macro
// first to become a number.
#define ZUB_EXPECTED_CONCAT_INNER(a, b) a##b
#define ZUB_EXPECTED_CONCAT(a, b) ZUB_EXPECTED_CONCAT_INNER(a, b)
#define ZUB_EXPECTED_TMP ZUB_EXPECTED_CONCAT(zub_expected_, __LINE__)

// Returns the error of the expression, if it has one.
#define ZUB_TRY(...)                                                                                     \
  do {                                                                                                   \
    if (auto zub_try_ = (__VA_ARGS__); !zub_try_) return ::zub::unexpected(std::move(zub_try_).error()); \
  } while (0)

// Variadic so that commas in the expression, as in f<A, B>(x), do not split it.
#define ZUB_CO_TRY(...)                                                                                     \
  do {                                                                                                      \
    if (auto zub_try_ = (__VA_ARGS__); !zub_try_) co_return ::zub::unexpected(std::move(zub_try_).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of the expression, or returns its error.
#define ZUB_ASSIGN_OR_RETURN(lhs, ...) ZUB_ASSIGN_OR_RETURN_IMPL(ZUB_EXPECTED_TMP, return, lhs, __VA_ARGS__)
#define ZUB_CO_ASSIGN_OR_RETURN(lhs, ...) ZUB_ASSIGN_OR_RETURN_IMPL(ZUB_EXPECTED_TMP, co_return, lhs, __VA_ARGS__)
// The name arrives as an argument, so all three statements use the same one. They are not wrapped
// in a block because `lhs` may declare a variable for the code after it; the macro therefore
// cannot be the body of an if without braces. An `lhs` with a bare comma, such as auto [a, b],
// would be split.
#define ZUB_ASSIGN_OR_RETURN_IMPL(tmp, ret, lhs, ...)      \
  auto tmp = (__VA_ARGS__);                                \
  if (!tmp) ret ::zub::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
