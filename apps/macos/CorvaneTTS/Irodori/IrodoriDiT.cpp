#include "CorvaneTTS/Irodori/IrodoriDiT.h"

#include <cmath>
#include <string>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw IrodoriTTSError::generation(message);
}

int narrow(std::int64_t v) {
  return static_cast<int>(v);
}

Array heads(const Array& x, int numHeads, int headDim) {
  return x.reshape({x.shape(0), x.shape(1), numHeads, headDim});
}

std::shared_ptr<EchoSequential> conditioningStack(int embedDim, int modelDim) {
  return nn::make<EchoSequential>(std::vector<std::shared_ptr<nn::UnaryLayer>>{
      nn::make<nn::Linear>(embedDim, modelDim, Bias::No), nn::make<nn::SiLU>(),
      nn::make<nn::Linear>(modelDim, modelDim, Bias::No), nn::make<nn::SiLU>(),
      nn::make<nn::Linear>(modelDim, 3 * modelDim, Bias::No)});
}

const EchoKeyValues& blockEntry(const IrodoriContextKV& list, std::size_t i, const char* what) {
  if (i >= list.size())
    fail(std::string("The ") + what + " context list has fewer entries than the blocks");
  return list[i];
}

}  // namespace

IrodoriJointAttention::IrodoriJointAttention(int dim, int numHeads, int textCtxDim,
                                             std::optional<int> speakerCtxDim,
                                             std::optional<int> captionCtxDim, float eps)
    : numHeads(numHeads < 1 || dim % numHeads != 0
                   ? (fail("The joint attention's width must be a multiple of its heads"), 0)
                   : numHeads),
      headDim(dim / numHeads),
      scale(1.0f / std::sqrt(static_cast<float>(dim / numHeads))),
      hasSpeakerCondition(speakerCtxDim.has_value()),
      hasCaptionCondition(captionCtxDim.has_value()),
      wq(dim, dim, Bias::No),
      wk(dim, dim, Bias::No),
      wv(dim, dim, Bias::No),
      wkText(textCtxDim, dim, Bias::No),
      wvText(textCtxDim, dim, Bias::No),
      gate(dim, dim, Bias::No),
      wo(dim, dim, Bias::No),
      qNorm(tensor::Shape{numHeads, dim / numHeads}, eps),
      kNorm(tensor::Shape{numHeads, dim / numHeads}, eps) {
  if (!speakerCtxDim && !captionCtxDim)
    fail("At least one of speakerCtxDim or captionCtxDim must be set");
  if (speakerCtxDim) {
    wkSpeaker = nn::make<nn::Linear>(*speakerCtxDim, dim, Bias::No);
    wvSpeaker = nn::make<nn::Linear>(*speakerCtxDim, dim, Bias::No);
  }
  if (captionCtxDim) {
    wkCaption = nn::make<nn::Linear>(*captionCtxDim, dim, Bias::No);
    wvCaption = nn::make<nn::Linear>(*captionCtxDim, dim, Bias::No);
  }
  register_module("wq", wq);
  register_module("wk", wk);
  register_module("wv", wv);
  register_module("wkText", wkText);
  register_module("wvText", wvText);
  register_module("wkSpeaker", wkSpeaker);
  register_module("wvSpeaker", wvSpeaker);
  register_module("wkCaption", wkCaption);
  register_module("wvCaption", wvCaption);
  register_module("gate", gate);
  register_module("wo", wo);
  register_module("qNorm", qNorm);
  register_module("kNorm", kNorm);
}

EchoKeyValues IrodoriJointAttention::textKeyValues(const Array& s) {
  return {kNorm(heads(wkText(s), numHeads, headDim)), heads(wvText(s), numHeads, headDim)};
}

EchoKeyValues IrodoriJointAttention::speakerKeyValues(const Array& s) {
  if (!wkSpeaker || !wvSpeaker) fail("Speaker condition modules are missing");
  return {kNorm(heads(wkSpeaker(s), numHeads, headDim)), heads(wvSpeaker(s), numHeads, headDim)};
}

EchoKeyValues IrodoriJointAttention::captionKeyValues(const Array& s) {
  if (!wkCaption || !wvCaption) fail("Caption condition modules are missing");
  return {kNorm(heads(wkCaption(s), numHeads, headDim)), heads(wvCaption(s), numHeads, headDim)};
}

