#pragma once

// Reductions, scans, sorting and selection. Axes may be negative; a reduction without axes runs
// over every axis; keepdims leaves reduced axes in place with size 1.

#include <vector>

#include "Tensor/Array.h"

namespace tensor {

/// bool and signed integers up to 32 bits sum to int32, unsigned up to 32 bits to uint32,
/// 64-bit integers keep their type, floats keep their dtype (halves accumulate in float32).
Array sum(const Array& a, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array sum(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array prod(const Array& a, bool keepdims = false);
Array prod(const Array& a, int axis, bool keepdims = false);
Array prod(const Array& a, const std::vector<int>& axes, bool keepdims = false);
/// NaN propagates. Empty reductions throw.
Array max(const Array& a, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array all(const Array& a, bool keepdims = false);
Array all(const Array& a, int axis, bool keepdims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array any(const Array& a, bool keepdims = false);
Array any(const Array& a, int axis, bool keepdims = false);
Array any(const Array& a, const std::vector<int>& axes, bool keepdims = false);
/// sum·(1/N) in at-least-float. Integers are summed in int64 and float16/bfloat16 in float32,
/// so a long mean does not overflow.
Array mean(const Array& a, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims = false);
/// Two passes: Σ(x − μ)² / max(N − ddof, 0), at-least-float (halves computed in float32).
Array var(const Array& a, bool keepdims = false, int ddof = 0);
Array var(const Array& a, int axis, bool keepdims = false, int ddof = 0);
Array var(const Array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
Array std(const Array& a, bool keepdims = false, int ddof = 0);
Array std(const Array& a, int axis, bool keepdims = false, int ddof = 0);
Array std(const Array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
/// m + log Σ exp(x − m) with m the max; ±inf when m is ±inf. At-least-float; empty throws.
Array logsumexp(const Array& a, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims = false);

/// uint32 index of the first maximum (minimum); a NaN in first position wins, later NaNs are
/// ignored. Without an axis the index is into the flattened array.
Array argmax(const Array& a, bool keepdims = false);
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmin(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);

/// exp(x − max) / Σ, at-least-float. precise computes float16/bfloat16 in float32 and rounds
/// once; otherwise exp and the sum run in the half type. An empty input is returned unchanged.
Array softmax(const Array& a, bool precise = false);
Array softmax(const Array& a, int axis, bool precise = false);
Array softmax(const Array& a, const std::vector<int>& axes, bool precise = false);

/// Sequential sum along axis in the input dtype (bool -> int32). Exclusive: out_0 = 0;
/// reverse runs from the end. Without an axis the flattened array is scanned.
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumsum(const Array& a);

/// Ascending, stable, NaNs last. Without an axis the flattened array is sorted.
Array sort(const Array& a, int axis);
Array sort(const Array& a);
/// uint32 indices of a stable ascending sort.
Array argsort(const Array& a, int axis);
Array argsort(const Array& a);
/// Position kth (negative: kth + n) holds what a full sort puts there; smaller-or-equal values
/// before it, greater-or-equal after, in unspecified order.
Array partition(const Array& a, int kth, int axis = -1);
Array argpartition(const Array& a, int kth, int axis = -1);
/// The k largest values along axis (the last k of partition(a, -k)), in unspecified order.
/// Requires 0 <= k <= n.
Array topk(const Array& a, int k, int axis = -1);

}  // namespace tensor
