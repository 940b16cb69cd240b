#include "frame/function_table.h"

namespace quandrel {

void register_rope_functions(function_table&) {}

}  // namespace quandrel
