#include "CorvaneTTS/Chatterbox/ChatterboxConfiguration.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using decoding::childPath;
using std::int64_t;

template <class T>
T req(const json& o, std::string_view key, const std::string& path) {
  return decoding::required<T>(o, key, path);
}

template <class T>
std::optional<T> opt(const json& o, std::string_view key, const std::string& path) {
  return decoding::optional<T>(o, key, path);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, why);
}

void positive(int64_t v, const std::string& path, std::string_view key) {
  if (v <= 0) refuse(childPath(path, key), "must be positive, got " + std::to_string(v));
}

void inside(int64_t id, int64_t size, const std::string& path, std::string_view key) {
  if (id < 0 || id >= size)
    refuse(childPath(path, key), "token " + std::to_string(id) + " outside a vocabulary of " +
                                     std::to_string(size));
}

T3Configuration decodeT3(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  T3Configuration t;
  t.textTokensDictSize = req<int64_t>(o, "text_tokens_dict_size", path);
  t.startTextToken = req<int64_t>(o, "start_text_token", path);
  t.stopTextToken = req<int64_t>(o, "stop_text_token", path);
  t.maxTextTokens = req<int64_t>(o, "max_text_tokens", path);
  t.speechTokensDictSize = req<int64_t>(o, "speech_tokens_dict_size", path);
  t.startSpeechToken = req<int64_t>(o, "start_speech_token", path);
  t.stopSpeechToken = req<int64_t>(o, "stop_speech_token", path);
  t.maxSpeechTokens = req<int64_t>(o, "max_speech_tokens", path);
  t.llamaConfigName = req<std::string>(o, "llama_config_name", path);
  t.inputPosEmb = opt<std::string>(o, "input_pos_emb", path);
  t.speechCondPromptLen = req<int64_t>(o, "speech_cond_prompt_len", path);
  t.encoderType = req<std::string>(o, "encoder_type", path);
  t.speakerEmbedSize = req<int64_t>(o, "speaker_embed_size", path);
  t.usePerceiverResampler = req<bool>(o, "use_perceiver_resampler", path);
  t.emotionAdv = req<bool>(o, "emotion_adv", path);
  // Tables are built from these sizes; the position tables add their framing rows.
  positive(t.textTokensDictSize, path, "text_tokens_dict_size");
  positive(t.speechTokensDictSize, path, "speech_tokens_dict_size");
  positive(t.speakerEmbedSize, path, "speaker_embed_size");
  positive(t.speechCondPromptLen, path, "speech_cond_prompt_len");
  positive(t.maxTextTokens, path, "max_text_tokens");
  positive(t.maxSpeechTokens, path, "max_speech_tokens");
  constexpr int64_t kTableLimit = int64_t{1} << 31;
  if (t.maxTextTokens > kTableLimit) refuse(childPath(path, "max_text_tokens"), "too large");
  if (t.maxSpeechTokens > kTableLimit) refuse(childPath(path, "max_speech_tokens"), "too large");
  if (t.textTokensDictSize > kTableLimit)
    refuse(childPath(path, "text_tokens_dict_size"), "too large");
  if (t.speechTokensDictSize > kTableLimit)
    refuse(childPath(path, "speech_tokens_dict_size"), "too large");
  inside(t.startTextToken, t.textTokensDictSize, path, "start_text_token");
  inside(t.stopTextToken, t.textTokensDictSize, path, "stop_text_token");
  inside(t.startSpeechToken, t.speechTokensDictSize, path, "start_speech_token");
  inside(t.stopSpeechToken, t.speechTokensDictSize, path, "stop_speech_token");
  return t;
}

ordered_json encodeT3(const T3Configuration& t) {
  ordered_json o;
  o["text_tokens_dict_size"] = t.textTokensDictSize;
  o["start_text_token"] = t.startTextToken;
  o["stop_text_token"] = t.stopTextToken;
  o["max_text_tokens"] = t.maxTextTokens;
  o["speech_tokens_dict_size"] = t.speechTokensDictSize;
  o["start_speech_token"] = t.startSpeechToken;
  o["stop_speech_token"] = t.stopSpeechToken;
  o["max_speech_tokens"] = t.maxSpeechTokens;
  o["llama_config_name"] = t.llamaConfigName;
  if (t.inputPosEmb) o["input_pos_emb"] = *t.inputPosEmb;
  o["speech_cond_prompt_len"] = t.speechCondPromptLen;
  o["encoder_type"] = t.encoderType;
  o["speaker_embed_size"] = t.speakerEmbedSize;
  o["use_perceiver_resampler"] = t.usePerceiverResampler;
  o["emotion_adv"] = t.emotionAdv;
  return o;
}

