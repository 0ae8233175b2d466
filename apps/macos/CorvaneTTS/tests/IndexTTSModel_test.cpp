#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/IndexTTS/IndexTTSTextNormalizer.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/IndexTTSTestSupport.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using nlohmann::json;
using tensor::Array;
using K = IndexTTSError::Kind;

Array clip() {
  return indexTTSExpected("clip_mono");
}

Array last(const Array& x, int n) {
  return tensor::slice(x, {0, x.shape(1) - n, 0}, {x.shape(0), x.shape(1), x.shape(2)});
}

// A [1, C, D] latents array of the base model's sizes.
Array baseLatents() {
  return indexTTSExpected("base_latents");
}

class IndexTTSLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("indextts-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  /// A folder with the reference folder's config (patched) and its weights linked, not copied.
  fs::path folder(const std::string& name, const json& patch = json::object(),
                  bool tokenizer = false) {
    const fs::path dir = root_ / (name + std::to_string(copies_++));
    fs::create_directories(dir);
    json config = json::parse(std::ifstream(indexTTSReference() / name / "config.json"));
    config.merge_patch(patch);
    std::ofstream(dir / "config.json") << config.dump();
    for (const auto& e : fs::directory_iterator(indexTTSReference() / name))
      if (e.path().extension() == ".safetensors")
        fs::create_symlink(e.path(), dir / e.path().filename());
    if (tokenizer) fs::copy_file(indexTTSReference() / "tokenizer.model", dir / "tokenizer.model");
    return dir;
  }
  HubCache cache() const {
    HubCache c;
    c.directory = root_ / "hub";
    c.endpoint = "http://127.0.0.1:9";  // nothing listens: no lookup may reach the network
    return c;
  }

  fs::path root_;
  int copies_ = 0;
};

// ---- the reference, through fromModelDirectory
// ----------------------------------------------------

TEST(IndexTTSReference, MatchesEveryStageOfTheBaseFolder) {
  auto model = indexTTSModel("base");
  const auto& meta = indexTTSMeta();
  EXPECT_EQ(IndexTTSTextNormalizer::tokenizeByCJKChar(
                IndexTTSTextNormalizer::normalize(meta["text"]), true),
            meta["prepared"].get<std::string>());
  const std::vector<int> ids = indexTTSIds("ids");
  EXPECT_EQ(model->encodeText(meta["text"]), ids);

  const Array features = model->referenceFeatures(clip(), 24000, 1024, 256);
  EXPECT_EQ(features.shape(), (tensor::Shape{1, 94, 20}));
  indexTTSClose(features, indexTTSExpected("features"), "features");
  const Array reference = indexTTSExpected("features");
  indexTTSClose((*model->core->conditioningEncoder)(reference), indexTTSExpected("base_conformer"),
                "conformer");
  indexTTSClose(model->core->getConditioning(reference), baseLatents(), "latents");

  const IndexTTSPreparedEmbedding prepared = model->prepareInputEmbedding(ids, baseLatents());
  indexTTSClose(prepared.embeddings, indexTTSExpected("base_prepared"), "prepared");
  EXPECT_EQ(prepared.textTokenCount, static_cast<int>(ids.size()) + 3);
  EXPECT_EQ(prepared.conditioningTokenCount, 4);

  const IndexTTSMelGeneration mel =
      model->generateMelTokens(ids, baseLatents(), 40, 0, 0.5f, 3, 0.2f);
  const std::vector<int> codes = indexTTSIds("base_codes");
  EXPECT_EQ(mel.tokenIDs, codes);
  // The stop code ended the loop: its state is kept.
  indexTTSClose(mel.latentStates, indexTTSExpected("base_states"), "latent states");
  EXPECT_EQ(mel.latentStates.shape(1), static_cast<int>(codes.size()) + 1);
  const Array stepLogits = tensor::squeeze(model->core->melHead(mel.latentStates), 0);
  indexTTSClose(stepLogits, indexTTSExpected("base_logits"), "cached logits");

  // The same logits in one uncached pass over the prompt and the fed codes (positions k + 2).
  std::vector<Array> sequence{prepared.embeddings};
  for (std::size_t k = 0; k < codes.size(); ++k)
    sequence.push_back((*model->core->melEmbedding)(Array(std::vector<int32_t>{codes[k]}, {1, 1})) +
                       model->core->melPositionEmbedding(1, static_cast<int>(k) + 2));
  const Array whole = model->core->logits(tensor::concatenate(sequence, 1));
  indexTTSClose(tensor::squeeze(last(whole, static_cast<int>(codes.size()) + 1), 0),
                indexTTSExpected("base_logits"), "uncached logits");

  ASSERT_TRUE(model->vocoder);
  indexTTSClose(model->vocoder->speakerEmbedding(reference), indexTTSExpected("base_speaker"),
                "speaker");
  const Array wave =
      runBlocking(model->generate("HELLO WORLD \xE4\xBD\xA0\xE5\xA5\xBD", std::nullopt, clip(),
                                  std::nullopt, std::nullopt, indexTTSGreedy(*model)));
  EXPECT_EQ(wave.shape(), (tensor::Shape{1, 1, 8 * (static_cast<int>(codes.size()) + 1)}));
  indexTTSClose(wave, indexTTSExpected("base_wave"), "waveform");
}

