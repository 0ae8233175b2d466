#include "CorvaneTTS/Kitten/Kitten.h"

#include <algorithm>
#include <cmath>

#include "CorvaneCore/Archive/NumpyArchive.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using tensor::Slice;

namespace {

std::vector<std::string> clusters(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : kestro::graphemeClusterRanges(text))
    out.push_back(kestro::normalized(std::string_view(text).substr(r.begin, r.size()),
                                     kestro::NormalizationForm::NFC));
  return out;
}

std::string joinedSorted(const std::map<std::string, Array>& voices) {
  std::string out;
  for (const auto& [name, _] : voices) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

const std::map<std::string, int>& kittenSymbolIDs() {
  static const std::map<std::string, int> table = [] {
    const std::string parts[] = {
        "$",
        ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
        "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌː"
        "ˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
        "\u2018\u0329\u2019ᵻ",
    };
    std::map<std::string, int> ids;
    int next = 0;
    for (const auto& part : parts)
      for (const auto& c : clusters(part)) ids.emplace(c, next++);
    return ids;
  }();
  return table;
}

std::vector<int> kittenTokenize(const std::string& phonemes) {
  const auto& table = kittenSymbolIDs();
  std::vector<int> ids;
  for (const auto& c : clusters(phonemes))
    if (const auto it = table.find(c); it != table.end()) ids.push_back(it->second);
  return ids;
}

KittenTTSModel::KittenTTSModel(KittenTTSConfig config_,
                               std::shared_ptr<TextProcessor> textProcessor)
    : config((config_.validate(), std::move(config_))),
      contextLength(static_cast<int>(config.plbert.maxPositionEmbeddings)),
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

GenerateParameters KittenTTSModel::defaultGenerationParameters() const {
  return kokoroKittenGenerationParameters();
}

std::tuple<Array, Array, float> KittenTTSModel::prepareInputs(
    const std::string& text, const std::optional<std::string>& voice,
    const std::optional<std::string>& language, float speed) {
  std::string v = voice.value_or("expr-voice-5-m");
  if (config.voiceAliases)
    if (const auto it = config.voiceAliases->find(v); it != config.voiceAliases->end())
      v = it->second;
  const auto found = voices.find(v);
  if (found == voices.end())
    throw AudioGenerationError::invalidInput(
        "Voice '" + v + "' not available. Choose from: " + joinedSorted(voices));
  float sigma = speed;
  if (config.speedPriors)
    if (const auto it = config.speedPriors->find(v); it != config.speedPriors->end())
      sigma = speed * it->second;
  const std::string phonemes = textProcessor_ ? textProcessor_->process(text, language) : text;
  const std::vector<int> ids = kittenTokenize(phonemes);
  const int N = static_cast<int>(ids.size());
  // The encoder has no positions beyond its table.
  if (N + 2 > contextLength)
    throw AudioGenerationError::invalidInput("Input too long: " + std::to_string(N) +
                                             " tokens exceeds max " +
                                             std::to_string(contextLength - 2));
  std::vector<int> padded{0};
  padded.insert(padded.end(), ids.begin(), ids.end());
  padded.push_back(0);
  const Array tokens(padded, {1, N + 2});
  const int characters = static_cast<int>(kestro::graphemeClusterRanges(text).size());
  const Array& V = found->second;
  const int r = std::min(V.shape(0) - 1, characters);
  return {tokens, V[{Slice(r, r + 1)}], sigma};
}

KokoroForward KittenTTSModel::operator()(const Array& ids, const Array& style, float speed) {
  return kokoroKittenForward(*bert, *bertEncoder, *predictor, *textEncoder, *decoder, ids, style,
                             speed, false);
}

Array KittenTTSModel::generateNow(const std::string& text, const std::optional<std::string>& voice,
                                  const std::optional<std::string>& language) {
  auto [ids, style, sigma] = prepareInputs(text, voice, language, 1.0f);
  kestro::checkCancellation();
  Array audio = (*this)(ids, style, sigma).audio;
  kestro::checkCancellation();
  return tensor::flatten(audio);
}

kestro::Async<Array> KittenTTSModel::generate(const std::string& text,
                                              const std::optional<std::string>& voice,
                                              const std::optional<Array>&,
                                              const std::optional<std::string>&,
                                              const std::optional<std::string>& language,
                                              const GenerateParameters&) {
  co_return generateNow(text, voice, language);
}

AudioGenerationStream KittenTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>&,
                                                     const std::optional<std::string>&,
                                                     const std::optional<std::string>& language,
                                                     const GenerateParameters&) {
  auto self = std::dynamic_pointer_cast<KittenTTSModel>(shared_from_this());
  return makeModelStream<KittenTTSModel>(
      self,
      [text, voice, language](
          std::shared_ptr<KittenTTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        out.yield(AudioGeneration::audio(model->generateNow(text, voice, language)));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

// ---- loading -------------------------------------------------------------------------------

std::map<std::string, Array> KittenTTSModel::loadWeights(const fs::path& folder) {
  return readCheckpointTensors(
      folder, [](const std::string& file) { return file == "voices.safetensors"; });
}

std::map<std::string, Array> KittenTTSModel::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    for (const auto& [from, to] :
         {std::pair{".alpha1.", ".alpha1_"}, std::pair{".alpha2.", ".alpha2_"}})
      for (size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + 1))
        key.replace(at, 8, to);
    out.insert_or_assign(key, value);
  }
  return out;
}

void KittenTTSModel::loadVoices(const fs::path& folder) {
  std::map<std::string, Array> read;
  if (fs::exists(folder / "voices.safetensors")) {
    read = tensor::load_safetensors((folder / "voices.safetensors").string()).arrays;
  } else if (fs::exists(folder / config.voicesPath)) {
    try {
      read = NumpyArchive::loadArrays(folder / config.voicesPath);
    } catch (const std::exception&) {
      throw AudioGenerationError::invalidInput(
          "voices.npz format not supported. Convert to safetensors using "
          "scripts/convert_voices_npz.py");
    }
  } else {
    throw AudioGenerationError::invalidInput("No voices file found in model directory");
  }
  for (const auto& [name, tensor] : read) {
    Array v = voiceRows(tensor.astype(Dtype::Float32), name);
    voices.insert_or_assign(name, tensor::contiguous(v));
  }
}

kestro::Async<std::shared_ptr<KittenTTSModel>> KittenTTSModel::fromModelDirectory(
    const fs::path& folder, std::shared_ptr<TextProcessor> processor) {
  KittenTTSConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& j) { config = KittenTTSConfig::decode(j); });
  auto model = std::make_shared<KittenTTSModel>(config, processor);
  if (processor) co_await processor->prepare();
  applyKokoroKittenCheckpoint(*model, sanitize(loadWeights(folder)), config.quantization);
  model->loadVoices(folder);
  finishKokoroKittenLoad(*model);
  co_return model;
}

kestro::Async<std::shared_ptr<KittenTTSModel>> KittenTTSModel::fromPretrained(
    const std::string& repositoryID, std::shared_ptr<TextProcessor> processor,
    const HubCache& cache) {
  co_return co_await fromModelDirectory(kokoroKittenSnapshot(repositoryID, cache),
                                        std::move(processor));
}

}  // namespace corvane
