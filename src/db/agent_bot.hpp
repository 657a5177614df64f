// The operations on the table `agent_bots` (agent_bot.cpp), free functions over the shared handle
// (database.hpp); those that write or read the application secret also take the keyring that
// seals it (common/secret_box.hpp). Thread-safe as the handle and the keyring are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/agent_bot.hpp"

namespace zub {
class SecretKeyring;
}

namespace zub::db {

class Database;

// app_secret is stored sealed under the keyring's key file; reads return it in the clear, and a
// clear-text value stored by an older version is still read. The key is loaded (or created) at
// the first operation that needs it; until the keyring has a key file, or when it is unusable,
// those operations fail with a custom error that names the file and the reason. Nothing here
// logs a column value.

// Every bot, newest (highest id) first, enabled or not. One secret that cannot be opened fails
// the whole read.
Expected<std::vector<AgentBot>, DbError> get_agent_bots(Database& db, SecretKeyring& keyring);
Expected<std::optional<AgentBot>, DbError> get_agent_bot(Database& db, SecretKeyring& keyring, std::int64_t id);
// Inserts the bot (enabled, config "{}", created_at now, the secret sealed) and gives its id.
// A "feishu" bot also gets its "p2p" and "group" response settings (enabled, 20 s); a failure
// of those two inserts is ignored.
Expected<std::int64_t, DbError> create_agent_bot(Database& db, SecretKeyring& keyring, const std::string& bot_type,
                                                 const std::string& bot_name, const std::string& app_id,
                                                 const std::string& app_secret,
                                                 const std::optional<std::string>& bot_open_id,
                                                 const std::optional<std::string>& domain);
// Deletes the row; a missing id is no error; rows of other tables that name the bot make it
// fail on the foreign key.
Expected<void, DbError> delete_agent_bot(Database& db, std::int64_t id);
// Writes only the config text (and seals a secret still stored in the clear); a missing id is
// no error.
Expected<void, DbError> update_agent_bot_config(Database& db, SecretKeyring& keyring, std::int64_t id,
                                                const std::string& config);

}  // namespace zub::db
