#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestro {

// Fills `out` from the operating system's cryptographic source (getrandom). Blocks only until
// the kernel's pool is initialised; failure to get randomness is not survivable and aborts.
void randomBytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> randomBytes(std::size_t count);

}  // namespace kestro
