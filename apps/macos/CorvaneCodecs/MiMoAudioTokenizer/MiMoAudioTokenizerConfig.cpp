#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizerConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;
using Int = std::int64_t;

template <class T>
void read(const json& o, const char* key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = std::move(*v);
}

void readList(const json& o, const char* key, std::vector<Int>& field) {
  if (auto v = decoding::optional<std::vector<int>>(o, key, "")) field.assign(v->begin(), v->end());
}

void rule(bool holds, const char* message) {
  if (!holds) throw MiMoAudioTokenizerError::invalidConfiguration(message);
}

// Widths, lengths and counts beyond these would make shape products overflow 32-bit axes.
constexpr Int kMaxSize = 1 << 16;
constexpr Int kMaxLayers = 1024;

bool small(Int v) { return v <= kMaxSize; }

bool evenHeads(Int width, Int heads) {
  return heads >= 1 && width % heads == 0 && (width / heads) % 2 == 0;
}

}  // namespace

std::vector<Int> MiMoAudioTokenizerConfig::defaultCodebookSizes() {
  std::vector<Int> sizes = {1024, 1024};
  sizes.insert(sizes.end(), 18, 128);
  return sizes;
}

MiMoAudioTokenizerConfig MiMoAudioTokenizerConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  MiMoAudioTokenizerConfig c;
  read(o, "model_type", c.modelType);
  read(o, "d_model", c.dModel);
  read(o, "n_mels", c.nMels);
  read(o, "sampling_rate", c.samplingRate);
  read(o, "nfft", c.nFFT);
  read(o, "hop_length", c.hopLength);
  read(o, "window_size", c.windowSize);
  read(o, "fmin", c.fMin);
  c.fMax = decoding::optional<float>(o, "fmax", "");
  read(o, "kernel_size", c.kernelSize);
  read(o, "stride_size", c.strideSize);
  read(o, "avg_pooler", c.avgPooler);
  read(o, "encoder_layers", c.encoderLayers);
  if (o.contains("encoder_skip_layer_id")) c.encoderSkipLayerID = decoding::optional<Int>(o, "encoder_skip_layer_id", "");
  read(o, "encoder_attention_heads", c.encoderAttentionHeads);
  read(o, "encoder_ffn_dim", c.encoderFFNDim);
  read(o, "encoder_causal", c.encoderCausal);
  readList(o, "encoder_attn_window_size", c.encoderAttentionWindow);
  read(o, "decoder_layers", c.decoderLayers);
  read(o, "decoder_attention_heads", c.decoderAttentionHeads);
  read(o, "decoder_ffn_dim", c.decoderFFNDim);
  read(o, "decoder_kernel_size", c.decoderKernelSize);
  read(o, "decoder_stride_size", c.decoderStrideSize);
  read(o, "decoder_causal", c.decoderCausal);
  readList(o, "decoder_attn_window_size", c.decoderAttentionWindow);
  read(o, "vocoder_dim", c.vocoderDim);
  read(o, "vocoder_intermediate_dim", c.vocoderIntermediateDim);
  read(o, "vocoder_num_layers", c.vocoderNumLayers);
  read(o, "vocoder_attention_heads", c.vocoderAttentionHeads);
  readList(o, "vocoder_attn_window_size", c.vocoderAttentionWindow);
  read(o, "vocoder_padding", c.vocoderPadding);
  read(o, "num_quantizers", c.numQuantizers);
  readList(o, "codebook_size", c.codebookSize);
  read(o, "rope_theta", c.ropeTheta);
  read(o, "rope_type", c.ropeType);
  read(o, "ln_type", c.normalization);
  read(o, "activation_function", c.activationFunction);
  read(o, "weights_format", c.weightsFormat);
  c.validate();
  return c;
}

json MiMoAudioTokenizerConfig::encode() const {
  json o = json::object();
  o["model_type"] = modelType;
  o["d_model"] = dModel;
  o["n_mels"] = nMels;
  o["sampling_rate"] = samplingRate;
  o["nfft"] = nFFT;
  o["hop_length"] = hopLength;
  o["window_size"] = windowSize;
  o["fmin"] = fMin;
  if (fMax) o["fmax"] = *fMax;
  o["kernel_size"] = kernelSize;
  o["stride_size"] = strideSize;
  o["avg_pooler"] = avgPooler;
  o["encoder_layers"] = encoderLayers;
  if (encoderSkipLayerID) o["encoder_skip_layer_id"] = *encoderSkipLayerID;
  o["encoder_attention_heads"] = encoderAttentionHeads;
  o["encoder_ffn_dim"] = encoderFFNDim;
  o["encoder_causal"] = encoderCausal;
  o["encoder_attn_window_size"] = encoderAttentionWindow;
  o["decoder_layers"] = decoderLayers;
  o["decoder_attention_heads"] = decoderAttentionHeads;
  o["decoder_ffn_dim"] = decoderFFNDim;
  o["decoder_kernel_size"] = decoderKernelSize;
  o["decoder_stride_size"] = decoderStrideSize;
  o["decoder_causal"] = decoderCausal;
  o["decoder_attn_window_size"] = decoderAttentionWindow;
  o["vocoder_dim"] = vocoderDim;
  o["vocoder_intermediate_dim"] = vocoderIntermediateDim;
  o["vocoder_num_layers"] = vocoderNumLayers;
  o["vocoder_attention_heads"] = vocoderAttentionHeads;
  o["vocoder_attn_window_size"] = vocoderAttentionWindow;
  o["vocoder_padding"] = vocoderPadding;
  o["num_quantizers"] = numQuantizers;
  o["codebook_size"] = codebookSize;
  o["rope_theta"] = ropeTheta;
  o["rope_type"] = ropeType;
  o["ln_type"] = normalization;
  o["activation_function"] = activationFunction;
  o["weights_format"] = weightsFormat;
  return o;
}

