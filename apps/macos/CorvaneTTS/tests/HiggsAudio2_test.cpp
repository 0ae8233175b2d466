#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Model.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;

fs::path higgs2Fixtures() {
  static const fs::path dir = generatedFixtures("higgs_audio2_reference");
  return dir;
}

Array higgs2Expected(const std::string& key) {
  return expectedArray(higgs2Fixtures(), key);
}

std::vector<int> higgs2Ints(const std::string& key) {
  return tensor::astype(higgs2Expected(key), Dtype::Int32).to_vector<int>();
}

HiggsAcousticWidths higgs2Widths() {
  return HiggsAcousticWidths{4, 16, 64, 64};
}

std::shared_ptr<HiggsV2Model> higgs2Load(const fs::path& folder) {
  return HiggsV2Model::loadModelDirectory(folder, HubCache{}, (higgs2Fixtures() / "codec").string(),
                                          higgs2Widths());
}

std::shared_ptr<HiggsV2Model> higgs2Voice() {
  static const auto shared = higgs2Load(higgs2Fixtures() / "v2");
  return shared;
}

nlohmann::json higgs2Text(int layers = 2) {
  return {{"hidden_size", 64},        {"num_hidden_layers", layers}, {"intermediate_size", 96},
          {"num_attention_heads", 4}, {"num_key_value_heads", 2},    {"rms_norm_eps", 1e-5},
          {"vocab_size", 300}};
}

GenerateParameters higgs2Greedy(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0.0f;
  p.maxTokens = maxTokens;
  return p;
}

HiggsV2GenerationOptions higgs2Conversation() {
  HiggsV2GenerationOptions o;
  o.systemPrompt = "Be calm";
  o.conversation.push_back(
      {"user", "Hello",
       std::vector<std::vector<std::int32_t>>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}});
  return o;
}

TEST(HiggsV2Configuration, DecodingAndTheArchitectureChecks) {
  const auto only = HiggsV2Configuration::decode({{"text_config", higgs2Text(24)}});
  EXPECT_EQ(std::make_tuple(only.audioNumCodebooks, only.audioCodebookSize, only.audioStreamBOS,
                            only.audioStreamEOS),
            std::make_tuple(8, 1024, 1024, 1025));
  EXPECT_FALSE(only.quantization);
  const auto wide =
      HiggsV2Configuration::decode({{"text_config", higgs2Text()}, {"audio_codebook_size", 2048}});
  EXPECT_EQ(std::make_pair(wide.audioStreamBOS, wide.audioStreamEOS), std::make_pair(2048, 2049));
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool accepted;
  } cases[] = {
      {"explicit markers",
       {{"audio_codebook_size", 2048},
        {"audio_stream_bos_id", 2048},
        {"audio_stream_eos_id", 2049}},
       true},
      {"bos 0", {{"audio_stream_bos_id", 0}}, false},
      {"every layer in order", {{"audio_dual_ffn_layers", {0, 1}}}, true},
      {"another order", {{"audio_dual_ffn_layers", {1, 0}}}, false},
      {"a subset", {{"audio_dual_ffn_layers", {0}}}, false},
      {"an extra index", {{"audio_dual_ffn_layers", {0, 1, 2}}}, false},
      {"audio self-attention 1", {{"use_audio_out_self_attention", 1}}, false},
      {"audio self-attention true", {{"use_audio_out_self_attention", true}}, false},
      {"audio self-attention 0", {{"use_audio_out_self_attention", 0}}, true},
      {"audio self-attention text", {{"use_audio_out_self_attention", "yes"}}, true},
      {"audio self-attention null", {{"use_audio_out_self_attention", nullptr}}, true},
      {"projector 0", {{"audio_decoder_proj_num_layers", 0}}, true},
      {"projector 2", {{"audio_decoder_proj_num_layers", 2}}, false},
      {"no delay", {{"use_delay_pattern", false}}, false},
      {"delay", {{"use_delay_pattern", true}}, true},
      {"no codebooks", {{"audio_num_codebooks", 0}}, false},
      // C + 2 and the K·(C + 2)·hidden table must fit.
      {"overflowing codebook", {{"audio_codebook_size", 2147483646}}, false},
      {"huge table", {{"audio_codebook_size", 100000000}}, false},
  };
  for (const auto& c : cases) {
    auto json = c.extra;
    json["text_config"] = higgs2Text();
    try {
      HiggsV2Configuration::decode(json);
      EXPECT_TRUE(c.accepted) << c.name;
    } catch (const DecodingError& e) {
      EXPECT_FALSE(c.accepted) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << c.name;
      EXPECT_EQ(e.description(), "Unsupported Higgs v2 architecture or delay-pattern configuration")
          << c.name;
    }
  }
  EXPECT_THROW(HiggsV2Configuration::decode({{"audio_num_codebooks", 4}}), DecodingError);
  EXPECT_THROW(
      HiggsV2Configuration::decode({{"text_config", higgs2Text()}, {"audio_num_codebooks", "4"}}),
      DecodingError);
  const auto q = HiggsV2Configuration::decode(
      {{"text_config", higgs2Text()}, {"quantization", {{"group_size", 32}, {"bits", 4}}}});
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->bits, 4);
  const HiggsV2GenerationOptions o;
  EXPECT_FALSE(o.systemPrompt);
  EXPECT_TRUE(o.conversation.empty());
  EXPECT_EQ(std::make_tuple(o.repetitionWindow, o.maximumRepeat, o.samplingWarmupFrames),
            std::make_tuple(7, 2, 0));
  EXPECT_EQ(std::make_tuple(o.fadeInMilliseconds, o.fadeOutMilliseconds, o.overlapMilliseconds),
            std::make_tuple(30.0f, 15.0f, 40.0f));
}

