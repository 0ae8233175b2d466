#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Qwen3TestSupport.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = AudioGenerationError::Kind;

fs::path higgs3Fixtures() {
  static const fs::path dir = generatedFixtures("higgs_audio3_reference");
  return dir;
}

Array higgs3Expected(const std::string& key) {
  return expectedArray(higgs3Fixtures(), key);
}

std::vector<int> higgs3Ints(const std::string& key) {
  return tensor::astype(higgs3Expected(key), Dtype::Int32).to_vector<int>();
}

HiggsAcousticWidths higgs3Widths() {
  return HiggsAcousticWidths{4, 16, 64, 64};
}

std::shared_ptr<HiggsAudio3TTSModel> higgs3Load(const std::string& name) {
  const auto codec = HiggsAudioTokenizerConfig::decode(
      nlohmann::json::parse(readFile(higgs3Fixtures() / "codec_config.json")));
  return HiggsAudio3TTSModel::loadModelDirectory(higgs3Fixtures() / name, higgs3Widths(), codec);
}

std::shared_ptr<HiggsAudio3TTSModel> higgs3Voice() {
  static const auto shared = higgs3Load("published");
  return shared;
}

nlohmann::json higgs3TextConfig() {
  return {{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
          {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16},
          {"vocab_size", 300}};
}

GenerateParameters higgs3Greedy(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0.0f;
  p.maxTokens = maxTokens;
  return p;
}

TEST(MossQwen3, ConfigurationDefaultsAndTheRopeBase) {
  const auto empty = MossQwen3Config::decode(nlohmann::json::object());
  EXPECT_EQ(empty.modelType, "qwen3");
  EXPECT_EQ(empty.vocabSize, 155648);
  EXPECT_EQ(empty.hiddenSize, 4096);
  EXPECT_EQ(empty.numHiddenLayers, 36);
  EXPECT_EQ(empty.intermediateSize, 12288);
  EXPECT_EQ(empty.numAttentionHeads, 32);
  EXPECT_EQ(empty.numKeyValueHeads, 8);
  EXPECT_EQ(empty.headDim, 128);
  EXPECT_FLOAT_EQ(empty.rmsNormEps, 1e-6f);
  EXPECT_EQ(empty.maxPositionEmbeddings, 40960);
  EXPECT_EQ(empty.ropeTheta, 1000000.0f);
  EXPECT_FALSE(empty.tieWordEmbeddings || empty.padTokenID || empty.bosTokenID || empty.eosTokenID);
  struct Case {
    const char* name;
    nlohmann::json json;
    float theta;
  } cases[] = {
      {"rope_theta wins",
       {{"rope_theta", 500000}, {"rope_parameters", {{"rope_theta", 7}}}},
       500000},
      {"text entry", {{"rope_parameters", {{"rope_theta", "250000"}}}}, 250000},
      {"integer entry", {{"rope_parameters", {{"rope_theta", 250000}}}}, 250000},
      {"boolean entry", {{"rope_parameters", {{"rope_theta", true}}}}, 1000000},
      {"text with a leading blank", {{"rope_parameters", {{"rope_theta", " 5"}}}}, 1000000},
      {"text not a number", {{"rope_parameters", {{"rope_theta", "5x"}}}}, 1000000},
      {"no entry", {{"rope_parameters", {{"type", "default"}}}}, 1000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MossQwen3Config::decode(c.json).ropeTheta, c.theta) << c.name;
  // An entry that is no scalar fails the whole record; a wrong type is named.
  EXPECT_THROW(MossQwen3Config::decode({{"rope_parameters", {{"rope_theta", {1, 2}}}}}),
               DecodingError);
  EXPECT_THROW(MossQwen3Config::decode({{"hidden_size", "64"}}), DecodingError);
  EXPECT_EQ(MossQwen3Config::decode({{"hidden_size", 2048}, {"num_attention_heads", 16}}).headDim,
            128);
  EXPECT_EQ(MossQwen3Config::decode(
                {{"hidden_size", 2048}, {"num_attention_heads", 16}, {"head_dim", 64}})
                .headDim,
            64);
  // Zero heads without head_dim leaves the head dimension undefined: refused naming the key.
  try {
    MossQwen3Config::decode({{"num_attention_heads", 0}});
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "num_attention_heads");
  }
  // Sizes the backbone cannot be built with are refused before anything is allocated.
  for (const auto& edit :
       {nlohmann::json{{"num_key_value_heads", 3}}, nlohmann::json{{"head_dim", 15}},
        nlohmann::json{{"vocab_size", 0}}, nlohmann::json{{"num_hidden_layers", 0}},
        nlohmann::json{{"vocab_size", 1 << 30}}}) {
    auto json = higgs3TextConfig();
    json.update(edit);
    EXPECT_THROW(MossQwen3Model{MossQwen3Config::decode(json)}, DecodingError) << edit.dump();
  }
}

TEST(MossQwen3, BackboneEdgeCases) {
  auto m = higgs3Voice();
  auto& b = *m->backbone;
  EXPECT_EQ(b.parameters().size(), 2u + 11u * 2u);
  EXPECT_EQ(b.layers[0].selfAttention->kProj->weight.shape(), (tensor::Shape{32, 64}));
  EXPECT_EQ(b.layers[0].selfAttention->oProj->weight.shape(), (tensor::Shape{64, 64}));
  EXPECT_THROW(b(std::nullopt, std::nullopt, nullptr), AudioGenerationError);
  // Prompt then steps through one cache equals one call over the whole sequence; the reference
  // computes the one call.
  const Array prompt = higgs3Expected("prompt_embeddings");
  const Array frames = higgs3Expected("step_frames");
  const Array whole = higgs3Expected("hidden_full");
  auto caches = b.makeCache();
  EXPECT_EQ(caches.size(), 2u);
  std::vector<Array> parts{tensor::squeeze(b(std::nullopt, prompt, &caches), 0)};
  for (int r = 0; r < 2; ++r) {
    const Array frame = tensor::reshape(tensor::slice(frames, {r, 0}, {r + 1, 4}), {4});
    parts.push_back(tensor::squeeze(
        b(std::nullopt, tensor::expand_dims(m->embedAudioCodes(frame), 0), &caches), 0));
  }
  EXPECT_LT(qwen3RelativeDiff(tensor::concatenate(parts, 0), whole), 1e-4);
  EXPECT_EQ(caches[0]->offset(), whole.shape(0));
  // Embeddings win over ids.
  const Array ids = Array(std::vector<std::int32_t>(22, 5), {1, 22}, Dtype::Int32);
  EXPECT_EQ(maxDiff(b(ids, prompt, nullptr), b(std::nullopt, prompt, nullptr)), 0.0);
  KVCacheList short_{caches[0]};
  try {
    b(ids, std::nullopt, &short_);
    ADD_FAILURE() << "a short cache list was accepted";
  } catch (const AudioGenerationError& e) {
    EXPECT_STREQ(e.what(), "Invalid input: The cache list holds 1 caches for 2 MossQwen3 layers");
  }
}

TEST(HiggsAudio3Config, FallbacksAndLimits) {
  const auto only = HiggsAudio3TTSConfig::decode({{"text_config", higgs3TextConfig()}});
  EXPECT_EQ(only.audioNumCodebooks, 8);
  EXPECT_EQ(only.audioCodebookSize, 1026);
  EXPECT_EQ(only.audioBOCTokenID, 1024);
  EXPECT_EQ(only.audioEOCTokenID, 1025);
  EXPECT_TRUE(only.useDelayPattern);
  EXPECT_EQ(only.sampleRate, 24000);
  struct Case {
    const char* name;
    nlohmann::json extra;
    int k, v, boc, eoc;
    bool delay;
  } cases[] = {
      {"nested",
       {{"audio_encoder_config", {{"vocab_size", 2050}, {"num_codebooks", 12}}}},
       12,
       2050,
       2048,
       2049,
       true},
      {"top level wins",
       {{"audio_num_codebooks", 4},
        {"audio_encoder_config", {{"num_codebooks", 12}, {"use_delay_pattern", false}}}},
       4,
       1026,
       1024,
       1025,
       false},
      {"explicit boc",
       {{"audio_codebook_size", 1030}, {"audio_boc_token_id", 7}},
       8,
       1030,
       7,
       1029,
       true},
      {"nulls are absent",
       {{"audio_num_codebooks", nullptr}, {"use_delay_pattern", nullptr}},
       8,
       1026,
       1024,
       1025,
       true},
  };
  for (const auto& c : cases) {
    auto json = c.extra;
    json["text_config"] = higgs3TextConfig();
    const auto d = HiggsAudio3TTSConfig::decode(json);
    EXPECT_EQ(std::make_tuple(d.audioNumCodebooks, d.audioCodebookSize, d.audioBOCTokenID,
                              d.audioEOCTokenID, d.useDelayPattern),
              std::make_tuple(c.k, c.v, c.boc, c.eoc, c.delay))
        << c.name;
  }
  EXPECT_THROW(HiggsAudio3TTSConfig::decode(nlohmann::json::object()), DecodingError);
  EXPECT_THROW(HiggsAudio3TTSConfig::decode(
                   {{"text_config", higgs3TextConfig()}, {"audio_num_codebooks", "4"}}),
               DecodingError);
  EXPECT_THROW(HiggsAudio3TTSConfig::decode(
                   {{"text_config", higgs3TextConfig()}, {"audio_encoder_config", 3}}),
               DecodingError);
  // The limits the model needs, refused at load naming the key.
  struct Bad {
    nlohmann::json extra;
    const char* key;
  } bad[] = {{{{"audio_num_codebooks", 0}}, "audio_num_codebooks"},
             {{{"audio_codebook_size", 2}}, "audio_codebook_size"},
             {{{"audio_boc_token_id", 1026}}, "audio_boc_token_id"},
             {{{"audio_eoc_token_id", -1}}, "audio_eoc_token_id"},
             {{{"audio_codebook_size", 40000000}}, "audio_codebook_size"}};
  for (const auto& b : bad) {
    auto json = b.extra;
    json["text_config"] = higgs3TextConfig();
    const auto [kind, message] =
        generationError([&] { HiggsAudio3TTSModel(HiggsAudio3TTSConfig::decode(json)); });
    EXPECT_EQ(kind, Kind::invalidInput) << b.key;
    EXPECT_NE(message.find(b.key), std::string::npos) << message;
  }
}

TEST(HiggsAudio3Delay, PatternsAndBookkeeping) {
  // K = 2: [[1, 2], [3, 4]] -> [[1, BOC], [3, 2], [EOC, 4]], and back.
  const Array two(std::vector<std::int32_t>{1, 2, 3, 4}, {2, 2}, Dtype::Int32);
  const Array delayed = higgsv3::applyDelayPattern(two, 64, 65);
  EXPECT_EQ(delayed.shape(), (tensor::Shape{3, 2}));
  EXPECT_EQ(delayed.to_vector<int>(), (std::vector<int>{1, 64, 3, 2, 65, 4}));
  EXPECT_EQ(higgsv3::revertDelayPattern(delayed).to_vector<int>(), two.to_vector<int>());
  EXPECT_THROW(higgsv3::revertDelayPattern(tensor::zeros({1, 2}, Dtype::Int32)),
               AudioGenerationError);
  // K = 8: codebooks start one per step; EOC on codebook 0 during the start is ignored; after
  // it at step s, six more steps.
  HiggsV3DelayState s;
  const std::vector<int> free(8, 65);
  for (int step = 0; step < 8; ++step) {
    const auto kept = higgsv3::advanceDelayState(free, s, 8, 64, 65);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kept[i], i <= step ? 65 : 64) << step << " " << i;
    EXPECT_FALSE(s.finished);
  }
  EXPECT_TRUE(s.awaitingEOC);  // the EOC of the first eight steps was not looked at
  int steps = 0;
  while (!s.finished) {
    higgsv3::advanceDelayState(free, s, 8, 64, 65);
    ++steps;
  }
  EXPECT_EQ(steps, 1 + 6);  // step 8 sees it, six more follow
  // K = 2: EOC after the start ends at that same step.
  HiggsV3DelayState k2;
  higgsv3::advanceDelayState({65, 65}, k2, 2, 64, 65);
  higgsv3::advanceDelayState({65, 65}, k2, 2, 64, 65);
  EXPECT_FALSE(k2.finished);
  higgsv3::advanceDelayState({3, 65}, k2, 2, 64, 65);
  EXPECT_FALSE(k2.finished);
  higgsv3::advanceDelayState({65, 1}, k2, 2, 64, 65);
  EXPECT_TRUE(k2.finished);
}

