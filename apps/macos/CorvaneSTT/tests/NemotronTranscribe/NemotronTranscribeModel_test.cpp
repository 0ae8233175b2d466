// Nemotron Transcribe against its plain torch reference: the front end, both branches window by
// window with the speaker cache, the fused embeddings, the prompt with the audio run, the
// Nemotron-H prefill and greedy tokens, and the CTC head's column log-probabilities, all through
// the folder loader on the source-layout checkpoint.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneSTT/tests/NemotronTranscribe/NemotronTranscribeFixtures.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

using testing::nemotronInts;
using testing::nemotronMaxDifference;
using testing::nemotronTranscribeExpected;
using testing::nemotronTranscribeModel;
using tensor::Array;

STTGenerateParameters nemotronGreedy(int64_t maxTokens) {
  STTGenerateParameters p = nemotronTranscribeModel()->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

TEST(NemotronTranscribeModel, LoadsTheSourceFolder) {
  const auto model = nemotronTranscribeModel();
  EXPECT_TRUE(model->supportsWordTimestamps());
  EXPECT_TRUE(model->alignmentTokenizer->isSentencePiece());
  EXPECT_EQ(model->sampleRate(), 16000);
  // Longest first; the dictionary "pad_token" contributes its content.
  ASSERT_FALSE(model->alignmentSpecialTokens.empty());
  EXPECT_EQ(model->alignmentSpecialTokens.front(), "<|im_start|>");
  EXPECT_NE(std::find(model->alignmentSpecialTokens.begin(), model->alignmentSpecialTokens.end(), "<spk:7>"),
            model->alignmentSpecialTokens.end());
  // The built front end computes what the checkpoint stores.
  const NemotronMelFeatures built(model->config().preprocessor);
  EXPECT_LT(nemotronMaxDifference(built.window, nemotronTranscribeExpected("window")), 1e-6f);
  EXPECT_LT(nemotronMaxDifference(built.fb, nemotronTranscribeExpected("fb")), 1e-6f);
  const NemotronParallelEncoder encoder(model->config());
  EXPECT_LT(nemotronMaxDifference(encoder.speakerKernel(), nemotronTranscribeExpected("kernel")), 1e-5f);
}

TEST(NemotronTranscribeModel, PerceptionMatchesTheReference) {
  const auto model = nemotronTranscribeModel();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array audio = nemotronTranscribeExpected("audio." + name);
    const Array mel = (*model->perception->preprocessor)(audio);
    EXPECT_LT(nemotronMaxDifference(mel, nemotronTranscribeExpected("mel." + name)), 2e-3f);
    EXPECT_LT(nemotronMaxDifference(nemotronPerFeatureNormalize(mel), nemotronTranscribeExpected("normalized." + name)),
              2e-3f);
    const auto out = (*model->perception)(audio, true);
    EXPECT_LT(nemotronMaxDifference(out.embeddings, nemotronTranscribeExpected("embeddings." + name)), 2e-3f);
    ASSERT_TRUE(out.speech && out.speaker);
    EXPECT_LT(nemotronMaxDifference(*out.speech, nemotronTranscribeExpected("speech." + name)), 2e-3f);
    EXPECT_LT(nemotronMaxDifference(*out.speaker, nemotronTranscribeExpected("speaker." + name)), 1e-3f);
    const auto plain = (*model->perception)(audio, false);
    EXPECT_FALSE(plain.speech || plain.speaker);
  }
}

