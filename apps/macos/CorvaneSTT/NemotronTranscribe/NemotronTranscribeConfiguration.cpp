#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeConfiguration.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

constexpr int64_t kNemotronIntLimit = std::numeric_limits<int32_t>::max();

const char* const kSpeechEncoderUnsupported = "Unsupported Nemotron speech encoder";
const char* const kMelUnsupported = "Unsupported Nemotron log-mel preprocessing";
const char* const kSpeakerEncoderExpected = "Expected Nemotron's high-resolution single speaker encoder";
const char* const kSilenceExpected = "Expected a learned speaker-cache silence embedding";
const char* const kBackboneExpected = "Expected the Nemotron-H speech language backbone";
const char* const kAdapterUnsupported = "Unsupported Nemotron perception adapter";
const char* const kParallelUnsupported = "Unsupported Nemotron parallel expert configuration";
const char* const kSpeechDimensions = "Invalid Nemotron speech encoder dimensions";
const char* const kMelInvalid = "Invalid Nemotron log-mel configuration";
const char* const kHeadWidth = "CTC head width must match the speech encoder";
const char* const kParallelInvalid = "Invalid Nemotron parallel expert dimensions or speaker features";
const char* const kHeadUnsupported = "Unsupported Nemotron CTC timestamp head";

[[noreturn]] void nemotronRefuse(const char* message) {
  throw STTError::modelNotInitialized(message);
}
[[noreturn]] void nemotronRefuse(const char* message, const NemotronConfigKey& key) {
  throw STTError::modelNotInitialized(std::string(message) + ": " + key.stringValue);
}

template <class T>
std::optional<T> nemotronValue(const nlohmann::json& o, const NemotronConfigKey& key,
                               const std::string& path) {
  return decoding::optional<T>(o, key.stringValue, path);
}

template <class T>
void nemotronRead(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = nemotronValue<T>(o, {key}, path)) field = *v;
}

const nlohmann::json& nemotronObject(const nlohmann::json& o, const char* key, const std::string& path) {
  return decoding::requiredObject(o, key, path);
}

// A product of sizes that must fit an array dimension; the factors are known positive.
bool nemotronFits(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0 || (f > 0 && p > kNemotronIntLimit / f)) return false;
    p *= f;
  }
  return p <= kNemotronIntLimit;
}

// seconds × rate in single precision, truncated; a product that is not finite or not a size is
// refused rather than converted.
int64_t nemotronSamples(float seconds, int64_t rate, const char* key) {
  const float product = seconds * static_cast<float>(rate);
  if (!std::isfinite(product) || product < 0.0f || product >= 2147483648.0f)
    nemotronRefuse(kMelInvalid, {key});
  return static_cast<int64_t>(product);
}

void checkSpeechEncoder(const NemotronSpeechEncoderConfiguration& c) {
  if (c.features <= 0 || c.width <= 0 || c.width % 2 != 0 || c.layers <= 0 || c.heads <= 0 ||
      c.width % c.heads != 0 || c.factor <= 0 || !(c.expansion > 0) || !(c.rotaryBase > 0) ||
      !(c.rotaryFraction > 0) || !(c.rotaryFraction <= 1))
    nemotronRefuse(kSpeechDimensions);
  const float r = c.rotaryFraction * static_cast<float>(c.headSize());
  if (!std::isfinite(r) || static_cast<int64_t>(r) <= 1 || static_cast<int64_t>(r) % 2 != 0)
    nemotronRefuse(kSpeechDimensions);
  // What the modules are built with must fit the array library's dimensions.
  if (!nemotronFits({c.width, 3})) nemotronRefuse(kSpeechDimensions, {"d_model"});
  if (!nemotronFits({c.features, c.factor})) nemotronRefuse(kSpeechDimensions, {"subsampling_factor"});
  if (!nemotronFits({c.layers})) nemotronRefuse(kSpeechDimensions, {"n_layers"});
  const float hidden = c.expansion * static_cast<float>(c.width);
  if (!std::isfinite(hidden) || hidden < 1.0f || hidden >= 2147483648.0f)
    nemotronRefuse(kSpeechDimensions, {"ff_expansion"});
}

void checkMel(const NemotronMelConfiguration& c) {
  if (c.sampleRate <= 0 || c.features <= 0 || c.fftSize <= 0 || c.hopLength <= 0 ||
      c.windowLength <= 1 || c.fftSize < c.windowLength || !std::isfinite(c.preemphasis))
    nemotronRefuse(kMelInvalid);
  if (!nemotronFits({c.sampleRate})) nemotronRefuse(kMelInvalid, {"sample_rate"});
  if (!nemotronFits({c.features, c.fftSize / 2 + 1})) nemotronRefuse(kMelInvalid, {"n_fft"});
}

}  // namespace

