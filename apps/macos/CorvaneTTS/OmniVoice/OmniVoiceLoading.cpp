// Loading an OmniVoice repository: configuration reconciled with the checkpoint, the three
// checkpoint flavours (full precision, bfloat16, row-wise int8), key mapping, and the tokenizers.

#include <algorithm>
#include <cctype>
#include <climits>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

namespace {

constexpr int kOmniVoiceMaxCodebooks = 64;

std::string omniVoiceLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool omniVoiceDigits(const std::string& s) {
  return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Array> omniVoiceSplitRows(const std::string& key, const Array& a, int parts) {
  const int rows = a.ndim() > 0 ? a.shape(0) : 0;
  // Leftover rows would shift every later codebook's table.
  if (parts < 1 || rows % parts != 0)
    throw AudioGenerationError::invalidInput("OmniVoice checkpoint tensor " + key + " has " + std::to_string(rows) +
                                             " rows, not a multiple of the " + std::to_string(parts) +
                                             " codebooks");
  const int each = rows / parts;
  std::vector<Array> out;
  for (int i = 0; i < parts; ++i) {
    tensor::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
    lo[0] = i * each;
    hi[0] = (i + 1) * each;
    out.push_back(tensor::slice(a, lo, hi));
  }
  return out;
}

}  // namespace

std::optional<int> OmniVoiceModel::checkpointCodebookCount(const std::map<std::string, Array>& weights) {
  static const std::string prefix = "audio_embeddings.";
  std::set<long long> indices;
  for (const auto& [key, value] : weights) {
    if (!key.starts_with(prefix) || !key.ends_with(".weight")) continue;
    const std::size_t dot = key.find('.', prefix.size());
    const std::string piece = key.substr(prefix.size(), dot == std::string::npos ? std::string::npos : dot - prefix.size());
    if (!omniVoiceDigits(piece)) continue;
    indices.insert(std::stoll(piece));
  }
  if (indices.empty()) return std::nullopt;
  if (*indices.rbegin() >= kOmniVoiceMaxCodebooks)
    throw AudioGenerationError::invalidInput("OmniVoice checkpoint has audio embedding index " +
                                             std::to_string(*indices.rbegin()) + ", beyond " +
                                             std::to_string(kOmniVoiceMaxCodebooks - 1));
  long long expected = 0;
  for (long long index : indices) {
    if (index != expected)
      throw AudioGenerationError::invalidInput("OmniVoice checkpoint lacks audio embedding " +
                                               std::to_string(expected) + " before " + std::to_string(index));
    ++expected;
  }
  return static_cast<int>(expected);
}

OmniVoiceConfig OmniVoiceModel::reconcileConfig(const std::string& text, std::optional<int> count) {
  nlohmann::json o = nlohmann::json::parse(text);
  if (!o.is_object()) throw AudioGenerationError::invalidInput("OmniVoice config.json is not a JSON object");
  const auto n = o.find("num_audio_codebook");
  const bool integer = n != o.end() && n->is_number_integer();
  const long long target = count ? *count : integer ? n->get<long long>() : 9;
  if (integer && n->get<long long>() != target) {
    std::cout << "[OmniVoiceModel] INFO: overriding num_audio_codebook from " << n->dump() << " to " << target
              << " to match checkpoint" << std::endl;
    o["num_audio_codebook"] = target;
    const auto w = o.find("audio_codebook_weights");
    if (w != o.end() && w->is_array() &&
        std::all_of(w->begin(), w->end(), [](const nlohmann::json& v) { return v.is_number_integer(); }) &&
        static_cast<long long>(w->size()) != target) {
      std::vector<long long> list = w->get<std::vector<long long>>();
      const long long last = list.empty() ? 2 : list.back();
      list.resize(static_cast<std::size_t>(std::max<long long>(target, 0)), last);
      o["audio_codebook_weights"] = list;
    }
  }
  return OmniVoiceConfig::decode(nlohmann::json::parse(o.dump()));
}

std::map<std::string, Array> OmniVoiceModel::sanitize(const std::map<std::string, Array>& weights) const {
  const int parts = static_cast<int>(audioHeads.size());
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    if (key.ends_with("codebook_layer_offsets")) continue;
    if (key == "audio_embeddings.weight" || key == "audio_heads.weight" || key == "audio_embeddings.scales" ||
        key == "audio_heads.scales" || key == "audio_embeddings.biases" || key == "audio_heads.biases") {
      const std::size_t dot = key.find('.');
      const std::string prefix = key.substr(0, dot), leaf = key.substr(dot + 1);
      const auto pieces = omniVoiceSplitRows(key, value, parts);
      for (int i = 0; i < parts; ++i)
        out.insert_or_assign(prefix + "." + std::to_string(i) + "." + leaf, pieces[static_cast<std::size_t>(i)]);
    } else if (key.starts_with("audio_embeddings.") || key.starts_with("audio_heads.")) {
      out.insert_or_assign(key, value);
    } else if (key == "lm_head.weight" || key == "lm_head.scales" || key == "lm_head.biases") {
      // The packed head's scales and biases belong beside its words; a tied backbone has no
      // projection of its own to receive any of them.
      if (!config.llmConfig.tieWordEmbeddings) out.insert_or_assign("llm." + key, value);
    } else if (key.starts_with("model.")) {
      out.insert_or_assign("llm.model." + key.substr(6), value);
    } else if (key.starts_with("backbone.")) {
      out.insert_or_assign("llm.model." + key.substr(9), value);
    } else if (key.starts_with("llm.")) {
      out.insert_or_assign("llm.model." + key.substr(4), value);
    } else {
      out.insert_or_assign("llm.model." + key, value);
    }
  }
  return out;
}