TEST(IndexTTSReference, ReadsTheOtherLayoutsAndRecipes) {
  const Array features = indexTTSExpected("features");
  const std::vector<int> ids = indexTTSIds("ids");
  // Only the required keys: the defaults size the conformer and the perceiver, and a folder
  // without vocoder weights has no vocoder.
  {
    const auto m = loadIndexTTS(indexTTSReference() / "required");
    EXPECT_EQ(m->config.gpt.conditionModule, IndexTTSConformerConfig{});
    EXPECT_EQ(m->config.gpt.conditionNumLatent, 32);
    EXPECT_FALSE(m->vocoder);
    const Array req = m->referenceFeatures(clip(), 24000, 1024, 256);
    indexTTSClose(req, indexTTSExpected("required_features"), "required features");
    const Array reqRef = indexTTSExpected("required_features");
    indexTTSClose((*m->core->conditioningEncoder)(reqRef), indexTTSExpected("required_conformer"),
                  "required conformer");
    indexTTSClose(m->core->getConditioning(reqRef), indexTTSExpected("required_latents"),
                  "required latents");
  }
  // Training layout over two shards: the same network as the converted folder.
  {
    auto model = indexTTSModel("source");
    indexTTSClose(model->core->getConditioning(features), baseLatents(), "source latents");
    EXPECT_EQ(model->generateMelTokens(ids, baseLatents(), 40, 0, 1, 0, 0).tokenIDs,
              indexTTSIds("base_codes"));
    ASSERT_TRUE(model->vocoder);
    indexTTSClose(model->decodeWaveform(indexTTSExpected("base_states"), features),
                  indexTTSExpected("base_wave"), "source waveform");
  }
  // bfloat16 weights, within 2e-2.
  {
    auto model = indexTTSModel("bf16");
    indexTTSClose(model->core->getConditioning(features), baseLatents(), "bf16 latents", 2e-2);
    const Array logits = model->core->logits(indexTTSExpected("base_prepared"));
    indexTTSClose(tensor::squeeze(last(logits, 1), 1),
                  tensor::slice(indexTTSExpected("base_logits"), {0, 0}, {1, 66}), "bf16 logits",
                  2e-2);
    ASSERT_TRUE(model->vocoder);
    indexTTSClose(model->vocoder->speakerEmbedding(features), indexTTSExpected("bf16_speaker"),
                  "bf16 speaker", 2e-2);
    // Against the same network over the rounded weights: the vocoder's random gains magnify the
    // rounding of its weights far beyond 2e-2.
    indexTTSClose(model->decodeWaveform(indexTTSExpected("base_states"), features),
                  indexTTSExpected("bf16_wave"), "bf16 waveform", 2e-2);
  }
  // No relative positions, "conv2d6", macaron blocks, no biases; a checkpoint without vocoder.
  {
    auto model = indexTTSModel("plain");
    indexTTSClose((*model->core->conditioningEncoder)(features),
                  indexTTSExpected("plain_conformer"), "plain conformer");
    const Array latents = model->core->getConditioning(features);
    indexTTSClose(latents, indexTTSExpected("plain_latents"), "plain latents");
    const auto mel =
        model->generateMelTokens(ids, indexTTSExpected("plain_latents"), 40, 0, 1, 0, 0);
    EXPECT_EQ(mel.tokenIDs, indexTTSIds("plain_codes"));
    indexTTSClose(mel.latentStates, indexTTSExpected("plain_states"), "plain states");
    EXPECT_FALSE(model->vocoder);
    const auto [kind, text] = indexTTSFailure([&] {
      runBlocking(model->generate("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt,
                                  indexTTSGreedy(*model)));
    });
    EXPECT_EQ(kind, K::unsupportedFullPipeline);
    EXPECT_EQ(text, "IndexTTS BigVGAN conditioning weights are not loaded.");
  }
  // Resblock "2", snake, the speaker only before the first stage, tanh at the end.
  {
    auto model = indexTTSModel("voc2");
    ASSERT_TRUE(model->vocoder);
    EXPECT_TRUE(model->vocoder->conds.empty());
    indexTTSClose(model->vocoder->speakerEmbedding(features), indexTTSExpected("voc2_speaker"),
                  "voc2 speaker");
    indexTTSClose(model->decodeWaveform(indexTTSExpected("base_states"), features),
                  indexTTSExpected("voc2_wave"), "voc2 waveform");
  }
  // One vocoder parameter missing: no vocoder. A surplus vocoder key: dropped, vocoder loaded.
  EXPECT_FALSE(loadIndexTTS(indexTTSReference() / "missing")->vocoder);
  auto surplus = loadIndexTTS(indexTTSReference() / "surplus");
  ASSERT_TRUE(surplus->vocoder);
  indexTTSClose(surplus->decodeWaveform(indexTTSExpected("base_states"), features),
                indexTTSExpected("base_wave"), "surplus waveform");
}

TEST(IndexTTSReference, BringsEveryReferenceShapeToMono) {
  auto model = indexTTSModel("base");
  const Array mono = clip();
  const Array stereo = indexTTSExpected("clip_stereo");
  const int n = mono.shape(0);
  const std::vector<std::pair<Array, std::string>> cases = {
      {mono, "features"},
      {tensor::reshape(mono, {1, n}), "features"},
      {tensor::reshape(mono, {n, 1}), "features"},
      {stereo, "features_stereo"},
      {tensor::transpose(stereo), "features_stereo"},
  };
  for (const auto& [audio, expected] : cases) {
    SCOPED_TRACE(indexTTSShapeText(audio.shape()));
    indexTTSClose(model->referenceFeatures(audio, 24000, 1024, 256), indexTTSExpected(expected),
                  expected);
  }
  for (const Array& bad :
       {tensor::zeros({10, 10}), tensor::zeros({2, 3, 4000}), tensor::zeros({9, 9000})}) {
    const auto [kind, text] =
        indexTTSFailure([&] { model->referenceFeatures(bad, 24000, 1024, 256); });
    EXPECT_EQ(kind, K::invalidInput);
    EXPECT_EQ(
        text,
        "Invalid IndexTTS input: Reference audio must be mono or stereo waveform data; got shape " +
            indexTTSShapeText(bad.shape()) + ".");
  }
  // 16 kHz is brought to the model's 24 kHz before the transform: 94 frames again.
  const Array slow = tensor::slice(mono, {0}, {16000});
  EXPECT_EQ(model->referenceFeatures(slow, 16000, 1024, 256).shape(), (tensor::Shape{1, 94, 20}));
  EXPECT_EQ(indexTTSFailure([&] { model->referenceFeatures(mono, 0, 1024, 256); }).second,
            "Invalid IndexTTS input: sampleRate must be positive.");
}

// ---- core edge cases
// --------------------------------------------------------------------------------

