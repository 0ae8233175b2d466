#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {
const OmniVoiceConfig& omniVoiceValidModel(const OmniVoiceConfig& c) {
  c.validate();
  return c;
}
}  // namespace

OmniVoiceModel::OmniVoiceModel(const OmniVoiceConfig& c)
    : config(omniVoiceValidModel(c)), llm(c.qwen3Configuration()) {
  const int v = static_cast<int>(c.audioVocabSize), h = static_cast<int>(c.llmConfig.hiddenSize);
  for (std::int64_t i = 0; i < c.numAudioCodebook; ++i) {
    audioEmbeddings.push_back(nn::make<nn::Embedding>(v, h));
    audioHeads.push_back(nn::make<nn::Linear>(h, v, nn::Linear::Bias::No));
  }
  register_module("llm", llm);
  register_module("audio_embeddings", audioEmbeddings);
  register_module("audio_heads", audioHeads);
}

GenerateParameters OmniVoiceModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 4096;
  p.temperature = 1.0f;
  p.topP = 0.95f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.05f;
  p.repetitionContextSize = 20;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

Array OmniVoiceModel::embedInputs(const Array& inputIds, const Array& audioMask) {
  const int b = inputIds.shape(0), c = inputIds.shape(1), l = inputIds.shape(2);
  const Array ids = tensor::astype(inputIds, Dtype::Int32);
  const Array text = llm->getEmbeddings(tensor::reshape(tensor::slice(ids, {0, 0, 0}, {b, 1, l}), {b, l}));
  if (audioEmbeddings.empty()) return text;
  const Array masked = ids * tensor::astype(tensor::reshape(audioMask, {b, 1, l}), Dtype::Int32);
  std::optional<Array> audio;
  for (int i = 0; i < c && i < static_cast<int>(audioEmbeddings.size()); ++i) {
    const Array row = tensor::reshape(tensor::slice(masked, {0, i, 0}, {b, i + 1, l}), {b, l});
    const Array e = audioEmbeddings[static_cast<std::size_t>(i)](row);
    audio = audio ? *audio + e : e;
  }
  return tensor::where(tensor::reshape(audioMask, {b, l, 1}), *audio, text);
}

Array OmniVoiceModel::forward(const Array& inputIds, const Array& audioMask,
                              const std::optional<AttentionMaskMode>& attentionMask, KVCacheList* cache,
                              int targetStart) {
  const Array e = embedInputs(inputIds, audioMask);
  Array h = llm->forwardWithEmbeddings(e, cache, attentionMask.value_or(AttentionMaskMode::none()));
  if (targetStart >= 1)
    h = tensor::slice(h, {0, targetStart, 0}, {h.shape(0), h.shape(1), h.shape(2)});
  std::vector<Array> heads;
  for (auto& head : audioHeads) heads.push_back(tensor::expand_dims((*head)(h), 2));
  if (heads.empty())
    return tensor::zeros({h.shape(0), h.shape(1), 0, static_cast<int>(config.audioVocabSize)});
  return tensor::concatenate(heads, 2);
}

}  // namespace corvane
