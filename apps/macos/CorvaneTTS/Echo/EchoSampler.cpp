#include "CorvaneTTS/Echo/EchoSampler.h"

#include <algorithm>

#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

std::vector<float> schedule(int numSteps) {
  const Array ts = tensor::contiguous(tensor::linspace(0.999, 0.0, numSteps + 1, Dtype::Float32));
  const float* p = ts.data<float>();
  return std::vector<float>(p, p + numSteps + 1);
}

Array tripled(const Array& a) {
  return tensor::concatenate({a, a, a}, 0);
}

EchoKeyValueList tripled(const EchoKeyValueList& kv) {
  return echoConcatenateKeyValues({kv, kv, kv});
}

// The conditioning of one request, single and in the three rows of the guided batch: full,
// without text, without speaker.
struct Conditioning {
  Array textMask, speakerMask, textMask3, speakerMask3;
  EchoKeyValueList text, speaker, text3, speaker3;
  std::optional<EchoKeyValueList> latent, latent3;
  int start = 0;
};

Conditioning conditioning(EchoDiT& model, const Array& speakerLatents, const Array& speakerMask,
                          const Array& textIds, const Array& textMask) {
  Conditioning c;
  c.textMask = textMask.astype(Dtype::Bool);
  c.speakerMask = speakerMask.astype(Dtype::Bool);
  const Array noText = tensor::zeros(c.textMask.shape(), Dtype::Bool);
  const Array noSpeaker = tensor::zeros(c.speakerMask.shape(), Dtype::Bool);
  c.textMask3 = tensor::concatenate({c.textMask, noText, c.textMask}, 0);
  c.speakerMask3 = tensor::concatenate({c.speakerMask, c.speakerMask, noSpeaker}, 0);
  c.text = model.textKeyValues(textIds, c.textMask);
  c.speaker = model.speakerKeyValues(speakerLatents);
  c.text3 = tripled(c.text);
  c.speaker3 = tripled(c.speaker);
  return c;
}

Array draw(const EchoNoiseSource& noise, const tensor::Shape& shape) {
  return noise ? noise(shape).astype(Dtype::Float32)
               : tensor::random::normal(shape, Dtype::Float32);
}

// The Euler steps of one block from noise x. `throwOnCancel` tells the blockwise sampler from the
// whole one, which returns what it has.
Array integrate(EchoDiT& model, Array x, Conditioning& c, const std::vector<float>& ts,
                const EchoTTSSamplerConfig& s, bool throwOnCancel) {
  const int B = x.shape(0);
  const int steps = static_cast<int>(ts.size()) - 1;
  for (int i = 0; i < steps; ++i) {
    if (throwOnCancel) {
      kestro::checkCancellation();
    } else if (kestro::currentTaskIsCancelled()) {
      break;
    }
    const float t = ts[i], tNext = ts[i + 1];
    Array v;
    if (s.cfgMinT <= t && t <= s.cfgMaxT) {
      const Array out = model(tripled(x), tensor::full({3 * B}, Array(t)), c.textMask3,
                              c.speakerMask3, c.text3, c.speaker3, c.start, c.latent3)
                            .astype(Dtype::Float32);
      const auto parts = tensor::split(out, 3, 0);
      const Array& vc = parts[0];
      v = vc + Array(s.cfgScaleText) * (vc - parts[1]) + Array(s.cfgScaleSpeaker) * (vc - parts[2]);
    } else {
      v = model(x, tensor::full({B}, Array(t)), c.textMask, c.speakerMask, c.text, c.speaker,
                c.start, c.latent)
              .astype(Dtype::Float32);
    }
    if (s.rescaleK && s.rescaleSigma && t < 1) {
      const float e = *s.rescaleSigma * *s.rescaleSigma * (1 - t) * (1 - t) / (t * t);
      const float r = (e + 1) / (e / *s.rescaleK + 1);
      v = (Array(r) * (x + Array(1 - t) * v) - x) * Array(1 / (1 - t));
    }
    if (s.speakerKVScale && s.speakerKVMinT && tNext < *s.speakerKVMinT && t >= *s.speakerKVMinT) {
      c.speaker = echoScaleKeyValues(c.speaker, s.speakerKVMaxLayers, 1 / *s.speakerKVScale);
      c.speaker3 = tripled(c.speaker);
    }
    x = x + Array(tNext - t) * v;
  }
  return x;
}

}  // namespace

