#include "CorvaneCodecs/S3Gen/S3Tokenizer.h"

#include <cmath>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "Platform/Foundation/Regex.h"
#include "Tensor/Fast.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuseTokenizer(const std::string& message) {
  throw std::invalid_argument("[S3TokenizerV2] " + message);
}

}  // namespace

Array s3TokenizerLogMelSpectrogram(const Array& audio, int sampleRate, int nMels, int nFft, int hopLength) {
  if (audio.ndim() != 1) refuseTokenizer("The audio must be one-dimensional.");
  if (nFft < 2 || hopLength < 1 || nMels < 1) refuseTokenizer("Invalid spectrogram sizes.");
  if (audio.shape(0) < nFft / 2 + 1) {
    refuseTokenizer("The audio needs at least " + std::to_string(nFft / 2 + 1) + " samples, got " +
           std::to_string(audio.shape(0)) + ".");
  }
  const Array window = tensor::slice(hanningWindow(nFft + 1, false), {0}, {nFft});
  const Array power = tensor::square(tensor::abs(stft(audio, window, nFft, hopLength, PadMode::reflect)));
  const Array filters = melFilters(sampleRate, nFft, nMels, 0.0f, std::nullopt, std::string("slaney"), MelScale::slaney);
  Array logSpec = tensor::log10(tensor::maximum(tensor::matmul(power, filters), Array(1e-10f)));
  logSpec = tensor::maximum(logSpec, tensor::max(logSpec) - Array(8.0f));
  return tensor::transpose((logSpec + Array(4.0f)) / Array(4.0f));
}

namespace s3tokenizer {

std::pair<Array, Array> rotaryTables(int dim, int positions, float theta) {
  const Array exponents = tensor::arange(0.0, dim, 2.0, tensor::Dtype::Float32) / Array(static_cast<float>(dim));
  const Array inv = tensor::reciprocal(tensor::power(Array(theta), exponents));
  const Array angles = tensor::expand_dims(tensor::arange(0.0, positions, 1.0, tensor::Dtype::Float32), 1) *
                       tensor::expand_dims(inv, 0);
  const Array c = tensor::cos(angles), s = tensor::sin(angles);
  return {tensor::concatenate({c, c}, -1), tensor::concatenate({s, s}, -1)};
}

std::pair<Array, Array> applyRotaryEmbedding(const Array& q, const Array& k, const Array& cos, const Array& sin) {
  const int T = q.shape(1), dh = q.shape(3);
  const Array c = tensor::reshape(tensor::slice(cos, {0, 0}, {T, dh}), {1, T, 1, dh});
  const Array s = tensor::reshape(tensor::slice(sin, {0, 0}, {T, dh}), {1, T, 1, dh});
  auto rotate = [&](const Array& z) {
    const Array lo = tensor::slice(z, {0, 0, 0, 0}, {z.shape(0), T, z.shape(2), dh / 2});
    const Array hi = tensor::slice(z, {0, 0, 0, dh / 2}, {z.shape(0), T, z.shape(2), dh});
    return tensor::concatenate({-hi, lo}, -1);
  };
  return {q * c + rotate(q) * s, k * c + rotate(k) * s};
}

Array validFrameMask(const Array& lengths, int maxLength) {
  const Array lens = tensor::astype(lengths, tensor::Dtype::Int32);
  if (maxLength <= 0) maxLength = lens.size() == 0 ? 0 : std::max(0, tensor::max(lens).item<int>());
  return tensor::expand_dims(tensor::arange(0, maxLength), 0) < tensor::expand_dims(lens, 1);
}

}  // namespace s3tokenizer

FSMNMultiHeadAttention::FSMNMultiHeadAttention(int nState, int nHead_, int kernelSize)
    : nHead(nHead_),
      leftPadding((kernelSize - 1) / 2),
      rightPadding(kernelSize - 1 - (kernelSize - 1) / 2),
      query(nState, nState),
      key(nState, nState, nn::Linear::Bias::No),
      value(nState, nState),
      out(nState, nState),
      fsmn_block(nState, nState, kernelSize, 1, 0, 1, nState, nn::Conv1d::Bias::No) {
  register_module("query", query);
  register_module("key", key);
  register_module("value", value);
  register_module("out", out);
  register_module("fsmn_block", fsmn_block);
}

Array FSMNMultiHeadAttention::forwardFSMN(const Array& v4, const std::optional<Array>& maskPad) {
  Array v = tensor::reshape(v4, {v4.shape(0), v4.shape(1), -1});
  const bool masked = maskPad && maskPad->size() > 0;
  if (masked) v = v * *maskPad;
  const Array padded = tensor::pad(v, {{0, 0}, {leftPadding, rightPadding}, {0, 0}}, Array(0.0f));
  Array y = fsmn_block(padded) + v;
  if (maskPad) y = y * *maskPad;
  return y;
}

