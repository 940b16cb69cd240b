#include "frame/function_table.h"

namespace quandrel {

void register_layernorm_functions(function_table&) {}

}  // namespace quandrel
