// The attention family's groups of Python functions, added to the frame's table by
// register_attention_functions.
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_attention_cpu_functions(function_table& table);     // the five _cpu references
void register_attention_decode_functions(function_table& table);  // decode and paged decode
void register_kv_append_functions(function_table& table);         // contiguous and paged append
void register_attention_prefill_functions(function_table& table); // staged and raw prefill

}  // namespace quandrel
