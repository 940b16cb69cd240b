#include "frame/function_table.h"

namespace quandrel {

void add_family_functions(function_table& table) {
  register_frame_functions(table);
  register_elementwise_functions(table);
  register_rmsnorm_functions(table);
  register_layernorm_functions(table);
  register_softmax_functions(table);
  register_rope_functions(table);
  register_selection_functions(table);
  register_sampler_cpu_functions(table);
  register_sampler_device_functions(table);
  register_batched_functions(table);
  register_penalty_functions(table);
  register_int8_functions(table);
  register_attention_functions(table);
}

}  // namespace quandrel
