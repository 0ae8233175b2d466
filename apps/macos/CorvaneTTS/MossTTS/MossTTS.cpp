// The MOSS-TTS modules, embeddings, heads, both generation loops and the decoding of their rows.

#include "CorvaneTTS/MossTTS/MossTTS.h"

#include <cmath>
#include <limits>

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneTTS/MossTTS/MossSampling.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
namespace t = tensor;
using tensor::Array;
using tensor::Dtype;

namespace {

constexpr auto kMossNoBias = nn::Linear::Bias::No;

const MossTTSConfig& mossValidated(const MossTTSConfig& c) {
  c.validate();
  return c;
}

const MossQwen3Config& mossLocalValidated(const MossQwen3Config& c) {
  c.validate();
  return c;
}

// The last row of [1, T, V] as [1, V].
Array mossLastRow(const Array& logits) {
  const int rows = logits.shape(1);
  return t::reshape(t::slice(logits, {0, rows - 1, 0}, {1, rows, logits.shape(2)}), {1, logits.shape(2)});
}

// Arg-max when greedy, else top-k, top-p and one draw; read back.
int mossLoopSample(const Array& logits, bool greedy, int topK, float topP,
                   const std::function<void(int, const Array&)>& observer, int channel) {
  Array id;
  if (greedy) {
    id = t::argmax(logits, -1);
  } else {
    const Array flat = t::reshape(logits, {-1, logits.shape(-1)});
    const Array filtered = mossApplyTopP(mossApplyTopK(flat, topK), topP);
    if (observer) observer(channel, filtered);
    id = t::random::categorical(filtered, -1);
  }
  return t::astype(id, Dtype::Int32).to_vector<std::int32_t>().at(0);
}

Array mossDivide(const Array& logits, float by) {
  return t::divide(logits, t::astype(Array(by), logits.dtype()));
}

// Channel c of the ids [1, T, C] as [1, T].
Array mossChannel(const Array& ids, int c) {
  return t::reshape(t::slice(ids, {0, 0, c}, {1, ids.shape(1), c + 1}), {1, ids.shape(1)});
}

}  // namespace

MossTTSMLP::MossTTSMLP(int input, int inner, int output)
    : gateProj(input, inner, kMossNoBias), upProj(input, inner, kMossNoBias), downProj(inner, output, kMossNoBias) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

Array MossTTSMLP::operator()(const Array& x) { return downProj(nn::silu(gateProj(x)) * upProj(x)); }

MossTTSLocalAttention::MossTTSLocalAttention(const MossQwen3Config& c)
    : numHeads(c.numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.headDim)))),
      qProj(c.hiddenSize, c.numAttentionHeads * c.headDim, kMossNoBias),
      kProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, kMossNoBias),
      vProj(c.hiddenSize, c.numKeyValueHeads * c.headDim, kMossNoBias),
      oProj(c.numAttentionHeads * c.headDim, c.hiddenSize, kMossNoBias),
      qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps) {
  if (numKVHeads <= 0 || numHeads % numKVHeads != 0)
    throw AudioGenerationError::invalidInput("MOSS local attention has " + std::to_string(numHeads) +
                                             " heads, not a multiple of its " + std::to_string(numKVHeads) +
                                             " key/value heads");
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

Array MossTTSLocalAttention::operator()(const Array& x, const AttentionMaskMode& mask) {
  const int B = x.shape(0), K = x.shape(1);
  const auto heads = [&](const Array& a, int n) { return t::reshape(a, {B, K, n, headDim}); };
  const Array q = t::transpose(qNorm(heads(qProj(x), numHeads)), {0, 2, 1, 3});
  const Array k = t::transpose(kNorm(heads(kProj(x), numKVHeads)), {0, 2, 1, 3});
  const Array v = t::transpose(heads(vProj(x), numKVHeads), {0, 2, 1, 3});
  const Array o = attentionWithCacheUpdate(q, k, v, nullptr, scale, mask);
  return oProj(t::reshape(t::transpose(o, {0, 2, 1, 3}), {B, K, numHeads * headDim}));
}

MossTTSLocalTransformerBlock::MossTTSLocalTransformerBlock(const MossQwen3Config& c)
    : selfAttention(c),
      mlp(c.hiddenSize, c.intermediateSize, c.hiddenSize),
      inputLayerNorm(c.hiddenSize, c.rmsNormEps),
      postAttentionLayerNorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", selfAttention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array MossTTSLocalTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask) {
  const Array h = x + selfAttention(inputLayerNorm(x), mask);
  return h + mlp(postAttentionLayerNorm(h));
}

