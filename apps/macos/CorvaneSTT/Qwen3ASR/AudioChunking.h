#pragma once

// Cutting long recordings into pieces a recogniser transcribes one at a time, each cut moved to
// the quietest short window near its target.

#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

/// Pieces of `audio` (1-D, or channels on the last axis, mixed down first) with their start
/// times in seconds: the whole recording when it is at most chunkDuration long, otherwise cuts
/// near every chunkDuration at the quietest window of minWindowMs within searchExpandSec of the
/// target, every piece but the last at least one second long. Pieces shorter than
/// minChunkDuration are zero-padded at their end. Throws STTError::invalidInput naming the
/// argument for a sample rate below 1, non-finite or negative durations, a chunkDuration of 0
/// and a minChunkDuration above 60 s (it sizes the padding).
std::vector<std::pair<tensor::Array, float>> splitAudioIntoChunks(
    const tensor::Array& audio, int sampleRate, float chunkDuration, float minChunkDuration,
    float searchExpandSec, float minWindowMs);

}  // namespace corvane
