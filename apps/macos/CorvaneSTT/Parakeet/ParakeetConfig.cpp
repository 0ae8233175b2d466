#include "CorvaneSTT/Parakeet/ParakeetConfig.h"

#include <cmath>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

using decoding::childPath;
using decoding::optional;
using decoding::rejectValue;
using decoding::required;
using decoding::requiredSize;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix or table, 1 GB float32

int64_t samplesOf(float seconds, int64_t sampleRate) {
  const float product = seconds * static_cast<float>(sampleRate);
  if (!std::isfinite(product) || std::fabs(product) >= 9.2e18f)
    throw std::invalid_argument("window length cannot be formed");
  return static_cast<int64_t>(product);
}

const nlohmann::json& requiredObject(const nlohmann::json& o, const char* key,
                                     const std::string& path) {
  const nlohmann::json* value = decoding::member(o, key, path);
  if (!value) required<bool>(o, key, path);  // throws keyNotFound or valueNotFound
  decoding::expectObject(*value, childPath(path, key));
  return *value;
}

bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

std::optional<ParakeetGreedyConfig> optionalGreedy(const nlohmann::json& o, const std::string& path) {
  const nlohmann::json* greedy = decoding::member(o, "greedy", path);
  if (!greedy) return std::nullopt;
  return ParakeetGreedyConfig::decode(*greedy, childPath(path, "greedy"));
}

// Decodes a variant-dependent section as record R; any failure becomes decodeFailed with R's name.
template <class F>
auto decodeSection(const CodableJSONValue& section, const char* recordName, F decode) {
  if (!section.value.is_object() && !section.value.is_array())
    throw ParakeetConfigError(ParakeetConfigError::Kind::decodeFailed, recordName);
  try {
    return decode(section.value);
  } catch (const DecodingError&) {
    throw ParakeetConfigError(ParakeetConfigError::Kind::decodeFailed, recordName);
  }
}

NemoPredictConfig predictSection(const ParakeetRawConfig& raw) {
  return decodeSection(raw.decoder, "NemoPredictConfig",
                       [](const nlohmann::json& j) { return NemoPredictConfig::decode(j); });
}

ParakeetTDTDecodingConfig tdtDecodingSection(const ParakeetRawConfig& raw) {
  return decodeSection(raw.decoding, "ParakeetTDTDecodingConfig",
                       [](const nlohmann::json& j) { return ParakeetTDTDecodingConfig::decode(j); });
}

// Shapes the networks must agree on, so that decoding never meets a mismatched product or an
// id outside a table.
void checkJoint(const NemoJointConfig& joint, const NemoPredictConfig& decoder,
                const ParakeetConformerConfig& encoder) {
  if (decoder.vocabSize != static_cast<int64_t>(joint.vocabulary.size()))
    rejectValue("decoder", "vocab_size", "Expected the joint vocabulary's count");
  if (joint.jointnet.encoderHidden != encoder.dModel)
    rejectValue("joint.jointnet", "encoder_hidden", "Expected the encoder's d_model");
  if (joint.jointnet.predHidden != decoder.prednet.rnnHiddenSize.value_or(decoder.prednet.predHidden))
    rejectValue("joint.jointnet", "pred_hidden", "Expected the prediction network's width");
  if (joint.numClasses != static_cast<int64_t>(joint.vocabulary.size()))
    rejectValue("joint", "num_classes",
                "Expected as many classes as the vocabulary has entries (" +
                    std::to_string(joint.vocabulary.size()) + "), found " +
                    std::to_string(joint.numClasses));
}

// A duration set the decoder can walk: present, none negative, one per extra joint output.
void checkDurations(const NemoJointConfig& joint, const ParakeetTDTDecodingConfig& decoding) {
  if (decoding.durations.empty()) rejectValue("decoding", "durations", "Expected at least one duration");
  for (int d : decoding.durations)
    if (d < 0) rejectValue("decoding", "durations", "Expected durations of 0 frames or more");
  if (static_cast<int64_t>(decoding.durations.size()) != joint.numExtraOutputs)
    rejectValue("joint", "num_extra_outputs", "Expected one extra output per TDT duration");
}

