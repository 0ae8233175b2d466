#pragma once

// Stateless decoding operations shared by the NeMo recognisers, and the CTC output head.

#include <cstdint>
#include <vector>

#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "Tensor/NN/Conv.h"
#include "Tensor/NN/Module.h"

namespace corvane {

struct NemoDecodingLogic {
  struct CTCSpan {
    int64_t token;
    int64_t startFrame;
    int64_t endFrame;  // one past the run's last frame
    bool operator==(const CTCSpan&) const = default;
  };

  /// Runs of one non-blank id become spans; blanks separate repeats and never appear.
  static std::vector<CTCSpan> ctcSpans(const std::vector<int64_t>& frameIDs, int64_t blankID);
};

/// The CTC head: a kernel-1 convolution to C + 1 scores (C classes and the blank), divided by a
/// temperature and normalised to log-probabilities.
class ParakeetConvASRDecoder : public tensor::nn::Module {
 public:
  ParakeetConvASRDecoder(const ParakeetConvASRDecoderConfig& config, float temperature);
  /// Encoder frames [B, T, featIn] -> log-probabilities [B, T, C + 1].
  tensor::Array logProbabilities(const tensor::Array& frames);

  tensor::nn::Child<tensor::nn::Conv1d> decoder;
  float temperature;
};

}  // namespace corvane