TEST(HiggsAudio3Delay, FadesAndTheirCounts) {
  struct Case {
    double ms;
    std::size_t length, count;
  } cases[] = {{30, 500, 500}, {15, 500, 360},     {0, 500, 0},      {-3, 500, 0},
               {NAN, 500, 0},  {INFINITY, 500, 0}, {1e300, 500, 500}};
  for (const auto& c : cases)
    EXPECT_EQ(higgsv3::fadeSamples(c.ms, 24000, c.length), c.count) << c.ms;
  // 500 samples: no fade-in (720 is not below 500), a 360-sample fade-out.
  const std::vector<float> ones(500, 1.0f);
  const auto faded = higgsv3::applyFades(ones, higgsv3::fadeSamples(30, 24000, 500),
                                         higgsv3::fadeSamples(15, 24000, 500));
  EXPECT_EQ(faded[0], 1.0f);
  EXPECT_EQ(faded[139], 1.0f);
  EXPECT_EQ(faded[140], 1.0f);
  EXPECT_FLOAT_EQ(faded[141], 1.0f - 1.0f / 359);
  EXPECT_EQ(faded[499], 0.0f);
  EXPECT_EQ(higgsv3::applyFades(ones, 0, 0), ones);
}

TEST(HiggsAudio3Sampler, GreedyFiltersAndDraws) {
  // Two rows over five codes.
  const Array logits(std::vector<float>{0.0f, 3.0f, 1.0f, 2.0f, 2.9f, 4.0f, 0.0f, 0.0f, 3.9f, 0.0f},
                     {2, 5}, Dtype::Float32);
  const auto draw = [&](float t, int k, float p, int seed) {
    GenerateParameters params;
    params.temperature = t;
    params.topK = k;
    params.topP = p;
    params.seed = seed;
    HiggsV3Sampler sampler(params);
    return sampler.sample(logits).to_vector<int>();
  };
  EXPECT_EQ(draw(0.0f, 0, 1.0f, 1), (std::vector<int>{1, 0}));
  EXPECT_EQ(draw(NAN, 0, 1.0f, 1), (std::vector<int>{1, 0}));
  EXPECT_EQ(draw(5.0f, 1, 1.0f, 1), (std::vector<int>{1, 0}));
  // Top-2 keeps {1, 4} and {0, 3}; a tiny top-p keeps only the best.
  for (int seed = 0; seed < 40; ++seed) {
    const auto two = draw(5.0f, 2, 1.0f, seed);
    EXPECT_TRUE(two[0] == 1 || two[0] == 4) << two[0];
    EXPECT_TRUE(two[1] == 0 || two[1] == 3) << two[1];
    EXPECT_EQ(draw(1.0f, 0, 0.05f, seed), (std::vector<int>{1, 0}));
  }
  // The same seed gives the same draws; a high temperature reaches other codes.
  EXPECT_EQ(draw(5.0f, 0, 1.0f, 3), draw(5.0f, 0, 1.0f, 3));
  std::set<int> seen;
  for (int seed = 0; seed < 40; ++seed) seen.insert(draw(50.0f, 0, 1.0f, seed)[0]);
  EXPECT_GT(seen.size(), 2u);
}

