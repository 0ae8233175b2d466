#pragma once

// The relative shift of Transformer-XL attention, shared by the NeMo-style conformers of the
// recognisers and the diarizer.

#include "Tensor/Array.h"

namespace corvane {

/// x [b, h, qlen, plen] -> [b, h, qlen, plen]: a zero column in front, a reshape to
/// [b, h, plen + 1, qlen], the first row dropped and the shape restored. With plen = 2T - 1
/// positions ordered from distance T - 1 down to 1 - T, entry (i, j) then holds the score of
/// distance i - j.
tensor::Array relShift(const tensor::Array& x);

}  // namespace corvane
