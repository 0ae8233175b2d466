#include "CorvaneCore/LanguageModel/LanguageModel.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

int THW::product() const {
  long long p = static_cast<long long>(t) * h;
  if (p > std::numeric_limits<int>::max() || p < std::numeric_limits<int>::min())
    throw std::overflow_error("THW product overflows");
  p *= w;
  if (p > std::numeric_limits<int>::max() || p < std::numeric_limits<int>::min())
    throw std::overflow_error("THW product overflows");
  return static_cast<int>(p);
}

std::optional<std::vector<int>> LMInput::Text::sequenceLengths() const {
  if (mask) return tensor::sum(tensor::astype(*mask, tensor::int32), -1).to_vector<int>();
  if (tokens.ndim() == 2) return std::vector<int>(static_cast<std::size_t>(tokens.shape(0)), tokens.shape(1));
  return std::nullopt;
}

int LMInput::Text::cacheSequenceLength() const {
  return tokens.ndim() == 0 ? 0 : tokens.shape(-1);
}

LMInput::Text LMInput::Text::operator[](std::initializer_list<tensor::Index> indices) const {
  Text out{tokens[indices], std::nullopt};
  if (mask) out.mask = (*mask)[indices];
  return out;
}

LMInput::Text LMInput::Text::indexedText(std::initializer_list<tensor::Index> indices) const {
  return Text{tokens[indices], mask};
}

LMOutput LanguageModel::operator()(const LMInput::Text& text, KVCacheList* cache,
                                   const std::optional<LMOutput::State>&) {
  return LMOutput{(*this)(text.tokens, cache), std::nullopt};
}

Array LanguageModel::operator()(const Array&, KVCacheList*) {
  throw std::logic_error("callAsFunction(inputs:cache:) not implemented for " + modelTypeName());
}

KVCacheList LanguageModel::newCache(const std::optional<KVCacheConfiguration>& configuration) {
  if (auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this))
    return corvane::newCache(*provider, configuration);
  throw std::logic_error("newCache(configuration:) not implemented for " + modelTypeName());
}

KVCacheStatus LanguageModel::cacheStatus(const std::optional<KVCacheConfiguration>& configuration) {
  return KVCacheStatus(newCache(configuration), configuration, KVCacheStatus::Phase::planned, std::nullopt);
}

KVCacheList LanguageModel::newCache(const GenerateParameters& parameters) {
  const auto configuration = parameters.resolvedCacheConfiguration();
  KVCacheList caches = newCache(configuration);
  if (configuration) validateKVCacheCompatibility(caches, *configuration);
  return caches;
}

KVCacheStatus LanguageModel::cacheStatus(const GenerateParameters& parameters) {
  return cacheStatus(parameters.resolvedCacheConfiguration());
}

std::vector<std::string> LoRAModel::loraDefaultKeys() {
  std::set<std::string> keys;
  for (tensor::nn::Module* layer : loraLayers())
    for (const auto& [path, module] : layer->named_modules())
      if (!path.empty() && dynamic_cast<tensor::nn::Linear*>(module)) keys.insert(path);
  return {keys.begin(), keys.end()};
}

LoRAModelMetadata LoRAModel::loraMetadata() {
  auto keys = loraDefaultKeys();
  std::sort(keys.begin(), keys.end());
  return {static_cast<int>(loraLayers().size()), keys};
}

PrepareResult LLMModel::prepare(const LMInput& input, KVCacheList& cache,
                                std::optional<LMOutput::State> state,
                                const PrefillParameters& prefill) {
  return chunkedPrefill(*this, input, cache, std::move(state), prefill);
}

PrepareResult chunkedPrefill(LanguageModel& model, const LMInput& input, KVCacheList& cache,
                             std::optional<LMOutput::State> state, const PrefillParameters& prefill) {
  using Chunking = PrefillParameters::Chunking;
  const int step = prefill.stepSize ? std::max(*prefill.stepSize, 1) : PrefillParameters::defaultStepSize;
  const auto total = static_cast<int>(input.text.tokens.size());
  if (total <= step) return PrepareResult::tokens(input.text);

  const auto lengths = input.text.sequenceLengths();
  if (lengths)
    for (auto& c : cache) c->prepare(lengths);
  struct Finalizer {
    KVCacheList& caches;
    bool active;
    ~Finalizer() {
      if (active)
        for (auto& c : caches) c->finalize();
    }
  } finalizer{cache, lengths.has_value()};

  const int reserve = prefill.chunking == Chunking::remainder ? step : 1;
  int processed = 0;
  if (prefill.chunking != Chunking::unchunked) {
    int chunk = step;
    if (prefill.chunking == Chunking::balanced) {
      const int remaining = total - reserve;
      if (step < remaining) {
        const int chunks = (remaining + step - 1) / step;
        chunk = (remaining + chunks - 1) / chunks;
      } else {
        chunk = std::max(remaining, 1);
      }
    }
    KVCacheList* cacheArgument = cache.empty() ? nullptr : &cache;
    while (total - processed > reserve) {
      kestro::checkCancellation();
      const int n = std::min(chunk, total - processed - 1);
      const int end = processed + n;
      LMOutput out = model(input.text[{tensor::new_axis, tensor::Slice(processed, end)}],
                           cacheArgument, state);
      state = out.state;
      tensor::async_eval(innerStateOf(cache));
      if (prefill.progress) prefill.progress(end, total);
      processed = end;
    }
  }
  if (processed > 0) tensor::eval(innerStateOf(cache));
  return PrepareResult::tokens(input.text[{tensor::Slice(processed)}]);
}

WeightMap dropRotaryInverseFrequencies(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    if (it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos)
      it = weights.erase(it);
    else
      ++it;
  }
  return weights;
}

}  // namespace corvane
