// Operations on the tables `feishu_push_targets`, `feishu_homes` and `feishu_response_config`.
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/feishu_homes.hpp"
#include "db/entity/feishu_push_targets.hpp"
#include "db/entity/feishu_response_config.hpp"
#include "db/feishu_push_target.hpp"

namespace zub::db {

namespace push_target_impl {
namespace pt = entity::feishu_push_targets;
namespace fh = entity::feishu_homes;
namespace rc = entity::feishu_response_config;

// A change set for a bot without a push-target row: the defaults, created and updated now.
pt::ActiveModel new_push_target(std::int64_t bot_id) {
  // One clock reading serves both timestamps, so created_at and updated_at start out equal.
  const std::string now = utc_timestamp();
  pt::ActiveModel am;
  // The id slot is left unset on purpose: set_column reads that state to choose an insert over an
  // update. With both receive ids empty, a row holding just these defaults is passed over by
  // get_all_push_targets until a matching id is stored.
  am.set<pt::Column::bot_id>(bot_id)
      .set<pt::Column::p2p_receive_id>(std::string())
      .set<pt::Column::group_chat_id>(std::string())
      .set<pt::Column::receive_id_type>(std::string("open_id"))
      .set<pt::Column::push_level>(std::string("result_only"))
      .set<pt::Column::p2p_response_enabled>(true)
      .set<pt::Column::group_response_enabled>(true)
      .set<pt::Column::created_at>(std::optional<std::string>(now))
      .set<pt::Column::updated_at>(std::optional<std::string>(now));
  return am;
}

// Sets one column and updated_at of the bot's row, inserting the row when there is none. One
// write transaction (taken before the read), so two first writes for one bot never insert two
// rows.
template <pt::Column C>
Expected<void, DbError> set_column(Database& db, std::int64_t bot_id, const std::string& value) {
  // The transaction must stay open from this read to the commit; a read before it could find no
  // row while another writer is inserting one.
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_ASSIGN_OR_RETURN(auto row, tx.select<pt::Entity>().filter(pt::Column::bot_id, Op::eq, bot_id).one());
  // A change set built from a stored row carries its id, one from new_push_target does not, and
  // the check below depends on that difference.
  pt::ActiveModel am = row ? pt::ActiveModel(*row) : new_push_target(bot_id);
  // C is a template parameter, so the type that set<C> returns is dependent and the second call
  // needs the template keyword to parse. For a new row this replaces the updated_at that
  // new_push_target put in.
  am.set<C>(value).template set<pt::Column::updated_at>(std::optional<std::string>(utc_timestamp()));
  if (am.state(pt::Column::id) == SlotState::not_set) {
    ZUB_TRY(tx.insert(am));
  } else {
    ZUB_TRY(tx.update(am));
  }
  // Reached only when the insert or update succeeded; a failure returns earlier, without a commit.
  return tx.commit();
}

// Takes the row by value so that its strings can be moved out. The values are matched to
// PushTargetRecord by position, and neighbouring fields share a type, so reordering the fields
// there without doing it here would swap values with no compile error.
PushTargetRecord to_record(pt::Model row) {
  return PushTargetRecord{row.id,
                          row.bot_id,
                          std::move(row.p2p_receive_id),
                          std::move(row.group_chat_id),
                          std::move(row.receive_id_type),
                          std::move(row.push_level),
                          row.p2p_response_enabled,
                          row.group_response_enabled,
                          std::move(row.created_at),
                          std::move(row.updated_at)};
}

}  // namespace push_target_impl

Expected<std::optional<PushTargetRecord>, DbError> get_feishu_push_target(Database& db, std::int64_t bot_id) {
  using namespace push_target_impl;
  // Failure and absence stay apart: a database error returns from this line, a missing row becomes
  // an empty optional inside a successful result.
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<pt::Entity>().filter(pt::Column::bot_id, Op::eq, bot_id).one());
  if (!row) return std::optional<PushTargetRecord>{};
  return std::optional<PushTargetRecord>{to_record(std::move(*row))};
}

