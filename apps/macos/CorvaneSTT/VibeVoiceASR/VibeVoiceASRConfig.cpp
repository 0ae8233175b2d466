#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRConfig.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

const char* const kUnsupported = "Unsupported VibeVoice encoder configuration";
const char* const kInconsistent = "Inconsistent VibeVoice configuration";

// Bounds no published checkpoint comes near; beyond them shapes or buffers would not fit.
constexpr int64_t kVibeVoiceWidthLimit = int64_t{1} << 16;
constexpr int64_t kVibeVoiceDepthLimit = 1024;
constexpr int64_t kVibeVoiceStageLimit = 16;
constexpr int64_t kVibeVoiceRatioLimit = int64_t{1} << 20;
constexpr int64_t kVibeVoiceHopLimit = int64_t{1} << 24;
constexpr int64_t kVibeVoiceRateLimit = int64_t{1} << 22;
constexpr int64_t kVibeVoiceWindowLimit = int64_t{1} << 30;

[[noreturn]] void vibeVoiceInvalid(const std::string& key, const std::string& why) {
  throw STTError::modelNotInitialized("Invalid VibeVoice configuration: " + key + " " + why);
}

std::optional<int64_t> vibeVoiceProduct(const std::vector<int64_t>& factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0) return std::nullopt;
    if (f != 0 && p > std::numeric_limits<int64_t>::max() / f) return std::nullopt;
    p *= f;
  }
  return p;
}

std::vector<int64_t> vibeVoiceIntegers(const nlohmann::json& value, const std::string& path) {
  if (!value.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected [Int]");
  std::vector<int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    int64_t v = 0;
    decoding::decode(value[i], decoding::childPath(path, i), v);
    out.push_back(v);
  }
  return out;
}

// Digits only, optionally signed, within 64 bits; anything else is no integer.
std::optional<int64_t> vibeVoiceDecimal(const std::string& piece) {
  std::size_t at = piece[0] == '-' || piece[0] == '+' ? 1 : 0;
  if (at == piece.size()) return std::nullopt;
  for (std::size_t i = at; i < piece.size(); ++i)
    if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(piece, &used);
    if (used != piece.size()) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class T>
void vibeVoiceRead(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

}  // namespace

VibeVoiceTokenizerConfig::VibeVoiceTokenizerConfig(int64_t dim) : vaeDim(dim) {}

int64_t VibeVoiceTokenizerConfig::hopLength() const {
  const auto p = vibeVoiceProduct(encoderRatios);
  if (!p)
    throw STTError::modelNotInitialized(
        "Invalid VibeVoice configuration: encoder_ratios product exceeds 64 bits");
  return *p;
}

VibeVoiceTokenizerConfig VibeVoiceTokenizerConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  VibeVoiceTokenizerConfig c;
  vibeVoiceRead(o, "channels", path, c.channels);
  vibeVoiceRead(o, "causal", path, c.causal);
  vibeVoiceRead(o, "vae_dim", path, c.vaeDim);
  vibeVoiceRead(o, "encoder_n_filters", path, c.encoderNFilters);
  if (const auto* r = decoding::member(o, "encoder_ratios", path); r && !r->is_null())
    c.encoderRatios = vibeVoiceIntegers(*r, decoding::childPath(path, "encoder_ratios"));
  if (const auto* d = decoding::member(o, "encoder_depths", path); d && !d->is_null()) {
    if (d->is_string()) {
      c.encoderDepths.clear();
      std::stringstream pieces(d->get<std::string>());
      for (std::string piece; std::getline(pieces, piece, '-');)
        if (!piece.empty())
          if (auto v = vibeVoiceDecimal(piece)) c.encoderDepths.push_back(*v);
    } else {
      c.encoderDepths = vibeVoiceIntegers(*d, decoding::childPath(path, "encoder_depths"));
    }
  }
  vibeVoiceRead(o, "conv_bias", path, c.convBias);
  vibeVoiceRead(o, "disable_last_norm", path, c.disableLastNorm);
  vibeVoiceRead(o, "layernorm", path, c.layernorm);
  vibeVoiceRead(o, "layernorm_eps", path, c.layernormEps);
  vibeVoiceRead(o, "mixer_layer", path, c.mixerLayer);
  vibeVoiceRead(o, "layer_scale_init_value", path, c.layerScaleInitValue);
  return c;
}

