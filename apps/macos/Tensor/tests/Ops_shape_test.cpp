#include "Tensor/tests/Fixtures.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::json;
using testing::OpFn;

std::optional<int64_t> opt(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<int64_t>();
}

TEST(OpsShape, MatchesReference) {
  std::map<std::string, OpFn> ops;
  ops["transpose"] = [](const std::vector<Array>& in, const json& args) {
    return args["axes"].is_null() ? transpose(in[0])
                                  : transpose(in[0], args["axes"].get<std::vector<int>>());
  };
  ops["swapaxes"] = [](const std::vector<Array>& in, const json& a) {
    return swapaxes(in[0], a["axis1"], a["axis2"]);
  };
  ops["moveaxis"] = [](const std::vector<Array>& in, const json& a) {
    return moveaxis(in[0], a["source"], a["destination"]);
  };
  ops["reshape"] = [](const std::vector<Array>& in, const json& a) {
    return reshape(in[0], a["shape"].get<Shape>());
  };
  ops["flatten"] = [](const std::vector<Array>& in, const json& a) {
    return flatten(in[0], a["start_axis"], a["end_axis"]);
  };
  ops["expand_dims"] = [](const std::vector<Array>& in, const json& a) {
    return expand_dims(in[0], a["axes"].get<std::vector<int>>());
  };
  ops["squeeze"] = [](const std::vector<Array>& in, const json&) { return squeeze(in[0]); };
  ops["broadcast_to"] = [](const std::vector<Array>& in, const json& a) {
    return broadcast_to(in[0], a["shape"].get<Shape>());
  };
  ops["slice1"] = [](const std::vector<Array>& in, const json& a) {
    return slice(in[0], {Slice(opt(a["start"]), opt(a["stop"]), a["step"].get<int64_t>())});
  };
  ops["concatenate"] = [](const std::vector<Array>& in, const json& a) {
    return concatenate(in, a["axis"]);
  };
  ops["stack"] = [](const std::vector<Array>& in, const json& a) { return stack(in, a["axis"]); };
  ops["pad"] = [](const std::vector<Array>& in, const json& a) {
    std::vector<std::pair<int, int>> w;
    for (auto& p : a["widths"]) w.push_back({p[0], p[1]});
    return pad(in[0], w, Array(a["value"].get<double>()),
               a["mode"] == "edge" ? PadMode::Edge : PadMode::Constant);
  };
  ops["repeat"] = [](const std::vector<Array>& in, const json& a) {
    return a["axis"].is_null() ? repeat(in[0], a["repeats"].get<int>())
                               : repeat(in[0], a["repeats"].get<int>(), a["axis"].get<int>());
  };
  ops["tile"] = [](const std::vector<Array>& in, const json& a) {
    return tile(in[0], a["reps"].get<std::vector<int>>());
  };
  ops["roll"] = [](const std::vector<Array>& in, const json& a) {
    return a["axis"].is_null() ? roll(in[0], a["shift"].get<int>())
                               : roll(in[0], a["shift"].get<int>(), a["axis"].get<int>());
  };
  ops["tril"] = [](const std::vector<Array>& in, const json& a) { return tril(in[0], a["k"]); };
  ops["triu"] = [](const std::vector<Array>& in, const json& a) { return triu(in[0], a["k"]); };
  EXPECT_GT(testing::run_cases(ops), 30);
}

