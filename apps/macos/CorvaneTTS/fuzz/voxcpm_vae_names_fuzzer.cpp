// libFuzzer main for the tensor names of an audio-VAE checkpoint: one name per input line, each
// with a small tensor whose shape the line picks. Renaming and sanitising any names ends cleanly,
// and weight-norm pairs of any shapes either fuse or are refused by the array library.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "CorvaneTTS/VoxAudioVAE/VoxAudioVAE.h"
#include "Tensor/Tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* vae = new corvane::VoxAudioVAE(
      [] {
        corvane::VoxCPM2AudioVAEConfig c;
        c.encoderDim = 2;
        c.encoderRates = {2};
        c.latentDim = 2;
        c.decoderDim = 4;
        c.decoderRates = {2};
        c.srBinBoundaries = std::vector<int>{20000};
        return c;
      }(),
      false);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, tensor::Array> weights;
  std::size_t start = 0;
  while (start <= text.size() && weights.size() < 32) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string name = text.substr(start, end - start);
    const unsigned pick = name.empty() ? 0u : static_cast<unsigned char>(name.back()) % 4u;
    const tensor::Shape shapes[] = {{2, 1, 1}, {2, 2, 3}, {4, 3, 2}, {1}};
    weights.insert_or_assign(name, tensor::ones(shapes[pick]));
    if (vae->renameSequentialKeys(name).empty() && !name.empty()) std::abort();
    start = end + 1;
  }
  try {
    const auto out = vae->sanitize(weights);
    if (out.size() > weights.size()) std::abort();
  } catch (const std::invalid_argument&) {
    // A weight-norm pair whose shapes do not fit each other.
  }
  return 0;
}
