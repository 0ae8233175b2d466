#include "CorvaneTTS/OmniVoice/OmniVoiceAudioTokenizer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/Conv.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

namespace {

constexpr int kOmniVoiceMaxQuantizers = 256;
const char* const kOmniVoiceNoSemantic =
    "audio tokenizer checkpoint lacks the semantic encode path (semantic_model.*) required for "
    "voice cloning; use the full mlx-community/OmniVoice checkpoint";

Array omniVoiceConvWeight(int a, int b, int kernel, int fanIn) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(fanIn * kernel));
  return tensor::random::deferred_uniform(-scale, scale, {a, b, kernel});
}

Array omniVoiceTimeSlice(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}


}  // namespace

std::string omniVoiceShape(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

OmniVoiceConv1d::OmniVoiceConv1d(int in, int out, int kernel, int stride, int padding,
                                 int dilation, bool withBias)
    : weight(omniVoiceConvWeight(out, in, kernel, in)),
      strideVal(stride),
      paddingVal(padding),
      dilationVal(dilation) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array OmniVoiceConv1d::operator()(const Array& x) {
  const Array in = tensor::transpose(tensor::astype(x, Dtype::Float32), {0, 2, 1});
  const Array w = tensor::transpose(tensor::astype(weight, Dtype::Float32), {0, 2, 1});
  Array y = tensor::conv1d(in, w, strideVal, paddingVal, dilationVal, 1);
  if (bias) y = y + tensor::astype(*bias, Dtype::Float32);
  return tensor::astype(tensor::transpose(y, {0, 2, 1}), x.dtype());
}

OmniVoiceConvTranspose1d::OmniVoiceConvTranspose1d(int in, int out, int kernel, int stride,
                                                   int padding, int outputPadding, bool withBias)
    : weight(omniVoiceConvWeight(in, out, kernel, in)),
      strideVal(stride),
      paddingVal(padding),
      outputPaddingVal(outputPadding) {
  if (withBias) bias = tensor::zeros({out});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array OmniVoiceConvTranspose1d::operator()(const Array& x) {
  const Array in = tensor::transpose(tensor::astype(x, Dtype::Float32), {0, 2, 1});
  const Array w = tensor::transpose(tensor::astype(weight, Dtype::Float32), {1, 2, 0});
  Array y = tensor::conv_transpose1d(in, w, strideVal, paddingVal, 1, outputPaddingVal, 1);
  if (bias) y = y + tensor::astype(*bias, Dtype::Float32);
  return tensor::astype(tensor::transpose(y, {0, 2, 1}), x.dtype());
}

SnakeAlpha::SnakeAlpha(int channels) : alpha(tensor::ones({1, channels, 1})) {
  register_parameter("alpha", alpha);
}

Array SnakeAlpha::operator()(const Array& x) {
  const Array a = tensor::reshape(tensor::astype(alpha, Dtype::Float32), {1, -1, 1});
  const Array xf = tensor::astype(x, Dtype::Float32);
  const Array s = tensor::sin(a * xf);
  const Array y = xf + (Array(1.0f) / (a + Array(1e-9f))) * (s * s);
  return tensor::astype(y, x.dtype());
}

OmniVoiceDACResidualUnit::OmniVoiceDACResidualUnit(int c, int d)
    : conv1(c, c, 7, 1, 3 * d, d), conv2(c, c, 1, 1, 0, 1), snake1(c), snake2(c) {
  register_module("conv1", conv1);
  register_module("conv2", conv2);
  register_module("snake1", snake1);
  register_module("snake2", snake2);
}

Array OmniVoiceDACResidualUnit::operator()(const Array& x) {
  Array y = (*conv2)((*snake2)((*conv1)((*snake1)(x))));
  Array base = x;
  const int lx = x.shape(2), ly = y.shape(2);
  if (lx != ly) {
    const int l = std::min(lx, ly);
    const int bx = (lx - l) / 2, by = (ly - l) / 2;
    base = omniVoiceTimeSlice(x, bx, lx - bx);
    y = omniVoiceTimeSlice(y, by, ly - by);
  }
  return base + y;
}

OmniVoiceDACDownBlock::OmniVoiceDACDownBlock(int in, int out, int s)
    : resUnit1(in, 1),
      resUnit2(in, 3),
      resUnit3(in, 9),
      snake1(in),
      conv1(in, out, 2 * s, s, (s + 1) / 2, 1) {
  register_module("res_unit1", resUnit1);
  register_module("res_unit2", resUnit2);
  register_module("res_unit3", resUnit3);
  register_module("snake1", snake1);
  register_module("conv1", conv1);
}

Array OmniVoiceDACDownBlock::operator()(const Array& x) {
  return (*conv1)((*snake1)((*resUnit3)((*resUnit2)((*resUnit1)(x)))));
}

OmniVoiceDACUpBlock::OmniVoiceDACUpBlock(int in, int out, int s)
    : snake1(in),
      convT1(in, out, 2 * s, s, (s + 1) / 2, s % 2),
      resUnit1(out, 1),
      resUnit2(out, 3),
      resUnit3(out, 9) {
  register_module("snake1", snake1);
  register_module("conv_t1", convT1);
  register_module("res_unit1", resUnit1);
  register_module("res_unit2", resUnit2);
  register_module("res_unit3", resUnit3);
}

Array OmniVoiceDACUpBlock::operator()(const Array& x) {
  return (*resUnit3)((*resUnit2)((*resUnit1)((*convT1)((*snake1)(x)))));
}

OmniVoiceDACAcousticEncoder::OmniVoiceDACAcousticEncoder(const OmniVoiceAudioTokenizerConfig& c) {
  const int h = static_cast<int>(c.encoderHiddenSize);
  conv1 = nn::make<OmniVoiceConv1d>(1, h, 7, 1, 3, 1);
  int width = h;
  for (auto r : c.downsamplingRatios) {
    block.push_back(nn::make<OmniVoiceDACDownBlock>(width, width * 2, static_cast<int>(r)));
    width *= 2;
  }
  snake1 = nn::make<SnakeAlpha>(width);
  conv2 = nn::make<OmniVoiceConv1d>(width, width / 8, 3, 1, 1, 1);
  register_module("conv1", conv1);
  register_module("block", block);
  register_module("snake1", snake1);
  register_module("conv2", conv2);
}

Array OmniVoiceDACAcousticEncoder::operator()(const Array& x) {
  Array y = (*conv1)(x);
  for (auto& b : block) y = (*b)(y);
  return (*conv2)((*snake1)(y));
}

OmniVoiceDACAcousticDecoder::OmniVoiceDACAcousticDecoder(const OmniVoiceAudioTokenizerConfig& c) {
  const int g = static_cast<int>(c.decoderHiddenSize);
  conv1 = nn::make<OmniVoiceConv1d>(4 * static_cast<int>(c.encoderHiddenSize), g, 7, 1, 3, 1);
  int width = g;
  for (auto r : c.upsamplingRatios) {
    block.push_back(nn::make<OmniVoiceDACUpBlock>(width, width / 2, static_cast<int>(r)));
    width /= 2;
  }
  snake1 = nn::make<SnakeAlpha>(width);
  conv2 = nn::make<OmniVoiceConv1d>(width, 1, 7, 1, 3, 1);
  register_module("conv1", conv1);
  register_module("block", block);
  register_module("snake1", snake1);
  register_module("conv2", conv2);
}

Array OmniVoiceDACAcousticDecoder::operator()(const Array& x) {
  Array y = (*conv1)(x);
  for (auto& b : block) y = (*b)(y);
  return (*conv2)((*snake1)(y));
}

OmniVoiceQuantizerCodebook::OmniVoiceQuantizerCodebook(int size, int dim)
    : embed(tensor::random::deferred_uniform(-1.0f, 1.0f, {size, dim})) {
  register_parameter("embed", embed);
}

OmniVoiceSingleQuantizer::OmniVoiceSingleQuantizer(int outputDim, int size, int dim)
    : codebook(size, dim), projectIn(outputDim, dim), projectOut(dim, outputDim) {
  register_module("codebook", codebook);
  register_module("project_in", projectIn);
  register_module("project_out", projectOut);
}

OmniVoiceRVQQuantizer::OmniVoiceRVQQuantizer(const OmniVoiceAudioTokenizerConfig& c)
    : outputDim(static_cast<int>(c.decoderHiddenSize)) {
  for (std::int64_t i = 0; i < c.nCodebooks; ++i)
    quantizers.push_back(nn::make<OmniVoiceSingleQuantizer>(
        outputDim, static_cast<int>(c.codebookSize), static_cast<int>(c.codebookDim)));
  register_module("quantizers", quantizers);
}

Array OmniVoiceRVQQuantizer::encode(const Array& x) {
  Array residual = x;
  std::vector<Array> codes;
  for (auto& q : quantizers) {
    const Array z = (*q->projectIn)(residual);
    const Array& e = q->codebook->embed;
    const Array distance = tensor::sum(z * z, -1, true) + tensor::sum(e * e, -1) -
                           Array(2.0f) * tensor::matmul(z, tensor::transpose(e));
    const Array code = tensor::astype(tensor::argmin(distance, -1), Dtype::Int32);
    codes.push_back(code);
    const Array picked = tensor::take(e, tensor::reshape(code, {-1}), 0);
    residual = residual - tensor::reshape((*q->projectOut)(picked), residual.shape());
  }
  if (codes.empty()) return tensor::zeros({x.shape(0), x.shape(1), 0}, Dtype::Int32);
  return tensor::stack(codes, -1);
}

Array OmniVoiceRVQQuantizer::decode(const Array& codes) {
  const int b = codes.shape(0), k = codes.shape(1), t = codes.shape(2);
  Array out = tensor::zeros({b, outputDim, t});
  for (int i = 0; i < k; ++i) {
    auto& q = quantizers[static_cast<std::size_t>(i)];
    const Array stage = tensor::reshape(tensor::slice(codes, {0, i, 0}, {b, i + 1, t}), {-1});
    const Array v = (*q.projectOut)(tensor::take(q.codebook->embed, stage, 0));
    out = out + tensor::transpose(tensor::reshape(v, {b, t, outputDim}), {0, 2, 1});
  }
  return out;
}

namespace {
const OmniVoiceAudioTokenizerConfig& omniVoiceValidTokenizer(const OmniVoiceAudioTokenizerConfig& c,
                                                            bool includeSemantic) {
  c.validate(includeSemantic);
  return c;
}

HiggsAudioSemanticConfig omniVoiceSemanticConfig(const OmniVoiceAudioTokenizerConfig& c) {
  HiggsAudioSemanticConfig s;
  s.hiddenSize = c.hiddenSize;
  s.numHiddenLayers = c.numHiddenLayers;
  s.numAttentionHeads = c.numAttentionHeads;
  s.intermediateSize = c.intermediateSize;
  s.convDim = c.convDim;
  s.convKernel = c.convKernel;
  s.convStride = c.convStride;
  s.kernelSize = c.kernelSize;
  return s;
}
}  // namespace

OmniVoiceAudioTokenizer::OmniVoiceAudioTokenizer(const OmniVoiceAudioTokenizerConfig& c,
                                                 bool includeSemantic)
    : config(omniVoiceValidTokenizer(c, includeSemantic)),
      semanticStride(c.semanticFrameStride()),
      acousticEncoder(c),
      acousticDecoder(c),
      quantizer(c),
      fc2(static_cast<int>(c.decoderHiddenSize), 4 * static_cast<int>(c.encoderHiddenSize)) {
  if (includeSemantic) {
    const HiggsAudioSemanticConfig s = omniVoiceSemanticConfig(c);
    semanticModel = nn::make<HiggsAudioHubertModel>(s);
    encoderSemantic = nn::make<HiggsAudioSemanticEncoder>(s);
    const int j = 4 * static_cast<int>(c.encoderHiddenSize) + static_cast<int>(c.hiddenSize);
    fc = nn::make<nn::Linear>(j, j);
  }
  register_module("acoustic_encoder", acousticEncoder);
  register_module("acoustic_decoder", acousticDecoder);
  register_module("quantizer", quantizer);
  register_module("fc2", fc2);
  register_module("semantic_model", semanticModel);
  register_module("encoder_semantic", encoderSemantic);
  register_module("fc", fc);
}

bool OmniVoiceAudioTokenizer::hasSemanticBranch() const {
  std::shared_lock lock(semanticLock_);
  return semanticModel && encoderSemantic && fc;
}

void OmniVoiceAudioTokenizer::releaseSemanticBranch() {
  std::unique_lock lock(semanticLock_);
  semanticModel = std::shared_ptr<HiggsAudioHubertModel>();
  encoderSemantic = std::shared_ptr<HiggsAudioSemanticEncoder>();
  fc = std::shared_ptr<nn::Linear>();
}

Array OmniVoiceAudioTokenizer::encode(const Array& waveform) {
  std::shared_lock lock(semanticLock_);
  if (!semanticModel || !encoderSemantic || !fc)
    throw AudioGenerationError::modelNotInitialized(kOmniVoiceNoSemantic);
  Array x = waveform;
  if (x.ndim() == 1) {
    x = tensor::reshape(x, {1, 1, x.shape(0)});
  } else if (x.ndim() == 2) {
    x = tensor::reshape(x, {x.shape(0), 1, x.shape(1)});
  } else if (x.ndim() == 3) {
    if (x.shape(2) < x.shape(1)) x = tensor::transpose(x, {0, 2, 1});
  } else {
    throw AudioGenerationError::invalidInput("OmniVoice reference audio must have 1 to 3 dimensions, not " +
                                             omniVoiceShape(waveform));
  }
  if (x.shape(0) < 1) throw AudioGenerationError::invalidInput("OmniVoice reference audio has an empty batch");
  if (x.shape(1) != 1)
    throw AudioGenerationError::invalidInput("OmniVoice reference audio must be mono, not " +
                                             std::to_string(x.shape(1)) + " channels");
  if (x.shape(2) < config.hopLength)
    throw AudioGenerationError::invalidInput("OmniVoice reference audio needs at least " +
                                             std::to_string(config.hopLength) + " samples, not " +
                                             std::to_string(x.shape(2)));
  x = tensor::astype(x, Dtype::Float32);
  const int batch = x.shape(0), samples = x.shape(2);
  const Array acoustic = tensor::transpose((*acousticEncoder)(x), {0, 2, 1});

  std::vector<std::vector<float>> rows;
  std::size_t shortest = SIZE_MAX;
  for (int b = 0; b < batch; ++b) {
    const Array item = tensor::reshape(tensor::slice(x, {b, 0, 0}, {b + 1, 1, samples}), {-1});
    rows.push_back(higgsAudioSincResample(item.to_vector<float>(), config.sampleRate,
                                          config.semanticSampleRate, 6, 0.99));
    shortest = std::min(shortest, rows.back().size());
  }
  const int pad = static_cast<int>(config.downsampleFactor / 2);
  const std::size_t width = shortest + 2 * static_cast<std::size_t>(pad);
  std::vector<float> flat(width * static_cast<std::size_t>(batch), 0.0f);
  for (int b = 0; b < batch; ++b)
    std::copy_n(rows[static_cast<std::size_t>(b)].begin(), shortest,
                flat.begin() + static_cast<std::ptrdiff_t>(b * width + pad));
  Array hidden = semanticModel->meanHiddenStates(Array(flat, {batch, static_cast<int>(width)}));
  if (semanticStride > 1)
    hidden = tensor::take(hidden, tensor::arange(0, hidden.shape(1), semanticStride), 1);
  const Array semantic = (*encoderSemantic)(hidden);
  const int frames = std::min(acoustic.shape(1), semantic.shape(1));
  const auto cut = [frames](const Array& a) {
    return tensor::slice(a, {0, 0, 0}, {a.shape(0), frames, a.shape(2)});
  };
  const Array joint = (*fc)(tensor::concatenate({cut(acoustic), cut(semantic)}, -1));
  const Array codes = quantizer->encode(joint);
  const Array first = tensor::slice(codes, {0, 0, 0}, {1, codes.shape(1), codes.shape(2)});
  return tensor::transpose(tensor::reshape(first, {codes.shape(1), codes.shape(2)}), {1, 0});
}

Array OmniVoiceAudioTokenizer::decode(const Array& codes) {
  if (codes.ndim() != 2)
    throw AudioGenerationError::invalidInput("OmniVoice codes must be [codebooks, frames], not " +
                                             omniVoiceShape(codes));
  const int k = codes.shape(0), t = codes.shape(1);
  const int stages = static_cast<int>(quantizer->quantizers.size());
  if (k < 1 || k > stages || t < 1)
    throw AudioGenerationError::invalidInput("OmniVoice codes " + omniVoiceShape(codes) +
                                             " need 1 to " + std::to_string(stages) +
                                             " codebooks and at least one frame");
  const Array asInt = tensor::astype(codes, Dtype::Int64);
  const std::vector<std::int64_t> values = asInt.to_vector<std::int64_t>();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0 || values[i] >= config.codebookSize)
      throw AudioGenerationError::invalidInput(
          "OmniVoice code " + std::to_string(values[i]) + " of codebook " +
          std::to_string(i / static_cast<std::size_t>(t)) + ", frame " +
          std::to_string(i % static_cast<std::size_t>(t)) + " lies outside the " +
          std::to_string(config.codebookSize) + " entries");
  }
  const Array grid = tensor::reshape(tensor::astype(codes, Dtype::Int32), {1, k, t});
  const Array features = tensor::transpose(quantizer->decode(grid), {0, 2, 1});
  Array projected = tensor::matmul(features, tensor::transpose(fc2->weight));
  projected = projected + (fc2->bias ? *fc2->bias : tensor::zeros({1}));
  const Array audio = (*acousticDecoder)(tensor::transpose(projected, {0, 2, 1}));
  return tensor::reshape(audio, {-1});
}

