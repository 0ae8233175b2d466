#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

[[noreturn]] void inconsistent() {
  throw STTError::modelNotInitialized("Inconsistent Granite Speech NAR configuration");
}

void require(bool condition) {
  if (!condition) inconsistent();
}

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kElementLimit = int64_t{1} << 28;

bool within(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

// No product of sizes that becomes one weight exceeds kElementLimit.
bool small(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (int64_t v : factors) {
    if (v <= 0) return false;
    if (product > kElementLimit / v) return false;
    product *= v;
  }
  return true;
}

}  // namespace

GraniteSpeechEncoderConfig GraniteSpeechNAREncoderConfig::narConformerDefaults() {
  GraniteSpeechEncoderConfig c;
  c.numLayers = 16;
  c.outputDim = 348;
  return c;
}

GraniteSpeechNAREncoderConfig GraniteSpeechNAREncoderConfig::decode(const nlohmann::json& o,
                                                                    const std::string& path) {
  GraniteSpeechNAREncoderConfig c;
  c.conformer = GraniteSpeechEncoderConfig::decode(o, path);
  // The two keys whose defaults differ from Granite Speech's are read again.
  c.conformer.numLayers = 16;
  c.conformer.outputDim = 348;
  read(o, "num_layers", path, c.conformer.numLayers);
  read(o, "output_dim", path, c.conformer.outputDim);
  read(o, "bpe_output_dim", path, c.bpeOutputDim);
  read(o, "bpe_pooling_window", path, c.bpePoolingWindow);
  read(o, "self_conditioning_layer", path, c.selfConditioningLayer);
  return c;
}

nlohmann::ordered_json GraniteSpeechNAREncoderConfig::encode() const {
  nlohmann::ordered_json j = conformer.encode();
  j["bpe_output_dim"] = bpeOutputDim;
  j["bpe_pooling_window"] = bpePoolingWindow;
  j["self_conditioning_layer"] = selfConditioningLayer;
  return j;
}

GraniteSpeechNARProjectorConfig GraniteSpeechNARProjectorConfig::decode(const nlohmann::json& o,
                                                                        const std::string& path) {
  decoding::expectObject(o, path);
  GraniteSpeechNARProjectorConfig c;
  read(o, "num_layers", path, c.numLayers);
  read(o, "num_encoder_layers", path, c.numEncoderLayers);
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "num_heads", path, c.numHeads);
  read(o, "block_size", path, c.blockSize);
  read(o, "downsample_rate", path, c.downsampleRate);
  read(o, "encoder_dim", path, c.encoderDim);
  read(o, "llm_dim", path, c.llmDim);
  read(o, "mlp_ratio", path, c.mlpRatio);
  read(o, "mlp_bias", path, c.mlpBias);
  read(o, "attn_bias", path, c.attentionBias);
  read(o, "layernorm_eps", path, c.layerNormEps);
  return c;
}

nlohmann::ordered_json GraniteSpeechNARProjectorConfig::encode() const {
  nlohmann::ordered_json j;
  j["num_layers"] = numLayers;
  j["num_encoder_layers"] = numEncoderLayers;
  j["hidden_size"] = hiddenSize;
  j["num_heads"] = numHeads;
  j["block_size"] = blockSize;
  j["downsample_rate"] = downsampleRate;
  j["encoder_dim"] = encoderDim;
  j["llm_dim"] = llmDim;
  j["mlp_ratio"] = mlpRatio;
  j["mlp_bias"] = mlpBias;
  j["attn_bias"] = attentionBias;
  j["layernorm_eps"] = layerNormEps;
  return j;
}

GraniteSpeechNARConfig GraniteSpeechNARConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  GraniteSpeechNARConfig c;
  read(o, "model_type", "", c.modelType);
  const auto section = [&](const char* key) -> std::pair<const nlohmann::json&, std::string> {
    if (const nlohmann::json* v = decoding::member(o, key, "")) return {*v, key};
    return {o, ""};
  };
  {
    auto [json, path] = section("encoder_config");
    decoding::expectObject(json, path);
    c.encoderConfig = GraniteSpeechNAREncoderConfig::decode(json, path);
  }
  {
    auto [json, path] = section("projector_config");
    c.projectorConfig = GraniteSpeechNARProjectorConfig::decode(json, path);
  }
  {
    auto [json, path] = section("text_config");
    c.textConfig = GraniteSpeechTextConfig::decode(json, path);
  }
  read(o, "blank_token_id", "", c.blankTokenId);
  read(o, "min_edit_sequence_length", "", c.minEditSequenceLength);
  // Indices are small; a value outside 32 bits fails the decoding.
  if (auto v = decoding::optional<std::vector<int>>(o, "encoder_layer_indices", ""))
    c.encoderLayerIndices.assign(v->begin(), v->end());
  read(o, "scale_projected_embeddings", "", c.scaleProjectedEmbeddings);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  return c;
}

