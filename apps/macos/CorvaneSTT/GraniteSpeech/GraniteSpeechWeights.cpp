#include "CorvaneSTT/GraniteSpeech/GraniteSpeechWeights.h"

#include "Tensor/Tensor.h"

namespace corvane {

namespace {

bool has(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::map<std::string, tensor::Array> sanitizeGraniteSpeechWeights(
    const std::map<std::string, tensor::Array>& weights) {
  std::map<std::string, tensor::Array> out;
  for (const auto& [name, value] : weights) {
    if (has(name, "num_batches_tracked") || name == "weight" || name == "bias") continue;
    tensor::Array array = value;
    const bool depth = has(name, "depth_conv");
    if ((depth || has(name, "up_conv") || has(name, "down_conv")) && has(name, "weight") &&
        value.ndim() == 3 && value.shape(depth ? 1 : 2) == 1)
      array = tensor::transpose(value, {0, 2, 1});
    std::string key = name;
    replaceAll(key, "language_model.model.model.", "language_model.model.");
    out.insert_or_assign(key, array);
  }
  return out;
}

}  // namespace corvane
