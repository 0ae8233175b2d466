#include "CorvaneTTS/IndexTTS/IndexTTSConfig.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using decoding::childPath;
using decoding::optional;
using decoding::required;
using nlohmann::json;

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

template <class T>
void take(const json& o, std::string_view key, const std::string& path, T& field) {
  if (auto v = optional<T>(o, key, path)) field = std::move(*v);
}

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, what);
}

void atLeast(std::int64_t value, std::int64_t least, const std::string& path) {
  if (value < least) refuse(path, "must be at least " + std::to_string(least));
}

// A size the arrays hold along one axis.
void fits(std::int64_t value, const std::string& path) {
  if (value > kIntMax) refuse(path, "gives a size past " + std::to_string(kIntMax));
}

}  // namespace

IndexTTSConformerConfig IndexTTSConformerConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  IndexTTSConformerConfig c;
  take(o, "input_size", p, c.inputSize);
  take(o, "output_size", p, c.outputSize);
  take(o, "num_blocks", p, c.numBlocks);
  take(o, "linear_units", p, c.linearUnits);
  take(o, "attention_heads", p, c.attentionHeads);
  take(o, "pos_enc_layer_type", p, c.posEncLayerType);
  take(o, "input_layer", p, c.inputLayer);
  take(o, "cnn_module_kernel", p, c.cnnModuleKernel);
  take(o, "pos_emb_max_len", p, c.posEmbMaxLen);
  take(o, "causal_downsampling", p, c.causalDownsampling);
  take(o, "use_bias", p, c.useBias);
  take(o, "xscaling", p, c.xscaling);
  take(o, "macaron_style", p, c.macaronStyle);
  take(o, "perceiver_mult", p, c.perceiverMult);
  return c;
}

json IndexTTSConformerConfig::encode() const {
  return {{"input_size", inputSize},
          {"output_size", outputSize},
          {"num_blocks", numBlocks},
          {"linear_units", linearUnits},
          {"attention_heads", attentionHeads},
          {"pos_enc_layer_type", posEncLayerType},
          {"input_layer", inputLayer},
          {"cnn_module_kernel", cnnModuleKernel},
          {"pos_emb_max_len", posEmbMaxLen},
          {"causal_downsampling", causalDownsampling},
          {"use_bias", useBias},
          {"xscaling", xscaling},
          {"macaron_style", macaronStyle},
          {"perceiver_mult", perceiverMult}};
}

IndexTTSGPTConfig IndexTTSGPTConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  IndexTTSGPTConfig c;
  c.modelDim = required<int>(o, "model_dim", p);
  c.heads = required<int>(o, "heads", p);
  c.layers = required<int>(o, "layers", p);
  c.maxMelTokens = required<int>(o, "max_mel_tokens", p);
  c.maxTextTokens = required<int>(o, "max_text_tokens", p);
  c.numberTextTokens = required<int>(o, "number_text_tokens", p);
  c.numberMelCodes = required<int>(o, "number_mel_codes", p);
  c.startMelToken = required<int>(o, "start_mel_token", p);
  c.stopMelToken = required<int>(o, "stop_mel_token", p);
  c.startTextToken = required<int>(o, "start_text_token", p);
  c.stopTextToken = required<int>(o, "stop_text_token", p);
  take(o, "use_mel_codes_as_input", p, c.useMelCodesAsInput);
  take(o, "mel_length_compression", p, c.melLengthCompression);
  take(o, "condition_type", p, c.conditionType);
  if (const json* m = decoding::member(o, "condition_module", p))
    c.conditionModule =
        IndexTTSConformerConfig::decode(*m, childPath(p, std::string_view("condition_module")));
  take(o, "max_conditioning_inputs", p, c.maxConditioningInputs);
  take(o, "condition_num_latent", p, c.conditionNumLatent);
  return c;
}

