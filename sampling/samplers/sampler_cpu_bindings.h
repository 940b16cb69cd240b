// Registration of the CPU reference flavour of every sampler: the single-row strategies and
// mirostat, their batched forms, DRY and the batched decode step.
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_single_row_sampler_cpu_functions(function_table& table);  // and mirostat batched
void register_batched_sampler_cpu_functions(function_table& table);
void register_penalty_sampler_cpu_functions(function_table& table);  // DRY, decode step

}  // namespace quandrel