void checkCTC(const ParakeetConvASRDecoderConfig& decoder, const std::string& path,
              const ParakeetConformerConfig& encoder) {
  if (decoder.featIn != encoder.dModel) rejectValue(path, "feat_in", "Expected the encoder's d_model");
  if (decoder.vocabulary.empty() || decoder.vocabulary.size() > (size_t{1} << 20))
    rejectValue(path, "vocabulary", "Expected 1 to 1048576 entries");
  if (decoder.numClasses > 0 && decoder.numClasses != static_cast<int64_t>(decoder.vocabulary.size()))
    rejectValue(path, "num_classes", "Expected 0 or less, or the vocabulary count");
}

}  // namespace

int64_t ParakeetPreprocessConfig::winLength() const { return samplesOf(windowSize, sampleRate); }
int64_t ParakeetPreprocessConfig::hopLength() const { return samplesOf(windowStride, sampleRate); }

ParakeetPreprocessConfig ParakeetPreprocessConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  ParakeetPreprocessConfig c;
  c.sampleRate = requiredSize(o, "sample_rate", path, 1'000'000);
  c.normalize = required<std::string>(o, "normalize", path);
  c.windowSize = required<float>(o, "window_size", path);
  c.windowStride = required<float>(o, "window_stride", path);
  c.window = required<std::string>(o, "window", path);
  c.features = requiredSize(o, "features", path, 4096);
  c.nFft = requiredSize(o, "n_fft", path, 1 << 16);
  c.dither = required<float>(o, "dither", path);
  c.padTo = optional<int64_t>(o, "pad_to", path).value_or(0);
  if (c.padTo > (int64_t{1} << 28)) rejectValue(path, "pad_to", "Expected at most 2^28 samples");
  c.padValue = optional<float>(o, "pad_value", path).value_or(0.0f);
  c.preemph = optional<float>(o, "preemph", path).value_or(0.97f);
  c.logZeroGuardValue = optional<float>(o, "log_zero_guard_value", path).value_or(5.9604645e-8f);
  c.normalizeValidFrames = optional<bool>(o, "normalize_valid_frames", path).value_or(false);
  try {
    const int64_t win = c.winLength();
    if (win < 1 || win > (1 << 20)) rejectValue(path, "window_size", "Expected a window of 1 to 2^20 samples");
    const int64_t hop = c.hopLength();
    if (hop < 1 || hop > (1 << 24)) rejectValue(path, "window_stride", "Expected a hop of 1 to 2^24 samples");
  } catch (const std::invalid_argument&) {
    rejectValue(path, "window_size", "The window or hop length cannot be formed");
  }
  return c;
}

nlohmann::ordered_json ParakeetPreprocessConfig::encode() const {
  nlohmann::ordered_json j;
  j["sample_rate"] = sampleRate;
  j["normalize"] = normalize;
  j["window_size"] = windowSize;
  j["window_stride"] = windowStride;
  j["window"] = window;
  j["features"] = features;
  j["n_fft"] = nFft;
  j["dither"] = dither;
  j["pad_to"] = padTo;
  j["pad_value"] = padValue;
  j["preemph"] = preemph;
  j["log_zero_guard_value"] = logZeroGuardValue;
  j["normalize_valid_frames"] = normalizeValidFrames;
  return j;
}

