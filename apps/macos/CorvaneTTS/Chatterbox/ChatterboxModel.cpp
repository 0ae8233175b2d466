#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"
#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kS3GenTokenLimit = 2500;
constexpr int kSilenceToken = 4299;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }


std::string replaceLiteral(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Rule {
  enum class Kind { regex, literal, regexIfPrefix };
  Kind kind;
  std::string pattern, replacement, prefix, notPrefix;
  std::shared_ptr<const kestro::Regex> regex;
};

std::vector<Rule> makeRules(std::vector<Rule> rules) {
  for (auto& r : rules)
    if (r.kind != Rule::Kind::literal)
      r.regex = std::make_shared<const kestro::Regex>(std::move(kestro::Regex::create(r.pattern).value()));
  return rules;
}

std::string applyRules(const std::vector<Rule>& rules, std::string key) {
  for (const auto& r : rules) {
    if (r.kind == Rule::Kind::literal) {
      key = replaceLiteral(key, r.pattern, r.replacement);
      continue;
    }
    if (r.kind == Rule::Kind::regexIfPrefix &&
        (!key.starts_with(r.prefix) || (!r.notPrefix.empty() && key.starts_with(r.notPrefix))))
      continue;
    auto replaced = r.regex->replaceAll(key, r.replacement);
    if (replaced) key = replaced.value();
  }
  return key;
}

Rule re(std::string p, std::string r) { return {Rule::Kind::regex, std::move(p), std::move(r), "", "", {}}; }
Rule lit(std::string p, std::string r) { return {Rule::Kind::literal, std::move(p), std::move(r), "", "", {}}; }
Rule reIf(std::string prefix, std::string notPrefix, std::string p, std::string r) {
  return {Rule::Kind::regexIfPrefix, std::move(p), std::move(r), std::move(prefix), std::move(notPrefix), {}};
}

std::shared_ptr<T3Base> makeT3(const ChatterboxConfiguration& c, const ChatterboxSizes& sizes) {
  if (c.isTurbo())
    return nn::make<T3GPT2Model>(c.t3Config, c.gpt2Config.value_or(GPT2BackboneConfig::medium()), sizes);
  return nn::make<T3Model>(c.t3Config, sizes);
}

}  // namespace

Array chatterboxFadeIn(const Array& wav, int sampleRate) {
  const int n = sampleRate / 50;
  const int samples = wav.shape(-1);
  if (n < 1 || samples < 2 * n) return wav;
  std::vector<float> window(2 * n, 0.0f);
  for (int i = 0; i < n; ++i) {
    const float x = n == 1 ? 1.0f : static_cast<float>(i) / static_cast<float>(n - 1);
    window[n + i] = (std::cos((1.0f - x) * 3.1415925f) + 1.0f) * 0.5f;
  }
  const int rows = wav.shape(0);
  const Array head = tensor::slice(wav, {0, 0}, {rows, 2 * n}) * Array(window, {2 * n});
  return tensor::concatenate({head, tensor::slice(wav, {0, 2 * n}, {rows, samples})}, -1);
}

Array chatterboxDefaultPromptFeatures(const Array& feat) {
  if (feat.ndim() == 3 && feat.shape(1) == 80 && feat.shape(2) != 80) return tensor::transpose(feat, {0, 2, 1});
  return feat;
}

Array chatterboxPeakNormalize(const Array& wav) {
  const float peak = tensor::max(tensor::abs(wav)).item<float>();
  if (peak > 1e-6f) return wav * Array(0.95f / peak);
  return wav;
}

ChatterboxModel::ChatterboxModel(const ChatterboxConfiguration& c, const ChatterboxSizes& sizes)
    : config(c),
      voiceEncoder(sizes.voiceEncoder),
      t3(makeT3(c, sizes)),
      s3gen(sizes.s3genInputSize, 80, 192, ChatterboxConstants::speechVocabSize,
            static_cast<int>(c.decoderInChannels), std::nullopt, std::nullopt, c.meanflow) {
  register_module("ve", voiceEncoder);
  register_module("t3", t3);
  register_module("s3gen", s3gen);
}

GenerateParameters ChatterboxModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.temperature = 0.8f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

std::string ChatterboxModel::remapHiFTKey(const std::string& key) {
  if (!key.starts_with("mel2wav.")) return key;
  static const std::vector<Rule> rules = makeRules({
      re(R"(^(conv_pre|conv_post)\.(weight|bias)$)", "$1.conv.$2"),
      re(R"(^(ups|source_downs)\.(\d+)\.(weight|bias)$)", "$1.$2.conv.$3"),
      re(R"(^((?:source_)?resblocks\.\d+\.convs[12]\.\d+)\.(weight|bias)$)", "$1.conv.$2"),
      re(R"(^(f0_predictor\.condnet\.\d+)\.(weight|bias)$)", "$1.conv.$2"),
  });
  return "mel2wav." + applyRules(rules, key.substr(8));
}