std::map<std::string, Array> OmniVoiceModel::packRowWiseInt8(const std::map<std::string, Array>& weights,
                                                             int groupSize) {
  std::vector<std::string> scaleKeys;
  for (const auto& [key, value] : weights)
    if (key.ends_with(".scales")) scaleKeys.push_back(key);
  if (scaleKeys.empty())
    throw AudioGenerationError::invalidInput("The OmniVoice 8-bit checkpoint has no row-wise scale tensors.");
  std::map<std::string, Array> out = weights;
  for (const auto& s : scaleKeys) {
    out.erase(s);
    out.erase(s.substr(0, s.size() - 7));
  }
  for (const auto& s : scaleKeys) {
    const std::string base = s.substr(0, s.size() - 7);
    const Array& scales = weights.at(s);
    const auto w = weights.find(base);
    if (w == weights.end() || scales.ndim() != 2 || w->second.dtype() != Dtype::Int8)
      throw AudioGenerationError::invalidInput("Unsupported OmniVoice row-wise tensor " + base + ": weight=" +
                                               (w == weights.end() ? std::string("missing") : omniVoiceShape(w->second)) +
                                               ", scales=" + omniVoiceShape(scales));
    const long long rows = scales.shape(0);
    const long long columns = static_cast<long long>(scales.shape(1)) * groupSize;
    if (static_cast<long long>(w->second.size()) != rows * columns || rows * columns > INT_MAX)
      throw AudioGenerationError::invalidInput("Unexpected OmniVoice int8 tensor dimensions for " + base +
                                               ": weight=" + omniVoiceShape(w->second) +
                                               ", scales=" + omniVoiceShape(scales));
    if (columns % 4 != 0)
      throw AudioGenerationError::invalidInput("OmniVoice int8 tensor " + base +
                                               " has a column count not divisible by 4: " + std::to_string(columns));
    const std::vector<std::int8_t> values = tensor::reshape(w->second, {-1}).to_vector<std::int8_t>();
    std::vector<std::uint32_t> words(static_cast<std::size_t>(rows * columns / 4), 0u);
    for (std::size_t at = 0; at < words.size(); ++at) {
      std::uint32_t word = 0;
      for (std::size_t j = 0; j < 4; ++j) {
        const std::uint32_t stored = static_cast<std::uint8_t>(static_cast<int>(values[4 * at + j]) + 128);
        word |= stored << (8 * j);
      }
      words[at] = word;
    }
    const std::string stem = base.ends_with(".weight") ? base.substr(0, base.size() - 7) : base;
    out.insert_or_assign(base, Array(words, {static_cast<int>(rows), static_cast<int>(columns / 4)}));
    out.insert_or_assign(stem + ".scales", scales);
    out.insert_or_assign(stem + ".biases", tensor::astype(scales * Array(-128.0f), scales.dtype()));
  }
  std::cout << "[OmniVoiceModel] packed " << scaleKeys.size() << " row-wise int8 tensors for MLX" << std::endl;
  return out;
}