ParakeetConformerConfig ParakeetConformerConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  ParakeetConformerConfig c;
  c.featIn = requiredSize(o, "feat_in", path, 4096);
  c.nLayers = requiredSize(o, "n_layers", path, 256);
  c.dModel = requiredSize(o, "d_model", path, 8192);
  c.nHeads = requiredSize(o, "n_heads", path, 256);
  c.ffExpansionFactor = requiredSize(o, "ff_expansion_factor", path, 16);
  c.subsamplingFactor = requiredSize(o, "subsampling_factor", path, 256);
  c.selfAttentionModel = required<std::string>(o, "self_attention_model", path);
  c.subsampling = required<std::string>(o, "subsampling", path);
  c.convKernelSize = requiredSize(o, "conv_kernel_size", path, 1023);
  c.subsamplingConvChannels = requiredSize(o, "subsampling_conv_channels", path, 4096);
  c.posEmbMaxLen = requiredSize(o, "pos_emb_max_len", path, 1 << 20);
  c.causalDownsampling = optional<bool>(o, "causal_downsampling", path).value_or(false);
  c.useBias = optional<bool>(o, "use_bias", path).value_or(true);
  c.xscaling = optional<bool>(o, "xscaling", path).value_or(false);
  c.subsamplingConvChunkingFactor =
      optional<int64_t>(o, "subsampling_conv_chunking_factor", path).value_or(1);
  c.maskPadding = optional<bool>(o, "mask_padding", path).value_or(false);

  if (c.dModel % c.nHeads != 0) rejectValue(path, "n_heads", "Expected a divisor of d_model");
  if (c.convKernelSize % 2 == 0) rejectValue(path, "conv_kernel_size", "Expected an odd kernel");
  if (c.usesStridingPreEncode() && !isPowerOfTwo(c.subsamplingFactor))
    rejectValue(path, "subsampling_factor", "Expected a power of two");
  if (c.dModel * c.dModel * c.ffExpansionFactor > kElementLimit)
    rejectValue(path, "ff_expansion_factor", "The feed-forward layers would be too large");
  if ((2 * c.posEmbMaxLen - 1) * c.dModel > kElementLimit)
    rejectValue(path, "pos_emb_max_len", "The positional table would be too large");
  if (c.usesStridingPreEncode()) {
    int64_t f = c.featIn;
    for (int64_t factor = c.subsamplingFactor; factor > 1; factor /= 2) f = std::max<int64_t>(1, (f - 1) / 2 + 1);
    if (c.subsamplingConvChannels * f * c.dModel > kElementLimit)
      rejectValue(path, "subsampling_conv_channels", "The pre-encode projection would be too large");
  }
  return c;
}

nlohmann::ordered_json ParakeetConformerConfig::encode() const {
  nlohmann::ordered_json j;
  j["feat_in"] = featIn;
  j["n_layers"] = nLayers;
  j["d_model"] = dModel;
  j["n_heads"] = nHeads;
  j["ff_expansion_factor"] = ffExpansionFactor;
  j["subsampling_factor"] = subsamplingFactor;
  j["self_attention_model"] = selfAttentionModel;
  j["subsampling"] = subsampling;
  j["conv_kernel_size"] = convKernelSize;
  j["subsampling_conv_channels"] = subsamplingConvChannels;
  j["pos_emb_max_len"] = posEmbMaxLen;
  j["causal_downsampling"] = causalDownsampling;
  j["use_bias"] = useBias;
  j["xscaling"] = xscaling;
  j["subsampling_conv_chunking_factor"] = subsamplingConvChunkingFactor;
  j["mask_padding"] = maskPadding;
  return j;
}

ParakeetGreedyConfig ParakeetGreedyConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  return ParakeetGreedyConfig{optional<int64_t>(o, "max_symbols", path)};
}

nlohmann::ordered_json ParakeetGreedyConfig::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (maxSymbols) j["max_symbols"] = *maxSymbols;
  return j;
}

ParakeetTDTDecodingConfig ParakeetTDTDecodingConfig::decode(const nlohmann::json& o, const std::string& path) {
  ParakeetTDTDecodingConfig c;
  c.modelType = required<std::string>(o, "model_type", path);
  c.durations = required<std::vector<int>>(o, "durations", path);
  c.greedy = optionalGreedy(o, path);
  return c;
}

nlohmann::ordered_json ParakeetTDTDecodingConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["durations"] = durations;
  if (greedy) j["greedy"] = greedy->encode();
  return j;
}

namespace {

nlohmann::ordered_json encodeGreedyOnly(const std::optional<ParakeetGreedyConfig>& greedy) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (greedy) j["greedy"] = greedy->encode();
  return j;
}

}  // namespace

ParakeetRNNTDecodingConfig ParakeetRNNTDecodingConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  return ParakeetRNNTDecodingConfig{optionalGreedy(o, path)};
}

nlohmann::ordered_json ParakeetRNNTDecodingConfig::encode() const { return encodeGreedyOnly(greedy); }

ParakeetCTCDecodingConfig ParakeetCTCDecodingConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  return ParakeetCTCDecodingConfig{optionalGreedy(o, path)};
}

nlohmann::ordered_json ParakeetCTCDecodingConfig::encode() const { return encodeGreedyOnly(greedy); }

