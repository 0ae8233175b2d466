#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Model.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {
nn::Linear::Bias bias(bool on) {
  return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No;
}

std::vector<float> higgsV2Periods(int dims, const LlamaTTSConfiguration& c) {
  // With "rope_scaling" the Llama 3 rule; without it factor 1, which leaves the plain periods.
  if (c.ropeScaling) return llama3ScaledPeriods(dims, c.ropeTheta, c.ropeScaling);
  if (dims <= 0 || dims % 2 != 0)
    throw std::invalid_argument("[HiggsV2RoPE] the rotary dimension must be even and positive");
  std::vector<float> out(static_cast<std::size_t>(dims / 2));
  for (int i = 0; i < dims / 2; ++i)
    out[static_cast<std::size_t>(i)] =
        std::pow(c.ropeTheta, static_cast<float>(2 * i) / static_cast<float>(dims));
  return out;
}
}  // namespace

HiggsV2RoPE::HiggsV2RoPE(int d, const LlamaTTSConfiguration& c)
    : dims(d), traditional(c.ropeTraditional), _freqs([&] {
        const auto periods = higgsV2Periods(d, c);
        return Array(periods, {static_cast<int>(periods.size())}, Dtype::Float32);
      }()) {}

Array HiggsV2RoPE::operator()(const Array& x, int offset) const {
  return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, _freqs);
}

HiggsV2Attention::HiggsV2Attention(const LlamaTTSConfiguration& a)
    : args(a),
      scale(std::pow(static_cast<float>(a.resolvedHeadDimensions()), -0.5f)),
      _wq(a.hiddenSize, a.attentionHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      _wk(a.hiddenSize, a.kvHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      _wv(a.hiddenSize, a.kvHeads * a.resolvedHeadDimensions(), bias(a.attentionBias)),
      _wo(a.attentionHeads * a.resolvedHeadDimensions(), a.hiddenSize, bias(a.attentionBias)),
      rope(a.resolvedHeadDimensions(), a) {
  register_module("q_proj", _wq);
  register_module("k_proj", _wk);
  register_module("v_proj", _wv);
  register_module("o_proj", _wo);
}

Array HiggsV2Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1), D = args.resolvedHeadDimensions();
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, D}), {0, 2, 1, 3});
  };
  Array q = heads(_wq(x), args.attentionHeads);
  Array k = heads(_wk(x), args.kvHeads);
  Array v = heads(_wv(x), args.kvHeads);
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = rope(q, offset);
  k = rope(k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return _wo(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, args.attentionHeads * D}));
}

HiggsV2MLP::HiggsV2MLP(const LlamaTTSConfiguration& a)
    : _gate(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)),
      _down(a.intermediateSize, a.hiddenSize, bias(a.mlpBias)),
      _up(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)) {
  register_module("gate_proj", _gate);
  register_module("down_proj", _down);
  register_module("up_proj", _up);
}

Array HiggsV2MLP::operator()(const Array& x) {
  return _down(nn::silu(_gate(x)) * _up(x));
}

HiggsV2DecoderLayer::HiggsV2DecoderLayer(const LlamaTTSConfiguration& a)
    : _attention(a),
      _inputNorm(a.hiddenSize, a.rmsNormEps),
      _audioInputNorm(a.hiddenSize, a.rmsNormEps),
      _postNorm(a.hiddenSize, a.rmsNormEps),
      _audioPostNorm(a.hiddenSize, a.rmsNormEps),
      _mlp(a),
      _audioMLP(a) {
  register_module("self_attn", _attention);
  register_module("input_layernorm", _inputNorm);
  register_module("audio_input_layernorm", _audioInputNorm);
  register_module("post_attention_layernorm", _postNorm);
  register_module("audio_post_attention_layernorm", _audioPostNorm);
  register_module("mlp", _mlp);
  register_module("audio_mlp", _audioMLP);
}

