#pragma once

// Discrete Fourier transforms along one axis, of any length (mixed radix, large primes
// included). Forward transforms are unnormalised; inverse ones scale by 1/n.

#include <optional>

#include "Tensor/Array.h"

namespace tensor::fft {

/// Complex transform of `a` (cast to complex64) truncated or zero-padded to n along `axis`
/// (n defaults to the axis length). complex64 result of length n.
Array fft(const Array& a, std::optional<int> n = std::nullopt, int axis = -1);
Array ifft(const Array& a, std::optional<int> n = std::nullopt, int axis = -1);

/// Transform of a real signal (cast to float32, truncated or zero-padded to n): the
/// n/2 + 1 non-negative frequency bins, complex64.
Array rfft(const Array& a, std::optional<int> n = std::nullopt, int axis = -1);

/// Inverse of rfft: the input is truncated or zero-padded to n/2 + 1 bins, treated as the half
/// spectrum of a real signal (the imaginary parts of the DC and Nyquist bins do not contribute),
/// and the float32 result has length n, default 2·(m − 1) for m input bins.
Array irfft(const Array& a, std::optional<int> n = std::nullopt, int axis = -1);

}  // namespace tensor::fft
