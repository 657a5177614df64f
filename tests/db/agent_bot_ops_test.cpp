// Agent bots: rows, their response settings, and the application secret sealed at rest.
#include <gtest/gtest.h>

#include <fstream>

#include "common/secret_box.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_push_target.hpp"
#include "db/ops_fixture.hpp"

namespace zub::agent_bot_ops_test {

using namespace zub::db_test;

// Gives each test a keyring whose key file lies in the test's own folder, so a test can replace
// the key without touching others.
class AgentBotOpsTest : public OpsTest {
 protected:
  std::int64_t bot(const std::string& type = "feishu", const std::string& secret = "the-app-secret") {
    auto id = db::create_agent_bot(db(), keyring_, type, "Bot", "cli_1", secret, std::string("ou_bot"), std::nullopt);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return one. After a failure the caller gets id 0.
    EXPECT_TRUE(id) << outcome(id);
    return id ? *id : 0;
  }
  SecretKeyring keyring_{dir_.file("secret.key")};
};

TEST_F(AgentBotOpsTest, SecretIsStoredSealedAndReadInTheClear) {
  std::int64_t id = bot("feishu", "the-app-secret");
  std::string stored = raw().one("SELECT app_secret FROM agent_bots");
  // The prefix marks a sealed secret; a value without it is read as clear text, as the test with
  // the older row shows.
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("the-app-secret"), std::string::npos);
  // No clear secret anywhere in the database file.
  raw().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // A new row may still sit in the write-ahead log. The checkpoint above moves it into data.db
  // first, as otherwise this search could succeed only because the row is not there yet.
  std::ifstream in(dir_.file("data.db"), std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find("the-app-secret"), std::string::npos);

  auto read = db::get_agent_bot(db(), keyring_, id);
  ASSERT_TRUE(read && *read) << outcome(read);
  EXPECT_EQ((*read)->app_secret, "the-app-secret");
  EXPECT_EQ((*read)->bot_open_id, "ou_bot");
  EXPECT_EQ((*read)->domain, std::nullopt);
  EXPECT_TRUE((*read)->enabled);
  EXPECT_EQ((*read)->config, "{}");
  EXPECT_EQ(raw().one("SELECT updated_at FROM agent_bots"), "NULL");
}

TEST_F(AgentBotOpsTest, FeishuBotsGetTwoResponseSettings) {
  std::int64_t f = bot("feishu");
  bot("other");
  // One row for direct chats and one for groups, both enabled with a debounce of 20 seconds. The
  // bot of the other type adds no rows.
  EXPECT_EQ(raw().rows("SELECT bot_id, target_type, enabled, debounce_secs FROM feishu_response_config ORDER BY id"),
            (std::vector<std::string>{std::to_string(f) + "|p2p|1|20", std::to_string(f) + "|group|1|20"}));
}

TEST_F(AgentBotOpsTest, ListIsNewestFirstAndOlderRowsStillRead) {
  bot();
  bot();
  // A row written by an older version: clear-text secret and NULL columns.
  raw().exec(
      "INSERT INTO agent_bots (bot_type, bot_name, app_id, app_secret, enabled, config, created_at) "
      "VALUES ('feishu', 'Old', 'cli_old', 'clear-secret', NULL, NULL, NULL)");
  auto bots = db::get_agent_bots(db(), keyring_);
  ASSERT_TRUE(bots) << outcome(bots);
  ASSERT_EQ(bots->size(), 3u);
  // The raw row has the highest id, 3, but no creation time, and still comes first, so the order
  // cannot rest on created_at.
  EXPECT_EQ((*bots)[0].id, 3);
  EXPECT_EQ((*bots)[2].id, 1);
  const AgentBot& old = (*bots)[0];
  EXPECT_EQ(old.app_secret, "clear-secret");
  // NULL columns read as defaults: enabled as true, config as an empty object and the time as
  // empty text.
  EXPECT_TRUE(old.enabled);
  EXPECT_EQ(old.config, "{}");
  EXPECT_EQ(old.created_at, "");

  // The next write of that row seals the secret; only config (and the secret) change.
  ASSERT_TRUE(db::update_agent_bot_config(db(), keyring_, 3, R"({"dm_enabled":false})"));
  // LIKE gives 1 when the stored secret is now sealed. updated_at stays NULL, so it does not show
  // that the config changed.
  EXPECT_EQ(raw().one("SELECT app_secret LIKE 'enc:v1:%', config, updated_at FROM agent_bots WHERE id = 3"),
            R"(1|{"dm_enabled":false}|NULL)");
  auto again = db::get_agent_bot(db(), keyring_, 3);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->app_secret, "clear-secret");

  // Changing or deleting an id that does not exist counts as success, so a caller cannot tell from
  // the result whether a row was there.
  EXPECT_TRUE(db::update_agent_bot_config(db(), keyring_, 99, "{}"));
  EXPECT_TRUE(db::delete_agent_bot(db(), 99));
}

TEST_F(AgentBotOpsTest, WrongKeyFileFailsWithAClearError) {
  // This row is sealed with the first key, which the next line overwrites with 32 other bytes: the
  // right length, but the wrong key.
  bot();
  { std::ofstream(dir_.file("secret.key"), std::ios::binary | std::ios::trunc) << std::string(32, 'z'); }
  keyring_.set_key_file(dir_.file("secret.key"));  // reload the changed file
  auto bots = db::get_agent_bots(db(), keyring_);
  // One secret that cannot be opened fails the whole list; the bot is not left out or returned
  // with an empty secret.
  ASSERT_FALSE(bots);
  EXPECT_NE(bots.error().to_string().find("cannot be decrypted with the key in " + dir_.file("secret.key")),
            std::string::npos)
      << bots.error().to_string();

  { std::ofstream(dir_.file("secret.key"), std::ios::binary | std::ios::trunc) << "junk"; }
  keyring_.set_key_file(dir_.file("secret.key"));
  // Four bytes cannot be a key, and the error comes up here, when a secret has to be sealed.
  auto created = db::create_agent_bot(db(), keyring_, "feishu", "B", "cli", "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("exactly 32 bytes"), std::string::npos) << created.error().to_string();
  // Only the first bot is there: the failed create left no row behind.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM agent_bots"), "1");
}

TEST_F(AgentBotOpsTest, WithoutAKeyFileNoSecretIsWrittenOrRead) {
  auto opened = db::Database::open(dir_.file("other.db"));
  ASSERT_TRUE(opened);
  // A keyring built without a path has no key file, and creating a bot must then fail rather than
  // store the secret in clear.
  SecretKeyring unset;
  auto created = db::create_agent_bot(**opened, unset, "feishu", "B", "cli", "s", std::nullopt, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().to_string().find("No key file is set"), std::string::npos);
}

TEST_F(AgentBotOpsTest, DeleteIsRefusedWhileOtherTablesNameTheBot) {
  std::int64_t id = bot();
  // Stores a setting in another table that refers to the bot, which is what blocks the delete
  // below.
  ASSERT_TRUE(db::set_push_level(db(), id, "all"));
  auto r = db::delete_agent_bot(db(), id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("FOREIGN KEY"), std::string::npos) << r.error().to_string();
  // The refused delete leaves the bot in place.
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM agent_bots"), "1");
}

}  // namespace zub::agent_bot_ops_test