TEST(HiggsV2Network, PeriodsPromptAndHiddenStatesMatchTheReference) {
  auto m = higgs2Voice();
  EXPECT_EQ(m->_layers[0]._attention->rope._freqs.to_vector<float>().size(), 8u);
  const auto close = [](const std::vector<float>& a, const std::vector<float>& b) {
    double worst = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]) / std::abs(b[i]));
    return worst;
  };
  EXPECT_LT(
      close(m->_layers[0]._attention->rope._freqs.to_vector<float>(),
            tensor::astype(higgs2Expected("periods_plain"), Dtype::Float32).to_vector<float>()),
      1e-6);
  // The Llama voice's rule applies factor 32 without "rope_scaling"; this one does not.
  EXPECT_NE(llama3ScaledPeriods(16, 10000.0f, std::nullopt),
            m->_layers[0]._attention->rope._freqs.to_vector<float>());
  const auto [embeds, mask] =
      m->buildPromptEmbeddings("Hi there", std::nullopt, std::nullopt, higgs2Conversation());
  EXPECT_LT(qwen3RelativeDiff(embeds, higgs2Expected("conversation_embeds")), 1e-5);
  const auto flags = mask.to_vector<bool>();
  const auto want = higgs2Ints("conversation_mask");
  ASSERT_EQ(flags.size(), want.size());
  for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], want[i] != 0) << i;
  EXPECT_LT(
      qwen3RelativeDiff(m->buildPromptEmbeddings("Hi there", std::nullopt, std::nullopt, {}).first,
                        higgs2Expected("plain_embeds")),
      1e-5);
  const Array mixed = m->forwardLayers(embeds, mask, nullptr, false);
  EXPECT_LT(qwen3RelativeDiff(tensor::squeeze(mixed, 0), higgs2Expected("mixed_hidden")), 1e-4);
  const Array audioOnly = m->forwardLayers(embeds, std::nullopt, nullptr, true);
  EXPECT_LT(qwen3RelativeDiff(tensor::squeeze(audioOnly, 0), higgs2Expected("audio_only_hidden")),
            1e-4);
  const Array allTrue =
      m->forwardLayers(embeds, tensor::ones(mask.shape(), Dtype::Bool), nullptr, false);
  EXPECT_LT(maxDiff(allTrue, audioOnly), 1e-5);
  const auto [text, audio] = (*m)(embeds, mask, nullptr);
  EXPECT_EQ(text.shape(), (tensor::Shape{1, 74, 300}));
  EXPECT_EQ(audio.shape(), (tensor::Shape{1, 74, 4, 66}));
  const Array last = tensor::reshape(tensor::slice(audio, {0, 73, 0, 0}, {1, 74, 4, 66}), {4, 66});
  EXPECT_LT(qwen3RelativeDiff(last, higgs2Expected("mixed_audio_logits_last")), 1e-4);
  // The quantized folder with "rope_scaling" against its dequantized reference.
  const auto q = higgs2Load(higgs2Fixtures() / "v2_quantized");
  EXPECT_LT(
      close(q->_layers[0]._attention->rope._freqs.to_vector<float>(),
            tensor::astype(higgs2Expected("periods_scaled"), Dtype::Float32).to_vector<float>()),
      1e-6);
  EXPECT_LT(qwen3RelativeDiff(tensor::squeeze(q->forwardLayers(embeds, mask, nullptr, false), 0),
                              higgs2Expected("quantized_hidden")),
            1e-4);
  std::set<std::string> names;
  for (const auto& [name, _] : q->parameters()) names.insert(name);
  EXPECT_TRUE(names.count("layers.0.self_attn.q_proj.scales"));
  EXPECT_FALSE(names.count("embed_tokens.scales"));
}

