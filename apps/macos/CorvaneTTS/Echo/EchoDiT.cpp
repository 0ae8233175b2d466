#include "CorvaneTTS/Echo/EchoDiT.h"

#include <cmath>
#include <string>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

namespace {

int checkedHeads(int modelSize, int numHeads) {
  echoRequireHeads(modelSize, numHeads, "Joint attention");
  return numHeads;
}

Array heads(const Array& x, int numHeads, int headDim) {
  return x.reshape({x.shape(0), x.shape(1), numHeads, headDim});
}

// Zero-length parts are left out: they add no keys.
Array joined(const std::vector<Array>& parts) {
  std::vector<Array> kept;
  for (const auto& p : parts)
    if (p.shape(1) > 0) kept.push_back(p);
  return kept.size() == 1 ? kept.front() : tensor::concatenate(kept, 1);
}

}  // namespace

Array echoApplyRotaryToHalfHeads(const Array& x, const Array& cos, const Array& sin) {
  const int B = x.shape(0), T = x.shape(1), H = x.shape(2), D = x.shape(3);
  const int h2 = H / 2;
  if (h2 == 0) return x;
  const Array turned = echoApplyRotary(tensor::slice(x, {0, 0, 0, 0}, {B, T, h2, D}), cos, sin);
  if (h2 == H) return turned;
  return tensor::concatenate({turned, tensor::slice(x, {0, 0, h2, 0}, {B, T, H, D})}, 2);
}

EchoJointAttention::EchoJointAttention(int modelSize, int numHeads, int textModelSize,
                                       int speakerModelSize, int speakerPatchSize, bool useLatentKV,
                                       float eps)
    : speakerPatchSize(speakerPatchSize),
      numHeads(checkedHeads(modelSize, numHeads)),
      headDim(modelSize / numHeads),
      scale(1.0f / std::sqrt(static_cast<float>(modelSize / numHeads))),
      useLatentKV(useLatentKV),
      wq(modelSize, modelSize, Bias::No),
      wk(modelSize, modelSize, Bias::No),
      wv(modelSize, modelSize, Bias::No),
      wkText(textModelSize, modelSize, Bias::No),
      wvText(textModelSize, modelSize, Bias::No),
      wkSpeaker(speakerModelSize, modelSize, Bias::No),
      wvSpeaker(speakerModelSize, modelSize, Bias::No),
      qNorm(tensor::Shape{numHeads, modelSize / numHeads}, eps),
      kNorm(tensor::Shape{numHeads, modelSize / numHeads}, eps),
      gate(modelSize, modelSize, Bias::No),
      wo(modelSize, modelSize, Bias::No) {
  if (useLatentKV) {
    wkLatent = nn::make<nn::Linear>(speakerModelSize, modelSize, Bias::No);
    wvLatent = nn::make<nn::Linear>(speakerModelSize, modelSize, Bias::No);
  }
  register_module("wq", wq);
  register_module("wk", wk);
  register_module("wv", wv);
  register_module("wkText", wkText);
  register_module("wvText", wvText);
  register_module("wkSpeaker", wkSpeaker);
  register_module("wvSpeaker", wvSpeaker);
  register_module("wkLatent", wkLatent);
  register_module("wvLatent", wvLatent);
  register_module("qNorm", qNorm);
  register_module("kNorm", kNorm);
  register_module("gate", gate);
  register_module("wo", wo);
}

EchoKeyValues EchoJointAttention::textKeyValues(const Array& s) {
  return {kNorm(heads(wkText(s), numHeads, headDim)), heads(wvText(s), numHeads, headDim)};
}

EchoKeyValues EchoJointAttention::speakerKeyValues(const Array& s) {
  return {kNorm(heads(wkSpeaker(s), numHeads, headDim)), heads(wvSpeaker(s), numHeads, headDim)};
}

EchoKeyValues EchoJointAttention::latentKeyValues(const Array& s, const Array& cos,
                                                  const Array& sin) {
  if (!useLatentKV || !wkLatent || !wvLatent)
    throw AudioGenerationError::invalidInput(kEchoLatentPrefixDisabled);
  return {echoApplyRotaryToHalfHeads(kNorm(heads(wkLatent(s), numHeads, headDim)), cos, sin),
          heads(wvLatent(s), numHeads, headDim)};
}

