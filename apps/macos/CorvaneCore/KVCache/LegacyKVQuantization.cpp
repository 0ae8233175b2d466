#include "CorvaneCore/KVCache/LegacyKVQuantization.h"

#include "CorvaneCore/Generation/GenerateParameters.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"

namespace corvane {

void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize,
                          int quantizedKVStart, std::optional<std::string> kvScheme) {
  const auto configuration =
      legacyQuantizationRequest(kvBits, kvGroupSize, quantizedKVStart, std::move(kvScheme));
  if (!configuration) return;
  try {
    applyKVCacheConfiguration(cache, *configuration);
  } catch (const KVCacheConfigurationError&) {
    // The legacy entry has no way to report; the caches stay as they were.
  }
}

}  // namespace corvane
