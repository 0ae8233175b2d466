#include <gtest/gtest.h>

#include "Tensor/Linalg.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Operands are built in several layouts so that every BLAS entry (plain, transposed, copied)
// is reached; numpy's float64 product is the reference.
struct MatmulCase {
  const char* name;
  Array a, b;
};

std::vector<MatmulCase> matmul_cases() {
  Array big = test_array({4, 6, 5}, 1);
  return {
      {"plain", test_array({3, 4}, 2), test_array({4, 5}, 3)},
      {"vector_matrix", test_array({4}, 4), test_array({4, 3}, 5)},
      {"matrix_vector", test_array({3, 4}, 6), test_array({4}, 7)},
      {"vector_vector", test_array({7}, 8), test_array({7}, 9)},
      {"batched_2d_rhs", test_array({2, 3, 3, 4}, 10), test_array({4, 6}, 11)},
      {"broadcast_batch", test_array({2, 1, 3, 4}, 12), test_array({5, 4, 2}, 13)},
      {"transposed_lhs", transpose(test_array({4, 3}, 14)), test_array({4, 2}, 15)},
      {"transposed_rhs", test_array({3, 4}, 16), swapaxes(test_array({2, 5, 4}, 17), 1, 2)},
      {"sliced_rows", slice(big, {0, 0, 0}, {4, 6, 5}, {1, 2, 1}), test_array({5, 2}, 18)},
      {"reversed", slice(test_array({3, 4}, 19), {2, 0}, {-4, 4}, {-1, 1}), test_array({4, 2}, 20)},
      {"broadcast_operand", broadcast_to(test_array({1, 4}, 21), {3, 4}), test_array({4, 3}, 22)},
      {"batch_of_transposed", swapaxes(big, 1, 2), test_array({6, 2}, 23)},
      {"empty_k", zeros({2, 0}), zeros({0, 3})},
  };
}

TEST(Matmul, MatchesNumpyAcrossLayouts) {
  auto cases = matmul_cases();
  auto ref = testing::numpy_products(cases);
  ASSERT_EQ(ref.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Array got = matmul(cases[i].a, cases[i].b);
    EXPECT_EQ(got.dtype(), Dtype::Float32) << cases[i].name;
    EXPECT_LT(max_abs_diff(got, ref.at("r" + std::to_string(i))), 1e-5) << cases[i].name;
  }
}

TEST(Matmul, TransposedAndStridedOperandsAreNotCopied) {
  // BLAS reads transposes and row strides in place: the only allocation is the result.
  Array a = test_array({96, 64}, 50), b = test_array({80, 96}, 51);
  Array big = test_array({64, 200}, 52);
  const Array at = transpose(a);                          // [64, 96], column-major
  const Array bt = transpose(b);                          // [96, 80]
  const Array rows = slice(big, {0, 0}, {64, 96});        // row stride 200
  for (const auto& [lhs, rhs] : {std::pair{at, bt}, std::pair{rows, bt}}) {
    reset_peak_memory();
    const size_t before = get_active_memory();
    Array c = matmul(lhs, rhs);
    EXPECT_LE(get_peak_memory() - before, c.nbytes());
    EXPECT_LT(max_abs_diff(c, matmul(contiguous(lhs), contiguous(rhs))), 1e-5);
  }
}

TEST(Matmul, HalfTypesAccumulateInFloat32) {
  // A float16 running sum of ones stalls at 2048 (2049 is not representable); float32
  // accumulation reaches 4096, which float16 holds exactly.
  Array a = ones({1, 4096}, Dtype::Float16);
  Array b = ones({4096, 1}, Dtype::Float16);
  Array c = matmul(a, b);
  EXPECT_EQ(c.dtype(), Dtype::Float16);
  EXPECT_EQ(c.item<float>(), 4096.0f);

  Array x = test_array({3, 16}, 30), y = test_array({16, 5}, 31);
  for (Dtype t : {Dtype::Float16, Dtype::BFloat16}) {
    Array got = matmul(astype(x, t), astype(y, t));
    EXPECT_EQ(got.dtype(), t);
    // Reference: products of the rounded inputs in float32, rounded once to t.
    Array want = astype(matmul(astype(astype(x, t), Dtype::Float32), astype(astype(y, t), Dtype::Float32)), t);
    EXPECT_TRUE(array_equal(got, want)) << dtype_name(t);
  }
  Array d = matmul(astype(x, Dtype::Float64), astype(y, Dtype::Float64));
  EXPECT_EQ(d.dtype(), Dtype::Float64);
  EXPECT_LT(max_abs_diff(d, matmul(x, y)), 1e-5);
}

