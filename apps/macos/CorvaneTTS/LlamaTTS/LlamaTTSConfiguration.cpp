#include "CorvaneTTS/LlamaTTS/LlamaTTSConfiguration.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

using Kind = DecodingError::Kind;

[[noreturn]] void corrupted(const std::string& key, const std::string& description) {
  throw DecodingError(Kind::dataCorrupted, key, description);
}

const char* const kKeys[] = {
    "hidden_size",
    "num_hidden_layers",
    "intermediate_size",
    "num_attention_heads",
    "head_dim",
    "rms_norm_eps",
    "vocab_size",
    "num_key_value_heads",
    "max_position_embeddings",
    "rope_theta",
    "rope_traditional",
    "rope_scaling",
    "tie_word_embeddings",
    "attention_bias",
    "mlp_bias",
    "sample_rate",
    "tokenizer_name",
};

// A value of "rope_scaling" read as a float: strings are parsed whole, ints converted; anything
// else (or an unparsable string) is absent.
std::optional<float> scalingNumber(const RopeScaling& scaling, const std::string& key) {
  const auto it = scaling.find(key);
  if (it == scaling.end()) return std::nullopt;
  const StringOrNumber& v = it->second;
  switch (v.kind()) {
    case StringOrNumber::Kind::string: {
      const std::string& s = *v.stringValue();
      float out = 0;
      const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (error != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
      return out;
    }
    case StringOrNumber::Kind::int_:
    case StringOrNumber::Kind::float_:
      return v.asFloat();
    default:
      return std::nullopt;
  }
}

struct Llama3Scaling {
  float factor = 32.0f, low = 1.0f, high = 4.0f, old = 8192.0f;
};

// A factor of 0 makes every period 0 and every rotation NaN; a negative or non-finite value is
// no better. Refused naming the entry.
Llama3Scaling llama3Scaling(const std::optional<RopeScaling>& scaling) {
  Llama3Scaling s;
  if (!scaling) return s;
  const auto read = [&](const char* key, float& into) {
    if (const auto v = scalingNumber(*scaling, key)) {
      if (!std::isfinite(*v) || *v <= 0)
        corrupted("rope_scaling",
                  std::string("rope_scaling '") + key + "' must be a finite, positive number");
      into = *v;
    }
  };
  read("factor", s.factor);
  read("low_freq_factor", s.low);
  read("high_freq_factor", s.high);
  read("original_max_position_embeddings", s.old);
  return s;
}

void checkRopeScaling(const RopeScaling& scaling) {
  if (!scaling.count("factor")) corrupted("rope_scaling", "rope_scaling must contain 'factor'");
  auto type = scaling.find("type");
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end())
    corrupted("rope_scaling", "rope_scaling must contain either 'type' or 'rope_type'");
  if (const std::string* name = type->second.stringValue())
    if (*name != "linear" && *name != "dynamic" && *name != "llama3")
      corrupted("rope_scaling",
                "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  llama3Scaling(scaling);
}

// Every weight's element count must fit an int.
void checkProduct(std::int64_t a, std::int64_t b, const std::string& key) {
  if (a * b > std::numeric_limits<int>::max())
    corrupted(key, key + " gives a weight too large to build");
}

}  // namespace

const char* LlamaTTSConfiguration::rawValue(CodingKeys key) {
  return kKeys[static_cast<int>(key)];
}

const std::vector<LlamaTTSConfiguration::CodingKeys>& LlamaTTSConfiguration::allCodingKeys() {
  static const std::vector<CodingKeys> keys = [] {
    std::vector<CodingKeys> out;
    for (int i = 0; i <= static_cast<int>(CodingKeys::tokenizerName); ++i)
      out.push_back(static_cast<CodingKeys>(i));
    return out;
  }();
  return keys;
}

LlamaTTSConfiguration::LlamaTTSConfiguration(int hidden, int layers, int intermediate, int heads,
                                             std::optional<int> headDims, float eps, int vocabulary,
                                             int kv, std::optional<int> maxPositions, float theta,
                                             bool traditional, std::optional<RopeScaling> scaling,
                                             bool tie, bool attnBias, bool ffnBias, int rate,
                                             std::optional<std::string> tokenizer)
    : hiddenSize(hidden),
      hiddenLayers(layers),
      intermediateSize(intermediate),
      attentionHeads(heads),
      headDimensions(headDims),
      rmsNormEps(eps),
      vocabularySize(vocabulary),
      kvHeads(kv),
      maxPositionEmbeddings(maxPositions),
      ropeTheta(theta),
      ropeTraditional(traditional),
      ropeScaling(std::move(scaling)),
      tieWordEmbeddings(tie),
      attentionBias(attnBias),
      mlpBias(ffnBias),
      sampleRate(rate),
      tokenizerName(std::move(tokenizer)) {}