TEST(NemotronTranscribeModel, PromptPrefillAndGreedyTokens) {
  const auto model = nemotronTranscribeModel();
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array audio = nemotronTranscribeExpected("audio." + name);
    const auto params = nemotronGreedy(5);
    const auto instruction = model->buildInstruction({}, params, "<|audio|>");
    ASSERT_TRUE(instruction);
    const auto inputs = model->prepareInputs(audio, *instruction, {});
    ASSERT_TRUE(inputs);
    EXPECT_EQ(inputs->ids, nemotronInts(nemotronTranscribeExpected("ids." + name)));
    NemotronHCache cache = model->llm().makeCache();
    const Array hidden = (*model->llm().backbone)(std::nullopt, inputs->embeddings, &cache);
    const int L = hidden.shape(1), D = hidden.shape(2);
    const Array logits = (*model->llm().lm_head)(tensor::slice(hidden, {0, L - 1, 0}, {1, L, D}));
    EXPECT_LT(nemotronMaxDifference(tensor::flatten(logits), nemotronTranscribeExpected("prefill." + name)), 2e-3f);

    std::vector<std::string> deltas;
    NemotronTranscribeOptions sliced;
    sliced.prefillStepSize = 4;
    const STTOutput out = model->runGeneration(audio, params, sliced, [&](const std::string& d) { deltas.push_back(d); });
    const auto tokens = nemotronInts(nemotronTranscribeExpected("tokens." + name));
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(tokens.size()));
    EXPECT_EQ(out.promptTokens, static_cast<int64_t>(inputs->ids.size()));
    std::vector<int> narrow(tokens.begin(), tokens.end());
    EXPECT_EQ(out.text, kestro::trimmingWhitespaceAndNewlines(model->tokenizer->decode(narrow, kestro::SpecialTokens::keep)));
    std::string joined;
    for (const auto& d : deltas) joined += d;
    EXPECT_EQ(kestro::trimmingWhitespaceAndNewlines(joined), out.text);
    EXPECT_EQ(model->generate(audio, params).text, out.text);
  }
}

TEST(NemotronTranscribeModel, PackedModelLayoutAndFourBitFolders) {
  // Packed experts and the model layout hold the same weights; the 4-bit folder is compared with the reference run on
  // its dequantized weights.
  for (const auto& [folder, prefix] :
       {std::pair<std::string, std::string>{"packed", ""}, {"model", ""}, {"q4", "q4."}}) {
    SCOPED_TRACE(folder);
    const auto model = nemotronTranscribeModel(folder);
    bool quantized = false;
    for (const auto& [key, value] : model->parameters()) quantized |= key == "llm.lm_head.scales";
    EXPECT_EQ(quantized, folder == "q4");
    for (const std::string name : {"short", "long"}) {
      SCOPED_TRACE(name);
      const Array audio = nemotronTranscribeExpected("audio." + name);
      const auto inputs = model->prepareInputs(audio, *model->buildInstruction({}, nemotronGreedy(5), "<|audio|>"), {});
      ASSERT_TRUE(inputs);
      NemotronHCache cache = model->llm().makeCache();
      const Array hidden = (*model->llm().backbone)(std::nullopt, inputs->embeddings, &cache);
      const int L = hidden.shape(1), D = hidden.shape(2);
      const Array logits = (*model->llm().lm_head)(tensor::slice(hidden, {0, L - 1, 0}, {1, L, D}));
      EXPECT_LT(nemotronMaxDifference(tensor::flatten(logits), nemotronTranscribeExpected(prefix + "prefill." + name)),
                2e-3f);
      const auto tokens = nemotronInts(nemotronTranscribeExpected(prefix + "tokens." + name));
      const STTOutput out = model->runGeneration(audio, nemotronGreedy(5), {}, {});
      EXPECT_EQ(out.generationTokens, static_cast<int64_t>(tokens.size()));
      EXPECT_EQ(out.text, kestro::trimmingWhitespaceAndNewlines(model->tokenizer->decode(
                              std::vector<int>(tokens.begin(), tokens.end()), kestro::SpecialTokens::keep)));
    }
  }
}

