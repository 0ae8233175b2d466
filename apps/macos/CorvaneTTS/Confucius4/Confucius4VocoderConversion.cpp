#include <set>

#include "CorvaneCodecs/BigVGAN/BigVGAN.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Confucius4/Confucius4Validation.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

[[noreturn]] void refuseVocoder(const std::string& message) {
  throw AudioGenerationError::invalidInput(message);
}

bool vocoderKeyEndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string vocoderReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

Confucius4Tensors convertVocoderWeights(const Confucius4Tensors& checkpoint,
                                        const BigVGAN& vocoder) {
  const auto filters = vocoder.filterKeys();
  const std::set<std::string> designed(filters.begin(), filters.end());
  Confucius4Tensors out;
  for (const auto& [key, current] : vocoder.parameters()) {
    std::string c = vocoderReplaceAll(key, "activationPost.", "activation_post.");
    c = vocoderReplaceAll(c, "convPre.", "conv_pre.");
    c = vocoderReplaceAll(c, "convPost.", "conv_post.");
    if (c.rfind("ups.", 0) == 0) c = vocoderReplaceAll(c, ".conv.", ".0.");
    const bool ups = key.rfind("ups.", 0) == 0;
    Array value;
    if (vocoderKeyEndsWith(key, "weight_v") || vocoderKeyEndsWith(key, "weight_g")) {
      const std::string s = c.substr(0, c.size() - 8) + "weight";
      const auto it = checkpoint.find(s);
      if (it == checkpoint.end() || it->second.ndim() != 3) {
        refuseVocoder("Missing Confucius4 vocoder " + s);
      }
      const Array v = tensor::transpose(it->second, ups ? std::vector<int>{1, 2, 0}
                                                        : std::vector<int>{0, 2, 1});
      if (vocoderKeyEndsWith(key, "weight_v")) {
        value = v;
      } else {
        value = tensor::sqrt(tensor::sum(v * v, ups ? std::vector<int>{0, 1} : std::vector<int>{1, 2},
                                         true));
      }
    } else {
      const auto it = checkpoint.find(c);
      if (it == checkpoint.end()) {
        if (designed.count(key)) {
          out.emplace(key, current);  // a designed filter keeps its taps
          continue;
        }
        refuseVocoder("Missing Confucius4 vocoder " + key);
      }
      value = it->second;
      if (value.shape() != current.shape() && value.size() == current.size()) {
        value = value.reshape(current.shape());
      }
    }
    if (value.shape() != current.shape()) refuseVocoder("Invalid Confucius4 vocoder shape for " + key);
    out.emplace(key, value);
  }
  return out;
}

}  // namespace corvane