MossTTSLocalTransformer::MossTTSLocalTransformer(const MossQwen3Config& c)
    : norm(mossLocalValidated(c).hiddenSize, c.rmsNormEps) {
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array MossTTSLocalTransformer::operator()(const Array& input) {
  const AttentionMaskMode mask = createAttentionMask(input, nullptr, std::nullopt, false);
  Array x = input;
  for (const auto& layer : layers) x = (*layer)(x, mask);
  return norm(x);
}

MosiTTSModel::MosiTTSModel(const MossTTSConfig& c) : config(c), languageModel(c.languageConfig) {
  embeddingList.emplace_back(c.vocabSize(), c.hiddenSize());
  for (int i = 0; i < c.nVQ; ++i) embeddingList.emplace_back(c.audioVocabSize + 1, c.hiddenSize());
  register_module("embedding_list", embeddingList);
  register_module("language_model", languageModel);
}

Array MosiTTSModel::embed(const Array& ids, std::optional<int> channelCount) {
  const int n = config.nVQ;
  if (ids.ndim() != 3 || ids.shape(2) != n + 1)
    throw AudioGenerationError::invalidInput("Expected input_ids shape [batch, seq, " + std::to_string(n + 1) +
                                             "], got " + mossShapeText(ids));
  Array sum = t::zeros({ids.shape(0), ids.shape(1), config.hiddenSize()}, embeddingList[0].weight.dtype());
  const int used = std::min(channelCount.value_or(n) + 1, ids.shape(2));
  for (int i = 0; i < used; ++i) {
    const Array channel = t::squeeze(t::slice(ids, {0, 0, i}, {ids.shape(0), ids.shape(1), i + 1}), 2);
    sum = sum + embeddingList[i](channel);
  }
  return sum;
}

MossTTSModel::MossTTSModel(const MossTTSConfig& c) : config(mossValidated(c)) {
  const int h = c.hiddenSize();
  if (c.isLocalTransformer()) {
    localModel = nn::make<MosiTTSModel>(c);
    localTransformer = nn::make<MossTTSLocalTransformer>(c.localTransformerConfig());
    speechEmbeddingToLocalMLP = nn::make<MossTTSMLP>(h, *c.additionalMLPFFNHiddenSize, *c.localHiddenSize);
    for (int i = 0; i <= c.nVQ; ++i) {
      localToSpeechEmbeddingMLPs.emplace_back(*c.localHiddenSize, *c.additionalMLPFFNHiddenSize, h);
      layerNormBeforeLMHeads.emplace_back(h, 1e-5f);
    }
  } else {
    languageModel = nn::make<MossQwen3Model>(c.languageConfig);
    for (int i = 0; i < c.nVQ; ++i) embExt.emplace_back(c.audioVocabSize + 1, h);
  }
  lmHeads.emplace_back(h, c.vocabSize(), kMossNoBias);
  for (int i = 0; i < c.nVQ; ++i) lmHeads.emplace_back(h, c.audioVocabSize + 1, kMossNoBias);
  register_module("language_model", languageModel);
  register_module("emb_ext", embExt);
  register_module("model", localModel);
  register_module("local_transformer", localTransformer);
  register_module("speech_embedding_to_local_mlp", speechEmbeddingToLocalMLP);
  register_module("local_to_speech_embedding_mlps", localToSpeechEmbeddingMLPs);
  register_module("layer_norm_before_lm_heads", layerNormBeforeLMHeads);
  register_module("lm_heads", lmHeads);
}

GenerateParameters MossTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  if (config.isLocalTransformer()) {
    p.maxTokens = 4096;
    p.temperature = 1.0f;
    p.topP = 0.95f;
    p.topK = 50;
    p.repetitionPenalty = 1.1f;
    return p;
  }
  const auto& g = generationConfig;
  p.maxTokens = g.maxNewTokens.value_or(4096);
  p.temperature = g.temperature.value_or(1.7f);
  p.topP = g.topP.value_or(0.8f);
  p.topK = g.topK.value_or(25);
  p.repetitionPenalty = g.repetitionPenalty.value_or(1.0f);
  return p;
}

