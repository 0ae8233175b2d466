#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizerConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;
using Int = std::int64_t;

// Large enough for every published shape, small enough that no product of two sizes overflows.
constexpr Int kMaxWidth = 1 << 16;

template <class T>
void read(const json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

void readList(const json& o, const char* key, const std::string& path, std::vector<Int>& field) {
  if (auto v = decoding::optional<std::vector<int>>(o, key, path)) field.assign(v->begin(), v->end());
}

void requireRange(Int value, Int low, Int high, const char* field) {
  if (value < low || value > high) {
    throw HiggsAudioTokenizerError::invalidInput(std::string("Higgs semantic ") + field +
                                                 " must be between " + std::to_string(low) +
                                                 " and " + std::to_string(high) + ", not " +
                                                 std::to_string(value));
  }
}

}  // namespace

HiggsAudioSemanticConfig HiggsAudioSemanticConfig::decode(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  HiggsAudioSemanticConfig c;
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "intermediate_size", path, c.intermediateSize);
  readList(o, "conv_dim", path, c.convDim);
  readList(o, "conv_kernel", path, c.convKernel);
  readList(o, "conv_stride", path, c.convStride);
  read(o, "kernel_size", path, c.kernelSize);
  return c;
}

json HiggsAudioSemanticConfig::encode() const {
  json o = json::object();
  o["hidden_size"] = hiddenSize;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_attention_heads"] = numAttentionHeads;
  o["intermediate_size"] = intermediateSize;
  o["conv_dim"] = convDim;
  o["conv_kernel"] = convKernel;
  o["conv_stride"] = convStride;
  o["kernel_size"] = kernelSize;
  return o;
}

void HiggsAudioSemanticConfig::validate() const {
  requireRange(hiddenSize, 16, kMaxWidth, "hidden_size");
  requireRange(numHiddenLayers, 0, 1024, "num_hidden_layers");
  requireRange(numAttentionHeads, 1, hiddenSize, "num_attention_heads");
  requireRange(intermediateSize, 1, kMaxWidth, "intermediate_size");
  requireRange(kernelSize, 1, 1024, "kernel_size");
  requireRange(static_cast<Int>(convDim.size()), 0, 64, "conv_dim length");
  if (convKernel.size() < convDim.size() || convStride.size() < convDim.size()) {
    throw HiggsAudioTokenizerError::invalidInput(
        "Higgs semantic conv_kernel and conv_stride need an entry for every conv_dim entry");
  }
  for (size_t i = 0; i < convDim.size(); ++i) {
    requireRange(convDim[i], 1, kMaxWidth, "conv_dim entry");
    requireRange(convKernel[i], 1, 4096, "conv_kernel entry");
    requireRange(convStride[i], 1, 4096, "conv_stride entry");
  }
  if (hiddenSize % numAttentionHeads != 0 || hiddenSize % 16 != 0) {
    throw HiggsAudioTokenizerError::invalidInput(
        "Higgs semantic hidden_size " + std::to_string(hiddenSize) +
        " must be a multiple of num_attention_heads and of 16");
  }
}

HiggsAudioTokenizerConfig::HiggsAudioTokenizerConfig(
    std::string modelType_, Int sampleRate_, Int codebookSize_, Int codebookDim_,
    Int downsampleFactor_, Int dacSampleRate_, Int dacNumCodebooks_,
    std::vector<Int> dacEncoderRatios_, Int dacEncoderHidden_, Int dacDecoderHidden_)
    : modelType(std::move(modelType_)),
      sampleRate(sampleRate_),
      codebookSize(codebookSize_),
      codebookDim(codebookDim_),
      downsampleFactor(downsampleFactor_),
      dacSampleRate(dacSampleRate_),
      dacNumCodebooks(dacNumCodebooks_),
      dacEncoderRatios(std::move(dacEncoderRatios_)),
      dacEncoderHidden(dacEncoderHidden_),
      dacDecoderHidden(dacDecoderHidden_) {}

HiggsAudioTokenizerConfig HiggsAudioTokenizerConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  HiggsAudioTokenizerConfig c;
  read(o, "model_type", "", c.modelType);
  read(o, "sample_rate", "", c.sampleRate);
  read(o, "codebook_size", "", c.codebookSize);
  read(o, "codebook_dim", "", c.codebookDim);
  read(o, "downsample_factor", "", c.downsampleFactor);
  read(o, "dac_sample_rate", "", c.dacSampleRate);
  read(o, "dac_num_codebooks", "", c.dacNumCodebooks);
  readList(o, "dac_encoder_ratios", "", c.dacEncoderRatios);
  read(o, "dac_encoder_hidden", "", c.dacEncoderHidden);
  read(o, "dac_decoder_hidden", "", c.dacDecoderHidden);
  if (const json* semantic = decoding::member(o, "semantic_model_config", "")) {
    c.semanticModelConfig = HiggsAudioSemanticConfig::decode(*semantic, "semantic_model_config");
  }
  read(o, "semantic_sample_rate", "", c.semanticSampleRate);
  return c;
}

json HiggsAudioTokenizerConfig::encode() const {
  json o = json::object();
  o["model_type"] = modelType;
  o["sample_rate"] = sampleRate;
  o["codebook_size"] = codebookSize;
  o["codebook_dim"] = codebookDim;
  o["downsample_factor"] = downsampleFactor;
  o["dac_sample_rate"] = dacSampleRate;
  o["dac_num_codebooks"] = dacNumCodebooks;
  o["dac_encoder_ratios"] = dacEncoderRatios;
  o["dac_encoder_hidden"] = dacEncoderHidden;
  o["dac_decoder_hidden"] = dacDecoderHidden;
  if (semanticModelConfig) o["semantic_model_config"] = semanticModelConfig->encode();
  o["semantic_sample_rate"] = semanticSampleRate;
  return o;
}

HiggsAudioTokenizerError HiggsAudioTokenizerError::missingConfig(const std::filesystem::path& file) {
  return {Kind::missingConfig, file, "Missing Higgs audio tokenizer config at " + file.string()};
}

HiggsAudioTokenizerError HiggsAudioTokenizerError::missingWeights(const std::filesystem::path& file) {
  return {Kind::missingWeights, file, "Missing Higgs audio tokenizer weights at " + file.string()};
}

HiggsAudioTokenizerError HiggsAudioTokenizerError::invalidInput(const std::string& message) {
  return {Kind::invalidInput, {}, message};
}

}  // namespace corvane
