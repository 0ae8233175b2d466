#include "CorvaneTTS/Kokoro/Kokoro.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "CorvaneTTS/Kokoro/KokoroMultilingualProcessor.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using tensor::Slice;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Voice names become file names: nothing that leaves the voices folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::map<std::string, Array> readCheckpointTensors(
    const fs::path& folder, const std::function<bool(const std::string&)>& isVoiceFile) {
  if (fs::exists(folder / "model.safetensors"))
    return tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path p = entry.path();
    if (p.extension() == ".safetensors" && !isVoiceFile(p.filename().string())) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> out;
  for (const auto& file : files)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      out.insert_or_assign(name, array);
  return out;
}

void quantizeFromCheckpoint(nn::Module& model, const std::map<std::string, Array>& weights,
                            int groupSize, int bits, QuantizationMode mode) {
  nn::quantize(
      model,
      [&](const std::string& path, const nn::Module& layer) -> std::optional<nn::QuantizationSpec> {
        const bool quantizable =
            dynamic_cast<const nn::Linear*>(&layer) || dynamic_cast<const nn::Embedding*>(&layer);
        if (!quantizable || !weights.count(path + ".scales")) return std::nullopt;
        return nn::QuantizationSpec{groupSize, bits, std::string(rawValue(mode))};
      });
}

void applyKokoroKittenWeights(nn::Module& model, const std::map<std::string, Array>& weights) {
  const auto missing = applyWeightsStrictly(
      model, weights, [](const std::string& key) { return key.rfind("bert.pooler.", 0) == 0; });
  for (const auto& key : missing)
    std::clog << "checkpoint has no " << key << "; it keeps its initial value\n";
}

// ---- the forward pass ----------------------------------------------------------------------

KokoroForward kokoroKittenForward(Albert& bert, nn::Linear& bertEncoder,
                                  KokoroProsodyPredictor& predictor, KokoroTextEncoder& textEncoder,
                                  KokoroDecoder& decoder, const Array& ids, const Array& style,
                                  float speed, bool kokoroDurations) {
  const int T = ids.shape(-1);
  const Array mask = tensor::zeros({1, T}, Dtype::Bool);
  const Array attention = tensor::ones({1, T}, Dtype::Int32);
  const Array h = bert(ids, attention).first;
  const Array dEn = tensor::transpose(bertEncoder(h), {0, 2, 1});
  const Array sP = style[{Slice(), Slice(128, std::nullopt)}];
  const Array sD = style[{Slice(), Slice(0, 128)}];
  const Array d = (*predictor.textEncoder)(dEn, sP, mask);
  const Array logits = (*predictor.durationProj)((*predictor.lstm)(d));
  Array total = tensor::sum(tensor::sigmoid(logits), -1) / Array(speed);
  Array durations;
  if (kokoroDurations) {
    total = tensor::nan_to_num(total, 1.0);
    durations =
        tensor::clip(tensor::round(total), Array(1.0f), Array(100.0f)).astype(Dtype::Int32)[0];
  } else {
    const Array rounded = tensor::round(total);
    if (!tensor::all(tensor::isfinite(rounded)).item<bool>())
      throw AudioGenerationError::invalidInput("a predicted duration is not finite");
    durations = tensor::clip(rounded, Array(1.0f), std::nullopt).astype(Dtype::Int32)[0];
  }
  const std::vector<int> perToken = durations.to_vector<int>();
  std::int64_t frames = 0;
  for (int c : perToken) frames += c;
  if (frames > (1 << 24))
    throw AudioGenerationError::invalidInput("Input too long: " + std::to_string(frames) +
                                             " frames");
  std::vector<float> onehot(static_cast<size_t>(T) * static_cast<size_t>(frames), 0.0f);
  std::int64_t j = 0;
  for (int i = 0; i < T; ++i)
    for (int k = 0; k < perToken[static_cast<size_t>(i)]; ++k, ++j)
      onehot[static_cast<size_t>(i) * static_cast<size_t>(frames) + static_cast<size_t>(j)] = 1.0f;
  const Array A = Array(onehot, {1, T, static_cast<int>(frames)});
  const Array en = tensor::matmul(tensor::transpose(d, {0, 2, 1}), A);
  const auto [f0, energy] = predictor.predictF0AndN(en, sP);
  const Array asr = tensor::matmul(textEncoder(ids, mask), A);
  const Array w = decoder(asr, f0, energy, sD)[0];
  return {w, durations};
}