TEST(HiggsV2Prompt, DelayPatternsAndPromptFailures) {
  // K = 2: [[a1, a2], [b1, b2]] framed and delayed gives five columns.
  const Array framed(std::vector<std::int32_t>{64, 1, 2, 65, 64, 3, 4, 65}, {2, 4}, Dtype::Int32);
  const Array delayed = higgsv2::applyDelayPattern(framed, 64, 65);
  EXPECT_EQ(delayed.to_vector<int>(), (std::vector<int>{64, 1, 2, 65, 65, 64, 64, 3, 4, 65}));
  EXPECT_EQ(higgsv2::revertDelayPattern(delayed).to_vector<int>(), framed.to_vector<int>());
  EXPECT_EQ(higgsv2::revertDelayPattern(tensor::zeros({4, 3}, Dtype::Int32)).shape(),
            (tensor::Shape{4, 0}));
  auto m = higgs2Voice();
  const auto fails = [&](const std::string& text, const std::optional<Array>& ref,
                         const std::optional<std::string>& refText,
                         const HiggsV2GenerationOptions& o) {
    return generationError([&] { m->buildPromptEmbeddings(text, ref, refText, o); });
  };
  EXPECT_EQ(
      fails("   ", std::nullopt, std::nullopt, {}),
      std::make_pair(Kind::invalidInput, std::string("Higgs synthesis requires nonempty text")));
  HiggsV2GenerationOptions role;
  role.conversation.push_back({"User", "x", std::nullopt});
  EXPECT_EQ(
      fails("hi", std::nullopt, std::nullopt, role),
      std::make_pair(Kind::invalidInput, std::string("Invalid Higgs conversation role: User")));
  const std::vector<std::vector<std::vector<std::int32_t>>> badCodes = {
      {{1}, {2}, {3}},                // K - 1 rows
      {{}, {}, {}, {}},               // empty first row
      {{1, 2}, {3}, {4, 5}, {6, 7}},  // rows of different lengths
      {{64}, {1}, {2}, {3}},          // a code equal to C
      {{-1}, {1}, {2}, {3}},          // a negative code
  };
  for (const auto& codes : badCodes) {
    HiggsV2GenerationOptions o;
    o.conversation.push_back({"assistant", "x", codes});
    EXPECT_EQ(fails("hi", std::nullopt, std::nullopt, o),
              std::make_pair(Kind::invalidInput,
                             std::string("Invalid Higgs conversation audio codebooks")));
  }
  const Array clip = tensor::zeros({2, 3840});
  EXPECT_EQ(
      fails("hi", clip, std::nullopt, {}),
      std::make_pair(Kind::invalidInput, std::string("Reference audio requires its transcript")));
  EXPECT_EQ(fails("hi", clip, std::string("words"), {}),
            std::make_pair(Kind::invalidInput,
                           std::string("Higgs reference audio must be a mono waveform")));
  // [1, n] and [n, 1] are accepted and add a framed, delayed segment of audio positions.
  for (const Array& mono : {tensor::zeros({1, 3840}), tensor::zeros({3840, 1})}) {
    const auto [embeds, mask] = m->buildPromptEmbeddings("hi", mono, std::string("words"), {});
    const auto plain = m->buildPromptEmbeddings("hi", std::nullopt, std::nullopt, {});
    EXPECT_EQ(tensor::sum(tensor::astype(mask, Dtype::Int32)).item<int>(), 4 + 4 + 1);
    EXPECT_GT(embeds.shape(1), plain.first.shape(1));
  }
  // An empty system prompt adds nothing, one blank adds a segment; a transcript alone is ignored.
  HiggsV2GenerationOptions empty, blank;
  empty.systemPrompt = "";
  blank.systemPrompt = " ";
  const int base = m->buildPromptEmbeddings("hi", std::nullopt, std::nullopt, {}).first.shape(1);
  EXPECT_EQ(m->buildPromptEmbeddings("hi", std::nullopt, std::nullopt, empty).first.shape(1), base);
  EXPECT_GT(m->buildPromptEmbeddings("hi", std::nullopt, std::nullopt, blank).first.shape(1), base);
  EXPECT_EQ(m->buildPromptEmbeddings("hi", std::nullopt, std::string("t"), {}).first.shape(1),
            base);
  auto bare = std::make_shared<HiggsV2Model>(m->configuration);
  EXPECT_EQ(
      generationError([&] { bare->buildPromptEmbeddings("hi", std::nullopt, std::nullopt, {}); }),
      std::make_pair(Kind::modelNotInitialized,
                     std::string("Higgs text tokenizer is unavailable")));
  bare->_tokenizer = m->_tokenizer;
  EXPECT_EQ(
      generationError([&] { bare->buildPromptEmbeddings("hi", clip, std::string("w"), {}); }),
      std::make_pair(Kind::modelNotInitialized, std::string("Higgs audio codec is unavailable")));
}