TEST(OpsShape, ViewsShareTheBufferWithStrides) {
  Array a = reshape(arange(0.0, 24.0, float32), {2, 3, 4});
  struct Case {
    const char* name;
    Array view;
    Shape shape;
    Strides strides;
    int64_t offset;
  };
  const Case cases[] = {
      {"reshape", reshape(a, {6, 4}), {6, 4}, {4, 1}, 0},
      {"transpose", transpose(a, {2, 0, 1}), {4, 2, 3}, {1, 12, 4}, 0},
      {"swapaxes", swapaxes(a, 0, 1), {3, 2, 4}, {4, 12, 1}, 0},
      {"slice", slice(a, {1, 0, 1}, {2, 3, 4}, {1, 2, 2}), {1, 2, 2}, {12, 8, 2}, 13},
      {"reverse", slice(a, {Slice(), Slice(), Slice(std::nullopt, std::nullopt, -1)}),
       {2, 3, 4}, {12, 4, -1}, 3},
      {"broadcast_to", broadcast_to(slice(a, {0, 0, 0}, {1, 1, 4}), {5, 2, 3, 4}),
       {5, 2, 3, 4}, {0, 0, 0, 1}, 0},
      {"expand_dims", expand_dims(a, 1), {2, 1, 3, 4}, {12, 1, 4, 1}, 0},
      {"squeeze", squeeze(expand_dims(a, 0)), {2, 3, 4}, {12, 4, 1}, 0},
      {"as_strided", as_strided(a, {3, 3}, {2, 1}, 1), {3, 3}, {2, 1}, 1},
      {"split", split(a, Shape{1}, 1)[1], {2, 2, 4}, {12, 4, 1}, 4},
      {"subscript", a[{0, Slice(1, std::nullopt), new_axis, ellipsis}], {2, 1, 4}, {4, 0, 1}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.view.shares_buffer_with(a)) << c.name;
    EXPECT_EQ(c.view.shape(), c.shape) << c.name;
    EXPECT_EQ(c.view.strides(), c.strides) << c.name;
    EXPECT_EQ(c.view.offset(), c.offset) << c.name;
  }
  EXPECT_FALSE(transpose(a).flags().row_contiguous);
  EXPECT_TRUE(transpose(a).flags().col_contiguous);
  EXPECT_TRUE(transpose(a, {1, 0, 2}).flags().contiguous);
  EXPECT_FALSE(transpose(a, {1, 0, 2}).flags().row_contiguous);
  // Reshaping a non-contiguous view copies.
  Array t = transpose(a);
  Array r = reshape(t, {24});
  EXPECT_FALSE(r.shares_buffer_with(a));
  EXPECT_EQ(r.to_vector<float>()[1], 12.0f);
  EXPECT_EQ(as_strided(a, {3, 3}, {2, 1}, 1).to_vector<float>(),
            (std::vector<float>{1, 2, 3, 3, 4, 5, 5, 6, 7}));
}

TEST(OpsShape, SplitsConcatenatesAndStacks) {
  Array a = reshape(arange(12), {3, 4});
  auto parts = split(a, 2, 1);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].to_vector<int>(), (std::vector<int>{2, 3, 6, 7, 10, 11}));
  auto cuts = split(a, Shape{1, -1, 10}, 1);  // indices clamp like slices
  ASSERT_EQ(cuts.size(), 4u);
  EXPECT_EQ(cuts[0].shape(), (Shape{3, 1}));
  EXPECT_EQ(cuts[1].shape(), (Shape{3, 2}));
  EXPECT_EQ(cuts[2].shape(), (Shape{3, 1}));
  EXPECT_EQ(cuts[3].shape(), (Shape{3, 0}));
  try {
    split(a, 3, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("[split] Array split does not result in sub arrays with "
                                          "equal size: attempting 3 splits along axis 1", 0),
              0u);
  }
  EXPECT_EQ(concatenate(parts, 1).to_vector<int>(), a.to_vector<int>());
  EXPECT_THROW(concatenate({a, zeros({2, 3})}, 0), std::invalid_argument);
  EXPECT_THROW(stack({a, zeros({4, 3})}), std::invalid_argument);
  EXPECT_EQ(stack({a, a}, -1).shape(), (Shape{3, 4, 2}));
}

// Each piece is a[idx[i-1]:idx[i]] with slice clamping (numpy's cuts): an index that steps back
// gives an empty piece, and the next piece starts at that index again.
TEST(OpsShape, SplitIndicesThatStepBack) {
  struct Case {
    Shape indices;
    std::vector<std::vector<int>> want;
  };
  const Case cases[] = {
      {{3, 1}, {{0, 1, 2}, {}, {1, 2, 3, 4}}},
      {{-2, 1}, {{0, 1, 2}, {}, {1, 2, 3, 4}}},
      {{4, 2, 3}, {{0, 1, 2, 3}, {}, {2}, {3, 4}}},
      {{9, 0}, {{0, 1, 2, 3, 4}, {}, {0, 1, 2, 3, 4}}},
      {{-9, 2}, {{}, {0, 1}, {2, 3, 4}}},
  };
  for (const auto& c : cases) {
    auto parts = split(arange(5), c.indices);
    ASSERT_EQ(parts.size(), c.want.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].to_vector<int>(), c.want[i]) << shape_to_string(c.indices) << " piece " << i;
    }
  }
}