TEST(IndexTTSReference, CoreEdgeCasesAndTheTableBound) {
  auto model = indexTTSModel("base");
  auto& core = *model->core;
  const std::vector<int> ids = indexTTSIds("ids");
  // No tokens: nothing is checked or computed.
  const auto none = core.generateMelTokens(ids, tensor::zeros({3, 1, 7}), 0, 0, 1, 0, 0);
  EXPECT_TRUE(none.tokenIDs.empty());
  EXPECT_EQ(none.latentStates.shape(), (tensor::Shape{1, 0, 64}));
  EXPECT_EQ(core.prepareInputEmbedding({}, baseLatents()).embeddings.shape(),
            (tensor::Shape{1, 4 + 3, 64}));
  indexTTSClose(core.prepareInputEmbedding({-5, 500, 7}, baseLatents()).embeddings,
                core.prepareInputEmbedding({0, 200, 7}, baseLatents()).embeddings, "clamped ids");
  EXPECT_NO_THROW(core.prepareInputEmbedding(std::vector<int>(30, 5), baseLatents()));
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { core.prepareInputEmbedding(std::vector<int>(31, 5), baseLatents()); },
       "Invalid IndexTTS input: Text token count 33 exceeds max_text_tokens + 2."},
      {[&] {
         core.prepareInputEmbedding(ids, tensor::zeros({1, 4, 65}));
       },
       "Invalid IndexTTS input: conditioningLatents must have shape [batch, tokens, 64]"},
      {[&] {
         core.prepareInputEmbedding(ids, tensor::zeros({2, 4, 65}));
       },
       "Invalid IndexTTS input: conditioningLatents must have shape [batch, tokens, 64]"},
      {[&] {
         core.prepareInputEmbedding(ids, tensor::zeros({4, 64}));
       },
       "Invalid IndexTTS input: conditioningLatents must have shape [batch, tokens, 64]"},
      {[&] {
         core.generateMelTokens(ids, tensor::zeros({2, 4, 64}), 3, 0, 1, 0, 0);
       },
       "Invalid IndexTTS input: IndexTTS prepares one prompt at a time; conditioningLatents batch "
       "is 2."},
  };
  for (const auto& [call, text] : refused) {
    const auto [kind, message] = indexTTSFailure(call);
    EXPECT_EQ(kind, K::invalidInput);
    EXPECT_EQ(message, text);
  }
  // The limit ends the loop: as many codes as states.
  const auto five = core.generateMelTokens(ids, baseLatents(), 5, 0, 1, 0, 0);
  const auto codes = indexTTSIds("base_codes");
  EXPECT_EQ(five.tokenIDs, std::vector<int>(codes.begin(), codes.begin() + 5));
  EXPECT_EQ(five.latentStates.shape(1), 5);
  // Greedy whatever top-p, top-k and min-p say; a temperature that is no number is greedy too.
  EXPECT_FALSE(IndexTTSCore::makeSampler(0, 0.5f, 3, 0.2f));
  EXPECT_FALSE(IndexTTSCore::makeSampler(-1, 0.5f, 3, 0.2f));
  EXPECT_FALSE(IndexTTSCore::makeSampler(NAN, 0.5f, 3, 0.2f));
  const auto sampler = IndexTTSCore::makeSampler(0.7f, 0.9f, 5, 0.1f);
  ASSERT_TRUE(sampler);
  EXPECT_FLOAT_EQ(sampler->temp.item<float>(), 0.7f);
  ASSERT_TRUE(sampler->topP && sampler->topK && sampler->minP);
  EXPECT_FLOAT_EQ(sampler->topP->item<float>(), 0.9f);
  EXPECT_EQ(*sampler->topK, 5);
  EXPECT_FLOAT_EQ(sampler->minP->item<float>(), 0.1f);
  const auto sampled = core.generateMelTokens(ids, baseLatents(), 6, 0.7f, 0.9f, 5, 0.1f);
  for (const int code : sampled.tokenIDs) EXPECT_TRUE(code >= 0 && code < 66);
  EXPECT_EQ(sampled.latentStates.shape(1) - static_cast<int>(sampled.tokenIDs.size()),
            sampled.tokenIDs.size() < 6 ? 1 : 0);

  // A stop code that never wins: an oversized limit is held to the table (40 + 1 codes), which
  // the last fed code (position 42, the table's last row) still fits.
  auto own = loadIndexTTS(indexTTSReference() / "base");
  std::vector<float> bias = own->core->melHead->bias->to_vector<float>();
  bias[65] = -1e9f;
  own->core->melHead->bias = Array(bias, {66});
  EXPECT_EQ(own->core->maxTokenLimit(), 41);
  const auto bounded = own->core->generateMelTokens(ids, baseLatents(), 1000, 0, 1, 0, 0);
  EXPECT_EQ(bounded.tokenIDs.size(), 41u);
  EXPECT_EQ(bounded.latentStates.shape(1), 41);
}

