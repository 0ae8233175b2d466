#include <algorithm>
#include <cmath>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneTTS/IndexTTS/IndexTTSModel.h"
#include "CorvaneTTS/IndexTTS/IndexTTSTextNormalizer.h"

namespace corvane {

using tensor::Array;

namespace {

constexpr int kFFTSize = 1024;
constexpr int kHopLength = 256;
constexpr int kDefaultTokenCap = 5000;

const char* const kMaxTokensMessage =
    "maxTokens must be positive for IndexTTS waveform generation.";
const char* const kVocoderMessage = "IndexTTS BigVGAN conditioning weights are not loaded.";

// The frames the speaker encoder's reflect padding needs: more than its widest padding.
int speakerMinimumFrames(const EcapaTdnnConfig& c) {
  int widest = 0;
  for (std::size_t i = 0; i < c.kernelSizes.size() && i < c.dilations.size(); ++i)
    widest = std::max(widest, (c.kernelSizes[i] - 1) * c.dilations[i] / 2);
  return widest + 1;
}

}  // namespace

GenerateParameters IndexTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = std::min(config.gpt.maxMelTokens, kDefaultTokenCap);
  p.temperature = 0.8f;
  p.topP = 1.0f;
  p.topK = 30;
  p.minP = 0.0f;
  return p;
}

std::vector<int> IndexTTSModel::encodeText(const std::string& text) {
  if (!tokenizer)
    throw IndexTTSError::missingTokenizer(modelDirectory.value_or(std::filesystem::path(".")));
  const std::string prepared =
      IndexTTSTextNormalizer::tokenizeByCJKChar(IndexTTSTextNormalizer::normalize(text), true);
  std::lock_guard lock(tokenizerMutex_);
  return tokenizer->encodeWithByteFallback(prepared);
}

Array IndexTTSModel::monoReferenceAudio(const Array& audioIn) {
  const Array audio = audioIn.astype(tensor::Dtype::Float32);
  if (audio.ndim() == 1) return audio;
  if (audio.ndim() == 2) {
    const int a = audio.shape(0), b = audio.shape(1);
    if (a == 1) return tensor::squeeze(audio, 0);
    if (b == 1) return tensor::squeeze(audio, 1);
    if (a <= 8 && a < b) return tensor::mean(audio, 0);
    if (b <= 8 && b < a) return tensor::mean(audio, 1);
  }
  throw IndexTTSError::invalidInput(
      "Reference audio must be mono or stereo waveform data; got shape " +
      indexTTSShapeText(audioIn.shape()) + ".");
}

int IndexTTSModel::minimumReferenceSamples(int nFft, int hopLength) const {
  const auto specs = IndexTTSConv2dSubsampling::recipe(config.gpt.conditionModule.inputLayer);
  const int frames =
      std::max(IndexTTSConv2dSubsampling::minimumFrames(specs),
               speakerMinimumFrames(
                   IndexTTSBigVGANConditioning::defaultSpeakerEncoderConfig(config.bigvgan)));
  // frames = (N + 2·(nFft / 2) − nFft) / hop + 1, and reflect padding needs N > nFft / 2.
  const std::int64_t forFrames = std::int64_t{frames - 1} * hopLength + nFft - 2 * (nFft / 2);
  return static_cast<int>(std::max<std::int64_t>(forFrames, nFft / 2 + 1));
}

Array IndexTTSModel::referenceFeatures(const Array& audio, int sampleRate, int nFft,
                                       int hopLength) {
  if (sampleRate < 1) throw IndexTTSError::invalidInput("sampleRate must be positive.");
  if (nFft < 2 || hopLength < 1)
    throw IndexTTSError::invalidInput("nFft and hopLength must be positive.");
  Array mono = monoReferenceAudio(audio);
  if (sampleRate != config.sampleRate) {
    const auto samples = mono.to_vector<float>();
    const auto resampled =
        resampleAudio(std::span<const float>(samples), sampleRate, config.sampleRate);
    mono = Array(resampled, {static_cast<int>(resampled.size())});
  }
  mono = mono.astype(tensor::Dtype::Float32);
  const int count = mono.shape(0);
  const int minimum = minimumReferenceSamples(nFft, hopLength);
  if (count < minimum)
    throw IndexTTSError::invalidInput("Reference audio has " + std::to_string(count) +
                                      " samples; at least " + std::to_string(minimum) +
                                      " are needed.");
  if (!tensor::all(tensor::isfinite(mono)).item<bool>())
    throw IndexTTSError::invalidInput("Reference audio holds a sample that is not finite.");
  const int M = config.gpt.conditionModule.inputSize;
  const Array spectrum = stft(mono, hanningWindow(nFft, false), nFft, hopLength, PadMode::reflect);
  const Array filters =
      melFilters(config.sampleRate, nFft, M, 0, std::nullopt, std::nullopt, MelScale::htk);
  Array mel = tensor::matmul(tensor::abs(spectrum), filters);
  mel = tensor::log(tensor::maximum(mel, Array(1e-5f))).astype(tensor::Dtype::Float32);
  checkReferenceFeatureShape(mel, M);
  return tensor::expand_dims(mel, 0);
}