TEST(OpsShape, ErrorsNameTheOpAndShapes) {
  Array a = arange(6);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { reshape(a, {4, 2}); }, "[reshape] Cannot reshape array of size 6 into shape (4,2)."},
      {[&] { broadcast_to(a, {4, 3}); },
       "[broadcast_to] Cannot broadcast array of shape (6) into shape (4,3)."},
      {[&] { transpose(reshape(a, {2, 3}), {0, 0}); }, "[transpose] Repeated axes in the permutation."},
      {[&] { squeeze(reshape(a, {2, 3}), 0); }, "[squeeze] Cannot squeeze axis 0 of size 2."},
      {[&] { pad(a, {{-1, 0}}); },
       "[pad] Invalid padding (-1, 0) for axis 0; widths must be non-negative."},
      {[&] { as_strided(a, {2, 4}, {3, 1}); },
       "[as_strided] The view of shape (2,4) reaches outside the array of size 6."},
      {[&] { slice(a, {Slice(0, 4, 0)}); }, "[slice] Slice step cannot be zero."},
      {[&] { swapaxes(a, 0, 1); }, "[swapaxes] Axis 1 is out of bounds for array with 1 dimensions."},
      {[&] { tril(a); }, "[tril] The array must have at least 2 dimensions."},
      {[&] { view(arange(5), float64); },
       "[view] Cannot view an array of type int32 and shape (5) as float64."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(pad(zeros({0}), 1, 0, PadMode::Edge), std::invalid_argument);
  EXPECT_EQ(view(a, float64).shape(), (Shape{3}));
}

TEST(OpsShape, ViewReinterpretsBytes) {
  Array f({1.0f, -2.0f});
  Array u = view(f, uint32);
  EXPECT_EQ(u.to_vector<uint32_t>(), (std::vector<uint32_t>{0x3f800000u, 0xc0000000u}));
  Array b = view(f, uint8);
  EXPECT_EQ(b.shape(), (Shape{8}));
  EXPECT_EQ(b.to_vector<int>()[3], 0x3f);
  Array h = view(Array({0x3c00u, 0xc000u}, {2}, uint16), float16);
  EXPECT_EQ(h.to_vector<float>(), (std::vector<float>{1.0f, -2.0f}));
  Array wide = view(Array({0, 0, 0x80, 0x3f}, {4}, uint8), float32);
  EXPECT_EQ(wide.shape(), (Shape{1}));
  EXPECT_EQ(wide.item<float>(), 1.0f);
  // A non-contiguous source is copied first.
  Array t = transpose(reshape(arange(4), {2, 2}));
  EXPECT_EQ(view(t, uint32).to_vector<uint32_t>(), (std::vector<uint32_t>{0, 2, 1, 3}));
}

TEST(OpsShape, ReflectPaddingMatchesNumpy) {
  Array x = testing::test_array({3, 5, 4}, 17);
  Array xs = slice(testing::test_array({3, 10, 4}, 18), {0, 0, 0}, {3, 10, 4}, {1, 2, 1});
  auto ref = testing::run_oracle({{"x", x}, {"xs", contiguous(xs)}},
                                 "a = np.pad(x, ((0, 0), (4, 2), (1, 3)), mode='reflect')\n"
                                 "b = np.pad(xs, ((2, 1), (0, 0), (0, 0)), mode='reflect')\n",
                                 {"a", "b"});
  ASSERT_EQ(ref.size(), 2u);
  EXPECT_TRUE(array_equal(pad(x, {{0, 0}, {4, 2}, {1, 3}}, Array(0), PadMode::Reflect), ref.at("a")));
  EXPECT_TRUE(array_equal(pad(xs, {{2, 1}, {0, 0}, {0, 0}}, Array(0), PadMode::Reflect), ref.at("b")));
  Array h = pad(astype(x, Dtype::BFloat16), {{0, 0}, {1, 1}, {0, 0}}, Array(0), PadMode::Reflect);
  EXPECT_EQ(h.dtype(), Dtype::BFloat16);
  EXPECT_EQ(astype(take(h, 0, 1), Dtype::Float32).to_vector<float>(),
            astype(take(astype(x, Dtype::BFloat16), 1, 1), Dtype::Float32).to_vector<float>());
}

