#include <gtest/gtest.h>

#include <string>

#include "frame/version_check.h"

namespace {

struct version_case {
  const char* runtime;
  bool accepted;
};

class VersionCheck : public testing::TestWithParam<version_case> {};

TEST_P(VersionCheck, AcceptsOnlyTheCompiledMinorVersion) {
  const version_case& c = GetParam();
  EXPECT_EQ(quandrel::interpreter_version_accepted(c.runtime, "3.11"), c.accepted) << c.runtime;
  if (!c.accepted)
    EXPECT_EQ(quandrel::version_mismatch_message(c.runtime, "3.11"),
              std::string("Python version mismatch: module was compiled for Python 3.11, but the "
                          "interpreter version is incompatible: ") +
                  c.runtime + ".");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheck,
    testing::Values(version_case{"3.11.0 (main, Oct 24 2022, 18:26:48) [MSC v.1933 64 bit (AMD64)]", true},
                    version_case{"3.11.9 (main, Apr  2 2024, 08:25:04) [GCC 12.2.0]", true},
                    version_case{"3.11", true},
                    version_case{"3.11+ (heads/3.11:abc)", true},
                    version_case{"3.12.0 (main) [GCC]", false},
                    version_case{"3.10.14 (main) [GCC]", false},
                    version_case{"3.110.0", false},
                    version_case{"3.1", false},
                    version_case{"", false}),
    [](const testing::TestParamInfo<version_case>& info) {
      std::string name = std::string(info.param.accepted ? "accepts_" : "refuses_") +
                         std::to_string(info.index);
      return name;
    });

}  // namespace
