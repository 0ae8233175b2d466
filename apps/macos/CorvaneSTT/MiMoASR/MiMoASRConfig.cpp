#include "CorvaneSTT/MiMoASR/MiMoASRConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

constexpr const char* kInconsistent = "Inconsistent MiMo ASR configuration";
// Far above any released checkpoint, low enough that no product of two sizes overflows an int
// and no table built from them exceeds memory.
constexpr int kMaxChannels = 64;
constexpr int kMaxGroupSize = 64;
constexpr int kMaxWidth = 16384;
constexpr int kMaxLayers = 512;
constexpr int kMaxIntermediate = 65536;
constexpr int kMaxVocabulary = 1 << 20;
constexpr int kMaxSpeechVocabulary = 1 << 16;
// decodeSpeechGroup runs g + (largest delay) local steps per speech group.
constexpr int kMaxLocalSteps = 256;

std::vector<int> countingUpTo(int n) {
  std::vector<int> out;
  if (n <= 0 || n > kMaxChannels) return out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

std::vector<int> dashList(const std::string& text) {
  std::vector<int> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('-', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + at, end - at);
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    int value = 0;
    if (digits) {
      const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (r.ec == std::errc() && r.ptr == piece.data() + piece.size()) out.push_back(value);
    }
    at = end + 1;
  }
  return out;
}

/// The published dash-joined form ("1025-1025-129"); a negative value, which that form cannot
/// carry, makes it a plain list.
nlohmann::ordered_json dashJoined(const std::vector<int>& values) {
  if (std::any_of(values.begin(), values.end(), [](int v) { return v < 0; })) return values;
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "-" : "") + std::to_string(values[i]);
  return out;
}

/// The value of `key`: top level first, then the nested object; null counts as absent.
const nlohmann::json* lookup(const nlohmann::json& top, const nlohmann::json* nested,
                             const char* key, std::string& path) {
  if (const auto* v = decoding::member(top, key, "")) {
    path = key;
    return v;
  }
  if (nested) {
    if (const auto* v = decoding::member(*nested, key, "audio_config")) {
      path = decoding::childPath("audio_config", key);
      return v;
    }
  }
  return nullptr;
}

template <class T>
void read(const nlohmann::json& top, const nlohmann::json* nested, const char* key, T& out) {
  std::string path;
  if (const auto* v = lookup(top, nested, key, path)) decoding::decode(*v, path, out);
}

bool positiveAtMost(int value, int limit) {
  return value >= 1 && value <= limit;
}

}  // namespace

Qwen2Configuration MiMoASRConfig::defaultBackbone() {
  Qwen2Configuration c;
  c.hiddenSize = 4096;
  c.hiddenLayers = 36;
  c.intermediateSize = 11008;
  c.attentionHeads = 32;
  c.rmsNormEps = 1e-6f;
  c.vocabularySize = 151680;
  c.kvHeads = 8;
  c.ropeTheta = 640000.0f;
  c.ropeTraditional = false;
  c.ropeScaling = std::nullopt;
  c.tieWordEmbeddings = false;
  return c;
}

std::optional<std::vector<int>> decodeMiMoList(const nlohmann::json& value, int audioChannels,
                                               const std::string& path) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) {
    std::vector<int> out;
    decoding::decode(value, path, out);
    return out;
  }
  if (value.is_string()) return dashList(value.get<std::string>());
  if (value.is_number()) {
    int n = 0;
    decoding::decode(value, path, n);
    // A channel count beyond what validate() accepts gives no copies rather than a huge list.
    if (audioChannels <= 0 || audioChannels > kMaxChannels) return std::vector<int>{};
    return std::vector<int>(static_cast<std::size_t>(audioChannels), n);
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      std::string("expected a list of integers, a dash-joined string or an integer, found ") +
                          value.type_name());
}