void IndexTTSModel::checkReferenceFeatureShape(const Array& features, int melBins) {
  if (features.ndim() != 2 || features.shape(1) != melBins)
    throw IndexTTSError::invalidInput("Reference features must have shape [frames, " +
                                      std::to_string(melBins) + "]; got " +
                                      indexTTSShapeText(features.shape()) + ".");
}

IndexTTSPreparedEmbedding IndexTTSModel::prepareInputEmbedding(const std::vector<int>& ids,
                                                               const Array& latents) {
  return core->prepareInputEmbedding(ids, latents);
}

IndexTTSMelGeneration IndexTTSModel::generateMelTokens(const std::vector<int>& ids,
                                                       const Array& latents, int maxTokens,
                                                       float temperature, float topP, int topK,
                                                       float minP) {
  return core->generateMelTokens(ids, latents, maxTokens, temperature, topP, topK, minP);
}

Array IndexTTSModel::decodeWaveformWithEmbedding(const Array& latentStates,
                                                 const Array& speakerEmbedding) {
  if (!vocoder) throw IndexTTSError::unsupportedFullPipeline(kVocoderMessage);
  return (*vocoder)(latentStates, speakerEmbedding);
}

Array IndexTTSModel::decodeWaveform(const Array& latentStates, const Array& referenceFeatures) {
  if (!vocoder) throw IndexTTSError::unsupportedFullPipeline(kVocoderMessage);
  return (*vocoder)(latentStates, vocoder->speakerEmbedding(referenceFeatures));
}

Array IndexTTSModel::generateWaveform(const std::vector<int>& ids, const Array& referenceFeatures,
                                      int maxTokens, float temperature, float topP, int topK,
                                      float minP) {
  if (maxTokens < 1) throw IndexTTSError::invalidInput(kMaxTokensMessage);
  const Array latents = core->getConditioning(referenceFeatures);
  const IndexTTSMelGeneration mel =
      core->generateMelTokens(ids, latents, maxTokens, temperature, topP, topK, minP);
  return decodeWaveform(mel.latentStates, referenceFeatures);
}

Array IndexTTSModel::synthesize(const std::string& text, const std::optional<Array>& refAudio,
                                const GenerateParameters& p) {
  if (!refAudio)
    throw IndexTTSError::invalidInput(
        "IndexTTS generation requires reference audio for conditioning.");
  const int limit = p.maxTokens.value_or(std::min(config.gpt.maxMelTokens, kDefaultTokenCap));
  const std::vector<int> ids = encodeText(text);
  const Array features = referenceFeatures(*refAudio, config.sampleRate, kFFTSize, kHopLength);
  return generateWaveform(ids, features, limit, p.temperature, p.topP, p.topK, p.minP);
}

kestro::Async<Array> IndexTTSModel::generate(const std::string& text,
                                             const std::optional<std::string>&,
                                             const std::optional<Array>& refAudio,
                                             const std::optional<std::string>&,
                                             const std::optional<std::string>&,
                                             const GenerateParameters& p) {
  co_return synthesize(text, refAudio, p);
}

AudioGenerationStream IndexTTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>&,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&,
                                                    const GenerateParameters& p) {
  auto self = std::static_pointer_cast<IndexTTSModel>(shared_from_this());
  return makeModelStream<IndexTTSModel>(
      self,
      [text, refAudio, p](std::shared_ptr<IndexTTSModel> model,
                          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        out.yield(AudioGeneration::audio(model->synthesize(text, refAudio, p)));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("IndexTTS model deallocated"), streamExecutor);
}

AudioGenerationStream IndexTTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText,
                                                    const std::optional<std::string>& language,
                                                    const GenerateParameters& p, double) {
  return generateStream(text, voice, refAudio, refText, language, p);
}

}  // namespace corvane