int OmniVoiceAudioTokenizer::checkpointCodebookCount(const std::map<std::string, Array>& weights) {
  static const std::string prefix = "quantizer.quantizers.";
  std::set<long long> indices;
  for (const auto& [key, value] : weights) {
    if (!key.starts_with(prefix) || key.find(".codebook.") == std::string::npos) continue;
    const std::string piece = key.substr(prefix.size(), key.find('.', prefix.size()) - prefix.size());
    if (piece.empty() || piece.size() > 12 ||
        !std::all_of(piece.begin(), piece.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    indices.insert(std::stoll(piece));
  }
  if (indices.empty()) return 9;
  if (*indices.rbegin() >= kOmniVoiceMaxQuantizers)
    throw AudioGenerationError::invalidInput("OmniVoice audio tokenizer checkpoint has quantizer index " +
                                             std::to_string(*indices.rbegin()) + ", beyond " +
                                             std::to_string(kOmniVoiceMaxQuantizers - 1));
  long long expected = 0;
  for (long long index : indices) {
    if (index != expected)
      throw AudioGenerationError::invalidInput("OmniVoice audio tokenizer checkpoint lacks quantizer " +
                                               std::to_string(expected) + " before " +
                                               std::to_string(index));
    ++expected;
  }
  return static_cast<int>(expected);
}

std::map<std::string, Array> OmniVoiceAudioTokenizer::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    std::string key = original;
    if (key == "semantic_model.masked_spec_embed") continue;
    if (key.starts_with("decoder_semantic.") || key.starts_with("fc1.")) continue;
    const bool acoustic = key.starts_with("acoustic_encoder.") || key.starts_with("acoustic_decoder.") ||
                          key.starts_with("quantizer.") || key.starts_with("fc2.");
    const bool semantic = key.starts_with("semantic_model.") || key.starts_with("encoder_semantic.");
    if (!acoustic && !semantic && key != "fc.weight" && key != "fc.bias") continue;
    if (key.ends_with(".embed_avg") || key.ends_with(".cluster_size") || key.ends_with(".inited")) continue;
    if (acoustic && key.ends_with(".codebook.weight")) key = key.substr(0, key.size() - 6) + "embed";
    if (key.starts_with("semantic_model.")) {
      const auto replace = [&key](const std::string& from, const std::string& to) {
        for (std::size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + to.size()))
          key.replace(at, from.size(), to);
      };
      if (key.find(".parametrizations.weight.original0") != std::string::npos)
        replace(".parametrizations.weight.original0", ".weight_g");
      else if (key.find(".parametrizations.weight.original1") != std::string::npos)
        replace(".parametrizations.weight.original1", ".weight_v");
    }
    out.insert_or_assign(key, value);
  }
  return out;
}

