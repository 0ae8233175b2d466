#pragma once

// Small helpers shared by the codec, vocoder and speaker encoder families.

#include "Tensor/Array.h"

namespace corvane {

/// x [B, T, C] mirrored by p frames on both ends of the time axis without repeating the edge
/// frame; p is clipped to T - 1, and x comes back unchanged for p <= 0 or T <= 1.
tensor::Array reflectPadTime(const tensor::Array& x, int p);

/// n points of 0.5 (1 - cos(2 pi i / n)), computed in double precision then rounded to float32;
/// empty for n = 0.
tensor::Array periodicHannWindow(int n);

}  // namespace corvane