Array EchoJointAttention::operator()(const Array& x, const Array& textMask,
                                     const Array& speakerMask, const Array& cos, const Array& sin,
                                     const EchoKeyValues& text, const EchoKeyValues& speaker,
                                     std::optional<int> start,
                                     const std::optional<EchoKeyValues>& latent) {
  const int B = x.shape(0), T = x.shape(1);
  Array q = qNorm(heads(wq(x), numHeads, headDim));
  Array k = kNorm(heads(wk(x), numHeads, headDim));
  const Array v = heads(wv(x), numHeads, headDim);
  const Array g = gate(x);
  const int s0 = start.value_or(0);
  const Array c = echoTableRows(cos, s0, T), s = echoTableRows(sin, s0, T);
  q = echoApplyRotaryToHalfHeads(q, c, s);
  k = echoApplyRotaryToHalfHeads(k, c, s);

  std::vector<Array> keys{k}, values{v}, masks{tensor::ones({B, T}, Dtype::Bool)};
  if (latent && latent->first.shape(1) >= 1) {
    const int L = latent->first.shape(1);
    const Array first = tensor::arange(L) * Array(speakerPatchSize);
    masks.push_back(tensor::broadcast_to(tensor::expand_dims(first < Array(s0), 0), {B, L}));
    keys.push_back(latent->first);
    values.push_back(latent->second);
  }
  keys.insert(keys.end(), {text.first, speaker.first});
  values.insert(values.end(), {text.second, speaker.second});
  masks.insert(masks.end(), {textMask.astype(Dtype::Bool), speakerMask.astype(Dtype::Bool)});
  // The key mask depends on the key only: [B, 1, 1, L] broadcasts over the queries.
  const Array bias = echoMaskBias(tensor::expand_dims(joined(masks), 1));

  const std::vector<int> swap{0, 2, 1, 3};
  const Array o = tensor::fast::scaled_dot_product_attention(
      tensor::transpose(q, swap), tensor::transpose(joined(keys), swap),
      tensor::transpose(joined(values), swap), scale, tensor::fast::AttentionMask(bias));
  const Array merged = tensor::transpose(o, swap).reshape({B, T, numHeads * headDim});
  return wo(merged * tensor::sigmoid(g));
}

EchoTransformerBlock::EchoTransformerBlock(int modelSize, int numHeads, int textModelSize,
                                           int speakerModelSize, int speakerPatchSize,
                                           bool useLatentKV, int intermediateSize, int adalnRank,
                                           float eps)
    : attention(modelSize, numHeads, textModelSize, speakerModelSize, speakerPatchSize, useLatentKV,
                eps),
      mlp(modelSize, intermediateSize),
      attentionAdaLN(modelSize, adalnRank, eps),
      mlpAdaLN(modelSize, adalnRank, eps) {
  register_module("attention", attention);
  register_module("mlp", mlp);
  register_module("attentionAdaLN", attentionAdaLN);
  register_module("mlpAdaLN", mlpAdaLN);
}

Array EchoTransformerBlock::operator()(const Array& h, const Array& cond, const Array& textMask,
                                       const Array& speakerMask, const Array& cos, const Array& sin,
                                       const EchoKeyValues& text, const EchoKeyValues& speaker,
                                       std::optional<int> start,
                                       const std::optional<EchoKeyValues>& latent) {
  const auto [a, g1] = (*attentionAdaLN)(h, cond);
  const Array h1 =
      h + g1 * attention(a, textMask, speakerMask, cos, sin, text, speaker, start, latent);
  const auto [m, g2] = (*mlpAdaLN)(h1, cond);
  return h1 + g2 * mlp(m);
}

