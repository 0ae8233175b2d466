#include "CorvaneTTS/Zonos2/Zonos2Model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/Zonos2/Zonos2Generation.h"
#include "CorvaneTTS/Zonos2/Zonos2Text.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using nlohmann::json;
using tensor::Array;

namespace {

const Zonos2Configuration& zonos2Validated(const Zonos2Configuration& c) {
  c.validate();
  return c;
}

std::string zonos2ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool zonos2IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool zonos2EndsWithAny(const std::string& name, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](std::string_view e) { return name.ends_with(e); });
}

}  // namespace

Zonos2Model::Zonos2Model(const Zonos2Configuration& c) : config(zonos2Validated(c)) {
  downloadCache.directory = kestro::HubClient::defaultCacheDirectory();
  embedder = nn::make<Zonos2MultiEmbedding>(config);
  const int dim = static_cast<int>(config.dim);
  const int speakerWidth = static_cast<int>(config.speakerEmbeddingDim);
  if (config.speakerEnabled) {
    int projectionInput = speakerWidth;
    if (config.speakerLDADim) {
      projectionInput = static_cast<int>(*config.speakerLDADim);
      speakerLDA = nn::make<nn::Linear>(speakerWidth, projectionInput);
    }
    speakerProjection = nn::make<nn::Linear>(projectionInput, dim);
  }
  for (std::int64_t i = 0; i < config.nLayers; ++i)
    layers.emplace_back(config, static_cast<int>(i));
  outNorm = nn::make<nn::RMSNorm>(dim, config.normEps);
  output = nn::make<nn::Linear>(
      dim, static_cast<int>(config.nCodebooks * config.audioVocabSize()), nn::Linear::Bias::No);
  register_module("multi_embedder", embedder);
  register_module("speaker_lda_projection", speakerLDA);
  register_module("speaker_projection", speakerProjection);
  register_module("layers", layers);
  register_module("out_norm", outNorm);
  register_module("multi_output", output);
}

GenerateParameters Zonos2Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1024;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 1.15f;
  p.topP = 0.0f;
  p.topK = 106;
  p.minP = 0.18f;
  p.repetitionPenalty = 1.2f;
  p.repetitionContextSize = 50;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  return p;
}

Array Zonos2Model::forward(const Array& rows, const KVCacheList* caches,
                           const std::optional<Array>& speakerEmbedding,
                           std::optional<int> speakerPosition) {
  Array x = (*embedder)(rows);
  if (speakerEmbedding && speakerPosition && speakerProjection) {
    Array s = *speakerEmbedding;
    if (speakerLDA) s = (*speakerLDA)(tensor::astype(s, speakerLDA->weight.dtype()));
    s = (*speakerProjection)(tensor::astype(s, speakerProjection->weight.dtype()));
    s = tensor::expand_dims(tensor::astype(s, x.dtype()), 1);
    const int B = x.shape(0), T = x.shape(1), D = x.shape(2), p = *speakerPosition;
    x = tensor::concatenate({tensor::slice(x, {0, 0, 0}, {B, p, D}), s,
                             tensor::slice(x, {0, p + 1, 0}, {B, T, D})},
                            1);
  }
  x = tensor::fast::rms_norm(x, tensor::ones({x.shape(-1)}, x.dtype()), config.normEps);
  const bool cached = caches && !caches->empty();
  const AttentionMaskMode mask =
      createAttentionMask(x, cached ? caches->front().get() : nullptr, std::nullopt, false);
  std::optional<Array> state;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto [y, s] = layers[i](x, mask, cached ? caches->at(i).get() : nullptr, state);
    x = y;
    state = s;
  }
  return (*outNorm)(x);
}

Array Zonos2Model::frameLogits(const Array& hidden) {
  const int B = hidden.shape(0), T = hidden.shape(1), D = hidden.shape(2);
  const Array last = tensor::slice(hidden, {0, T - 1, 0}, {1, T, D});
  (void)B;
  Array scores = tensor::reshape(tensor::astype((*output)(last), tensor::float32),
                                 {static_cast<int>(config.nCodebooks),
                                  static_cast<int>(config.audioVocabSize())});
  if (config.lossSoftcap > 0) {
    const Array cap(config.lossSoftcap);
    scores = cap * tensor::tanh(scores / cap);
  }
  return scores;
}

// Loading.