// Widths of the axis length or more reflect the padded signal again, in numpy's order (the
// left side first, each round at most the current length minus one), which differs from a
// plain periodic mirror when the sides differ much.
TEST(OpsShape, ReflectPaddingPastTheAxisLengthMatchesNumpy) {
  struct Case {
    const char* name;
    Shape shape;
    std::vector<std::pair<int, int>> widths;
  };
  const Case cases[] = {
      {"one sample", {1}, {{3, 2}}},
      {"one sample, one side", {1}, {{0, 4}}},
      {"two samples", {2}, {{5, 6}}},
      {"exactly the length", {5}, {{5, 5}}},
      {"far past the length, left", {3}, {{11, 1}}},
      {"far past the length, right", {4}, {{1, 13}}},
      {"both sides past", {4}, {{9, 7}}},
      {"two axes", {3, 2, 4}, {{0, 0}, {3, 4}, {6, 1}}},
      {"an axis of one among others", {2, 1, 3}, {{1, 1}, {2, 3}, {0, 0}}},
  };
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    in["x" + n] = testing::test_array(cases[i].shape, 40 + static_cast<uint32_t>(i));
    std::string w = "(";
    for (auto [l, h] : cases[i].widths)
      w += "(" + std::to_string(l) + ", " + std::to_string(h) + "),";
    script += "r" + n + " = np.pad(x" + n + ", " + w + "), mode='reflect')\n";
    script += "h" + n + " = np.pad(x" + n + ".astype(np.float16), " + w + "), mode='reflect')\n";
    outs.push_back("r" + n);
    outs.push_back("h" + n);
  }
  auto ref = testing::run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string n = std::to_string(i);
    const Array& x = in.at("x" + n);
    const auto& w = cases[i].widths;
    EXPECT_TRUE(array_equal(pad(x, w, Array(0), PadMode::Reflect), ref.at("r" + n)));
    Array h = pad(astype(x, Dtype::Float16), w, Array(0), PadMode::Reflect);
    EXPECT_EQ(h.dtype(), Dtype::Float16);
    EXPECT_TRUE(array_equal(h, ref.at("h" + n)));
    Array b = pad(astype(x, Dtype::BFloat16), w, Array(0), PadMode::Reflect);
    EXPECT_EQ(b.dtype(), Dtype::BFloat16);
    EXPECT_TRUE(array_equal(astype(b, Dtype::Float32),
                            astype(astype(ref.at("r" + n), Dtype::BFloat16), Dtype::Float32)));
  }
  // Hand-worked: [1, 2, 3] by (5, 0) mirrors twice on the left.
  EXPECT_EQ(pad(Array({1, 2, 3}, {3}), {{5, 0}}, Array(0), PadMode::Reflect).to_vector<int32_t>(),
            (std::vector<int32_t>{2, 1, 2, 3, 2, 1, 2, 3}));
  // Nothing to reflect in an empty axis; widths stay non-negative.
  EXPECT_EQ(testing::error_of([] {
              pad(zeros({2, 0}), {{0, 0}, {1, 1}}, Array(0), PadMode::Reflect);
            }),
            "[pad] Reflect padding of an empty axis is not possible.");
  EXPECT_THROW(pad(zeros({4}), {{-1, 2}}, Array(0), PadMode::Reflect), std::invalid_argument);
  // An empty axis that is not padded is fine.
  EXPECT_EQ(pad(zeros({0, 3}), {{0, 0}, {4, 4}}, Array(0), PadMode::Reflect).shape(),
            (Shape{0, 11}));
}

}  // namespace
}  // namespace tensor
