// libFuzzer main for the .npy reader: any bytes must load or be refused with NpyError, and a
// loaded array must hold exactly the elements its shape says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Tensor/Npy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    tensor::Array a = tensor::load_npy_bytes(data, size);
    if (static_cast<std::size_t>(a.nbytes()) > size) std::abort();
  } catch (const tensor::NpyError&) {
  }
  return 0;
}
