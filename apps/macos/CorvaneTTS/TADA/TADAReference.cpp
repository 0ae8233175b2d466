#include "CorvaneTTS/TADA/TADAReference.h"

#include <algorithm>
#include <limits>

#include "CorvaneTTS/TADA/TADAAligner.h"
#include "CorvaneTTS/TADA/TADACodec.h"
#include "CorvaneTTS/TADA/TADAConfiguration.h"
#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADAText.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

TADAReference tadaEncodeReferenceTokens(TADACodecEncoder& encoder, TADAAligner& aligner,
                                        const TADAConfiguration& c, const Array& audio,
                                        std::string text, std::vector<std::int64_t> tokens,
                                        int sampleRate, bool sample,
                                        std::optional<std::uint64_t> seed) {
  if (tokens.empty()) throw TADAError::invalidInput("Reference transcript must contain text");
  const bool mono = (audio.ndim() == 1 || (audio.ndim() == 2 && audio.shape(0) == 1)) &&
                    audio.size() > 0;
  if (!mono) throw TADAError::invalidInput("Reference audio must be a nonempty mono waveform");
  const int vocabulary = (*aligner.wav2vec2->head).shape().first;
  for (std::int64_t t : tokens) {
    if (t < 0 || t >= vocabulary) throw TADAError::invalidInput("Reference token is out of range");
  }
  const Array codecRate = resample(audio, sampleRate, c.sampleRate);
  const Array speech = resample(codecRate, c.sampleRate, 16000);
  if (speech.size() < 400) throw TADAError::invalidInput("Reference audio is too short for alignment");

  const Array states = (*aligner.wav2vec2)(speech);
  const Array logits = tensor::squeeze((*aligner.wav2vec2->head)(states), 0);
  std::vector<int> ids(tokens.begin(), tokens.end());
  const Array scores = tensor::transpose(tensor::take(logits, Array(ids), 1));
  const TADAAlignment alignment = alignTokens(scores, codecRate.size(), c.sampleRate);

  const Array markers(alignment.markers, {1, static_cast<int>(alignment.markers.size())});
  const Array latents = encoder(codecRate, markers);
  std::vector<int> frames;
  for (std::int64_t p : alignment.positions) frames.push_back(static_cast<int>(p - 1));
  Array picked = tensor::take(latents, Array(frames), 1);
  if (sample) {
    tensor::random::RandomState state = seed ? tensor::random::RandomState(*seed)
                                             : tensor::random::RandomState();
    picked = picked + Array(0.5f) * tensor::random::normal(picked.shape(), Dtype::Float32, 0, 1,
                                                           state.next());
  }
  Array features = (picked - Array(c.acousticMean)) / Array(c.acousticStd);
  return {std::move(text), std::move(tokens), alignment.positions, features};
}

Array tadaDecodeFrames(TADACodecDecoder* decoder, const TADAConfiguration& c,
                       const std::vector<Array>& frames, const std::vector<std::int64_t>& durations,
                       std::int64_t skip) {
  if (!decoder || frames.empty()) throw TADAError::missingComponent("No acoustic frames generated");
  // One duration per frame and the trailing one; anything shorter would be read past its end.
  if (durations.size() <= frames.size()) {
    throw std::invalid_argument("[tadaDecodeFrames] one duration per frame and one more");
  }
  for (std::int64_t d : durations) {
    // Generated durations stay below numTimeClasses; a wild one must not size an allocation.
    if (d > (std::int64_t{1} << 20)) throw std::invalid_argument("[tadaDecodeFrames] duration too long");
  }
  const int D = c.acousticDim;
  const std::size_t start =
      skip >= 1 && skip < static_cast<std::int64_t>(frames.size()) ? static_cast<std::size_t>(skip) : 0;
  std::vector<Array> rows;
  std::vector<std::int32_t> markers;
  const auto silence = [&](std::int64_t n) {
    if (n < 1) return;
    rows.push_back(tensor::zeros({static_cast<int>(n), D}));
    markers.insert(markers.end(), static_cast<std::size_t>(n), 0);
  };
  for (std::size_t i = start; i < frames.size(); ++i) {
    silence(durations[i] - 1);
    rows.push_back(tensor::reshape(frames[i], {1, D}) * Array(c.acousticStd) + Array(c.acousticMean));
    markers.push_back(1);
  }
  silence(durations.back());
  const Array latents = tensor::expand_dims(tensor::concatenate(rows, 0), 0);
  const Array marks(markers, {1, static_cast<int>(markers.size())});
  Array audio = tensor::flatten((*decoder)(latents, marks));
  const std::int64_t cut = durations[start] * (c.sampleRate / 50);
  if (cut > 0 && cut < audio.size()) {
    audio = tensor::slice(audio, {static_cast<int>(cut)}, {static_cast<int>(audio.size())});
  }
  return audio;
}

}  // namespace corvane