// The text is stored unchecked. The exact value "disabled" takes the bot out of
// get_all_push_targets, while get_push_target_group_chats ignores the level.
Expected<void, DbError> set_push_level(Database& db, std::int64_t bot_id, const std::string& level) {
  return push_target_impl::set_column<push_target_impl::pt::Column::push_level>(db, bot_id, level);
}
// This id is the one pushed to unless receive_id_type is "chat_id". As a new row starts with
// "open_id", storing a non-empty id here is enough to get a new bot listed by
// get_all_push_targets.
Expected<void, DbError> set_p2p_receive_id(Database& db, std::int64_t bot_id, const std::string& open_id) {
  return push_target_impl::set_column<push_target_impl::pt::Column::p2p_receive_id>(db, bot_id, open_id);
}
// Storing the chat does not switch pushes to it. For a new bot 7 the row keeps "open_id" and an
// empty p2p id, so get_all_push_targets skips it, while get_push_target_group_chats already
// returns bot 7 with this chat.
Expected<void, DbError> set_group_chat_id(Database& db, std::int64_t bot_id, const std::string& chat_id) {
  return push_target_impl::set_column<push_target_impl::pt::Column::group_chat_id>(db, bot_id, chat_id);
}
// Changes which of the two stored ids is used and leaves both in place, so switching back needs no
// new id.
Expected<void, DbError> set_receive_id_type(Database& db, std::int64_t bot_id, const std::string& receive_id_type) {
  return push_target_impl::set_column<push_target_impl::pt::Column::receive_id_type>(db, bot_id, receive_id_type);
}

Expected<std::vector<PushTargetEntry>, DbError> get_all_push_targets(Database& db) {
  using namespace push_target_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<pt::Entity>().all());
  std::vector<PushTargetEntry> out;
  for (auto& r : rows) {
    if (r.push_level == "disabled") continue;
    // A reference, so the move below takes the string out of the row without a copy. Any type
    // other than "chat_id" falls to the p2p id, and an empty chosen id is not replaced by the
    // other one: "chat_id" with an empty group chat is skipped even when a p2p id is stored.
    std::string& receive_id = r.receive_id_type == "chat_id" ? r.group_chat_id : r.p2p_receive_id;
    if (receive_id.empty()) continue;
    out.push_back(
        PushTargetEntry{r.bot_id, std::move(receive_id), std::move(r.receive_id_type), std::move(r.push_level)});
  }
  return out;
}

Expected<std::vector<std::pair<std::int64_t, std::string>>, DbError> get_push_target_group_chats(Database& db) {
  // Read column by column so that a row with a NULL push level still counts here.
  ZUB_ASSIGN_OR_RETURN(auto rows, db.query_rows("SELECT bot_id, group_chat_id FROM feishu_push_targets"));
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& r : rows) {
    // The indexes follow the column order of the SELECT. A value that cannot be read fails the
    // whole call, so no partial list is returned.
    ZUB_ASSIGN_OR_RETURN(auto bot, r.get<std::int64_t>(0));
    ZUB_ASSIGN_OR_RETURN(auto chat, r.get<std::string>(1));
    if (!chat.empty()) out.emplace_back(bot, std::move(chat));
  }
  return out;
}

Expected<void, DbError> set_feishu_home(Database& db, std::int64_t bot_id, const std::string& user_open_id,
                                        const std::optional<std::string>& chat_id, const std::string& receive_id,
                                        const std::string& receive_id_type) {
  using namespace push_target_impl;
  std::string now = utc_timestamp();
  // Both filters are needed: one bot can have a home for each of several users, and filtering by
  // bot alone could overwrite another user's.
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<fh::Entity>()
                                     .filter(fh::Column::bot_id, Op::eq, bot_id)
                                     .filter(fh::Column::user_open_id, Op::eq, user_open_id)
                                     .one());
  fh::ActiveModel am;
  if (!row) {
    // On a first write an absent chat_id is stored as NULL, and updated_at is left out of the
    // change set until a later call updates the row.
    am.set<fh::Column::bot_id>(bot_id)
        .set<fh::Column::user_open_id>(user_open_id)
        .set<fh::Column::chat_id>(chat_id)
        .set<fh::Column::receive_id>(receive_id)
        .set<fh::Column::receive_id_type>(receive_id_type)
        .set<fh::Column::created_at>(std::optional<std::string>(now));
    ZUB_TRY(db.insert(am));
    return {};
  }
  // The id tells the update which row to write and is not itself a change. The columns not set
  // below, created_at among them, keep their stored values.
  am.set_unchanged<fh::Column::id>(row->id);
  am.set<fh::Column::receive_id>(receive_id)
      .set<fh::Column::receive_id_type>(receive_id_type)
      .set<fh::Column::updated_at>(std::optional<std::string>(now));
  // Setting the column from an empty optional would write NULL over the stored chat, so it is left
  // out of the change set.
  if (chat_id) am.set<fh::Column::chat_id>(chat_id);
  ZUB_TRY(db.update(am));
  return {};
}

