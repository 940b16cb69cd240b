#include "frame/function_table.h"

namespace quandrel {

void register_frame_functions(function_table&) {}

}  // namespace quandrel