nlohmann::ordered_json VibeVoiceTokenizerConfig::encode() const {
  nlohmann::ordered_json j;
  j["channels"] = channels;
  j["causal"] = causal;
  j["vae_dim"] = vaeDim;
  j["encoder_n_filters"] = encoderNFilters;
  j["encoder_ratios"] = encoderRatios;
  j["encoder_depths"] = encoderDepths;
  j["conv_bias"] = convBias;
  j["disable_last_norm"] = disableLastNorm;
  j["layernorm"] = layernorm;
  j["layernorm_eps"] = layernormEps;
  j["mixer_layer"] = mixerLayer;
  j["layer_scale_init_value"] = layerScaleInitValue;
  return j;
}

Qwen2Configuration VibeVoiceConfig::defaultDecoderConfig() {
  Qwen2Configuration q;
  q.hiddenSize = 3584;
  q.hiddenLayers = 28;
  q.intermediateSize = 18944;
  q.attentionHeads = 28;
  q.rmsNormEps = 1e-6f;
  q.vocabularySize = 152064;
  q.kvHeads = 4;
  q.ropeTheta = 1000000.0f;
  q.ropeTraditional = false;
  q.ropeScaling = std::nullopt;
  q.tieWordEmbeddings = false;
  return q;
}

VibeVoiceConfig VibeVoiceConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  VibeVoiceConfig c;
  vibeVoiceRead(o, "model_type", "", c.modelType);
  if (const auto* a = decoding::member(o, "acoustic_tokenizer_config", ""); a && !a->is_null())
    c.acousticTokenizerConfig = VibeVoiceTokenizerConfig::decode(*a, "acoustic_tokenizer_config");
  if (const auto* s = decoding::member(o, "semantic_tokenizer_config", ""); s && !s->is_null())
    c.semanticTokenizerConfig = VibeVoiceTokenizerConfig::decode(*s, "semantic_tokenizer_config");
  if (const auto* d = decoding::member(o, "decoder_config", ""); d && !d->is_null())
    c.decoderConfig = Qwen2Configuration::decode(*d, "decoder_config");
  c.acousticVaeDim = c.acousticTokenizerConfig.vaeDim;
  c.semanticVaeDim = c.semanticTokenizerConfig.vaeDim;
  vibeVoiceRead(o, "acoustic_vae_dim", "", c.acousticVaeDim);
  vibeVoiceRead(o, "semantic_vae_dim", "", c.semanticVaeDim);
  if (auto rate = decoding::optional<int64_t>(o, "target_sample_rate", ""))
    c.sampleRate = *rate;
  else
    vibeVoiceRead(o, "sample_rate", "", c.sampleRate);
  vibeVoiceRead(o, "speech_tok_compress_ratio", "", c.speechTokenCompressRatio);
  vibeVoiceRead(o, "normalize_audio", "", c.normalizeAudio);
  c.chunkFrames = decoding::optional<int64_t>(o, "chunk_frames", "");
  c.lookaheadFrames = decoding::optional<int64_t>(o, "lookahead_frames", "");
  std::optional<BaseConfiguration::PerLayerQuantization> table;
  try {
    table = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    table = std::nullopt;
  }
  if (table) {
    BaseConfiguration::PerLayerQuantization remapped;
    remapped.quantization = table->quantization;
    std::map<std::string, std::string> origin;
    for (const auto& [key, option] : table->perLayerQuantization) {
      const std::string k = remapWeightKey(key);
      if (const auto seen = origin.find(k); seen != origin.end())
        throw STTError::modelNotInitialized("VibeVoice quantization keys \"" + seen->second +
                                            "\" and \"" + key + "\" both name " + k);
      origin.emplace(k, key);
      remapped.perLayerQuantization.emplace(k, option);
    }
    c.perLayerQuantization = std::move(remapped);
  }
  return c;
}

nlohmann::ordered_json VibeVoiceConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["acoustic_tokenizer_config"] = acousticTokenizerConfig.encode();
  j["semantic_tokenizer_config"] = semanticTokenizerConfig.encode();
  j["decoder_config"] = nlohmann::ordered_json::parse(decoderConfig.encode().dump());
  j["acoustic_vae_dim"] = acousticVaeDim;
  j["semantic_vae_dim"] = semanticVaeDim;
  j["sample_rate"] = sampleRate;
  j["speech_tok_compress_ratio"] = speechTokenCompressRatio;
  j["normalize_audio"] = normalizeAudio;
  if (chunkFrames) j["chunk_frames"] = *chunkFrames;
  if (lookaheadFrames) j["lookahead_frames"] = *lookaheadFrames;
  return j;
}

