#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using nlohmann::json;

template <class T>
void take(const json& o, std::string_view key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = std::move(*v);
}

// A number past float's range would turn into infinity, which JSON cannot write back.
void take(const json& o, std::string_view key, const std::string& path, float& field) {
  const auto v = decoding::optional<double>(o, key, path);
  if (!v) return;
  if (!(std::abs(*v) <= static_cast<double>(std::numeric_limits<float>::max())))
    throw DecodingError(DecodingError::Kind::dataCorrupted, decoding::childPath(path, key),
                        "The number does not fit a 32-bit float");
  field = static_cast<float>(*v);
}

// Widths, counts and kernels stay far below the point where a product of two of them, or a
// frame count times one of them, could overflow.
constexpr long long kMaxSize = 1 << 16;

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

void sized(const std::string& key, long long value, long long least = 1,
           long long most = kMaxSize) {
  if (value < least || value > most)
    refuse("\"" + key + "\" is " + std::to_string(value) + "; it must lie in [" +
           std::to_string(least) + ", " + std::to_string(most) + "]");
}

void everySized(const std::string& key, const std::vector<int>& values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    sized(key + "[" + std::to_string(i) + "]", values[i]);
}

}  // namespace

Qwen3TTSTokenizerEncoderConfig Qwen3TTSTokenizerEncoderConfig::decode(const json& o,
                                                                      const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSTokenizerEncoderConfig c;
  take(o, "frame_rate", p, c.frameRate);
  take(o, "attention_bias", p, c.attentionBias);
  take(o, "attention_dropout", p, c.attentionDropout);
  take(o, "audio_channels", p, c.audioChannels);
  take(o, "codebook_dim", p, c.codebookDim);
  take(o, "codebook_size", p, c.codebookSize);
  take(o, "compress", p, c.compress);
  take(o, "dilation_growth_rate", p, c.dilationGrowthRate);
  take(o, "head_dim", p, c.headDim);
  take(o, "hidden_act", p, c.hiddenAct);
  take(o, "hidden_size", p, c.hiddenSize);
  take(o, "intermediate_size", p, c.intermediateSize);
  take(o, "kernel_size", p, c.kernelSize);
  take(o, "last_kernel_size", p, c.lastKernelSize);
  take(o, "layer_scale_initial_scale", p, c.layerScaleInitialScale);
  take(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  take(o, "norm_eps", p, c.normEps);
  take(o, "num_attention_heads", p, c.numAttentionHeads);
  take(o, "num_filters", p, c.numFilters);
  take(o, "num_hidden_layers", p, c.numHiddenLayers);
  take(o, "num_key_value_heads", p, c.numKeyValueHeads);
  take(o, "num_quantizers", p, c.numQuantizers);
  take(o, "num_residual_layers", p, c.numResidualLayers);
  take(o, "num_semantic_quantizers", p, c.numSemanticQuantizers);
  take(o, "residual_kernel_size", p, c.residualKernelSize);
  take(o, "rope_theta", p, c.ropeTheta);
  take(o, "sampling_rate", p, c.samplingRate);
  take(o, "sliding_window", p, c.slidingWindow);
  take(o, "upsampling_ratios", p, c.upsamplingRatios);
  take(o, "use_causal_conv", p, c.useCausalConv);
  take(o, "use_conv_shortcut", p, c.useConvShortcut);
  take(o, "vector_quantization_hidden_dimension", p, c.vectorQuantizationHiddenDimension);
  return c;
}

json Qwen3TTSTokenizerEncoderConfig::encode() const {
  json o = json::object();
  o["frame_rate"] = frameRate;
  o["attention_bias"] = attentionBias;
  o["attention_dropout"] = attentionDropout;
  o["audio_channels"] = audioChannels;
  o["codebook_dim"] = codebookDim;
  o["codebook_size"] = codebookSize;
  o["compress"] = compress;
  o["dilation_growth_rate"] = dilationGrowthRate;
  o["head_dim"] = headDim;
  o["hidden_act"] = hiddenAct;
  o["hidden_size"] = hiddenSize;
  o["intermediate_size"] = intermediateSize;
  o["kernel_size"] = kernelSize;
  o["last_kernel_size"] = lastKernelSize;
  o["layer_scale_initial_scale"] = layerScaleInitialScale;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["norm_eps"] = normEps;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_filters"] = numFilters;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["num_quantizers"] = numQuantizers;
  o["num_residual_layers"] = numResidualLayers;
  o["num_semantic_quantizers"] = numSemanticQuantizers;
  o["residual_kernel_size"] = residualKernelSize;
  o["rope_theta"] = ropeTheta;
  o["sampling_rate"] = samplingRate;
  o["sliding_window"] = slidingWindow;
  o["upsampling_ratios"] = upsamplingRatios;
  o["use_causal_conv"] = useCausalConv;
  o["use_conv_shortcut"] = useConvShortcut;
  o["vector_quantization_hidden_dimension"] = vectorQuantizationHiddenDimension;
  return o;
}

int Qwen3TTSTokenizerEncoderConfig::downsampleStride() const {
  double product = 1;
  for (int r : upsamplingRatios) product *= r;
  const double stride = static_cast<double>(samplingRate) / product / frameRate;
  if (!std::isfinite(stride) || stride >= static_cast<double>(kMaxSize))
    refuse("The encoder's stride " + std::to_string(samplingRate) + " / " +
           std::to_string(product) + " / " + std::to_string(frameRate) +
           " (\"sampling_rate\" / prod(\"upsampling_ratios\") / \"frame_rate\") is not a usable "
           "integer");
  return stride < 2 ? 1 : static_cast<int>(stride);
}

void Qwen3TTSTokenizerEncoderConfig::validate() const {
  sized("encoder_config.audio_channels", audioChannels);
  sized("encoder_config.codebook_dim", codebookDim);
  sized("encoder_config.codebook_size", codebookSize, 1, 1 << 20);
  sized("encoder_config.compress", compress);
  sized("encoder_config.dilation_growth_rate", dilationGrowthRate, 1, 64);
  sized("encoder_config.hidden_size", hiddenSize);
  sized("encoder_config.intermediate_size", intermediateSize);
  sized("encoder_config.kernel_size", kernelSize, 1, 1024);
  sized("encoder_config.last_kernel_size", lastKernelSize, 1, 1024);
  sized("encoder_config.residual_kernel_size", residualKernelSize, 1, 1024);
  sized("encoder_config.num_filters", numFilters);
  sized("encoder_config.num_hidden_layers", numHiddenLayers, 0, 1024);
  sized("encoder_config.num_residual_layers", numResidualLayers, 0, 64);
  sized("encoder_config.num_quantizers", numQuantizers, 1, 1024);
  sized("encoder_config.num_semantic_quantizers", numSemanticQuantizers, 1, numQuantizers);
  sized("encoder_config.sampling_rate", samplingRate, 1, 1 << 22);
  sized("encoder_config.sliding_window", slidingWindow, 1, std::numeric_limits<int>::max());
  sized("encoder_config.max_position_embeddings", maxPositionEmbeddings, 1,
        std::numeric_limits<int>::max());
  sized("encoder_config.upsampling_ratios (entries)", static_cast<long long>(upsamplingRatios.size()),
        0, 16);
  everySized("encoder_config.upsampling_ratios", upsamplingRatios);
  // The SEANet stages double the filters once per ratio.
  if ((static_cast<long long>(numFilters) << upsamplingRatios.size()) > kMaxSize)
    refuse("\"encoder_config.num_filters\" " + std::to_string(numFilters) + " doubled over " +
           std::to_string(upsamplingRatios.size()) + " stages exceeds " + std::to_string(kMaxSize));
  sized("encoder_config.num_attention_heads", numAttentionHeads);
  if (numKeyValueHeads == 0)
    refuse("\"encoder_config.num_key_value_heads\" is 0; it must be at least 1");
  if (numKeyValueHeads != numAttentionHeads)
    refuse("The encoder transformer repeats no key-value heads: \"num_key_value_heads\" is " +
           std::to_string(numKeyValueHeads) + " while \"num_attention_heads\" is " +
           std::to_string(numAttentionHeads));
  if (hiddenSize % numAttentionHeads != 0 || (hiddenSize / numAttentionHeads) % 2 != 0)
    refuse("\"encoder_config.hidden_size\" " + std::to_string(hiddenSize) +
           " must split into " + std::to_string(numAttentionHeads) + " heads of even width");
  if (!std::isfinite(frameRate) || frameRate <= 0)
    refuse("\"encoder_config.frame_rate\" must be finite and positive");
  if (!std::isfinite(ropeTheta) || ropeTheta < 1 || ropeTheta > 2e9f)
    refuse("\"encoder_config.rope_theta\" must lie in [1, 2e9]");
  if (!std::isfinite(layerScaleInitialScale))
    refuse("\"encoder_config.layer_scale_initial_scale\" must be finite");
  (void)downsampleStride();
}

Qwen3TTSTokenizerDecoderConfig Qwen3TTSTokenizerDecoderConfig::decode(const json& o,
                                                                      const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSTokenizerDecoderConfig c;
  take(o, "attention_bias", p, c.attentionBias);
  take(o, "attention_dropout", p, c.attentionDropout);
  take(o, "latent_dim", p, c.latentDim);
  take(o, "codebook_dim", p, c.codebookDim);
  take(o, "codebook_size", p, c.codebookSize);
  take(o, "decoder_dim", p, c.decoderDim);
  take(o, "hidden_act", p, c.hiddenAct);
  take(o, "hidden_size", p, c.hiddenSize);
  take(o, "intermediate_size", p, c.intermediateSize);
  take(o, "layer_scale_initial_scale", p, c.layerScaleInitialScale);
  take(o, "max_position_embeddings", p, c.maxPositionEmbeddings);
  take(o, "head_dim", p, c.headDim);
  take(o, "num_attention_heads", p, c.numAttentionHeads);
  take(o, "num_hidden_layers", p, c.numHiddenLayers);
  take(o, "num_key_value_heads", p, c.numKeyValueHeads);
  take(o, "num_quantizers", p, c.numQuantizers);
  take(o, "num_semantic_quantizers", p, c.numSemanticQuantizers);
  take(o, "rms_norm_eps", p, c.rmsNormEps);
  take(o, "rope_theta", p, c.ropeTheta);
  take(o, "semantic_codebook_size", p, c.semanticCodebookSize);
  take(o, "sliding_window", p, c.slidingWindow);
  take(o, "upsample_rates", p, c.upsampleRates);
  take(o, "upsampling_ratios", p, c.upsamplingRatios);
  take(o, "vector_quantization_hidden_dimension", p, c.vectorQuantizationHiddenDimension);
  return c;
}

json Qwen3TTSTokenizerDecoderConfig::encode() const {
  json o = json::object();
  o["attention_bias"] = attentionBias;
  o["attention_dropout"] = attentionDropout;
  o["latent_dim"] = latentDim;
  o["codebook_dim"] = codebookDim;
  o["codebook_size"] = codebookSize;
  o["decoder_dim"] = decoderDim;
  o["hidden_act"] = hiddenAct;
  o["hidden_size"] = hiddenSize;
  o["intermediate_size"] = intermediateSize;
  o["layer_scale_initial_scale"] = layerScaleInitialScale;
  o["max_position_embeddings"] = maxPositionEmbeddings;
  o["head_dim"] = headDim;
  o["num_attention_heads"] = numAttentionHeads;
  o["num_hidden_layers"] = numHiddenLayers;
  o["num_key_value_heads"] = numKeyValueHeads;
  o["num_quantizers"] = numQuantizers;
  o["num_semantic_quantizers"] = numSemanticQuantizers;
  o["rms_norm_eps"] = rmsNormEps;
  o["rope_theta"] = ropeTheta;
  o["semantic_codebook_size"] = semanticCodebookSize;
  o["sliding_window"] = slidingWindow;
  o["upsample_rates"] = upsampleRates;
  o["upsampling_ratios"] = upsamplingRatios;
  o["vector_quantization_hidden_dimension"] = vectorQuantizationHiddenDimension;
  return o;
}

long long Qwen3TTSTokenizerDecoderConfig::totalUpsample() const {
  long long total = 1;
  for (int r : upsampleRates) total *= r;
  for (int r : upsamplingRatios) total *= r;
  return total;
}

void Qwen3TTSTokenizerDecoderConfig::validate() const {
  sized("decoder_config.latent_dim", latentDim);
  sized("decoder_config.codebook_dim", codebookDim, 2);
  if (codebookDim % 2 != 0)
    refuse("\"decoder_config.codebook_dim\" " + std::to_string(codebookDim) +
           " must be even: each quantizer half works at half of it");
  sized("decoder_config.codebook_size", codebookSize, 1, 1 << 20);
  sized("decoder_config.decoder_dim", decoderDim);
  sized("decoder_config.hidden_size", hiddenSize);
  sized("decoder_config.intermediate_size", intermediateSize);
  sized("decoder_config.head_dim", headDim, 2);
  if (headDim % 2 != 0)
    refuse("\"decoder_config.head_dim\" " + std::to_string(headDim) + " must be even");
  sized("decoder_config.num_attention_heads", numAttentionHeads, 1, 1024);
  sized("decoder_config.num_key_value_heads", numKeyValueHeads, 1, 1024);
  if (numAttentionHeads % numKeyValueHeads != 0)
    refuse("\"decoder_config.num_key_value_heads\" " + std::to_string(numKeyValueHeads) +
           " must divide \"num_attention_heads\" " + std::to_string(numAttentionHeads));
  if (static_cast<long long>(numAttentionHeads) * headDim > kMaxSize)
    refuse("\"decoder_config.num_attention_heads\" times \"head_dim\" exceeds " +
           std::to_string(kMaxSize));
  sized("decoder_config.num_hidden_layers", numHiddenLayers, 0, 1024);
  sized("decoder_config.num_quantizers", numQuantizers, 1, 1024);
  sized("decoder_config.num_semantic_quantizers", numSemanticQuantizers, 1, numQuantizers);
  if (!std::isfinite(rmsNormEps) || rmsNormEps < 0)
    refuse("\"decoder_config.rms_norm_eps\" must be finite and not negative");
  if (!std::isfinite(ropeTheta) || ropeTheta <= 0)
    refuse("\"decoder_config.rope_theta\" must be finite and positive");
  if (!std::isfinite(layerScaleInitialScale))
    refuse("\"decoder_config.layer_scale_initial_scale\" must be finite");
  sized("decoder_config.upsample_rates (entries)", static_cast<long long>(upsampleRates.size()), 1,
        63);
  if ((decoderDim >> upsampleRates.size()) < 1)
    refuse("\"decoder_config.decoder_dim\" " + std::to_string(decoderDim) + " halved over " +
           std::to_string(upsampleRates.size()) + " decoder blocks leaves no channel");
  everySized("decoder_config.upsample_rates", upsampleRates);
  sized("decoder_config.upsampling_ratios (entries)",
        static_cast<long long>(upsamplingRatios.size()), 0, 63);
  everySized("decoder_config.upsampling_ratios", upsamplingRatios);
  long long total = 1;
  for (int r : upsampleRates) total *= r, sized("samples per code frame", total, 1, 1 << 20);
  for (int r : upsamplingRatios) total *= r, sized("samples per code frame", total, 1, 1 << 20);
}

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::decode(const json& o, const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSTokenizerConfig c;
  if (const json* e = decoding::member(o, "encoder_config", p))
    c.encoderConfig = Qwen3TTSTokenizerEncoderConfig::decode(
        *e, decoding::childPath(p, std::string_view("encoder_config")));
  if (const json* d = decoding::member(o, "decoder_config", p))
    c.decoderConfig = Qwen3TTSTokenizerDecoderConfig::decode(
        *d, decoding::childPath(p, std::string_view("decoder_config")));
  take(o, "encoder_valid_num_quantizers", p, c.encoderValidNumQuantizers);
  take(o, "input_sample_rate", p, c.inputSampleRate);
  take(o, "output_sample_rate", p, c.outputSampleRate);
  take(o, "decode_upsample_rate", p, c.decodeUpsampleRate);
  take(o, "encode_downsample_rate", p, c.encodeDownsampleRate);
  return c;
}

json Qwen3TTSTokenizerConfig::encode() const {
  json o = json::object();
  if (encoderConfig) o["encoder_config"] = encoderConfig->encode();
  if (decoderConfig) o["decoder_config"] = decoderConfig->encode();
  o["encoder_valid_num_quantizers"] = encoderValidNumQuantizers;
  o["input_sample_rate"] = inputSampleRate;
  o["output_sample_rate"] = outputSampleRate;
  o["decode_upsample_rate"] = decodeUpsampleRate;
  o["encode_downsample_rate"] = encodeDownsampleRate;
  return o;
}

Qwen3TTSTokenizerDecoderConfig Qwen3TTSTokenizerConfig::decoderOrDefault() const {
  return decoderConfig ? *decoderConfig : Qwen3TTSTokenizerDecoderConfig::decode(json::object());
}

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::loadFolder(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "config.json";
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    std::cout << "Warning: speech_tokenizer/config.json not found, using defaults" << std::endl;
    return decode(json::object());
  }
  Qwen3TTSTokenizerConfig config;
  decodeJSONFile(file, [&](const json& document) { config = decode(document); });
  return config;
}

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::load(const std::filesystem::path& modelFolder) {
  return loadFolder(modelFolder / "speech_tokenizer");
}

