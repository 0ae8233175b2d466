#include "CorvaneTTS/Audio8/Audio8Generation.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

constexpr float audio8NegativeInfinity = -std::numeric_limits<float>::infinity();

int audio8Value(const Array& a) {
  return tensor::contiguous(tensor::astype(tensor::reshape(a, {-1}), tensor::int32)).data<int>()[0];
}

Array audio8Row(const Array& keys, int i) {
  return tensor::reshape(tensor::slice(keys, {i, 0}, {i + 1, 2}), {2});
}

std::uint64_t audio8SystemSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Array maskSlowLogits(const Array& logits, const Audio8Config& c) {
  if (c.usesFalconSlow()) return logits;
  const int W = logits.shape(-1);
  const Array ids = tensor::arange(0, W);
  const Array keep = tensor::logical_or(
      tensor::logical_and(tensor::greater_equal(ids, Array(static_cast<int>(c.semanticBeginID))),
                          tensor::less_equal(ids, Array(static_cast<int>(c.semanticEndID)))),
      tensor::equal(ids, Array(static_cast<int>(c.eosTokenID))));
  return tensor::where(keep, logits, Array(audio8NegativeInfinity));
}

Array filterLogits(const Array& logits, int topK, float topP, float temperature) {
  const int W = logits.shape(-1);
  const Array order = tensor::argsort(-logits, -1);
  const Array sorted = tensor::take_along_axis(logits, order, -1);
  const Array running = tensor::cumsum(tensor::softmax(sorted, -1, true), -1);
  const Array rank = tensor::arange(0, W);
  const int k = std::max(1, std::min(W, topK));
  const Array removeSorted = tensor::logical_and(
      tensor::logical_or(tensor::greater(running, Array(topP)),
                         tensor::greater_equal(rank, Array(k))),
      tensor::greater(rank, Array(0)));
  const Array remove = tensor::put_along_axis(tensor::zeros(logits.shape(), tensor::bool_), order,
                                              removeSorted, -1);
  const Array kept = tensor::where(remove, Array(audio8NegativeInfinity), logits);
  return kept / Array(std::max(temperature, 1e-5f));
}

Array drawSample(const Array& filtered, const Array& noise) {
  const Array probabilities = tensor::softmax(filtered, -1, true);
  return tensor::astype(tensor::argmax(probabilities / (-tensor::log(noise)), -1), tensor::int32);
}

Array generateAudio8Frames(Audio8Backbone& backbone, const Array& grid,
                           const GenerateParameters& p, bool doSample,
                           const Audio8NoiseObserver& observeNoise) {
  const Audio8Config& c = backbone.config;
  const int C = static_cast<int>(c.numCodebooks);
  const int T = grid.shape(2);
  if (T >= c.maxSeqLen)
    throw AudioGenerationError::invalidInput("Audio8 prompt exceeds its context window");
  const bool valid = p.topK >= 1 && p.topP > 0.0f && p.topP <= 1.0f &&
                     std::isfinite(p.temperature) && !(p.temperature < 0.0f) &&
                     (!p.maxTokens || *p.maxTokens >= 1);
  if (!valid)
    throw AudioGenerationError::invalidInput(
        "Invalid Audio8 sampling parameters; topK must be positive");

  const KVCacheList caches = backbone.makeSlowCaches();
  Array key = tensor::random::key(p.seed ? *p.seed : audio8SystemSeed());
  const auto noise = [&](const Array& shapeOf, const Array& k) {
    Array u = tensor::random::uniform(shapeOf.shape(), tensor::float32, k);
    if (observeNoise) observeNoise(u);
    return u;
  };

  auto [logits, hidden] = backbone.slowForward(grid, 0, &caches);
  const auto lastOf = [](const Array& a) {
    const int L = a.shape(1);
    return tensor::slice(a, {0, L - 1, 0}, {a.shape(0), L, a.shape(2)});
  };
  Array lastLogits = tensor::reshape(lastOf(logits), {1, -1});
  Array lastHidden = lastOf(hidden);

  const std::int64_t maxFrames =
      std::min<std::int64_t>(c.maxSeqLen - T, p.maxTokens ? *p.maxTokens : 512);
  const bool falcon = c.usesFalconSlow();
  const int stop = static_cast<int>(falcon ? c.codebookSize : c.eosTokenID);
  std::deque<int> window;
  std::vector<Array> frames;
  for (std::int64_t f = 0; f < maxFrames; ++f) {
    kestro::checkCancellation();
    const Array keys = tensor::random::split(key, 4);
    const Array k0 = audio8Row(keys, 0), k1 = audio8Row(keys, 1), k2 = audio8Row(keys, 2);
    key = audio8Row(keys, 3);

    const Array masked = maskSlowLogits(lastLogits, c);
    const Array filtered = filterLogits(masked, p.topK, p.topP, p.temperature);
    int token = 0;
    if (doSample) {
      const int candidate = audio8Value(drawSample(filtered, noise(filtered, k0)));
      const Array rasFiltered = filterLogits(masked, p.topK, c.rasTopP, c.rasTemperature);
      const int ras = audio8Value(drawSample(rasFiltered, noise(rasFiltered, k1)));
      const bool semantic = falcon ? (candidate >= 0 && candidate < c.codebookSize)
                                   : (candidate >= c.semanticBeginID && candidate <= c.semanticEndID);
      const bool repeated = std::find(window.begin(), window.end(), candidate) != window.end();
      token = semantic && repeated ? ras : candidate;
    } else {
      token = audio8Value(tensor::argmax(filtered, -1));
    }
    if (token == stop) break;

    const KVCacheList fastCaches = backbone.makeFastCaches();
    tensor::eval(backbone.fastForward(backbone.projectToFast(lastHidden), 0, fastCaches));
    const std::int64_t first = falcon ? token : token - c.semanticBeginID;
    std::vector<int> codes{static_cast<int>(std::clamp<std::int64_t>(first, 0, c.codebookSize - 1))};
    const auto embed = [&](int code) {
      return tensor::expand_dims((*backbone.fastEmbeddings)(Array({code}, {1})), 1);
    };
    Array x = embed(codes[0]);
    Array fastKey = k2;
    for (int i = 1; i < C; ++i) {
      const Array fastLogits = backbone.fastForward(x, i, fastCaches);
      auto [nextKey, subKey] = tensor::random::split(fastKey);
      fastKey = nextKey;
      const Array fastFiltered = filterLogits(fastLogits, p.topK, p.topP, p.temperature);
      const int code = doSample ? audio8Value(drawSample(fastFiltered, noise(fastFiltered, subKey)))
                                : audio8Value(tensor::argmax(fastFiltered, -1));
      codes.push_back(code);
      x = embed(code);
    }
    const Array frame = Array(codes, {1, C});
    frames.push_back(frame);

    if (f == 0) {
      window.assign(static_cast<std::size_t>(c.rasWindowSize), 0);
    } else {
      window.pop_front();
      window.push_back(token);
    }
    if (f + 1 == maxFrames) break;

    const int rowToken = falcon ? token + static_cast<int>(c.semanticBeginID) : token;
    const Array column =
        tensor::expand_dims(tensor::concatenate({Array({rowToken}, {1, 1}), frame}, 1), 2);
    auto [stepLogits, stepHidden] = backbone.slowForward(column, T + static_cast<int>(f), &caches);
    lastLogits = tensor::reshape(lastOf(stepLogits), {1, -1});
    lastHidden = stepHidden;
  }
  if (frames.empty())
    throw AudioGenerationError::generationFailed("Audio8 generated no audio frames");
  return tensor::stack(frames, 2);
}

}  // namespace corvane