std::string ChatterboxModel::remapS3GenDecoderKey(const std::string& key) {
  static const std::vector<Rule> rules = makeRules({
      re(R"(down_blocks_(\d+)\.)", "down_blocks.$1."),
      re(R"(mid_blocks_(\d+)\.)", "mid_blocks.$1."),
      re(R"(up_blocks_(\d+)\.)", "up_blocks.$1."),
      re(R"(\.transformer_(\d+)\.)", ".transformer_blocks.$1."),
      reIf("transformer_", "", R"(^transformer_(\d+)\.)", "transformer_blocks.$1."),
      lit(".attn.query_proj.", ".attn1.to_q."),
      lit(".attn.key_proj.", ".attn1.to_k."),
      lit(".attn.value_proj.", ".attn1.to_v."),
      lit(".attn.out_proj.", ".attn1.to_out.0."),
      lit(".ff.layers.0.", ".ff.gelu_gate.proj."),
      lit(".ff.layers.1.", ".ff.out_proj."),
      lit(".block1.conv.conv.", ".block1.block.0.conv.conv."),
      lit(".block1.norm.", ".block1.block.1."),
      lit(".block2.conv.conv.", ".block2.block.0.conv.conv."),
      lit(".block2.norm.", ".block2.block.1."),
      lit(".final_block.conv.conv.", ".final_block.block.0.conv.conv."),
      lit(".final_block.norm.", ".final_block.block.1."),
      re(R"(\.res_conv\.(weight|bias))", ".res_conv.conv.$1"),
      re(R"(\.final_proj\.(weight|bias))", ".final_proj.conv.$1"),
      reIf("final_proj.", "final_proj.conv.", R"(^final_proj\.(weight|bias))", "final_proj.conv.$1"),
      re(R"(\.downsample\.conv\.(weight|bias)$)", ".downsample.conv.conv.$1"),
      re(R"(\.upsample\.conv\.(weight|bias)$)", ".upsample.conv.conv.$1"),
      lit(".mlp_linear.", ".mlp.0."),
  });
  const std::string k = applyRules(rules, key);
  return k.starts_with("mel2wav.") ? remapHiFTKey(k) : k;
}

std::map<std::string, Array> ChatterboxModel::sanitize(const std::map<std::string, Array>& weights) const {
  // std::map visits keys in sorted order, so colliding keys resolve the same way every time:
  // the key that sorts last wins.
  std::map<std::string, Array> ve, t3Group, s3, speaker;
  for (const auto& [key, value] : weights) {
    if (key.starts_with("ve.")) {
      ve.insert_or_assign(key.substr(3), value);
    } else if (key.starts_with("t3.")) {
      t3Group.insert_or_assign(key.substr(3), value);
    } else if (key.starts_with("s3gen.")) {
      std::string r = key.substr(6);
      if (r.starts_with("tokenizer.")) continue;
      if (r.starts_with("flow.")) r = r.substr(5);
      s3.insert_or_assign(r, value);
    }
  }
  ve = VoiceEncoder::sanitize(ve);
  if (dynamic_cast<const T3Model*>(t3.get())) t3Group = T3Model::sanitize(t3Group);
  std::map<std::string, Array> s3Out;
  for (const auto& [key, value] : s3) {
    if (key.starts_with("speaker_encoder.")) {
      speaker.insert_or_assign(key.substr(16), value);
      continue;
    }
    std::string k = replaceLiteral(replaceLiteral(key, ".net.0.", ".gelu_gate."), ".net.1.", ".out_proj.");
    if (config.modelType == "chatterbox") k = remapS3GenDecoderKey(k);
    s3Out.insert_or_assign(k, value);
  }
  if (!speaker.empty()) speaker = CAMPPlus::sanitize(speaker, s3gen->speakerEncoder());
  std::map<std::string, Array> out;
  for (const auto& [k, v] : ve) out.insert_or_assign("ve." + k, v);
  for (const auto& [k, v] : t3Group) out.insert_or_assign("t3." + k, v);
  for (const auto& [k, v] : s3Out) out.insert_or_assign("s3gen." + k, v);
  for (const auto& [k, v] : speaker) out.insert_or_assign("s3gen.speaker_encoder." + k, v);
  return out;
}