json IndexTTSGPTConfig::encode() const {
  return {{"model_dim", modelDim},
          {"heads", heads},
          {"layers", layers},
          {"max_mel_tokens", maxMelTokens},
          {"max_text_tokens", maxTextTokens},
          {"number_text_tokens", numberTextTokens},
          {"number_mel_codes", numberMelCodes},
          {"start_mel_token", startMelToken},
          {"stop_mel_token", stopMelToken},
          {"start_text_token", startTextToken},
          {"stop_text_token", stopTextToken},
          {"use_mel_codes_as_input", useMelCodesAsInput},
          {"mel_length_compression", melLengthCompression},
          {"condition_type", conditionType},
          {"condition_module", conditionModule.encode()},
          {"max_conditioning_inputs", maxConditioningInputs},
          {"condition_num_latent", conditionNumLatent}};
}

IndexTTSBigVGANConditioningConfig IndexTTSBigVGANConditioningConfig::decode(const json& o,
                                                                            const std::string& p) {
  decoding::expectObject(o, p);
  IndexTTSBigVGANConditioningConfig c;
  take(o, "num_mels", p, c.numMels);
  take(o, "upsample_rates", p, c.upsampleRates);
  take(o, "upsample_kernel_sizes", p, c.upsampleKernelSizes);
  take(o, "upsample_initial_channel", p, c.upsampleInitialChannel);
  take(o, "resblock", p, c.resblock);
  take(o, "resblock_kernel_sizes", p, c.resblockKernelSizes);
  if (const json* d = decoding::member(o, "resblock_dilation_sizes", p)) {
    const std::string path = childPath(p, std::string_view("resblock_dilation_sizes"));
    if (!d->is_array())
      throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected [[Int]]");
    c.resblockDilationSizes.clear();
    for (std::size_t i = 0; i < d->size(); ++i) {
      std::vector<int> row;
      decoding::decode((*d)[i], childPath(path, i), row);
      c.resblockDilationSizes.push_back(std::move(row));
    }
  }
  take(o, "activation", p, c.activation);
  take(o, "snake_logscale", p, c.snakeLogscale);
  take(o, "use_bias_at_final", p, c.useBiasAtFinal);
  take(o, "use_tanh_at_final", p, c.useTanhAtFinal);
  take(o, "gpt_dim", p, c.gptDim);
  take(o, "speaker_embedding_dim", p, c.speakerEmbeddingDim);
  take(o, "cond_d_vector_in_each_upsampling_layer", p, c.condDVectorInEachUpsamplingLayer);
  return c;
}

json IndexTTSBigVGANConditioningConfig::encode() const {
  return {{"num_mels", numMels},
          {"upsample_rates", upsampleRates},
          {"upsample_kernel_sizes", upsampleKernelSizes},
          {"upsample_initial_channel", upsampleInitialChannel},
          {"resblock", resblock},
          {"resblock_kernel_sizes", resblockKernelSizes},
          {"resblock_dilation_sizes", resblockDilationSizes},
          {"activation", activation},
          {"snake_logscale", snakeLogscale},
          {"use_bias_at_final", useBiasAtFinal},
          {"use_tanh_at_final", useTanhAtFinal},
          {"gpt_dim", gptDim},
          {"speaker_embedding_dim", speakerEmbeddingDim},
          {"cond_d_vector_in_each_upsampling_layer", condDVectorInEachUpsamplingLayer}};
}