Qwen3TTSSpeakerEncoderConfig Qwen3TTSSpeakerEncoderConfig::decode(const json& o,
                                                                  const std::string& p) {
  decoding::expectObject(o, p);
  Qwen3TTSSpeakerEncoderConfig c;
  take(o, "mel_dim", p, c.melDim);
  take(o, "enc_dim", p, c.encDim);
  take(o, "enc_channels", p, c.encChannels);
  take(o, "enc_kernel_sizes", p, c.encKernelSizes);
  take(o, "enc_dilations", p, c.encDilations);
  take(o, "enc_attention_channels", p, c.encAttentionChannels);
  take(o, "enc_res2net_scale", p, c.encRes2netScale);
  take(o, "enc_se_channels", p, c.encSeChannels);
  take(o, "sample_rate", p, c.sampleRate);
  return c;
}

json Qwen3TTSSpeakerEncoderConfig::encode() const {
  json o = json::object();
  o["mel_dim"] = melDim;
  o["enc_dim"] = encDim;
  o["enc_channels"] = encChannels;
  o["enc_kernel_sizes"] = encKernelSizes;
  o["enc_dilations"] = encDilations;
  o["enc_attention_channels"] = encAttentionChannels;
  o["enc_res2net_scale"] = encRes2netScale;
  o["enc_se_channels"] = encSeChannels;
  o["sample_rate"] = sampleRate;
  return o;
}