Array ChatterboxModel::tokenizeText(const std::string& text) const {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  const std::vector<int> ids = tokenizer->encode(text);
  const auto& hp = config.t3Config;
  for (int id : ids)
    if (id < 0 || id >= hp.textTokensDictSize)
      throw AudioGenerationError::invalidInput("Text token " + std::to_string(id) +
                                               " is outside the text vocabulary of " +
                                               std::to_string(hp.textTokensDictSize));
  if (config.meanflow) return Array(ids, {1, static_cast<int>(ids.size())}, Dtype::Int32);
  std::vector<int> framed;
  framed.reserve(ids.size() + 2);
  framed.push_back(static_cast<int>(hp.startTextToken));
  framed.insert(framed.end(), ids.begin(), ids.end());
  framed.push_back(static_cast<int>(hp.stopTextToken));
  return Array(framed, {static_cast<int>(framed.size())}, Dtype::Int32);
}

Array ChatterboxModel::filterSpeechTokens(const Array& tokens) const {
  const std::vector<int> all = tensor::reshape(tokens, {-1}).astype(Dtype::Int32).to_vector<int>();
  std::vector<int> kept;
  for (int t : all)
    if (t >= 0 && t < config.t3Config.startSpeechToken) kept.push_back(t);
  if (kept.empty()) kept.push_back(0);
  return Array(kept, {static_cast<int>(kept.size())}, Dtype::Int32);
}

