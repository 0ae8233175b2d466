#include "CorvaneCodecs/StepAudio2/StepAudio2.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Tensor/Fast.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw StepAudio2Error::invalidInput(message); }

Array padFrontFrames(const Array& x, int frames) {
  return tensor::pad(x, {{0, 0}, {frames, 0}, {0, 0}}, Array(0.0f));
}

Array modulate(const Array& x, const Array& shift, const Array& scale) {
  return x * (Array(1.0f) + scale) + shift;
}

Array batchRows(const Array& x, int start, int stop) {
  tensor::Shape lo(static_cast<size_t>(x.ndim()), 0), hi = x.shape();
  lo[0] = start;
  hi[0] = stop;
  return tensor::slice(x, lo, hi);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void checkSizes(const StepAudio2DiTSizes& s) {
  auto small = [](int v) { return v >= 1 && v <= 65536; };
  if (!small(s.inChannels) || !small(s.outChannels) || !small(s.dim) || !small(s.numHeads) || !small(s.headDim) ||
      s.depth < 0 || s.depth > 1024 || !(s.mlpRatio > 0.0f) || s.mlpRatio * static_cast<float>(s.dim) > 1048576.0f) {
    refuse("The estimator's sizes must be positive and at most 65536.");
  }
  if (static_cast<int64_t>(s.numHeads) * s.headDim > 65536) refuse("The estimator's attention is too wide.");
}

}  // namespace

Array stepaudio2::timestepEmbedding(const Array& t, int dim, float maxPeriod) {
  const int half = dim / 2;
  const Array k = tensor::arange(0.0, half, 1.0, tensor::Dtype::Float32);
  const Array freqs = tensor::astype(
      tensor::exp(Array(-std::log(maxPeriod)) * k / Array(static_cast<float>(half))), t.dtype());
  const Array args = tensor::expand_dims(t, -1) * tensor::expand_dims(freqs, 0);
  Array e = tensor::concatenate({tensor::cos(args), tensor::sin(args)}, -1);
  if (dim % 2 == 1) e = tensor::concatenate({e, tensor::zeros({e.shape(0), 1}, e.dtype())}, -1);
  return e;
}

Array StepAudio2LayerNormNoAffine::operator()(const Array& x) const {
  return tensor::fast::layer_norm(x, std::nullopt, std::nullopt, eps);
}