int64_t NemotronSpeechEncoderConfiguration::rotaryDimensions() const {
  return static_cast<int64_t>(rotaryFraction * static_cast<float>(headSize()));
}

NemotronSpeechEncoderConfiguration::NemotronSpeechEncoderConfiguration(const nlohmann::json& o) {
  const std::string path;
  decoding::expectObject(o, path);
  nemotronRead(o, "feat_in", path, features);
  nemotronRead(o, "d_model", path, width);
  nemotronRead(o, "n_layers", path, layers);
  nemotronRead(o, "n_heads", path, heads);
  nemotronRead(o, "subsampling_factor", path, factor);
  nemotronRead(o, "ff_expansion", path, expansion);
  nemotronRead(o, "qkv_bias", path, qkvBias);
  nemotronRead(o, "qk_norm", path, qkNorm);
  nemotronRead(o, "pre_block_norm", path, preBlockNorm);
  nemotronRead(o, "xscaling", path, scaleInput);
  nemotronRead(o, "rope_base", path, rotaryBase);
  nemotronRead(o, "rotary_fraction", path, rotaryFraction);
  const auto subsampling = nemotronValue<std::string>(o, {"subsampling"}, path).value_or("feature_stacking");
  const auto attention = nemotronValue<std::string>(o, {"self_attention_model"}, path).value_or("rope");
  const auto mode = nemotronValue<std::string>(o, {"attn_mode"}, path).value_or("full");
  const auto featOut = nemotronValue<int64_t>(o, {"feat_out"}, path);
  if (subsampling != "feature_stacking" || attention != "rope" || mode != "full" ||
      (featOut && *featOut != -1))
    nemotronRefuse(kSpeechEncoderUnsupported);
}

NemotronMelConfiguration::NemotronMelConfiguration(const nlohmann::json& o) {
  const std::string path;
  decoding::expectObject(o, path);
  nemotronRead(o, "sample_rate", path, sampleRate);
  nemotronRead(o, "features", path, features);
  nemotronRead(o, "n_fft", path, fftSize);
  hopLength = nemotronSamples(nemotronValue<float>(o, {"window_stride"}, path).value_or(0.01f), sampleRate,
                              "window_stride");
  windowLength = nemotronSamples(nemotronValue<float>(o, {"window_size"}, path).value_or(0.025f),
                                 sampleRate, "window_size");
  nemotronRead(o, "preemph", path, preemphasis);
  const auto normalize = nemotronValue<std::string>(o, {"normalize"}, path);
  const auto window = nemotronValue<std::string>(o, {"window"}, path).value_or("hann");
  const auto log = nemotronValue<bool>(o, {"log"}, path);
  const auto splicing = nemotronValue<int64_t>(o, {"frame_splicing"}, path);
  const auto exactPad = nemotronValue<bool>(o, {"exact_pad"}, path);
  const auto magPower = nemotronValue<double>(o, {"mag_power"}, path);
  const auto guardType = nemotronValue<std::string>(o, {"log_zero_guard_type"}, path).value_or("add");
  const auto guardValue = nemotronValue<double>(o, {"log_zero_guard_value"}, path);
  if ((normalize && *normalize != "NA") || window != "hann" || (log && !*log) ||
      (splicing && *splicing != 1) || (exactPad && *exactPad) || (magPower && *magPower != 2.0) ||
      guardType != "add" || (guardValue && *guardValue != std::ldexp(1.0, -24)))
    nemotronRefuse(kMelUnsupported);
}

NemotronSpeakerConfiguration::NemotronSpeakerConfiguration() : modules(8, 512, 192, 8) {
  encoder.width = 512;
  encoder.layers = 31;
  encoder.heads = 8;
  modules.chunkLen = 500;
  modules.fifoLen = 40;
  modules.spkcacheLen = 188;
  modules.spkcacheUpdatePeriod = 300;
  modules.chunkLeftContext = 0;
  modules.chunkRightContext = 0;
  modules.spkcacheSilFramesPerSpk = 1;
  modules.predScoreThreshold = 0.25f;
  modules.maxIndex = 99999;
  modules.scoresBoostLatest = 0.05f;
  modules.silThreshold = 0.2f;
  modules.strongBoostRate = 0.75f;
  modules.weakBoostRate = 1.5f;
  modules.minPosScoresRate = 0.5f;
  modules.useAosc = true;
}