Array IrodoriJointAttention::operator()(const Array& x, const Array& textMask, const Array& cos,
                                        const Array& sin, const EchoKeyValues& text,
                                        const std::optional<EchoKeyValues>& speaker,
                                        const std::optional<Array>& speakerMask,
                                        const std::optional<EchoKeyValues>& caption,
                                        const std::optional<Array>& captionMask, int offset) {
  const int B = x.shape(0), S = x.shape(1);
  Array q = qNorm(heads(wq(x), numHeads, headDim));
  Array k = kNorm(heads(wk(x), numHeads, headDim));
  const Array v = heads(wv(x), numHeads, headDim);
  const Array c = echoTableRows(cos, offset, S), s = echoTableRows(sin, offset, S);
  q = echoApplyRotaryToHalfHeads(q, c, s);
  k = echoApplyRotaryToHalfHeads(k, c, s);

  std::vector<Array> keys{k, text.first}, values{v, text.second},
      masks{tensor::ones({B, S}, Dtype::Bool), textMask.astype(Dtype::Bool)};
  if (speaker && speakerMask) {
    keys.push_back(speaker->first);
    values.push_back(speaker->second);
    masks.push_back(speakerMask->astype(Dtype::Bool));
  }
  if (caption && captionMask) {
    keys.push_back(caption->first);
    values.push_back(caption->second);
    masks.push_back(captionMask->astype(Dtype::Bool));
  }
  // The key mask depends on the key only: [B, 1, 1, L] broadcasts over the queries.
  // In the queries' dtype: the attention refuses a bias wider than its output.
  const Array bias =
      echoMaskBias(tensor::expand_dims(tensor::concatenate(masks, 1), 1)).astype(q.dtype());
  const std::vector<int> swap{0, 2, 1, 3};
  const Array o = tensor::fast::scaled_dot_product_attention(
      tensor::transpose(q, swap), tensor::transpose(tensor::concatenate(keys, 1), swap),
      tensor::transpose(tensor::concatenate(values, 1), swap), scale,
      tensor::fast::AttentionMask(bias));
  const Array merged = tensor::transpose(o, swap).reshape({B, S, numHeads * headDim});
  return wo(merged * tensor::sigmoid(gate(x)));
}

IrodoriDiffusionBlock::IrodoriDiffusionBlock(const IrodoriDiTConfig& c)
    : attention(
          narrow(c.modelDim), narrow(c.numHeads), narrow(c.textDim),
          c.useSpeakerConditionResolved() ? std::optional<int>(narrow(c.speakerDim)) : std::nullopt,
          c.useCaptionCondition ? std::optional<int>(narrow(c.captionDimResolved())) : std::nullopt,
          c.normEps),
      mlp(narrow(c.modelDim), irodoriHiddenWidth(c.mlpRatio, narrow(c.modelDim))),
      attentionAdaLN(narrow(c.modelDim), narrow(c.adalnRank), c.normEps),
      mlpAdaLN(narrow(c.modelDim), narrow(c.adalnRank), c.normEps) {
  register_module("attention", attention);
  register_module("mlp", mlp);
  register_module("attentionAdaLN", attentionAdaLN);
  register_module("mlpAdaLN", mlpAdaLN);
}

