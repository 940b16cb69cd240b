// Registration of the batched layer's staged and raw functions (the CPU flavours are registered by
// the samplers layer beside their reference routines).
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_batched_sampler_functions(function_table& table);
void register_decode_step_functions(function_table& table);

}  // namespace quandrel