nlohmann::ordered_json GraniteSpeechNARConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["encoder_config"] = encoderConfig.encode();
  j["projector_config"] = projectorConfig.encode();
  j["text_config"] = textConfig.encode();
  j["blank_token_id"] = blankTokenId;
  j["min_edit_sequence_length"] = minEditSequenceLength;
  j["encoder_layer_indices"] = encoderLayerIndices;
  j["scale_projected_embeddings"] = scaleProjectedEmbeddings;
  return j;
}

void GraniteSpeechNARConfig::validate() const {
  const auto& c = encoderConfig.conformer;
  const auto& p = projectorConfig;
  const auto& t = textConfig;
  // 1 to 4.
  require(c.numLayers >= 1 && c.hiddenDim >= 1 && c.numHeads >= 1 && c.dimHead >= 1);
  require(c.contextSize >= 1 && c.convKernelSize >= 1 && encoderConfig.bpePoolingWindow >= 1);
  require(c.maxPosEmb >= c.contextSize - 1);
  require(c.inputDim == 160);
  // 5 to 9.
  require(encoderConfig.selfConditioningLayer >= 1 && p.numLayers >= 1 && p.hiddenSize >= 1 &&
          p.numHeads >= 1 && c.numLayers >= encoderConfig.selfConditioningLayer);
  require(p.hiddenSize % p.numHeads == 0 && p.blockSize >= 1 && p.downsampleRate >= 1 &&
          p.blockSize % p.downsampleRate == 0);
  require(p.numEncoderLayers == static_cast<int64_t>(encoderLayerIndices.size()));
  require(p.encoderDim == c.hiddenDim);
  for (int64_t e : encoderLayerIndices) require(e >= -(c.numLayers + 1) && e <= c.numLayers);
  // 10 to 15.
  require(t.hiddenSize == p.llmDim && t.numAttentionHeads >= 1 && t.numKeyValueHeads >= 1 &&
          p.llmDim % t.numAttentionHeads == 0 && t.numAttentionHeads % t.numKeyValueHeads == 0);
  require(t.vocabSize == encoderConfig.bpeOutputDim);
  require(blankTokenId >= 0 && blankTokenId < encoderConfig.bpeOutputDim);
  require(t.tieWordEmbeddings);
  require(t.embeddingMultiplier > 0 && t.logitsScaling > 0);
  require(minEditSequenceLength >= 1);

  // Bounds beyond those rules, so that no size overflows a shape or makes one weight huge: the
  // conformer's and the editor's own checks, and the projector's sizes.
  try {
    c.validate("encoder_config");
    t.validate("text_config");
  } catch (const STTError&) {
    inconsistent();
  }
  require(within(encoderConfig.bpeOutputDim, 1, 1 << 22) &&
          within(encoderConfig.bpePoolingWindow, 1, 4096) &&
          small({encoderConfig.bpeOutputDim, c.hiddenDim}));
  require(within(p.numLayers, 1, 256) && within(p.numEncoderLayers, 1, 64) &&
          within(p.hiddenSize, 1, kWidthLimit) && within(p.numHeads, 1, 1024) &&
          within(p.blockSize, 1, 4096) && within(p.llmDim, 1, kWidthLimit) &&
          within(p.mlpRatio, 1, 64) && std::isfinite(p.layerNormEps) && p.layerNormEps >= 0);
  require(small({p.numEncoderLayers, p.encoderDim, p.hiddenSize}) &&
          small({p.hiddenSize, p.mlpRatio, p.hiddenSize}) && small({p.blockSize, p.hiddenSize}) &&
          small({p.hiddenSize, p.llmDim}));
  require(minEditSequenceLength <= (1 << 20) && std::isfinite(t.embeddingMultiplier) &&
          std::isfinite(t.logitsScaling));
}

}  // namespace corvane