ParakeetConvASRDecoderConfig ParakeetConvASRDecoderConfig::decode(const nlohmann::json& o,
                                                                  const std::string& path) {
  ParakeetConvASRDecoderConfig c;
  c.featIn = optional<int64_t>(o, "feat_in", path);
  if (c.featIn) c.featIn = requiredSize(o, "feat_in", path, 16384);
  c.numClasses = required<int64_t>(o, "num_classes", path);
  c.vocabulary = required<std::vector<std::string>>(o, "vocabulary", path);
  return c;
}

nlohmann::ordered_json ParakeetConvASRDecoderConfig::encode() const {
  nlohmann::ordered_json j;
  if (featIn) j["feat_in"] = *featIn;
  j["num_classes"] = numClasses;
  j["vocabulary"] = vocabulary;
  return j;
}

ParakeetAuxCTCConfig ParakeetAuxCTCConfig::decode(const nlohmann::json& o, const std::string& path) {
  return ParakeetAuxCTCConfig{
      ParakeetConvASRDecoderConfig::decode(requiredObject(o, "decoder", path), childPath(path, "decoder"))};
}

nlohmann::ordered_json ParakeetAuxCTCConfig::encode() const {
  nlohmann::ordered_json j;
  j["decoder"] = decoder.encode();
  return j;
}

ParakeetModelDefaults ParakeetModelDefaults::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  return ParakeetModelDefaults{optional<std::vector<int>>(o, "tdt_durations", path)};
}

nlohmann::ordered_json ParakeetModelDefaults::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (tdtDurations) j["tdt_durations"] = *tdtDurations;
  return j;
}

CodableJSONValue::Kind CodableJSONValue::kind() const {
  if (value.is_null()) return Kind::null;
  if (value.is_boolean()) return Kind::bool_;
  if (value.is_number_integer()) return Kind::int_;
  if (value.is_number()) return Kind::double_;
  if (value.is_string()) return Kind::string;
  if (value.is_object()) return Kind::object;
  return Kind::array;
}

namespace {

// Numbers as the first kind that reads them, at every depth: an unsigned count beyond 64-bit
// signed range is no int, an integral float within it is one.
nlohmann::json normalisedJSON(const nlohmann::json& value) {
  if (value.is_discarded() || value.is_binary())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "Unsupported JSON value");
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
    return d;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = normalisedJSON(v);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(normalisedJSON(v));
    return out;
  }
  return value;
}

}  // namespace

CodableJSONValue CodableJSONValue::decode(const nlohmann::json& value) {
  return CodableJSONValue{normalisedJSON(value)};
}

ParakeetRawConfig ParakeetRawConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  ParakeetRawConfig c;
  c.target = optional<std::string>(o, "target", "");
  if (const nlohmann::json* defaults = decoding::member(o, "model_defaults", ""))
    c.modelDefaults = ParakeetModelDefaults::decode(*defaults, "model_defaults");
  c.preprocessor = ParakeetPreprocessConfig::decode(requiredObject(o, "preprocessor", ""), "preprocessor");
  c.encoder = ParakeetConformerConfig::decode(requiredObject(o, "encoder", ""), "encoder");
  // These sections may hold any JSON value, null included; only a missing key fails here.
  if (!o.contains("decoder")) required<bool>(o, "decoder", "");
  c.decoder = CodableJSONValue::decode(o.at("decoder"));
  if (const nlohmann::json* joint = decoding::member(o, "joint", ""))
    c.joint = NemoJointConfig::decode(*joint, "joint");
  if (!o.contains("decoding")) required<bool>(o, "decoding", "");
  c.decoding = CodableJSONValue::decode(o.at("decoding"));
  if (const nlohmann::json* aux = decoding::member(o, "aux_ctc", "")) c.auxCtc = CodableJSONValue::decode(*aux);
  return c;
}

nlohmann::ordered_json ParakeetRawConfig::encode() const {
  nlohmann::ordered_json j;
  if (target) j["target"] = *target;
  if (modelDefaults) j["model_defaults"] = modelDefaults->encode();
  j["preprocessor"] = preprocessor.encode();
  j["encoder"] = encoder.encode();
  j["decoder"] = decoder.encode();
  if (joint) j["joint"] = joint->encode();
  j["decoding"] = decoding.encode();
  if (auxCtc) j["aux_ctc"] = auxCtc->encode();
  return j;
}