TEST(IndexTTSReference, GenerationChecksInTheirOrder) {
  auto model = indexTTSModel("base");
  const auto greedy = indexTTSGreedy(*model);
  const auto generate = [&](IndexTTSModel& m, const std::optional<Array>& audio,
                            const GenerateParameters& p) {
    return indexTTSFailure([&] {
      runBlocking(m.generate("HELLO", std::nullopt, audio, std::nullopt, std::nullopt, p));
    });
  };
  IndexTTSModel bare(model->config, model->core, model->vocoder, nullptr, std::nullopt);
  // The reference is asked for before the tokenizer.
  EXPECT_EQ(
      generate(bare, std::nullopt, greedy).second,
      "Invalid IndexTTS input: IndexTTS generation requires reference audio for conditioning.");
  EXPECT_EQ(
      generate(bare, clip(), greedy),
      std::make_pair(K::missingTokenizer, std::string("No IndexTTS tokenizer.model found in .")));
  GenerateParameters zero = greedy;
  zero.maxTokens = 0;
  EXPECT_EQ(generate(*model, tensor::zeros({4, 4}), zero).second,
            "Invalid IndexTTS input: Reference audio must be mono or stereo waveform data; got "
            "shape [4, 4].");
  EXPECT_EQ(generate(*model, clip(), zero).second,
            "Invalid IndexTTS input: maxTokens must be positive for IndexTTS waveform generation.");
  EXPECT_EQ(indexTTSFailure([&] {
              model->generateWaveform({1}, indexTTSExpected("features"), 0, 0, 1, 0, 0);
            }).second,
            "Invalid IndexTTS input: maxTokens must be positive for IndexTTS waveform generation.");
  // Too short for the front end (conv2d4 needs 7 frames: 1536 samples), or not finite: refused
  // before any network runs.
  EXPECT_EQ(model->minimumReferenceSamples(1024, 256), 1536);
  EXPECT_NO_THROW(model->referenceFeatures(tensor::slice(clip(), {0}, {1536}), 24000, 1024, 256));
  EXPECT_EQ(generate(*model, tensor::slice(clip(), {0}, {1535}), greedy).second,
            "Invalid IndexTTS input: Reference audio has 1535 samples; at least 1536 are needed.");
  EXPECT_EQ(generate(*model, tensor::zeros({10}), greedy).second,
            "Invalid IndexTTS input: Reference audio has 10 samples; at least 1536 are needed.");
  // The front end's output must be [frames, M]; M is 20 here.
  struct FeatureCase {
    tensor::Shape shape;
    std::string message;
  } featureCases[] = {
      {{94, 20}, ""},
      {{94, 19},
       "Invalid IndexTTS input: Reference features must have shape [frames, 20]; got "
       "[94, 19]."},
      {{1, 94, 20},
       "Invalid IndexTTS input: Reference features must have shape [frames, 20]; got "
       "[1, 94, 20]."},
      {{20}, "Invalid IndexTTS input: Reference features must have shape [frames, 20]; got [20]."},
  };
  const int M = model->config.gpt.conditionModule.inputSize;
  for (const auto& c : featureCases) {
    const auto check = [&] {
      IndexTTSModel::checkReferenceFeatureShape(tensor::zeros(c.shape), M);
    };
    if (c.message.empty())
      EXPECT_NO_THROW(check());
    else
      EXPECT_EQ(indexTTSFailure(check), std::make_pair(K::invalidInput, c.message));
  }
  EXPECT_EQ(model->referenceFeatures(clip(), 24000, 1024, 256).shape(), (tensor::Shape{1, 94, 20}));
  std::vector<float> spoiled = clip().to_vector<float>();
  spoiled[100] = NAN;
  EXPECT_EQ(generate(*model, Array(spoiled, {static_cast<int>(spoiled.size())}), greedy).second,
            "Invalid IndexTTS input: Reference audio holds a sample that is not finite.");
  spoiled[100] = INFINITY;
  EXPECT_EQ(generate(*model, Array(spoiled, {static_cast<int>(spoiled.size())}), greedy).first,
            K::invalidInput);
  // Defaults: the smaller of max_mel_tokens and 5000.
  const GenerateParameters d = model->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 40);
  EXPECT_FLOAT_EQ(d.temperature, 0.8f);
  EXPECT_FLOAT_EQ(d.topP, 1.0f);
  EXPECT_EQ(d.topK, 30);
  EXPECT_FLOAT_EQ(d.minP, 0.0f);
  IndexTTSConfig big = model->config;
  big.gpt.maxMelTokens = 8000;
  EXPECT_EQ(IndexTTSModel(big, model->core, nullptr, nullptr, std::nullopt)
                .defaultGenerationParameters()
                .maxTokens,
            5000);
  EXPECT_EQ(model->sampleRate(), 24000);
  // voice, refText, language and the interval change nothing.
  const Array plain = runBlocking(
      model->generate("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt, greedy));
  const Array other = runBlocking(model->generate("HELLO", std::string("v"), clip(),
                                                  std::string("t"), std::string("zh"), greedy));
  EXPECT_EQ(tensor::testing::max_abs_diff(plain, other), 0);
}

TEST(IndexTTSReference, NetworkRefusals) {
  auto model = indexTTSModel("base");
  auto& v = *model->vocoder;
  const Array states = indexTTSExpected("base_states");
  const Array speaker = indexTTSExpected("base_speaker");
  const Array features = indexTTSExpected("features");
  // [B, D] and [B, 1, D] embeddings are the same; features without batch, or mels first, too.
  indexTTSClose(v(states, tensor::reshape(speaker, {1, 1, 16})), v(states, speaker),
                "3-D embedding");
  indexTTSClose(v.speakerEmbedding(tensor::squeeze(features, 0)), speaker, "2-D features");
  indexTTSClose(v.speakerEmbedding(tensor::transpose(features, {0, 2, 1})), speaker, "mels first");
  const Array square = tensor::slice(features, {0, 0, 0}, {1, 20, 20});
  indexTTSClose(v.speakerEmbedding(square), v.speakerEmbedding(tensor::squeeze(square, 0)),
                "square taken as frames");
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] {
         v(tensor::zeros({1, 3, 65}), speaker);
       },
       "latentStates must have shape [batch, time, 64]; got [1, 3, 65]."},
      {[&] {
         v(tensor::zeros({3, 64}), speaker);
       },
       "latentStates must have shape [batch, time, 64]; got [3, 64]."},
      {[&] {
         v(tensor::zeros({2, 3, 64}), speaker);
       },
       "speakerEmbedding must have shape [batch, 16] or [batch, 1, 16]; got [1, 16]."},
      {[&] { v(states, tensor::zeros({16})); },
       "speakerEmbedding must have shape [batch, 16] or [batch, 1, 16]; got [16]."},
      {[&] {
         v(states, tensor::zeros({1, 2, 16}));
       },
       "speakerEmbedding must have shape [batch, 16] or [batch, 1, 16]; got [1, 2, 16]."},
      {[&] {
         v(states, tensor::zeros({1, 15}));
       },
       "speakerEmbedding must have shape [batch, 16] or [batch, 1, 16]; got [1, 15]."},
      {[&] { v.speakerEmbedding(tensor::zeros({20})); },
       "referenceFeatures must have shape [batch, frames, 20] or [batch, 20, frames]; got [20]."},
      {[&] {
         v.speakerEmbedding(tensor::zeros({1, 30, 19}));
       },
       "referenceFeatures must include 20 mel bins; got [1, 30, 19]."},
      {[&] {
         v.speakerEmbedding(tensor::zeros({1, 4, 20}));
       },
       "referenceFeatures has 4 frames; the speaker encoder needs at least 5."},
      {[&] {
         model->core->getConditioning(tensor::zeros({1, 6, 20}));
       },
       "referenceFeatures has 6 frames; the conditioning encoder needs at least 7."},
      {[&] {
         model->core->getConditioning(tensor::zeros({1, 30, 21}));
       },
       "referenceFeatures must have shape [batch, frames, 20]; got [1, 30, 21]."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto [kind, text] = indexTTSFailure(cases[i].first);
    EXPECT_EQ(kind, K::invalidInput);
    EXPECT_EQ(text, "Invalid IndexTTS input: " + cases[i].second);
  }
  IndexTTSRelPositionMultiHeadAttention rel(2, 32, true);
  EXPECT_EQ(indexTTSFailure([&] {
              rel(tensor::zeros({1, 3, 32}), std::nullopt);
            }).second,
            "Invalid IndexTTS input: posEmb is required for IndexTTS relative attention.");
  IndexTTSConformerBlock block(model->config.gpt.conditionModule);
  block.selfAttn = tensor::nn::make<tensor::nn::Linear>(32, 32);
  EXPECT_EQ(indexTTSFailure([&] {
              block(tensor::zeros({1, 3, 32}), std::nullopt);
            }).second,
            "Invalid IndexTTS input: Unsupported IndexTTS Conformer attention module.");
}