namespace corvane {

void tadaCheckReference(const TADAReference& r, const TADAConfiguration& c) {
  const auto refuse = [](const std::string& field) {
    throw TADAError::invalidInput("Invalid TADA reference: " + field);
  };
  if (r.positions.size() != r.tokens.size()) refuse("positions");
  for (std::int64_t p : r.positions) {
    if (p < 1 || p > std::numeric_limits<int>::max()) refuse("positions");
  }
  for (std::int64_t t : r.tokens) {
    if (t < 0 || t >= c.vocabSize) refuse("tokens");
  }
  const tensor::Shape want = {1, static_cast<int>(r.tokens.size()), c.acousticDim};
  if (r.features.shape() != want) refuse("features");
}

TADAPrompt tadaLayOutPrompt(const std::vector<std::int64_t>& prefix, const TADAReference& reference,
                            const std::vector<std::int64_t>& text,
                            const TADAGenerationOptions& options, const TADAConfiguration& c) {
  tadaCheckReference(reference, c);
  constexpr std::int64_t kPad = 128004, kEndOfTurn = 128009;
  const auto P = static_cast<std::int64_t>(prefix.size());
  const auto R = static_cast<std::int64_t>(reference.tokens.size());
  const std::int64_t K = c.numTimeClasses;
  TADAPrompt prompt;
  prompt.ids = prefix;
  prompt.ids.insert(prompt.ids.end(), reference.tokens.begin(), reference.tokens.end());
  prompt.ids.insert(prompt.ids.end(), text.begin(), text.end());
  prompt.ids.insert(prompt.ids.end(), static_cast<std::size_t>(c.shiftAcoustic), kEndOfTurn);

  const std::int64_t A = P - 1 + R;
  const std::int64_t T = options.transitionSteps;
  const std::int64_t C = (T > 0 && T < A) ? T : 0;
  const std::int64_t L = std::max<std::int64_t>(A - C, 0);

  const int D = c.acousticDim;
  const Array padded = tensor::concatenate(
      {tensor::zeros({1, static_cast<int>(std::max<std::int64_t>(P - 1, 0)), D}),
       tensor::astype(reference.features, Dtype::Float32)},
      1);
  prompt.features = tensor::slice(padded, {0, 0, 0}, {1, static_cast<int>(L), D});

  std::vector<std::int64_t> gaps = {0};
  std::int64_t previous = 1;
  for (std::int64_t p : reference.positions) {
    gaps.push_back(std::clamp<std::int64_t>(p - previous, 0, K - 1));
    previous = p;
  }
  std::vector<std::int64_t> before(static_cast<std::size_t>(std::max<std::int64_t>(P - 1, 0)), 0);
  std::vector<std::int64_t> after = before;
  before.insert(before.end(), gaps.begin(), gaps.end() - 1);
  after.insert(after.end(), gaps.begin() + 1, gaps.end());
  before.resize(std::min<std::size_t>(before.size(), static_cast<std::size_t>(L)));
  after.resize(std::min<std::size_t>(after.size(), static_cast<std::size_t>(L)));
  prompt.before = std::move(before);
  prompt.after = std::move(after);

  std::vector<std::int32_t> masks(static_cast<std::size_t>(std::max<std::int64_t>(P - 1, 0)), 0);
  masks.insert(masks.end(), static_cast<std::size_t>(R), 1);
  masks.resize(std::min<std::size_t>(masks.size(), static_cast<std::size_t>(L)));
  if (!masks.empty()) masks.erase(masks.begin());
  masks.push_back(1);
  prompt.masks = std::move(masks);

  int depth = 0;
  const std::size_t limit = std::min<std::size_t>(prompt.ids.size(), static_cast<std::size_t>(L));
  for (std::size_t i = 0; i < limit; ++i) {
    std::int64_t& id = prompt.ids[i];
    if (id == 128006) ++depth;
    if (depth > 0) {
      if (id == 128007) --depth;
    } else if (id == 128000 || id == 128001 || id == 128006 || id == 128007 || id == kEndOfTurn) {
      if (id == 128007) --depth;
    } else {
      id = kPad;
    }
  }
  prompt.featureCount = L;
  prompt.skip = P + R - 2;
  return prompt;
}

}  // namespace corvane
