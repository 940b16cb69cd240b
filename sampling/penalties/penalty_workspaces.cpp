/*
 * Each table is a function-local static, built on first call; C++ makes that initialisation
 * thread-safe.
 */
#include "sampling/penalties/penalty_workspaces.h"

namespace quandrel {

penalty_workspace_table& penalty_workspaces() {
  static penalty_workspace_table table;
  return table;
}

batched_penalty_workspace_table& batched_penalty_workspaces() {
  static batched_penalty_workspace_table table;
  return table;
}

}  // namespace quandrel
