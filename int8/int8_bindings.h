// The int8 family's two groups of Python functions.
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_quantize_functions(function_table& table);
void register_qgemm_functions(function_table& table);

}  // namespace quandrel
