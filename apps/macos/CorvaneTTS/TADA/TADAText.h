#pragma once

// Pure helpers of the TADA voice: prompt-text normalisation, the polyphase resampler, the
// monotonic token-to-frame alignment and the Gray-coded duration bits.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Tensor/Forward.h"

namespace corvane {

/// Straight quotes and dashes, punctuation that reads well, sentence capitals.
std::string normalizePromptText(std::string_view text);

/// Windowed-sinc polyphase resampling of the samples of `audio` (any shape, read flat) to a
/// 1-D array of ceil(target · N / source) samples. Throws TADAError::invalidInput for a rate
/// below 1 and for a ratio whose reduced terms exceed 1000 (its kernel would not fit memory).
tensor::Array resample(const tensor::Array& audio, int from, int to);

struct TADAAlignment {
  std::vector<std::int64_t> positions;  // 1-based aligner frame of each token
  std::vector<std::int32_t> markers;    // one per 50 Hz frame of the audio, 1 at token frames
};

/// The monotonic best path of the tokens (rows of `scores`, [tokens, frames]) over the frames.
/// Throws TADAError::invalidInput when the audio has fewer frames than tokens.
TADAAlignment alignTokens(const tensor::Array& scores, std::int64_t sampleCount, int sampleRate);

/// The integer whose Gray code the signs of `bits` spell, most significant first; 0 for none.
std::int64_t decodeGrayBits(const tensor::Array& bits);

/// The second pass's durations at a speaking rate: rint(x / speed) (half to even), clamped to
/// 0 … classes − 1.
std::vector<std::int64_t> tadaSpeedDurations(const std::vector<std::int64_t>& durations,
                                             float speed, int classes);

/// Output frames between streamed chunks for an interval in seconds: trunc(interval · 50), the
/// product clamped at 2^62 so that any finite interval converts. Throws TADAError::invalidInput
/// "Streaming interval must be positive" unless the interval is positive and finite.
std::int64_t tadaStreamingFrameInterval(double seconds);

}  // namespace corvane