NemotronSpeakerConfiguration::NemotronSpeakerConfiguration(const nlohmann::json& o) {
  const std::string path;
  decoding::expectObject(o, path);
  const auto highResolution = nemotronValue<bool>(o, {"high_resolution"}, path);
  if (!highResolution || !*highResolution || o.contains("transformer_encoder"))
    nemotronRefuse(kSpeakerEncoderExpected);
  encoder = NemotronSpeechEncoderConfiguration(nemotronObject(o, "encoder", path));
  preprocessor = NemotronMelConfiguration(nemotronObject(o, "preprocessor", path));
  const nlohmann::json& s = nemotronObject(o, "sortformer_modules", path);
  modules = ModulesConfig(8, 512, 192, 8);
  const std::string sp = "sortformer_modules";
  nemotronRead(s, "num_spks", sp, modules.numSpeakers);
  nemotronRead(s, "fc_d_model", sp, modules.fcDModel);
  nemotronRead(s, "tf_d_model", sp, modules.tfDModel);
  modules.spkcacheSilFramesPerSpk = 1;
  nemotronRead(s, "spkcache_sil_frames_per_spk", sp, modules.spkcacheSilFramesPerSpk);
  modules.predScoreThreshold = 0.25f;
  nemotronRead(s, "pred_score_threshold", sp, modules.predScoreThreshold);
  modules.maxIndex = 99999;
  nemotronRead(s, "max_index", sp, modules.maxIndex);
  modules.scoresBoostLatest = 0.05f;
  nemotronRead(s, "scores_boost_latest", sp, modules.scoresBoostLatest);
  modules.strongBoostRate = 0.75f;
  nemotronRead(s, "strong_boost_rate", sp, modules.strongBoostRate);
  modules.weakBoostRate = 1.5f;
  nemotronRead(s, "weak_boost_rate", sp, modules.weakBoostRate);
  modules.minPosScoresRate = 0.5f;
  nemotronRead(s, "min_pos_scores_rate", sp, modules.minPosScoresRate);
  if (const auto learned = nemotronValue<bool>(s, {"use_learnable_sil_emb"}, sp); learned && !*learned)
    nemotronRefuse(kSilenceExpected);
  modules.subsamplingFactor = encoder.factor;
  modules.chunkLen = 500;
  modules.fifoLen = 40;
  modules.spkcacheLen = 188;
  modules.spkcacheUpdatePeriod = 300;
  modules.chunkLeftContext = 0;
  modules.chunkRightContext = 0;
  modules.silThreshold = 0.2f;
  modules.useAosc = true;
}

NemotronTimestampConfiguration::NemotronTimestampConfiguration(const nlohmann::json& o) {
  const nlohmann::json& d = nemotronObject(o, "decoder_config", "ctc_timestamps");
  const std::string path = "ctc_timestamps.decoder_config";
  encoder = NemotronSpeechEncoderConfiguration(d);
  encoder.width = encoder.features;
  encoder.factor = 1;
  classes = decoding::required<int64_t>(d, "num_classes", path);
  nemotronRead(d, "upsampling_factor", path, upsamplingFactor);
  nemotronRead(d, "residual_scale", path, residualScale);
  if (classes <= 0 || upsamplingFactor <= 0 || !std::isfinite(residualScale)) nemotronRefuse(kHeadUnsupported);
  const auto mode = nemotronValue<std::string>(d, {"upsampling_mode"}, path).value_or("conv_transpose");
  const auto transformer = nemotronValue<bool>(d, {"use_transformer"}, path).value_or(true);
  const auto residual = nemotronValue<bool>(d, {"residual"}, path).value_or(true);
  if (mode != "conv_transpose" || !transformer || !residual) nemotronRefuse(kHeadUnsupported);
  if (!nemotronFits({classes + 1})) nemotronRefuse(kHeadUnsupported, {"num_classes"});
  if (!nemotronFits({upsamplingFactor, upsamplingFactor})) nemotronRefuse(kHeadUnsupported, {"upsampling_factor"});
}

NemotronTranscribeConfiguration::NemotronTranscribeConfiguration() {
  speech.qkNorm = true;
  speech.rotaryFraction = 0.5f;
}

