#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTModelType.h"

namespace corvane {

using decoding::childPath;
using decoding::member;
using decoding::optional;
using decoding::rejectValue;
using decoding::required;

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kWidthLimit = 16384;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kVocabularyLimit = 1 << 20;
// The sinusoid table holds 2 · posEmbMaxLen − 1 rows of dModel floats, built with the model.
constexpr int64_t kPositionTableLimit = int64_t{1} << 28;

template <class T>
T valueOr(const nlohmann::json& o, const char* key, const std::string& path, T fallback) {
  return optional<T>(o, key, path).value_or(std::move(fallback));
}

// A float the front end can compute with: non-finite values would turn every feature into NaN.
float finiteOr(const nlohmann::json& o, const char* key, const std::string& path, float fallback) {
  const float value = valueOr(o, key, path, fallback);
  if (!std::isfinite(value)) rejectValue(path, key, "Expected a finite number");
  return value;
}

int64_t sizeOr(const nlohmann::json& o, const char* key, const std::string& path, int64_t fallback,
               int64_t limit) {
  return decoding::optionalSize(o, key, path, fallback, limit);
}

int64_t int32Value(const nlohmann::json& value, const std::string& path) {
  int64_t v = 0;
  decoding::decode(value, path, v);
  if (v < kInt32Min || v > kInt32Max)
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Expected a 32-bit integer");
  return v;
}

std::vector<int64_t> int32List(const nlohmann::json& value, const std::string& path) {
  if (!value.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a list");
  std::vector<int64_t> out;
  for (size_t i = 0; i < value.size(); ++i) out.push_back(int32Value(value[i], childPath(path, i)));
  return out;
}

// The window products of the front end, as it computes them: a float32 product truncated.
std::optional<int> sampleProduct(float seconds, int64_t rate) {
  const float product = seconds * static_cast<float>(rate);
  if (!std::isfinite(product) || product >= 2147483648.0f || product <= -2147483649.0f)
    return std::nullopt;
  return static_cast<int>(product);
}

}  // namespace

// ---------------------------------------------------------------- preprocessor

int NemotronASRPreprocessConfig::winLength() const {
  return sampleProduct(windowSize, sampleRate).value_or(0);
}
int NemotronASRPreprocessConfig::hopLength() const {
  return sampleProduct(windowStride, sampleRate).value_or(0);
}

NemotronASRPreprocessConfig NemotronASRPreprocessConfig::decode(const nlohmann::json& o,
                                                                const std::string& path) {
  decoding::expectObject(o, path);
  NemotronASRPreprocessConfig c;
  c.sampleRate = sizeOr(o, "sample_rate", path, c.sampleRate, 1'000'000);
  c.features = sizeOr(o, "features", path, c.features, 4096);
  c.nFft = sizeOr(o, "n_fft", path, c.nFft, 1 << 16);
  c.windowSize = finiteOr(o, "window_size", path, c.windowSize);
  c.windowStride = finiteOr(o, "window_stride", path, c.windowStride);
  c.window = valueOr(o, "window", path, c.window);
  c.preemph = finiteOr(o, "preemph", path, c.preemph);
  c.dither = finiteOr(o, "dither", path, c.dither);
  c.normalize = valueOr(o, "normalize", path, c.normalize);
  c.logZeroGuardValue = finiteOr(o, "log_zero_guard_value", path, c.logZeroGuardValue);
  c.padTo = valueOr(o, "pad_to", path, c.padTo);
  c.padValue = finiteOr(o, "pad_value", path, c.padValue);
  const auto win = sampleProduct(c.windowSize, c.sampleRate);
  if (!win || *win < 0)
    rejectValue(path, "window_size", "Expected a window of 0 to 2^31 − 1 samples");
  const auto hop = sampleProduct(c.windowStride, c.sampleRate);
  if (!hop || *hop < 1)
    rejectValue(path, "window_stride", "Expected a stride of at least one sample");
  if (c.padTo > kInt32Max) rejectValue(path, "pad_to", "Expected at most 2^31 − 1 samples");
  return c;
}

nlohmann::ordered_json NemotronASRPreprocessConfig::encode() const {
  nlohmann::ordered_json j;
  j["sample_rate"] = sampleRate;
  j["features"] = features;
  j["n_fft"] = nFft;
  j["window_size"] = windowSize;
  j["window_stride"] = windowStride;
  j["window"] = window;
  j["preemph"] = preemph;
  j["dither"] = dither;
  j["normalize"] = normalize;
  j["log_zero_guard_value"] = logZeroGuardValue;
  j["pad_to"] = padTo;
  j["pad_value"] = padValue;
  return j;
}

// ---------------------------------------------------------------- encoder

NemotronASRConvContextSize NemotronASRConvContextSize::decode(const nlohmann::json& value,
                                                              const std::string& path) {
  if (value.is_string()) {
    if (unicodeLowercase(value.get<std::string>()) == "causal") return causal();
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        "Expected \"causal\" or a list of integers");
  }
  if (!value.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        "Expected \"causal\" or a list of integers");
  const auto list = int32List(value, path);
  return explicitContext(list.empty() ? 0 : list[0], list.size() < 2 ? 0 : list[1]);
}