TEST(HiggsAudio3Voice, PromptHiddenStatesAndLogitsMatchTheReference) {
  auto m = higgs3Voice();
  const HiggsV3Reference reference{higgs3Expected("reference_codes"), std::string("ref")};
  EXPECT_LT(qwen3RelativeDiff(m->buildPromptEmbeddings("Hi there", {reference}),
                              higgs3Expected("prompt_embeddings")),
            1e-4);
  EXPECT_LT(
      qwen3RelativeDiff(m->buildPromptEmbeddings("Hi there", {}), higgs3Expected("prompt_plain")),
      1e-4);
  const Array last =
      tensor::reshape(tensor::slice(higgs3Expected("hidden_full"), {23, 0}, {24, 64}), {64});
  EXPECT_LT(qwen3RelativeDiff(m->audioLogits(last), higgs3Expected("audio_logits_last")), 1e-4);
  EXPECT_EQ(m->audioLogits(last).shape(), (tensor::Shape{4, 66}));
  // Reference checks, one per message.
  struct Bad {
    Array codes;
    const char* message;
  } bad[] = {{tensor::zeros({3, 3}, Dtype::Int32), "Reference codes must have shape [frames, 4]"},
             {tensor::zeros({0, 4}, Dtype::Int32), "Reference codes must have shape [frames, 4]"},
             {tensor::full({2, 4}, Array(66, Dtype::Int32)),
              "Reference codes are outside the audio vocabulary"},
             {tensor::full({2, 4}, Array(-1, Dtype::Int32)),
              "Reference codes are outside the audio vocabulary"}};
  for (const auto& b : bad)
    EXPECT_EQ(generationError([&] {
                m->buildPromptEmbeddings("x", {{b.codes, std::nullopt}});
              }),
              std::make_pair(Kind::invalidInput, std::string(b.message)));
}

