#include "CorvaneSTT/Parakeet/NemoDecodingLogic.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"

namespace corvane {

std::vector<NemoDecodingLogic::CTCSpan> NemoDecodingLogic::ctcSpans(
    const std::vector<int64_t>& ids, int64_t blankID) {
  std::vector<CTCSpan> spans;
  std::optional<int64_t> current;
  int64_t start = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const int64_t x = ids[i];
    const auto frame = static_cast<int64_t>(i);
    if (x == blankID) {
      if (current) spans.push_back({*current, start, frame});
      current.reset();
    } else if (current && *current == x) {
      continue;
    } else {
      if (current) spans.push_back({*current, start, frame});
      current = x;
      start = frame;
    }
  }
  if (current) {
    // The open run reaches its last non-blank frame, which is the last frame.
    int64_t end = static_cast<int64_t>(ids.size());
    while (end > start && ids[static_cast<size_t>(end - 1)] == blankID) --end;
    spans.push_back({*current, start, end});
  }
  return spans;
}

ParakeetConvASRDecoder::ParakeetConvASRDecoder(const ParakeetConvASRDecoderConfig& config,
                                               float temperature_)
    : temperature(temperature_) {
  if (!config.featIn) {
    std::fprintf(stderr, "ParakeetConvASRDecoder requires featIn to be resolved before initialization\n");
    std::abort();
  }
  const int64_t classes = config.numClasses > 0 ? config.numClasses
                                                : static_cast<int64_t>(config.vocabulary.size());
  decoder = tensor::nn::make<tensor::nn::Conv1d>(static_cast<int>(*config.featIn),
                                                 static_cast<int>(classes + 1), 1);
  register_module("decoder_layers", decoder);
}

tensor::Array ParakeetConvASRDecoder::logProbabilities(const tensor::Array& frames) {
  const tensor::Array logits = decoder(frames) / tensor::Array(temperature);
  return logits - tensor::logsumexp(logits, -1, true);
}

}  // namespace corvane