EchoDiT::EchoDiT(int latentSize, int modelSize, int numLayers, int numHeads, int intermediateSize,
                 float normEps, int textVocabSize, int textModelSize, int textNumLayers,
                 int textNumHeads, int textIntermediateSize, int speakerPatchSize,
                 int speakerModelSize, int speakerNumLayers, int speakerNumHeads,
                 int speakerIntermediateSize, int timestepEmbedSize, int adalnRank,
                 bool enableBlockwiseModules)
    : speakerPatchSize(speakerPatchSize),
      timestepEmbedSize(timestepEmbedSize),
      enableBlockwiseModules(enableBlockwiseModules),
      headDim(modelSize / checkedHeads(modelSize, numHeads)),
      textEncoder(textVocabSize, textModelSize, textNumLayers, textNumHeads, textIntermediateSize,
                  normEps),
      speakerEncoder(latentSize, speakerPatchSize, speakerModelSize, speakerNumLayers,
                     speakerNumHeads, speakerIntermediateSize, normEps),
      textNorm(tensor::Shape{textModelSize}, normEps),
      speakerNorm(tensor::Shape{speakerModelSize}, normEps),
      inProj(latentSize, modelSize, Bias::Yes),
      outNorm(tensor::Shape{modelSize}, normEps),
      outProj(modelSize, latentSize, Bias::Yes) {
  if (numLayers < 0)
    throw AudioGenerationError::invalidInput("Transformer layers must not be negative");
  if (timestepEmbedSize < 2 || timestepEmbedSize % 2 != 0)
    throw AudioGenerationError::invalidInput("The timestep embedding needs an even width");
  if (enableBlockwiseModules) {
    latentEncoder = nn::make<EchoSpeakerEncoder>(latentSize, speakerPatchSize, speakerModelSize,
                                                 speakerNumLayers, speakerNumHeads,
                                                 speakerIntermediateSize, normEps);
    latentNorm = nn::make<EchoRMSNorm>(tensor::Shape{speakerModelSize}, normEps);
  }
  condModule = nn::make<EchoSequential>(std::vector<std::shared_ptr<nn::UnaryLayer>>{
      nn::make<nn::Linear>(timestepEmbedSize, modelSize, Bias::No), nn::make<nn::SiLU>(),
      nn::make<nn::Linear>(modelSize, modelSize, Bias::No), nn::make<nn::SiLU>(),
      nn::make<nn::Linear>(modelSize, 3 * modelSize, Bias::No)});
  for (int i = 0; i < numLayers; ++i)
    blocks.emplace_back(modelSize, numHeads, textModelSize, speakerModelSize, speakerPatchSize,
                        enableBlockwiseModules, intermediateSize, adalnRank, normEps);
  register_module("textEncoder", textEncoder);
  register_module("speakerEncoder", speakerEncoder);
  register_module("latentEncoder", latentEncoder);
  register_module("latentNorm", latentNorm);
  register_module("textNorm", textNorm);
  register_module("speakerNorm", speakerNorm);
  register_module("condModule", condModule);
  register_module("inProj", inProj);
  register_module("blocks", blocks);
  register_module("outNorm", outNorm);
  register_module("outProj", outProj);
}

EchoKeyValueList EchoDiT::textKeyValues(const Array& tokens, const std::optional<Array>& mask) {
  const Array s = textNorm(textEncoder(tokens, mask));
  EchoKeyValueList out;
  for (const auto& block : blocks) out.push_back(block->attention->textKeyValues(s));
  return out;
}

EchoKeyValueList EchoDiT::speakerKeyValues(const Array& latents) {
  const Array s = speakerNorm(speakerEncoder(latents));
  EchoKeyValueList out;
  for (const auto& block : blocks) out.push_back(block->attention->speakerKeyValues(s));
  return out;
}

EchoKeyValueList EchoDiT::latentPrefixKeyValues(const Array& prefix) {
  if (!enableBlockwiseModules || !latentEncoder || !latentNorm)
    throw AudioGenerationError::invalidInput(kEchoLatentPrefixDisabled);
  const int B = prefix.shape(0);
  const int P = prefix.shape(1) / speakerPatchSize;
  EchoKeyValueList out;
  if (P == 0) {
    // A prefix shorter than one patch gives no keys either.
    for (const auto& block : blocks) {
      const auto& a = *block->attention;
      const Array none = tensor::zeros({B, 0, a.numHeads, a.headDim}, prefix.dtype());
      out.emplace_back(none, none);
    }
    return out;
  }
  const Array s = latentNorm(latentEncoder(prefix));
  const Array pos = tensor::arange(P) * Array(speakerPatchSize);
  const auto [cos, sin] = echoRotaryTable(headDim, P * speakerPatchSize, 10000.0f);
  const Array c = tensor::take(cos, pos, 0), sn = tensor::take(sin, pos, 0);
  for (const auto& block : blocks) out.push_back(block->attention->latentKeyValues(s, c, sn));
  return out;
}

Array EchoDiT::operator()(const Array& x, const Array& t, const Array& textMask,
                          const Array& speakerFrameMask, const EchoKeyValueList& text,
                          const EchoKeyValueList& speaker, int start,
                          const std::optional<EchoKeyValueList>& latent) {
  const int N = x.shape(0), T = x.shape(1);
  const auto [cos, sin] = echoRotaryTable(headDim, start + T, 10000.0f);
  // One entry per whole patch: the first frame of each.
  const int patches = speakerFrameMask.shape(1) / speakerPatchSize;
  const Array speakerMask = tensor::slice(speakerFrameMask, {0, 0}, {N, patches * speakerPatchSize},
                                          {1, speakerPatchSize});
  const Array cond =
      tensor::expand_dims((*condModule)(echoTimestepEmbedding(t, timestepEmbedSize)), 1);
  Array h = inProj(x);
  for (size_t l = 0; l < blocks.size(); ++l) {
    std::optional<EchoKeyValues> prefix;
    if (latent && l < latent->size()) prefix = (*latent)[l];
    h = blocks[l](h, cond, textMask, speakerMask, cos, sin, text.at(l), speaker.at(l), start,
                  prefix);
  }
  return outProj(outNorm(h));
}

}  // namespace corvane
