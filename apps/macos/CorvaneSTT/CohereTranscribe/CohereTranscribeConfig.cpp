#include "CorvaneSTT/CohereTranscribe/CohereTranscribeConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"

namespace corvane {

using decoding::childPath;
using decoding::rejectValue;
using decoding::required;
using decoding::requiredSize;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix, 1 GB in float32

int64_t strided(int64_t width) {
  return (width + 2 - 3) / 2 + 1;
}

}  // namespace

CohereTranscribeAudioEncoderConfig CohereTranscribeAudioEncoderConfig::decode(
    const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  CohereTranscribeAudioEncoderConfig c;
  c.dModel = requiredSize(o, "d_model", path, 8192);
  c.ffExpansionFactor = requiredSize(o, "ff_expansion_factor", path, 16);
  c.nHeads = requiredSize(o, "n_heads", path, 256);
  c.convKernelSize = requiredSize(o, "conv_kernel_size", path, 1023);
  c.nLayers = requiredSize(o, "n_layers", path, 256);
  c.posEmbMaxLen = requiredSize(o, "pos_emb_max_len", path, 1 << 20);
  c.subsamplingConvChannels = requiredSize(o, "subsampling_conv_channels", path, 4096);
  c.subsamplingFactor = requiredSize(o, "subsampling_factor", path, 256);
  c.featIn = requiredSize(o, "feat_in", path, 4096);
  if (c.dModel % 2 != 0) rejectValue(path, "d_model", "Expected an even width");
  if (c.dModel % c.nHeads != 0) rejectValue(path, "n_heads", "Expected a divisor of d_model");
  if (c.dModel * c.dModel * c.ffExpansionFactor > kElementLimit)
    rejectValue(path, "ff_expansion_factor", "The feed-forward layers would be too large");
  if ((2 * c.posEmbMaxLen - 1) * c.dModel > kElementLimit)
    rejectValue(path, "pos_emb_max_len", "The positional table would be too large");
  const int64_t left = strided(strided(strided(c.featIn)));
  if (c.featIn % c.subsamplingFactor != 0 || c.featIn / c.subsamplingFactor != left)
    rejectValue(path, "subsampling_factor",
                "Expected feat_in / subsampling_factor to be " + std::to_string(left) +
                    ", the width three stride-2 stages leave");
  if (c.subsamplingConvChannels * left * c.dModel > kElementLimit)
    rejectValue(path, "subsampling_conv_channels", "The subsampling projection would be too large");
  return c;
}

nlohmann::ordered_json CohereTranscribeAudioEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["d_model"] = dModel;
  j["ff_expansion_factor"] = ffExpansionFactor;
  j["n_heads"] = nHeads;
  j["conv_kernel_size"] = convKernelSize;
  j["n_layers"] = nLayers;
  j["pos_emb_max_len"] = posEmbMaxLen;
  j["subsampling_conv_channels"] = subsamplingConvChannels;
  j["subsampling_factor"] = subsamplingFactor;
  j["feat_in"] = featIn;
  return j;
}

CohereTranscribeTextDecoderConfig CohereTranscribeTextDecoderConfig::decode(
    const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  CohereTranscribeTextDecoderConfig c;
  c.hiddenSize = requiredSize(o, "hidden_size", path, 16384);
  c.innerSize = requiredSize(o, "inner_size", path, 65536);
  c.numAttentionHeads = requiredSize(o, "num_attention_heads", path, 256);
  c.numLayers = requiredSize(o, "num_layers", path, 256);
  c.maxSequenceLength = requiredSize(o, "max_sequence_length", path, 1 << 20);
  if (c.hiddenSize % 2 != 0) rejectValue(path, "hidden_size", "Expected an even width");
  if (c.hiddenSize % c.numAttentionHeads != 0)
    rejectValue(path, "num_attention_heads", "Expected a divisor of hidden_size");
  if (c.hiddenSize * c.innerSize > kElementLimit)
    rejectValue(path, "inner_size", "The feed-forward layers would be too large");
  if (c.hiddenSize * c.maxSequenceLength > kElementLimit)
    rejectValue(path, "max_sequence_length", "The positional table would be too large");
  // The prefill reads one table row per prompt position.
  if (c.maxSequenceLength < 9)
    rejectValue(path, "max_sequence_length", "Expected room for the nine prompt ids");
  return c;
}

nlohmann::ordered_json CohereTranscribeTextDecoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["inner_size"] = innerSize;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_layers"] = numLayers;
  j["max_sequence_length"] = maxSequenceLength;
  return j;
}

CohereTranscribeConfig::TransfDecoderWrapper CohereTranscribeConfig::TransfDecoderWrapper::decode(
    const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  const nlohmann::json* dict = decoding::member(o, "config_dict", path);
  if (!dict) required<bool>(o, "config_dict", path);  // throws keyNotFound or valueNotFound
  return TransfDecoderWrapper{
      CohereTranscribeTextDecoderConfig::decode(*dict, childPath(path, "config_dict"))};
}

nlohmann::ordered_json CohereTranscribeConfig::TransfDecoderWrapper::encode() const {
  nlohmann::ordered_json j;
  j["config_dict"] = configDict.encode();
  return j;
}

CohereTranscribeConfig CohereTranscribeConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  CohereTranscribeConfig c;
  c.modelType = required<std::string>(o, "model_type", "");
  if (decoding::member(o, "vocab_size", "")) {
    c.vocabSize = requiredSize(o, "vocab_size", "", int64_t{1} << 20);
  } else {
    const nlohmann::json* head = decoding::member(o, "head", "");
    if (!head) required<bool>(o, "head", "");
    decoding::expectObject(*head, "head");
    c.vocabSize = requiredSize(*head, "num_classes", "head", int64_t{1} << 20);
  }
  // Sample counts derive from the rate: below one sample a second no cut ever advances.
  c.sampleRate = requiredSize(o, "sample_rate", "", 1'000'000);
  c.maxAudioClipS = required<int64_t>(o, "max_audio_clip_s", "");
  const nlohmann::json* encoder = decoding::member(o, "encoder", "");
  if (!encoder) required<bool>(o, "encoder", "");
  c.encoder = CohereTranscribeAudioEncoderConfig::decode(*encoder, "encoder");
  const nlohmann::json* wrapper = decoding::member(o, "transf_decoder", "");
  if (!wrapper) required<bool>(o, "transf_decoder", "");
  c.transfDecoder = TransfDecoderWrapper::decode(*wrapper, "transf_decoder");
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization.reset();
  }
  for (const char* key : {"quantization", "quantization_config"}) {
    if (const nlohmann::json* q = decoding::member(o, key, "")) {
      c.quantization = BaseConfiguration::Quantization::decode(*q, key);
      break;
    }
  }
  if (c.vocabSize * c.decoder().hiddenSize > kElementLimit)
    rejectValue("", "vocab_size", "The embedding would be too large");
  return c;
}

}  // namespace corvane
