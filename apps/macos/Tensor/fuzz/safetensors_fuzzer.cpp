// libFuzzer main for the safetensors reader, from memory and through the file path: any bytes
// must load or be refused with SafetensorsError.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Tensor/Safetensors.h"

namespace {

void loadBoth(const std::uint8_t* data, std::size_t size) {
  try {
    (void)tensor::load_safetensors_bytes(data, size);
  } catch (const tensor::SafetensorsError&) {
  }
  static const std::string path = "/tmp/safetensors_fuzz." + std::to_string(getpid());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
      (void)tensor::load_safetensors(path);
    } catch (const tensor::SafetensorsError&) {
    }
    std::remove(path.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  loadBoth(data, size);
  return 0;
}
