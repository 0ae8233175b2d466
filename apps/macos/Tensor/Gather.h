#pragma once

// Gathered matrix products: a batch of products whose operands are picked from stacks by index
// arrays (mixture-of-experts layers pick one expert matrix per row).

#include <optional>

#include "Tensor/Array.h"
#include "Tensor/Quantized.h"

namespace tensor {

/// a [A..., M, K], b [E..., K, N]. The index arrays pick a matrix from a's flattened batch A and
/// from b's flattened batch E; a missing one defaults to arange over its batch, reshaped to it.
/// Both are broadcast to I; out I + [M, N] with out[i] = a_flat[lhs[i]] @ b_flat[rhs[i]].
/// `sorted_indices` is a speed hint only; results do not depend on it.
Array gather_mm(const Array& a, const Array& b, const std::optional<Array>& lhs_indices,
                const std::optional<Array>& rhs_indices, bool sorted_indices = false);

/// The quantized form: x [A..., M, K] against the packed stack wq [E..., N, K·bits/32]
/// (transpose) or [E..., K, N·bits/32], with scales and biases stacked alike; the rest as
/// gather_mm and the element rules of quantized_matmul. Without either index array it is
/// quantized_matmul.
Array gather_qmm(const Array& x, const Array& wq, const Array& scales,
                 const std::optional<Array>& biases, const std::optional<Array>& lhs_indices,
                 const std::optional<Array>& rhs_indices, bool transpose = true,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::Affine, bool sorted_indices = false);

}  // namespace tensor
