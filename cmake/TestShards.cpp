// Linked into every test binary. CTest runs a binary in shards through gtest's GTEST_TOTAL_SHARDS
// and GTEST_SHARD_INDEX. gtest reads them when it picks the shard's cases, before any environment
// is set up; dropping them then keeps them from the test binaries the cases start again as
// children (`--gtest_filter=<one case>`), which would otherwise apply the parent's shard to
// their single case and run nothing.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ShardVariablesStayWithTheParent : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
  }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ShardVariablesStayWithTheParent);

}  // namespace
