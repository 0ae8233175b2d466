#include <random>

#include "Tensor/Random.h"

namespace tensor::random {

namespace {

uint64_t entropy_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

RandomState::RandomState() : key_(key(entropy_seed())) {}

RandomState::RandomState(uint64_t seed) : key_(key(seed)) {}

Array RandomState::next() {
  std::lock_guard lock(mutex_);
  auto [state, k] = split(key_);
  key_ = state;
  return k;
}

}  // namespace tensor::random