TEST(HiggsAudio3Voice, GeneratesTheReferenceCodesAndWaveform) {
  auto m = higgs3Voice();
  const Array rows = m->generateCodes("Hi there", {}, higgs3Greedy(10));
  EXPECT_EQ(rows.to_vector<int>(), higgs3Ints("greedy_rows"));
  EXPECT_EQ(higgsv3::revertDelayPattern(rows).shape(), higgs3Expected("greedy_frames").shape());
  const Array wave = runBlocking(m->generate("Hi there", {}, higgs3Greedy(10)));
  EXPECT_LT(qwen3RelativeDiff(wave, higgs3Expected("greedy_wave")), 1e-4);
  // Without fades the plain decode; the stream's one event equals generate.
  auto plain = higgs3Load("published");
  plain->fadeInMilliseconds = 0;
  plain->fadeOutMilliseconds = NAN;
  EXPECT_LT(qwen3RelativeDiff(runBlocking(plain->generate("Hi there", {}, higgs3Greedy(10))),
                              higgs3Expected("greedy_wave_plain")),
            1e-4);
  const auto events = drainEvents(m->generateStream("Hi there", std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt, higgs3Greedy(10)));
  EXPECT_EQ(events.error, "");
  ASSERT_EQ(events.kinds, std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio});
  EXPECT_EQ(maxDiff(events.audio[0], wave), 0.0);
  // maxTokens = K gives one frame.
  EXPECT_EQ(higgsv3::revertDelayPattern(m->generateCodes("Hi there", {}, higgs3Greedy(4))).shape(0),
            1);
}