json Zonos2Model::readMergedConfiguration(const fs::path& directory) {
  json root = json::parse(zonos2ReadText(directory / "config.json"));
  if (!root.is_object()) throw Zonos2Error::invalidConfiguration("config.json must be an object");
  const auto inner = root.find("model");
  if (inner != root.end() && inner->is_object()) {
    const json nested = *inner;
    for (const auto& [k, v] : nested.items()) root[k] = v;
  }
  return root;
}

std::map<std::string, Array> Zonos2Model::readCheckpoint(const fs::path& directory) {
  std::vector<fs::path> shards;
  const fs::path indexFile = directory / "model.safetensors.index.json";
  if (zonos2IsFile(indexFile)) {
    const json index = json::parse(zonos2ReadText(indexFile));
    if (!index.is_object() || !index.contains("weight_map"))
      throw DecodingError(DecodingError::Kind::keyNotFound, "weight_map",
                          "No value associated with key \"weight_map\"");
    const json& map = index["weight_map"];
    if (!map.is_object())
      throw DecodingError(DecodingError::Kind::typeMismatch, "weight_map",
                          "Expected to decode Dictionary");
    std::set<std::string> names;
    for (const auto& [tensorName, file] : map.items()) {
      if (!file.is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, "weight_map." + tensorName,
                            "Expected to decode String");
      names.insert(file.get<std::string>());
    }
    if (names.empty()) throw Zonos2Error::invalidConfiguration("Invalid weight index");
    for (const auto& n : names)
      if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
          !n.ends_with(".safetensors"))
        throw Zonos2Error::invalidConfiguration("Invalid weight index");
    for (const auto& n : names) shards.push_back(directory / n);
  } else {
    for (const auto& entry : fs::directory_iterator(directory))
      if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
    std::sort(shards.begin(), shards.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
  }
  if (shards.empty()) throw Zonos2Error::missingComponent("ZONOS2 safetensors are missing");

  std::map<std::string, Array> weights;
  for (const auto& shard : shards) {
    auto contents = tensor::load_safetensors(shard.string());
    for (const auto& [name, array] : contents.arrays)
      if (weights.count(name))
        throw Zonos2Error::invalidConfiguration("Duplicate tensors in checkpoint shards");
    for (auto& [name, array] : contents.arrays) weights.emplace(name, array);
  }
  for (auto& [name, array] : weights) {
    if (!zonos2EndsWithAny(name, {".attention.wkv.weight", ".feed_forward.w_in.weight"}) ||
        array.ndim() != 3)
      continue;
    if (array.shape(0) != 2)
      throw Zonos2Error::invalidConfiguration("Invalid chunked projection " + name);
    array = tensor::reshape(array, {2 * array.shape(1), array.shape(2)});
  }
  return weights;
}

void Zonos2Model::applyQuantization(Zonos2Model& model, const json& merged,
                                    const std::map<std::string, Array>& weights) {
  const json* q = nullptr;
  if (merged.contains("quantization"))
    q = &merged["quantization"];
  else if (merged.contains("quantization_config"))
    q = &merged["quantization_config"];
  if (!q || !q->is_object()) return;
  std::optional<std::string> unsupported;
  const auto stringOf = [](const json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  const auto intOf = [](const json& o, const char* key) -> std::optional<int> {
    const auto it = o.find(key);
    if (it != o.end() && it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    }
    return std::nullopt;
  };
  nn::quantize(model, [&](const std::string& path,
                          const nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (!weights.count(path + ".scales")) return std::nullopt;
    static const json empty = json::object();
    const auto it = q->find(path);
    const json& layer = it != q->end() && it->is_object() ? *it : empty;
    const std::string mode = stringOf(layer, "mode").value_or(stringOf(*q, "mode").value_or("affine"));
    if (mode != "affine") {
      unsupported = mode;
      return std::nullopt;
    }
    const int group = intOf(layer, "group_size").value_or(intOf(*q, "group_size").value_or(64));
    const int bits = intOf(layer, "bits").value_or(intOf(*q, "bits").value_or(4));
    return nn::QuantizationSpec{group, bits, "affine"};
  });
  if (unsupported)
    throw Zonos2Error::invalidConfiguration("Unsupported ZONOS2 quantization mode " +
                                            *unsupported);
}

std::shared_ptr<Zonos2Model> Zonos2Model::load(const fs::path& directory, const HubCache& cache) {
  const json merged = readMergedConfiguration(directory);
  const Zonos2Configuration config = Zonos2Configuration::decode(merged);
  auto model = std::make_shared<Zonos2Model>(config);
  const auto weights = readCheckpoint(directory);
  applyQuantization(*model, merged, weights);
  applyWeightsStrictly(*model, weights);
  model->directory = directory;
  model->downloadCache = cache;
  return model;
}

kestro::Async<std::shared_ptr<Zonos2Model>> Zonos2Model::fromDirectory(fs::path directory,
                                                                       HubCache cache) {
  co_return load(directory, cache);
}

kestro::Async<std::shared_ptr<Zonos2Model>> Zonos2Model::fromPretrained(std::string repositoryID,
                                                                        HubCache cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, ".safetensors",
      {"speaker_encoder/*.json", "speaker_encoder/*.safetensors", "dac/*.json",
       "dac/*.safetensors"},
      std::nullopt, cache);
  co_return load(folder, cache);
}