nlohmann::ordered_json NemotronASRConvContextSize::encode() const {
  if (kind == Kind::causal) return "causal";
  return nlohmann::ordered_json::array({left, right});
}

NemotronASRConformerConfig NemotronASRConformerConfig::decode(const nlohmann::json& o,
                                                              const std::string& path) {
  decoding::expectObject(o, path);
  NemotronASRConformerConfig c;
  c.featIn = sizeOr(o, "feat_in", path, c.featIn, 4096);
  c.nLayers = sizeOr(o, "n_layers", path, c.nLayers, kLayerLimit);
  c.dModel = sizeOr(o, "d_model", path, c.dModel, kWidthLimit);
  c.nHeads = sizeOr(o, "n_heads", path, c.nHeads, kWidthLimit);
  c.ffExpansionFactor = sizeOr(o, "ff_expansion_factor", path, c.ffExpansionFactor, 64);
  c.subsamplingFactor = valueOr(o, "subsampling_factor", path, c.subsamplingFactor);
  c.subsamplingConvChannels =
      sizeOr(o, "subsampling_conv_channels", path, c.subsamplingConvChannels, 4096);
  c.convKernelSize = sizeOr(o, "conv_kernel_size", path, c.convKernelSize, 1024);
  c.causalDownsampling = valueOr(o, "causal_downsampling", path, c.causalDownsampling);
  if (const auto* v = member(o, "conv_context_size", path))
    c.convContextSize =
        NemotronASRConvContextSize::decode(*v, childPath(path, "conv_context_size"));
  c.convNormType = valueOr(o, "conv_norm_type", path, c.convNormType);
  c.selfAttentionModel = valueOr(o, "self_attention_model", path, c.selfAttentionModel);
  c.attContextStyle = valueOr(o, "att_context_style", path, c.attContextStyle);
  if (const auto* v = member(o, "att_context_size", path)) {
    const std::string at = childPath(path, "att_context_size");
    if (!v->is_array())
      throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected a list of lists");
    c.attContextSize.clear();
    for (size_t i = 0; i < v->size(); ++i)
      c.attContextSize.push_back(int32List((*v)[i], childPath(at, i)));
  }
  c.posEmbMaxLen = sizeOr(o, "pos_emb_max_len", path, c.posEmbMaxLen, kInt32Max / 2);
  c.useBias = valueOr(o, "use_bias", path, c.useBias);
  c.xscaling = valueOr(o, "xscaling", path, c.xscaling);

  if (c.dModel % c.nHeads != 0)
    rejectValue(path, "n_heads", "Expected a head count that divides d_model");
  // With a factor of 1 the subsampling would hold −1 depthwise stages.
  if (c.subsamplingFactor < 2 || c.subsamplingFactor > 1024 ||
      (c.subsamplingFactor & (c.subsamplingFactor - 1)) != 0)
    rejectValue(path, "subsampling_factor", "Expected a power of two from 2 to 1024");
  if (c.convContextSize.kind == NemotronASRConvContextSize::Kind::explicit_ &&
      (c.convContextSize.left < 0 || c.convContextSize.right < 0 ||
       c.convContextSize.left + c.convContextSize.right != c.convKernelSize - 1))
    rejectValue(path, "conv_context_size",
                "Expected a left and right context adding up to conv_kernel_size − 1");
  if (2 * c.posEmbMaxLen * c.dModel > kPositionTableLimit)
    rejectValue(path, "pos_emb_max_len", "Expected a position table of at most 2^28 values");
  return c;
}