void applyPreprocessorOverrides(VibeVoiceConfig& c, const nlohmann::json& p) {
  if (!p.is_object()) return;
  const auto integer = [&](const char* key, auto&& assign) {
    const auto it = p.find(key);
    if (it != p.end() && it->is_number_integer()) {
      if (it->is_number_unsigned() &&
          it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return;
      assign(it->get<int64_t>());
    }
  };
  integer("target_sample_rate", [&](int64_t v) { c.sampleRate = v; });
  integer("speech_tok_compress_ratio", [&](int64_t v) { c.speechTokenCompressRatio = v; });
  if (const auto it = p.find("normalize_audio"); it != p.end() && it->is_boolean())
    c.normalizeAudio = it->get<bool>();
  integer("chunk_frames", [&](int64_t v) { c.chunkFrames = v; });
  integer("lookahead_frames", [&](int64_t v) { c.lookaheadFrames = v; });
}

void applyPreprocessorOverrides(VibeVoiceConfig& c, const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "preprocessor_config.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error("Cannot read", file,
                                            std::make_error_code(std::errc::io_error));
  std::stringstream text;
  text << in.rdbuf();
  applyPreprocessorOverrides(c, nlohmann::json::parse(text.str()));
}

void validateConfiguration(const VibeVoiceConfig& c) {
  for (const VibeVoiceTokenizerConfig* t :
       {&c.acousticTokenizerConfig, &c.semanticTokenizerConfig}) {
    bool ok = t->channels == 1 && t->causal && t->vaeDim >= 1 && t->encoderNFilters >= 1;
    ok = ok && !t->encoderRatios.empty();
    for (int64_t r : t->encoderRatios) ok = ok && r >= 1;
    ok = ok && t->encoderDepths.size() == t->encoderRatios.size() + 1;
    for (int64_t d : t->encoderDepths) ok = ok && d >= 0;
    ok = ok && (t->layernorm == "RMSNorm" || t->layernorm == "LayerNorm");
    ok = ok && t->mixerLayer == "depthwise_conv";
    if (!ok) throw STTError::modelNotInitialized(kUnsupported);
    const auto product = vibeVoiceProduct(t->encoderRatios);
    if (!product) {
      const std::string section = t == &c.acousticTokenizerConfig ? "acoustic" : "semantic";
      throw STTError::modelNotInitialized(
          "Invalid VibeVoice configuration: " + section +
          "_tokenizer_config.encoder_ratios product exceeds 64 bits");
    }
    if (*product != c.speechTokenCompressRatio) throw STTError::modelNotInitialized(kUnsupported);
  }
  const Qwen2Configuration& d = c.decoderConfig;
  bool ok = c.acousticVaeDim == c.acousticTokenizerConfig.vaeDim &&
            c.semanticVaeDim == c.semanticTokenizerConfig.vaeDim;
  ok = ok && c.sampleRate >= 1;
  ok = ok && d.hiddenSize >= 1 && d.hiddenLayers >= 1 && d.attentionHeads >= 1 && d.kvHeads >= 1;
  ok = ok && d.hiddenSize % d.attentionHeads == 0 && d.attentionHeads % d.kvHeads == 0;
  ok = ok && (c.chunkFrames.has_value() == c.lookaheadFrames.has_value());
  ok = ok && (!c.chunkFrames || (*c.chunkFrames >= 1 && *c.lookaheadFrames >= 0));
  if (!ok) throw STTError::modelNotInitialized(kInconsistent);

  // Bounds on what the checks above leave open: shapes, buffers and products that must fit.
  for (const auto& [section, t] :
       {std::pair{"acoustic_tokenizer_config", &c.acousticTokenizerConfig},
        std::pair{"semantic_tokenizer_config", &c.semanticTokenizerConfig}}) {
    const std::string s = section;
    if (t->vaeDim > kVibeVoiceWidthLimit) vibeVoiceInvalid(s + ".vae_dim", "is too large");
    if (static_cast<int64_t>(t->encoderDepths.size()) > kVibeVoiceStageLimit)
      vibeVoiceInvalid(s + ".encoder_depths", "has too many stages");
    for (int64_t depth : t->encoderDepths)
      if (depth > kVibeVoiceDepthLimit)
        vibeVoiceInvalid(s + ".encoder_depths", "holds too deep a stage");
    for (int64_t r : t->encoderRatios)
      if (r > kVibeVoiceRatioLimit)
        vibeVoiceInvalid(s + ".encoder_ratios", "holds too large a ratio");
    // Widths double per stage; the widest convolution is w × 2w × 2g.
    int64_t w = t->encoderNFilters;
    if (w > kVibeVoiceWidthLimit) vibeVoiceInvalid(s + ".encoder_n_filters", "is too large");
    for (std::size_t i = 0; i < t->encoderRatios.size(); ++i) {
      const int64_t g = t->encoderRatios[t->encoderRatios.size() - 1 - i];
      if (2 * w > kVibeVoiceWidthLimit)
        vibeVoiceInvalid(s + ".encoder_n_filters", "doubles past the width limit");
      if (w * 2 * w > ConfigurationChecks::kElementLimit / (2 * g))
        vibeVoiceInvalid(s + ".encoder_ratios", "makes a down-sampling weight too large");
      w *= 2;
    }
    if (4 * w * w > ConfigurationChecks::kElementLimit)
      vibeVoiceInvalid(s + ".encoder_n_filters", "makes a block too large");
  }
  if (c.speechTokenCompressRatio > kVibeVoiceHopLimit)
    vibeVoiceInvalid("speech_tok_compress_ratio", "is too large");
  if (c.sampleRate > kVibeVoiceRateLimit) vibeVoiceInvalid("sample_rate", "is too large");
  if (c.chunkFrames) {
    const int64_t frames = *c.chunkFrames;
    const int64_t ahead = *c.lookaheadFrames;
    if (frames > kVibeVoiceWindowLimit || ahead > kVibeVoiceWindowLimit ||
        (frames + ahead) > kVibeVoiceWindowLimit / c.speechTokenCompressRatio)
      vibeVoiceInvalid("chunk_frames", "and lookahead_frames make too long a window");
  }
  const int64_t H = d.hiddenSize;
  if (H > kVibeVoiceWidthLimit) vibeVoiceInvalid("decoder_config.hidden_size", "is too large");
  if (d.hiddenLayers > 1024) vibeVoiceInvalid("decoder_config.num_hidden_layers", "is too large");
  if (d.intermediateSize < 1 ||
      int64_t{d.intermediateSize} * H > ConfigurationChecks::kElementLimit)
    vibeVoiceInvalid("decoder_config.intermediate_size", "is out of range");
  if (d.vocabularySize < 1 || int64_t{d.vocabularySize} * H > ConfigurationChecks::kTableLimit)
    vibeVoiceInvalid("decoder_config.vocab_size", "is out of range");
  if (c.acousticVaeDim * H > ConfigurationChecks::kElementLimit ||
      c.semanticVaeDim * H > ConfigurationChecks::kElementLimit)
    vibeVoiceInvalid("decoder_config.hidden_size", "makes a connector too large");
  if (!std::isfinite(c.acousticTokenizerConfig.layernormEps) ||
      !std::isfinite(c.semanticTokenizerConfig.layernormEps))
    vibeVoiceInvalid("layernorm_eps", "must be finite");
}

std::string remapWeightKey(const std::string& original) {
  std::string key = original;
  if (key.starts_with("model.")) key = key.substr(6);
  static const auto downsample =
      kestro::Regex::create(R"(\.downsample_layers\.(\d+)\.0\.conv\.conv\.)");
  if (downsample.ok()) {
    auto replaced = downsample.value().replaceAll(key, ".downsample_layers.$1.conv.");
    if (replaced.ok()) key = std::move(replaced.value());
  }
  const auto replacePlain = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = key.find(from); at != std::string::npos;
         at = key.find(from, at + to.size()))
      key.replace(at, from.size(), to);
  };
  replacePlain(".head.conv.conv.", ".head.conv.");
  replacePlain(".mixer.conv.conv.conv.", ".mixer.conv.conv.");
  if (key.starts_with("lm_head.") || key == "lm_head") return "language_model." + key;
  for (const char* name : {"layers", "embed_tokens", "norm"}) {
    const std::string base = std::string("language_model.") + name;
    if (key == base || key.starts_with(base + ".")) return "language_model.model." + key.substr(15);
  }
  return key;
}

}  // namespace corvane
