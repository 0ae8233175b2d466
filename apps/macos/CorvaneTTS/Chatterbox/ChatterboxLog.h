#pragma once

// The progress lines of the Chatterbox voice on standard output: one flushed line each, numbers
// in the C locale.

#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace corvane {

void chatterboxPrint(const std::string& line);
/// Shortest round-trip form ("0.8", "1.2").
std::string chatterboxFloat(float value);
/// "%.2f".
std::string chatterboxSeconds(double seconds);
/// "[1, 80, 500]".
std::string chatterboxShape(const tensor::Shape& shape);
std::string chatterboxIntegers(const std::vector<int>& values);

}  // namespace corvane
