#pragma once

#include <memory>

#include "CorvaneCore/KVCache/KVCacheConfiguration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "Tensor/Tensor.h"

namespace corvane::kvtest {

using Error = KVCacheConfigurationError;
using Policy = KVCacheConfiguration::CompatibilityPolicy;
using Strategy = KVCacheConfiguration::Strategy;
using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;

inline KVCacheConfiguration configuration(Strategy strategy, Policy policy = Policy::allowPartial) {
  KVCacheConfiguration c;
  c.strategy = strategy;
  c.compatibility = policy;
  return c;
}

// A simple cache holding `tokens` positions of the given head dimension, every value `fill`.
inline std::shared_ptr<KVCacheSimple> filledSimple(int tokens, int headDim, float fill) {
  auto c = std::make_shared<KVCacheSimple>();
  if (tokens) {
    const tensor::Shape shape{1, 1, tokens, headDim};
    c->update(tensor::full(shape, tensor::Array(fill), tensor::Dtype::Float32),
              tensor::full(shape, tensor::Array(fill), tensor::Dtype::Float32));
  }
  return c;
}

}  // namespace corvane::kvtest