Expected<bool, DbError> get_feishu_response_enabled(Database& db, std::int64_t bot_id, const std::string& target_type) {
  using namespace push_target_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<rc::Entity>()
                                     .filter(rc::Column::bot_id, Op::eq, bot_id)
                                     .filter(rc::Column::target_type, Op::eq, target_type)
                                     .one());
  return row ? row->enabled : false;
}

namespace push_target_impl {
// Updates the (bot, target type) row with `change` plus updated_at, or inserts one built by
// `fresh` with created_at and updated_at.
template <class Change, class Fresh>
Expected<void, DbError> upsert_response(Database& db, std::int64_t bot_id, const std::string& target_type,
                                        Change change, Fresh fresh) {
  // Shared by the two setters below, which differ only in the callables that fill the change set;
  // the key columns and timestamps are handled here.
  std::string now = utc_timestamp();
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<rc::Entity>()
                                     .filter(rc::Column::bot_id, Op::eq, bot_id)
                                     .filter(rc::Column::target_type, Op::eq, target_type)
                                     .one());
  rc::ActiveModel am;
  if (row) {
    am.set_unchanged<rc::Column::id>(row->id);
    // Runs on a change set holding just the id, so whatever the callable does not set stays as
    // stored: a new debounce time leaves enabled alone, and the reverse.
    change(am);
    am.set<rc::Column::updated_at>(std::optional<std::string>(now));
    ZUB_TRY(db.update(am));
    return {};
  }
  am.set<rc::Column::bot_id>(bot_id).set<rc::Column::target_type>(target_type);
  fresh(am);
  am.set<rc::Column::created_at>(std::optional<std::string>(now))
      .set<rc::Column::updated_at>(std::optional<std::string>(now));
  ZUB_TRY(db.insert(am));
  return {};
}
}  // namespace push_target_impl

Expected<void, DbError> set_feishu_response_enabled(Database& db, std::int64_t bot_id, const std::string& target_type,
                                                    bool enabled) {
  using namespace push_target_impl;
  // One callable serves both cases. On an insert debounce_secs is therefore not set, and a NULL
  // there reads as 20 in get_debounce_secs. Capturing by reference is fine because upsert_response
  // runs it before returning.
  auto set = [&](rc::ActiveModel& am) { am.set<rc::Column::enabled>(enabled); };
  return upsert_response(db, bot_id, target_type, set, set);
}

Expected<std::int64_t, DbError> get_debounce_secs(Database& db, std::int64_t bot_id, const std::string& target_type) {
  using namespace push_target_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<rc::Entity>()
                                     .filter(rc::Column::bot_id, Op::eq, bot_id)
                                     .filter(rc::Column::target_type, Op::eq, target_type)
                                     .one());
  // The default replaces a NULL, not a zero: a stored 0 is returned as 0.
  return row ? row->debounce_secs.value_or(20) : std::int64_t{20};
}

Expected<void, DbError> set_debounce_secs(Database& db, std::int64_t bot_id, const std::string& target_type,
                                          std::int64_t seconds) {
  using namespace push_target_impl;
  // The callables differ in enabled. Without a row, get_feishu_response_enabled gives false;
  // storing a debounce time creates the row with enabled true, so the answer becomes true. An
  // existing row that is switched off stays off.
  return upsert_response(
      db, bot_id, target_type, [&](rc::ActiveModel& am) { am.set<rc::Column::debounce_secs>(seconds); },
      [&](rc::ActiveModel& am) { am.set<rc::Column::enabled>(true).set<rc::Column::debounce_secs>(seconds); });
}

}  // namespace zub::db