TEST(Matmul, IntegersUseExactArithmetic) {
  Array a = Array({1, 2, 3, 4, 5, 6}, {2, 3});
  Array b = Array({7, -8, 9, 10, -11, 12}, {3, 2});
  Array c = matmul(a, b);
  EXPECT_EQ(c.dtype(), Dtype::Int32);
  EXPECT_EQ(c.to_vector<int>(), (std::vector<int>{-8, 48, 7, 90}));
  // int8 wraps like numpy: 100·100 + 100·100 = 20000 ≡ 32 (mod 256).
  Array i8 = full({1, 2}, Array(100), Dtype::Int8);
  EXPECT_EQ(matmul(i8, transpose(i8)).item<int>(), 32);
}

TEST(Matmul, RejectsBadShapesAndTypes) {
  auto msg = [](auto f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(msg([] { matmul(zeros({2, 3}), zeros({4, 2})); }),
            "[matmul] Last dimension of first input with shape (2,3) must match second to last "
            "dimension of second input with shape (4,2).");
  EXPECT_NE(msg([] { matmul(zeros({2, 2, 3}), zeros({3, 3, 2})); }).find("[matmul] Batch shapes"),
            std::string::npos);
  EXPECT_NE(msg([] { matmul(Array(1.0f), zeros({2})); }).find("[matmul]"), std::string::npos);
  EXPECT_NE(msg([] { matmul(zeros({2, 2}, Dtype::Bool), zeros({2, 2}, Dtype::Bool)); }).find("[matmul]"),
            std::string::npos);
}

TEST(Addmm, ScalesProductAndBroadcastAddend) {
  Array a = test_array({2, 3, 4}, 40), b = test_array({4, 5}, 41), c = test_array({5}, 42);
  auto ref = run_oracle({{"a", a}, {"b", b}, {"c", c}},
                        "r = 0.5 * (a.astype(np.float64) @ b) + (-2.0) * c", {"r"});
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_LT(max_abs_diff(addmm(c, a, b, 0.5f, -2.0f), ref.at("r")), 1e-5);
  // beta = 0 ignores the addend, even a NaN one.
  Array nan_c = full({5}, Array(std::nanf("")));
  EXPECT_LT(max_abs_diff(addmm(nan_c, a, b, 1.0f, 0.0f), matmul(a, b)), 0.0 + 1e-7);
  // bfloat16: computed in float32 and rounded once.
  Array got = addmm(astype(c, Dtype::BFloat16), astype(a, Dtype::BFloat16), astype(b, Dtype::BFloat16));
  EXPECT_EQ(got.dtype(), Dtype::BFloat16);
  EXPECT_LT(max_abs_diff(got, addmm(c, a, b)), 0.05);
  EXPECT_THROW(addmm(zeros({3}), a, b), std::invalid_argument);
}

// numpy's einsum on the subscripts the models write, with a strided, a broadcast and a half
// operand among them.
TEST(Einsum, MatchesNumpy) {
  struct Case {
    const char* spec;
    Array a, b;
  };
  const std::vector<Case> cases = {
      {"bmhcd,crd->bmhcr", test_array({2, 3, 2, 4, 5}, 21), test_array({4, 6, 5}, 22)},
      {"bhld,lrd->bhlr", test_array({2, 3, 4, 8}, 23), test_array({4, 7, 8}, 24)},
      {"ij,jk->ik", transpose(test_array({5, 3}, 25)), test_array({5, 4}, 26)},
      {"bij,bkj->bki", test_array({3, 2, 4}, 27), test_array({1, 5, 4}, 28)},  // batch broadcasts
      {"ij,kl->ijkl", test_array({2, 3}, 29), test_array({4, 1}, 30)},
      {"ijk,k->j", test_array({3, 4, 5}, 31), test_array({5}, 32)},  // i summed alone first
      {"ij,jk", test_array({3, 4}, 33), test_array({4, 2}, 34)},  // implicit output "ik"
      {"hqd,hkd->hqk", slice(test_array({2, 6, 8}, 35), {0, 0, 0}, {2, 6, 8}, {1, 2, 1}),
       test_array({2, 5, 8}, 36)},
  };
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string n = std::to_string(i);
    in["a" + n] = contiguous(cases[i].a);
    in["b" + n] = contiguous(cases[i].b);
    script += "y" + n + " = np.einsum('" + cases[i].spec + "', a" + n + ".astype(np.float64), b" +
              n + ".astype(np.float64))\n";
    outs.push_back("y" + n);
  }
  script += "t = np.einsum('ijk->kj', a5.astype(np.float64))\ns = np.einsum('ij->', a2.astype(np.float64))\n";
  outs.insert(outs.end(), {"t", "s"});
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].spec);
    Array got = einsum(cases[i].spec, {cases[i].a, cases[i].b});
    EXPECT_EQ(got.shape(), ref.at(outs[i]).shape());
    EXPECT_LT(max_abs_diff(got, ref.at(outs[i])), 1e-5);
  }
  EXPECT_LT(max_abs_diff(einsum("ijk->kj", {cases[5].a}), ref.at("t")), 1e-5);
  EXPECT_LT(max_abs_diff(einsum("ij->", {cases[2].a}), ref.at("s")), 1e-5);
  Array h = einsum("bhld,lrd->bhlr", {astype(cases[1].a, Dtype::BFloat16), astype(cases[1].b, Dtype::BFloat16)});
  EXPECT_EQ(h.dtype(), Dtype::BFloat16);
  EXPECT_LT(max_abs_diff(h, ref.at(outs[1])), 5e-2);
  for (const char* bad : {"ii,ij->j", "ij,jk->iz", "ij,jk,kl->il", "i1,j->ij", "ij,jk->ii"}) {
    EXPECT_THROW(einsum(bad, {cases[2].a, cases[2].b}), std::invalid_argument) << bad;
  }
  EXPECT_THROW(einsum("ij,jk->ik", {test_array({2, 3}, 1), test_array({4, 2}, 2)}), std::invalid_argument);
}