ParakeetConfigError::ParakeetConfigError(Kind kind, std::string value)
    : std::runtime_error((kind == Kind::unsupportedModelTarget ? "Unsupported Parakeet model target: "
                          : kind == Kind::missingField ? "Missing required Parakeet config field: "
                                                       : "Failed to decode Parakeet config object as ") +
                         value),
      kind_(kind),
      value_(std::move(value)) {}

ParakeetVariant ParakeetVariantResolver::resolve(const ParakeetRawConfig& raw) {
  static const std::string rnnt = "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel";
  static const std::string hybrid =
      "nemo.collections.asr.models.hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel";
  static const std::string ctc = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE";
  const std::string target = raw.target.value_or("");
  const bool tdt = raw.modelDefaults && raw.modelDefaults->tdtDurations;
  if (target == rnnt && tdt) return ParakeetVariant::tdt;
  if (target == hybrid && tdt) return ParakeetVariant::tdtCtc;
  if (target == rnnt) return ParakeetVariant::rnnt;
  if (target == ctc) return ParakeetVariant::ctc;
  throw ParakeetConfigError(ParakeetConfigError::Kind::unsupportedModelTarget, target);
}

ParakeetTDTConfig ParakeetConfigParser::parseTDT(const ParakeetRawConfig& raw) {
  if (!raw.joint) throw ParakeetConfigError(ParakeetConfigError::Kind::missingField, "joint");
  ParakeetTDTConfig c{raw.preprocessor, raw.encoder, predictSection(raw), *raw.joint,
                      tdtDecodingSection(raw)};
  checkJoint(c.joint, c.decoder, c.encoder);
  checkDurations(c.joint, c.decoding);
  return c;
}

ParakeetRNNTConfig ParakeetConfigParser::parseRNNT(const ParakeetRawConfig& raw) {
  if (!raw.joint) throw ParakeetConfigError(ParakeetConfigError::Kind::missingField, "joint");
  ParakeetRNNTConfig c{raw.preprocessor, raw.encoder, predictSection(raw), *raw.joint, {}};
  c.decoding = decodeSection(raw.decoding, "ParakeetRNNTDecodingConfig",
                             [](const nlohmann::json& j) { return ParakeetRNNTDecodingConfig::decode(j); });
  checkJoint(c.joint, c.decoder, c.encoder);
  if (c.joint.numExtraOutputs != 0)
    rejectValue("joint", "num_extra_outputs", "An RNN-T joint has no extra outputs");
  return c;
}

ParakeetCTCConfig ParakeetConfigParser::parseCTC(const ParakeetRawConfig& raw) {
  ParakeetCTCConfig c{raw.preprocessor, raw.encoder, {}, {}};
  c.decoder = decodeSection(raw.decoder, "ParakeetConvASRDecoderConfig",
                            [](const nlohmann::json& j) { return ParakeetConvASRDecoderConfig::decode(j); });
  if (!c.decoder.featIn) c.decoder.featIn = raw.encoder.dModel;
  c.decoding = decodeSection(raw.decoding, "ParakeetCTCDecodingConfig",
                             [](const nlohmann::json& j) { return ParakeetCTCDecodingConfig::decode(j); });
  checkCTC(c.decoder, "decoder", c.encoder);
  return c;
}

ParakeetTDTCTCConfig ParakeetConfigParser::parseTDTCTC(const ParakeetRawConfig& raw) {
  if (!raw.joint) throw ParakeetConfigError(ParakeetConfigError::Kind::missingField, "joint");
  if (!raw.auxCtc) throw ParakeetConfigError(ParakeetConfigError::Kind::missingField, "aux_ctc");
  ParakeetTDTCTCConfig c;
  c.auxCTC = decodeSection(*raw.auxCtc, "ParakeetAuxCTCConfig",
                           [](const nlohmann::json& j) { return ParakeetAuxCTCConfig::decode(j); });
  if (!c.auxCTC.decoder.featIn) c.auxCTC.decoder.featIn = raw.encoder.dModel;
  c.preprocessor = raw.preprocessor;
  c.encoder = raw.encoder;
  c.decoder = predictSection(raw);
  c.joint = *raw.joint;
  c.decoding = tdtDecodingSection(raw);
  checkJoint(c.joint, c.decoder, c.encoder);
  checkDurations(c.joint, c.decoding);
  checkCTC(c.auxCTC.decoder, "aux_ctc.decoder", c.encoder);
  return c;
}

}  // namespace corvane
