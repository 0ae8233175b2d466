#pragma once

// The text side of a PocketTTS voice: its SentencePiece tokenizer and the small modules that turn
// token ids, a speaker count and a continuous value into vectors of the flow model's width.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "Tensor/NN/Linear.h"

namespace corvane {

/// The token ids of one text, int32 [1, T].
struct TokenizedText {
  tensor::Array tokens;
};

/// A file name from a configuration that stays inside its folder: relative, no empty, "." or ".."
/// component, no backslash or NUL.
bool isSafeRelativePath(const std::string& path);

class PocketTTSSentencePieceTokenizer {
 public:
  /// Candidates `tokenizerPath`, "tokenizer.model", "tokenizer.json"; the first existing one is
  /// read and parsed (".json" as a JSON description). Unsafe or "://" candidates are skipped.
  /// Throws "PocketTTSConditioners" 1 when none exists, 2 when the vocabulary is not `nBins`.
  PocketTTSSentencePieceTokenizer(int nBins, const std::filesystem::path& modelFolder,
                                  const std::optional<std::string>& tokenizerPath);
  TokenizedText operator()(const std::string& text);
  std::vector<int> encode(const std::string& text);

  SentencePieceTokenizer tokenizer;
};

class LUTConditioner : public tensor::nn::Module {
 public:
  LUTConditioner(int nBins, const std::filesystem::path& modelFolder, int dim, int outputDim,
                 const std::optional<std::string>& tokenizerPath);
  TokenizedText prepare(const std::string& text) { return (*tokenizer)(text); }
  /// [1, T] ids -> [1, T, outputDim].
  tensor::Array operator()(const TokenizedText& text);

  std::shared_ptr<PocketTTSSentencePieceTokenizer> tokenizer;
  int dim;
  int outputDim;
  tensor::nn::Child<tensor::nn::Embedding> embed;
  tensor::nn::Child<tensor::nn::Linear> output_proj;
};

class SpeakerCountConditioner : public tensor::nn::Module {
 public:
  SpeakerCountConditioner(int nBins, int dim, int outputDim);
  tensor::Array operator()(const tensor::Array& ids);

  tensor::nn::Child<tensor::nn::Embedding> embed;
  tensor::nn::Child<tensor::nn::Linear> output_proj;
};

class ContinuousConditioner : public tensor::nn::Module {
 public:
  /// `dim` must be even and at least 4 (the loader checks).
  ContinuousConditioner(int dim, int outputDim, float scaleFactor, float maxPeriod);
  /// Values -> [..., outputDim]: cosines then sines of value · scale · freqs, projected.
  tensor::Array operator()(const tensor::Array& x);

  float scaleFactor;
  tensor::Array _freqs;
  tensor::nn::Child<tensor::nn::Linear> output_proj;
};

}  // namespace corvane
