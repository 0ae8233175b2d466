// libFuzzer main for speaker-encoder checkpoints: any safetensors file, renamed from the
// reference CAM++ naming or from the ONNX export of the Ming CAM++, loads or is refused with a
// reader or update error, never crashes.
#include <cstdint>
#include <memory>

#include "CorvaneCodecs/SpeakerEncoders/CAMPPlus.h"
#include "CorvaneCodecs/SpeakerEncoders/MingCAMPPlus.h"
#include "Tensor/Safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, tensor::Array> weights;
  try {
    weights = tensor::load_safetensors_bytes(data, size).arrays;
  } catch (const tensor::SafetensorsError&) {
    return 0;
  }
  // Built once: a failed update may leave the models half-loaded, which the next input ignores.
  static const auto campplus = std::make_shared<corvane::CAMPPlus>(16, 12, 8, 2, 16, 4, "batchnorm-relu", true);
  static const auto ming = std::make_shared<corvane::MingCAMPPlus>();
  try {
    campplus->update(corvane::CAMPPlus::sanitize(weights, *campplus), tensor::nn::Verify::All);
  } catch (const tensor::nn::UpdateError&) {
  } catch (const std::invalid_argument&) {
  }
  try {
    ming->update(corvane::MingCAMPPlus::sanitize(weights), tensor::nn::Verify::All);
  } catch (const tensor::nn::UpdateError&) {
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