NemotronTranscribeConfiguration::NemotronTranscribeConfiguration(const nlohmann::json& o)
    : NemotronTranscribeConfiguration() {
  const std::string path;
  decoding::expectObject(o, path);
  if (const nlohmann::json* ctc = decoding::member(o, "ctc_timestamps", path)) {
    decoding::expectObject(*ctc, "ctc_timestamps");
    if (ctc->contains("decoder_config")) timestamps = NemotronTimestampConfiguration(*ctc);
  }

  const nlohmann::json& llm = nemotronObject(o, "llm_config", path);
  text = NemotronHConfiguration::decode(llm, "llm_config");
  const auto modelType = nemotronValue<std::string>(llm, {"model_type"}, "llm_config");
  const auto promptFormat = nemotronValue<std::string>(o, {"prompt_format"}, path).value_or("nemotron3p5");
  if (!modelType || *modelType != "nemotron_h" || promptFormat != "nemotron3p5")
    nemotronRefuse(kBackboneExpected);

  nemotronRead(o, "audio_locator_tag", path, audioToken);
  nemotronRead(o, "pad_token_id", path, padTokenID);

  // A list first; anything else (absent included) is read again as one integer.
  std::optional<std::vector<int64_t>> eosList;
  try {
    if (const nlohmann::json* v = decoding::member(o, "eos_token_id", path); v && v->is_array()) {
      std::vector<int64_t> ids;
      for (std::size_t i = 0; i < v->size(); ++i) {
        int64_t id = 0;
        decoding::decode((*v)[i], decoding::childPath("eos_token_id", i), id);
        ids.push_back(id);
      }
      eosList = std::move(ids);
    }
  } catch (const DecodingError&) {
  }
  if (eosList) {
    eosTokenIDs = *eosList;
  } else if (const auto one = nemotronValue<int64_t>(o, {"eos_token_id"}, path)) {
    eosTokenIDs = {*one};
  }

  const nlohmann::json& perception = nemotronObject(o, "perception", path);
  preprocessor = NemotronMelConfiguration(nemotronObject(perception, "preprocessor", "perception"));
  outputDimension = decoding::required<int64_t>(perception, "output_dim", "perception");
  const nlohmann::json& adapter = nemotronObject(perception, "modality_adapter", "perception");
  const std::string target =
      nemotronValue<std::string>(adapter, {"_target_"}, "perception.modality_adapter").value_or("");
  const std::size_t dot = target.rfind('.');
  const std::string last = dot == std::string::npos ? target : target.substr(dot + 1);
  if (last != "IdentityConnector" || decoding::member(perception, "rote", "perception"))
    nemotronRefuse(kAdapterUnsupported);

  const nlohmann::json& pe = nemotronObject(o, "pe_encoder_config", path);
  const std::string pp = "pe_encoder_config";
  speech = NemotronSpeechEncoderConfiguration(nemotronObject(pe, "asr_encoder_cfg", pp));
  speaker = NemotronSpeakerConfiguration(nemotronObject(pe, "diarization_model_cfg", pp));
  nemotronRead(pe, "online_inference_length", pp, windowLength);
  speaker.modules.chunkLen = windowLength;
  nemotronRead(pe, "chunk_left_context", pp, leftContext);
  nemotronRead(pe, "chunk_right_context", pp, rightContext);
  leftContext = std::max<int64_t>(leftContext, 0);
  rightContext = std::max<int64_t>(rightContext, 0);
  nemotronRead(pe, "speaker_feature_mode", pp, speakerMode);
  speakerThreshold = nemotronValue<float>(pe, {"speaker_activity_threshold"}, pp);
  nemotronRead(pe, "spk_kernel_scale", pp, speakerScale);
  nemotronRead(pe, "diar_fifo_len", pp, speaker.modules.fifoLen);
  nemotronRead(pe, "diar_spkcache_len", pp, speaker.modules.spkcacheLen);
  nemotronRead(pe, "diar_spkcache_update_period", pp, speaker.modules.spkcacheUpdatePeriod);
  const auto diarNormalize = nemotronValue<std::string>(pe, {"diar_normalize_type"}, pp);
  const auto encoderType = nemotronValue<std::string>(pe, {"asr_encoder_type"}, pp).value_or("transformer");
  const auto version = nemotronValue<int64_t>(pe, {"speaker_feature_config_version"}, pp);
  const auto asrNormalize = nemotronValue<std::string>(pe, {"asr_normalize_type"}, pp).value_or("per_feature");
  if (encoderType != "transformer" || !version || *version != 1 || asrNormalize != "per_feature" ||
      (diarNormalize && *diarNormalize != "NA"))
    nemotronRefuse(kParallelUnsupported);
  validate();
}

