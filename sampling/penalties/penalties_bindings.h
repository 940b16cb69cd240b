// Registration of the penalty layer's Python functions: the logit penalties and DRY sampling.
#pragma once

#include "frame/function_table.h"

namespace quandrel {

void register_dry_functions(function_table& table);

}  // namespace quandrel
