#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Tensor/Linalg.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace tensor {

namespace {

constexpr const char* kEinsum = "einsum";

struct Subscripts {
  std::vector<std::string> inputs;
  std::string output;
};

Subscripts parse(const std::string& text, size_t operands) {
  Subscripts s;
  std::string spec;
  for (char c : text) {
    if (c != ' ') spec += c;
  }
  const size_t arrow = spec.find("->");
  const std::string lhs = spec.substr(0, arrow);
  size_t start = 0;
  while (true) {
    const size_t comma = lhs.find(',', start);
    s.inputs.push_back(lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (s.inputs.size() != operands) {
    detail::fail(kEinsum, "The subscripts name " + std::to_string(s.inputs.size()) +
                              " operands but " + std::to_string(operands) + " were given.");
  }
  std::map<char, int> count;
  for (const auto& in : s.inputs) {
    for (char c : in) {
      if (!std::isalpha(static_cast<unsigned char>(c))) {
        detail::fail(kEinsum, "Invalid subscript '" + std::string(1, c) + "' in '" + text +
                                  "': only letters are supported.");
      }
      if (std::count(in.begin(), in.end(), c) > 1) {
        detail::fail(kEinsum, "Repeated subscript '" + std::string(1, c) + "' in one operand of '" +
                                  text + "' is not supported.");
      }
      ++count[c];
    }
  }
  if (arrow == std::string::npos) {
    for (const auto& [c, n] : count) {
      if (n == 1) s.output += c;
    }
  } else {
    s.output = spec.substr(arrow + 2);
    for (char c : s.output) {
      if (!count.count(c) || std::count(s.output.begin(), s.output.end(), c) > 1) {
        detail::fail(kEinsum, "Output subscript '" + std::string(1, c) + "' in '" + text +
                                  "' must appear once and in an input.");
      }
    }
  }
  return s;
}

// Sums the axes whose letters `keep` lacks; returns the remaining letters in order.
Array sum_unused(const Array& a, std::string& letters, const std::string& keep) {
  std::vector<int> axes;
  std::string rest;
  for (size_t i = 0; i < letters.size(); ++i) {
    if (keep.find(letters[i]) == std::string::npos) {
      axes.push_back(static_cast<int>(i));
    } else {
      rest += letters[i];
    }
  }
  letters = rest;
  return axes.empty() ? a : sum(a, axes);
}

// a's axes in the order of `order` (a permutation of a's letters).
Array ordered(const Array& a, const std::string& letters, const std::string& order) {
  std::vector<int> perm;
  for (char c : order) perm.push_back(static_cast<int>(letters.find(c)));
  return transpose(a, perm);
}

}  // namespace

Array einsum(const std::string& subscripts, const std::vector<Array>& operands) {
  if (operands.empty() || operands.size() > 2) {
    detail::fail(kEinsum, "One or two operands are supported but got " +
                              std::to_string(operands.size()) + ".");
  }
  Subscripts s = parse(subscripts, operands.size());
  std::map<char, int> size;
  for (size_t o = 0; o < operands.size(); ++o) {
    const Array& a = operands[o];
    if (static_cast<int>(s.inputs[o].size()) != a.ndim()) {
      detail::fail(kEinsum, "Operand " + std::to_string(o) + " has " + std::to_string(a.ndim()) +
                                " axes but its subscripts '" + s.inputs[o] + "' name " +
                                std::to_string(s.inputs[o].size()) + ".");
    }
    for (size_t i = 0; i < s.inputs[o].size(); ++i) {
      const char c = s.inputs[o][i];
      const int n = a.shape(static_cast<int>(i));
      auto [it, fresh] = size.emplace(c, n);
      if (!fresh && it->second != n && it->second != 1 && n != 1) {
        detail::fail(kEinsum, "Sizes " + std::to_string(it->second) + " and " +
                                  std::to_string(n) + " of subscript '" + std::string(1, c) +
                                  "' do not match.");
      }
      if (!fresh) it->second = std::max(it->second, n);
    }
  }
  if (operands.size() == 1) {
    std::string letters = s.inputs[0];
    Array a = sum_unused(operands[0], letters, s.output);
    return ordered(a, letters, s.output);
  }

  std::string la = s.inputs[0], lb = s.inputs[1];
  // A letter only one operand has and the output lacks is summed away first.
  Array a = sum_unused(operands[0], la, s.output + lb);
  Array b = sum_unused(operands[1], lb, s.output + la);
  std::string batch, left, right, contracted;
  for (char c : la) {
    const bool in_b = lb.find(c) != std::string::npos;
    const bool in_out = s.output.find(c) != std::string::npos;
    if (in_b && in_out) batch += c;
    else if (in_b) contracted += c;
    else left += c;
  }
  for (char c : lb) {
    if (la.find(c) == std::string::npos) right += c;
  }
  auto extent = [&](const std::string& letters) {
    int64_t n = 1;
    for (char c : letters) n *= size.at(c);
    return static_cast<int>(n);
  };
  auto sizes = [&](const std::string& letters) {
    Shape sh;
    for (char c : letters) sh.push_back(size.at(c));
    return sh;
  };
  // a as [batch..., left, contracted] and b as [batch..., contracted, right], shared letters
  // broadcast to their full size.
  Array at = broadcast_to(ordered(a, la, batch + left + contracted), sizes(batch + left + contracted));
  Array bt = broadcast_to(ordered(b, lb, batch + contracted + right), sizes(batch + contracted + right));
  Shape as = sizes(batch), bs = sizes(batch);
  as.insert(as.end(), {extent(left), extent(contracted)});
  bs.insert(bs.end(), {extent(contracted), extent(right)});
  Array product = matmul(reshape(at, as), reshape(bt, bs));
  const std::string letters = batch + left + right;
  return ordered(reshape(product, sizes(letters)), letters, s.output);
}

Array outer(const Array& a, const Array& b) {
  return reshape(a, {-1, 1}) * reshape(b, {1, -1});
}


}  // namespace tensor
