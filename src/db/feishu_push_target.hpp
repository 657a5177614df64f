// The operations on the Feishu push targets, homes and response settings (feishu_push_target.cpp),
// free functions over the shared handle (database.hpp). Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "db/feishu_records.hpp"

namespace zub::db {

class Database;

// One push-target row per bot. Each setter writes in one write transaction, inserting the row
// with the defaults (empty receive ids, "open_id", "result_only", both response flags on) when
// there is none, so two first writes for one bot never insert two rows.

// The bot's row; none before its first write.
Expected<std::optional<PushTargetRecord>, DbError> get_feishu_push_target(Database& db, std::int64_t bot_id);
Expected<void, DbError> set_push_level(Database& db, std::int64_t bot_id, const std::string& level);
Expected<void, DbError> set_p2p_receive_id(Database& db, std::int64_t bot_id, const std::string& open_id);
Expected<void, DbError> set_group_chat_id(Database& db, std::int64_t bot_id, const std::string& chat_id);
Expected<void, DbError> set_receive_id_type(Database& db, std::int64_t bot_id, const std::string& receive_id_type);
// Rows not "disabled" whose chosen receive id (group_chat_id for "chat_id", else
// p2p_receive_id) is not empty, in table order.
Expected<std::vector<PushTargetEntry>, DbError> get_all_push_targets(Database& db);
// (bot_id, group_chat_id) of every row with a group chat id, whatever its level.
Expected<std::vector<std::pair<std::int64_t, std::string>>, DbError> get_push_target_group_chats(Database& db);
// Upsert keyed by (bot_id, user_open_id); an absent chat_id keeps a stored one.
Expected<void, DbError> set_feishu_home(Database& db, std::int64_t bot_id, const std::string& user_open_id,
                                        const std::optional<std::string>& chat_id, const std::string& receive_id,
                                        const std::string& receive_id_type);
// False when the (bot, target type) row is missing.
Expected<bool, DbError> get_feishu_response_enabled(Database& db, std::int64_t bot_id, const std::string& target_type);
Expected<void, DbError> set_feishu_response_enabled(Database& db, std::int64_t bot_id, const std::string& target_type,
                                                    bool enabled);
// 20 when the row is missing or the value NULL.
Expected<std::int64_t, DbError> get_debounce_secs(Database& db, std::int64_t bot_id, const std::string& target_type);
Expected<void, DbError> set_debounce_secs(Database& db, std::int64_t bot_id, const std::string& target_type,
                                          std::int64_t seconds);

}  // namespace zub::db