void MiMoAudioTokenizerConfig::validate() const {
  rule(samplingRate >= 1 && samplingRate <= (1 << 24) && nMels >= 1 && small(nMels) && nFFT >= 1 &&
           small(nFFT) && nFFT % 2 == 0,
       "sample rate, mel count, and even FFT size must be positive");
  rule(hopLength >= 1 && hopLength <= nFFT && hopLength % 2 == 0 && windowSize >= 2 && windowSize <= nFFT,
       "invalid STFT window/hop or same-padding geometry");
  rule(kernelSize >= 1 && strideSize >= 1 && avgPooler >= 1 && decoderKernelSize >= 1 && decoderStrideSize >= 1 &&
           small(kernelSize) && small(strideSize) && small(avgPooler) && small(decoderKernelSize) &&
           small(decoderStrideSize),
       "convolution sizes must be positive");
  rule(encoderLayers >= 0 && decoderLayers >= 0 && vocoderNumLayers >= 0 && encoderLayers <= kMaxLayers &&
           decoderLayers <= kMaxLayers && vocoderNumLayers <= kMaxLayers && encoderFFNDim >= 1 &&
           decoderFFNDim >= 1 && vocoderIntermediateDim >= 1 && small(encoderFFNDim) && small(decoderFFNDim) &&
           small(vocoderIntermediateDim),
       "invalid Transformer dimensions");
  bool codebooks = numQuantizers >= 1 && numQuantizers <= 1024 &&
                   static_cast<Int>(codebookSize.size()) == numQuantizers;
  for (Int size : codebookSize) codebooks = codebooks && size >= 1 && size <= (1 << 20);
  rule(codebooks, "codebook_size must specify every RVQ codebook");
  rule(ropeType == "default" && activationFunction == "gelu" && vocoderPadding == "same",
       "requires default RoPE, GELU, and same-padding ISTFT");
  rule(normalization == "LayerNorm" || normalization == "RMSNorm", "unsupported normalization");
  rule(weightsFormat == "pytorch" || weightsFormat == "mlx", "weights_format must be pytorch or mlx");
  const float top = fMax.value_or(static_cast<float>(samplingRate) / 2.0f);
  rule(std::isfinite(ropeTheta) && ropeTheta > 0 && std::isfinite(fMin) && fMin >= 0 && std::isfinite(top) &&
           fMin < top && top <= static_cast<float>(samplingRate) / 2.0f,
       "invalid RoPE base or mel frequency range");
  rule(dModel >= 1 && small(dModel) && evenHeads(dModel, encoderAttentionHeads) &&
           evenHeads(dModel, decoderAttentionHeads) && vocoderDim >= 1 && small(vocoderDim) &&
           evenHeads(vocoderDim, vocoderAttentionHeads),
       "attention dimensions must have an even head size");
  auto window = [](const std::vector<Int>& w) {
    return w.size() == 2 && w[0] >= -1 && w[1] >= -1 && w[0] <= kMaxSize * 16 && w[1] <= kMaxSize * 16;
  };
  rule(window(encoderAttentionWindow) && window(decoderAttentionWindow) && window(vocoderAttentionWindow),
       "attention windows require [left, right]");
}

MiMoAudioTokenizerError MiMoAudioTokenizerError::invalidConfiguration(const std::string& message) {
  return {Kind::invalidConfiguration, message, "Invalid MiMo tokenizer configuration: " + message};
}

MiMoAudioTokenizerError MiMoAudioTokenizerError::invalidInput(const std::string& message) {
  return {Kind::invalidInput, message, message};
}

MiMoAudioTokenizerError MiMoAudioTokenizerError::missingDirectory(const std::filesystem::path& folder) {
  return {Kind::missingDirectory, folder.string(), "MiMo tokenizer directory not found: " + folder.string()};
}

MiMoAudioTokenizerError MiMoAudioTokenizerError::missingWeights(const std::filesystem::path& folder) {
  return {Kind::missingWeights, folder.string(), "No MiMo tokenizer safetensors found in " + folder.string()};
}

}  // namespace corvane