// Speaker and codec.

std::shared_ptr<DescriptDAC> Zonos2Model::dac() const {
  std::lock_guard lock(lazyLock_);
  return dac_;
}

std::shared_ptr<Qwen3TTSSpeakerEncoder> Zonos2Model::speakerEncoder() const {
  std::lock_guard lock(lazyLock_);
  return speakerEncoder_;
}

kestro::Async<std::shared_ptr<Qwen3TTSSpeakerEncoder>> Zonos2Model::loadSpeakerEncoder() {
  if (auto held = speakerEncoder()) co_return held;
  std::optional<fs::path> folder;
  if (config.speakerEncoderPath) {
    const fs::path p(*config.speakerEncoderPath);
    std::optional<fs::path> candidate;
    if (config.speakerEncoderPath->starts_with("/"))
      candidate = p;
    else if (directory)
      candidate = *directory / p;
    if (candidate && zonos2IsFile(*candidate / "model.safetensors")) folder = candidate;
  }
  if (!folder) {
    const auto repo = RepoID::parse(config.speakerEncoderModelID);
    if (!repo) throw TTSModelError::invalidRepositoryID(config.speakerEncoderModelID);
    folder = ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt,
                                                downloadCache);
  }
  const auto encoderConfig =
      Qwen3TTSSpeakerEncoderConfig::decode(json::parse(zonos2ReadText(*folder / "config.json")));
  if (encoderConfig.encDim != config.speakerEmbeddingDim ||
      encoderConfig.sampleRate != config.speakerEncoderSampleRate)
    throw Zonos2Error::invalidConfiguration(
        "Speaker encoder dimensions/sample rate do not match ZONOS2");
  auto encoder = std::make_shared<Qwen3TTSSpeakerEncoder>(encoderConfig);
  std::map<std::string, Array> prefixed;
  for (auto& [name, array] : tensor::load_safetensors((*folder / "model.safetensors").string()).arrays)
    prefixed.emplace(name.starts_with("speaker_encoder.") ? name : "speaker_encoder." + name, array);
  auto extracted = extractSpeakerEncoderWeights(prefixed);
  // The layout guess cannot tell [out, in, 1] from channels-last when the input is narrow; the
  // encoder's own shapes settle it.
  std::map<std::string, tensor::Shape> expected;
  for (const auto& [name, array] : encoder->parameters()) expected.emplace(name, array.shape());
  for (auto& [name, array] : extracted) {
    const auto it = expected.find(name);
    if (array.ndim() != 3 || it == expected.end() || array.shape() == it->second) continue;
    const tensor::Shape flipped = {array.shape(0), array.shape(2), array.shape(1)};
    if (flipped == it->second) array = tensor::transpose(array, {0, 2, 1});
  }
  applyWeightsStrictly(*encoder, extracted);
  std::lock_guard lock(lazyLock_);
  speakerEncoder_ = encoder;
  co_return encoder;
}