TEST(Outer, FlattensBothOperands) {
  Array o = outer(Array({1.f, 2.f, 3.f, 4.f}, {2, 2}), Array({10.f, -1.f}));
  EXPECT_EQ(o.shape(), (Shape{4, 2}));
  EXPECT_EQ(o.to_vector<float>(), (std::vector<float>{10, -1, 20, -2, 30, -3, 40, -4}));
}

TEST(Norm, OverAxesWithKeepdims) {
  Array x = test_array({3, 4, 5}, 41);
  Array xs = slice(test_array({3, 4, 10}, 42), {0, 0, 0}, {3, 4, 10}, {1, 1, 2});
  auto ref = run_oracle({{"x", x}, {"xs", contiguous(xs)}},
                        "a = np.linalg.norm(x.astype(np.float64), axis=-1)\n"
                        "b = np.sqrt((x.astype(np.float64)**2).sum(axis=(0, 2), keepdims=True))\n"
                        "c = np.linalg.norm(xs.astype(np.float64))\n",
                        {"a", "b", "c"});
  ASSERT_EQ(ref.size(), 3u);
  EXPECT_LT(max_abs_diff(linalg::norm(x, {-1}), ref.at("a")), 1e-6);
  Array b = linalg::norm(x, {0, 2}, true);
  EXPECT_EQ(b.shape(), (Shape{1, 4, 1}));
  EXPECT_LT(max_abs_diff(b, ref.at("b")), 1e-6);
  EXPECT_LT(max_abs_diff(linalg::norm(xs), ref.at("c")), 1e-5);
  EXPECT_EQ(linalg::norm(xs, {}, true).shape(), (Shape{1, 1, 1}));
  Array h = linalg::norm(astype(x, Dtype::Float16), {-1});
  EXPECT_EQ(h.dtype(), Dtype::Float16);
  EXPECT_LT(max_abs_diff(h, ref.at("a")), 5e-3);
  EXPECT_EQ(linalg::norm(Array({3, 4}, {2})).item<float>(), 5.0f);
}

