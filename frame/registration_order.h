// The fixed order in which the module defines its functions (all 188 names, family groups in
// sequence). Free of the bindings so that C++ tests can read it.
#pragma once

#include <vector>

namespace quandrel {

const std::vector<const char*>& registration_order();

}  // namespace quandrel