StepAudio2MLP::StepAudio2MLP(int in, std::optional<int> hidden, std::optional<int> out)
    : fc1(in, hidden.value_or(in)), fc2(hidden.value_or(in), out.value_or(in)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array StepAudio2MLP::operator()(const Array& x) { return fc2(nn::gelu_approx(fc1(x))); }

StepAudio2Attention::StepAudio2Attention(int dim, int numHeads_, int headDim_, bool bias)
    : numHeads(numHeads_),
      headDim(headDim_),
      innerDim(numHeads_ * headDim_),
      scale(1.0f / std::sqrt(static_cast<float>(headDim_))),
      to_q(dim, numHeads_ * headDim_, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      to_k(dim, numHeads_ * headDim_, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      to_v(dim, numHeads_ * headDim_, bias ? nn::Linear::Bias::Yes : nn::Linear::Bias::No),
      q_norm(headDim_, 1e-5f),
      k_norm(headDim_, 1e-5f),
      proj(numHeads_ * headDim_, dim) {
  register_module("to_q", to_q);
  register_module("to_k", to_k);
  register_module("to_v", to_v);
  register_module("q_norm", q_norm);
  register_module("k_norm", k_norm);
  register_module("proj", proj);
}

Array StepAudio2Attention::operator()(const Array& x, const std::optional<Array>& mask) {
  const int B = x.shape(0), T = x.shape(1);
  auto heads = [&](nn::Linear& p) {
    return tensor::transpose(tensor::reshape(p(x), {B, T, numHeads, innerDim / numHeads}), {0, 2, 1, 3});
  };
  const Array q = q_norm(heads(*to_q));
  const Array k = k_norm(heads(*to_k));
  tensor::fast::AttentionMask m;
  if (mask) m = tensor::fast::AttentionMask(mask->ndim() == 3 ? tensor::expand_dims(*mask, 1) : *mask);
  Array out = tensor::fast::scaled_dot_product_attention(q, k, heads(*to_v), scale, m);
  return proj(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, T, innerDim}));
}

StepAudio2TimestepMLP::StepAudio2TimestepMLP(int in, int out) : linear1(in, out), linear2(out, out) {
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array StepAudio2TimestepMLP::operator()(const Array& x) { return linear2(nn::silu(linear1(x))); }

StepAudio2TimestepEmbedder::StepAudio2TimestepEmbedder(int dim) : mlp(256, dim) { register_module("mlp", mlp); }

Array StepAudio2TimestepEmbedder::operator()(const Array& t) {
  return mlp(stepaudio2::timestepEmbedding(t * Array(scale), frequencyEmbeddingSize));
}

StepAudio2AdaLNModulation::StepAudio2AdaLNModulation(int dim, int m_) : m(m_), linear(dim, m_ * dim) {
  register_module("linear", linear);
}

std::vector<Array> StepAudio2AdaLNModulation::operator()(const Array& c) {
  return tensor::split(linear(nn::silu(c)), m, -1);
}

StepAudio2CausalConvBlockModules::StepAudio2CausalConvBlockModules(int in, int out, int kernel)
    : conv1(in, out, kernel), norm(out, 1e-5f), conv2(out, out, kernel) {
  register_module("conv1", conv1);
  register_module("norm", norm);
  register_module("conv2", conv2);
}

StepAudio2CausalConvBlock::StepAudio2CausalConvBlock(int dim) : block(dim, dim, 3) {
  register_module("block", block);
}

Array StepAudio2CausalConvBlock::operator()(const Array& x0, const std::optional<Array>& mask) {
  Array x = mask ? x0 * *mask : x0;
  x = nn::mish(block->norm(block->conv1(padFrontFrames(x, kernelSize - 1))));
  x = block->conv2(padFrontFrames(x, kernelSize - 1));
  return mask ? x * *mask : x;
}

StepAudio2DiTBlock::StepAudio2DiTBlock(int dim, int numHeads, int headDim, float mlpRatio)
    : norm1(1e-6f),
      attn(dim, numHeads, headDim, true),
      norm2(1e-6f),
      mlp(dim, static_cast<int>(static_cast<float>(dim) * mlpRatio), dim),
      norm3(1e-6f),
      conv(dim),
      adaLN_modulation(dim, 9) {
  register_module("norm1", norm1);
  register_module("attn", attn);
  register_module("norm2", norm2);
  register_module("mlp", mlp);
  register_module("norm3", norm3);
  register_module("conv", conv);
  register_module("adaLN_modulation", adaLN_modulation);
}

Array StepAudio2DiTBlock::operator()(const Array& x0, const Array& c, const std::optional<Array>& mask) {
  const auto m = adaLN_modulation(c);
  Array x = x0 + m[2] * attn(modulate(norm1(x0), m[0], m[1]), mask);
  x = x + m[8] * conv(modulate(norm3(x), m[6], m[7]));
  return x + m[5] * mlp(modulate(norm2(x), m[3], m[4]));
}

StepAudio2FinalLayer::StepAudio2FinalLayer(int dim, int outChannels)
    : adaLN_modulation(dim, 2), norm_final(1e-6f), linear(dim, outChannels) {
  register_module("adaLN_modulation", adaLN_modulation);
  register_module("norm_final", norm_final);
  register_module("linear", linear);
}

Array StepAudio2FinalLayer::operator()(const Array& x, const Array& c) {
  const auto m = adaLN_modulation(c);
  return linear(modulate(norm_final(x), m[0], m[1]));
}

StepAudio2DiT::StepAudio2DiT(const StepAudio2DiTSizes& s) : inChannels(s.inChannels), outChannels(s.outChannels) {
  checkSizes(s);
  t_embedder = nn::make<StepAudio2TimestepEmbedder>(s.dim);
  in_proj = nn::make<nn::Linear>(s.inChannels, s.dim);
  for (int i = 0; i < s.depth; ++i) blocks.emplace_back(s.dim, s.numHeads, s.headDim, s.mlpRatio);
  final_layer = nn::make<StepAudio2FinalLayer>(s.dim, s.outChannels);
  register_module("t_embedder", t_embedder);
  register_module("in_proj", in_proj);
  register_module("blocks", blocks);
  register_module("final_layer", final_layer);
}

Array StepAudio2DiT::operator()(const Array& x, const Array& c, const std::optional<Array>& mask) {
  if (x.ndim() != 3 || x.shape(1) != inChannels) {
    refuse("The estimator takes [B, " + std::to_string(inChannels) + ", T] inputs.");
  }
  Array h = in_proj(tensor::swapaxes(x, 1, 2));
  for (auto& block : blocks) h = (*block)(h, c, mask);
  return tensor::swapaxes(final_layer(h, c), 1, 2);
}

StepAudio2CausalConditionalCFM::StepAudio2CausalConditionalCFM(std::shared_ptr<StepAudio2DiT> estimator_,
                                                               float rate)
    : inferenceCFGRate(rate), rand_noise(tensor::random::normal({1, 80, kNoiseFrames})) {
  estimator = std::move(estimator_);
  outChannels = estimator->outChannels;
  register_module("estimator", estimator);
  register_parameter("rand_noise", rand_noise);
}

Array StepAudio2CausalConditionalCFM::solve(Array x, const Array& tSpan, const Array& mu, const Array& mask,
                                            const Array& spks, const Array& cond) {
  const int n = tSpan.ndim() == 1 ? tSpan.shape(0) - 1 : 0;
  if (n < 1) refuse("The time grid needs at least two times.");
  const int B = x.shape(0), L = x.shape(2);
  Array t = tensor::slice(tSpan, {0}, {1});
  Array dt = tensor::slice(tSpan, {1}, {2}) - t;
  const Array maskIn = tensor::astype(tensor::concatenate({mask, mask}, 0), tensor::Dtype::Bool);
  const Array muIn = tensor::concatenate({mu, tensor::zeros_like(mu)}, 0);
  const Array spksIn = tensor::concatenate({spks, tensor::zeros_like(spks)}, 0);
  const Array condIn = tensor::concatenate({cond, tensor::zeros_like(cond)}, 0);
  const Array spksWide = tensor::broadcast_to(tensor::expand_dims(spksIn, -1), {2 * B, spks.shape(1), L});
  const Array r(inferenceCFGRate);
  for (int k = 1; k <= n; ++k) {
    const Array c = tensor::expand_dims((*estimator->t_embedder)(tensor::concatenate({t, t}, 0)), 1);
    const Array input = tensor::concatenate({tensor::concatenate({x, x}, 0), muIn, spksWide, condIn}, 1);
    const Array v = (*estimator)(input, c, maskIn);
    x = x + dt * ((Array(1.0f) + r) * batchRows(v, 0, B) - r * batchRows(v, B, 2 * B));
    t = t + dt;
    if (k < n) dt = tensor::slice(tSpan, {k + 1}, {k + 2}) - t;
  }
  return x;
}

StepAudio2Flow::StepAudio2Flow(const StepAudio2Sizes& s) : outputSize(s.outputSize), vocabSize(s.vocabSize) {
  auto small = [](int v) { return v >= 1 && v <= 1 << 20; };
  if (!small(s.inputSize) || !small(s.outputSize) || !small(s.spkEmbedDim) || !small(s.vocabSize)) {
    refuse("The flow's sizes must be 1 to 1048576.");
  }
  if (s.outputSize != 80 || s.estimator.outChannels != 80 || s.estimator.inChannels != 320) {
    refuse("The flow works on 80 mel bands with a 320-channel estimator input.");
  }
  input_embedding = nn::make<nn::Embedding>(s.vocabSize, s.inputSize);
  spk_embed_affine_layer = nn::make<nn::Linear>(s.spkEmbedDim, s.outputSize);
  encoder = upsampleConformerEncoder(s.inputSize);
  encoder_proj = nn::make<nn::Linear>(s.inputSize, s.outputSize);
  decoder = nn::make<StepAudio2CausalConditionalCFM>(nn::make<StepAudio2DiT>(s.estimator), 0.7f);
  register_module("input_embedding", input_embedding);
  register_module("spk_embed_affine_layer", spk_embed_affine_layer);
  register_module("encoder", encoder);
  register_module("encoder_proj", encoder_proj);
  register_module("decoder", decoder);
}

Array StepAudio2Flow::inference(const Array& token, const Array& tokenLen, const StepAudio2Prompt& prompt,
                                int nTimesteps) {
  if (token.ndim() != 2 || token.shape(0) != 1) refuse("StepAudio2 flow inference currently supports batch size 1");
  const Array& promptToken = prompt.promptToken;
  const Array& feat = prompt.promptFeat;
  const Array& embedding = prompt.embedding;
  if (promptToken.ndim() != 2 || promptToken.shape(0) != 1 || tokenLen.size() != 1 ||
      prompt.promptTokenLen.size() != 1) {
    refuse("The prompt tokens must be [1, Tp] with one length each.");
  }
  if (feat.ndim() != 3 || feat.shape(0) != 1 || feat.shape(2) != outputSize) {
    refuse("The prompt mel must be [1, Fp, " + std::to_string(outputSize) + "].");
  }
  if (embedding.ndim() != 2 || embedding.shape(0) != 1 || embedding.shape(1) != spk_embed_affine_layer->weight.shape(1)) {
    refuse("The speaker embedding must be [1, " + std::to_string(spk_embed_affine_layer->weight.shape(1)) + "].");
  }
  const int Tt = promptToken.shape(1) + token.shape(1);
  if (Tt > UpsampleConformerEncoder::kMaxInputFrames) {
    refuse("StepAudio2 flow inference takes at most " + std::to_string(UpsampleConformerEncoder::kMaxInputFrames) +
           " prompt and new tokens, got " + std::to_string(Tt));
  }
  if (Tt < 1) refuse("StepAudio2 flow inference needs at least one token");
  if (nTimesteps < 1) refuse("The number of flow steps must be at least 1, got " + std::to_string(nTimesteps));
  const int L = upRate * Tt, Fp = feat.shape(1);
  if (Fp > L) {
    refuse("The prompt has " + std::to_string(Fp) + " mel frames, more than the " + std::to_string(L) +
           " frames of its tokens and the new ones");
  }
  if (L > decoder->rand_noise.shape(2)) {
    refuse("The noise buffer covers " + std::to_string(decoder->rand_noise.shape(2)) + " mel frames, got " +
           std::to_string(L));
  }

  const Array norm = tensor::sqrt(tensor::sum(tensor::square(embedding), 1, true)) + Array(1e-8f);
  const Array spks = spk_embed_affine_layer(embedding / norm);
  const Array all = tensor::concatenate(
      {tensor::astype(promptToken, tensor::Dtype::Int32), tensor::astype(token, tensor::Dtype::Int32)}, 1);
  const Array lengths = tensor::reshape(tensor::astype(prompt.promptTokenLen, tensor::Dtype::Int32), {1}) +
                        tensor::reshape(tensor::astype(tokenLen, tensor::Dtype::Int32), {1});
  const Array valid =
      tensor::astype(tensor::expand_dims(tensor::logical_not(makePadMask(lengths, Tt)), -1), spks.dtype());
  const int rows = input_embedding->weight.shape(0);
  const Array x = (*input_embedding)(tensor::clip(all, Array(0), Array(rows - 1))) * valid;
  const Array h = encoder_proj((*encoder)(x, lengths).first);
  const int M = L - Fp, F = outputSize;
  const Array cond = tensor::swapaxes(
      tensor::concatenate({tensor::astype(feat, h.dtype()), tensor::zeros({1, M, F}, h.dtype())}, 1), 1, 2);
  const Array mask = tensor::astype(
      tensor::expand_dims(tensor::logical_not(makePadMask(Array({L}), L)), 1), h.dtype());
  const Array mu = tensor::swapaxes(h, 1, 2);
  const Array z = tensor::slice(decoder->rand_noise, {0, 0, 0}, {1, F, L});
  const Array tSpan = Array(1.0f) - tensor::cos(tensor::astype(tensor::linspace(0.0, 1.0, nTimesteps + 1), mu.dtype()) *
                                                Array(1.5707963f));
  const Array feat2 = decoder->solve(z, tSpan, mu, mask, spks, cond);
  const Array out = tensor::slice(feat2, {0, 0, Fp}, {1, F, feat2.shape(2)});
  if (out.shape(2) != M) {
    refuse("Unexpected generated mel length: " + std::to_string(out.shape(2)) + " != " + std::to_string(M));
  }
  return out;
}

StepAudio2Token2Wav::StepAudio2Token2Wav(const StepAudio2Sizes& sizes) : flow(sizes) {
  hift = nn::make<StepAudio2HiFTGenerator>();
  register_module("flow", flow);
  register_module("hift", hift);
}

Array StepAudio2Token2Wav::decodeToMel(const Array& tokens0, const StepAudio2Prompt& prompt, int nTimesteps) {
  const Array tokens = tensor::astype(tokens0.ndim() == 1 ? tensor::expand_dims(tokens0, 0) : tokens0,
                                      tensor::Dtype::Int32);
  if (tokens.ndim() != 2) refuse("StepAudio2 flow inference currently supports batch size 1");
  return flow->inference(tokens, Array({tokens.shape(1)}), prompt, nTimesteps);
}

Array StepAudio2Token2Wav::vocode(const Array& mel) { return (*hift)(mel).first; }

Array StepAudio2Token2Wav::decode(const Array& tokens, const StepAudio2Prompt& prompt, int nTimesteps) {
  return vocode(decodeToMel(tokens, prompt, nTimesteps));
}

std::map<std::string, Array> StepAudio2Token2Wav::sanitizeFlow(const std::map<std::string, Array>& weights) {
  static const std::pair<const char*, const char*> rules[] = {
      {"t_embedder.mlp.0.", "t_embedder.mlp.linear1."},   {"t_embedder.mlp.2.", "t_embedder.mlp.linear2."},
      {".adaLN_modulation.1.", ".adaLN_modulation.linear."}, {".conv.block.1.", ".conv.block.conv1."},
      {".conv.block.3.", ".conv.block.norm."},             {".conv.block.6.", ".conv.block.conv2."}};
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    std::string k = key;
    for (const auto& [from, to] : rules) k = replaceAll(k, from, to);
    out.insert_or_assign(k, value);
  }
  return out;
}

std::map<std::string, Array> StepAudio2Token2Wav::sanitizeVocoder(const std::map<std::string, Array>& weights) {
  static const char* prefixes[] = {"conv_pre.", "conv_post.", "ups.", "source_downs.", "f0_predictor.condnet."};
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    if (key == "stft_window") continue;
    std::string k = key;
    const std::string suffix = endsWith(k, ".weight") ? ".weight" : endsWith(k, ".bias") ? ".bias" : "";
    bool conv = k.find(".convs1.") != std::string::npos || k.find(".convs2.") != std::string::npos;
    for (const char* p : prefixes) conv = conv || k.rfind(p, 0) == 0;
    if (!suffix.empty() && conv) k.insert(k.size() - suffix.size(), ".conv");
    out.insert_or_assign(k, value);
  }
  return out;
}