// The transform is the product with the Sylvester matrix, entry (i, j) = (-1)^popcount(i & j),
// scaled by 1/sqrt(n): checked against that matrix built in numpy.
TEST(Hadamard, EqualsTheSylvesterProduct) {
  for (int n : {1, 2, 8, 64}) {
    SCOPED_TRACE(n);
    Array x = test_array({3, 2, n}, 50 + static_cast<uint32_t>(n));
    auto ref = run_oracle({{"x", x}},
                          "n = x.shape[-1]\n"
                          "i = np.arange(n)\n"
                          "H = np.array([[(-1) ** bin(a & b).count('1') for b in i] for a in i], np.float64)\n"
                          "y = x.astype(np.float64) @ H.T / np.sqrt(n)\n"
                          "z = x.astype(np.float64) @ H.T * 0.5\n",
                          {"y", "z"});
    ASSERT_EQ(ref.size(), 2u);
    EXPECT_LT(max_abs_diff(hadamard_transform(x), ref.at("y")), 1e-5);
    EXPECT_LT(max_abs_diff(hadamard_transform(x, 0.5f), ref.at("z")), 1e-5);
    Array h = hadamard_transform(astype(x, Dtype::BFloat16));
    EXPECT_EQ(h.dtype(), Dtype::BFloat16);
    EXPECT_LT(max_abs_diff(h, ref.at("y")), 3e-2);
  }
  // Orthonormal, so applying it twice gives x back.
  Array x = test_array({4, 32}, 60);
  EXPECT_LT(max_abs_diff(hadamard_transform(hadamard_transform(x)), x), 1e-6);
  EXPECT_THROW(hadamard_transform(zeros({2, 12})), std::invalid_argument);
}

TEST(Qr, MatchesNumpyReducedQr) {
  struct Case {
    Shape shape;
  };
  const Case cases[] = {{{5, 5}}, {{6, 3}}, {{3, 6}}, {{2, 4, 4}}};
  std::map<std::string, Array> in;
  std::string script;
  std::vector<std::string> outs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    in["a" + n] = test_array(cases[i].shape, 70 + static_cast<uint32_t>(i));
    script += "q" + n + ", r" + n + " = np.linalg.qr(a" + n + ".astype(np.float64))\n";
    outs.insert(outs.end(), {"q" + n, "r" + n});
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE(n);
    auto [q, r] = linalg::qr(in.at("a" + n));
    EXPECT_EQ(q.shape(), ref.at("q" + n).shape());
    EXPECT_EQ(r.shape(), ref.at("r" + n).shape());
    // Same signs as LAPACK, so the factors themselves agree, not only their product.
    EXPECT_LT(max_abs_diff(q, ref.at("q" + n)), 1e-5);
    EXPECT_LT(max_abs_diff(r, ref.at("r" + n)), 1e-5);
    EXPECT_LT(max_abs_diff(matmul(q, r), in.at("a" + n)), 1e-5);
  }
  EXPECT_THROW(linalg::qr(zeros({3, 3}, Dtype::Float16)), std::invalid_argument);
  EXPECT_THROW(linalg::qr(zeros({3})), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
