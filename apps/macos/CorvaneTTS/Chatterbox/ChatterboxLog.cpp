#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"

#include <charconv>
#include <cstdio>

namespace corvane {

void chatterboxPrint(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string chatterboxFloat(float value) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

std::string chatterboxSeconds(double seconds) {
  // to_chars with a precision is locale-independent, unlike printf.
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 2);
  return std::string(buffer, r.ptr);
}

std::string chatterboxShape(const tensor::Shape& shape) {
  std::vector<int> dims(shape.begin(), shape.end());
  return chatterboxIntegers(dims);
}

std::string chatterboxIntegers(const std::vector<int>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(values[i]);
  }
  return s + "]";
}

}  // namespace corvane
