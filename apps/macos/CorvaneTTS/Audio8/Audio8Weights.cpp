#include "CorvaneTTS/Audio8/Audio8Weights.h"

#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane::audio8 {

std::pair<std::string, tensor::Array> sanitizeWeightKey(const std::string& key,
                                                        const tensor::Array& array) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t dot = key.find('.', start);
    const std::size_t end = dot == std::string::npos ? key.size() : dot;
    if (end > start) parts.push_back(key.substr(start, end - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() >= 5 && parts[0] == "codec" && parts[1] == "quantizer" &&
      (parts[2] == "downsample" || parts[2] == "upsample")) {
    parts.insert(parts.begin() + 4, "layers");
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "." : "") + parts[i];

  const std::string slow = "model.slow.", suffix = "conv1d.weight";
  const bool slowKernel = joined.rfind(slow, 0) == 0 && joined.size() >= suffix.size() &&
                          joined.compare(joined.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (slowKernel && array.ndim() == 3 && array.shape(1) == 1 && array.shape(2) > 1)
    return {joined, tensor::transpose(array, {0, 2, 1})};
  return {joined, array};
}

std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights) {
  std::map<std::string, tensor::Array> out;
  for (const auto& [key, array] : weights) {
    auto [name, value] = sanitizeWeightKey(key, array);
    // Keys such as "a..b" and "a.b" land on one name; keeping either would silently lose
    // the other tensor.
    if (!out.emplace(name, value).second)
      throw AudioGenerationError::invalidInput("Duplicate Audio8 weight: " + name);
  }
  return out;
}

}  // namespace corvane::audio8
