// The long-lived services shared by the server's parts: built once by the start-up
// (run_server), which hands them, beside the one Engine, to each part that needs them. The
// handlers' AppState extends it.
#pragma once

#include <memory>

#include "engine/exec_event.hpp"

namespace zub {

namespace db {
class Database;
}
class ExecutorRegistry;
class Runtime;
class TaskManager;

struct Services {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ExecutorRegistry> executor_registry;
  std::shared_ptr<EventSender> tx;  // the execution-event channel
  std::shared_ptr<TaskManager> task_manager;
  std::shared_ptr<Runtime> runtime;
};

}  // namespace zub
