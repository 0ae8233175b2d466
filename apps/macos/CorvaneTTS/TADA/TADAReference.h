#pragma once

// The voice of a reference recording as TADA conditions on it, and the two codec-side steps
// around generation: encoding a recording into per-token latents and decoding collected frames.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

class TADAAligner;
class TADACodecDecoder;
class TADACodecEncoder;
struct TADAConfiguration;

struct TADAReference {
  std::string text;                     // the normalised transcript
  std::vector<std::int64_t> tokens;     // its ids, without special tokens
  std::vector<std::int64_t> positions;  // 1-based 50 Hz frame of each token, increasing
  tensor::Array features;               // [1, tokens, acousticDim], normalised latents
};

/// Reference encoding after tokenisation: checks the audio, resamples it to the codec rate and
/// to 16 kHz, aligns the tokens to the aligner's frames, encodes the codec-rate audio with the
/// token markers and keeps the normalised latent at each token's frame (jittered by 0.5 · N(0, 1)
/// when `sample`, from `seed` or fresh entropy). Throws TADAError for unusable audio or tokens.
TADAReference tadaEncodeReferenceTokens(TADACodecEncoder& encoder, TADAAligner& aligner,
                                        const TADAConfiguration& configuration,
                                        const tensor::Array& audio, std::string text,
                                        std::vector<std::int64_t> tokens, int sampleRate,
                                        bool sample, std::optional<std::uint64_t> seed);

/// Spreads the frames over their durations (a frame of duration d follows d − 1 silent rows),
/// de-normalises them, decodes them with the codec and drops the audio before frame `skip`.
/// `durations` holds one entry per frame and one more for the trailing silence. Throws
/// TADAError::missingComponent "No acoustic frames generated" without a decoder or frames.
tensor::Array tadaDecodeFrames(TADACodecDecoder* decoder, const TADAConfiguration& configuration,
                               const std::vector<tensor::Array>& frames,
                               const std::vector<std::int64_t>& durations, std::int64_t skip);

}  // namespace corvane