MiMoASRConfig MiMoASRConfig::decode(const nlohmann::json& top) {
  decoding::expectObject(top, "");
  const nlohmann::json* nested = nullptr;
  if (const auto it = top.find("audio_config"); it != top.end()) {
    decoding::expectObject(*it, "audio_config");
    nested = &*it;
  }
  MiMoASRConfig c;
  if (const auto v = decoding::optional<std::string>(top, "model_type", "")) c.modelType = *v;
  if (top.contains("hidden_size")) c.languageModel = Qwen2Configuration::decode(top);
  read(top, nested, "audio_channels", c.audioChannels);
  read(top, nested, "group_size", c.groupSize);
  read(top, nested, "input_local_layers", c.inputLocalLayers);
  read(top, nested, "input_local_dim", c.inputLocalDim);
  read(top, nested, "input_local_attn_heads", c.inputLocalHeads);
  read(top, nested, "input_local_intermediate_size", c.inputLocalIntermediateSize);
  read(top, nested, "input_full_attention", c.inputFullAttention);
  read(top, nested, "local_layers", c.localLayers);
  read(top, nested, "local_dim", c.localDim);
  read(top, nested, "local_attn_heads", c.localHeads);
  read(top, nested, "local_ffn_dim", c.localIntermediateSize);
  read(top, nested, "eot_idx", c.endOfTurnId);
  read(top, nested, "sosp_idx", c.startOfSpeechId);
  read(top, nested, "eosp_idx", c.endOfSpeechId);
  read(top, nested, "eostm_idx", c.endOfTextSpeechId);
  read(top, nested, "empty_idx", c.emptyId);
  if (const auto v = decoding::optional<float>(top, "local_rotary_base", "")) c.localRopeTheta = *v;

  // Lists are read after the channel count, whose default delay pattern depends on it.
  c.delayPattern = countingUpTo(c.audioChannels);
  const auto list = [&](const char* key, std::vector<int>& out) {
    const nlohmann::json* source = nullptr;
    std::string path = key;
    if (top.contains(key)) {
      source = &top.at(key);
    } else if (nested && nested->contains(key)) {
      source = &nested->at(key);
      path = decoding::childPath("audio_config", key);
    }
    if (!source) return;
    if (auto v = decodeMiMoList(*source, c.audioChannels, path)) out = std::move(*v);
  };
  list("delay_pattern", c.delayPattern);
  list("speech_vocab_size", c.speechVocabSizes);
  list("speech_zeroemb_idx", c.speechEmptyIds);

  try {
    c.perLayerQuantization = BaseConfiguration::decode(top).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization = std::nullopt;
  }
  return c;
}

nlohmann::ordered_json MiMoASRConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  const nlohmann::json backbone = languageModel.encode();
  for (const auto& [key, value] : backbone.items()) j[key] = value;
  j["audio_channels"] = audioChannels;
  j["group_size"] = groupSize;
  j["delay_pattern"] = delayPattern;
  j["speech_vocab_size"] = dashJoined(speechVocabSizes);
  j["speech_zeroemb_idx"] = dashJoined(speechEmptyIds);
  j["input_local_layers"] = inputLocalLayers;
  j["input_local_dim"] = inputLocalDim;
  j["input_local_attn_heads"] = inputLocalHeads;
  j["input_local_intermediate_size"] = inputLocalIntermediateSize;
  j["input_full_attention"] = inputFullAttention;
  j["local_layers"] = localLayers;
  j["local_dim"] = localDim;
  j["local_attn_heads"] = localHeads;
  j["local_ffn_dim"] = localIntermediateSize;
  j["local_rotary_base"] = localRopeTheta;
  j["eot_idx"] = endOfTurnId;
  j["sosp_idx"] = startOfSpeechId;
  j["eosp_idx"] = endOfSpeechId;
  j["eostm_idx"] = endOfTextSpeechId;
  j["empty_idx"] = emptyId;
  return j;
}

int MiMoASRConfig::localStepCount() const {
  int largest = 0;
  for (int d : delayPattern) largest = std::max(largest, d);
  return groupSize + largest;
}