GPT2BackboneConfig decodeGPT2(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  GPT2BackboneConfig g;
  g.activationFunction = req<std::string>(o, "activation_function", path);
  g.nCtx = req<int64_t>(o, "n_ctx", path);
  g.hiddenSize = req<int64_t>(o, "hidden_size", path);
  g.nHead = req<int64_t>(o, "n_head", path);
  g.nLayer = req<int64_t>(o, "n_layer", path);
  g.vocabSize = req<int64_t>(o, "vocab_size", path);
  g.layerNormEpsilon = req<float>(o, "layer_norm_epsilon", path);
  positive(g.nCtx, path, "n_ctx");
  positive(g.hiddenSize, path, "hidden_size");
  positive(g.nHead, path, "n_head");
  positive(g.nLayer, path, "n_layer");
  positive(g.vocabSize, path, "vocab_size");
  if (g.hiddenSize > std::numeric_limits<int64_t>::max() / 4)
    refuse(childPath(path, "hidden_size"), "4 x hidden_size overflows");
  if (g.hiddenSize % g.nHead != 0)
    refuse(childPath(path, "n_head"), "must divide hidden_size " + std::to_string(g.hiddenSize));
  constexpr int64_t kTableLimit = int64_t{1} << 31;
  if (g.nCtx > kTableLimit || g.hiddenSize > kTableLimit || g.vocabSize > kTableLimit ||
      g.nLayer > 4096)
    refuse(path, "backbone sizes too large");
  return g;
}

ordered_json encodeGPT2(const GPT2BackboneConfig& g) {
  ordered_json o;
  o["activation_function"] = g.activationFunction;
  o["n_ctx"] = g.nCtx;
  o["hidden_size"] = g.hiddenSize;
  o["n_head"] = g.nHead;
  o["n_layer"] = g.nLayer;
  o["vocab_size"] = g.vocabSize;
  o["layer_norm_epsilon"] = g.layerNormEpsilon;
  return o;
}

// The product of seconds and a rate, refused when it leaves 64 bits or is not positive.
int64_t lengthOf(int64_t seconds, int64_t rate, const std::string& key) {
  int64_t out = 0;
  if (__builtin_mul_overflow(seconds, rate, &out)) refuse(key, "seconds times rate overflows");
  return out;
}

}  // namespace

const LlamaBackboneConfig& LlamaBackboneConfig::llama520M() {
  static const LlamaBackboneConfig c = [] {
    LlamaBackboneConfig l;
    l.modelType = "llama";
    l.vocabSize = 4000;
    l.hiddenSize = 1024;
    l.numHiddenLayers = 30;
    l.intermediateSize = 4096;
    l.numAttentionHeads = 16;
    l.numKeyValueHeads = 16;
    l.headDim = 64;
    l.maxPositionEmbeddings = 131072;
    l.rmsNormEps = 1e-5f;
    l.ropeTheta = 500000.0f;
    l.ropeScaling = RopeScaling{};
    return l;
  }();
  return c;
}

const GPT2BackboneConfig& GPT2BackboneConfig::medium() {
  static const GPT2BackboneConfig c{"gelu_new", 8196, 1024, 16, 24, 50276, 1e-5f};
  return c;
}

const T3Configuration& T3Configuration::englishOnly() {
  static const T3Configuration c{704,  255,  0,   2048,           8194,      6561, 6562, 4096,
                                 "Llama_520M", "learned", 150, "voice_encoder", 256, true, true};
  return c;
}

const T3Configuration& T3Configuration::multilingual() {
  static const T3Configuration c = [] {
    T3Configuration t = englishOnly();
    t.textTokensDictSize = 2454;
    return t;
  }();
  return c;
}

const T3Configuration& T3Configuration::turbo() {
  static const T3Configuration c{50276, 255, 0,   2048,         6563,          6561, 6562, 4096,
                                 "GPT2_medium", std::nullopt, 375, "voice_encoder", 256, false,
                                 false};
  return c;
}

const VoiceEncoderConfiguration& VoiceEncoderConfiguration::defaultConfiguration() {
  static const VoiceEncoderConfiguration c{};
  return c;
}