TEST(IndexTTSReference, SubsamplingRecipesAndThePositionTable) {
  const std::vector<std::tuple<std::string, std::vector<std::pair<int, int>>, int, int>> recipes = {
      {"conv2d", {{3, 2}}, 3, 49},           {"conv2d2", {{3, 2}}, 3, 49},
      {"conv2d3", {{5, 3}}, 5, 32},          {"conv2d4", {{3, 2}, {3, 2}}, 7, 24},
      {"conv2d6", {{3, 2}, {5, 3}}, 11, 15}, {"conv2d8", {{3, 2}, {3, 2}, {3, 2}}, 15, 11},
      {"conv1d", {{3, 2}}, 3, 49},
  };
  for (const auto& [name, specs, frames, width] : recipes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IndexTTSConv2dSubsampling::recipe(name), specs);
    EXPECT_EQ(IndexTTSConv2dSubsampling::minimumFrames(specs), frames);
    IndexTTSConv2dSubsampling s(100, 4, name);
    EXPECT_EQ(s.out[0].weight.shape(), (tensor::Shape{4, 4 * width}));
  }
  IndexTTSConv2dSubsampling eight(100, 4, "conv2d8");
  EXPECT_EQ(eight(tensor::zeros({1, 100, 100})).shape(), (tensor::Shape{1, 11, 4}));
  // The recipes the folders do not use, against the reference on 40 frames of 20 bins ("conv1d"
  // stands for any unknown name).
  const Array input = indexTTSExpected("sub_input");
  for (const std::string name : {"conv2d", "conv2d2", "conv2d3", "conv2d8", "conv1d"}) {
    SCOPED_TRACE(name);
    IndexTTSConv2dSubsampling module(20, 8, name);
    std::map<std::string, Array> weights;
    for (const auto& [key, _] : module.parameters())
      weights[key] = indexTTSExpected("sub_" + name + "." + key);
    applyWeightsStrictly(module, weights);
    indexTTSClose(module(input), indexTTSExpected("sub_" + name + "_out"), name);
  }

  IndexTTSRelPositionalEncoding table(8, false, 2048);
  auto [x, rows] = table(tensor::zeros({1, 2049, 8}));
  EXPECT_EQ(table.maxLen(), 2050);
  EXPECT_EQ(rows.shape(), (tensor::Shape{1, 2049, 8}));
  // Row p: sin and cos of p·w_j, w_j = exp(2j · −ln(10000) / C).
  const auto r = tensor::slice(rows, {0, 3, 0}, {1, 4, 8}).to_vector<float>();
  for (int j = 0; j < 4; ++j) {
    const double w = std::exp(2.0 * j * -9.2103405 / 8);
    EXPECT_NEAR(r[2 * j], std::sin(3 * w), 1e-6);
    EXPECT_NEAR(r[2 * j + 1], std::cos(3 * w), 1e-6);
  }
  IndexTTSRelPositionalEncoding scaled(8, true, 4);
  EXPECT_FLOAT_EQ(scaled(tensor::ones({1, 2, 8})).first.to_vector<float>()[0], std::sqrt(8.0f));

  // Two generations that both need a longer table rebuild it under its lock: it grows to the
  // longest request and every reader sees whole rows.
  IndexTTSRelPositionalEncoding shared(16, false, 4);
  const Array reference =
      IndexTTSRelPositionalEncoding(16, false, 400)(tensor::zeros({1, 300, 16})).second;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const int L = 20 + ((t * 25 + i) * 37) % 280;
        const Array got = shared(tensor::zeros({1, L, 16})).second;
        const Array want = tensor::slice(reference, {0, 0, 0}, {1, L, 16});
        if (tensor::testing::max_abs_diff(got, want) != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(shared.maxLen(), 21);
  EXPECT_LE(shared.maxLen(), 300);
}

// ---- checkpoint keys ----------------------------------------------------------------------------

