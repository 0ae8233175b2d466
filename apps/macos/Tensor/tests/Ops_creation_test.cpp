#include "Tensor/tests/Fixtures.h"

namespace tensor {
namespace {

using testing::json;
using testing::OpFn;

TEST(OpsCreation, MatchesReference) {
  std::map<std::string, OpFn> ops;
  ops["linspace"] = [](const std::vector<Array>&, const json& a) {
    return linspace(a["start"], a["stop"], a["num"]);
  };
  ops["arange"] = [](const std::vector<Array>&, const json& a) {
    if (a.value("dtype", "") == "int32") {
      return arange(a["start"].get<int>(), a["stop"].get<int>(), a["step"].get<int>());
    }
    return arange(a["start"].get<double>(), a["stop"].get<double>(), a["step"].get<double>());
  };
  ops["eye"] = [](const std::vector<Array>&, const json& a) { return eye(a["n"], a["m"], a["k"]); };
  ops["astype"] = [](const std::vector<Array>& in, const json& a) {
    return astype(in[0], testing::dtype_from_name(a["dtype"]));
  };
  EXPECT_GT(testing::run_cases(ops), 15);
}

TEST(OpsCreation, FillsAndLikes) {
  Array z = zeros({2, 3}, int16);
  EXPECT_EQ(z.dtype(), int16);
  EXPECT_EQ(z.to_vector<int>(), std::vector<int>(6, 0));
  EXPECT_EQ(ones({2}, bfloat16).to_vector<float>(), (std::vector<float>{1, 1}));
  EXPECT_EQ(full({2, 2}, 7).dtype(), int32);
  EXPECT_EQ(full({2, 2}, 2.5f).to_vector<float>(), std::vector<float>(4, 2.5f));
  EXPECT_EQ(full({2, 3}, Array({1, 2, 3})).to_vector<int>(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(full({2}, 3.7, int32).to_vector<int>(), (std::vector<int>{3, 3}));
  Array h = Array({1.0f, 2.0f}, {2}, float16);
  EXPECT_EQ(zeros_like(h).dtype(), float16);
  EXPECT_EQ(full_like(h, 9).dtype(), float16);
  EXPECT_EQ(ones_like(h).to_vector<float>(), (std::vector<float>{1, 1}));
  EXPECT_THROW(full({2}, Array({1, 2, 3})), std::invalid_argument);
  EXPECT_THROW(zeros({-1}), std::invalid_argument);
}

TEST(OpsCreation, ArangeAndLinspaceRules) {
  EXPECT_EQ(arange(5).dtype(), int32);
  EXPECT_EQ(arange(5).to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(arange(0.0, 1.0, 0.25, float16).dtype(), float16);
  EXPECT_EQ(arange(0.0, 1.0, 0.25, float16).size(), 4);
  EXPECT_EQ(arange(10, 0).size(), 0);
  EXPECT_THROW(arange(0.0, 1.0, 0.0), std::invalid_argument);
  EXPECT_THROW(arange(0.0, INFINITY, 1.0), std::invalid_argument);
  EXPECT_THROW(arange(NAN, 1.0, 1.0), std::invalid_argument);
  EXPECT_THROW(arange(0.0, 3.0, 1.0, bool_), std::invalid_argument);
  EXPECT_EQ(linspace(0, 10, 0).size(), 0);
  EXPECT_THROW(linspace(0, 1, -1), std::invalid_argument);
  EXPECT_EQ(linspace(0, 4, 5, int32).to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(linspace(0, 1, 3, float64).dtype(), float64);
  EXPECT_EQ(identity(2).to_vector<float>(), (std::vector<float>{1, 0, 0, 1}));
}

}  // namespace
}  // namespace tensor