std::shared_ptr<OmniVoiceModel> OmniVoiceModel::load(const std::string& repoID, const HubCache& cache) {
  const auto repo = RepoID::parse(repoID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repoID);
  const fs::path configFolder = ModelUtils::resolveOrDownloadModel(*repo, "json", {"config.json"}, std::nullopt, cache);
  const std::string text = kestro::readFileContents(configFolder / "config.json");
  const fs::path weightFolder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"model.safetensors"}, std::nullopt, cache);
  std::map<std::string, Array> weights = tensor::load_safetensors((weightFolder / "model.safetensors").string()).arrays;
  const std::string lower = omniVoiceLower(repoID);
  const bool rowWise = lower.find("omnivoice-8bit") != std::string::npos;
  const bool bf16 = !rowWise && lower.find("bf16") != std::string::npos;
  const OmniVoiceConfig config = reconcileConfig(text, checkpointCodebookCount(weights));
  auto model = std::make_shared<OmniVoiceModel>(config);
  if (rowWise) {
    nn::quantize(*model, nn::QuantizationSpec{64, 8, "affine"});
    weights = packRowWiseInt8(weights, 64);
  }
  weights = model->sanitize(weights);
  if (rowWise) {
    std::cout << "[OmniVoiceModel] loaded row-wise int8 checkpoint into native MLX quantized layers (groupSize=64)"
              << std::endl;
  } else if (config.quantization) {
    std::cout << "[OmniVoiceModel] applying quantization: bits=" << config.quantization->bits
              << " groupSize=" << config.quantization->groupSize << std::endl;
    nn::quantize(*model, nn::QuantizationSpec{config.quantization->groupSize, config.quantization->bits,
                                              std::string(tensor::to_string(config.quantization->mode()))});
  }
  omniVoiceKeyReport(*model, weights, "[OmniVoiceModel] WARNING: ", " extra keys after sanitize: ");
  if (!rowWise && !bf16) {
    for (auto& [k, v] : weights)
      if (tensor::is_inexact(v.dtype())) v = tensor::astype(v, Dtype::Float32);
  }
  // Every parameter with its shape: a truncated checkpoint would otherwise load and speak noise.
  model->update(nn::unflatten(weights), nn::Verify::Strict);
  model->train(false);
  tensor::eval(model->parameters());

  const fs::path tokenizerFolder =
      ModelUtils::resolveOrDownloadModel(*repo, "json", {"tokenizer.json"}, std::nullopt, cache);
  std::shared_ptr<kestro::PretrainedTokenizer> textTokenizer = loadTokenizer(tokenizerFolder);
  checkTokenizerFits(*textTokenizer, static_cast<int>(config.llmConfig.vocabSize));
  model->tokenizer = std::move(textTokenizer);
  auto audio = OmniVoiceAudioTokenizer::load(repoID, cache);
  // Codes the model writes must exist in every codebook, and every codebook must have a stage.
  const auto& tc = audio->config;
  if (config.numAudioCodebook > tc.nCodebooks)
    throw AudioGenerationError::invalidInput("OmniVoice model has " + std::to_string(config.numAudioCodebook) +
                                             " codebooks but its audio tokenizer only " +
                                             std::to_string(tc.nCodebooks) + " quantizers");
  if (tc.codebookSize < config.audioVocabSize - 1 || tc.codebookSize > config.audioVocabSize)
    throw AudioGenerationError::invalidInput(
        "OmniVoice audio tokenizer codebook_size " + std::to_string(tc.codebookSize) +
        " does not fit the model's audio_vocab_size " + std::to_string(config.audioVocabSize));
  model->audioTokenizer = std::move(audio);
  return model;
}

kestro::Async<std::shared_ptr<OmniVoiceModel>> OmniVoiceModel::fromPretrained(const std::string& repoID,
                                                                              const HubCache& cache) {
  co_return load(repoID, cache);
}

}  // namespace corvane
