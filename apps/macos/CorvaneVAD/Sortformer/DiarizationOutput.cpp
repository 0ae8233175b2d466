#include "CorvaneVAD/Sortformer/DiarizationOutput.h"

#include <charconv>

#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

DiarizationOutput::DiarizationOutput(std::vector<DiarizationSegment> segments_,
                                     std::optional<tensor::Array> speakerProbs_, std::int64_t numSpeakers_,
                                     double totalTime_)
    : segments(std::move(segments_)), numSpeakers(numSpeakers_), totalTime(totalTime_) {
  if (speakerProbs_) {
    speakerProbs = tensor::contiguous(*speakerProbs_);
    tensor::eval(*speakerProbs);
  }
}

namespace {

// "%.3f" without the locale.
std::string threeDecimals(float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string DiarizationOutput::text() const {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    const DiarizationSegment& s = segments[i];
    if (i) out += '\n';
    out += "SPEAKER audio 1 " + threeDecimals(s.start) + " " + threeDecimals(s.end - s.start) +
           " <NA> <NA> speaker_" + std::to_string(s.speaker) + " <NA> <NA>";
  }
  return out;
}

}  // namespace corvane