VoiceEncoderConfiguration VoiceEncoderConfiguration::decode(std::string_view text) {
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded()) refuse("", "not JSON");
  const std::string p;
  VoiceEncoderConfiguration v;
  v.numMels = req<int64_t>(o, "num_mels", p);
  v.sampleRate = req<int64_t>(o, "sample_rate", p);
  v.speakerEmbedSize = req<int64_t>(o, "speaker_embed_size", p);
  v.veHiddenSize = req<int64_t>(o, "ve_hidden_size", p);
  v.nFft = req<int64_t>(o, "n_fft", p);
  v.hopSize = req<int64_t>(o, "hop_size", p);
  v.winSize = req<int64_t>(o, "win_size", p);
  v.fmax = req<int64_t>(o, "fmax", p);
  v.fmin = req<int64_t>(o, "fmin", p);
  v.preemphasis = req<float>(o, "preemphasis", p);
  v.melPower = req<float>(o, "mel_power", p);
  v.melType = req<std::string>(o, "mel_type", p);
  v.normalizedMels = req<bool>(o, "normalized_mels", p);
  v.vePartialFrames = req<int64_t>(o, "ve_partial_frames", p);
  v.veFinalRelu = req<bool>(o, "ve_final_relu", p);
  v.stftMagnitudeMin = req<float>(o, "stft_magnitude_min", p);
  for (auto [key, value] : {std::pair<const char*, int64_t>{"num_mels", v.numMels},
                            {"sample_rate", v.sampleRate},
                            {"speaker_embed_size", v.speakerEmbedSize},
                            {"ve_hidden_size", v.veHiddenSize},
                            {"n_fft", v.nFft},
                            {"hop_size", v.hopSize},
                            {"win_size", v.winSize},
                            {"ve_partial_frames", v.vePartialFrames}})
    positive(value, p, key);
  return v;
}

std::string VoiceEncoderConfiguration::encode() const {
  ordered_json o;
  o["num_mels"] = numMels;
  o["sample_rate"] = sampleRate;
  o["speaker_embed_size"] = speakerEmbedSize;
  o["ve_hidden_size"] = veHiddenSize;
  o["n_fft"] = nFft;
  o["hop_size"] = hopSize;
  o["win_size"] = winSize;
  o["fmax"] = fmax;
  o["fmin"] = fmin;
  o["preemphasis"] = preemphasis;
  o["mel_power"] = melPower;
  o["mel_type"] = melType;
  o["normalized_mels"] = normalizedMels;
  o["ve_partial_frames"] = vePartialFrames;
  o["ve_final_relu"] = veFinalRelu;
  o["stft_magnitude_min"] = stftMagnitudeMin;
  return o.dump();
}

ChatterboxConfiguration ChatterboxConfiguration::defaultConfiguration() {
  ChatterboxConfiguration c;
  c.t3Config = T3Configuration::englishOnly();
  return c;
}

ChatterboxConfiguration ChatterboxConfiguration::turbo() {
  ChatterboxConfiguration c;
  c.modelType = "chatterbox_turbo";
  c.t3Config = T3Configuration::turbo();
  c.gpt2Config = GPT2BackboneConfig::medium();
  c.encCondLen = 240000;
  return c;
}

