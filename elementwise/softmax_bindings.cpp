#include "frame/function_table.h"

namespace quandrel {

void register_softmax_functions(function_table&) {}

}  // namespace quandrel