TEST(IndexTTSKeys, CoreSanitizeTable) {
  const auto a = [](tensor::Shape s) { return tensor::zeros(s); };
  struct Row {
    std::string key;
    tensor::Shape shape;
    std::vector<std::pair<std::string, tensor::Shape>> converted, source;
  };
  const std::vector<Row> rows = {
      {"model.indextts.gpt.h.3.attn.c_attn.weight",
       {4, 12},
       {{"gpt.h.3.attn.c_attn.weight", {4, 12}}},
       {{"gpt.h.3.attn.c_attn.weight", {12, 4}}}},
      {"gpt.h.0.mlp.c_proj.weight",
       {16, 4},
       {{"gpt.h.0.mlp.c_proj.weight", {16, 4}}},
       {{"gpt.h.0.mlp.c_proj.weight", {4, 16}}}},
      {"gpt.h.0.mlp.c_proj.bias",
       {4},
       {{"gpt.h.0.mlp.c_proj.bias", {4}}},
       {{"gpt.h.0.mlp.c_proj.bias", {4}}}},
      {"gpt.h.0.ln_1.weight", {4}, {{"gpt.h.0.ln_1.weight", {4}}}, {{"gpt.h.0.ln_1.weight", {4}}}},
      {"indextts.mel_head.weight",
       {6, 4},
       {{"mel_head.weight", {6, 4}}},
       {{"mel_head.weight", {6, 4}}}},
      {"model.model.x", {1}, {{"model.x", {1}}}, {{"model.x", {1}}}},
      {"conditioning_encoder.embed.conv.4.weight",
       {8, 1, 3, 3},
       {{"conditioning_encoder.embed.conv.4.weight", {8, 1, 3, 3}}},
       {{"conditioning_encoder.embed.conv.2.weight", {8, 3, 3, 1}}}},
      {"conditioning_encoder.embed.conv.2.bias",
       {8},
       {{"conditioning_encoder.embed.conv.2.bias", {8}}},
       {{"conditioning_encoder.embed.conv.1.bias", {8}}}},
      {"conditioning_encoder.embed.conv.0.weight",
       {8, 1, 3, 3},
       {{"conditioning_encoder.embed.conv.0.weight", {8, 1, 3, 3}}},
       {{"conditioning_encoder.embed.conv.0.weight", {8, 3, 3, 1}}}},
      {"conditioning_encoder.embed.conv.3.weight",
       {8},
       {{"conditioning_encoder.embed.conv.3.weight", {8}}},
       {{"conditioning_encoder.embed.conv.3.weight", {8}}}},
      {"conditioning_encoder.embed.conv",
       {2},
       {{"conditioning_encoder.embed.conv", {2}}},
       {{"conditioning_encoder.embed.conv", {2}}}},
      {"conditioning_encoder.encoders.0.conv_module.depthwise_conv.weight",
       {8, 1, 7},
       {{"conditioning_encoder.encoders.0.conv_module.depthwise_conv.weight", {8, 1, 7}}},
       {{"conditioning_encoder.encoders.0.conv_module.depthwise_conv.weight", {8, 7, 1}}}},
      {"conditioning_encoder.embed.pos_enc.pe", {1, 5, 8}, {}, {}},
      {"x.num_batches_tracked", {1}, {}, {}},
      {"model.indextts.perceiver_encoder.norm.gamma",
       {4},
       {{"perceiver_encoder.norm.weight", {4}}},
       {{"perceiver_encoder.norm.weight", {4}}}},
      {"perceiver_encoder.norm.beta", {4}, {}, {}},
      {"perceiver_encoder.layers.0.0.to_q.weight",
       {8, 4},
       {{"perceiver_encoder.layers.0.attention.linear_q.weight", {8, 4}}},
       {{"perceiver_encoder.layers.0.attention.linear_q.weight", {8, 4}}}},
      {"perceiver_encoder.layers.1.0.to_kv.weight",
       {16, 4},
       {{"perceiver_encoder.layers.1.attention.linear_k.weight", {8, 4}},
        {"perceiver_encoder.layers.1.attention.linear_v.weight", {8, 4}}},
       {{"perceiver_encoder.layers.1.attention.linear_k.weight", {8, 4}},
        {"perceiver_encoder.layers.1.attention.linear_v.weight", {8, 4}}}},
      {"perceiver_encoder.layers.0.0.to_out.weight",
       {4, 8},
       {{"perceiver_encoder.layers.0.attention.linear_out.weight", {4, 8}}},
       {{"perceiver_encoder.layers.0.attention.linear_out.weight", {4, 8}}}},
      {"perceiver_encoder.layers.0.0.linear_k.bias",
       {8},
       {{"perceiver_encoder.layers.0.attention.linear_k.bias", {8}}},
       {{"perceiver_encoder.layers.0.attention.linear_k.bias", {8}}}},
      {"perceiver_encoder.layers.0.1.0.weight",
       {10, 4},
       {{"perceiver_encoder.layers.0.feed_forward.w_1.weight", {10, 4}}},
       {{"perceiver_encoder.layers.0.feed_forward.w_1.weight", {10, 4}}}},
      {"perceiver_encoder.layers.1.1.0.bias",
       {10},
       {{"perceiver_encoder.layers.1.feed_forward.w_1.bias", {10}}},
       {{"perceiver_encoder.layers.1.feed_forward.w_1.bias", {10}}}},
      {"perceiver_encoder.layers.0.1.2.weight",
       {4, 5},
       {{"perceiver_encoder.layers.0.feed_forward.w_2.weight", {4, 5}}},
       {{"perceiver_encoder.layers.0.feed_forward.w_2.weight", {4, 5}}}},
      {"perceiver_encoder.layers.1.1.2.bias",
       {4},
       {{"perceiver_encoder.layers.1.feed_forward.w_2.bias", {4}}},
       {{"perceiver_encoder.layers.1.feed_forward.w_2.bias", {4}}}},
      {"perceiver_encoder.layers.1.1.w_2.weight",
       {4, 5},
       {{"perceiver_encoder.layers.1.feed_forward.w_2.weight", {4, 5}}},
       {{"perceiver_encoder.layers.1.feed_forward.w_2.weight", {4, 5}}}},
      {"perceiver_encoder.layers.1.attention.linear_q.weight",
       {8, 4},
       {{"perceiver_encoder.layers.1.attention.linear_q.weight", {8, 4}}},
       {{"perceiver_encoder.layers.1.attention.linear_q.weight", {8, 4}}}},
      {"bigvgan.conv_pre.weight_g", {4, 1, 1}, {}, {}},
      {"model.speaker_encoder.fc.weight", {4, 1, 2}, {}, {}},
      {"ups.0.0.weight_v", {4, 1, 2}, {}, {}},
      {"model.indextts.cond_layer.weight", {4, 1, 2}, {}, {}},
  };
  for (const bool source : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.key + (source ? " (source)" : ""));
      std::map<std::string, Array> in{{row.key, a(row.shape)}};
      if (source) in.emplace("speaker_encoder.asp_bn.norm.num_batches_tracked", a({1}));
      const auto out = IndexTTSModel::sanitize(in);
      const auto& want = source ? row.source : row.converted;
      ASSERT_EQ(out.size(), want.size());
      for (const auto& [key, shape] : want) {
        ASSERT_TRUE(out.count(key)) << key;
        EXPECT_EQ(out.at(key).shape(), shape);
      }
    }
  }
  // to_kv's halves: key weight first.
  const Array kv = Array(std::vector<float>{1, 2, 3, 4}, {4, 1});
  const auto split = IndexTTSModel::sanitize({{"perceiver_encoder.layers.0.0.to_kv.weight", kv}});
  EXPECT_EQ(split.at("perceiver_encoder.layers.0.attention.linear_k.weight").to_vector<float>(),
            (std::vector<float>{1, 2}));
  EXPECT_EQ(split.at("perceiver_encoder.layers.0.attention.linear_v.weight").to_vector<float>(),
            (std::vector<float>{3, 4}));
}

TEST(IndexTTSKeys, VocoderSanitizeTableAndTheSupersetRule) {
  auto model = indexTTSModel("base");
  const auto& v = *model->vocoder;
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"bigvgan.ups.1.0.weight_v", "ups.1.0.weight_v"},
      {"speaker_encoder.blocks.2.conv1.conv.weight", "speaker_encoder.block2.conv1.weight"},
      {"speaker_encoder.asp_bn.norm.running_mean", "speaker_encoder.asp_bn.running_mean"},
      {"bigvgan.speaker_encoder.blocks.0.norm.norm.weight", "speaker_encoder.block0.norm.weight"},
      {"speaker_encoder.blocks.1.se_block.conv2.conv.bias",
       "speaker_encoder.block1.se_block.conv2.bias"},
      {"speaker_encoder.fc.conv.weight", "speaker_encoder.fc.weight"},
      {"speaker_encoder.blocks.4.conv.conv.weight", "speaker_encoder.blocks.4.conv.weight"},
      {"conv_pre.weight_g", "conv_pre.weight_g"},
  };
  for (const auto& [from, to] : keys)
    EXPECT_EQ(IndexTTSBigVGANConditioning::sanitizedKey(from), to);

  const auto params = v.parameters();
  std::map<std::string, Array> current(params.begin(), params.end());
  const Array pre = current.at("conv_pre.weight_v");  // [32, 7, 64]
  const Array up = current.at("ups.0.0.weight_v");    // [16, 8, 32]
  const Array fc = current.at("speaker_encoder.fc.weight");
  const auto out = v.sanitize({
      {"bigvgan.conv_pre.weight_v", tensor::transpose(pre, {0, 2, 1})},
      {"bigvgan.ups.0.0.weight_v", tensor::transpose(up, {2, 0, 1})},
      {"speaker_encoder.fc.conv.weight", fc},
      {"speaker_encoder.block9.conv.weight", fc},
      {"speaker_encoder.blocks.0.norm.norm.num_batches_tracked", tensor::zeros({1})},
  });
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(tensor::testing::max_abs_diff(out.at("conv_pre.weight_v"), pre), 0);
  EXPECT_EQ(tensor::testing::max_abs_diff(out.at("ups.0.0.weight_v"), up), 0);
  EXPECT_EQ(tensor::testing::max_abs_diff(out.at("speaker_encoder.fc.weight"), fc), 0);

  // The designed filters are not asked of a checkpoint (the fixtures hold none), but replace the
  // designed taps when present.
  int filters = 0;
  for (const auto& [key, value] : params)
    filters += IndexTTSBigVGANConditioning::isDesignedFilter(key);
  EXPECT_GT(filters, 0);
  auto weights =
      tensor::load_safetensors((indexTTSReference() / "base" / "model.safetensors").string())
          .arrays;
  std::map<std::string, Array> all(weights.begin(), weights.end());
  for (const auto& [key, value] : all)
    EXPECT_FALSE(IndexTTSBigVGANConditioning::isDesignedFilter(key)) << key;
  all["activation_post.upsample.filter"] = tensor::ones({1, 12, 1});
  auto replaced = IndexTTSModel::loadVocoder(model->config.bigvgan, all);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->activationPost->upsample->filter.to_vector<float>(),
            std::vector<float>(12, 1.0f));
  all.erase("resblocks.0.activations.1.act.beta");
  EXPECT_FALSE(IndexTTSModel::loadVocoder(model->config.bigvgan, all));
}