void IndexTTSBigVGANConditioningConfig::checkSizes(const std::string& p) const {
  const auto key = [&](std::string_view k) { return childPath(p, k); };
  atLeast(numMels, 1, key("num_mels"));
  atLeast(gptDim, 1, key("gpt_dim"));
  atLeast(speakerEmbeddingDim, 1, key("speaker_embedding_dim"));
  atLeast(upsampleInitialChannel, 1, key("upsample_initial_channel"));
  if (upsampleKernelSizes.size() != upsampleRates.size())
    refuse(key("upsample_kernel_sizes"), "must pair up with upsample_rates");
  if (resblockDilationSizes.size() != resblockKernelSizes.size())
    refuse(key("resblock_dilation_sizes"), "must pair up with resblock_kernel_sizes");
  if (!upsampleRates.empty() && resblockKernelSizes.empty())
    refuse(key("resblock_kernel_sizes"), "must hold a kernel size for the upsampling stages");
  // Every stage halves the width; 31 halvings leave nothing of any int width.
  if (upsampleRates.size() >= 31 ||
      (upsampleInitialChannel >> static_cast<int>(upsampleRates.size())) < 1)
    refuse(key("upsample_initial_channel"), "is halved below 1 by the upsampling stages");
  for (std::size_t i = 0; i < upsampleRates.size(); ++i) {
    atLeast(upsampleRates[i], 1, childPath(key("upsample_rates"), i));
    if (upsampleKernelSizes[i] < upsampleRates[i])
      refuse(childPath(key("upsample_kernel_sizes"), i), "must be at least its upsample rate");
  }
  for (std::size_t j = 0; j < resblockKernelSizes.size(); ++j) {
    atLeast(resblockKernelSizes[j], 1, childPath(key("resblock_kernel_sizes"), j));
    const std::string row = childPath(key("resblock_dilation_sizes"), j);
    for (std::size_t m = 0; m < resblockDilationSizes[j].size(); ++m) {
      const int d = resblockDilationSizes[j][m];
      atLeast(d, 1, childPath(row, m));
      fits(static_cast<std::int64_t>(resblockKernelSizes[j] - 1) * d, childPath(row, m));
    }
  }
}

IndexTTSConfig IndexTTSConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  IndexTTSConfig c;
  take(o, "model_type", "", c.modelType);
  if (const json* b = decoding::member(o, "bigvgan", ""))
    c.bigvgan = IndexTTSBigVGANConditioningConfig::decode(*b, "bigvgan");
  c.gpt = IndexTTSGPTConfig::decode(decoding::requiredObject(o, "gpt", ""), "gpt");
  take(o, "tokenizer_name", "", c.tokenizerName);
  take(o, "sample_rate", "", c.sampleRate);
  return c;
}

IndexTTSConfig IndexTTSConfig::load(const std::filesystem::path& file) {
  IndexTTSConfig config;
  decodeJSONFile(file, [&](const json& document) { config = decode(document); });
  return config;
}

json IndexTTSConfig::encode() const {
  return {{"model_type", modelType},
          {"bigvgan", bigvgan.encode()},
          {"gpt", gpt.encode()},
          {"tokenizer_name", tokenizerName},
          {"sample_rate", sampleRate}};
}