Array MossTTSModel::buildInputsEmbeds(const Array& ids) {
  const int n = config.nVQ;
  if (ids.ndim() != 3 || ids.shape(2) != n + 1)
    throw AudioGenerationError::invalidInput("Expected input_ids shape [batch, seq, " + std::to_string(n + 1) +
                                             "], got " + mossShapeText(ids));
  if (localModel) return localModel->embed(ids);
  if (!languageModel) throw AudioGenerationError::modelNotInitialized("MOSS language model is not initialized");
  const auto channel = [&](int c) {
    return t::squeeze(t::slice(ids, {0, 0, c}, {ids.shape(0), ids.shape(1), c + 1}), 2);
  };
  Array sum = languageModel->embedTokens(channel(0));
  for (int j = 1; j <= n; ++j) sum = sum + embExt[j - 1](channel(j));
  return sum;
}

Array MossTTSModel::headLogits(const Array& hidden, int head) {
  const Array logits = lmHeads[head](hidden);
  if (head == 0) return logits;
  t::Shape keep = logits.shape();
  const int v = keep.back();
  keep.back() = v - 1;
  t::Shape start(logits.ndim(), 0);
  t::Shape column = logits.shape();
  column.back() = 1;
  return t::concatenate({t::slice(logits, start, keep),
                         t::full(column, Array(-std::numeric_limits<float>::infinity()), logits.dtype())},
                        -1);
}

std::vector<Array> MossTTSModel::forwardLocal(const std::optional<Array>& inputIDs,
                                              const std::optional<Array>& inputEmbeddings, KVCacheList* cache,
                                              const std::optional<Array>& labelsIn,
                                              const std::optional<std::vector<int>>& outputChannels,
                                              std::optional<int> embeddingChannelCount) {
  if (!localModel || !localTransformer || !speechEmbeddingToLocalMLP)
    throw AudioGenerationError::modelNotInitialized("MOSS local-transformer modules are not initialized");
  const int n = config.nVQ;
  Array embeddings;
  if (inputEmbeddings) {
    embeddings = *inputEmbeddings;
  } else if (inputIDs) {
    embeddings = localModel->embed(*inputIDs, embeddingChannelCount);
  } else {
    throw AudioGenerationError::invalidInput("inputIDs or inputEmbeddings are required");
  }
  const Array hidden = (*localModel->languageModel)(std::nullopt, embeddings, cache);
  const int B = hidden.shape(0), T = hidden.shape(1), H = hidden.shape(2);
  std::optional<Array> labels = labelsIn ? labelsIn : inputIDs;
  if (!labels) throw AudioGenerationError::invalidInput("labels are required when inputEmbeddings are provided");
  if (labels->ndim() != 3 || labels->shape(2) != n + 1)
    throw AudioGenerationError::invalidInput("Expected labels shape [batch, seq, " + std::to_string(n + 1) +
                                             "], got " + mossShapeText(*labels));
  std::vector<Array> parts{hidden};
  for (int i = 0; i < n; ++i) {
    const Array channel = t::squeeze(t::slice(*labels, {0, 0, i}, {labels->shape(0), labels->shape(1), i + 1}), 2);
    parts.push_back(mossTTSMaskedEmbedding(localModel->embeddingList[i], channel));
  }
  const int K = n + 1;
  Array local = (*speechEmbeddingToLocalMLP)(t::stack(parts, 0));
  const int L = local.shape(-1);
  local = t::reshape(t::transpose(local, {1, 2, 0, 3}), {B * T, K, L});
  const Array out = (*localTransformer)(local);
  std::vector<int> channels;
  if (outputChannels) {
    channels = *outputChannels;
  } else {
    for (int c = 0; c <= n; ++c) channels.push_back(c);
  }
  std::vector<Array> logits;
  for (const int c : channels) {
    const Array position = t::squeeze(t::slice(out, {0, c, 0}, {B * T, c + 1, L}), 1);
    const Array h = layerNormBeforeLMHeads[c](localToSpeechEmbeddingMLPs[c](position));
    logits.push_back(lmHeads[c](t::reshape(h, {B, T, H})));
  }
  return logits;
}

KVCacheList MossTTSModel::makeCache() const {
  if (localModel) return localModel->languageModel->makeCache();
  if (languageModel) return languageModel->makeCache();
  return {};
}

std::shared_ptr<MossAudioTokenizing> MossTTSModel::audioTokenizer() const {
  std::lock_guard lock(audioTokenizerMutex_);
  return audioTokenizer_;
}