nlohmann::ordered_json NemotronASRConformerConfig::encode() const {
  nlohmann::ordered_json j;
  j["feat_in"] = featIn;
  j["n_layers"] = nLayers;
  j["d_model"] = dModel;
  j["n_heads"] = nHeads;
  j["ff_expansion_factor"] = ffExpansionFactor;
  j["subsampling_factor"] = subsamplingFactor;
  j["subsampling_conv_channels"] = subsamplingConvChannels;
  j["conv_kernel_size"] = convKernelSize;
  j["causal_downsampling"] = causalDownsampling;
  j["conv_context_size"] = convContextSize.encode();
  j["conv_norm_type"] = convNormType;
  j["self_attention_model"] = selfAttentionModel;
  j["att_context_style"] = attContextStyle;
  j["att_context_size"] = attContextSize;
  j["pos_emb_max_len"] = posEmbMaxLen;
  j["use_bias"] = useBias;
  j["xscaling"] = xscaling;
  return j;
}

// ---------------------------------------------------------------- prompt

NemotronASRPromptConfig NemotronASRPromptConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  NemotronASRPromptConfig c;
  c.numPrompts = sizeOr(o, "num_prompts", path, c.numPrompts, 1 << 16);
  c.promptHidden = sizeOr(o, "prompt_hidden", path, c.promptHidden, kWidthLimit * 4);
  if (const auto* v = member(o, "prompt_dictionary", path)) {
    const std::string at = childPath(path, "prompt_dictionary");
    if (!v->is_object())
      throw DecodingError(DecodingError::Kind::typeMismatch, at, "Expected a dictionary");
    for (const auto& [language, index] : v->items())
      c.promptDictionary[language] = int32Value(index, childPath(at, language));
  }
  return c;
}

nlohmann::ordered_json NemotronASRPromptConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_prompts"] = numPrompts;
  j["prompt_hidden"] = promptHidden;
  j["prompt_dictionary"] = nlohmann::ordered_json::object();
  for (const auto& [language, index] : promptDictionary) j["prompt_dictionary"][language] = index;
  return j;
}

// ---------------------------------------------------------------- prediction and joint

namespace {

// A flat size wins; else the nested object's (whose own keys are then all required); else the
// flat key's key-not-found.
int64_t flatOrNested(const nlohmann::json& o, const char* key, const std::string& path,
                     const nlohmann::json* nested, const std::string& nestedPath, int64_t limit) {
  if (member(o, key, path)) return decoding::requiredSize(o, key, path, limit);
  if (nested) return decoding::requiredSize(*nested, key, nestedPath, limit);
  return decoding::requiredSize(o, key, path, limit);
}

}  // namespace

NemotronASRPredictConfig NemotronASRPredictConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  NemotronASRPredictConfig c;
  const std::string at = childPath(path, "prednet");
  const nlohmann::json* prednet = member(o, "prednet", path);
  if (prednet) {
    decoding::expectObject(*prednet, at);
    decoding::requiredSize(*prednet, "pred_hidden", at, kWidthLimit);
    decoding::requiredSize(*prednet, "pred_rnn_layers", at, kLayerLimit);
  }
  c.predHidden = flatOrNested(o, "pred_hidden", path, prednet, at, kWidthLimit);
  c.predRnnLayers = flatOrNested(o, "pred_rnn_layers", path, prednet, at, kLayerLimit);
  c.vocabSize = decoding::requiredSize(o, "vocab_size", path, kVocabularyLimit);
  c.blankAsPad = valueOr(o, "blank_as_pad", path, c.blankAsPad);
  return c;
}

nlohmann::ordered_json NemotronASRPredictConfig::encode() const {
  nlohmann::ordered_json j;
  j["pred_hidden"] = predHidden;
  j["pred_rnn_layers"] = predRnnLayers;
  j["vocab_size"] = vocabSize;
  j["blank_as_pad"] = blankAsPad;
  return j;
}

NemoPredictConfig NemotronASRPredictConfig::nemo() const {
  NemoPredictConfig c;
  c.blankAsPad = blankAsPad;
  c.vocabSize = vocabSize;
  c.prednet.predHidden = predHidden;
  c.prednet.predRnnLayers = predRnnLayers;
  return c;
}

