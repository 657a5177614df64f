// Operations on the table `agent_bots`, with the application secret sealed at rest.
#include "common/secret_box.hpp"
#include "common/time.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "db/entity/agent_bots.hpp"
#include "db/entity/feishu_response_config.hpp"

namespace zub::db {

namespace agent_bot_impl {
namespace ab = entity::agent_bots;
namespace rc = entity::feishu_response_config;

// The keyring's box, its error as a database error.
Expected<std::shared_ptr<const SecretBox>, DbError> box_of(SecretKeyring& keyring) {
  // The box is fetched anew for each use, so a keyring failure surfaces in the operation that
  // needed the key, as a DbError like the database's own failures.
  auto box = keyring.get();
  if (!box) return unexpected(DbError::custom(std::move(box).error()));
  return std::move(*box);
}

// The API view of a row, its secret opened when it is sealed.
Expected<AgentBot, DbError> map_bot(SecretKeyring& keyring, entity::agent_bots::Model row) {
  std::string secret = std::move(row.app_secret);
  // A value that is not sealed passes through unchanged and never touches the keyring, so such a
  // row stays readable even when the key cannot be loaded.
  if (SecretBox::is_sealed(secret)) {
    ZUB_ASSIGN_OR_RETURN(auto box, box_of(keyring));
    auto clear = box->open(secret);
    // The message carries the row id and the box's reason, which tells a caller reading the whole
    // list which bot stopped it.
    if (!clear)
      return unexpected(
          DbError::custom("Application secret of agent bot " + std::to_string(row.id) + ": " + clear.error()));
    secret = std::move(*clear);
  }
  // NULL columns get defaults here: enabled reads as true, config as "{}" and created_at as "", so
  // a row with all three NULL comes out as an enabled bot with an empty JSON object.
  return AgentBot{row.id,
                  std::move(row.bot_type),
                  std::move(row.bot_name),
                  std::move(row.app_id),
                  std::move(secret),
                  std::move(row.bot_open_id),
                  std::move(row.domain),
                  row.enabled.value_or(true),
                  row.config.value_or("{}"),
                  row.created_at.value_or("")};
}

}  // namespace agent_bot_impl

Expected<std::vector<AgentBot>, DbError> get_agent_bots(Database& db, SecretKeyring& keyring) {
  using namespace agent_bot_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<ab::Entity>().order_by(ab::Column::id, Order::desc).all());
  std::vector<AgentBot> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // The row is moved into map_bot, and the first error returns at once, dropping the bots
    // already collected.
    ZUB_ASSIGN_OR_RETURN(auto bot, map_bot(keyring, std::move(r)));
    out.push_back(std::move(bot));
  }
  return out;
}

Expected<std::optional<AgentBot>, DbError> get_agent_bot(Database& db, SecretKeyring& keyring, std::int64_t id) {
  using namespace agent_bot_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<ab::Entity>().filter(ab::Column::id, Op::eq, id).one());
  // No such row is a success holding an empty optional, which callers must tell apart from a
  // DbError; the keyring is not consulted.
  if (!row) return std::optional<AgentBot>{};
  ZUB_ASSIGN_OR_RETURN(auto bot, map_bot(keyring, std::move(*row)));
  return std::optional<AgentBot>{std::move(bot)};
}

Expected<std::int64_t, DbError> create_agent_bot(Database& db, SecretKeyring& keyring, const std::string& bot_type,
                                                 const std::string& bot_name, const std::string& app_id,
                                                 const std::string& app_secret,
                                                 const std::optional<std::string>& bot_open_id,
                                                 const std::optional<std::string>& domain) {
  using namespace agent_bot_impl;
  // Getting the key and sealing both come before the insert, so a failure of either leaves no bot
  // row behind.
  ZUB_ASSIGN_OR_RETURN(auto box, box_of(keyring));
  auto sealed = box->seal(app_secret);
  if (!sealed) return unexpected(DbError::custom("Cannot seal the application secret: " + sealed.error()));

  // Taken once and reused below, so the bot and its response rows carry the same timestamp.
  std::string now = utc_timestamp();
  ab::ActiveModel am;
  am.set<ab::Column::bot_type>(bot_type)
      .set<ab::Column::bot_name>(bot_name)
      .set<ab::Column::app_id>(app_id)
      .set<ab::Column::app_secret>(*sealed)
      .set<ab::Column::bot_open_id>(bot_open_id)
      .set<ab::Column::domain>(domain)
      .set<ab::Column::enabled>(true)
      .set<ab::Column::config>(std::string("{}"))
      .set<ab::Column::created_at>(now);
  ZUB_ASSIGN_OR_RETURN(auto id, db.insert(am));

  // The match is exact and case-sensitive; a bot of another type gets no response rows.
  if (bot_type == "feishu") {
    // The new id links the rows to the bot: id 7 gives (7, "p2p") and (7, "group"), each with a
    // debounce of 20 seconds. Each insert stands alone, so a failed first one does not stop the
    // second, and the id is returned either way.
    for (const char* target : {"p2p", "group"}) {
      rc::ActiveModel row;
      row.set<rc::Column::bot_id>(id)
          .set<rc::Column::target_type>(std::string(target))
          .set<rc::Column::enabled>(true)
          .set<rc::Column::debounce_secs>(std::int64_t{20})
          .set<rc::Column::created_at>(now)
          .set<rc::Column::updated_at>(now);
      // A bot without a response row reads as responses off; the bot itself is stored.
      (void)db.insert(row);
    }
  }
  return id;
}

Expected<void, DbError> delete_agent_bot(Database& db, std::int64_t id) {
  using namespace agent_bot_impl;
  ZUB_TRY(db.delete_from<ab::Entity>().filter(ab::Column::id, Op::eq, id).exec());
  return {};
}

Expected<void, DbError> update_agent_bot_config(Database& db, SecretKeyring& keyring, std::int64_t id,
                                                const std::string& config) {
  using namespace agent_bot_impl;
  // The row is read first because the stored secret decides whether this write must also seal it.
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<ab::Entity>().filter(ab::Column::id, Op::eq, id).one());
  if (!row) return {};
  ab::ActiveModel am;
  // The id is marked unchanged so that it identifies the row to update rather than being a new
  // value to write.
  am.set_unchanged<ab::Column::id>(id);
  am.set<ab::Column::config>(config);
  // A sealed secret is left out of the change set and needs no key here. One in the clear does
  // need it: if the key or the sealing fails, the function returns before the update, and the new
  // config is not stored either.
  if (!SecretBox::is_sealed(row->app_secret)) {
    // A secret stored in the clear by an older version is sealed at this write.
    ZUB_ASSIGN_OR_RETURN(auto box, box_of(keyring));
    auto sealed = box->seal(row->app_secret);
    if (!sealed) return unexpected(DbError::custom("Cannot seal the application secret: " + sealed.error()));
    am.set<ab::Column::app_secret>(*sealed);
  }
  // Config and any newly sealed secret go out in one update, so neither is stored without the
  // other.
  ZUB_TRY(db.update(am));
  return {};
}

}  // namespace zub::db