int LlamaTTSConfiguration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

LlamaTTSConfiguration LlamaTTSConfiguration::decode(const nlohmann::json& json) {
  using decoding::optional;
  using decoding::required;
  const std::string path;
  decoding::expectObject(json, path);
  LlamaTTSConfiguration c;
  c.hiddenSize = required<int>(json, "hidden_size", path);
  c.hiddenLayers = required<int>(json, "num_hidden_layers", path);
  c.intermediateSize = required<int>(json, "intermediate_size", path);
  c.attentionHeads = required<int>(json, "num_attention_heads", path);
  c.headDimensions = optional<int>(json, "head_dim", path);
  c.rmsNormEps = required<float>(json, "rms_norm_eps", path);
  c.vocabularySize = required<int>(json, "vocab_size", path);
  c.kvHeads = optional<int>(json, "num_key_value_heads", path).value_or(c.attentionHeads);
  c.maxPositionEmbeddings = optional<int>(json, "max_position_embeddings", path);
  c.ropeTheta = optional<float>(json, "rope_theta", path).value_or(10000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", path).value_or(false);
  c.ropeScaling = decodeRopeScaling(json, path);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", path).value_or(true);
  c.attentionBias = optional<bool>(json, "attention_bias", path).value_or(false);
  c.mlpBias = optional<bool>(json, "mlp_bias", path).value_or(false);
  c.sampleRate = optional<int>(json, "sample_rate", path).value_or(24000);
  c.tokenizerName = optional<std::string>(json, "tokenizer_name", path);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(json).perLayerQuantization();
  } catch (const std::exception&) {
    // Only the quantization is wanted here; a document it cannot read has none.
  }
  if (c.ropeScaling) checkRopeScaling(*c.ropeScaling);
  c.validate();
  return c;
}

nlohmann::ordered_json LlamaTTSConfiguration::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["sample_rate"] = sampleRate;
  if (tokenizerName) j["tokenizer_name"] = *tokenizerName;
  return j;
}

void LlamaTTSConfiguration::validate() const {
  if (hiddenSize <= 0) corrupted("hidden_size", "hidden_size must be positive");
  if (hiddenLayers <= 0) corrupted("num_hidden_layers", "num_hidden_layers must be positive");
  if (intermediateSize <= 0) corrupted("intermediate_size", "intermediate_size must be positive");
  if (attentionHeads <= 0) corrupted("num_attention_heads", "num_attention_heads must be positive");
  if (kvHeads <= 0 || attentionHeads % kvHeads != 0)
    corrupted("num_key_value_heads",
              "num_key_value_heads must be positive and divide num_attention_heads");
  const int D = resolvedHeadDimensions();
  const std::string dimKey = headDimensions ? "head_dim" : "num_attention_heads";
  if (D <= 0 || D % 2 != 0) corrupted(dimKey, "the head dimension must be even and positive");
  if (vocabularySize <= 0) corrupted("vocab_size", "vocab_size must be positive");
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0)
    corrupted("rms_norm_eps", "rms_norm_eps must be finite and not negative");
  if (!std::isfinite(ropeTheta) || ropeTheta <= 0)
    corrupted("rope_theta", "rope_theta must be finite and positive");
  checkProduct(attentionHeads, D, dimKey);
  checkProduct(static_cast<std::int64_t>(attentionHeads) * D, hiddenSize, dimKey);
  checkProduct(intermediateSize, hiddenSize, "intermediate_size");
  checkProduct(vocabularySize, hiddenSize, "vocab_size");
  if (ropeScaling) llama3Scaling(ropeScaling);
}

std::vector<float> llama3ScaledPeriods(int dims, float base,
                                       const std::optional<RopeScaling>& scaling) {
  if (dims <= 0 || dims % 2 != 0)
    throw std::invalid_argument(
        "[Llama3ScaledRoPE] the rotary dimension must be even and positive");
  const Llama3Scaling s = llama3Scaling(scaling);
  const float lowWavelen = s.old / s.low;
  const float highWavelen = s.old / s.high;
  std::vector<float> out(static_cast<std::size_t>(dims / 2));
  for (int i = 0; i < dims / 2; ++i) {
    const float freq = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(dims));
    const float wavelen = 6.283185f * freq;
    const float scaled = wavelen > lowWavelen ? freq * s.factor : freq;
    const bool medium = wavelen > highWavelen && wavelen < lowWavelen;
    if (medium) {
      const float smooth = (s.old / wavelen - s.low) / (s.high - s.low);
      out[static_cast<std::size_t>(i)] = scaled / ((1 - smooth) / s.factor + smooth);
    } else {
      out[static_cast<std::size_t>(i)] = scaled;
    }
  }
  return out;
}

}  // namespace corvane
