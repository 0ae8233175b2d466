#pragma once

// The Spark audio codec: speech to semantic ids (wav2vec2 features through the feature encoder
// and the factorized quantizer) and global ids (mel frames through the speaker encoder), and
// both back to 16 kHz speech through the prenet and the wave generator.

#include <map>
#include <string>

#include "CorvaneTTS/Spark/SparkConfiguration.h"
#include "CorvaneTTS/Spark/SparkFeatureCoders.h"
#include "CorvaneTTS/Spark/SparkSpeakerEncoder.h"
#include "CorvaneTTS/Spark/SparkWaveGenerator.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class SparkBiCodec : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument naming both widths when the sections disagree on a width the
  /// data passes between them, and for sizes a module refuses.
  explicit SparkBiCodec(const BiCodecConfiguration& configuration,
                        const SparkSpeakerEncoderSizes& speakerSizes = {});

  /// wav2vec2 features [B, T, encoder input] -> semantic ids [B, T].
  tensor::Array tokenizeSemantic(const tensor::Array& features);
  /// Mels [B, frames, mels] -> global ids [B, 1, tokenNum].
  tensor::Array tokenizeGlobal(const tensor::Array& mels);
  /// Semantic ids [B, T] and global ids [B, tokenNum] -> waveform, every length-1 axis removed.
  tensor::Array detokenize(const tensor::Array& semanticTokens, const tensor::Array& globalTokens);
  /// Checkpoint entries under the codec's keys: stray entries dropped, perceiver layers renamed,
  /// three-axis values transposed to the parameter's layout where the shapes say so.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights) const;

  int codebookSize, globalCodebookSize, tokenNum;
  tensor::nn::Child<SparkFeatEncoder> encoder;
  tensor::nn::Child<SparkFactorizedVectorQuantize> quantizer;
  tensor::nn::Child<SparkSpeakerEncoder> speakerEncoder;
  tensor::nn::Child<SparkFeatDecoder> prenet;
  tensor::nn::Child<SparkWaveGenerator> decoder;
};

/// The signal with p samples reflected at each end (the edge sample not repeated), zeros where
/// the reflection runs out.
tensor::Array sparkReflectPad(const tensor::Array& signal, int padding);

}  // namespace corvane
