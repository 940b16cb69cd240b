// Registration of the selection family's Python functions.
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_argmax_functions(function_table& table);
void register_topk_functions(function_table& table);

}  // namespace quandrel