TEST(HiggsV2Frames, RepairCountdownAndSampling) {
  constexpr int K = 8, B = 1024, E = 1025;
  const auto step = [&](HiggsV2FrameState& s, std::vector<std::int32_t> codes, bool& end) {
    end = s.repair(codes, K, B, E);
    return codes;
  };
  bool end = false;
  // Release: at step s < K - 1 only codebooks 0 ... s keep their codes.
  HiggsV2FrameState s;
  EXPECT_EQ(step(s, std::vector<std::int32_t>(8, 5), end),
            (std::vector<std::int32_t>{5, B, B, B, B, B, B, B}));
  for (int i = 1; i < 7; ++i) step(s, std::vector<std::int32_t>(8, 5), end);
  EXPECT_EQ(step(s, std::vector<std::int32_t>(8, 5), end), std::vector<std::int32_t>(8, 5));
  // Codebook 0 alone ends: nothing overwritten, R = K - 1, then one more codebook per step.
  auto codes = step(s, {E, 5, 5, 5, 5, 5, 5, 5}, end);
  EXPECT_TRUE(end);
  EXPECT_EQ(codes, (std::vector<std::int32_t>{E, 5, 5, 5, 5, 5, 5, 5}));
  EXPECT_EQ(s.remaining, 7);
  int more = 0;
  while (!(end && s.remaining && *s.remaining < 1)) {
    codes = step(s, std::vector<std::int32_t>(8, 5), end);
    ++more;
  }
  EXPECT_EQ(more, 7);
  EXPECT_EQ(codes, (std::vector<std::int32_t>{E, E, E, E, E, E, E, 5}));
  // EOS first in codebook 3: codebooks 0 ... 2 follow at once and R = K - 4; in the last one it
  // ends at once.
  HiggsV2FrameState t;
  t.released = 7;
  EXPECT_EQ(step(t, {1, 2, 3, E, 5, 6, 7, 8}, end),
            (std::vector<std::int32_t>{E, E, E, E, 5, 6, 7, 8}));
  EXPECT_EQ(t.remaining, 4);
  HiggsV2FrameState u;
  u.released = 7;
  step(u, {1, 2, 3, 4, 5, 6, 7, E}, end);
  EXPECT_TRUE(end && u.remaining == 0);
  // Sampling: arg-max at t <= 0; top-k keeps ties with the k-th largest; top-p always keeps
  // the first entry and cuts by the mass before each one.
  const Array logits(std::vector<float>{1, 3, 3, 2, 0, 9, 0, 0}, {2, 4}, Dtype::Float32);
  const Array key = tensor::random::key(1);
  EXPECT_EQ(higgsv2::sampleFrameTokens(logits, 0, key, 0.0f, 1.0f).to_vector<int>(),
            (std::vector<int>{1, 1}));
  std::set<int> firstRow;
  for (int seed = 0; seed < 60; ++seed) {
    const auto drawn = higgsv2::sampleFrameTokens(logits, 1, tensor::random::key(seed), 1.0f, 1.0f)
                           .to_vector<int>();
    firstRow.insert(drawn[0]);
    EXPECT_EQ(higgsv2::sampleFrameTokens(logits, 0, tensor::random::key(seed), 1.0f, 0.01f)
                  .to_vector<int>()[1],
              1);
  }
  EXPECT_EQ(firstRow, (std::set<int>{1, 2}));  // the tie at the top survives top-1
  EXPECT_EQ(higgsv2::sampleFrameTokens(logits, 0, key, 1.0f, 1.0f).to_vector<int>(),
            higgsv2::sampleFrameTokens(logits, 0, key, 1.0f, 1.0f).to_vector<int>());
  // Too few frames for a code column.
  auto m = higgs2Voice();
  std::vector<std::vector<std::int32_t>> frames(5, std::vector<std::int32_t>(4, 64));
  EXPECT_EQ(generationError([&] { m->codesFromFrames(frames); }),
            std::make_pair(Kind::generationFailed,
                           std::string("Higgs did not generate any audio frames")));
}

