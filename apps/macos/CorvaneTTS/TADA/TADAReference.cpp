#include "CorvaneTTS/TADA/TADAReference.h"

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
