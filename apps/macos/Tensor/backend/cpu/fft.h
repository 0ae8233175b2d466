#pragma once

// FFT kernels over the rows of row-contiguous arrays (Tensor/FFT.h lays the axis out last).

#include <cstdint>

#include "Tensor/Array.h"

namespace tensor::cpu {

/// in complex64 [rows, n]; out complex64 [rows, m] with m <= n: the first m bins of each row's
/// transform, times `scale`.
void fft_rows(const Array& in, Array& out, bool inverse, float scale);

/// in float32 [rows, n]; out complex64 [rows, n/2 + 1]: the non-negative bins of each row's
/// transform.
void rfft_rows(const Array& in, Array& out);

/// in complex64 [rows, n/2 + 1] half spectra; out float32 [rows, n] real signals times `scale`.
void irfft_rows(const Array& in, Array& out, float scale);

}  // namespace tensor::cpu