TEST(HiggsV2Synthesis, GreedyCodesWaveformAndStream) {
  auto m = higgs2Voice();
  const auto [embeds, mask] = m->buildPromptEmbeddings("Hi there", std::nullopt, std::nullopt, {});
  int calls = 0;
  const auto [codes, info] =
      m->generateCodes(embeds, mask, higgs2Greedy(14), {}, [&](const auto&, bool) { ++calls; });
  EXPECT_EQ(codes.to_vector<int>(), higgs2Ints("greedy_codes"));
  EXPECT_EQ(calls, 14);
  EXPECT_EQ(info.generationTokenCount, 14);
  EXPECT_EQ(info.promptTokenCount, 32);
  const Array wave =
      runBlocking(m->generate("Hi there", std::nullopt, std::nullopt, higgs2Greedy(14), {}));
  EXPECT_LT(qwen3RelativeDiff(wave, higgs2Expected("greedy_wave")), 1e-4);
  HiggsV2GenerationOptions noFades;
  noFades.fadeInMilliseconds = NAN;
  noFades.fadeOutMilliseconds = -1;
  EXPECT_LT(qwen3RelativeDiff(runBlocking(m->generate("Hi there", std::nullopt, std::nullopt,
                                                      higgs2Greedy(14), noFades)),
                              higgs2Expected("greedy_wave_plain")),
            1e-4);
  // The stream at 0.2 s (Q = 6 frames): every sample once, chunks then one info.
  const auto events = drainEvents(
      m->generateStream("Hi there", std::nullopt, std::nullopt, higgs2Greedy(14), {}, 0.2));
  EXPECT_EQ(events.error, "");
  ASSERT_EQ(events.info.size(), 1u);
  EXPECT_EQ(events.kinds.back(), AudioGeneration::Kind::info);
  std::size_t total = 0;
  for (const auto& chunk : events.audio) total += chunk.size();
  EXPECT_EQ(total, wave.size());
  // Decodes after 6 and 12 frames and the final one; the first holds one code frame (960
  // samples), all of it overlap, so it emits nothing.
  EXPECT_EQ(events.audio.size(), 2u);
  // Checks before any model work.
  EXPECT_EQ(generationError([&] { m->generateCodes(embeds, mask, higgs2Greedy(5), {}, {}); }),
            std::make_pair(Kind::invalidInput,
                           std::string("Invalid Higgs frame limit or sampling options")));
  auto hot = higgs2Greedy(14);
  hot.temperature = INFINITY;
  EXPECT_EQ(generationError([&] { m->generateCodes(embeds, mask, hot, {}, {}); }).first,
            Kind::invalidInput);
  HiggsV2GenerationOptions repeat;
  repeat.maximumRepeat = 0;
  EXPECT_EQ(
      generationError([&] { m->generateCodes(embeds, mask, higgs2Greedy(14), repeat, {}); }).first,
      Kind::invalidInput);
  for (const double interval :
       {0.0, -1.0, static_cast<double>(INFINITY), static_cast<double>(NAN)}) {
    const auto bad = drainEvents(
        m->generateStream("Hi", std::nullopt, std::nullopt, higgs2Greedy(14), {}, interval));
    EXPECT_EQ(
        bad.error,
        AudioGenerationError::invalidInput("Invalid Higgs streaming interval or overlap").what());
  }
  auto bare = std::make_shared<HiggsV2Model>(m->configuration);
  EXPECT_EQ(generationError([&] {
              runBlocking(bare->generate("Hi", std::nullopt, std::nullopt, higgs2Greedy(14), {}));
            }),
            std::make_pair(Kind::modelNotInitialized, std::string("Higgs codec is unavailable")));
  // A stream whose model is gone ends cancelled.
  auto gone = std::make_shared<HiggsV2Model>(m->configuration);
  auto orphan = gone->generateStream("Hi", std::nullopt, std::nullopt, higgs2Greedy(14), {}, 0.64);
  gone.reset();
  const auto orphaned = drainEvents(orphan);
  EXPECT_TRUE(orphaned.error == kestro::CancellationError().what() ||
              orphaned.error ==
                  AudioGenerationError::modelNotInitialized("Higgs codec is unavailable").what())
      << orphaned.error;
}

