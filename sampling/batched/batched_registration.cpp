#include "sampling/batched/batched_bindings.h"

namespace quandrel {

void register_batched_functions(function_table& table) {
  register_batched_sampler_functions(table);
  register_decode_step_functions(table);
}

}  // namespace quandrel
