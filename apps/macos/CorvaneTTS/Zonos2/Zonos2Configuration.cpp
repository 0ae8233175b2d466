#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;

template <class T>
void zonos2Read(const json& o, const char* key, T& field) {
  if (const json* v = decoding::member(o, key, "")) decoding::decode(*v, key, field);
}

// Present with null clears the field; absent keeps the default.
template <class T>
void zonos2ReadNullable(const json& o, const char* key, std::optional<T>& field) {
  const auto it = o.find(key);
  if (it == o.end()) return;
  if (it->is_null()) {
    field.reset();
    return;
  }
  T value{};
  decoding::decode(*it, key, value);
  field = value;
}

[[noreturn]] void zonos2Dimensions() {
  throw Zonos2Error::invalidConfiguration(Zonos2Configuration::kDimensionsMessage);
}

// Sizes become Tensor's int dimensions, so each must fit one.
bool zonos2FitsInt(std::int64_t v) { return v > 0 && v <= INT_MAX; }

std::int64_t zonos2Add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) zonos2Dimensions();
  return out;
}

std::int64_t zonos2Mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) zonos2Dimensions();
  return out;
}

}  // namespace

std::int64_t zonos2BuiltInBucketCount(std::string_view feature) {
  if (feature == "lufs" || feature == "estimated_snr" || feature == "max_pause") return 12;
  if (feature == "estimated_bandlimit_hz" || feature == "leading_silence_s" ||
      feature == "trailing_silence_s")
    return 8;
  return 0;
}

Zonos2Configuration Zonos2Configuration::decode(std::string_view text) {
  return decode(json::parse(text));
}

Zonos2Configuration Zonos2Configuration::decode(const json& o) {
  decoding::expectObject(o, "");
  Zonos2Configuration c;
  zonos2Read(o, "model_type", c.modelType);
  zonos2Read(o, "n_layers", c.nLayers);
  zonos2Read(o, "dim", c.dim);
  zonos2Read(o, "head_dim", c.headDim);
  zonos2ReadNullable(o, "n_heads", c.nHeads);
  zonos2ReadNullable(o, "n_kv_heads", c.nKVHeads);
  zonos2Read(o, "ffn_dim_multiplier", c.ffnDimMultiplier);
  zonos2Read(o, "multiple_of", c.multipleOf);
  zonos2Read(o, "norm_eps", c.normEps);
  zonos2Read(o, "rope_theta", c.ropeTheta);
  zonos2Read(o, "max_seqlen", c.maxSequenceLength);
  zonos2Read(o, "n_codebooks", c.nCodebooks);
  zonos2Read(o, "codebook_size", c.codebookSize);
  zonos2Read(o, "eoa_id", c.eoaID);
  zonos2Read(o, "audio_pad_id", c.audioPadID);
  zonos2Read(o, "text_vocab", c.textVocab);
  zonos2Read(o, "loss_softcap", c.lossSoftcap);
  zonos2Read(o, "sample_rate", c.sampleRate);
  zonos2Read(o, "dac_model_id", c.dacModelID);
  zonos2Read(o, "speaker_enabled", c.speakerEnabled);
  zonos2Read(o, "speaker_embedding_dim", c.speakerEmbeddingDim);
  zonos2ReadNullable(o, "speaker_lda_dim", c.speakerLDADim);
  zonos2Read(o, "speaker_encoder_model_id", c.speakerEncoderModelID);
  zonos2ReadNullable(o, "speaker_encoder_path", c.speakerEncoderPath);
  zonos2Read(o, "speaker_encoder_sample_rate", c.speakerEncoderSampleRate);
  zonos2Read(o, "speaker_background_token_enabled", c.speakerBackgroundTokenEnabled);
  zonos2Read(o, "accurate_mode_token_enabled", c.accurateModeTokenEnabled);
  zonos2Read(o, "speaking_rate_num_buckets", c.speakingRateNumBuckets);
  zonos2Read(o, "quality_features", c.qualityFeatures);
  if (const json* v = decoding::member(o, "quality_buckets", "")) {
    decoding::expectObject(*v, "quality_buckets");
    c.qualityBuckets.clear();
    for (const auto& [k, labels] : v->items()) {
      std::vector<std::string> list;
      decoding::decode(labels, decoding::childPath("quality_buckets", k), list);
      c.qualityBuckets[k] = std::move(list);
    }
  }
  zonos2Read(o, "moe_n_experts", c.moeNExperts);
  zonos2Read(o, "moe_router_topk", c.moeRouterTopK);
  if (const json* v = decoding::member(o, "special_topk_layers", "")) {
    decoding::expectObject(*v, "special_topk_layers");
    c.specialTopKLayers.clear();
    for (const auto& [k, n] : v->items()) {
      std::int64_t value = 0;
      decoding::decode(n, decoding::childPath("special_topk_layers", k), value);
      c.specialTopKLayers[k] = value;
    }
  }
  zonos2Read(o, "moe_router_dim", c.moeRouterDim);
  zonos2Read(o, "moe_start_from_layer", c.moeStartFromLayer);
  zonos2Read(o, "moe_end_from_layer", c.moeEndFromLayer);
  zonos2Read(o, "norm_topk_prob", c.normTopKProbability);
  zonos2Read(o, "moe_balancing_strategy", c.moeBalancingStrategy);
  return c;
}