TEST(HiggsAudio3Voice, GenerationFailures) {
  auto m = higgs3Voice();
  const auto fails = [&](HiggsAudio3TTSModel& model, const std::string& text, int maxTokens) {
    return generationError([&] { runBlocking(model.generate(text, {}, higgs3Greedy(maxTokens))); });
  };
  EXPECT_EQ(fails(*m, " \n\t", 10),
            std::make_pair(Kind::invalidInput, std::string("Text must not be empty")));
  EXPECT_EQ(fails(*m, "Hi", 3),
            std::make_pair(Kind::invalidInput,
                           std::string("maxTokens must allow at least one complete audio frame")));
  auto bare = std::make_shared<HiggsAudio3TTSModel>(m->config);
  EXPECT_EQ(fails(*bare, "Hi", 10),
            std::make_pair(Kind::modelNotInitialized, std::string("Higgs codec is missing")));
  EXPECT_EQ(generationError([&] { bare->encodeReferenceAudio(tensor::zeros({10})); }),
            std::make_pair(Kind::modelNotInitialized, std::string("Higgs codec is missing")));
  bare->codec = m->codec;
  EXPECT_EQ(fails(*bare, "Hi", 10),
            std::make_pair(Kind::modelNotInitialized, std::string("Higgs tokenizer is missing")));
  auto undelayed = m->config;
  undelayed.useDelayPattern = false;
  auto flat = std::make_shared<HiggsAudio3TTSModel>(undelayed);
  EXPECT_EQ(
      fails(*flat, "Hi", 10),
      std::make_pair(Kind::invalidInput,
                     std::string("This Higgs v3 checkpoint must use delayed audio codebooks")));
  for (const Array& clip : {tensor::zeros({0}), tensor::zeros({2, 3, 4})})
    EXPECT_EQ(generationError([&] { m->encodeReferenceAudio(clip); }),
              std::make_pair(Kind::invalidInput,
                             std::string("Reference audio must contain mono or stereo samples")));
  // A short stereo clip either way round becomes one second of mono: K-1 more rows than frames.
  const Array stereo = tensor::full({2, 9600}, Array(0.1f, Dtype::Float32));
  const Array a = m->encodeReferenceAudio(stereo),
              b = m->encodeReferenceAudio(tensor::transpose(stereo));
  EXPECT_EQ(a.shape(), (tensor::Shape{25 + 3, 4}));
  EXPECT_EQ(a.to_vector<int>(), b.to_vector<int>());
  // A cancelled stream ends with the cancellation error or runs through.
  auto stream = m->generateStream("Hi there", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, higgs3Greedy(10));
  stream.cancel();
  const auto cancelled = drainEvents(stream);
  EXPECT_TRUE(cancelled.error == "" || cancelled.error == kestro::CancellationError().what())
      << cancelled.error;
  EXPECT_LE(cancelled.audio.size(), 1u);
  if (!cancelled.error.empty()) {
    EXPECT_TRUE(cancelled.audio.empty());
  }
}