void MiMoASRConfig::validate() const {
  const auto refuse = [] { throw STTError::modelNotInitialized(kInconsistent); };
  if (!positiveAtMost(audioChannels, kMaxChannels) || !positiveAtMost(groupSize, kMaxGroupSize))
    refuse();
  const auto channels = static_cast<std::size_t>(audioChannels);
  if (speechVocabSizes.size() != channels || speechEmptyIds.size() != channels ||
      delayPattern.size() != channels)
    refuse();
  for (std::size_t i = 0; i < channels; ++i) {
    if (!positiveAtMost(speechVocabSizes[i], kMaxSpeechVocabulary)) refuse();
    if (speechEmptyIds[i] < 0 || speechEmptyIds[i] >= speechVocabSizes[i]) refuse();
    if (delayPattern[i] < 0 || delayPattern[i] > kMaxLocalSteps) refuse();
  }
  if (localStepCount() > kMaxLocalSteps) refuse();
  for (int layers : {inputLocalLayers, localLayers})
    if (!positiveAtMost(layers, kMaxLayers)) refuse();
  for (int width : {inputLocalDim, localDim, inputLocalHeads, localHeads})
    if (!positiveAtMost(width, kMaxWidth)) refuse();
  if (inputLocalDim % inputLocalHeads != 0 || localDim % localHeads != 0) refuse();
  if ((inputLocalDim / inputLocalHeads) % 2 != 0 || (localDim / localHeads) % 2 != 0) refuse();
  if (!positiveAtMost(inputLocalIntermediateSize, kMaxIntermediate) ||
      !positiveAtMost(localIntermediateSize, kMaxIntermediate))
    refuse();
  // The speech group is flattened into one input row of the backbone's downcast.
  if (static_cast<int64_t>(inputLocalDim) * groupSize > kMaxIntermediate) refuse();
  const auto& b = languageModel;
  if (!positiveAtMost(b.hiddenSize, kMaxWidth) || !positiveAtMost(b.hiddenLayers, kMaxLayers) ||
      !positiveAtMost(b.attentionHeads, kMaxWidth) || !positiveAtMost(b.kvHeads, kMaxWidth) ||
      !positiveAtMost(b.vocabularySize, kMaxVocabulary) ||
      !positiveAtMost(b.intermediateSize, kMaxIntermediate))
    refuse();
  if (b.hiddenSize % b.attentionHeads != 0 || b.attentionHeads % b.kvHeads != 0) refuse();
  if ((b.hiddenSize / b.attentionHeads) % 2 != 0) refuse();
  if (!(b.rmsNormEps >= 0) || !std::isfinite(b.rmsNormEps) || !std::isfinite(localRopeTheta) ||
      !(localRopeTheta > 0) || !std::isfinite(b.ropeTheta) || !(b.ropeTheta > 0))
    refuse();
  for (int id : {endOfTurnId, startOfSpeechId, endOfSpeechId, endOfTextSpeechId, emptyId})
    if (id < 0 || id >= b.vocabularySize) refuse();
}

Qwen2Configuration MiMoASRConfig::inputLocalConfiguration() const {
  Qwen2Configuration c;
  c.hiddenSize = inputLocalDim;
  c.hiddenLayers = inputLocalLayers;
  c.intermediateSize = inputLocalIntermediateSize;
  c.attentionHeads = inputLocalHeads;
  c.kvHeads = inputLocalHeads;
  c.rmsNormEps = languageModel.rmsNormEps;
  c.vocabularySize = languageModel.vocabularySize;
  c.ropeTheta = localRopeTheta;
  return c;
}

Qwen2Configuration MiMoASRConfig::localConfiguration() const {
  Qwen2Configuration c = inputLocalConfiguration();
  c.hiddenSize = localDim;
  c.hiddenLayers = localLayers;
  c.intermediateSize = localIntermediateSize;
  c.attentionHeads = localHeads;
  c.kvHeads = localHeads;
  return c;
}

MiMoManifest MiMoManifest::decode(const std::string& text) {
  const nlohmann::json manifest = nlohmann::json::parse(text);
  MiMoManifest m;
  if (!manifest.is_object()) return m;
  if (const auto dir = manifest.find("audio_tokenizer_dir"); dir != manifest.end() && dir->is_string())
    m.audioTokenizerDir = dir->get<std::string>();
  if (const auto repo = manifest.find("audio_tokenizer_repo"); repo != manifest.end() && repo->is_string()) {
    const std::string r = repo->get<std::string>();
    const std::size_t slash = r.find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < r.size()) m.audioTokenizerRepo = r;
  }
  return m;
}

bool MiMoASRConfig::operator==(const MiMoASRConfig& o) const {
  return modelType == o.modelType && languageModel.encode() == o.languageModel.encode() &&
         audioChannels == o.audioChannels && groupSize == o.groupSize &&
         delayPattern == o.delayPattern && speechVocabSizes == o.speechVocabSizes &&
         speechEmptyIds == o.speechEmptyIds && inputLocalLayers == o.inputLocalLayers &&
         inputLocalDim == o.inputLocalDim && inputLocalHeads == o.inputLocalHeads &&
         inputLocalIntermediateSize == o.inputLocalIntermediateSize &&
         inputFullAttention == o.inputFullAttention && localLayers == o.localLayers &&
         localDim == o.localDim && localHeads == o.localHeads &&
         localIntermediateSize == o.localIntermediateSize && localRopeTheta == o.localRopeTheta &&
         endOfTurnId == o.endOfTurnId && startOfSpeechId == o.startOfSpeechId &&
         endOfSpeechId == o.endOfSpeechId && endOfTextSpeechId == o.endOfTextSpeechId &&
         emptyId == o.emptyId && perLayerQuantization == o.perLayerQuantization;
}

}  // namespace corvane