Array FSMNMultiHeadAttention::operator()(const Array& x, const std::optional<Array>& mask,
                                         const std::optional<Array>& maskPad, const std::optional<Array>& cos,
                                         const std::optional<Array>& sin) {
  const int B = x.shape(0), T = x.shape(1), D = x.shape(2), dh = D / nHead;
  Array q = tensor::reshape(query(x), {B, T, nHead, dh});
  Array k = tensor::reshape(key(x), {B, T, nHead, dh});
  const Array v = tensor::reshape(value(x), {B, T, nHead, dh});
  if (cos && sin) std::tie(q, k) = s3tokenizer::applyRotaryEmbedding(q, k, *cos, *sin);
  const Array memory = forwardFSMN(v, maskPad);
  const Array scale(static_cast<float>(std::pow(static_cast<double>(dh), -0.25)));
  q = tensor::transpose(q, {0, 2, 1, 3}) * scale;
  k = tensor::transpose(k, {0, 2, 1, 3}) * scale;
  tensor::fast::AttentionMask m;
  if (mask) m = tensor::fast::AttentionMask(*mask);
  Array a = tensor::fast::scaled_dot_product_attention(q, k, tensor::transpose(v, {0, 2, 1, 3}), 1.0f, m);
  a = tensor::reshape(tensor::transpose(a, {0, 2, 1, 3}), {B, T, D});
  return out(a) + memory;
}

S3ResidualAttentionBlock::S3ResidualAttentionBlock(int nState, int nHead, int kernelSize)
    : attn(nState, nHead, kernelSize), attn_ln(nState, 1e-6f), mlp_ln(nState, 1e-5f) {
  mlp = nn::make<nn::Sequential>(std::vector<std::shared_ptr<nn::UnaryLayer>>{
      nn::make<nn::Linear>(nState, 4 * nState), nn::make<nn::GELU>(), nn::make<nn::Linear>(4 * nState, nState)});
  register_module("attn", attn);
  register_module("attn_ln", attn_ln);
  register_module("mlp", mlp);
  register_module("mlp_ln", mlp_ln);
}

AudioEncoderV2::AudioEncoderV2(int nMels_, int nState, int nHead, int nLayer, int stride_)
    : stride(stride_),
      nMels(nMels_),
      freqsCis(s3tokenizer::rotaryTables(nState / nHead, kMaxFrames, 10000.0f)),
      conv1(nMels_, nState, 3, stride_, 1),
      conv2(nState, nState, 3, stride_, 1) {
  for (int i = 0; i < nLayer; ++i) blocks.emplace_back(nState, nHead, 31);
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("blocks", blocks);
}

std::pair<Array, Array> AudioEncoderV2::operator()(const Array& x0, const Array& xLen) {
  if (x0.ndim() != 3 || x0.shape(1) != nMels || x0.shape(2) < 1) {
    refuseTokenizer("Features must be [B, " + std::to_string(nMels) + ", T] with at least one frame.");
  }
  const int T = x0.shape(2);
  const int T1 = (T - 1) / 2 + 1, T2 = (T1 - 1) / 2 + 1;
  if (T2 > kMaxFrames) {
    refuseTokenizer("At most " + std::to_string(kMaxFrames) + " frames after down-sampling (" + std::to_string(4 * kMaxFrames) +
           " mel frames) can be encoded, got " + std::to_string(T2) + ".");
  }
  const auto frameMask = [](const Array& lengths, int n) {
    return tensor::expand_dims(tensor::astype(s3tokenizer::validFrameMask(lengths, n), tensor::Dtype::Float32), -1);
  };
  const Array len0 = tensor::astype(xLen, tensor::Dtype::Int32);
  Array x = tensor::swapaxes(x0, 1, 2) * frameMask(len0, T);
  x = nn::gelu(conv1(x));
  const Array len1 = tensor::floor_divide(len0 - Array(1), Array(2)) + Array(1);
  x = x * frameMask(len1, x.shape(1));
  x = nn::gelu(conv2(x));
  const Array len2 = tensor::floor_divide(len1 - Array(1), Array(2)) + Array(1);
  const Array maskPad = frameMask(len2, x.shape(1));
  // [B, 1, 1, T2]: padding frames get -1e10 for every head and query.
  const Array additive = tensor::expand_dims((Array(1.0f) - tensor::squeeze(maskPad, -1)) * Array(-1e10f), {1, 2});
  for (auto& block : blocks) {
    x = x + (*block->attn)(block->attn_ln(x), additive, maskPad, freqsCis.first, freqsCis.second);
    x = x + block->mlp(block->mlp_ln(x));
  }
  return {x, len2};
}

FSQCodebook::FSQCodebook(int dim, int level_) : level(level_), project_down(dim, 8) {
  register_module("project_down", project_down);
}

