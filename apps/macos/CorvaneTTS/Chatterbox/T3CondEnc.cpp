#include "CorvaneTTS/Chatterbox/T3CondEnc.h"

#include <cmath>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

T3Cond::T3Cond(Array speakerEmb_, std::optional<Array> clapEmb_,
               std::optional<Array> condPromptSpeechTokens_,
               std::optional<Array> condPromptSpeechEmb_, std::optional<Array> emotionAdv_)
    : speakerEmb(std::move(speakerEmb_)),
      clapEmb(std::move(clapEmb_)),
      condPromptSpeechTokens(std::move(condPromptSpeechTokens_)),
      condPromptSpeechEmb(std::move(condPromptSpeechEmb_)),
      emotionAdv(emotionAdv_ ? *emotionAdv_ : Array(0.5f)) {}

LearnedPositionEmbeddings::LearnedPositionEmbeddings(int seqLen_, int modelDim, float)
    : seqLen(seqLen_), emb(seqLen_, modelDim) {
  register_module("emb", emb);
}

Array LearnedPositionEmbeddings::operator()(const Array& x) {
  const int t = x.shape(1);
  return tensor::slice(emb->weight, {0, 0}, {t, emb->weight.shape(1)});
}

Array LearnedPositionEmbeddings::getFixedEmbedding(int position) {
  const int d = emb->weight.shape(1);
  return tensor::reshape(tensor::slice(emb->weight, {position, 0}, {position + 1, d}), {1, 1, d});
}

Array LearnedPositionEmbeddings::getFixedEmbedding(const Array& ids) {
  const Array batched = ids.ndim() == 1 ? tensor::expand_dims(ids, 0) : ids;
  return (*emb)(batched);
}

AttentionQKV::AttentionQKV(int nHeads_, int headDim_, float scale_)
    : nHeads(nHeads_), headDim(headDim_), scale(scale_) {}

Array AttentionQKV::splitHeads(const Array& x) const {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), x.shape(1), nHeads, headDim}),
                           {0, 2, 1, 3});
}

Array AttentionQKV::mergeHeads(const Array& x) const {
  const Array t = tensor::transpose(x, {0, 2, 1, 3});
  return tensor::reshape(t, {t.shape(0), t.shape(1), -1});
}

Array AttentionQKV::operator()(const Array& q, const Array& k, const Array& v,
                               const std::optional<Array>& mask) {
  tensor::fast::AttentionMask m;
  if (mask) m = tensor::fast::AttentionMask(*mask);
  return mergeHeads(tensor::fast::scaled_dot_product_attention(splitHeads(q), splitHeads(k),
                                                                splitHeads(v), scale, m));
}

AttentionBlock::AttentionBlock(int channels_, int numHeads_, std::optional<float> scale)
    : channels(channels_),
      numHeads(numHeads_),
      norm(channels_, 1e-5f),
      toQ(channels_, channels_),
      toK(channels_, channels_),
      toV(channels_, channels_),
      attention(numHeads_, channels_ / numHeads_,
                scale ? *scale : std::pow(static_cast<float>(channels_ / numHeads_), -0.5f)),
      projOut(channels_, channels_) {
  register_module("norm", norm);
  register_module("to_q", toQ);
  register_module("to_k", toK);
  register_module("to_v", toV);
  register_module("attention", attention);
  register_module("proj_out", projOut);
}

Array AttentionBlock::operator()(const Array& x1, const Array& x2,
                                 const std::optional<Array>& mask) {
  const Array n1 = (*norm)(x1);
  const Array n2 = (*norm)(x2);
  const Array h = (*attention)((*toQ)(n1), (*toK)(n2), (*toV)(n2), mask);
  return x1 + (*projOut)(h);
}

Perceiver::Perceiver(int tokens, int size, int embeddingDim, int heads)
    : attn(embeddingDim, heads) {
  const double bound = std::sqrt(2.0 / (2.0 * tokens)) * std::sqrt(3.0);
  preAttentionQuery = tensor::random::deferred_uniform(static_cast<float>(-bound),
                                                       static_cast<float>(bound), {1, tokens, size});
  register_parameter("pre_attention_query", preAttentionQuery);
  register_module("attn", attn);
}

Array Perceiver::operator()(const Array& h) {
  const Array q = tensor::broadcast_to(
      preAttentionQuery, {h.shape(0), preAttentionQuery.shape(1), preAttentionQuery.shape(2)});
  const Array a = (*attn)(q, h);
  return (*attn)(a, a);
}

T3CondEnc::T3CondEnc(const T3Configuration& hp_, const ChatterboxSizes& sizes)
    : hp(hp_),
      spkrEnc(static_cast<int>(hp_.speakerEmbedSize), static_cast<int>(sizes.nChannels)) {
  const int c = static_cast<int>(sizes.nChannels);
  register_module("spkr_enc", spkrEnc);
  if (hp.emotionAdv) emotionAdvFc = nn::make<nn::Linear>(1, c, nn::Linear::Bias::No);
  register_module("emotion_adv_fc", emotionAdvFc);
  if (hp.usePerceiverResampler)
    perceiver = nn::make<Perceiver>(static_cast<int>(sizes.perceiverQueries), c, c,
                                    static_cast<int>(sizes.perceiverHeads));
  register_module("perceiver", perceiver);
}

Array T3CondEnc::operator()(const T3Cond& cond) {
  const int b = cond.speakerEmb.shape(0);
  const Array speaker = tensor::expand_dims(
      (*spkrEnc)(tensor::reshape(cond.speakerEmb, {b, static_cast<int>(hp.speakerEmbedSize)})),
      1);
  const int c = speaker.shape(2);
  const Array empty = tensor::slice(speaker, {0, 0, 0}, {b, 0, c});
  Array prompt = empty;
  if (cond.condPromptSpeechEmb) {
    prompt = hp.usePerceiverResampler && perceiver ? (*perceiver)(*cond.condPromptSpeechEmb)
                                                   : *cond.condPromptSpeechEmb;
  }
  Array emotion = empty;
  if (hp.emotionAdv && emotionAdvFc) {
    Array e = cond.emotionAdv.astype(tensor::Dtype::Float32);
    if (e.ndim() == 0)
      e = tensor::reshape(e, {1, 1, 1});
    else if (e.ndim() == 1)
      e = tensor::reshape(e, {-1, 1, 1});
    else if (e.ndim() == 2)
      e = tensor::expand_dims(e, -1);
    emotion = (*emotionAdvFc)(e);
  }
  return tensor::concatenate({speaker, empty, prompt, emotion}, 1);
}

Array fitPromptSpeechTokens(const Array& tokens, std::int64_t vocabulary, int maxLength) {
  Array t = tokens.ndim() == 1 ? tensor::expand_dims(tokens, 0) : tokens;
  if (t.ndim() != 2)
    throw AudioGenerationError::invalidInput("Prompt speech tokens must be [batch, tokens], got " +
                                             std::to_string(t.ndim()) + " dimensions");
  t = t.astype(tensor::Dtype::Int32);
  if (maxLength >= 0 && t.shape(1) > maxLength) t = tensor::slice(t, {0, 0}, {t.shape(0), maxLength});
  for (const int id : t.to_vector<int>())
    if (id < 0 || id >= vocabulary)
      throw AudioGenerationError::invalidInput("Prompt speech token " + std::to_string(id) +
                                               " lies outside the speech vocabulary of " +
                                               std::to_string(vocabulary));
  return t;
}

}  // namespace corvane
