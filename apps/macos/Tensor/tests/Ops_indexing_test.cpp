#include <functional>

#include "Tensor/tests/Fixtures.h"

namespace tensor {
namespace {

using testing::json;
using testing::OpFn;

TEST(OpsIndexing, MatchesReference) {
  std::map<std::string, OpFn> ops;
  ops["take"] = [](const std::vector<Array>& in, const json& a) {
    return a["axis"].is_null() ? take(in[0], in[1]) : take(in[0], in[1], a["axis"].get<int>());
  };
  ops["take_along_axis"] = [](const std::vector<Array>& in, const json& a) {
    return take_along_axis(in[0], in[1], a["axis"]);
  };
  ops["put_along_axis"] = [](const std::vector<Array>& in, const json& a) {
    return put_along_axis(in[0], in[1], in[2], a["axis"]);
  };
  ops["scatter_add_axis"] = [](const std::vector<Array>& in, const json& a) {
    return scatter_add_axis(in[0], in[1], in[2], a["axis"]);
  };
  ops["scatter_add"] = [](const std::vector<Array>& in, const json& a) {
    return scatter_add(in[0], in[1], in[2], a["axis"]);
  };
  ops["where"] = [](const std::vector<Array>& in, const json&) { return where(in[0], in[1], in[2]); };
  ops["slice_update"] = [](const std::vector<Array>& in, const json& a) {
    return slice_update(in[0], in[1], a["start"].get<Shape>(), a["stop"].get<Shape>(),
                        a["strides"].get<Shape>());
  };
  EXPECT_GE(testing::run_cases(ops), 8);
}

TEST(OpsIndexing, IndicesWrapOnceAndAreChecked) {
  Array a({10, 20, 30});
  EXPECT_EQ(take(a, Array({-1, -3, 0})).to_vector<int>(), (std::vector<int>{30, 10, 10}));
  EXPECT_EQ(take(a, 1, 0).shape(), Shape{});
  EXPECT_EQ(take(a, 1, 0).item<int>(), 20);
  EXPECT_THROW(take(a, Array({3})), std::invalid_argument);
  EXPECT_THROW(take(a, Array({-4})), std::invalid_argument);
  EXPECT_THROW(take(a, Array({1.0f})), std::invalid_argument);
  EXPECT_THROW(take_along_axis(reshape(a, {1, 3}), Array({0}), 1), std::invalid_argument);
  EXPECT_THROW(put_along_axis(a, Array({5}), Array(1), 0), std::invalid_argument);
  // Repeated indices: put keeps the last write, scatter-add accumulates.
  EXPECT_EQ(put_along_axis(a, Array({1, 1}), Array({7, 8}), 0).to_vector<int>(),
            (std::vector<int>{10, 8, 30}));
  EXPECT_EQ(scatter_add(zeros({3}, int32), Array({2, 2, 0}), Array({1, 2, 3}), 0).to_vector<int>(),
            (std::vector<int>{3, 0, 3}));
  // The input is never modified.
  EXPECT_EQ(a.to_vector<int>(), (std::vector<int>{10, 20, 30}));
}

TEST(OpsIndexing, WhereCastsAndBroadcasts) {
  Array w = where(Array({1, 0, 2}), Array(1.5f), Array({-1, -2, -3}));
  EXPECT_EQ(w.dtype(), float32);
  EXPECT_EQ(w.to_vector<float>(), (std::vector<float>{1.5f, -2, 1.5f}));
  Array h = where(Array({true, false}), Array({1.0f, 2.0f}, {2}, float16), 0.0);
  EXPECT_EQ(h.dtype(), float16);
  EXPECT_THROW(where(Array({true, false}), zeros({3}), zeros({3})), std::invalid_argument);
}

TEST(OpsIndexing, SubscriptsFollowNumpy) {
  Array a = reshape(arange(24), {2, 3, 4});
  struct Case {
    const char* name;
    Array got;
    Shape shape;
    std::vector<int> values;
  };
  const Case cases[] = {
      {"a[1]", a[1], {3, 4}, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"a[-1, 0]", a[{-1, 0}], {4}, {12, 13, 14, 15}},
      {"a[..., -1]", a[{ellipsis, -1}], {2, 3}, {3, 7, 11, 15, 19, 23}},
      {"a[:, ::-2, 1]", a[{Slice(), Slice(std::nullopt, std::nullopt, -2), 1}], {2, 2}, {9, 1, 21, 13}},
      {"a[0, 1:-1, new]", a[{0, Slice(1, -1), new_axis}], {1, 1, 4}, {4, 5, 6, 7}},
      {"a[0, 5:]", a[{0, Slice(5)}], {0, 4}, {}},
      {"a[:, [2, 0]]", a[{Slice(), Array({2, 0})}], {2, 2, 4},
       {8, 9, 10, 11, 0, 1, 2, 3, 20, 21, 22, 23, 12, 13, 14, 15}},
      {"a[[1, 0], :, [3, -1]]", a[{Array({1, 0}), Slice(), Array({3, -1})}], {2, 3},
       {15, 19, 23, 3, 7, 11}},
      {"a[:, [0, 2], [1, 3]]", a[{Slice(), Array({0, 2}), Array({1, 3})}], {2, 2}, {1, 11, 13, 23}},
      {"a[1, :, [0, 1]] (int + array, split)", a[{1, Slice(), Array({0, 1})}], {2, 3},
       {12, 16, 20, 13, 17, 21}},
      {"a[[[0], [1]], 0]", a[{Array({0, 1}, {2, 1}), 0}], {2, 1, 4}, {0, 1, 2, 3, 12, 13, 14, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.shape(), c.shape) << c.name;
    EXPECT_EQ(c.got.to_vector<int>(), c.values) << c.name;
  }
  EXPECT_THROW((a[{0, 0, 0, 0}]), std::invalid_argument);
  EXPECT_THROW((a[{ellipsis, ellipsis}]), std::invalid_argument);
  EXPECT_THROW(a[{2}], std::invalid_argument);
  EXPECT_THROW(a[{Array({true, false})}], std::invalid_argument);
}

TEST(OpsIndexing, AssignmentRebindsToANewBuffer) {
  Array a = reshape(arange(12), {3, 4});
  Array before = a;
  a.set({Slice(1, std::nullopt), Slice(std::nullopt, std::nullopt, 2)}, Array({-1, -2}));
  EXPECT_EQ(a.to_vector<int>(), (std::vector<int>{0, 1, 2, 3, -1, 5, -2, 7, -1, 9, -2, 11}));
  EXPECT_EQ(before.to_vector<int>()[4], 4);  // the other handle keeps the old contents
  a.set({ellipsis, -1}, 2.9);                // cast to the array's type
  EXPECT_EQ(a.to_vector<int>()[3], 2);
  a.set({Array({0, 2}), Array({0, 0})}, Array({100, 200}));
  EXPECT_EQ((a[{0, 0}].item<int>()), 100);
  EXPECT_EQ((a[{2, 0}].item<int>()), 200);
  Array b = reshape(arange(24), {2, 3, 4});
  b.set({Slice(), Array({2, 0})}, zeros({2, 2, 4}, int32));
  EXPECT_EQ(sum(b).item<int>(), 276 - (0 + 1 + 2 + 3 + 8 + 9 + 10 + 11) - (12 + 13 + 14 + 15 + 20 + 21 + 22 + 23));
  EXPECT_THROW(a.set({new_axis}, Array(1)), std::invalid_argument);
  EXPECT_THROW(a.set({0}, Array({1, 2})), std::invalid_argument);
}

// A cache [1, 2, 8, 3] whose row `t` is written by slice_update: the expected contents are
// built by hand from the row values.
std::vector<float> cache_with_row(int t, float value) {
  std::vector<float> v(48);
  for (int i = 0; i < 48; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
  for (int h = 0; h < 2; ++h) {
    for (int d = 0; d < 3; ++d) v[static_cast<size_t>((h * 8 + t) * 3 + d)] = value;
  }
  return v;
}

Array fresh_cache() { return reshape(astype(arange(48), float32), {1, 2, 8, 3}); }

TEST(OpsIndexing, SliceUpdateWritesInPlaceWhenNothingElseHoldsTheBuffer) {
  Array c = fresh_cache();
  const float* buffer = c.data<float>();
  for (int t : {5, 7, 0}) {
    c = slice_update(std::move(c), full({1, 2, 1, 3}, -1.0f), {0, 0, t, 0}, {1, 2, t + 1, 3});
    EXPECT_EQ(c.data<float>(), buffer) << t;
  }
  std::vector<float> want = cache_with_row(5, -1.0f);
  for (int t : {7, 0}) {
    for (int h = 0; h < 2; ++h) {
      for (int d = 0; d < 3; ++d) want[static_cast<size_t>((h * 8 + t) * 3 + d)] = -1.0f;
    }
  }
  EXPECT_EQ(c.to_vector<float>(), want);

  // Strided regions and type conversion go through the same write.
  Array s = zeros({2, 5}, float16);
  const void* sb = s.raw_data();
  s = slice_update(std::move(s), Array({1, 2, 3}), {1, 0}, {2, 5}, {1, 2});
  EXPECT_EQ(s.raw_data(), sb);
  EXPECT_EQ(s.to_vector<float>(), (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 2, 0, 3}));
}

// Whenever another handle could see the buffer, the update goes to a copy and the others keep
// their contents.
TEST(OpsIndexing, SliceUpdateNeverWritesIntoASharedBuffer) {
  std::vector<float> orig(48);
  for (int i = 0; i < 48; ++i) orig[static_cast<size_t>(i)] = static_cast<float>(i);
  const Array row = full({1, 2, 1, 3}, 9.0f);
  const std::vector<float> want = cache_with_row(4, 9.0f);
  const Shape start{0, 0, 4, 0}, stop{1, 2, 5, 3};

  {  // a second handle
    Array c = fresh_cache();
    Array other = c;
    c = slice_update(std::move(c), row, start, stop);
    EXPECT_EQ(c.to_vector<float>(), want);
    EXPECT_EQ(other.to_vector<float>(), orig);
    EXPECT_FALSE(c.shares_buffer_with(other));
  }
  {  // a live view, as a cache's returned prefix would be
    Array c = fresh_cache();
    Array prefix = slice(c, {0, 0, 0, 0}, {1, 2, 5, 3});
    const std::vector<float> seen = prefix.to_vector<float>();
    c = slice_update(std::move(c), row, start, stop);
    EXPECT_EQ(c.to_vector<float>(), want);
    EXPECT_EQ(prefix.to_vector<float>(), seen);
  }
  {  // the update is a view of the same buffer: row 1 copied onto row 4
    Array c = fresh_cache();
    Array r1 = slice(c, {0, 0, 1, 0}, {1, 2, 2, 3});
    c = slice_update(std::move(c), r1, start, stop);
    std::vector<float> w = orig;
    for (int h = 0; h < 2; ++h) {
      for (int d = 0; d < 3; ++d) w[static_cast<size_t>((h * 8 + 4) * 3 + d)] = orig[static_cast<size_t>((h * 8 + 1) * 3 + d)];
    }
    EXPECT_EQ(c.to_vector<float>(), w);
    EXPECT_EQ(r1.to_vector<float>(), (std::vector<float>{3, 4, 5, 27, 28, 29}));
  }
  {  // an lvalue argument is never donated, even when it is the only handle
    Array c = fresh_cache();
    Array r = slice_update(c, row, start, stop);
    EXPECT_EQ(r.to_vector<float>(), want);
    EXPECT_EQ(c.to_vector<float>(), orig);
  }
  {  // memory the array does not own
    auto host = std::make_shared<std::vector<float>>(orig);
    Array c = Array::from_external(host, host->data(), 48 * sizeof(float), {1, 2, 8, 3}, float32);
    c = slice_update(std::move(c), row, start, stop);
    EXPECT_EQ(c.to_vector<float>(), want);
    EXPECT_EQ(*host, orig);
  }
  {  // a bad update fails and leaves the donated array as it was
    Array c = fresh_cache();
    EXPECT_THROW(c = slice_update(std::move(c), zeros({2}), start, stop), std::invalid_argument);
    EXPECT_EQ(c.to_vector<float>(), orig);
  }
}

// A view whose indices share elements (a broadcast, overlapping as_strided windows) is the only
// holder of its buffer once its source is gone, yet writing one index in place would change
// every index that shares the element. Such views are copied first, for every dtype.
TEST(OpsIndexing, DonatedViewsThatAliasThemselvesAreCopied) {
  struct Layout {
    const char* name;
    std::function<Array(Dtype)> make;  // a 3x4 view with no other handle on its buffer
  };
  const std::vector<Layout> layouts = {
      {"broadcast rows", [](Dtype t) { return broadcast_to(zeros({1, 4}, t), {3, 4}); }},
      {"broadcast columns",
       [](Dtype t) { return broadcast_to(reshape(astype(arange(3), t), {3, 1}), {3, 4}); }},
      {"overlapping windows",
       [](Dtype t) { return as_strided(astype(arange(6), t), {3, 4}, {1, 1}); }},
  };
  for (Dtype t : {float32, float16, bfloat16, float64, int8, uint8, int32, int64, bool_, complex64}) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + " " + std::string(dtype_name(t)));
      // Element (1, 2) only; in each layout its element is shared with other indices.
      std::vector<double> want = astype(l.make(t), float64).to_vector<double>();
      want[6] = t == bool_ ? 1 : 9;
      Array a = l.make(t);
      a = slice_update(std::move(a), Array(9, t), {1, 2}, {2, 3});
      EXPECT_EQ(astype(a, float64).to_vector<double>(), want);
      Array b = l.make(t);
      b.set({1, 2}, Array(9, t));
      EXPECT_EQ(astype(b, float64).to_vector<double>(), want);
    }
  }
  // Layouts that do give every index its own element are still written in place.
  Array rows = as_strided(arange(12), {3, 2}, {4, 1});  // a window of each row
  const void* buffer = rows.raw_data();
  rows = slice_update(std::move(rows), Array({7, 8}, {1, 2}), {1, 0}, {2, 2});
  EXPECT_EQ(rows.raw_data(), buffer);
  EXPECT_EQ(rows.to_vector<int>(), (std::vector<int>{0, 1, 7, 8, 8, 9}));
  Array reversed = reshape(arange(6), {2, 3})[{Slice(), Slice(std::nullopt, std::nullopt, -1)}];
  const void* rbuffer = reversed.raw_data();
  reversed.set({0, 0}, Array(9));
  EXPECT_EQ(reversed.raw_data(), rbuffer);
  EXPECT_EQ(reversed.to_vector<int>(), (std::vector<int>{9, 1, 0, 5, 4, 3}));
}