nlohmann::ordered_json Zonos2Configuration::encode() const {
  nlohmann::ordered_json o;
  o["model_type"] = modelType;
  o["n_layers"] = nLayers;
  o["dim"] = dim;
  o["head_dim"] = headDim;
  if (nHeads) o["n_heads"] = *nHeads;
  // Null, not absent: absence reads back as the default, so a cleared value would come back.
  o["n_kv_heads"] = nKVHeads ? nlohmann::ordered_json(*nKVHeads) : nlohmann::ordered_json();
  o["ffn_dim_multiplier"] = ffnDimMultiplier;
  o["multiple_of"] = multipleOf;
  o["norm_eps"] = normEps;
  o["rope_theta"] = ropeTheta;
  o["max_seqlen"] = maxSequenceLength;
  o["n_codebooks"] = nCodebooks;
  o["codebook_size"] = codebookSize;
  o["eoa_id"] = eoaID;
  o["audio_pad_id"] = audioPadID;
  o["text_vocab"] = textVocab;
  o["loss_softcap"] = lossSoftcap;
  o["sample_rate"] = sampleRate;
  o["dac_model_id"] = dacModelID;
  o["speaker_enabled"] = speakerEnabled;
  o["speaker_embedding_dim"] = speakerEmbeddingDim;
  o["speaker_lda_dim"] = speakerLDADim ? nlohmann::ordered_json(*speakerLDADim) : nlohmann::ordered_json();
  o["speaker_encoder_model_id"] = speakerEncoderModelID;
  o["speaker_encoder_path"] =
      speakerEncoderPath ? nlohmann::ordered_json(*speakerEncoderPath) : nlohmann::ordered_json();
  o["speaker_encoder_sample_rate"] = speakerEncoderSampleRate;
  o["speaker_background_token_enabled"] = speakerBackgroundTokenEnabled;
  o["accurate_mode_token_enabled"] = accurateModeTokenEnabled;
  o["speaking_rate_num_buckets"] = speakingRateNumBuckets;
  o["quality_features"] = qualityFeatures;
  o["quality_buckets"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : qualityBuckets) o["quality_buckets"][k] = v;
  o["moe_n_experts"] = moeNExperts;
  o["moe_router_topk"] = moeRouterTopK;
  o["special_topk_layers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : specialTopKLayers) o["special_topk_layers"][k] = v;
  o["moe_router_dim"] = moeRouterDim;
  o["moe_start_from_layer"] = moeStartFromLayer;
  o["moe_end_from_layer"] = moeEndFromLayer;
  o["norm_topk_prob"] = normTopKProbability;
  o["moe_balancing_strategy"] = moeBalancingStrategy;
  return o;
}

std::int64_t Zonos2Configuration::intermediateSize() const {
  const float product = ffnDimMultiplier * static_cast<float>(dim);
  // Past 2^62 the rounding below would overflow; validate() refuses such a configuration.
  if (!(std::isfinite(product) && std::fabs(product) < 4.0e18f) || multipleOf <= 0) return -1;
  const auto w = static_cast<std::int64_t>(product);
  std::int64_t sum = 0, out = 0;
  if (__builtin_add_overflow(w, multipleOf - 1, &sum)) return -1;
  if (__builtin_mul_overflow(sum / multipleOf, multipleOf, &out)) return -1;
  return out;
}

std::vector<std::int64_t> Zonos2Configuration::qualityBucketCounts() const {
  std::vector<std::int64_t> counts;
  counts.reserve(qualityFeatures.size());
  for (const auto& f : qualityFeatures) {
    if (qualityBuckets.empty()) {
      counts.push_back(zonos2BuiltInBucketCount(f));
    } else {
      const auto it = qualityBuckets.find(f);
      counts.push_back(it == qualityBuckets.end() ? 0 : static_cast<std::int64_t>(it->second.size()));
    }
  }
  return counts;
}

std::int64_t Zonos2Configuration::routerTopK(std::int64_t layer) const {
  const auto it = specialTopKLayers.find(std::to_string(layer));
  return it == specialTopKLayers.end() ? moeRouterTopK : it->second;
}

bool Zonos2Configuration::layerHasExperts(std::int64_t layer) const {
  return moeNExperts != 1 && layer >= moeStartFromLayer && layer < nLayers - moeEndFromLayer;
}

bool Zonos2Configuration::legacyBalancing() const {
  std::string s = moeBalancingStrategy;
  const auto space = [](unsigned char ch) { return std::isspace(ch) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
  s = s.substr(start);
  for (auto& ch : s) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ch == '-') ch = '_';
  }
  return s != "quantile";
}