void IndexTTSConfig::checkSizes() const {
  const auto& g = gpt;
  const auto key = [](std::string_view k) { return childPath("gpt", k); };
  atLeast(sampleRate, 1, "sample_rate");
  atLeast(g.modelDim, 1, key("model_dim"));
  atLeast(g.heads, 1, key("heads"));
  atLeast(g.layers, 1, key("layers"));
  if (g.modelDim % g.heads != 0) refuse(key("heads"), "must divide model_dim");
  atLeast(g.numberTextTokens, 1, key("number_text_tokens"));
  atLeast(g.numberMelCodes, 1, key("number_mel_codes"));
  atLeast(g.maxMelTokens, 0, key("max_mel_tokens"));
  atLeast(g.maxTextTokens, 0, key("max_text_tokens"));
  atLeast(g.maxConditioningInputs, 0, key("max_conditioning_inputs"));
  for (const auto& [name, id] :
       {std::pair{"start_mel_token", g.startMelToken}, std::pair{"stop_mel_token", g.stopMelToken}})
    if (id < 0 || id >= g.numberMelCodes)
      refuse(key(name), "must be a code below number_mel_codes");
  for (const auto& [name, id] : {std::pair{"start_text_token", g.startTextToken},
                                 std::pair{"stop_text_token", g.stopTextToken}})
    if (id < 0 || id > g.numberTextTokens)
      refuse(key(name), "must lie in 0 ... number_text_tokens");
  const std::int64_t D = g.modelDim;
  fits(std::int64_t{g.maxMelTokens} + g.maxConditioningInputs + 2, key("max_mel_tokens"));
  fits(std::int64_t{g.maxTextTokens} + 2, key("max_text_tokens"));
  fits(std::int64_t{g.numberTextTokens} + 1, key("number_text_tokens"));
  fits(4 * D, key("model_dim"));
  atLeast(g.conditionNumLatent, 1, key("condition_num_latent"));

  const auto& c = g.conditionModule;
  const std::string cp = key("condition_module");
  const auto ckey = [&](std::string_view k) { return childPath(cp, k); };
  atLeast(c.inputSize, 1, ckey("input_size"));
  atLeast(c.outputSize, 1, ckey("output_size"));
  atLeast(c.attentionHeads, 1, ckey("attention_heads"));
  if (c.outputSize % c.attentionHeads != 0)
    refuse(ckey("attention_heads"), "must divide output_size");
  if (c.posEncLayerType == "rel_pos" && c.outputSize % 2 != 0)
    refuse(ckey("output_size"), "must be even with rel_pos");
  atLeast(c.numBlocks, 0, ckey("num_blocks"));
  atLeast(c.linearUnits, 1, ckey("linear_units"));
  atLeast(c.posEmbMaxLen, 0, ckey("pos_emb_max_len"));
  if (c.cnnModuleKernel < 1 || c.cnnModuleKernel % 2 == 0)
    refuse(ckey("cnn_module_kernel"), "must be odd and at least 1");
  fits(2 * std::int64_t{c.outputSize}, ckey("output_size"));
  // The subsampling's linear layer reads output_size times the remaining frequency bins.
  fits(std::int64_t{c.outputSize} * c.inputSize, ckey("input_size"));
  fits(std::int64_t{c.attentionHeads} * 64, ckey("attention_heads"));
  const std::int64_t inner = D * c.perceiverMult * 2 / 3;
  if (c.perceiverMult < 1 || inner < 1) refuse(ckey("perceiver_mult"), "gives no perceiver width");
  fits(D * c.perceiverMult * 2, ckey("perceiver_mult"));
}

IndexTTSError::IndexTTSError(Kind kind, std::string payload, const std::string& description)
    : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

IndexTTSError IndexTTSError::invalidRepositoryID(const std::string& id) {
  return {Kind::invalidRepositoryID, id, "Invalid IndexTTS repository ID: " + id};
}
IndexTTSError IndexTTSError::missingWeights(const std::filesystem::path& folder) {
  return {Kind::missingWeights, folder.string(),
          "No IndexTTS safetensors weights found in " + folder.string()};
}
IndexTTSError IndexTTSError::missingTokenizer(const std::filesystem::path& folder) {
  return {Kind::missingTokenizer, folder.string(),
          "No IndexTTS tokenizer.model found in " + folder.string()};
}
IndexTTSError IndexTTSError::invalidInput(const std::string& message) {
  return {Kind::invalidInput, message, "Invalid IndexTTS input: " + message};
}
IndexTTSError IndexTTSError::unsupportedFullPipeline(const std::string& message) {
  return {Kind::unsupportedFullPipeline, message, message};
}

void validateIndexTTSConfig(const IndexTTSConfig& config) {
  if (!config.gpt.useMelCodesAsInput)
    throw IndexTTSError::unsupportedFullPipeline(
        "IndexTTS supports only use_mel_codes_as_input=true.");
  if (config.gpt.conditionType != "conformer_perceiver")
    throw IndexTTSError::unsupportedFullPipeline(
        "IndexTTS supports only condition_type=conformer_perceiver.");
}

}  // namespace corvane