TEST(HiggsV2Synthesis, FadesAndTheStreamer) {
  std::vector<float> ones(720, 1.0f);
  higgsv2::fadeIn(ones, 30);
  EXPECT_EQ(ones, std::vector<float>(720, 1.0f));  // 720 samples get no 720-sample fade
  std::vector<float> longer(1000, 1.0f);
  higgsv2::fadeIn(longer, 30);
  EXPECT_EQ(longer[0], 0.0f);
  EXPECT_FLOAT_EQ(longer[719], 1.0f);
  EXPECT_FLOAT_EQ(longer[360], 360.0f / 719);
  for (const double ms : {0.0, -5.0, static_cast<double>(NAN), 1e300}) {
    std::vector<float> x(1000, 1.0f);
    higgsv2::fadeOut(x, ms);
    EXPECT_EQ(x, std::vector<float>(1000, 1.0f)) << ms;
  }
  // 960 samples of overlap: 7680 emits 0 ..< 6720, then 11 520 emits 6720 ..< 10 560 with the
  // first 960 cross-faded.
  HiggsV2PCMStreamer streamer(960);
  std::vector<float> first(7680, 1.0f), second(11520, 3.0f);
  const auto a = streamer.push(first, false);
  EXPECT_EQ(a.size(), 6720u);
  EXPECT_EQ(streamer.tail.size(), 960u);
  const auto b = streamer.push(second, false);
  EXPECT_EQ(b.size(), 3840u);
  EXPECT_FLOAT_EQ(b[0], 1.0f);
  EXPECT_FLOAT_EQ(b[959], 3.0f);
  EXPECT_FLOAT_EQ(b[480], 3.0f * 480 / 959 + 1.0f * (1 - 480.0f / 959));
  EXPECT_EQ(streamer.emitted, 10560u);
  EXPECT_TRUE(streamer.push(std::vector<float>(100, 0.0f), false).empty());
  const auto c = streamer.push(std::vector<float>(12000, 2.0f), true);
  EXPECT_EQ(c.size(), 12000u - 10560u);
  EXPECT_TRUE(streamer.tail.empty());
  HiggsV2PCMStreamer none(0);
  EXPECT_EQ(none.push(first, false).size(), 7680u);
}

TEST(HiggsV2Loading, FoldersCodecSourcesAndFailures) {
  auto m = higgs2Voice();
  EXPECT_TRUE(m->_tokenizer && m->_codec);
  EXPECT_EQ(m->sampleRate(), 24000);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    const char* message;
  } cases[] = {
      {"duplicate key",
       [](const fs::path& f) {
         tensor::save_safetensors((f / "model-00003.safetensors").string(),
                                  {{"norm.weight", tensor::ones({64})}});
       },
       "Duplicate Higgs weight: norm.weight"},
      {"no weights",
       [](const fs::path& f) {
         fs::remove(f / "model-00001-of-00002.safetensors");
         fs::remove(f / "model-00002-of-00002.safetensors");
         tensor::save_safetensors((f / "upper.SAFETENSORS").string(),
                                  {{"norm.weight", tensor::ones({64})}});
       },
       "No Higgs safetensors found"},
      {"codec rate",
       [](const fs::path& f) {
         auto json = nlohmann::json::parse(readFile(f / "audio_tokenizer" / "config.json"));
         json["sample_rate"] = 16000;
         json["dac_sample_rate"] = 16000;
         writeFile(f / "audio_tokenizer" / "config.json", json.dump());
       },
       "Higgs model and codec codebooks/sample rates differ"},
      {"architecture",
       [](const fs::path& f) {
         editConfig(f, [](nlohmann::json& c) { c["use_delay_pattern"] = false; });
       },
       "Unsupported Higgs v2 architecture or delay-pattern configuration"},
  };
  for (const auto& c : cases) {
    const fs::path folder =
        copiedFolder(higgs2Fixtures() / "v2", std::string("higgs2-") + c.name, c.edit);
    const std::string message = thrown([&] { higgs2Load(folder); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
  try {
    runBlocking(HiggsV2Model::fromPretrained("no-slash", HubCache{}, "codec"));
    ADD_FAILURE();
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
  }
}

}  // namespace
}  // namespace corvane
