// The process-wide counts workspaces of the logit penalties: one int32 buffer per shape, allocated by
// the first call of the shape that is neither capturing nor short of memory, and kept (never freed)
// for the life of the process, or until a reset destroys them. Each table has its own mutex, held
// for the lookup and insertion.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "frame/device_context.h"

namespace quandrel {

template <class Key>
struct counts_workspace_table {
  std::mutex mutex;
  std::map<Key, std::int32_t*> buffers;
  context_stamp context;  // of the buffers
};

using penalty_workspace_table = counts_workspace_table<std::int32_t>;  // key n
using batched_penalty_workspace_table =
    counts_workspace_table<std::pair<std::int32_t, std::int32_t>>;   // key (rows, n)

penalty_workspace_table& penalty_workspaces();
batched_penalty_workspace_table& batched_penalty_workspaces();

}  // namespace quandrel
