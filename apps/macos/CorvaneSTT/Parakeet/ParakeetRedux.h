#pragma once

// Parakeet Redux checkpoints: a Parakeet TDT recogniser in a Hugging-Face-style layout whose
// encoder projections are stored as packed ternary rows with per-group scales. Its configuration
// and tokenizer become an ordinary raw Parakeet configuration; its weights become NeMo names with
// 2-bit affine quantized projections.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "Tensor/Array.h"

namespace corvane {

/// A JSON key as a field name: "ternary_modules" -> "ternaryModules".
std::string reduxFieldName(std::string_view key);

struct ParakeetReduxConfig {
  struct Encoder {
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t numMelBins = 0;
    std::int64_t convKernelSize = 0;
    std::int64_t subsamplingFactor = 0;
    std::int64_t subsamplingConvChannels = 0;
    std::int64_t subsamplingConvKernelSize = 0;
    std::int64_t subsamplingConvStride = 0;
    std::int64_t maxPositionEmbeddings = 0;
    std::string hiddenAct;
    std::optional<bool> attentionBias;
    std::optional<bool> convolutionBias;
    std::optional<bool> scaleInput;
  };

  struct Tokenizer {
    struct AddedToken {
      std::string content;
      std::int64_t id = 0;
    };
    /// Token text -> id, as the file lists them.
    std::vector<std::pair<std::string, std::int64_t>> vocab;
    std::vector<AddedToken> addedTokens;
    static Tokenizer decode(const nlohmann::json& object);
  };

  struct Manifest {
    struct Quant {
      std::string mode;
      std::int64_t groupSize = 0;
    };
    struct Packing {
      std::int64_t base = 0;
      std::int64_t elementsPerByte = 0;
      std::int64_t codeOffset = 0;
    };
    struct Entry {
      std::string name;
      std::int64_t inFeatures = 0;
      std::int64_t outFeatures = 0;
      std::int64_t groupSize = 0;
      bool hasBias = false;
      bool asConv1D = false;
    };
    std::string format;
    std::string names;
    Quant quant;
    Packing packing;
    std::vector<Entry> quantizedModules;
    static Manifest decode(const nlohmann::json& object);
  };

  std::string modelType;
  std::optional<std::string> reduxWeightFormat;
  Encoder encoderConfig;
  std::int64_t decoderHiddenSize = 0;
  std::int64_t numDecoderLayers = 0;
  std::string hiddenAct;
  std::int64_t blankTokenId = 0;
  std::int64_t vocabSize = 0;
  std::vector<std::int64_t> durations;
  std::int64_t maxSymbolsPerStep = 0;
  std::int64_t ternaryGroupSize = 0;
  std::vector<std::string> ternaryModules;

  /// Decodes "config.json"; STTError for a weight format outside supportedReduxWeightFormats.
  static ParakeetReduxConfig decode(const std::string& configData);
  /// The same model as a NeMo TDT configuration, after the configuration and tokenizer checks.
  ParakeetRawConfig makeRawConfig(const std::filesystem::path& tokenizerURL) const;
  /// The weight format, "tivrel-ternary-v2" when the file names none.
  std::string weightFormat() const;

  /// Checks "ternary.json" of the folder against this configuration (ternary format only).
  void validateTernaryManifest(const std::filesystem::path& directory) const;
  /// NeMo path of each block's eleven projections -> [out, in].
  std::map<std::string, std::array<std::int64_t, 2>> expectedProjectionShapes() const;
  /// Checkpoint tensors in NeMo names, ternary rows unpacked to 2-bit codes.
  std::map<std::string, tensor::Array> convertWeights(const std::map<std::string, tensor::Array>& weights) const;
};

inline constexpr std::array<std::string_view, 2> supportedReduxWeightFormats = {"mlx-2bit", "tivrel-ternary-v2"};

/// A Hugging Face Parakeet tensor name in the NeMo layout; NeMo names pass unchanged.
std::string reduxToNemoName(const std::string& name);

/// Base-3 rows uint8 [out, ceil(in / 5)] -> 2-bit codes uint32 [out, in / 16].
tensor::Array unpackReduxTernaryRows(const tensor::Array& qweight, std::int64_t inFeatures);

}  // namespace corvane