// ---- the model -----------------------------------------------------------------------------

KokoroModel::KokoroModel(KokoroConfig config_, std::optional<fs::path> modelDirectory_,
                         std::shared_ptr<TextProcessor> textProcessor)
    : config((config_.validate(), std::move(config_))),
      modelDirectory(std::move(modelDirectory_)),
      bert(config.plbert, static_cast<int>(config.nToken)),
      bertEncoder(static_cast<int>(config.plbert.hiddenSize), static_cast<int>(config.hiddenDim)),
      predictor(makeKokoroKittenPredictor(config)),
      textEncoder(makeKokoroKittenTextEncoder(config)),
      decoder(config),
      textProcessor_(std::move(textProcessor)) {
  register_module("bert", bert);
  register_module("bert_encoder", bertEncoder);
  register_module("predictor", predictor);
  register_module("text_encoder", textEncoder);
  register_module("decoder", decoder);
}

GenerateParameters kokoroKittenGenerationParameters() {
  GenerateParameters p;
  p.maxTokens = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 0.0f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = std::nullopt;
  p.repetitionContextSize = 20;
  p.presencePenalty = std::nullopt;
  p.presenceContextSize = 20;
  p.frequencyPenalty = std::nullopt;
  p.frequencyContextSize = 20;
  p.seed = std::nullopt;
  return p;
}

GenerateParameters KokoroModel::defaultGenerationParameters() const {
  return kokoroKittenGenerationParameters();
}

std::vector<int> KokoroModel::tokenize(const std::string& phonemes) const {
  std::vector<int> ids;
  size_t i = 0;
  while (i < phonemes.size()) {
    const unsigned char lead = static_cast<unsigned char>(phonemes[i]);
    size_t n = lead < 0x80         ? 1
               : lead >> 5 == 0x6  ? 2
               : lead >> 4 == 0xE  ? 3
               : lead >> 3 == 0x1E ? 4
                                   : 1;
    if (i + n > phonemes.size()) n = 1;
    const auto it = config.vocab.find(phonemes.substr(i, n));
    if (it != config.vocab.end()) ids.push_back(static_cast<int>(it->second));
    i += n;
  }
  return ids;
}

KokoroForward KokoroModel::operator()(const Array& ids, const Array& style, float speed_) {
  return kokoroKittenForward(*bert, *bertEncoder, *predictor, *textEncoder, *decoder, ids, style,
                             speed_, true);
}

void KokoroModel::setTextProcessor(std::shared_ptr<TextProcessor> processor) {
  textProcessor_ = std::move(processor);
}