TEST(HiggsAudio3Loading, SanitizeTable) {
  const Array x = tensor::zeros({1});
  const auto m = higgs3Voice();
  struct Case {
    const char* from;
    const char* to;  // null: dropped
  } cases[] = {
      {"tied.embedding.text_embedding.weight", "backbone.embed_tokens.weight"},
      {"body.layers.0.self_attn.q_norm.weight", "backbone.layers.0.self_attn.q_norm.weight"},
      {"body.layers.1.mlp.down_proj.scales", "backbone.layers.1.mlp.down_proj.scales"},
      {"body.norm.weight", "backbone.norm.weight"},
      {"tied.embedding.modality_embeddings.0.embedding.weight", "multimodal_embedding.weight"},
      {"tied.embedding.modality_embeddings.0.model.fc2.weight", nullptr},
      {"tied.head.weight", nullptr},
      {"backbone.layers.0.mlp.up_proj.weight", "backbone.layers.0.mlp.up_proj.weight"},
      {"multimodal_embedding.weight", "multimodal_embedding.weight"},
  };
  for (const auto& c : cases) {
    const auto out = m->sanitize({{c.from, x}});
    if (!c.to) {
      EXPECT_TRUE(out.empty()) << c.from;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.from;
      EXPECT_EQ(out.begin()->first, c.to) << c.from;
    }
  }
  // One key in both forms is refused naming both.
  const auto [kind, message] = generationError([&] {
    m->sanitize({{"body.norm.weight", x}, {"backbone.norm.weight", x}});
  });
  EXPECT_EQ(kind, Kind::invalidInput);
  EXPECT_NE(message.find("body.norm.weight"), std::string::npos) << message;
  EXPECT_NE(message.find("both load into \"backbone.norm.weight\""), std::string::npos) << message;
}

