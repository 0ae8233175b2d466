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
struct TADAGenerationOptions;

struct TADAReference {
  std::string text;                     // the normalised transcript
  std::vector<std::int64_t> tokens;     // its ids, without special tokens
  std::vector<std::int64_t> positions;  // 1-based 50 Hz frame of each token, increasing
  tensor::Array features;               // [1, tokens, acousticDim], normalised latents
};

/// The token and conditioning arrays of one request (the chat prefix, the reference, the text).
struct TADAPrompt {
  std::vector<std::int64_t> ids;            // text-token id per position
  std::optional<tensor::Array> features;    // teacher-forced latents [1, featureCount, D]
  std::vector<std::int32_t> masks;          // acoustic mask per feature frame
  std::vector<std::int64_t> before, after;  // time classes per feature frame
  std::int64_t featureCount = 0;
  std::int64_t skip = 0;                    // first collected frame that belongs to the output
};

/// Throws TADAError::invalidInput naming the field unless a caller's reference has one
/// position per token, positions from 1 upwards, features [1, tokens, acousticDim] and token ids
/// inside the vocabulary.
void tadaCheckReference(const TADAReference& reference, const TADAConfiguration& configuration);

/// Lays out a request: `prefix` is the chat prefix (P ids), `text` the ids of the text to speak.
/// The reference tokens inside the teacher-forced region become the pad; the last
/// transitionSteps of them stay readable. The reference is checked first.
TADAPrompt tadaLayOutPrompt(const std::vector<std::int64_t>& prefix, const TADAReference& reference,
                            const std::vector<std::int64_t>& text,
                            const TADAGenerationOptions& options,
                            const TADAConfiguration& configuration);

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