void NemotronTranscribeConfiguration::validate() const {
  text.validate();
  checkSpeechEncoder(speech);
  checkSpeechEncoder(speaker.encoder);
  checkMel(preprocessor);
  checkMel(speaker.preprocessor);
  if (timestamps) {
    checkSpeechEncoder(timestamps->encoder);
    if (timestamps->encoder.width != speech.width) nemotronRefuse(kHeadWidth);
  }
  const ModulesConfig& m = speaker.modules;
  if (outputDimension != text.hiddenSize || preprocessor.features != speech.features ||
      speech.features != speaker.encoder.features ||
      preprocessor.sampleRate != speaker.preprocessor.sampleRate || speech.factor != speaker.encoder.factor ||
      speaker.encoder.factor != m.subsamplingFactor || m.fcDModel != speaker.encoder.width ||
      m.numSpeakers < 1 || m.tfDModel < 1 || windowLength < 1 || m.fifoLen < 0 ||
      m.spkcacheUpdatePeriod < 1 || m.spkcacheSilFramesPerSpk < 0)
    nemotronRefuse(kParallelInvalid);
  if (!nemotronFits({m.numSpeakers, m.spkcacheSilFramesPerSpk + 1}))
    nemotronRefuse(kParallelInvalid, {"spkcache_sil_frames_per_spk"});
  if (m.spkcacheLen < m.numSpeakers * (m.spkcacheSilFramesPerSpk + 1) || !std::isfinite(speakerScale) ||
      padTokenID < 0 || padTokenID >= text.vocabularySize || eosTokenIDs.empty())
    nemotronRefuse(kParallelInvalid);
  for (int64_t id : eosTokenIDs)
    if (id < 0 || id >= text.vocabularySize) nemotronRefuse(kParallelInvalid);
  if (audioToken.empty()) nemotronRefuse(kParallelInvalid);
  if (speakerMode == "thresholded") {
    if (!speakerThreshold || !(*speakerThreshold >= 0.0f && *speakerThreshold <= 1.0f))
      nemotronRefuse(kParallelInvalid);
  } else if (speakerMode != "continuous" || speakerThreshold) {
    nemotronRefuse(kParallelInvalid);
  }
  // The window walk and the speaker step count mel frames and speaker-cache frames in ints.
  const int64_t k = speech.factor;
  for (const auto& [value, key] : {std::pair{windowLength, "online_inference_length"},
                                   {leftContext, "chunk_left_context"}, {rightContext, "chunk_right_context"},
                                   {m.spkcacheLen, "diar_spkcache_len"}, {m.fifoLen, "diar_fifo_len"},
                                   {m.spkcacheUpdatePeriod, "diar_spkcache_update_period"}})
    if (!nemotronFits({k, value})) nemotronRefuse(kParallelInvalid, {key});
  if (!nemotronFits({k, windowLength + leftContext + rightContext + m.spkcacheLen + m.fifoLen +
                            m.spkcacheUpdatePeriod}))
    nemotronRefuse(kParallelInvalid, {"diar_spkcache_len"});
  if (!nemotronFits({m.tfDModel, k})) nemotronRefuse(kParallelInvalid, {"tf_d_model"});
  if (!nemotronFits({m.numSpeakers, speech.width})) nemotronRefuse(kParallelInvalid, {"num_spks"});
  if (timestamps && !nemotronFits({timestamps->upsamplingFactor, windowLength + leftContext + rightContext}))
    nemotronRefuse(kHeadUnsupported, {"upsampling_factor"});
}

std::vector<std::string> nemotronSpecialTokenTexts(const nlohmann::json& c) {
  std::set<std::string> texts;
  // An empty text would match between every two characters.
  auto add = [&](const nlohmann::json& v) {
    if (v.is_string() && !v.get<std::string>().empty()) texts.insert(v.get<std::string>());
  };
  if (const auto it = c.find("added_tokens_decoder"); it != c.end() && it->is_object())
    for (const auto& [id, entry] : it->items())
      if (entry.is_object() && entry.contains("special") && entry["special"].is_boolean() &&
          entry["special"].get<bool>() && entry.contains("content"))
        add(entry["content"]);
  for (const char* key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"}) {
    const auto it = c.find(key);
    if (it == c.end()) continue;
    if (it->is_string())
      add(*it);
    else if (it->is_object() && it->contains("content"))
      add((*it)["content"]);
  }
  if (const auto it = c.find("additional_special_tokens"); it != c.end() && it->is_array())
    for (const auto& v : *it) add(v);
  std::vector<std::string> out(texts.begin(), texts.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return kestro::utf16Length(a) > kestro::utf16Length(b);
  });
  return out;
}

}  // namespace corvane