void MossTTSModel::setAudioTokenizer(std::shared_ptr<MossAudioTokenizing> tokenizer, int numQuantizers,
                                     int codebookSize) {
  // Reference codes index the channel tables, and the tokenizer must know every generated code.
  if (numQuantizers < config.nVQ || codebookSize != config.audioVocabSize)
    throw AudioGenerationError::invalidInput(
        "The MOSS audio tokenizer has " + std::to_string(numQuantizers) + " quantizers of " +
        std::to_string(codebookSize) + " codes; the voice needs at least n_vq " + std::to_string(config.nVQ) +
        " quantizers of audio_vocab_size " + std::to_string(config.audioVocabSize));
  std::lock_guard lock(audioTokenizerMutex_);
  audioTokenizer_ = std::move(tokenizer);
}

Array MossTTSModel::encodeReferenceAudio(const Array& audio, std::optional<int> numQuantizers) {
  const auto tokenizer = audioTokenizer();
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("MOSS audio tokenizer is not initialized");
  return tokenizer->encodeAudio(audio, numQuantizers.value_or(config.nVQ));
}

Array MossTTSModel::decodeAudioTokenIDs(const Array& codes, std::optional<int> numQuantizers) {
  const auto tokenizer = audioTokenizer();
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("MOSS audio tokenizer is not initialized");
  return tokenizer->decodeAudioCodes(codes, numQuantizers.value_or(config.nVQ));
}

std::vector<MossTTSGeneration> MossTTSModel::generateDelayPatternIDs(
    const Array& inputIDs, int maxNewTokens, float textTemperature, float textTopP, int textTopK,
    float audioTemperature, float audioTopP, int audioTopK, float audioRepetitionPenalty) {
  const int n = config.nVQ;
  if (inputIDs.ndim() != 3)
    throw AudioGenerationError::invalidInput("Expected input_ids rank 3, got " + mossShapeText(inputIDs));
  if (inputIDs.shape(0) != 1)
    throw AudioGenerationError::generationFailed("MOSS-TTS batch generation is not implemented.");
  if (inputIDs.shape(2) != n + 1)
    throw AudioGenerationError::invalidInput("Expected " + std::to_string(n) + " VQ channels, got " +
                                             std::to_string(inputIDs.shape(2) - 1));
  const float textT = textTemperature > 0 ? textTemperature : 1.0f;
  const float audioT = audioTemperature > 0 ? audioTemperature : 1.0f;
  const bool textGreedy = textTemperature <= 0, audioGreedy = audioTemperature <= 0;
  const auto& c = config;
  KVCacheList caches = makeCache();
  const int T = inputIDs.shape(1);
  const Array ids = t::astype(inputIDs, Dtype::Int32);
  const auto promptText = mossChannel(ids, 0).to_vector<std::int32_t>();
  const int lastStart = mossTTSLastIndex(mossChannel(ids, 0), c.audioStartTokenID);
  const int lastText = T > 0 ? promptText.back() : -1;
  bool audioMode = lastStart >= 0 && (lastText == c.audioStartTokenID || lastText == c.audioAssistantGenSlotTokenID);
  int audioLength = audioMode ? T - lastStart : 0;
  std::optional<int> countdown;
  int step = 0;
  Array current = ids;
  std::vector<Array> rows{ids};
  std::vector<std::vector<std::int32_t>> histories(n);
  for (int k = 0; k < n; ++k) histories[k] = mossChannel(ids, k + 1).to_vector<std::int32_t>();
  for (int done = 0; done < maxNewTokens; ++done) {
    // A consumer that has gone should not pay for the remaining rows.
    kestro::checkCancellation();
    std::vector<Array> logits;
    if (localModel) {
      for (const Array& l : forwardLocal(current, std::nullopt, &caches)) logits.push_back(mossLastRow(l));
    } else {
      if (!languageModel) throw AudioGenerationError::modelNotInitialized("MOSS language model is not initialized");
      const Array hidden = (*languageModel)(std::nullopt, buildInputsEmbeds(current), &caches);
      for (int head = 0; head <= n; ++head) logits.push_back(mossLastRow(headLogits(hidden, head)));
    }
    logits[0] = mossDivide(logits[0], textT);
    for (int k = 1; k <= n; ++k) logits[k] = mossDivide(logits[k], audioT);
    int text;
    if (countdown && *countdown < n) {
      text = c.audioAssistantDelaySlotTokenID;
    } else if (countdown && *countdown == n) {
      text = c.audioEndTokenID;
      audioMode = false;
    } else {
      Array l = logits[0];
      if (audioMode)
        l = mossTTSKeepOnlyTokens(l, {c.audioAssistantGenSlotTokenID, c.audioAssistantDelaySlotTokenID});
      else
        l = mossTTSSuppressTokens(l, {c.padTokenID, c.audioAssistantGenSlotTokenID,
                                      c.audioAssistantDelaySlotTokenID, c.audioEndTokenID});
      if (step == 0) l = mossTTSSuppressTokens(l, {c.audioAssistantDelaySlotTokenID});
      if (step <= n) l = mossTTSSuppressTokens(l, {c.imEndTokenID});
      text = mossLoopSample(l, textGreedy, textTopK, textTopP, sampledLogitsObserver, 0);
    }
    if (text == c.audioStartTokenID) audioMode = true;
    const bool stop = text == c.imEndTokenID;
    std::vector<std::int32_t> row(static_cast<std::size_t>(n) + 1, c.audioPadCode);
    row[0] = text;
    for (int k = 0; k < n; ++k) {
      if (!(k < audioLength && (!countdown || k >= *countdown))) continue;
      Array l = mossTTSSuppressTokens(logits[k + 1], {c.audioPadCode});
      const auto& h = histories[k];
      l = mossTTSApplyRepetitionPenaltyDelayPattern(
          l, Array(h, {1, static_cast<int>(h.size())}, Dtype::Int32), audioRepetitionPenalty);
      row[k + 1] = mossLoopSample(l, audioGreedy, audioTopK, audioTopP, sampledLogitsObserver, k + 1);
    }
    if (text == c.audioStartTokenID || text == c.audioAssistantGenSlotTokenID ||
        text == c.audioAssistantDelaySlotTokenID)
      ++audioLength;
    else if (text == c.audioEndTokenID)
      audioLength = 0;
    if (countdown) {
      ++*countdown;
      if (*countdown > n) countdown.reset();
    } else if (text == c.audioAssistantDelaySlotTokenID) {
      countdown = 1;
    }
    for (int k = 0; k < n; ++k) histories[k].push_back(row[k + 1]);
    current = Array(row, {1, 1, n + 1}, Dtype::Int32);
    rows.push_back(current);
    t::eval(current);
    if (stop) break;
    ++step;
  }
  const Array all = t::squeeze(t::concatenate(rows, 1), 0);
  const int total = all.shape(0);
  const int imStart = mossTTSLastIndex(t::slice(all, {0, 0}, {total, 1}), c.imStartTokenID);
  const int start = imStart >= 0 ? imStart + 3 : T;
  const int from = std::clamp(start, 0, total);
  return {{T - start, t::slice(all, {from, 0}, {total, n + 1})}};
}