OmniVoiceAudioTokenizerConfig OmniVoiceAudioTokenizer::reconcileConfig(const std::string& text,
                                                                       int count) {
  nlohmann::json o = nlohmann::json::parse(text);
  if (!o.is_object())
    throw AudioGenerationError::invalidInput("OmniVoice audio_tokenizer/config.json is not a JSON object");
  const auto lift = [&o](const char* section, std::initializer_list<const char*> keys) {
    const auto it = o.find(section);
    if (it == o.end() || !it->is_object()) return;
    const nlohmann::json nested = *it;
    for (const char* k : keys)
      if (!o.contains(k) && nested.contains(k)) o[k] = nested[k];
  };
  lift("acoustic_model_config", {"codebook_size", "codebook_dim", "n_codebooks", "hop_length",
                                 "sampling_rate", "downsampling_ratios", "upsampling_ratios",
                                 "encoder_hidden_size", "decoder_hidden_size", "kernel_size"});
  lift("semantic_model_config", {"hidden_size", "num_hidden_layers", "num_attention_heads",
                                 "intermediate_size", "conv_dim", "conv_kernel", "conv_stride"});
  const auto n = o.find("n_codebooks");
  if (n == o.end()) {
    std::cout << "[OmniVoiceAudioTokenizer] INFO: setting n_codebooks to " << count
              << " from checkpoint" << std::endl;
    o["n_codebooks"] = count;
  } else if (n->is_number_integer() && n->get<long long>() != count) {
    std::cout << "[OmniVoiceAudioTokenizer] INFO: overriding n_codebooks from " << n->dump()
              << " to " << count << " to match checkpoint" << std::endl;
    o["n_codebooks"] = count;
  }
  return OmniVoiceAudioTokenizerConfig::decode(nlohmann::json::parse(o.dump()));
}