TEST(NemotronTranscribeModel, WordRecordsMatchTheReference) {
  // A fixed two-speaker transcript over the long recording's speech frames and speaker activity.
  const auto model = nemotronTranscribeModel();
  const nlohmann::json words =
      nlohmann::json::parse(std::ifstream(testing::kNemotronTranscribeData / "words.json"));
  const std::string transcript = words["transcript"];
  // The streams' ids are what spm_encode makes of a space and each word.
  const auto streams = NemotronWordAlignment::streams(transcript, *model->alignmentTokenizer, 450, std::nullopt);
  std::vector<int64_t> ids;
  for (const auto& s : streams)
    for (const auto& w : s.words) {
      ids.insert(ids.end(), w.ids.begin(), w.ids.end());
      ids.push_back(-1);
    }
  EXPECT_EQ(ids, nemotronInts(nemotronTranscribeExpected("words.ids")));
  const auto records = NemotronWordAlignment::align(transcript, *model->alignmentTokenizer, *model->ctcTimestamp,
                                                    nemotronTranscribeExpected("speech.long"),
                                                    nemotronTranscribeExpected("speaker.long"), model->config(),
                                                    std::nullopt, 6.0);
  const auto times = tensor::astype(nemotronTranscribeExpected("words.times"), tensor::float64).to_vector<double>();
  const auto speakers = nemotronInts(nemotronTranscribeExpected("words.speakers"));
  ASSERT_EQ(records.size(), words["words"].size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<std::string>(records[i].at("text")), words["words"][i].get<std::string>());
    EXPECT_NEAR(std::get<double>(records[i].at("start")), times[2 * i], 1e-9);
    EXPECT_NEAR(std::get<double>(records[i].at("end")), times[2 * i + 1], 1e-9);
    EXPECT_EQ(std::get<int64_t>(records[i].at("speaker")), speakers[i]);
  }
}

TEST(NemotronTranscribeModel, CTCColumnsMatchTheReference) {
  const auto model = nemotronTranscribeModel();
  const auto columns = nemotronInts(nemotronTranscribeExpected("ctc.columns"));
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const std::vector<float> got =
        model->ctcTimestamp->logProbabilities(nemotronTranscribeExpected("speech." + name), columns, model->config());
    const Array want = nemotronTranscribeExpected("ctc." + name);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(want.size()));
    EXPECT_LT(nemotronMaxDifference(Array(got, want.shape()), want), 2e-3f);
  }
  EXPECT_TRUE(model->ctcTimestamp->logProbabilities(tensor::zeros({1, 0, 32}), columns, model->config()).empty());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(NemotronTranscribeModel, FrontEndEdgeCases) {
  NemotronMelConfiguration c;
  c.features = 16;
  const NemotronMelFeatures mel(c);
  EXPECT_EQ(mel(tensor::zeros({159})).shape(), (tensor::Shape{1, 16, 0}));
  // Silence is the guard's logarithm in every band.
  const tensor::Array silent = mel(tensor::zeros({480}));
  EXPECT_EQ(silent.shape(), (tensor::Shape{1, 16, 3}));
  EXPECT_LT(testing::nemotronMaxDifference(silent, tensor::full({1, 16, 3}, std::log(std::ldexp(1.0f, -24)))), 1e-4f);
  // One frame normalises to zeros.
  EXPECT_LT(testing::nemotronMaxDifference(nemotronPerFeatureNormalize(tensor::ones({1, 3, 1})), tensor::zeros({1, 3, 1})),
            1e-6f);
  // 13 frames by 8 pad three; 16 need none.
  NemotronFeatureStacking stacking(2, 8, 4);
  EXPECT_EQ(stacking(tensor::ones({1, 2, 13})).shape(), (tensor::Shape{1, 2, 4}));
  EXPECT_EQ(stacking(tensor::ones({1, 2, 16})).shape(), (tensor::Shape{1, 2, 4}));
  // The built-in speech encoder rotates 64 of each head's 128 dimensions; no stacking, no keys.
  NemotronSpeechEncoderConfiguration e;
  e.width = 32;
  e.heads = 2;
  e.layers = 1;
  e.preBlockNorm = false;
  const NemotronSpeechEncoder plain(e, NemotronSpeechEncoder::Stacking::No);
  for (const auto& [key, value] : plain.parameters()) {
    EXPECT_FALSE(key.starts_with("pre_encode") || key.starts_with("embed_norm") || key.find("q_norm") != std::string::npos)
        << key;
    EXPECT_NE(key, "layers.0.attn.w_qkv.bias");
  }
}

}  // namespace
}  // namespace corvane