Array HiggsV2DecoderLayer::operator()(const Array& x, const std::optional<Array>& audioOutMask,
                                      const AttentionMaskMode& mask, KVCache* cache,
                                      bool audioOnly) {
  if (audioOnly) {
    const Array h = x + _attention(_audioInputNorm(x), mask, cache);
    return h + _audioMLP(_audioPostNorm(h));
  }
  const Array m = tensor::expand_dims(*audioOutMask, -1);
  const Array n = tensor::where(m, _audioInputNorm(x), _inputNorm(x));
  const Array h = x + _attention(n, mask, cache);
  return h + tensor::where(m, _audioMLP(_audioPostNorm(h)), _mlp(_postNorm(h)));
}

HiggsV2DecoderProjector::HiggsV2DecoderProjector(const HiggsV2Configuration& c)
    : _textHead(c.textConfig.hiddenSize, c.textConfig.vocabularySize, nn::Linear::Bias::No),
      _audioHead(c.textConfig.hiddenSize, c.audioNumCodebooks * (c.audioCodebookSize + 2),
                 nn::Linear::Bias::No) {
  register_module("text_lm_head", _textHead);
  register_module("audio_lm_head", _audioHead);
}

HiggsV2Model::HiggsV2Model(const HiggsV2Configuration& c)
    : configuration(c),
      _embedTokens(c.textConfig.vocabularySize, c.textConfig.hiddenSize),
      _audioEmbeddings(c.audioNumCodebooks * (c.audioCodebookSize + 2), c.textConfig.hiddenSize),
      _norm(c.textConfig.hiddenSize, c.textConfig.rmsNormEps),
      _projector(c) {
  c.textConfig.validate();
  for (int i = 0; i < c.textConfig.hiddenLayers; ++i) _layers.emplace_back(c.textConfig);
  register_module("embed_tokens", _embedTokens);
  register_module("audio_codebook_embeddings", _audioEmbeddings);
  register_module("layers", _layers);
  register_module("norm", _norm);
  register_module("audio_decoder_proj", _projector);
}

GenerateParameters HiggsV2Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1200;
  p.temperature = 0.7f;
  p.topP = 0.95f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

Array HiggsV2Model::forwardLayers(const Array& inputsEmbeds,
                                  const std::optional<Array>& audioOutMask, KVCacheList* cache,
                                  bool audioOnly) {
  if (cache && cache->size() < _layers.size())
    throw std::invalid_argument("The cache list needs one cache per Higgs layer");
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(inputsEmbeds, first, std::nullopt, false);
  Array h = inputsEmbeds;
  for (std::size_t i = 0; i < _layers.size(); ++i)
    h = _layers[i](h, audioOutMask, mask, cache ? cache->at(i).get() : nullptr, audioOnly);
  return _norm(h);
}

Array HiggsV2Model::audioLogits(const Array& hidden) {
  auto shape = hidden.shape();
  shape.back() = configuration.audioNumCodebooks;
  shape.push_back(configuration.audioCodebookSize + 2);
  return tensor::reshape(_projector->_audioHead(hidden), shape);
}

std::pair<Array, Array> HiggsV2Model::operator()(const Array& inputsEmbeds,
                                                 const Array& audioOutMask, KVCacheList* cache) {
  const Array hidden = forwardLayers(inputsEmbeds, audioOutMask, cache, false);
  return {_projector->_textHead(hidden), audioLogits(hidden)};
}

Array HiggsV2Model::embedAudioCodes(const Array& codes) {
  const int K = configuration.audioNumCodebooks, width = configuration.audioCodebookSize + 2;
  const Array offsets =
      tensor::reshape(tensor::astype(tensor::arange(0, K * width, width), Dtype::Int32), {K, 1});
  return tensor::sum(_audioEmbeddings(tensor::astype(codes, Dtype::Int32) + offsets), 0);
}

}  // namespace corvane
