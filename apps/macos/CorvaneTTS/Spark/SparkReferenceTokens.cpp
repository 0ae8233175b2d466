// A reference recording as BiCodec tokens: global ids from a six-second segment's mels through
// the speaker encoder, semantic ids from the whole recording's wav2vec2 features.

#include <cmath>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneTTS/Spark/SparkModel.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

constexpr int kFrame = 1024, kHop = 320, kWindow = 640, kMels = 128, kMelRate = 16000;

std::vector<std::int64_t> widened(const Array& ids) {
  const auto narrow = tensor::flatten(ids).astype(Dtype::Int32).to_vector<std::int32_t>();
  return {narrow.begin(), narrow.end()};
}

}  // namespace

Array SparkModel::referenceSegment(const Array& audio) const {
  const Array x = sparkMonoSamples(audio);
  const int n = static_cast<int>(x.size());
  const int L = 6 * sampleRate_ / kHop * kHop;
  if (n == 0) throw AudioGenerationError::invalidInput("Spark reference audio is empty");
  if (n >= L) return tensor::slice(x, {0}, {L});
  const int copies = L / n + 1;
  const Array repeated =
      tensor::concatenate(std::vector<Array>(static_cast<std::size_t>(copies), x), 0);
  return tensor::slice(repeated, {0}, {L});
}

Array SparkModel::speakerMelSpectrogram(const Array& segment) {
  const Array padded = sparkReflectPad(segment.astype(Dtype::Float32), kFrame / 2);
  const int length = padded.shape(0);
  if (length < kFrame) return tensor::zeros({1, 0, kMels}, Dtype::Float32);
  const int frames = (length - kFrame) / kHop + 1;
  const Array window = tensor::concatenate(
      {hanningWindow(kWindow, true), tensor::zeros({kFrame - kWindow}, Dtype::Float32)}, 0);
  const Array framed = tensor::as_strided(padded, {frames, kFrame}, {kHop, 1});
  const Array magnitudes = tensor::abs(tensor::fft::rfft(framed * window, kFrame, -1));
  static const Array filters =
      melFilters(kMelRate, kFrame, kMels, 10.0f, std::nullopt, "slaney", MelScale::slaney);
  return tensor::expand_dims(tensor::matmul(magnitudes, filters), 0);
}

SparkReferenceTokens SparkModel::referenceTokens(const Array& audio,
                                                 const std::optional<std::string>& refText) {
  const Array samples = sparkMonoSamples(audio).astype(Dtype::Float32);
  if (samples.size() == 0)
    throw AudioGenerationError::invalidInput("Spark reference audio is empty");
  if (!tensor::all(tensor::isfinite(samples)).item<bool>())
    throw AudioGenerationError::invalidInput(
        "Spark reference audio holds values that are not finite");
  if (refText && samples.size() < static_cast<std::int64_t>(wav2vec2Sizes_.minimumSamples()))
    throw AudioGenerationError::invalidInput(
        "Spark reference audio with a transcript needs at least " +
        std::to_string(wav2vec2Sizes_.minimumSamples()) + " samples, not " +
        std::to_string(samples.size()));
  SparkReferenceTokens out;
  const Array mels = speakerMelSpectrogram(referenceSegment(samples));
  const Array globals = bicodec->speakerEncoder->tokenize(mels);
  tensor::eval(globals);
  out.globalTokens = widened(globals);
  if (!refText) return out;
  const auto w2v = wav2vec2Model();
  const Array semantic = bicodec->tokenizeSemantic(w2v->features(samples));
  tensor::eval(semantic);
  out.semanticTokens = widened(semantic);
  return out;
}

bool SparkModel::wav2vec2Loaded() const {
  std::lock_guard<std::mutex> lock(wav2vec2Mutex_);
  return static_cast<bool>(cachedWav2Vec2_);
}

std::shared_ptr<SparkWav2Vec2> SparkModel::wav2vec2Model() {
  std::lock_guard<std::mutex> lock(wav2vec2Mutex_);
  if (cachedWav2Vec2_) return cachedWav2Vec2_;
  auto model = tensor::nn::make<SparkWav2Vec2>(wav2vec2Sizes_);
  const auto file = modelDir / "wav2vec2-large-xlsr-53" / "model.safetensors";
  const auto weights = tensor::load_safetensors(file.string()).arrays;
  applySparkWeights(*model, SparkWav2Vec2::sanitize({weights.begin(), weights.end()}), file);
  model->train(false);
  tensor::eval(model->parameters());
  cachedWav2Vec2_ = model;
  return model;
}

}  // namespace corvane