std::vector<std::string> KokoroModel::availableVoices() const {
  std::vector<std::string> names;
  if (!modelDirectory) return names;
  std::error_code ec;
  fs::directory_iterator it(*modelDirectory / "voices", ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (endsWith(file, ".safetensors")) names.push_back(file.substr(0, file.size() - 12));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Array KokoroModel::loadVoice(const std::string& name) {
  {
    std::lock_guard lock(voiceCacheLock_);
    if (auto it = voiceCache_.find(name); it != voiceCache_.end()) return it->second;
  }
  if (!modelDirectory)
    throw AudioGenerationError::invalidInput("Voice '" + name +
                                             "' not available: no model directory");
  const fs::path file = *modelDirectory / ("voices/" + name + ".safetensors");
  std::error_code ec;
  if (!isPlainName(name) || !fs::is_regular_file(file, ec))
    throw AudioGenerationError::invalidInput(
        "Voice '" + name + "' not found. Available: " + joined(availableVoices()));
  const auto arrays = tensor::load_safetensors(file.string()).arrays;
  if (arrays.empty())
    throw AudioGenerationError::invalidInput("Voice '" + name + "' file has no voice data");
  const auto it = arrays.find("voice");
  Array v = voiceRows(
      (it != arrays.end() ? it->second : arrays.begin()->second).astype(Dtype::Float32), name);
  v = tensor::contiguous(v);
  std::lock_guard lock(voiceCacheLock_);
  return voiceCache_.emplace(name, v).first->second;
}

kestro::Async<KokoroModel::WithDurations> KokoroModel::generateWithDurations(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<Array>& refAudio, const std::optional<std::string>&,
    const std::optional<std::string>& language, const GenerateParameters&) {
  const std::string v = voice.value_or("af_heart");
  Array V;
  if (refAudio) {
    if (refAudio->ndim() != 2 || refAudio->shape(0) < 1 || refAudio->shape(1) != 256)
      throw AudioGenerationError::invalidInput(
          "refAudio must be a voice tensor of [rows, 256] style rows");
    V = *refAudio;
  } else {
    V = loadVoice(v);
  }
  const std::optional<std::string> lang =
      language ? language : KokoroMultilingualProcessor::languageForVoice(v);
  const auto processor = textProcessor_;
  if (auto* multilingual = dynamic_cast<KokoroMultilingualProcessor*>(processor.get());
      multilingual && lang)
    co_await multilingual->prepareFor(*lang);
  const std::string phonemes = processor ? processor->process(text, lang) : text;
  const std::vector<int> ids = tokenize(phonemes);
  const int N = static_cast<int>(ids.size());
  if (N > maxTokenCount)
    throw AudioGenerationError::invalidInput("Input too long: " + std::to_string(N) +
                                             " tokens exceeds max " +
                                             std::to_string(maxTokenCount));
  // The encoder has no positions beyond its table.
  const int positions = static_cast<int>(config.plbert.maxPositionEmbeddings) - 2;
  if (N > positions)
    throw AudioGenerationError::invalidInput("Input too long: " + std::to_string(N) +
                                             " tokens exceeds max " + std::to_string(positions));
  std::vector<int> padded{0};
  padded.insert(padded.end(), ids.begin(), ids.end());
  padded.push_back(0);
  const Array tokens = Array(padded, {1, N + 2});
  const int r = std::min(V.shape(0) - 1, N);
  const Array style = V[{Slice(r, r + 1)}];
  kestro::checkCancellation();
  auto [audio, durations] = (*this)(tokens, style, speed);
  kestro::checkCancellation();
  audio = tensor::flatten(audio);
  tensor::eval({audio, durations});
  co_return WithDurations{audio, phonemes, durations};
}

kestro::Async<Array> KokoroModel::generate(const std::string& text,
                                           const std::optional<std::string>& voice,
                                           const std::optional<Array>& refAudio,
                                           const std::optional<std::string>& refText,
                                           const std::optional<std::string>& language,
                                           const GenerateParameters& p) {
  co_return (co_await generateWithDurations(text, voice, refAudio, refText, language, p)).audio;
}

AudioGenerationStream KokoroModel::generateStream(const std::string& text,
                                                  const std::optional<std::string>& voice,
                                                  const std::optional<Array>& refAudio,
                                                  const std::optional<std::string>& refText,
                                                  const std::optional<std::string>& language,
                                                  const GenerateParameters& parameters) {
  auto self = std::dynamic_pointer_cast<KokoroModel>(shared_from_this());
  return makeModelStream<KokoroModel>(
      self,
      [text, voice, refAudio, refText, language, parameters](
          std::shared_ptr<KokoroModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto result = co_await model->generateWithDurations(text, voice, refAudio, refText,
                                                            language, parameters);
        out.yield(AudioGeneration::audio(result.audio));
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

// ---- loading -------------------------------------------------------------------------------

std::map<std::string, Array> KokoroModel::loadWeights(const fs::path& folder) {
  return readCheckpointTensors(folder,
                               [](const std::string& file) { return contains(file, "voices"); });
}

std::map<std::string, Array> KokoroModel::sanitize(const std::map<std::string, Array>& weights) {
  static const std::pair<const char*, const char*> renames[] = {
      {".weight_ih_l0_reverse", ".Wx_backward"},
      {".weight_hh_l0_reverse", ".Wh_backward"},
      {".bias_ih_l0_reverse", ".bias_ih_backward"},
      {".bias_hh_l0_reverse", ".bias_hh_backward"},
      {".weight_ih_l0", ".Wx_forward"},
      {".weight_hh_l0", ".Wh_forward"},
      {".bias_ih_l0", ".bias_ih_forward"},
      {".bias_hh_l0", ".bias_hh_forward"},
      {".gamma", ".weight"},
      {".beta", ".bias"},
      {".alpha1.", ".alpha1_"},
      {".alpha2.", ".alpha2_"},
  };
  const bool quantized = std::any_of(weights.begin(), weights.end(), [](const auto& kv) {
    return endsWith(kv.first, ".scales") || endsWith(kv.first, ".biases");
  });
  std::map<std::string, Array> out;
  for (const auto& [name, value] : weights) {
    if (contains(name, "position_ids")) continue;
    std::string key = name;
    for (const auto& [from, to] : renames) replaceAll(key, from, to);
    Array v = value;
    if (!quantized && v.ndim() == 3) {
      if (contains(key, "F0_proj.weight") || contains(key, "N_proj.weight")) {
        v = tensor::transpose(v, {0, 2, 1});
      } else if (contains(key, "noise_convs") && endsWith(key, ".weight")) {
        v = tensor::transpose(v, {0, 2, 1});
      } else if (endsWith(key, "weight_v")) {
        const int a = v.shape(0), b = v.shape(1), c = v.shape(2);
        if (!(a >= b && a >= c && b == c)) v = tensor::transpose(v, {0, 2, 1});
      }
    }
    out.insert_or_assign(key, v);
  }
  return out;
}

namespace {

template <class Config>
Config readConfig(const fs::path& folder) {
  Config config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& j) { config = Config::decode(j); });
  return config;
}

}  // namespace

kestro::Async<std::shared_ptr<KokoroModel>> KokoroModel::fromModelDirectory(
    const fs::path& folder, std::shared_ptr<TextProcessor> processor) {
  const KokoroConfig config = readConfig<KokoroConfig>(folder);
  auto model = std::make_shared<KokoroModel>(config, folder, processor);
  applyKokoroKittenCheckpoint(*model, sanitize(loadWeights(folder)), config.quantization);
  if (processor) co_await processor->prepare();
  finishKokoroKittenLoad(*model);
  co_return model;
}

void finishKokoroKittenLoad(nn::Module& model) {
  model.train(false);
  std::vector<Array> parameters;
  for (auto& [_, p] : model.parameters()) parameters.push_back(p);
  tensor::eval(parameters);
}

kestro::Async<std::shared_ptr<KokoroModel>> KokoroModel::fromPretrained(
    const std::string& repositoryID, std::shared_ptr<TextProcessor> processor,
    const HubCache& cache) {
  co_return co_await fromModelDirectory(kokoroKittenSnapshot(repositoryID, cache),
                                        std::move(processor));
}

fs::path kokoroKittenSnapshot(const std::string& repositoryID, const HubCache& cache) {
  const auto token = PocketTTSModel::hubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  return ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, token, cache);
}

void applyKokoroKittenCheckpoint(
    nn::Module& model, const std::map<std::string, Array>& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization) {
  if (quantization)
    quantizeFromCheckpoint(model, weights, quantization->groupSize, quantization->bits,
                           quantization->mode());
  applyKokoroKittenWeights(model, weights);
}

}  // namespace corvane
