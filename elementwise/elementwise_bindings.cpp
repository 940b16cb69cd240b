#include "frame/function_table.h"

namespace quandrel {

void register_elementwise_functions(function_table&) {}

}  // namespace quandrel