Array ChatterboxModel::runChatterboxPipeline(const std::string& text, const std::optional<Array>& refAudio,
                                             const GenerateParameters& parameters) {
  std::optional<T3Cond> t3Cond;
  Array xVector, promptToken, promptFeat;
  if (refAudio) {
    chatterboxPrint("[Chatterbox] Processing reference audio (shape: " + chatterboxShape(refAudio->shape()) +
                    ")...");
    const auto t = Clock::now();
    RefAudioConditioning ref = prepareRefAudioConditioning(*refAudio, 24000);
    chatterboxPrint("[Chatterbox] Conditioning prepared in " + chatterboxSeconds(since(t)) + "s");
    chatterboxPrint("[Chatterbox]   speakerEmb: " + chatterboxShape(ref.t3Cond.speakerEmb.shape()) +
                    ", s3genPromptToken: " + chatterboxShape(ref.s3genPromptToken.shape()) +
                    ", s3genPromptFeat: " + chatterboxShape(ref.s3genPromptFeat.shape()) +
                    ", xVector: " + chatterboxShape(ref.xVector.shape()));
    t3Cond = ref.t3Cond;
    xVector = ref.xVector;
    promptToken = ref.s3genPromptToken;
    // The reference features are [1, 80, F]; S3Gen reads frames first.
    promptFeat = tensor::transpose(ref.s3genPromptFeat, {0, 2, 1});
  } else {
    if (!defaultConditioning)
      throw AudioGenerationError::invalidInput(
          "Chatterbox requires reference audio for voice cloning. Pass refAudio parameter.");
    const auto& d = *defaultConditioning;
    const Array emotion = emotionAdvOverride ? Array(*emotionAdvOverride) : d.emotionAdv;
    t3Cond = T3Cond(d.speakerEmb, std::nullopt, d.condPromptSpeechTokens, std::nullopt, emotion);
    xVector = d.xVector;
    promptToken = d.promptToken;
    promptFeat = chatterboxDefaultPromptFeatures(d.promptFeat);
  }

  const Array textTokens = tokenizeText(text);
  chatterboxPrint("[Chatterbox] Text tokenized: " + chatterboxShape(textTokens.shape()));
  const auto& hp = config.t3Config;
  const bool hasPrompt = t3Cond->condPromptSpeechTokens && t3Cond->condPromptSpeechTokens->ndim() >= 2 &&
                         t3Cond->condPromptSpeechTokens->shape(1) >= 1;
  int limit;
  if (hasPrompt) {
    limit = static_cast<int>(std::min<std::int64_t>(hp.maxSpeechTokens, 1 << 30));
  } else {
    const int l = textTokens.shape(-1);
    limit = std::min(std::max(10 * l, 200), 768);
    chatterboxPrint("[Chatterbox] No prompt speech tokens \xE2\x80\x94 capping maxTokens to " +
                    std::to_string(limit) + " (text length: " + std::to_string(l) + ")");
  }
  // S3Gen takes at most 2500 tokens with the prompt and the three silence tokens.
  const int p = promptToken.ndim() >= 2 ? promptToken.shape(1) : 0;
  const int room = kS3GenTokenLimit - p - 3;
  if (room < 1)
    throw AudioGenerationError::invalidInput("The voice prompt of " + std::to_string(p) +
                                             " tokens leaves no room in S3Gen's " +
                                             std::to_string(kS3GenTokenLimit) + " tokens");
  if (limit > room) {
    chatterboxPrint("Warning: capping maxTokens from " + std::to_string(limit) + " to " +
                    std::to_string(room) + " so that S3Gen's " + std::to_string(kS3GenTokenLimit) +
                    " tokens hold the " + std::to_string(p) + " prompt tokens");
    limit = room;
  }

  chatterboxPrint("[Chatterbox] Stage 1: T3 text\xE2\x86\x92speech tokens (maxTokens=" + std::to_string(limit) + ")");
  auto t = Clock::now();
  Array speech;
  if (auto* gpt = dynamic_cast<T3GPT2Model*>(t3.get())) {
    speech = gpt->inference(*t3Cond, textTokens, limit, parameters.temperature, 1000, parameters.topP, 1.2f);
  } else if (auto* llama = dynamic_cast<T3Model*>(t3.get())) {
    speech = llama->inference(*t3Cond, textTokens, limit, parameters.temperature, 1.0f, 0.05f, 1.2f,
                              cfgWeightOverride.value_or(0.5f));
  } else {
    throw AudioGenerationError::modelNotInitialized("Unknown T3 model type");
  }
  kestro::checkCancellation();
  chatterboxPrint("[Chatterbox] Stage 1 complete: " + chatterboxShape(speech.shape()) + " in " +
                  chatterboxSeconds(since(t)) + "s");

  const Array filtered = filterSpeechTokens(speech);
  const Array tokens = tensor::reshape(
      tensor::concatenate({filtered, Array({kSilenceToken, kSilenceToken, kSilenceToken}, {3}, Dtype::Int32)}, 0),
      {1, -1});
  const Array tokenLen = Array({tokens.shape(1)}, {1}, Dtype::Int32);
  const Array promptLen = Array({p}, {1}, Dtype::Int32);
  const int nTimesteps = config.meanflow ? 2 : 10;
  chatterboxPrint("[Chatterbox] Stage 2: S3Gen speech tokens\xE2\x86\x92mel (nTimesteps=" + std::to_string(nTimesteps) +
                  ", tokens=" + chatterboxShape(tokens.shape()) + ")");
  t = Clock::now();
  const Array mel = s3gen->inference(tokens, tokenLen, promptToken.astype(Dtype::Int32), promptLen, promptFeat,
                                     xVector, nTimesteps, false);
  kestro::checkCancellation();
  chatterboxPrint("[Chatterbox] Stage 2 complete: mel " + chatterboxShape(mel.shape()) + " in " +
                  chatterboxSeconds(since(t)) + "s");

  chatterboxPrint("[Chatterbox] Stage 3: Vocoder mel\xE2\x86\x92waveform");
  t = Clock::now();
  Array wav = s3gen->vocoder(mel).first;
  kestro::checkCancellation();
  wav = chatterboxPeakNormalize(chatterboxFadeIn(wav, static_cast<int>(config.s3genSr)));
  chatterboxPrint("[Chatterbox] Stage 3 complete: waveform " + chatterboxShape(wav.shape()) + " in " +
                  chatterboxSeconds(since(t)) + "s");
  return wav;
}

kestro::Async<Array> ChatterboxModel::generate(const std::string& text, const std::optional<std::string>&,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>&,
                                               const std::optional<std::string>&,
                                               const GenerateParameters& generationParameters) {
  co_return runChatterboxPipeline(text, refAudio, generationParameters);
}

AudioGenerationStream ChatterboxModel::generateStream(const std::string& text, const std::optional<std::string>&,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters& generationParameters) {
  auto self = std::static_pointer_cast<ChatterboxModel>(shared_from_this());
  return makeModelStream<ChatterboxModel>(
      self,
      [text, refAudio, generationParameters](std::shared_ptr<ChatterboxModel> model,
                                             const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = Clock::now();
        const Array wav = model->runChatterboxPipeline(text, refAudio, generationParameters);
        const int samples = wav.shape(-1);
        const double seconds = since(start);
        AudioGenerationInfo info;
        info.promptTokenCount = 0;
        info.generationTokenCount = samples;
        info.prefillTime = 0;
        info.generateTime = seconds;
        info.tokensPerSecond = samples / std::max(seconds, 0.001);
        info.peakMemoryUsage = 0;
        out.yield(AudioGeneration::audio(wav));
        out.yield(AudioGeneration::info(info));
        co_return;
      });
}

}  // namespace corvane