TEST(HiggsAudio3Loading, BothFolderFormsAndTheirFailures) {
  // Model form, quantized backbone layers, the codec from "audio_tokenizer/".
  ::testing::internal::CaptureStdout();
  const auto q = higgs3Load("model_form");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Applying quantization from config...\n");
  std::set<std::string> names;
  for (const auto& [name, _] : q->parameters()) names.insert(name);
  EXPECT_TRUE(names.count("backbone.layers.0.self_attn.q_proj.scales"));
  EXPECT_FALSE(names.count("backbone.layers.0.self_attn.k_proj.scales"));
  EXPECT_FALSE(names.count("multimodal_embedding.scales"));
  const Array hidden =
      (*q->backbone)(std::nullopt, q->buildPromptEmbeddings("Hi there", {}), nullptr);
  EXPECT_LT(
      qwen3RelativeDiff(tensor::squeeze(hidden, 0), higgs3Expected("quantized_prompt_hidden")),
      1e-4);
  EXPECT_EQ(q->codec->config.dacNumCodebooks, 4);
  // An extra key fails the strict update; a missing config fails the read.
  const fs::path extra =
      copiedFolder(higgs3Fixtures() / "model_form", "higgs3-extra", [](const fs::path& f) {
        tensor::save_safetensors((f / "zz.safetensors").string(),
                                 {{"backbone.extra.weight", tensor::zeros({1})}});
      });
  EXPECT_ANY_THROW(HiggsAudio3TTSModel::loadModelDirectory(extra, higgs3Widths()));
  const fs::path noConfig = copiedFolder(higgs3Fixtures() / "model_form", "higgs3-noconfig",
                                         [](const fs::path& f) { fs::remove(f / "config.json"); });
  EXPECT_NE(thrown([&] {
              HiggsAudio3TTSModel::loadModelDirectory(noConfig, higgs3Widths());
            }).find("config.json"),
            std::string::npos);
  // The registry's row 13 and the path-or-repository loader: a folder ("~" expanded) loads, a
  // string that is neither fails naming it. The published widths cannot take the reduced codec.
  kestro::testing::ScopedEnvironment environment;
  environment.set("HOME", higgs3Fixtures().string());
  const std::string fromHome = thrown([&] {
    try {
      runBlocking(HiggsAudio3TTSModel::fromPretrained("~/model_form", HubCache{}));
    } catch (const TTSModelError&) {
      ADD_FAILURE() << "the folder was not found";
    }
  });
  EXPECT_NE(fromHome, "");
  EXPECT_EQ(fromHome.find("huggingface"), std::string::npos) << fromHome;
  try {
    runBlocking(HiggsAudio3TTSModel::fromPretrained("not a repo//", HubCache{}));
    ADD_FAILURE();
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(HiggsAudio3Loading, RegistryRows12And13And20ReachTheBuiltLoaders) {
  // A folder without "config.json": each row's own loader reads it and fails naming the file,
  // where a stand-in would refuse the model type.
  const fs::path empty =
      fs::path(KESTRO_TEST_BINARY_DIR) / "higgs3_scratch" / ("rows-" + std::to_string(::getpid()));
  fs::remove_all(empty);
  fs::create_directories(empty);
  for (const std::string type : {"higgs_audio_v2", "higgs_audio_v3", "orpheus"}) {
    const std::string message = thrown([&] {
      runBlocking(TTS::loadModel(std::string(type),
                                 ModelSource::localDirectory(empty, "", HubCache{}), nullptr,
                                 std::nullopt));
    });
    EXPECT_NE(message.find("config.json"), std::string::npos) << type << ": " << message;
    EXPECT_EQ(message.find("Unsupported model type"), std::string::npos) << type;
  }
  fs::remove_all(empty);
}

}  // namespace
}  // namespace corvane