NemotronASRJointConfig NemotronASRJointConfig::decode(const nlohmann::json& o,
                                                      const std::string& path) {
  decoding::expectObject(o, path);
  NemotronASRJointConfig c;
  const std::string at = childPath(path, "jointnet");
  const nlohmann::json* jointnet = member(o, "jointnet", path);
  if (jointnet) {
    decoding::expectObject(*jointnet, at);
    decoding::requiredSize(*jointnet, "joint_hidden", at, kWidthLimit);
    required<std::string>(*jointnet, "activation", at);
    decoding::requiredSize(*jointnet, "encoder_hidden", at, kWidthLimit);
    decoding::requiredSize(*jointnet, "pred_hidden", at, kWidthLimit);
  }
  c.jointHidden = flatOrNested(o, "joint_hidden", path, jointnet, at, kWidthLimit);
  if (member(o, "activation", path) || !jointnet)
    c.activation = required<std::string>(o, "activation", path);
  else
    c.activation = required<std::string>(*jointnet, "activation", at);
  c.encoderHidden = flatOrNested(o, "encoder_hidden", path, jointnet, at, kWidthLimit);
  c.predHidden = flatOrNested(o, "pred_hidden", path, jointnet, at, kWidthLimit);
  c.numClasses = decoding::requiredSize(o, "num_classes", path, kVocabularyLimit);
  c.vocabulary = optional<std::vector<std::string>>(o, "vocabulary", path);
  if (c.vocabulary && c.vocabulary->size() > static_cast<size_t>(kVocabularyLimit))
    rejectValue(path, "vocabulary", "Too many entries");
  return c;
}

nlohmann::ordered_json NemotronASRJointConfig::encode() const {
  nlohmann::ordered_json j;
  j["joint_hidden"] = jointHidden;
  j["activation"] = activation;
  j["encoder_hidden"] = encoderHidden;
  j["pred_hidden"] = predHidden;
  j["num_classes"] = numClasses;
  if (vocabulary) j["vocabulary"] = *vocabulary;
  return j;
}

NemoJointConfig NemotronASRJointConfig::nemo(const std::vector<std::string>& words) const {
  NemoJointConfig c;
  c.numClasses = numClasses;
  c.vocabulary = words;
  c.jointnet.jointHidden = jointHidden;
  c.jointnet.activation = activation;
  c.jointnet.encoderHidden = encoderHidden;
  c.jointnet.predHidden = predHidden;
  c.numExtraOutputs = 0;
  return c;
}

// ---------------------------------------------------------------- whole model

NemotronASRConfig NemotronASRConfig::decode(const std::string& jsonText) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(jsonText);
  } catch (const nlohmann::json::exception& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                        std::string("Invalid JSON: ") + e.what());
  }
  return decode(parsed);
}

