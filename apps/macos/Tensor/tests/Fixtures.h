#pragma once

// Reads tests/data/ops_cases.json (written by tests/data/gen_ops.py from numpy and torch) and
// checks our ops against it. Each test file maps the op names of its area to calls.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Tensor/Tensor.h"

namespace tensor::testing {

using json = nlohmann::json;

inline Dtype dtype_from_name(const std::string& name) {
  for (int t = 0; t < kDtypeCount; ++t) {
    if (dtype_name(static_cast<Dtype>(t)) == name) return static_cast<Dtype>(t);
  }
  throw std::runtime_error("unknown dtype " + name);
}

inline double json_value(const json& v) {
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s == "nan") return NAN;
    if (s == "inf") return INFINITY;
    return -INFINITY;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}

inline Array from_json(const json& a) {
  Shape shape = a["shape"].get<Shape>();
  std::vector<double> data;
  for (auto& v : a["data"]) data.push_back(json_value(v));
  return Array(data, shape, dtype_from_name(a["dtype"]));
}

/// The same values through a non-contiguous layout (a transposed or strided copy).
inline Array non_contiguous(const Array& x) {
  if (x.size() < 2) return x;
  if (x.ndim() >= 2 && x.shape(-1) > 1 && x.shape(-2) > 1) {
    return swapaxes(copy(swapaxes(x, -1, -2)), -1, -2);
  }
  int n = static_cast<int>(x.size());
  Array doubled = reshape(stack({flatten(x), flatten(x)}, 1), {2 * n});
  return reshape(slice(doubled, {0}, {2 * n}, {2}), x.shape());
}

inline void expect_matches(const Array& got, const json& want, double rtol, double atol,
                           const std::string& label) {
  ASSERT_EQ(dtype_name(got.dtype()), want["dtype"].get<std::string>()) << label;
  ASSERT_EQ(got.shape(), want["shape"].get<Shape>()) << label;
  auto g = got.to_vector<double>();
  size_t i = 0;
  for (auto& v : want["data"]) {
    double w = json_value(v);
    if (std::isnan(w)) {
      EXPECT_TRUE(std::isnan(g[i])) << label << " at " << i << ": got " << g[i];
    } else if (std::isinf(w)) {
      EXPECT_EQ(g[i], w) << label << " at " << i;
    } else {
      EXPECT_LE(std::abs(g[i] - w), atol + rtol * std::abs(w))
          << label << " at " << i << ": got " << g[i] << ", want " << w;
    }
    ++i;
  }
}

inline const json& all_cases() {
  static json cases = [] {
    std::ifstream in(std::string(KESTRO_TEST_DATA_DIR) + "/ops_cases.json");
    if (!in) throw std::runtime_error("missing ops_cases.json; run tests/data/gen_ops.py");
    return json::parse(in);
  }();
  return cases;
}

using OpFn = std::function<Array(const std::vector<Array>&, const json& args)>;

/// Runs every fixture case whose op is in `ops`, once with contiguous inputs and once with
/// non-contiguous views of them. Returns how many cases ran.
inline int run_cases(const std::map<std::string, OpFn>& ops) {
  int ran = 0;
  for (auto& c : all_cases()) {
    auto it = ops.find(c["op"].get<std::string>());
    if (it == ops.end()) continue;
    std::vector<Array> inputs;
    for (auto& a : c["inputs"]) inputs.push_back(from_json(a));
    std::string label = c["op"].get<std::string>() + " " + c["args"].dump() + " on " +
                        (inputs.empty() ? std::string("-") : std::string(dtype_name(inputs[0].dtype())));
    double rtol = c["rtol"], atol = c["atol"];
    expect_matches(it->second(inputs, c["args"]), c["out"], rtol, atol, label);
    std::vector<Array> strided;
    for (auto& x : inputs) strided.push_back(non_contiguous(x));
    expect_matches(it->second(strided, c["args"]), c["out"], rtol, atol, label + " (strided)");
    ++ran;
  }
  return ran;
}

inline std::vector<int> axes_arg(const json& args, const Array& a) {
  if (!args.contains("axes") || args["axes"].is_null()) {
    std::vector<int> all(a.ndim());
    for (int i = 0; i < a.ndim(); ++i) all[i] = i;
    return all;
  }
  return args["axes"].get<std::vector<int>>();
}

}  // namespace tensor::testing