IrodoriDiT::IrodoriDiT(const IrodoriDiTConfig& c) : cfg(c) {
  const std::string flow = irodoriNormalizedSwitch(c.flowParameterization);
  if (flow != "rf_velocity" && flow != "meanflow")
    fail("flow_parameterization must be 'rf_velocity' or 'meanflow', got " +
         c.flowParameterization);
  validateIrodoriDiTConfig(c);
  headDim = narrow(c.modelDim / c.numHeads);
  const float eps = c.normEps;

  if (c.usePretrainedTextEncoder()) {
    if (!c.textEncoderConfig)
      fail("text_encoder_type='pretrained' requires text_encoder_config in the model config");
    pretrainedTextBackbone = nn::make<IrodoriPretrainedTextBackbone>(*c.textEncoderConfig);
    textEncoder = nn::make<IrodoriPretrainedConditionProjector>(
        pretrainedTextBackbone->hiddenSize, narrow(c.textDim), c.pretrainedProjectorType,
        c.pretrainedProjectorHiddenRatio, eps);
  } else {
    textEncoder = nn::make<IrodoriTextEncoder>(narrow(c.textVocabSize), narrow(c.textDim),
                                               narrow(c.textLayers), narrow(c.textHeads),
                                               c.textMlpRatioResolved(), eps);
  }
  textNorm = nn::make<EchoRMSNorm>(tensor::Shape{narrow(c.textDim)}, eps);

  if (c.useSpeakerConditionResolved()) {
    speakerEncoder = nn::make<IrodoriReferenceLatentEncoder>(
        narrow(*c.speakerPatchedLatentDim()), narrow(c.speakerDim), narrow(c.speakerLayers),
        narrow(c.speakerHeads), c.speakerMlpRatioResolved(), eps);
    speakerNorm = nn::make<EchoRMSNorm>(tensor::Shape{narrow(c.speakerDim)}, eps);
  }
  if (c.useCaptionCondition) {
    const int captionDim = narrow(c.captionDimResolved());
    if (pretrainedTextBackbone) {
      if (c.captionTokenizerRepoResolved() != c.textTokenizerRepo)
        fail(
            "A shared pretrained text/caption encoder requires identical tokenizer "
            "repositories: text=" +
            c.textTokenizerRepo + ", caption=" + c.captionTokenizerRepoResolved());
      captionEncoder = nn::make<IrodoriPretrainedConditionProjector>(
          pretrainedTextBackbone->hiddenSize, captionDim, c.pretrainedProjectorType,
          c.pretrainedProjectorHiddenRatio, eps);
    } else {
      captionEncoder = nn::make<IrodoriTextEncoder>(
          narrow(c.captionVocabSizeResolved()), captionDim, narrow(c.captionLayersResolved()),
          narrow(c.captionHeadsResolved()), c.captionMlpRatioResolved(), eps);
    }
    captionNorm = nn::make<EchoRMSNorm>(tensor::Shape{captionDim}, eps);
  }
  if (c.useDurationPredictor)
    durationPredictor = nn::make<IrodoriDurationPredictor>(
        narrow(c.textDim), narrow(c.durationAuxDim), narrow(c.durationHiddenDim),
        narrow(c.durationLayers), c.durationArchitecture,
        c.useSpeakerConditionResolved() ? std::optional<int>(narrow(c.speakerDim)) : std::nullopt,
        c.useCaptionCondition ? std::optional<int>(narrow(c.captionDimResolved())) : std::nullopt,
        eps);
  condModule = conditioningStack(narrow(c.timestepEmbedDim), narrow(c.modelDim));
  if (flow == "meanflow")
    deltaCondModule = conditioningStack(narrow(c.timestepEmbedDim), narrow(c.modelDim));
  const int patched = narrow(*c.patchedLatentDim());
  inProj = nn::make<nn::Linear>(patched, narrow(c.modelDim), Bias::Yes);
  for (std::int64_t i = 0; i < c.numLayers; ++i) blocks.emplace_back(c);
  outNorm = nn::make<EchoRMSNorm>(tensor::Shape{narrow(c.modelDim)}, eps);
  outProj = nn::make<nn::Linear>(narrow(c.modelDim), patched, Bias::Yes);

  register_module("pretrainedTextBackbone", pretrainedTextBackbone);
  register_module("textEncoder", textEncoder);
  register_module("textNorm", textNorm);
  register_module("speakerEncoder", speakerEncoder);
  register_module("speakerNorm", speakerNorm);
  register_module("captionEncoder", captionEncoder);
  register_module("captionNorm", captionNorm);
  register_module("durationPredictor", durationPredictor);
  register_module("condModule", condModule);
  register_module("deltaCondModule", deltaCondModule);
  register_module("inProj", inProj);
  register_module("blocks", blocks);
  register_module("outNorm", outNorm);
  register_module("outProj", outProj);
}