// ---- loading ------------------------------------------------------------------------------------

TEST_F(IndexTTSLoading, LoadingErrorsInTheirOrder) {
  // No weights: refused before the tokenizer is looked for.
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  std::ofstream(empty / "config.json")
      << json::parse(std::ifstream(indexTTSReference() / "base" / "config.json")).dump();
  std::ofstream(empty / "weights.bin") << "x";
  std::ofstream(empty / "notes.txt") << "x";
  const auto [kind, text] = indexTTSFailure([&] { loadIndexTTS(empty); });
  EXPECT_EQ(kind, K::missingWeights);
  EXPECT_EQ(text, "No IndexTTS safetensors weights found in " + empty.string());
  EXPECT_THROW(loadIndexTTS(root_ / "nowhere"), std::filesystem::filesystem_error);
  std::ofstream(empty / "config.json") << "{";
  EXPECT_THROW(loadIndexTTS(empty), std::exception);

  EXPECT_EQ(indexTTSFailure([&] {
              loadIndexTTS(folder(
                  "base", {{"gpt", {{"use_mel_codes_as_input", false}, {"condition_type", "x"}}}}));
            }).second,
            "IndexTTS supports only use_mel_codes_as_input=true.");
  EXPECT_EQ(indexTTSFailure([&] {
              loadIndexTTS(folder("base", {{"gpt", {{"condition_type", "gpt"}}}}));
            }).second,
            "IndexTTS supports only condition_type=conformer_perceiver.");
  try {
    loadIndexTTS(folder("base", {{"gpt", {{"heads", 3}}}}));
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), "gpt.heads");
  }
  // The core's update is strict: a checkpoint of another shape fails it, nothing is returned.
  EXPECT_THROW(loadIndexTTS(folder("base", {{"gpt", {{"condition_module", {{"num_blocks", 3}}}}}})),
               tensor::nn::UpdateError);
  EXPECT_EQ(
      indexTTSFailure([&] { runBlocking(IndexTTSModel::fromPretrained("no slash", cache())); }),
      std::make_pair(K::invalidRepositoryID,
                     std::string("Invalid IndexTTS repository ID: no slash")));
}

TEST_F(IndexTTSLoading, FindsTheTokenizerInItsOrder) {
  const fs::path tok = indexTTSReference() / "tokenizer.model";
  const auto put = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(tok, file, fs::copy_options::overwrite_existing);
    return file;
  };
  const fs::path model = root_ / "model";
  fs::create_directories(model);
  const HubCache c = cache();
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "", c), std::nullopt);
  // A name that is neither a file, a folder nor an identifier finds nothing.
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "nothing here", c), std::nullopt);
  // 5. The Hub's own cache: "refs"/"main", then the sorted snapshots.
  const fs::path repo = c.directory / "models--owner--name";
  put(repo / "snapshots" / "b" / "tokenizer.model");
  put(repo / "snapshots" / "a" / "tokenizer.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "owner/name", c),
            repo / "snapshots" / "a" / "tokenizer.model");
  put(repo / "snapshots" / "abc123" / "tokenizer.model");
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << "abc123\n";
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "owner/name", c),
            repo / "snapshots" / "abc123" / "tokenizer.model");
  // A revision that is not one path component is no folder name.
  put(repo / "evil" / "tokenizer.model");
  for (const std::string bad : {"../evil\n", "\n", "a/b"}) {
    std::ofstream(repo / "refs" / "main") << bad;
    EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "owner/name", c),
              repo / "snapshots" / "a" / "tokenizer.model")
        << bad;
  }
  // 4. The model folder of a download, before the Hub's cache.
  const fs::path downloaded = put(c.directory / "corvane" / "owner_name" / "tokenizer.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "owner/name", c), downloaded);
  // 3. A named folder; 2. a named file, "~" expanded from the home folder.
  const fs::path named = put(root_ / "named" / "tokenizer.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, (root_ / "named").string(), c), named);
  const fs::path other = put(root_ / "other.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, other.string(), c), std::nullopt);
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  const fs::path voices = put(root_ / "home" / "voices" / "tokenizer.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "~/voices/tokenizer.model", c), voices);
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, "~/voices", c), voices);
  ::setenv("HOME", savedHome.c_str(), 1);
  // 1. The model folder first.
  const fs::path own = put(model / "tokenizer.model");
  EXPECT_EQ(IndexTTSModel::findTokenizerModel(model, (root_ / "named").string(), c), own);
  EXPECT_TRUE(IndexTTSModel::loadTokenizer(model, "", c));
  // A file that does not parse is logged, naming it, and discarded: no tokenizer.
  std::ofstream(model / "tokenizer.model", std::ios::trunc) << "not a model";
  {
    kestro::LogCapture capture;
    EXPECT_FALSE(IndexTTSModel::loadTokenizer(model, "", c));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kestro::LogLevel::error);
    EXPECT_EQ(records[0].category, "indextts");
    EXPECT_EQ(
        records[0].message.rfind(
            "IndexTTS tokenizer " + (model / "tokenizer.model").string() + " could not be read: ",
            0),
        0u)
        << records[0].message;
  }
  // Nothing found and no identifier: none, no download tried.
  fs::remove(model / "tokenizer.model");
  EXPECT_FALSE(IndexTTSModel::loadTokenizer(model, "no/such/thing", c));
  // A failed download is discarded too (nothing listens at the endpoint), and logged.
  kestro::LogCapture capture;
  EXPECT_FALSE(IndexTTSModel::loadTokenizer(model, "acme/missing", c));
  EXPECT_NE(capture.text().find("IndexTTS tokenizer acme/missing could not be downloaded: "),
            std::string::npos)
      << capture.text();
}