void Zonos2Configuration::validate() const {
  const auto check = [](bool ok) {
    if (!ok) zonos2Dimensions();
  };
  // Step 1.
  check(nLayers > 0 && dim > 0 && headDim > 0 && headDim % 2 == 0);
  check(numHeads() > 0 && numKVHeads() > 0 && numHeads() % numKVHeads() == 0);
  // Step 2.
  check(multipleOf > 0 && ffnDimMultiplier > 0 && normEps > 0);
  check(nCodebooks >= 1 && nCodebooks <= 9 && codebookSize > 0);
  check(eoaID == codebookSize && codebookSize < INT64_MAX - 1 && audioPadID == codebookSize + 1);
  // Step 3, with the sums kept inside 64 bits.
  check(speakingRateNumBuckets >= 0);
  std::int64_t needed = zonos2Add(448, speakingRateNumBuckets);
  for (const auto n : qualityBucketCounts()) needed = zonos2Add(needed, n);
  needed = zonos2Add(needed, speakerBackgroundCount() + accurateModeCount());
  check(textVocab >= needed);
  // Step 4.
  check(moeRouterDim > 0 && moeNExperts > 0 && sampleRate > 0 && speakerEmbeddingDim > 0);
  check(speakerEncoderSampleRate > 0 && (!speakerLDADim || *speakerLDADim > 0));
  check(maxSequenceLength > 0);

  // Every size that becomes a Tensor dimension, and the parameter products, must fit.
  const std::int64_t F = intermediateSize();
  check(F > 0);
  const std::int64_t H = numHeads(), KV = numKVHeads();
  for (const std::int64_t v :
       {dim, headDim, H, KV, F, zonos2Mul(F, 2), zonos2Mul(H, headDim),
        zonos2Mul(zonos2Mul(KV, headDim), 2), zonos2Add(textVocab, 1), audioVocabSize(),
        zonos2Mul(nCodebooks, audioVocabSize()), moeRouterDim, moeNExperts, speakerEmbeddingDim,
        speakerLDADim.value_or(1), nLayers, maxSequenceLength, sampleRate,
        speakerEncoderSampleRate})
    check(zonos2FitsInt(v));
  zonos2Mul(zonos2Mul(moeNExperts, F), dim);
  zonos2Mul(zonos2Mul(nCodebooks, audioVocabSize()), dim);
  zonos2Mul(zonos2Add(textVocab, 1), dim);

  // Step 5: the first expert layer whose top-k is out of range. Walked over the override table
  // and the default rather than every layer, so a huge layer count costs nothing.
  if (moeNExperts == 1) return;
  std::int64_t lo = std::max<std::int64_t>(0, moeStartFromLayer), hi = 0;
  if (__builtin_sub_overflow(nLayers, moeEndFromLayer, &hi)) hi = moeEndFromLayer < 0 ? nLayers : 0;
  hi = std::min(hi, nLayers);
  const auto bad = [&](std::int64_t k) { return k < 1 || k > moeNExperts; };
  std::optional<std::int64_t> first;
  if (bad(moeRouterTopK)) {
    std::int64_t i = lo;
    while (i < hi && specialTopKLayers.count(std::to_string(i))) ++i;
    if (i < hi) first = i;
  }
  for (const auto& [key, k] : specialTopKLayers) {
    if (!bad(k) || key.empty() || key.size() > 18) continue;
    if (!std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    const std::int64_t i = std::stoll(key);
    if (std::to_string(i) != key || i < lo || i >= hi) continue;
    if (!first || i < *first) first = i;
  }
  if (first)
    throw Zonos2Error::invalidConfiguration("Invalid router top-k at layer " +
                                            std::to_string(*first));
}

}  // namespace corvane
