#pragma once

// The BiCodec's sizes: the configuration document (required members, a built-in default) and
// the fixed sizes of the speaker encoder's trunk and perceiver and of wav2vec2, kept as records
// so that reduced models can be built through the real constructors.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct BiCodecConfiguration {
  struct MelParams {
    int sampleRate = 0;
    bool operator==(const MelParams&) const = default;
  };
  struct VocosBackbone {
    int inputChannels = 0;
    int vocosDim = 0;
    int vocosIntermediateDim = 0;
    int vocosNumLayers = 0;
    int outChannels = 0;
    std::optional<int> conditionDim;
    std::optional<std::vector<int>> sampleRatios;
    std::optional<bool> useTanhAtFinal;
    bool operator==(const VocosBackbone&) const = default;
  };
  struct WaveGenerator {
    int inputChannel = 0;
    int channels = 0;
    std::vector<int> rates;
    std::vector<int> kernelSizes;
    bool operator==(const WaveGenerator&) const = default;
  };
  struct Quantizer {
    int inputDim = 0;
    int codebookSize = 0;
    int codebookDim = 0;
    bool operator==(const Quantizer&) const = default;
  };
  struct SpeakerEncoder {
    std::optional<int> inputDim;
    int outDim = 0;
    int latentDim = 0;
    int tokenNum = 0;
    std::vector<int> fsqLevels;
    bool operator==(const SpeakerEncoder&) const = default;
  };

  MelParams melParams;
  std::optional<VocosBackbone> encoder;
  WaveGenerator decoder;
  Quantizer quantizer;
  SpeakerEncoder speakerEncoder;
  VocosBackbone prenet;

  bool operator==(const BiCodecConfiguration&) const = default;

  /// Throws DecodingError for a missing required key, null in one, or a mistyped value.
  static BiCodecConfiguration decode(const nlohmann::json& object);
  /// Every field under its key in field order; nil optionals (and a nil encoder) left out.
  nlohmann::ordered_json encode() const;
  /// The document the Spark loader always uses.
  static const char* builtInDocument();
  static BiCodecConfiguration builtIn();
};

/// The speaker encoder's fixed sizes.
struct SparkSpeakerEncoderSizes {
  int channels = 512;
  int scale = 8;
  int seBottleneck = 128;
  int contextDim = 1536;
  int perceiverDepth = 2;
  int perceiverHeads = 8;
  int perceiverDimHead = 64;
  int perceiverFFMult = 4;
};

/// wav2vec2's fixed sizes (the XLSR-53 large layout).
struct SparkWav2Vec2Sizes {
  struct ConvLayer {
    int kernel;
    int stride;
  };
  int convChannels = 512;
  std::vector<ConvLayer> convLayers{{10, 5}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {2, 2}, {2, 2}};
  int hidden = 1024;
  int layers = 24;
  int heads = 16;
  int intermediate = 4096;
  int posKernel = 128;
  int posGroups = 16;
  std::vector<int> mixedLayers{11, 14, 16};

  /// The fewest samples that give one frame.
  int minimumSamples() const;
};

}  // namespace corvane