TEST_F(IndexTTSLoading, DownloadsTheTokenizerAndLoadsWithoutOne) {
  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/tok");
  hub.addFile("tokenizer.model", readFile(indexTTSReference() / "tokenizer.model"));
  hub.publish();
  HubCache c = cache();
  c.endpoint = server.url();
  auto model = runBlocking(
      IndexTTSModel::fromModelDirectory(folder("base", {{"tokenizer_name", "acme/tok"}}), c));
  ASSERT_TRUE(model->tokenizer);
  EXPECT_EQ(model->encodeText(indexTTSMeta()["text"]), indexTTSIds("ids"));
  EXPECT_GT(hub.count("tokenizer.model"), 0);

  // Without any tokenizer the model loads and generation names the folder.
  const fs::path bare = folder("base");
  auto silent = runBlocking(IndexTTSModel::fromModelDirectory(bare, c));
  EXPECT_FALSE(silent->tokenizer);
  EXPECT_EQ(
      indexTTSFailure([&] { silent->encodeText("HELLO"); }),
      std::make_pair(K::missingTokenizer, "No IndexTTS tokenizer.model found in " + bare.string()));
}

// ---- streams and the registry
// ---------------------------------------------------------------------

TEST(IndexTTSStreams, OneAudioEventEqualToGenerate) {
  auto model = indexTTSModel("base");
  const auto p = indexTTSGreedy(*model);
  const Array whole =
      runBlocking(model->generate("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt, p));
  for (const std::optional<double> interval :
       {std::optional<double>(), std::optional<double>(0.01), std::optional<double>(30.0)}) {
    AudioGenerationStream stream =
        interval
            ? model->generateStream("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt, p,
                                    *interval)
            : model->generateStream("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt, p);
    const StreamEvents e = drainEvents(std::move(stream));
    EXPECT_EQ(e.error, "");
    EXPECT_TRUE(e.tokens.empty() && e.info.empty());
    ASSERT_EQ(e.audio.size(), 1u);
    EXPECT_EQ(tensor::testing::max_abs_diff(e.audio[0], whole), 0);
  }
  // Errors end the stream.
  AudioGenerationStream failing =
      model->generateStream("HELLO", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  EXPECT_EQ(
      drainEvents(std::move(failing)).error,
      "Invalid IndexTTS input: IndexTTS generation requires reference audio for conditioning.");

  // Released before its task starts.
  kestro::VirtualScheduler executor;
  AudioGenerationStream orphan = [&] {
    auto gone = std::make_shared<IndexTTSModel>(model->config, model->core, model->vocoder,
                                                model->tokenizer, std::nullopt);
    gone->streamExecutor = &executor;
    return gone->generateStream("HELLO", std::nullopt, clip(), std::nullopt, std::nullopt, p);
  }();
  executor.runUntilIdle();
  EXPECT_EQ(drainEvents(std::move(orphan)).error,
            "Model not initialized: IndexTTS model deallocated");

  // A consumer that cancels or drops the stream before its task runs cancels the task: the
  // synthesis never reads the reference. A stream left alone reads it once.
  enum class Ending { kept, cancelled, dropped };
  for (const Ending ending : {Ending::kept, Ending::cancelled, Ending::dropped}) {
    SCOPED_TRACE(static_cast<int>(ending));
    kestro::VirtualScheduler queue;
    const auto reads = std::make_shared<std::atomic<int>>(0);
    const Array source = clip();
    const Array counted = Array::deferred(source.shape(), source.dtype(), [source, reads] {
      ++*reads;
      return source;
    });
    auto held = std::make_shared<IndexTTSModel>(model->config, model->core, model->vocoder,
                                                model->tokenizer, std::nullopt);
    held->streamExecutor = &queue;
    std::optional<AudioGenerationStream> stream =
        held->generateStream("HELLO", std::nullopt, counted, std::nullopt, std::nullopt, p);
    if (ending == Ending::cancelled) stream->cancel();
    if (ending == Ending::dropped) stream.reset();
    queue.runUntilIdle();
    EXPECT_EQ(*reads, ending == Ending::kept ? 1 : 0);
    if (stream) {
      const StreamEvents e = drainEvents(std::move(*stream));
      EXPECT_EQ(e.error, "");
      EXPECT_EQ(e.audio.size(), ending == Ending::kept ? 1u : 0u);
    }
  }
}

TEST_F(IndexTTSLoading, RegistryRowLoadsFromAFolderAndTheHub) {
  const fs::path local = folder("base", json::object(), true);
  const auto fromFolder = runBlocking(
      TTS::loadModel(std::string("indextts"), ModelSource::localDirectory(local, "", cache()),
                     nullptr, std::nullopt));
  auto model = std::dynamic_pointer_cast<IndexTTSModel>(fromFolder);
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->vocoder && model->tokenizer);
  EXPECT_EQ(model->sampleRate(), 24000);

  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/indextts");
  for (const auto& e : fs::directory_iterator(local))
    hub.addFile(e.path().filename().string(), readFile(e.path()));
  hub.publish();
  HubCache c = cache();
  c.endpoint = server.url();
  const auto remote = runBlocking(TTS::loadModel(std::string("index_tts"),
                                                 ModelSource::repository("acme/indextts", c),
                                                 nullptr, std::nullopt));
  auto fetched = std::dynamic_pointer_cast<IndexTTSModel>(remote);
  ASSERT_NE(fetched, nullptr);
  EXPECT_TRUE(fetched->vocoder && fetched->tokenizer);
  const auto p = indexTTSGreedy(*fetched);
  indexTTSClose(runBlocking(fetched->generate("HELLO WORLD \xE4\xBD\xA0\xE5\xA5\xBD", std::nullopt,
                                              clip(), std::nullopt, std::nullopt, p)),
                indexTTSExpected("base_wave"), "fetched waveform");

  const std::size_t before = server.requests().size();
  EXPECT_EQ(indexTTSFailure([&] { runBlocking(IndexTTSModel::fromPretrained("acme", c)); }).first,
            K::invalidRepositoryID);
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace corvane