std::vector<MossTTSGeneration> MossTTSModel::generateLocalIDs(
    const Array& inputIDs, int maxNewTokens, float textTemperature, float textTopP, int textTopK,
    float textRepetitionPenalty, float audioTemperature, float audioTopP, int audioTopK,
    float audioRepetitionPenalty, std::optional<int> nVQForInference) {
  const int n = config.nVQ;
  if (inputIDs.ndim() != 3)
    throw AudioGenerationError::invalidInput("Expected input_ids rank 3, got " + mossShapeText(inputIDs));
  if (inputIDs.shape(0) != 1)
    throw AudioGenerationError::generationFailed("MOSS-TTS batch generation is not implemented.");
  if (!localModel || !localTransformer || !speechEmbeddingToLocalMLP)
    throw AudioGenerationError::modelNotInitialized("MOSS local-transformer modules are not initialized");
  if (inputIDs.shape(2) != n + 1)
    throw AudioGenerationError::invalidInput("Expected " + std::to_string(n + 1) + " channels, got " +
                                             std::to_string(inputIDs.shape(2)));
  const float textT = textTemperature > 0 ? textTemperature : 1.0f;
  const float audioT = audioTemperature > 0 ? audioTemperature : 1.0f;
  const bool textGreedy = textTemperature <= 0, audioGreedy = audioTemperature <= 0;
  const int m = std::max(1, std::min(nVQForInference.value_or(n), n));
  KVCacheList caches = makeCache();
  const int T = inputIDs.shape(1);
  const Array ids = t::astype(inputIDs, Dtype::Int32);
  Array current = ids;
  std::vector<Array> rows{ids};
  std::vector<std::vector<std::int32_t>> histories(n + 1);
  for (int j = 0; j <= n; ++j) histories[j] = mossChannel(ids, j).to_vector<std::int32_t>();
  for (int done = 0; done < maxNewTokens; ++done) {
    kestro::checkCancellation();
    const Array hidden = (*localModel->languageModel)(std::nullopt, localModel->embed(current, m), &caches);
    Array x = (*speechEmbeddingToLocalMLP)(mossLastRow(hidden));
    std::vector<std::int32_t> row(static_cast<std::size_t>(n) + 1, 0);
    std::vector<Array> sequence;
    for (int j = 0; j <= m; ++j) {
      sequence.push_back(t::expand_dims(x, 1));
      const Array out = (*localTransformer)(t::concatenate(sequence, 1));
      const int K = out.shape(1);
      const Array last = t::squeeze(t::slice(out, {0, K - 1, 0}, {1, K, out.shape(2)}), 1);
      Array l = lmHeads[j](layerNormBeforeLMHeads[j](localToSpeechEmbeddingMLPs[j](last)));
      if (j >= 1) l = mossTTSSuppressTokens(l, {config.audioPadCode});
      l = mossDivide(l, j == 0 ? textT : audioT);
      const auto& h = histories[j];
      l = mossTTSApplyRepetitionPenaltyDelayPattern(l, Array(h, {1, static_cast<int>(h.size())}, Dtype::Int32),
                                                    j == 0 ? textRepetitionPenalty : audioRepetitionPenalty);
      const int id = j == 0 ? mossLoopSample(l, textGreedy, textTopK, textTopP, sampledLogitsObserver, 0)
                            : mossLoopSample(l, audioGreedy, audioTopK, audioTopP, sampledLogitsObserver, j);
      row[j] = id;
      x = (*speechEmbeddingToLocalMLP)(localModel->embeddingList[j](Array(std::vector<std::int32_t>{id}, {1}, Dtype::Int32)));
    }
    for (int j = 0; j <= n; ++j) histories[j].push_back(row[j]);
    current = Array(row, {1, 1, n + 1}, Dtype::Int32);
    rows.push_back(current);
    t::eval(current);
    if (row[0] == config.audioEndTokenID) break;
  }
  const Array all = t::squeeze(t::concatenate(rows, 1), 0);
  const int total = all.shape(0);
  const int lastStart = mossTTSLastIndex(t::slice(all, {0, 0}, {total, 1}), config.audioStartTokenID);
  if (lastStart >= 0) return {{T - lastStart - 1, t::slice(all, {lastStart, 0}, {total, n + 1})}};
  return {{0, t::slice(all, {T, 0}, {total, n + 1})}};
}

