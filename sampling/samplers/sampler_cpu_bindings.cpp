/*
 * Registers the CPU reference samplers by passing one function table to three group registrars.
 */
#include "sampling/samplers/sampler_cpu_bindings.h"

namespace quandrel {

void register_sampler_cpu_functions(function_table& table) {
  register_single_row_sampler_cpu_functions(table);
  register_batched_sampler_cpu_functions(table);
  register_penalty_sampler_cpu_functions(table);
}

}  // namespace quandrel