ChatterboxConfiguration ChatterboxConfiguration::decode(std::string_view text) {
  const json o = json::parse(text, nullptr, false);
  if (o.is_discarded()) refuse("", "The given data was not valid JSON.");
  const std::string p;
  decoding::expectObject(o, p);
  ChatterboxConfiguration c;
  c.modelType = opt<std::string>(o, "model_type", p).value_or("chatterbox");
  if (const json* t3 = decoding::member(o, "t3_config", p))
    c.t3Config = decodeT3(*t3, "t3_config");
  else if (const json* t3b = decoding::member(o, "t3", p))
    c.t3Config = decodeT3(*t3b, "t3");
  else
    c.t3Config =
        c.modelType == "chatterbox_turbo" ? T3Configuration::turbo() : T3Configuration::englishOnly();
  if (const json* g = decoding::member(o, "gpt2", p)) c.gpt2Config = decodeGPT2(*g, "gpt2");
  c.s3Sr = opt<int64_t>(o, "s3_sr", p).value_or(16000);
  c.s3genSr = opt<int64_t>(o, "s3gen_sr", p).value_or(24000);
  c.sampleRate = opt<int64_t>(o, "sample_rate", p).value_or(24000);
  positive(c.s3Sr, p, "s3_sr");
  positive(c.s3genSr, p, "s3gen_sr");
  positive(c.sampleRate, p, "sample_rate");
  if (auto v = opt<int64_t>(o, "enc_cond_len", p))
    c.encCondLen = *v;
  else
    c.encCondLen = lengthOf(opt<int64_t>(o, "enc_cond_len_seconds", p).value_or(6), c.s3Sr,
                            "enc_cond_len_seconds");
  if (auto v = opt<int64_t>(o, "dec_cond_len", p))
    c.decCondLen = *v;
  else
    c.decCondLen = lengthOf(opt<int64_t>(o, "dec_cond_len_seconds", p).value_or(10), c.s3genSr,
                            "dec_cond_len_seconds");
  positive(c.encCondLen, p, o.contains("enc_cond_len") ? "enc_cond_len" : "enc_cond_len_seconds");
  positive(c.decCondLen, p, o.contains("dec_cond_len") ? "dec_cond_len" : "dec_cond_len_seconds");
  c.modelPath = opt<std::string>(o, "model_path", p);
  const bool turbo = c.modelType == "chatterbox_turbo" || c.t3Config.isGPT();
  c.meanflow = opt<bool>(o, "meanflow", p).value_or(turbo);
  c.decoderInChannels = opt<int64_t>(o, "decoder_in_channels", p).value_or(320);
  c.decoderOutChannels = opt<int64_t>(o, "decoder_out_channels", p).value_or(80);
  if (auto ch = opt<std::vector<int>>(o, "decoder_channels", p))
    c.decoderChannels.assign(ch->begin(), ch->end());
  c.decoderNBlocks = opt<int64_t>(o, "decoder_n_blocks", p).value_or(4);
  c.decoderNumMidBlocks = opt<int64_t>(o, "decoder_num_mid_blocks", p).value_or(12);
  c.decoderNumHeads = opt<int64_t>(o, "decoder_num_heads", p).value_or(8);
  c.decoderAttentionHeadDim = opt<int64_t>(o, "decoder_attention_head_dim", p).value_or(64);
  positive(c.decoderInChannels, p, "decoder_in_channels");
  if (c.decoderInChannels > (int64_t{1} << 20))
    refuse("decoder_in_channels", "too large");

  std::optional<BaseConfiguration> base;
  try {
    base = BaseConfiguration::decode(o);
  } catch (const DecodingError&) {
  }
  std::optional<BaseConfiguration::Quantization> first, second;
  if (const json* q = decoding::member(o, "quantization", p))
    first = BaseConfiguration::Quantization::decode(*q, "quantization");
  if (const json* q = decoding::member(o, "quantization_config", p))
    second = BaseConfiguration::Quantization::decode(*q, "quantization_config");
  c.quantization = first ? first : second;
  if (base) c.perLayerQuantization = base->perLayerQuantization();
  return c;
}

std::string ChatterboxConfiguration::encode() const {
  ordered_json o;
  o["model_type"] = modelType;
  o["t3_config"] = encodeT3(t3Config);
  if (gpt2Config) o["gpt2"] = encodeGPT2(*gpt2Config);
  o["s3_sr"] = s3Sr;
  o["s3gen_sr"] = s3genSr;
  o["sample_rate"] = sampleRate;
  o["enc_cond_len"] = encCondLen;
  o["dec_cond_len"] = decCondLen;
  if (modelPath) o["model_path"] = *modelPath;
  o["meanflow"] = meanflow;
  o["decoder_in_channels"] = decoderInChannels;
  o["decoder_out_channels"] = decoderOutChannels;
  o["decoder_channels"] = decoderChannels;
  o["decoder_n_blocks"] = decoderNBlocks;
  o["decoder_num_mid_blocks"] = decoderNumMidBlocks;
  o["decoder_num_heads"] = decoderNumHeads;
  o["decoder_attention_head_dim"] = decoderAttentionHeadDim;
  return o.dump();
}

DefaultConditioning::DefaultConditioning(tensor::Array speakerEmb_,
                                         tensor::Array condPromptSpeechTokens_,
                                         tensor::Array emotionAdv_, tensor::Array xVector_,
                                         tensor::Array promptToken_, tensor::Array promptTokenLen_,
                                         tensor::Array promptFeat_, tensor::Array promptFeatLen_)
    : speakerEmb(std::move(speakerEmb_)),
      condPromptSpeechTokens(std::move(condPromptSpeechTokens_)),
      emotionAdv(std::move(emotionAdv_)),
      xVector(std::move(xVector_)),
      promptToken(std::move(promptToken_)),
      promptTokenLen(std::move(promptTokenLen_)),
      promptFeat(std::move(promptFeat_)),
      promptFeatLen(std::move(promptFeatLen_)) {
  tensor::eval({speakerEmb, condPromptSpeechTokens, emotionAdv, xVector, promptToken,
                promptTokenLen, promptFeat, promptFeatLen});
}

}  // namespace corvane