std::pair<Array, int> MossTTSModel::decodeGenerations(const std::vector<MossTTSGeneration>& generations) {
  const int n = config.nVQ;
  std::vector<Array> segments;
  int decodedRows = 0;
  bool first = true;
  for (const auto& g : generations) {
    const int rows = g.generationIDs.shape(0);
    Array codes = t::slice(g.generationIDs, {0, 1}, {rows, n + 1});
    if (!localModel) codes = mossTTSApplyDeDelayPattern(codes);
    const auto values = t::astype(codes, Dtype::Int32).to_vector<std::int32_t>();
    const int count = codes.shape(0);
    std::vector<bool> valid(count, false);
    for (int r = 0; r < count; ++r)
      for (int k = 0; k < n; ++k)
        if (values[static_cast<std::size_t>(r) * n + k] != config.audioPadCode) valid[r] = true;
    for (int r = 0; r < count;) {
      if (!valid[r]) {
        ++r;
        continue;
      }
      int end = r;
      while (end < count && valid[end]) ++end;
      Array wave = decodeAudioTokenIDs(t::slice(codes, {r, 0}, {end, n}), n);
      const int runRows = end - r;
      if (first && g.startLength > 0) {
        const double fraction = std::clamp(static_cast<double>(g.startLength) / runRows, 0.0, 1.0);
        const int samples = wave.shape(0);
        const int cut = static_cast<int>(fraction * samples);
        wave = cut < samples ? t::slice(wave, {cut, 0}, {samples, wave.shape(1)})
                             : t::zeros({0, wave.shape(1)}, Dtype::Float32);
      }
      first = false;
      segments.push_back(wave);
      decodedRows += runRows;
      r = end;
    }
  }
  if (segments.empty()) return {t::zeros({0, 1}, Dtype::Float32), 0};
  return {t::concatenate(segments, 0), decodedRows};
}

}  // namespace corvane
