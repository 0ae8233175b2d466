#include <cmath>
#include <stdexcept>

#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

Array KugelAudioSDESolver::step(const Array& modelOutput, const Array& sample,
                                const std::optional<Array>& noise) {
  const auto& s = schedule;
  const int n = static_cast<int>(s.timesteps.size());
  const int i = index;
  if (i >= n) throw std::invalid_argument("KugelAudio solver step after the last timestep");
  const Array m = modelOutput.astype(Dtype::Float32);
  const Array x = sample.astype(Dtype::Float32);
  const Array x0 = s.predictionType == "epsilon" ? (x - Array(s.sigma[i]) * m) / Array(s.alpha[i])
                   : s.predictionType == "sample" ? m
                                                  : Array(s.alpha[i]) * x - Array(s.sigma[i]) * m;
  const float h = s.lambda[i + 1] - s.lambda[i];
  const float e = std::exp(-h);
  const float keep = 1.0f - e * e;
  Array next = Array(s.sigma[i + 1] / s.sigma[i] * e) * x + Array(s.alpha[i + 1] * keep) * x0;
  if (i > 0 && i < n - 1 && previous) {
    const float r = (s.lambda[i] - s.lambda[i - 1]) / h;
    if (r != 0) next = next + Array(0.5f * s.alpha[i + 1] * keep / r) * (x0 - *previous);
  }
  const Array z = (noise ? *noise : tensor::random::normal(x.shape(), Dtype::Float32))
                      .astype(Dtype::Float32);
  next = next + Array(s.sigma[i + 1] * std::sqrt(keep)) * z;
  previous = x0;
  index = i + 1;
  return next;
}

VibeVoiceDiffusionHead& KugelAudioModel::samplingHead() {
  std::call_once(samplingHeadOnce_, [this] {
    bool half = false, other = false;
    const auto parameters = predictionHead->parameters();
    for (const auto& [name, array] : parameters) {
      const Dtype t = array.dtype();
      half = half || t == Dtype::BFloat16 || t == Dtype::Float16;
      other = other || (t != Dtype::BFloat16 && t != Dtype::Float16 && t != Dtype::Float32);
    }
    // Quantized heads keep their packed weights.
    if (!half || other) return;
    auto head = std::make_shared<VibeVoiceDiffusionHead>(configuration.diffusion);
    std::map<std::string, Array> weights;
    for (const auto& [name, array] : parameters) weights.emplace(name, array.astype(Dtype::Float32));
    head->update(weights, tensor::nn::Verify::None);
    float32Head_ = head;
  });
  return float32Head_ ? *float32Head_ : *predictionHead;
}

Array KugelAudioModel::sampleLatent(const Array& condition,
                                    const std::optional<Array>& negativeCondition,
                                    KugelAudioSDESolver& solver, float guidanceScale) {
  const bool guided = guidanceScale > 1.0f && negativeCondition.has_value();
  const Array c = condition.astype(Dtype::Float32);
  const Array batch =
      guided ? tensor::concatenate({c, negativeCondition->astype(Dtype::Float32)}, 0) : c;
  VibeVoiceDiffusionHead& head = samplingHead();
  const Array projected = (*head.conditionProjection)(batch);
  const int rows = c.shape(0);
  Array x = draw({rows, configuration.acousticVAEDim});
  solver.index = 0;
  solver.previous.reset();
  for (const int t : solver.schedule.timesteps) {
    kestro::checkCancellation();
    const Array noisy = guided ? tensor::concatenate({x, x}, 0) : x;
    const Array times = tensor::full({noisy.shape(0)}, Array(static_cast<float>(t)));
    const Array k = projected + head.timestepEmbedder->forward(times);
    Array o = head.forward(noisy, k).astype(Dtype::Float32);
    if (guided) {
      const int d = o.shape(1);
      const Array oc = tensor::slice(o, {0, 0}, {rows, d});
      const Array ou = tensor::slice(o, {rows, 0}, {2 * rows, d});
      o = ou + Array(guidanceScale) * (oc - ou);
    }
    x = solver.step(o, x, draw(x.shape()));
    tensor::eval(x);
  }
  return x;
}

}  // namespace corvane
