#pragma once

// The OuteTTS speaker profile: the reference speaker's words, each with its duration, three
// coarse acoustic features and the two-codebook codec codes of its audio; its JSON file; and the
// signal routines that building a profile needs (BS.1770 loudness and feature extraction).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Tensor/Array.h"

namespace corvane {

struct OuteTTSFeatures {
  std::int64_t energy = 0;
  std::int64_t spectralCentroid = 0;
  std::int64_t pitch = 0;
  bool operator==(const OuteTTSFeatures&) const = default;
};

struct OuteTTSSpeaker {
  struct Word {
    std::string word;
    double duration = 0;
    std::vector<std::int64_t> c1;
    std::vector<std::int64_t> c2;
    OuteTTSFeatures features;
    bool operator==(const Word&) const = default;
  };

  std::string text;
  std::vector<Word> words;
  std::optional<OuteTTSFeatures> globalFeatures;
  bool operator==(const OuteTTSSpeaker&) const = default;

  /// Throws AudioGenerationError.invalidInput on the first broken rule.
  void validate() const;
  /// Reads, decodes and validates; file and decoding errors pass through.
  static OuteTTSSpeaker load(const std::filesystem::path& file);
  /// Validates, then writes the compact JSON atomically.
  void save(const std::filesystem::path& file) const;

  /// The JSON object; every key but "global_features" (missing or null) is required, and
  /// integer fields must hold whole numbers. Throws DecodingError naming the key.
  static OuteTTSSpeaker decode(const nlohmann::json& json);
  /// Compact, in field order; "global_features" left out when absent.
  std::string encode() const;
};

/// A word of the reference transcript with its time span in seconds.
struct OuteTTSAlignedWord {
  OuteTTSAlignedWord(std::string word, double start, double end)
      : word(std::move(word)), start(start), end(end) {}
  const std::string word;
  const double start;
  const double end;
};

/// The samples scaled to -18 LUFS (BS.1770 K-weighting and gating) under a -1 dBFS peak, 1-D
/// float32; unchanged when no block passes the gates. Empty or nonfinite audio throws
/// AudioGenerationError.audioDecodingFailed.
tensor::Array normalizeLoudness(const tensor::Array& audio, int sampleRate);
/// Energy, spectral centroid and mean voiced pitch of a stretch of audio, in 0...100 (energy
/// unclamped).
OuteTTSFeatures extractFeatures(const tensor::Array& audio, int sampleRate);

}  // namespace corvane