Array Zonos2Model::speakerAudioFeatures(const Array& samples, int sampleRate) {
  constexpr int kPad = 384, kFFT = 1024, kHop = 256;
  if (samples.ndim() != 1 || samples.shape(0) <= kPad)
    throw Zonos2Error::invalidInput("Speaker audio needs more than 384 mono samples");
  const int n = samples.shape(0);
  const Array x = tensor::astype(samples, tensor::float32);
  const Array front = tensor::take(x, tensor::arange(kPad, 0, -1), 0);
  const Array back = tensor::take(x, tensor::arange(n - 2, n - 2 - kPad, -1), 0);
  const Array padded = tensor::contiguous(tensor::concatenate({front, x, back}, 0));
  const int L = n + 2 * kPad;
  const int frames = (L - kFFT) / kHop + 1;
  const Array framed = tensor::as_strided(padded, {frames, kFFT}, {kHop, 1});
  const Array windowed = framed * hanningWindow(kFFT, true);
  const Array magnitude = tensor::abs(tensor::fft::rfft(windowed, kFFT, -1));
  const Array mel = tensor::matmul(
      magnitude, melFilters(sampleRate, kFFT, 128, 0.0f, static_cast<float>(sampleRate) / 2.0f,
                            std::string("slaney"), MelScale::slaney));
  return tensor::expand_dims(tensor::log(tensor::maximum(mel, Array(1e-5f))), 0);
}

kestro::Async<Array> Zonos2Model::extractSpeakerEmbedding(Array audio, std::int64_t sampleRate) {
  const auto refuse = [] {
    return Zonos2Error::invalidInput("Speaker reference must contain finite audio");
  };
  if (!config.speakerEnabled || sampleRate < 1 || (audio.ndim() != 1 && audio.ndim() != 2) ||
      audio.size() == 0)
    throw refuse();
  Array x = tensor::astype(audio, tensor::float32);
  if (!tensor::all(tensor::isfinite(x)).item<bool>()) throw refuse();
  if (x.ndim() == 2) x = tensor::mean(x, x.shape(1) < x.shape(0) ? 1 : 0);
  const int target = static_cast<int>(config.speakerEncoderSampleRate);
  if (sampleRate != config.speakerEncoderSampleRate) {
    // Rates beyond int are no audio rate the converter can take.
    if (sampleRate > INT32_MAX) throw refuse();
    x = resampleAudio(x, static_cast<int>(sampleRate), target);
  }
  auto encoder = co_await loadSpeakerEncoder();
  const Array features = speakerAudioFeatures(x, target);
  // The encoder's reflect paddings need this many frames; name the samples that give them.
  if (features.shape(1) < encoder->minimumFrames()) {
    const long long minimum = std::max<long long>(385, 256LL * encoder->minimumFrames());
    throw Zonos2Error::invalidInput("Speaker reference needs at least " + std::to_string(minimum) +
                                    " samples at " + std::to_string(target) + " Hz");
  }
  Array vector = tensor::astype((*encoder)(features), tensor::float32);
  tensor::eval(vector);
  co_return vector;
}

kestro::Async<std::shared_ptr<DescriptDAC>> Zonos2Model::loadDAC() {
  if (auto held = dac()) co_return held;
  std::shared_ptr<DescriptDAC> codec;
  if (directory && zonos2IsFile(*directory / "dac" / "model.safetensors"))
    codec = DescriptDAC::fromModelDirectory(*directory / "dac");
  else
    codec = co_await DescriptDAC::fromPretrained(config.dacModelID, downloadCache);
  if (codec->sampleRate != config.sampleRate || codec->config.nCodebooks != config.nCodebooks ||
      codec->config.codebookSize != config.codebookSize)
    throw Zonos2Error::invalidConfiguration("DAC codebooks/sample rate do not match ZONOS2");
  codec->train(false);
  std::lock_guard lock(lazyLock_);
  dac_ = codec;
  co_return codec;
}

kestro::Async<Array> Zonos2Model::decodeAudio(std::vector<std::vector<int>> frames,
                                              std::optional<std::int64_t> endFrame,
                                              std::int64_t count, bool final) {
  const Array grid = makeCodeGrid(frames, config, endFrame, count, final);
  if (grid.size() == 0) co_return tensor::zeros({0}, tensor::float32);
  auto codec = co_await loadDAC();
  const int T = grid.shape(0);
  const Array codes = tensor::expand_dims(tensor::transpose(grid, {1, 0}), 0);
  Array audio = tensor::flatten(tensor::astype(codec->decodeFromCodes(codes), tensor::float32));
  const int keep = static_cast<int>(std::min<std::int64_t>(std::int64_t{T} * 512, audio.size()));
  audio = tensor::contiguous(tensor::slice(audio, {0}, {keep}));
  tensor::eval(audio);
  co_return audio;
}

}  // namespace corvane