std::shared_ptr<StepAudio2Token2Wav> StepAudio2Token2Wav::fromModelDirectory(const fs::path& directory,
                                                                             const StepAudio2Sizes& sizes) {
  const fs::path flowFile = directory / "flow.safetensors";
  const fs::path hiftFile = directory / "hift.safetensors";
  if (!fs::exists(flowFile)) throw StepAudio2Error::missingWeights(flowFile);
  if (!fs::exists(hiftFile)) throw StepAudio2Error::missingWeights(hiftFile);
  auto model = std::make_shared<StepAudio2Token2Wav>(sizes);
  applyWeightsStrictly(*model->flow, sanitizeFlow(tensor::load_safetensors(flowFile.string()).arrays));
  // The vocoder's checkpoint must be complete too: a missing tensor would leave random weights.
  applyWeightsStrictly(*model->hift, sanitizeVocoder(tensor::load_safetensors(hiftFile.string()).arrays));
  model->eval();
  return model;
}

std::shared_ptr<StepAudio2Token2Wav> StepAudio2Token2Wav::fromPretrained(const std::string& reference,
                                                                         const std::optional<std::string>& hfToken,
                                                                         const HubCache& cache,
                                                                         const StepAudio2Sizes& sizes) {
  std::error_code ec;
  const bool local = reference.empty() || reference[0] == '/' || reference[0] == '.' || reference[0] == '~' ||
                     fs::is_directory(reference, ec);
  if (!local) {
    if (const auto repo = RepoID::parse(reference)) {
      return fromModelDirectory(ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"*.yaml"}, hfToken, cache),
                                sizes);
    }
  }
  std::string path = reference;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) path = std::string(home) + path.substr(1);
  }
  return fromModelDirectory(fs::path(path), sizes);
}

}  // namespace corvane
