#pragma once

// The Chatterbox voice encoder: a 16 kHz mel front end, three LSTM layers and a projection to a
// unit-length speaker embedding, averaged over overlapping partial windows.

#include <map>
#include <string>
#include <vector>

#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"
#include "Tensor/NN/NN.h"

namespace corvane {

/// [numMels, F] for a waveform [N], [B, numMels, F] for [B, N].
tensor::Array voiceEncoderMelSpectrogram(const tensor::Array& wav,
                                         const VoiceEncoderConfiguration& hp, bool isTurbo);

class VoiceEncoder : public tensor::nn::Module {
 public:
  explicit VoiceEncoder(const VoiceEncoderConfiguration& hp);
  /// Checkpoint keys (without "ve.") to the module's: the LSTM layers' keys renamed and their
  /// two biases summed; a converted checkpoint passes untouched.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// mels [B, T, numMels] -> unit-length embeddings [B, speakerEmbedSize].
  tensor::Array operator()(const tensor::Array& mels);
  /// The mean of the partial windows' embeddings per row, normalised again. Refuses (invalid
  /// input) lengths that do not match the rows, a length below 1, and an overlap whose step is
  /// not a finite integer of at least 1.
  tensor::Array inference(const tensor::Array& mels, const std::vector<int>& melLens,
                          float overlap, float minCoverage);

  VoiceEncoderConfiguration hp;
  tensor::nn::Child<tensor::nn::LSTM> lstm1, lstm2, lstm3;
  tensor::nn::Child<tensor::nn::Linear> proj;
  tensor::Array similarityWeight, similarityBias;
};

}  // namespace corvane