TEST(OpsIndexing, AssignmentWritesInPlaceOnlyWhenUnshared) {
  Array a = reshape(astype(arange(6), float32), {2, 3});
  const float* buffer = a.data<float>();
  a.set({1}, Array({7.0f, 8.0f, 9.0f}));
  EXPECT_EQ(a.data<float>(), buffer);
  a.set({Array({0, 0}), Array({2, 0})}, Array({-1.0f, -2.0f}));
  EXPECT_EQ(a.data<float>(), buffer);
  EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{-2, 1, -1, 7, 8, 9}));
  // The value may alias the array: a permutation of its own row reads the old values.
  Array b = astype(arange(3), float32);
  b.set({Array({2, 1, 0})}, b);
  EXPECT_EQ(b.to_vector<float>(), (std::vector<float>{2, 1, 0}));
  // A transposed array that is the only holder of its buffer is written through its strides.
  Array t = transpose(reshape(arange(6), {2, 3}));  // [[0, 3], [1, 4], [2, 5]]
  const void* tb = t.raw_data();
  t.set({0}, Array({7, 8}));
  t.set({Array({2})}, Array({-1, -2}));
  EXPECT_EQ(t.raw_data(), tb);
  EXPECT_EQ(t.to_vector<int>(), (std::vector<int>{7, 8, 1, 4, -1, -2}));
  Array view = a[{0}];
  a.set({0}, Array(5.0f));
  EXPECT_EQ(view.to_vector<float>(), (std::vector<float>{-2, 1, -1}));
  EXPECT_EQ(a.to_vector<float>(), (std::vector<float>{5, 5, 5, 7, 8, 9}));
}

}  // namespace
}  // namespace tensor
