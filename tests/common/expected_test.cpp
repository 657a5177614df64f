/*
 * Exercises Expected, a result holding either a value or an error, with small digit parsers and an
 * instance-counting type. The parsers feed one another through and_then, transform and
 * transform_error, or through the ZUB_TRY macros, which return early with the first error. Counted
 * then follows copies, moves and assignments between the value and error states, where one member
 * has to be destroyed before the other takes its place. The last test covers move-only values and
 * default construction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"

namespace zub::expected_test {

// The range check comes first, so the subtraction gives 0 to 9: '7' becomes 7. The error is a
// std::string, the error type Expected<int> has when none is named.
Expected<int> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
  return c - '0';
}

// The empty braces build the success state, which carries no value. Testing for a non-zero
// remainder also catches negative odd numbers, since -3 % 2 is -1.
Expected<void> check_even(int n) {
  if (n % 2 != 0) return unexpected(std::string("odd"));
  return {};
}

// A string does not convert to this type implicitly, so passing on a parse_digit error needs an
// explicit transform_error.
struct Failure {
  std::string text;
};

// Two digits as a number; the error of the first digit that fails.
Expected<int, Failure> two_digits(const std::string& s) {
  // The error becomes a Failure before the macro returns it, to match this function's error type.
  // The macro declares tens in this scope. s.at throws for a missing character, so a string needs
  // two unless its first already fails.
  ZUB_ASSIGN_OR_RETURN(int tens, parse_digit(s.at(0)).transform_error([](std::string e) { return Failure{e}; }));
  ZUB_ASSIGN_OR_RETURN(auto ones, parse_digit(s.at(1)).transform_error([](std::string e) { return Failure{e}; }));
  return tens * 10 + ones;
}

Expected<int> even_digit(char c) {
  ZUB_ASSIGN_OR_RETURN(int n, parse_digit(c));
  // A void result has nothing to bind, so this form just returns on error: '5' parses to 5 and
  // then leaves here with "odd".
  ZUB_TRY(check_even(n));
  return n;
}

TEST(ExpectedTest, AndThenTransformAndTransformErrorFollowTheStandardMeaning) {
  EXPECT_EQ(*parse_digit('4').and_then([](int n) -> Expected<int> { return n + 1; }), 5);
  // On an error the callback is skipped and the original message comes through unchanged.
  EXPECT_EQ(parse_digit('x').and_then([](int n) -> Expected<int> { return n + 1; }).error(), "not a digit: x");
  EXPECT_EQ(parse_digit('3').and_then(check_even).error(), "odd");
  EXPECT_TRUE(parse_digit('8').and_then(check_even));

  // transform wraps whatever the callback returns, so the value type may change: 7 doubles to 14
  // and becomes the string "14".
  auto text = parse_digit('7').transform([](int n) { return std::to_string(n * 2); });
  static_assert(std::is_same_v<decltype(text), Expected<std::string>>);
  EXPECT_EQ(*text, "14");
  EXPECT_EQ(parse_digit('-').transform([](int n) { return n * 2; }).error(), "not a digit: -");
  int seen = 0;
  // A callback returning nothing yields Expected<void>; the captured variable proves that it ran.
  Expected<void> done = parse_digit('2').transform([&](int n) { seen = n; });
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, 2);
  // With no value to hand over, the callback is called without arguments.
  EXPECT_EQ(*Expected<void>().transform([] { return 1; }), 1);

  // Here the error type changes and the value type stays int. The message has 14 characters, so
  // the error is 14.
  auto mapped = parse_digit('z').transform_error([](const std::string& e) { return e.size(); });
  static_assert(std::is_same_v<decltype(mapped), Expected<int, std::size_t>>);
  EXPECT_EQ(mapped.error(), std::string("not a digit: z").size());
  EXPECT_EQ(*parse_digit('1').transform_error([](const std::string& e) { return e.size(); }), 1);
  EXPECT_TRUE(check_even(2).transform_error([](const std::string&) { return 0; }));
}

TEST(ExpectedTest, MonadsMoveFromAnRvalue) {
  Expected<std::unique_ptr<int>> owned = std::make_unique<int>(9);
  // The callback takes the pointer by value, so transform has to move it out of the rvalue; a copy
  // would not compile.
  auto value = std::move(owned).transform([](std::unique_ptr<int> p) { return *p; });
  EXPECT_EQ(*value, 9);
}

TEST(ExpectedTest, TryAndAssignOrReturnPassTheFirstErrorOn) {
  EXPECT_EQ(*two_digits("42"), 42);
  EXPECT_EQ(two_digits("4x").error().text, "not a digit: x");
  EXPECT_EQ(two_digits("y2").error().text, "not a digit: y");
  EXPECT_EQ(*even_digit('6'), 6);
  EXPECT_EQ(even_digit('5').error(), "odd");
  EXPECT_EQ(even_digit('q').error(), "not a digit: q");
}

// Counts the live objects of its kind, so a missed or doubled destructor shows.
struct Counted {
  static inline int live = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  // Copy and move construction both count up, as a moved-from object still lives until its
  // destructor runs. The assignments create no object, so they leave the count alone.
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

TEST(ExpectedTest, CopiesMovesAndAssignmentsBetweenValueAndErrorKeepOneLiveMember) {
  using X = Expected<Counted, Counted>;
  auto make = [](bool ok, const char* text) { return ok ? X(Counted(text)) : X(unexpected(Counted(text))); };
  struct Case {
    bool target_ok;
    bool source_ok;
  };
  // Pairs with equal states keep the same kind of member, while mixed pairs must end one member
  // and start the other.
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "target " << c.target_ok << ", source " << c.source_ok);
    {
      X target = make(c.target_ok, "target");
      const X source = make(c.source_ok, "source");
      target = source;  // copy assignment
      // An assertion rather than an expectation, because the next line reads the member this state
      // selects.
      ASSERT_EQ(target.has_value(), c.source_ok);
      EXPECT_EQ(c.source_ok ? target->text : target.error().text, "source");
      EXPECT_EQ(Counted::live, 2);

      X moved_into = make(c.target_ok, "other");
      moved_into = std::move(target);  // move assignment
      ASSERT_EQ(moved_into.has_value(), c.source_ok);
      EXPECT_EQ(c.source_ok ? moved_into->text : moved_into.error().text, "source");

      X copy(moved_into);
      X moved(std::move(copy));
      ASSERT_EQ(moved.has_value(), c.source_ok);
      EXPECT_EQ(c.source_ok ? moved->text : moved.error().text, "source");
      const X& same = moved;
      moved = same;  // self-assignment keeps the member
      EXPECT_EQ(c.source_ok ? moved->text : moved.error().text, "source");
      // The five are target, source, moved_into, copy and moved. The two moved-from ones still
      // hold a member each.
      EXPECT_EQ(Counted::live, 5);
    }
    EXPECT_EQ(Counted::live, 0);
  }
}

TEST(ExpectedTest, MoveOnlyValuesMoveAndDefaultValuesAreValueInitialised) {
  Expected<std::unique_ptr<int>> a = std::make_unique<int>(3);
  Expected<std::unique_ptr<int>> b = unexpected(std::string("none"));
  b = std::move(a);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(**b, 3);
  // The copy operations must be absent from the type itself, so that these traits report false.
  static_assert(!std::is_copy_constructible_v<Expected<std::unique_ptr<int>>>);
  static_assert(!std::is_copy_assignable_v<Expected<std::unique_ptr<int>>>);

  Expected<int> zero;
  ASSERT_TRUE(zero.has_value());
  // A plain int left uninitialised would hold an indeterminate value; default construction must
  // give 0.
  EXPECT_EQ(*zero, 0);
}

}  // namespace zub::expected_test
