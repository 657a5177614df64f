/*
 * Checks that BotConfig::parse reads four switches from a JSON object or array and yields a usable
 * config for any of the listed texts. A switch that is not given stays on, and a text that fails
 * to read gives all switches on.
 */
#include <gtest/gtest.h>

#include "models/bot_config.hpp"

namespace zub::bot_config_test {

TEST(BotConfig, ReadsSwitchesAndFallsBackToAllOn) {
  const BotConfig all_on{};
  const BotConfig dm_off{false, true, true, true};
  const BotConfig group_off{true, false, true, true};
  struct Case {
    const char* text;
    BotConfig expected;
  };
  // Array values fill the switches in declaration order, so [true,false] turns off only
  // group_enabled; a fifth value is a failure. One bad value discards the good ones too:
  // dm_enabled false beside a null group_enabled still gives all on.
  const Case cases[] = {
      {"{}", all_on},
      {"[]", all_on},
      {R"({"dm_enabled":false})", dm_off},
      {" \n{\"dm_enabled\": false}\t\n", dm_off},
      {R"({"x":1,"group_enabled":false,"nested":{"a":[1,2]}})", group_off},
      {R"({"dm_enabled":false,"group_enabled":true,"group_require_mention":false,"echo_reply":false})",
       BotConfig{false, true, false, false}},
      {"[false]", dm_off},
      {"[true,false]", group_off},
      {"[false,false,false,false]", BotConfig{false, false, false, false}},
      // Failures: every switch on, whatever else the text held.
      {"", all_on},
      {"   ", all_on},
      {"null", all_on},
      {"5", all_on},
      {"\"x\"", all_on},
      {"true", all_on},
      {R"({"dm_enabled":false,"group_enabled":"x"})", all_on},
      {R"({"dm_enabled":false,"group_enabled":null})", all_on},
      {R"({"dm_enabled":false,"dm_enabled":false})", all_on},
      {R"({"dm_enabled":0})", all_on},
      {R"({"dm_enabled":false} x)", all_on},
      {R"({"dm_enabled":false})"
       R"({})",
       all_on},
      {R"({"dm_enabled":false)", all_on},
      {"[false,false,false,false,false]", all_on},
      {"[false,null]", all_on},
  };
  for (const auto& c : cases) EXPECT_EQ(BotConfig::parse(c.text), c.expected) << c.text;
}

}  // namespace zub::bot_config_test
