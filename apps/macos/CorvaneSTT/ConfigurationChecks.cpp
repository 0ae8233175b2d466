#include "CorvaneSTT/ConfigurationChecks.h"

#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

void ConfigurationChecks::reject(const std::string& path, const char* key,
                                 const std::string& why) const {
  throw STTError::invalidInput("Invalid " + family_ +
                               " configuration: " + decoding::childPath(path, key) + " " + why);
}

void ConfigurationChecks::range(const std::string& path, const char* key, int64_t value, int64_t lo,
                                int64_t hi) const {
  if (value < lo || value > hi)
    reject(path, key,
           "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + ", found " +
               std::to_string(value));
}

void ConfigurationChecks::product(const std::string& path, const char* key,
                                  std::initializer_list<int64_t> f, int64_t limit) const {
  // Every factor is range-checked first, so dividing keeps the running product exact.
  int64_t p = 1;
  for (int64_t v : f) {
    if (v != 0 && p > limit / v) reject(path, key, "makes a layer too large");
    p *= v;
  }
}

}  // namespace corvane
