#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizer.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "CorvaneCodecs/Common/TokenizerSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;
namespace fs = std::filesystem;
using Int = std::int64_t;
using tokenizersupport::dotPieces;
using tokenizersupport::endsWith;
using tokenizersupport::isIntegerType;
using tokenizersupport::replaceAll;
using tokenizersupport::startsWith;

namespace {

constexpr int kHop = 960;
constexpr int kMaxQuantizers = 256;
const char* const kMonoMessage = "Expected mono waveform [B, samples, 1] with at least 960 samples";

void requirePositive(Int value, Int high, const char* field) {
  if (value < 1 || value > high) {
    throw HiggsAudioTokenizerError::invalidInput(std::string("Higgs audio tokenizer ") + field +
                                                 " must be between 1 and " + std::to_string(high) +
                                                 ", not " + std::to_string(value));
  }
}

const HiggsAudioTokenizerConfig& validated(const HiggsAudioTokenizerConfig& c, const HiggsAcousticWidths& w) {
  requirePositive(c.sampleRate, 1 << 24, "sample_rate");
  requirePositive(c.semanticSampleRate, 1 << 24, "semantic_sample_rate");
  requirePositive(c.downsampleFactor, 1 << 20, "downsample_factor");
  requirePositive(c.codebookSize, 1 << 20, "codebook_size");
  requirePositive(c.codebookDim, 1 << 16, "codebook_dim");
  if (c.dacNumCodebooks < 0 || c.dacNumCodebooks > kMaxQuantizers) {
    throw HiggsAudioTokenizerError::invalidInput("Higgs audio tokenizer dac_num_codebooks must be between 0 and " +
                                                 std::to_string(kMaxQuantizers) + ", not " +
                                                 std::to_string(c.dacNumCodebooks));
  }
  if (c.semanticModelConfig) {
    c.semanticModelConfig->validate();
    if (c.semanticModelConfig->hiddenSize + w.latent != w.quantizer) {
      throw HiggsAudioTokenizerError::invalidInput(
          "Higgs semantic hidden_size " + std::to_string(c.semanticModelConfig->hiddenSize) + " must be " +
          std::to_string(w.quantizer - w.latent) + " to fill the quantizer's input");
    }
  }
  return c;
}

Array lastAxisSlice(const Array& a, int start, int stop) {
  tensor::Shape lo(a.ndim(), 0), hi = a.shape();
  lo.back() = start;
  hi.back() = stop;
  return tensor::slice(a, lo, hi);
}

Array frameSlice(const Array& a, int stop) { return tensor::slice(a, {0, 0, 0}, {a.shape(0), stop, a.shape(2)}); }

// An optional sign and decimal digits, within 64 bits.
std::optional<Int> parseIndex(const std::string& s) {
  size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (at == s.size() || s.size() - at > 18) return std::nullopt;
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

}  // namespace

HiggsVectorQuantizer::HiggsVectorQuantizer(int width, int codebookSize, int codebookDim)
    : projectIn(width, codebookDim), codebook(codebookSize, codebookDim), projectOut(codebookDim, width) {
  register_module("project_in", projectIn);
  register_module("codebook", codebook);
  register_module("project_out", projectOut);
}

HiggsResidualVectorQuantizer::HiggsResidualVectorQuantizer(int count, int width_, int codebookSize,
                                                           int codebookDim)
    : width(width_) {
  for (int i = 0; i < count; ++i) {
    quantizers.push_back(nn::make<HiggsVectorQuantizer>(width, codebookSize, codebookDim));
  }
  register_module("quantizers", quantizers);
}

Array HiggsResidualVectorQuantizer::encode(const Array& x) {
  Array residual = x;
  std::vector<Array> codes;
  for (auto& q : quantizers) {
    const Array p = q->projectIn(residual);
    const Array& table = q->codebook->weight;
    const Array distance = tensor::sum(p * p, -1, true) + tensor::sum(table * table, -1) -
                           Array(2.0f) * tensor::matmul(p, tensor::transpose(table));
    const Array index = tensor::astype(tensor::argmin(distance, -1), Dtype::Int32);
    residual = residual - q->projectOut((*q->codebook)(index));
    codes.push_back(index);
  }
  if (codes.empty()) return tensor::zeros({x.shape(0), x.shape(1), 0}, Dtype::Int32);
  return tensor::stack(codes, -1);
}

Array HiggsResidualVectorQuantizer::decode(const Array& codes) {
  const int B = codes.shape(0), T = codes.shape(1);
  const int levels = std::min<int>(codes.shape(2), static_cast<int>(quantizers.size()));
  Array out = tensor::zeros({B, T, width});
  for (int i = 0; i < levels; ++i) {
    auto& q = quantizers[i];
    const Array column = tensor::squeeze(lastAxisSlice(codes, i, i + 1), -1);
    // take() wraps a negative index, so every code is checked before the lookup.
    const int rows = q.codebook->weight.shape(0);
    const std::vector<std::int64_t> values = tensor::astype(column, Dtype::Int64).to_vector<std::int64_t>();
    for (size_t at = 0; at < values.size(); ++at) {
      if (values[at] < 0 || values[at] >= rows) {
        throw HiggsAudioTokenizerError::invalidInput(
            "Higgs audio code " + std::to_string(values[at]) + " at level " + std::to_string(i) +
            ", batch item " + std::to_string(at / T) + ", frame " + std::to_string(at % T) +
            " is outside its codebook of " + std::to_string(rows) + " entries");
      }
    }
    out = out + q.projectOut((*q.codebook)(column));
  }
  return out;
}

HiggsAudioTokenizer::HiggsAudioTokenizer(const HiggsAudioTokenizerConfig& c, const HiggsAcousticWidths& w)
    : config(validated(c, w)),
      widths(w),
      acousticEncoder(w),
      quantizer(static_cast<int>(c.dacNumCodebooks), w.quantizer, static_cast<int>(c.codebookSize),
                static_cast<int>(c.codebookDim)),
      acousticDecoder(w),
      fc2(w.quantizer, w.latent) {
  if (c.semanticModelConfig) {
    const int h = static_cast<int>(c.semanticModelConfig->hiddenSize);
    semanticModel = nn::make<HiggsAudioHubertModel>(*c.semanticModelConfig);
    encoderSemantic = nn::make<HiggsAudioSemanticEncoder>(*c.semanticModelConfig);
    fc = nn::make<nn::Linear>(h + w.latent, h + w.latent);
  }
  register_module("acoustic_encoder", acousticEncoder);
  register_module("quantizer", quantizer);
  register_module("acoustic_decoder", acousticDecoder);
  register_module("fc2", fc2);
  register_module("semantic_model", semanticModel);
  register_module("encoder_semantic", encoderSemantic);
  register_module("fc", fc);
}

Array HiggsAudioTokenizer::encode(const Array& waveform) {
  if (!semanticModel || !encoderSemantic || !fc) {
    throw HiggsAudioTokenizerError::invalidInput("The Higgs codec lacks semantic encoding weights");
  }
  if (waveform.ndim() != 3 || waveform.shape(2) != 1 || waveform.shape(1) < kHop) {
    throw HiggsAudioTokenizerError::invalidInput(kMonoMessage);
  }
  const int B = waveform.shape(0);
  if (B < 1) throw HiggsAudioTokenizerError::invalidInput("Expected at least one waveform in the batch");
  const Array audio = tensor::astype(waveform, Dtype::Float32);
  const int half = static_cast<int>(config.downsampleFactor / 2);
  std::vector<float> rows;
  size_t rowLength = 0;
  for (int b = 0; b < B; ++b) {
    const Array item = tensor::reshape(tensor::slice(audio, {b, 0, 0}, {b + 1, audio.shape(1), 1}), {-1});
    const std::vector<float> resampled = higgsAudioSincResample(
        item.to_vector<float>(), config.sampleRate, config.semanticSampleRate, 6, 0.99);
    rows.insert(rows.end(), half, 0.0f);
    rows.insert(rows.end(), resampled.begin(), resampled.end());
    rows.insert(rows.end(), half, 0.0f);
    rowLength = resampled.size() + 2 * half;
  }
  const Array semanticInput(rows, {B, static_cast<int>(rowLength)});
  Array semantic = semanticModel->meanHiddenStates(semanticInput);
  const double r = (static_cast<double>(config.semanticSampleRate) / config.downsampleFactor) /
                   (static_cast<double>(config.sampleRate) / kHop);
  const long step = std::lround(r);
  if (step >= 2) {
    semantic = tensor::take(semantic, tensor::arange(0, semantic.shape(1), static_cast<int>(step)), 1);
  }
  semantic = (*encoderSemantic)(semantic);
  const Array acoustic = (*acousticEncoder)(audio);
  const int Q = std::min(semantic.shape(1), acoustic.shape(1));
  const Array fused = fc(tensor::concatenate({frameSlice(acoustic, Q), frameSlice(semantic, Q)}, -1));
  return quantizer->encode(fused);
}

Array HiggsAudioTokenizer::decode(const Array& codesIn) {
  if ((codesIn.ndim() != 2 && codesIn.ndim() != 3) || !isIntegerType(codesIn.dtype())) {
    throw HiggsAudioTokenizerError::invalidInput("Expected integer codes [frames, codebooks] or [B, frames, codebooks]");
  }
  const bool single = codesIn.ndim() == 2;
  const Array codes = single ? tensor::expand_dims(codesIn, 0) : codesIn;
  const Array latent = fc2(quantizer->decode(codes));
  const Array audio = (*acousticDecoder)(latent);
  if (!single) return audio;
  return tensor::reshape(tensor::slice(audio, {0, 0, 0}, {1, audio.shape(1), 1}), {audio.shape(1)});
}

Array HiggsAudioTokenizer::encodeAcoustic(const Array& waveform) {
  const Array audio = waveform.ndim() == 2 ? tensor::expand_dims(waveform, -1) : waveform;
  if (audio.ndim() != 3 || audio.shape(2) != 1 || audio.shape(1) < kHop) {
    throw HiggsAudioTokenizerError::invalidInput(kMonoMessage);
  }
  if (widths.latent != widths.quantizer) {
    throw HiggsAudioTokenizerError::invalidInput(
        "The Higgs acoustic latent is " + std::to_string(widths.latent) + " wide and the quantizer takes " +
        std::to_string(widths.quantizer) + "; encode with the semantic branch instead");
  }
  return quantizer->encode((*acousticEncoder)(tensor::astype(audio, Dtype::Float32)));
}

std::optional<int> HiggsAudioTokenizer::quantizerCount(const std::map<std::string, Array>& weights) {
  std::set<Int> indices;
  for (const auto& [key, value] : weights) {
    if (!startsWith(key, "quantizer.quantizers.")) continue;
    const auto pieces = dotPieces(key);
    if (pieces.size() < 3) continue;
    if (auto index = parseIndex(pieces[2])) indices.insert(*index);
  }
  if (indices.empty()) return std::nullopt;
  if (*indices.begin() < 0) {
    throw HiggsAudioTokenizerError::invalidInput("Higgs checkpoint has quantizer index " +
                                                 std::to_string(*indices.begin()));
  }
  if (*indices.rbegin() >= kMaxQuantizers) {
    throw HiggsAudioTokenizerError::invalidInput("Higgs checkpoint has quantizer index " +
                                                 std::to_string(*indices.rbegin()) + ", beyond " +
                                                 std::to_string(kMaxQuantizers - 1));
  }
  Int expected = 0;
  for (Int index : indices) {
    if (index != expected) {
      throw HiggsAudioTokenizerError::invalidInput("Higgs checkpoint lacks quantizer " + std::to_string(expected));
    }
    ++expected;
  }
  return static_cast<int>(expected);
}

std::map<std::string, Array> HiggsAudioTokenizer::sanitize(const std::map<std::string, Array>& weights,
                                                           const std::string& prefix, bool includeSemantic) {
  std::map<std::string, Array> out;
  for (const auto& [original, value] : weights) {
    std::string key = original;
    if (!prefix.empty()) {
      if (!startsWith(key, prefix)) continue;
      key = key.substr(prefix.size());
    }
    const bool semantic = startsWith(key, "semantic_model.") || startsWith(key, "encoder_semantic.");
    if (!includeSemantic && (semantic || key == "fc.weight" || key == "fc.bias")) continue;
    if (key == "semantic_model.masked_spec_embed" || startsWith(key, "decoder_semantic.") ||
        startsWith(key, "fc1.") || endsWith(key, ".embed_avg") || endsWith(key, ".cluster_size") ||
        endsWith(key, ".inited")) {
      continue;
    }
    if (!(startsWith(key, "acoustic_encoder.") || startsWith(key, "acoustic_decoder.") ||
          startsWith(key, "quantizer.") || startsWith(key, "fc2.") || semantic || key == "fc.weight" ||
          key == "fc.bias")) {
      continue;
    }
    if (endsWith(key, ".codebook.embed")) key = key.substr(0, key.size() - 6) + ".weight";
    Array array = value;
    if (semantic) {
      key = replaceAll(key, ".parametrizations.weight.original0", ".weight_g");
      key = replaceAll(key, ".parametrizations.weight.original1", ".weight_v");
    } else if (array.ndim() == 3) {
      if (endsWith(key, ".alpha")) {
        array = tensor::transpose(array, {0, 2, 1});
      } else if (key.find(".conv_t") != std::string::npos && endsWith(key, ".weight")) {
        array = tensor::transpose(array, {1, 2, 0});
      } else if (endsWith(key, ".weight")) {
        array = tensor::transpose(array, {0, 2, 1});
      }
    }
    if (!out.emplace(key, array).second) {
      throw HiggsAudioTokenizerError::invalidInput("Higgs checkpoint has two tensors for " + key);
    }
  }
  return out;
}

std::shared_ptr<HiggsAudioTokenizer> HiggsAudioTokenizer::fromModelDirectory(const fs::path& folder) {
  return fromModelDirectory(folder, HiggsAcousticWidths{});
}

std::shared_ptr<HiggsAudioTokenizer> HiggsAudioTokenizer::fromModelDirectory(const fs::path& folder,
                                                                             const HiggsAcousticWidths& widths) {
  const fs::path root = fs::exists(folder / "audio_tokenizer" / "config.json") ? folder / "audio_tokenizer" : folder;
  const fs::path configFile = root / "config.json";
  if (!fs::exists(configFile)) throw HiggsAudioTokenizerError::missingConfig(configFile);
  std::ifstream in(configFile);
  std::stringstream text;
  text << in.rdbuf();
  HiggsAudioTokenizerConfig config = HiggsAudioTokenizerConfig::decode(nlohmann::json::parse(text.str()));
  const fs::path weightsFile = root / "model.safetensors";
  if (!fs::exists(weightsFile)) throw HiggsAudioTokenizerError::missingWeights(weightsFile);
  const auto weights = tensor::load_safetensors(weightsFile.string()).arrays;
  if (auto count = quantizerCount(weights)) config.dacNumCodebooks = *count;
  auto tokenizer = std::make_shared<HiggsAudioTokenizer>(config, widths);
  auto mapped = sanitize(weights, "", config.semanticModelConfig.has_value());
  // Laid out once here, so no convolution re-copies a transposed view at every call.
  for (auto& [key, array] : mapped) array = tensor::contiguous(array);
  tokenizer->update(nn::unflatten(mapped), nn::Verify::Strict);
  tokenizer->train(false);
  return tokenizer;
}

std::shared_ptr<HiggsAudioTokenizer> HiggsAudioTokenizer::fromPretrained(const std::string& pathOrRepo,
                                                                         const std::optional<std::string>& hfToken,
                                                                         const HubCache& cache) {
  const fs::path local = tokenizersupport::expandTilde(pathOrRepo);
  if (fs::is_directory(local)) return fromModelDirectory(local);
  if (!tokenizersupport::isRepositoryId(pathOrRepo)) return fromModelDirectory(local);
  if (auto repo = RepoID::parse(pathOrRepo)) {
    return fromModelDirectory(ModelUtils::resolveOrDownloadModel(
        *repo, ".safetensors", {"*.json", "*.index.json", "audio_tokenizer/*.json", "audio_tokenizer/*.safetensors"},
        hfToken, cache));
  }
  return fromModelDirectory(local);
}

}  // namespace corvane