EchoKeyValueList echoConcatenateKeyValues(const std::vector<EchoKeyValueList>& lists) {
  EchoKeyValueList out;
  for (size_t n = 0; n < lists.front().size(); ++n) {
    std::vector<Array> keys, values;
    for (const auto& list : lists) {
      keys.push_back(list.at(n).first);
      values.push_back(list.at(n).second);
    }
    out.emplace_back(tensor::concatenate(keys, 0), tensor::concatenate(values, 0));
  }
  return out;
}

EchoKeyValueList echoScaleKeyValues(const EchoKeyValueList& keyValues,
                                    std::optional<std::int64_t> limit, float factor) {
  const auto count = static_cast<std::int64_t>(keyValues.size());
  const std::int64_t scaled = limit ? std::clamp<std::int64_t>(*limit, 0, count) : count;
  EchoKeyValueList out = keyValues;
  for (std::int64_t i = 0; i < scaled; ++i)
    out[i] = {out[i].first * Array(factor), out[i].second * Array(factor)};
  return out;
}

Array echoSampleLatents(EchoDiT& model, const Array& speakerLatents, const Array& speakerMask,
                        const Array& textIds, const Array& textMask, std::uint64_t seed,
                        int numSteps, const EchoTTSSamplerConfig& settings, int sequenceLength,
                        const EchoNoiseSource& noise) {
  tensor::random::seed(seed);
  const auto ts = schedule(numSteps);
  Conditioning c = conditioning(model, speakerLatents, speakerMask, textIds, textMask);
  if (settings.speakerKVScale) {
    c.speaker =
        echoScaleKeyValues(c.speaker, settings.speakerKVMaxLayers, *settings.speakerKVScale);
    c.speaker3 = tripled(c.speaker);
  }
  const int B = textIds.shape(0);
  const Array x = draw(noise, {B, sequenceLength, model.latentSize()}) *
                  Array(settings.truncationFactor.value_or(0.96f));
  return integrate(model, x, c, ts, settings, false);
}

Array echoSampleLatentsBlockwise(EchoDiT& model, const Array& speakerLatents,
                                 const Array& speakerMask, const Array& textIds,
                                 const Array& textMask, std::uint64_t seed, int numSteps,
                                 const EchoTTSSamplerConfig& settings,
                                 const std::vector<int>& blocks, const EchoNoiseSource& noise) {
  tensor::random::seed(seed);
  const auto ts = schedule(numSteps);
  Conditioning c = conditioning(model, speakerLatents, speakerMask, textIds, textMask);
  const int B = textIds.shape(0), K = model.latentSize();
  const float truncation = settings.truncationFactor.value_or(0.96f);
  std::vector<Array> finished;
  int prefixLength = 0;
  for (const int n : blocks) {
    kestro::checkCancellation();
    // On top of whatever the previous block left: a released factor starts again once, one that
    // was not released compounds.
    if (settings.speakerKVScale) {
      c.speaker =
          echoScaleKeyValues(c.speaker, settings.speakerKVMaxLayers, *settings.speakerKVScale);
      c.speaker3 = tripled(c.speaker);
    }
    const Array prefix =
        finished.empty() ? tensor::zeros({B, 0, K}) : tensor::concatenate(finished, 1);
    const EchoKeyValueList latent3 = model.latentPrefixKeyValues(tripled(prefix));
    EchoKeyValueList latent;
    for (const auto& [k, v] : latent3) {
      tensor::Shape stopK = k.shape(), stopV = v.shape();
      stopK[0] = B;
      stopV[0] = B;
      latent.emplace_back(tensor::slice(k, tensor::Shape(k.ndim(), 0), stopK),
                          tensor::slice(v, tensor::Shape(v.ndim(), 0), stopV));
    }
    c.latent = latent;
    c.latent3 = latent3;
    c.start = prefixLength;
    const Array x = draw(noise, {B, n, K}) * Array(truncation);
    finished.push_back(integrate(model, x, c, ts, settings, true));
    prefixLength += n;
  }
  return finished.empty() ? tensor::zeros({B, 0, K}) : tensor::concatenate(finished, 1);
}

}  // namespace corvane