NemotronASRConfig NemotronASRConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  NemotronASRConfig c;
  c.modelType = valueOr(o, "model_type", "", c.modelType);
  c.target = valueOr(o, "target", "", c.target);
  if (const auto* v = member(o, "preprocessor", ""))
    c.preprocessor = NemotronASRPreprocessConfig::decode(*v, "preprocessor");
  if (const auto* v = member(o, "encoder", ""))
    c.encoder = NemotronASRConformerConfig::decode(*v, "encoder");
  const nlohmann::json* prompt = member(o, "prompt", "");
  if (prompt) c.prompt = NemotronASRPromptConfig::decode(*prompt, "prompt");
  const nlohmann::json* decoder = member(o, "decoder", "");
  if (!decoder) required<bool>(o, "decoder", "");  // reports the missing key
  c.decoder = NemotronASRPredictConfig::decode(*decoder, "decoder");
  const nlohmann::json* joint = member(o, "joint", "");
  if (!joint) required<bool>(o, "joint", "");
  c.joint = NemotronASRJointConfig::decode(*joint, "joint");
  if (auto v = optional<std::vector<std::string>>(o, "vocabulary", ""))
    c.vocabulary = std::move(*v);
  else if (c.joint.vocabulary)
    c.vocabulary = *c.joint.vocabulary;
  if (c.vocabulary.size() > static_cast<size_t>(kVocabularyLimit))
    rejectValue("", "vocabulary", "Too many entries");
  c.defaultLanguage = valueOr<std::string>(o, "default_language", "", prompt ? "auto" : "en");
  if (const auto* v = member(o, "default_att_context_size", ""))
    c.defaultAttContextSize = int32List(*v, "default_att_context_size");
  else
    c.defaultAttContextSize = c.encoder.attContextSize.empty() ? std::vector<int64_t>{56, 13}
                                                               : c.encoder.attContextSize[0];
  c.maxSymbols = optional<int64_t>(o, "max_symbols", "");
  c.hasPromptConditioning = prompt != nullptr;

  // The decoder's blank is vocab_size while the joint emits num_classes + 1 classes: unequal
  // counts read past the prediction embedding or never find the blank.
  if (c.joint.numClasses != c.decoder.vocabSize)
    rejectValue("joint", "num_classes",
                "Expected num_classes equal to decoder.vocab_size (" +
                    std::to_string(c.decoder.vocabSize) + "), found " +
                    std::to_string(c.joint.numClasses));
  if (c.joint.encoderHidden != c.encoder.dModel)
    rejectValue("joint", "encoder_hidden",
                "Expected encoder_hidden equal to encoder.d_model (" +
                    std::to_string(c.encoder.dModel) + ")");
  if (c.joint.predHidden != c.decoder.predHidden)
    rejectValue("joint", "pred_hidden",
                "Expected pred_hidden equal to decoder.pred_hidden (" +
                    std::to_string(c.decoder.predHidden) + ")");
  if (c.maxSymbols && (*c.maxSymbols < kInt32Min || *c.maxSymbols > kInt32Max))
    rejectValue("", "max_symbols", "Expected a 32-bit integer");
  return c;
}

nlohmann::ordered_json NemotronASRConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["target"] = target;
  j["preprocessor"] = preprocessor.encode();
  j["encoder"] = encoder.encode();
  j["prompt"] = prompt.encode();
  j["decoder"] = decoder.encode();
  j["joint"] = joint.encode();
  j["vocabulary"] = vocabulary;
  j["default_language"] = defaultLanguage;
  j["default_att_context_size"] = defaultAttContextSize;
  if (maxSymbols) j["max_symbols"] = *maxSymbols;
  return j;
}

// ---------------------------------------------------------------- loader clean-up and key rules

namespace {

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

struct PreEncodeIndex {
  long n;
  std::string rest;
};

std::optional<PreEncodeIndex> preEncodeIndex(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() <= 4 || parts[0] != "encoder" || parts[1] != "pre_encode" || parts[2] != "conv")
    return std::nullopt;
  std::string digits = parts[3];
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  long n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (parts[3][0] == '+' && !digits.empty() && digits[0] == '-'))
    return std::nullopt;
  std::string rest = parts[4];
  for (size_t i = 5; i < parts.size(); ++i) rest += "." + parts[i];
  return PreEncodeIndex{n, rest};
}

}  // namespace

std::string replaceNonFiniteJSONNumbers(const std::string& bytes) {
  if (!validUtf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  bool inString = false;
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < bytes.size()) {
        out += bytes[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (const std::string_view literal : {"-Infinity", "Infinity", "NaN"}) {
      if (bytes.compare(i, literal.size(), literal) == 0) {
        out += "null";
        i += literal.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += bytes[i++];
  }
  return out;
}

std::optional<std::string> renamePreEncodeConvKey(const std::string& key) {
  const auto index = preEncodeIndex(key);
  if (!index || index->n < 0 || index->n == 1) return std::nullopt;
  const long n = index->n;
  if (n == 0) return "encoder.pre_encode.conv0." + index->rest;
  const long layer = (n - 2) / 3;
  switch ((n - 2) % 3) {
    case 0:
      return "encoder.pre_encode.depthwise_layers." + std::to_string(layer) + "." + index->rest;
    case 1:
      return "encoder.pre_encode.pointwise_layers." + std::to_string(layer) + "." + index->rest;
    default:
      return std::nullopt;
  }
}

bool isPreEncodeActivationKey(const std::string& key) {
  const auto index = preEncodeIndex(key);
  return index && index->n > 1 && (index->n - 2) % 3 == 2;
}

}  // namespace corvane