Array IrodoriDiT::operator()(const Array& x, const Array& t, const Array& textState,
                             const Array& textMask, const std::optional<Array>& speakerStateIn,
                             const std::optional<Array>& speakerMaskIn,
                             const std::optional<IrodoriContextKV>& textKV,
                             const std::optional<IrodoriContextKV>& speakerKVIn, int offset,
                             const std::optional<Array>& captionStateIn,
                             const std::optional<Array>& captionMaskIn,
                             const std::optional<IrodoriContextKV>& captionKVIn,
                             const std::optional<Array>& deltaT) {
  const int embed = narrow(cfg.timestepEmbedDim);
  Array cond = (*condModule)(echoTimestepEmbedding(t, embed).astype(x.dtype()));
  if (deltaCondModule) {
    if (!deltaT) fail("deltaT is required for a MeanFlow forward pass.");
    cond = cond + (*deltaCondModule)(echoTimestepEmbedding(*deltaT, embed).astype(x.dtype()));
  } else if (deltaT) {
    fail("deltaT was provided to an RF velocity model.");
  }
  cond = tensor::expand_dims(cond, 1);
  Array h = inProj(x);
  const int S = x.shape(1);
  const auto [cos, sin] = echoRotaryTable(headDim, offset + S, 10000.0f);

  // A caption-only model reads its caption from the speaker slots when the caption ones are empty.
  const bool useSpeaker = cfg.useSpeakerConditionResolved();
  const bool useCaption = cfg.useCaptionCondition;
  std::optional<Array> speakerState, speakerMask, captionState = captionStateIn,
                                                  captionMask = captionMaskIn;
  std::optional<IrodoriContextKV> speakerKV, captionKV = captionKVIn;
  if (useSpeaker) {
    speakerState = speakerStateIn;
    speakerMask = speakerMaskIn;
    speakerKV = speakerKVIn;
  } else if (useCaption) {
    if (!captionState) captionState = speakerStateIn;
    if (!captionMask) captionMask = speakerMaskIn;
    if (!captionKV) captionKV = speakerKVIn;
  }

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& attention = *blocks[i].attention;
    const EchoKeyValues text =
        textKV ? blockEntry(*textKV, i, "text") : attention.textKeyValues(textState);
    std::optional<EchoKeyValues> speaker, caption;
    if (useSpeaker && speakerState)
      speaker = speakerKV ? blockEntry(*speakerKV, i, "speaker")
                          : attention.speakerKeyValues(*speakerState);
    if (useCaption && captionState)
      caption = captionKV ? blockEntry(*captionKV, i, "caption")
                          : attention.captionKeyValues(*captionState);
    const auto [a, g1] = (*blocks[i].attentionAdaLN)(h, cond);
    h = h + g1 * attention(a, textMask, cos, sin, text, speaker, speakerMask, caption, captionMask,
                           offset);
    const auto [m, g2] = (*blocks[i].mlpAdaLN)(h, cond);
    h = h + g2 * blocks[i].mlp(m);
  }
  return outProj(outNorm(h)).astype(Dtype::Float32);
}

IrodoriDiT::ContextKeyValues IrodoriDiT::contextKeyValues(
    const Array& textState, const std::optional<Array>& speakerState,
    const std::optional<Array>& captionState) {
  ContextKeyValues out;
  for (const auto& block : blocks) out.text.push_back(block->attention->textKeyValues(textState));
  if (speakerState && cfg.useSpeakerConditionResolved()) {
    out.speaker.emplace();
    for (const auto& block : blocks)
      out.speaker->push_back(block->attention->speakerKeyValues(*speakerState));
  }
  if (captionState && cfg.useCaptionCondition) {
    out.caption.emplace();
    for (const auto& block : blocks)
      out.caption->push_back(block->attention->captionKeyValues(*captionState));
  }
  return out;
}

Array IrodoriDiT::encodeConditionTokens(nn::Module& encoder, const Array& ids,
                                        const std::optional<Array>& mask) {
  if (auto* projector = dynamic_cast<IrodoriPretrainedConditionProjector*>(&encoder);
      projector && pretrainedTextBackbone) {
    Array states = (*pretrainedTextBackbone->backbone)(ids, mask);
    if (mask) states = states * tensor::expand_dims(*mask, -1).astype(states.dtype());
    return (*projector)(states, mask);
  }
  if (auto* text = dynamic_cast<IrodoriTextEncoder*>(&encoder)) return (*text)(ids, mask);
  fail("The condition encoder is neither the text encoder nor a pretrained projector");
}

std::pair<Array, Array> patchLatentSequence(const Array& x, const Array& mask, int p) {
  if (p <= 1) return {x, mask};
  const int B = x.shape(0), N = x.shape(1), D = x.shape(2);
  const int n = N / p;
  const Array patched = tensor::slice(x, {0, 0, 0}, {B, n * p, D}).reshape({B, n, p * D});
  const Array valid = tensor::all(
      tensor::slice(mask.astype(Dtype::Bool), {0, 0}, {B, n * p}).reshape({B, n, p}), -1);
  return {patched, valid};
}

}  // namespace corvane