Array FSQCodebook::encode(const Array& x) {
  const int B = x.shape(0), T = x.shape(1);
  Array h = tensor::astype(project_down(tensor::reshape(x, {B * T, x.shape(2)})), tensor::Dtype::Float32);
  h = tensor::round(tensor::tanh(h) * Array(0.999f)) + Array(1.0f);
  const Array powers = Array({1.0f, 3.0f, 9.0f, 27.0f, 81.0f, 243.0f, 729.0f, 2187.0f});
  const Array ids = tensor::sum(h * powers, -1);
  return tensor::astype(tensor::reshape(ids, {B, T}), tensor::Dtype::Int32);
}

FSQVectorQuantization::FSQVectorQuantization(int dim, int codebookSize_)
    : codebookSize(codebookSize_), fsq_codebook(dim, 3) {
  register_module("fsq_codebook", fsq_codebook);
}

S3TokenizerV2::S3TokenizerV2(const S3TokenizerConfig& config_) : config(config_) {
  for (int v : {config.nMels, config.nAudioState, config.nAudioHead, config.nAudioLayer, config.nCodebookSize}) {
    if (v < 1 || v > 65536) refuseTokenizer("Configuration sizes must be 1 to 65536, got " + std::to_string(v) + ".");
  }
  if (config.nAudioState % config.nAudioHead != 0 || (config.nAudioState / config.nAudioHead) % 2 != 0) {
    refuseTokenizer("The width must split into heads of even size.");
  }
  encoder = nn::make<AudioEncoderV2>(config.nMels, config.nAudioState, config.nAudioHead, config.nAudioLayer, 2);
  quantizer = nn::make<FSQVectorQuantization>(config.nAudioState, config.nCodebookSize);
  register_module("encoder", encoder);
  register_module("quantizer", quantizer);
}

std::pair<Array, Array> S3TokenizerV2::quantize(const Array& mel, const Array& melLen) {
  auto [hidden, lengths] = (*encoder)(mel, melLen);
  return {quantizer->fsq_codebook->encode(hidden), lengths};
}

std::map<std::string, Array> S3TokenizerV2::sanitize(const std::map<std::string, Array>& weights,
                                                     const S3TokenizerV2& model) {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [k, v] : model.parameters()) shapes.emplace(k, v.shape());
  static const std::regex mlpIndex(R"(\.mlp\.(\d+)\.)");
  auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  };
  std::map<std::string, Array> out;
  for (const auto& [key0, v0] : weights) {
    if (key0.find("freqs_cis") != std::string::npos || key0.find("_mel_filters") != std::string::npos ||
        key0.rfind("onnx::", 0) == 0) {
      continue;
    }
    std::string k = replaceAll(key0, "quantizer._codebook.", "quantizer.fsq_codebook.");
    k = replaceAll(k, "quantizer.codebook.", "quantizer.fsq_codebook.");
    std::smatch m;
    if (std::regex_search(k, m, mlpIndex)) {
      k = m.prefix().str() + ".mlp.layers." + m[1].str() + "." + m.suffix().str();
    }
    Array v = v0;
    const bool conv = k.find(".conv1.") != std::string::npos || k.find(".conv2.") != std::string::npos ||
                      k.find(".fsmn_block.") != std::string::npos;
    if (conv && k.size() >= 7 && k.compare(k.size() - 7, 7, ".weight") == 0 && v.ndim() == 3) {
      auto it = shapes.find(k);
      if (it != shapes.end() && it->second != v.shape()) v = tensor::swapaxes(v, 1, 2);
    }
    out[k] = v;
  }
  return out;
}

fs::path S3TokenizerV2::findTokenizerWeights(const fs::path& folder, const std::string& name) {
  for (const fs::path& candidate : {folder / "model.safetensors", folder / (name + ".safetensors")}) {
    if (fs::is_regular_file(candidate)) return candidate;
  }
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") found.push_back(entry.path());
  }
  if (found.size() == 1) return found.front();
  throw S3TokenizerError(S3TokenizerError::Code::weightsNotFound,
                         "Could not find S3TokenizerV2 weights in " + folder.string() +
                             ". Expected model.safetensors or " + name + ".safetensors.");
}

std::shared_ptr<S3TokenizerV2> S3TokenizerV2::fromModelDirectory(const fs::path& folder, const std::string& name,
                                                                 const S3TokenizerConfig& config) {
  const fs::path file = findTokenizerWeights(folder, name);
  auto model = std::make_shared<S3TokenizerV2>(config);
  const auto weights = sanitize(tensor::load_safetensors(file.string()).arrays, *model);
  // Keys matching no parameter are tolerated; a missing or misshapen tensor is an error.
  model->update(weights, nn::Verify::AllModelKeysSet | nn::Verify::ShapeMismatch);
  model->eval();
  return model;
}

std::shared_ptr<S3TokenizerV2> S3TokenizerV2::fromPretrained(const std::string& repoId, const std::string& name,
                                                             const std::optional<std::string>& hfToken,
                                                             const HubCache& cache, const S3TokenizerConfig& config) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw S3TokenizerError(S3TokenizerError::Code::invalidRepository, "Invalid repository ID: " + repoId);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, hfToken, cache);
  return fromModelDirectory(folder, name, config);
}

}  // namespace corvane
