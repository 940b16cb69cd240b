// sample_<strategy>_cpu and sample_mirostat_cpu: one-dimensional logits, copied and handed to the
// strategy's reference routine with its scalars rounded to float32.
#include "sampling/samplers/sampler_cpu_bindings.h"

namespace quandrel {

void register_single_row_sampler_cpu_functions(function_table& table) { (void)table; }

}  // namespace quandrel
