// libFuzzer main for the voice files of Kokoro ("voices/<name>.safetensors") and Kitten
// ("voices.safetensors"): any bytes are refused cleanly or give voice tables of [rows, 256]
// float32 style rows. The ".npz" alternative goes through the NumPy reader, fuzzed on its own.
#include <cstdint>
#include <cstdlib>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Kokoro/KokoroKittenLayers.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace {

void check(const std::map<std::string, tensor::Array>& arrays) {
  for (const auto& [name, array] : arrays) {
    try {
      const tensor::Array rows = corvane::voiceRows(array.astype(tensor::Dtype::Float32), name);
      if (rows.ndim() != 2 || rows.shape(1) != 256 || rows.shape(0) < 1) std::abort();
    } catch (const corvane::AudioGenerationError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    check(tensor::load_safetensors_bytes(data, size).arrays);
  } catch (const std::exception&) {
  }
  return 0;
}