void omniVoiceDropAbsentBiases(nn::Module& module, const std::map<std::string, Array>& weights) {
  for (auto& [path, m] : module.named_modules()) {
    const std::string key = (path.empty() ? "" : path + ".") + "bias";
    const bool present = weights.count(key) > 0;
    if (auto* c = dynamic_cast<OmniVoiceConv1d*>(m); c && !present) c->bias.reset();
    if (auto* c = dynamic_cast<OmniVoiceConvTranspose1d*>(m); c && !present) c->bias.reset();
  }
}

void omniVoiceKeyReport(const nn::Module& module, const std::map<std::string, Array>& weights,
                        const std::string& prefix, const std::string& extraText) {
  std::set<std::string> params;
  for (const auto& [k, v] : module.parameters()) params.insert(k);
  std::vector<std::string> missing, extra;
  for (const auto& k : params)
    if (!weights.count(k)) missing.push_back(k);
  for (const auto& [k, v] : weights)
    if (!params.count(k)) extra.push_back(k);
  const auto list = [](const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size() && i < 10; ++i) s += (i ? ", \"" : "\"") + names[i] + "\"";
    return s + "]";
  };
  if (!missing.empty())
    std::cout << prefix << missing.size() << " parameters missing from checkpoint: " << list(missing)
              << std::endl;
  if (!extra.empty()) std::cout << prefix << extra.size() << extraText << list(extra) << std::endl;
}

