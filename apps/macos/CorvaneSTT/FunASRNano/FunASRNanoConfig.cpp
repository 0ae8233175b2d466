#include "CorvaneSTT/FunASRNano/FunASRNanoConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/ConfigurationChecks.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

constexpr int64_t kWidthLimit = 1 << 16;
constexpr int64_t kLayerLimit = 256;

[[noreturn]] void inconsistent() {
  throw STTError::invalidInput(kFunASRNanoConfigurationMessage);
}

void require(bool ok) {
  if (!ok) inconsistent();
}

}  // namespace

FunASRNanoAdaptorConfig::FunASRNanoAdaptorConfig(int64_t downsampleRate, int64_t ffnDim,
                                                 int64_t llmDim, int64_t encoderDim,
                                                 int64_t numLayers, int64_t attentionHeads)
    : downsampleRate(downsampleRate),
      ffnDim(ffnDim),
      llmDim(llmDim),
      encoderDim(encoderDim),
      numLayers(numLayers),
      attentionHeads(attentionHeads) {}

FunASRNanoAdaptorConfig FunASRNanoAdaptorConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  FunASRNanoAdaptorConfig c;
  readOptional(o, "downsample_rate", path, c.downsampleRate);
  readOptional(o, "ffn_dim", path, c.ffnDim);
  readOptional(o, "llm_dim", path, c.llmDim);
  readOptional(o, "encoder_dim", path, c.encoderDim);
  readOptional(o, "n_layer", path, c.numLayers);
  readOptional(o, "attention_heads", path, c.attentionHeads);
  return c;
}

nlohmann::ordered_json FunASRNanoAdaptorConfig::encode() const {
  nlohmann::ordered_json j;
  j["downsample_rate"] = downsampleRate;
  j["ffn_dim"] = ffnDim;
  j["llm_dim"] = llmDim;
  j["encoder_dim"] = encoderDim;
  j["n_layer"] = numLayers;
  j["attention_heads"] = attentionHeads;
  return j;
}

FunASRNanoConfig::FunASRNanoConfig(int64_t inputSize, std::string tokenizerPath,
                                   SenseVoiceFrontendConfig frontend,
                                   SenseVoiceEncoderConfig audioEncoder,
                                   FunASRNanoAdaptorConfig audioAdaptor, Qwen3TextConfig textConfig,
                                   int64_t defaultMaxTokens)
    : inputSize(inputSize),
      tokenizerPath(std::move(tokenizerPath)),
      frontend(std::move(frontend)),
      audioEncoder(audioEncoder),
      audioAdaptor(audioAdaptor),
      textConfig(std::move(textConfig)),
      defaultMaxTokens(defaultMaxTokens) {}

FunASRNanoConfig FunASRNanoConfig::decode(const nlohmann::json& root) {
  decoding::expectObject(root, "");
  FunASRNanoConfig c;
  readOptional(root, "model_type", "", c.modelType);
  readOptional(root, "input_size", "", c.inputSize);
  readOptional(root, "qwen_tokenizer_path", "", c.tokenizerPath);
  if (const auto* f = decoding::member(root, "frontend_conf", ""))
    c.frontend = SenseVoiceFrontendConfig::decode(*f, "frontend_conf");
  if (const auto* e = decoding::member(root, "audio_encoder_conf", ""))
    c.audioEncoder = SenseVoiceEncoderConfig::decode(*e, "audio_encoder_conf");
  if (const auto* a = decoding::member(root, "audio_adaptor_conf", ""))
    c.audioAdaptor = FunASRNanoAdaptorConfig::decode(*a, "audio_adaptor_conf");
  // "llm_config" is read only when "text_config" is absent.
  if (const auto* t = decoding::member(root, "text_config", ""))
    c.textConfig = Qwen3TextConfig::decode(*t, "text_config");
  else if (const auto* l = decoding::member(root, "llm_config", ""))
    c.textConfig = Qwen3TextConfig::decode(*l, "llm_config");
  readOptional(root, "default_max_tokens", "", c.defaultMaxTokens);
  return c;
}

nlohmann::ordered_json FunASRNanoConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["input_size"] = inputSize;
  j["qwen_tokenizer_path"] = tokenizerPath;
  j["frontend_conf"] = frontend.encode();
  j["audio_encoder_conf"] = audioEncoder.encode();
  j["audio_adaptor_conf"] = audioAdaptor.encode();
  j["text_config"] = textConfig.encode();
  j["default_max_tokens"] = defaultMaxTokens;
  return j;
}

void FunASRNanoConfig::validate() const {
  const auto& f = frontend;
  const auto& e = audioEncoder;
  const auto& t = textConfig;
  const auto& a = audioAdaptor;
  // 1. front end
  require(f.fs >= 1 && f.nMels >= 4 && f.frameLength >= 1 && f.frameShift >= 1 && f.lfrM >= 1 &&
          f.lfrN >= 1);
  // 2. encoder
  require(e.attentionHeads >= 1 && e.outputSize >= 4 && e.outputSize % e.attentionHeads == 0 &&
          e.numBlocks >= 1 && e.tpBlocks >= 0 && e.kernelSize >= 1 && e.sanmShift >= 0 &&
          e.kernelSize / 2 >= e.sanmShift);
  // 3. text decoder: the logits always come from the token table.
  require(t.tieWordEmbeddings && t.numHiddenLayers >= 1 && t.numKeyValueHeads >= 1 &&
          t.headDim >= 1 && t.numAttentionHeads % t.numKeyValueHeads == 0);
  // 4. adaptor, with a feed-forward and block count the layers can be built with
  require(a.downsampleRate >= 1 && a.llmDim == t.hiddenSize && a.encoderDim == e.outputSize &&
          a.attentionHeads >= 1 && t.hiddenSize % a.attentionHeads == 0);
  require(a.ffnDim >= 1 && a.ffnDim <= kWidthLimit && a.numLayers >= 0 &&
          a.numLayers <= kLayerLimit && a.downsampleRate <= 64 && t.hiddenSize >= 4);
  // 5. stacked frame width
  require(f.nMels * f.lfrM == inputSize);
  // A window of one sample makes the window's angle 0 · ∞, and at 40 Hz or less half the rate
  // lies at or below the 20 Hz lower mel edge; a shift of zero samples frames nothing.
  require(f.fs * f.frameLength >= 2000 && f.fs * f.frameShift >= 1000 && f.fs > 40);
  t.validate("text_config");
}

}  // namespace corvane