void Qwen3TTSSpeakerEncoderConfig::validate() const {
  sized("speaker_encoder_config.mel_dim", melDim);
  sized("speaker_encoder_config.enc_dim", encDim);
  sized("speaker_encoder_config.enc_attention_channels", encAttentionChannels);
  sized("speaker_encoder_config.enc_se_channels", encSeChannels);
  sized("speaker_encoder_config.sample_rate", sampleRate, 1, 1 << 22);
  const long long n = static_cast<long long>(encChannels.size());
  sized("speaker_encoder_config.enc_channels (entries)", n, 1, 64);
  everySized("speaker_encoder_config.enc_channels", encChannels);
  // Blocks 0 ... n - 2 take an entry each; the aggregation takes the last entry present.
  const long long needed = n > 1 ? n - 1 : 1;
  sized("speaker_encoder_config.enc_kernel_sizes (entries)",
        static_cast<long long>(encKernelSizes.size()), needed, 64);
  sized("speaker_encoder_config.enc_dilations (entries)",
        static_cast<long long>(encDilations.size()), needed, 64);
  for (std::size_t i = 0; i < encKernelSizes.size(); ++i)
    sized("speaker_encoder_config.enc_kernel_sizes[" + std::to_string(i) + "]", encKernelSizes[i],
          1, 1024);
  for (std::size_t i = 0; i < encDilations.size(); ++i)
    sized("speaker_encoder_config.enc_dilations[" + std::to_string(i) + "]", encDilations[i], 1,
          1024);
  if (n >= 3) {
    sized("speaker_encoder_config.enc_res2net_scale", encRes2netScale, 1, 1024);
    long long sum = 0;
    for (long long i = 1; i <= n - 2; ++i) {
      if (encChannels[i] % encRes2netScale != 0)
        refuse("\"speaker_encoder_config.enc_res2net_scale\" " + std::to_string(encRes2netScale) +
               " must divide enc_channels[" + std::to_string(i) + "] " +
               std::to_string(encChannels[i]));
      if (encChannels[i] != encChannels[i - 1])
        refuse("The SE-Res2Net block " + std::to_string(i) + " adds its input back: enc_channels[" +
               std::to_string(i - 1) + "] " + std::to_string(encChannels[i - 1]) +
               " must equal enc_channels[" + std::to_string(i) + "] " +
               std::to_string(encChannels[i]));
      sum += encChannels[i];
    }
    if (sum != encChannels[n - 1])
      refuse("enc_channels[1 ... " + std::to_string(n - 2) + "] add up to " + std::to_string(sum) +
             ", not to the aggregation's width enc_channels[" + std::to_string(n - 1) + "] " +
             std::to_string(encChannels[n - 1]));
  } else if (n == 2 && encChannels[0] != encChannels[1]) {
    refuse("Without SE-Res2Net blocks the aggregation reads the first block: enc_channels[0] " +
           std::to_string(encChannels[0]) + " must equal enc_channels[1] " +
           std::to_string(encChannels[1]));
  } else if (encRes2netScale < 1) {
    sized("speaker_encoder_config.enc_res2net_scale", encRes2netScale, 1, 1024);
  }
}

}  // namespace corvane
