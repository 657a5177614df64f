/*
 * Collects the routes of the handler modules in one router. A fresh router is passed by reference
 * to each module's add function, which registers its own paths on it, and the filled router is
 * returned by value. The scheduler, session, skills and stats modules copy `state` into their
 * handlers, so those handlers don't depend on the caller's object after the call.
 */
#include "handlers/routes.hpp"

#include "handlers/agent_bot.hpp"
#include "handlers/backup.hpp"
#include "handlers/config.hpp"
#include "handlers/events.hpp"
#include "handlers/execution.hpp"
#include "handlers/executor_config.hpp"
#include "handlers/feishu_history.hpp"
#include "handlers/feishu_push.hpp"
#include "handlers/project_directory.hpp"
#include "handlers/scheduler.hpp"
#include "handlers/session.hpp"
#include "handlers/skills.hpp"
#include "handlers/stats.hpp"
#include "handlers/tag.hpp"
#include "handlers/todo.hpp"
#include "handlers/todo_template.hpp"
#include "http/web_ui.hpp"

namespace zub::handlers {

http::Router app_routes(const AppState& state) {
  http::Router router;
  // The page, its files and the version route; none of them takes the state.
  http::add_web_ui_routes(router);
  // A new module that needs the state gets its own call in this list; without one its paths are
  // not in the table.
  add_todo_routes(router, state);
  add_tag_routes(router, state);
  add_todo_template_routes(router, state);
  add_events_route(router, state);
  add_execution_routes(router, state);
  add_stats_routes(router, state);
  add_config_routes(router, state);
  add_executor_config_routes(router, state);
  add_project_directory_routes(router, state);
  add_scheduler_routes(router, state);
  add_backup_routes(router, state);
  add_session_routes(router, state);
  add_skills_routes(router, state);
  add_agent_bot_routes(router, state);
  add_feishu_push_routes(router, state);
  add_feishu_history_routes(router, state);
  return router;
}

}  // namespace zub::handlers