std::shared_ptr<OmniVoiceAudioTokenizer> OmniVoiceAudioTokenizer::load(const std::string& repoID,
                                                                       const HubCache& cache) {
  const auto repo = RepoID::parse(repoID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repoID);
  const fs::path configFolder =
      ModelUtils::resolveOrDownloadModel(*repo, "json", {"audio_tokenizer/config.json"}, std::nullopt, cache);
  const std::string text = kestro::readFileContents(configFolder / "audio_tokenizer" / "config.json");
  const fs::path weightFolder = ModelUtils::resolveOrDownloadModel(
      *repo, ".safetensors", {"audio_tokenizer/model.safetensors"}, std::nullopt, cache);
  const auto raw =
      tensor::load_safetensors((weightFolder / "audio_tokenizer" / "model.safetensors").string()).arrays;
  const int count = checkpointCodebookCount(raw);
  const OmniVoiceAudioTokenizerConfig config = reconcileConfig(text, count);
  const bool includeSemantic = std::any_of(raw.begin(), raw.end(), [](const auto& kv) {
    return kv.first.starts_with("semantic_model.");
  });
  auto tokenizer = std::make_shared<OmniVoiceAudioTokenizer>(config, includeSemantic);
  std::map<std::string, Array> weights = sanitize(raw);
  if (!includeSemantic) {
    // Without its HuBERT model the rest of the semantic branch has no place to go.
    std::erase_if(weights, [](const auto& kv) {
      return kv.first.starts_with("encoder_semantic.") || kv.first == "fc.weight" || kv.first == "fc.bias";
    });
  }
  omniVoiceDropAbsentBiases(*tokenizer, weights);
  omniVoiceKeyReport(*tokenizer, weights, "[OmniVoiceAudioTokenizer] WARNING: ",
                     " extra keys in checkpoint: ");
  for (auto& [k, v] : weights) {
    // A snake's alpha may arrive in any shape holding its channels.
    if (k.ends_with(".alpha")) v = tensor::reshape(v, {1, -1, 1});
    v = tensor::contiguous(tensor::astype(v, Dtype::Float32));
  }
  tokenizer->update(nn::unflatten(weights), nn::Verify::Strict);
  tokenizer->train(false);
  tensor::eval(tokenizer->parameters());
  return tokenizer;
}

kestro::Async<std::shared_ptr<OmniVoiceAudioTokenizer>> OmniVoiceAudioTokenizer::fromPretrained(
    const std::string& repoID, const HubCache& cache) {
  co_return load(repoID, cache);
}

}  // namespace corvane
