// Instructions, chat turns and speaker segments; the request checks, token budgets, end tokens
// and penalties of generation; the stream against the one-shot result and its cancellation.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "CorvaneSTT/tests/NemotronTranscribe/NemotronTranscribeFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using Task = NemotronTranscribeOptions::Task;

const std::string kNemotronVerbatim =
    "Produce a verbatim transcript of the audio. Preserve named entities, abbreviations, numbers, dates, "
    "measurements, acronyms, and technical terms as clearly as possible. Keep the same language as spoken and do not "
    "translate.";

TEST(NemotronTranscribeGeneration, Instructions) {
  const NemotronTranscribeModel model(NemotronTranscribeConfiguration(testing::nemotronTranscribeTinyConfig()));
  const std::string audio = "<|audio|>";
  auto run = [&](NemotronTranscribeOptions o, std::string task, std::optional<std::string> language = std::nullopt) {
    STTGenerateParameters p = model.defaultGenerationParameters();
    p.task = std::move(task);
    p.language = std::move(language);
    return model.buildInstruction(o, p, audio);
  };
  EXPECT_EQ(run({}, "asr"), kNemotronVerbatim + " <|audio|>");
  EXPECT_EQ(run({}, "ASR"), std::nullopt);
  EXPECT_EQ(run({}, "Transcribe"), std::nullopt);
  EXPECT_EQ(run({}, "translate", std::string("German")), "Translate the speech in this audio into German. <|audio|>");
  EXPECT_EQ(run({}, "translate", std::string("")), std::nullopt);
  EXPECT_EQ(run({}, "translate"), std::nullopt);
  EXPECT_EQ(run({}, "qa"), audio);
  EXPECT_NE(run({}, "saa")->find("<spk:7> on the transcription. <|audio|>"), std::string::npos);
  EXPECT_NE(run({}, "rich")->find("<ev:*> and <sty:*>"), std::string::npos);
  NemotronTranscribeOptions o;
  o.task = Task::rich;
  o.prompt = "Say it";
  EXPECT_EQ(run(o, "nonsense"), "Say it <|audio|>");
  o.prompt = "Hear <|audio|> now";
  EXPECT_EQ(run(o, "asr"), "Hear <|audio|> now");
  o.prompt = "<|audio|><|audio|>";
  EXPECT_EQ(run(o, "asr"), std::nullopt);
  o.prompt = "";
  EXPECT_EQ(run(o, "asr"), " <|audio|>");
  o.prompt.reset();
  o.task = Task::transcribe;
  o.hotwords = {"  Kestro ", "", "\n", "Corvane"};
  EXPECT_EQ(run(o, "x"), kNemotronVerbatim + "\nContextual vocabulary: Kestro, Corvane <|audio|>");
  EXPECT_EQ(NemotronTranscribeOptions::taskFromRawValue("saa"), Task::speakerAttribution);
  EXPECT_EQ(NemotronTranscribeOptions::taskFromRawValue("QA"), std::nullopt);

  const auto turns = model.chatTurns("U", {});
  EXPECT_EQ(turns, (std::vector<std::string>{"<|im_start|>system\n<|im_end|>\n", "<|im_start|>user\nU<|im_end|>\n",
                                             "<|im_start|>assistant\n<think></think>"}));
  NemotronTranscribeOptions thinking;
  thinking.enableThinking = true;
  thinking.systemPrompt = "S";
  EXPECT_EQ(model.chatTurns("U", thinking).front(), "<|im_start|>system\nS<|im_end|>\n");
  EXPECT_EQ(model.chatTurns("U", thinking).back(), "<|im_start|>assistant\n<think>\n");
  const auto d = model.defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 1024);
  EXPECT_EQ(d.repetitionContextSize, 64);
  EXPECT_EQ(d.task, "transcribe");
  EXPECT_FLOAT_EQ(d.topP, 1.0f);
}

TEST(NemotronTranscribeGeneration, SpeakerSegments) {
  auto seg = NemotronTranscribeModel::speakerSegments("before <spk:1> hello <spk:0>  world  ");
  ASSERT_TRUE(seg);
  ASSERT_EQ(seg->size(), 2u);
  EXPECT_EQ(std::get<int64_t>((*seg)[0].at("speaker")), 1);
  EXPECT_EQ(std::get<std::string>((*seg)[0].at("text")), "hello");
  EXPECT_EQ(std::get<std::string>((*seg)[1].at("text")), "world");
  EXPECT_FALSE(NemotronTranscribeModel::speakerSegments("<spk:9> x"));
  seg = NemotronTranscribeModel::speakerSegments("a <spk:2>");
  ASSERT_TRUE(seg);
  EXPECT_EQ(std::get<std::string>((*seg)[0].at("text")), "");
}

Array nemotronShort() {
  return testing::nemotronTranscribeExpected("audio.short");
}

STTGenerateParameters nemotronParams(int64_t maxTokens) {
  STTGenerateParameters p = testing::nemotronTranscribeModel()->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  return p;
}

TEST(NemotronTranscribeGeneration, RefusedRequestsGiveTheEmptyResult) {
  const auto model = testing::nemotronTranscribeModel();
  struct Case {
    const char* name;
    Array audio;
    std::function<void(STTGenerateParameters&, NemotronTranscribeOptions&)> edit;
  };
  const Array audio = nemotronShort();
  const std::vector<Case> cases = {
      {"stereo", tensor::stack({audio, audio}, 0), {}},
      {"shorter than a hop", tensor::zeros({159}), {}},
      {"NaN", tensor::concatenate({audio, Array(std::vector<float>{NAN}, {1})}, 0), {}},
      {"negative budget", audio, [](auto& p, auto&) { p.maxTokens = -1; }},
      {"negative temperature", audio, [](auto& p, auto&) { p.temperature = -0.5f; }},
      {"infinite temperature", audio, [](auto& p, auto&) { p.temperature = INFINITY; }},
      {"zero penalty", audio, [](auto& p, auto&) { p.repetitionPenalty = 0; }},
      {"zero prefill step", audio, [](auto&, auto& o) { o.prefillStepSize = 0; }},
      {"NaN min-p", audio, [](auto&, auto& o) { o.minP = NAN; }},
      {"min-p above one", audio, [](auto&, auto& o) { o.minP = 1.5f; }},
      {"unknown task", audio, [](auto& p, auto&) { p.task = "ASR"; }},
      {"translation without language", audio, [](auto& p, auto&) { p.task = "translate"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    STTGenerateParameters p = nemotronParams(3);
    NemotronTranscribeOptions o;
    if (c.edit) c.edit(p, o);
    const STTOutput out = model->generate(c.audio, p, o);
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(out.segments);
    EXPECT_EQ(out.promptTokens, 0);
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.peakMemoryUsage, 0);
    EXPECT_GT(out.totalTime, 0);
  }
  // A model without a tokenizer refuses too.
  NemotronTranscribeModel bare(model->config());
  EXPECT_EQ(bare.generate(audio, nemotronParams(3)).promptTokens, 0);
}

TEST(NemotronTranscribeGeneration, BudgetsEndTokensAndPenalties) {
  const auto model = testing::nemotronTranscribeModel();
  const Array audio = nemotronShort();
  const auto reference = testing::nemotronInts(testing::nemotronTranscribeExpected("tokens.short"));
  const auto prompt = static_cast<int64_t>(testing::nemotronTranscribeExpected("ids.short").size());
  STTOutput none = model->generate(audio, nemotronParams(0));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  EXPECT_EQ(none.promptTokens, prompt);
  const STTOutput five = model->generate(audio, nemotronParams(5));
  EXPECT_EQ(five.generationTokens, 5);
  EXPECT_EQ(five.totalTokens, prompt + 5);
  EXPECT_GT(five.promptTps, 0);
  // Penalty 1 leaves the greedy tokens; 1.3 still decodes within the budget.
  STTGenerateParameters penalised = nemotronParams(5);
  penalised.repetitionPenalty = 1.3f;
  EXPECT_EQ(model->generate(audio, penalised).generationTokens, 5);
  penalised.repetitionContextSize = 0;
  EXPECT_EQ(model->generate(audio, penalised).generationTokens, 5);
  // Sampling at a temperature runs through the nucleus sampler.
  STTGenerateParameters sampled = nemotronParams(3);
  sampled.temperature = 0.7f;
  sampled.topP = 0.9f;
  EXPECT_EQ(model->generate(audio, sampled).promptTokens, prompt);

  // The first greedy token as the end token: nothing generated, no token events, still a result.
  const fs::path folder = fs::temp_directory_path() / ("nemotron-transcribe-eos-" + std::to_string(::getpid()));
  fs::copy(testing::kNemotronTranscribeData / "source", folder, fs::copy_options::recursive);
  nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
  config["eos_token_id"] = nlohmann::json::array({reference[0], 1});
  std::ofstream(folder / "config.json") << config.dump();
  const auto ending = NemotronTranscribeModel::fromDirectory(folder);
  fs::remove_all(folder);
  EXPECT_EQ(ending->generate(audio, nemotronParams(5)).generationTokens, 0);
  auto stream = ending->generateStream(audio, nemotronParams(5), {});
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), STTGeneration::Kind::result);
  EXPECT_EQ(events[0].output()->text, "");

  // Word timestamps asked of a model without a head keep the speaker segments (here none).
  NemotronTranscribeOptions words;
  words.wordTimestamps = true;
  NemotronTranscribeModel bare(model->config());
  bare.tokenizer = model->tokenizer;
  EXPECT_FALSE(bare.generate(audio, nemotronParams(2), words).segments);
  // With the head and tokenizer: word records, or the speaker segments when alignment fails.
  const STTOutput timed = model->generate(audio, nemotronParams(5), words);
  EXPECT_EQ(timed.text, five.text);
}

TEST(NemotronTranscribeGeneration, StreamEqualsOneShotAndCancels) {
  const auto model = testing::nemotronTranscribeModel();
  const Array audio = nemotronShort();
  const STTOutput once = model->generate(audio, nemotronParams(5));
  auto stream = model->generateStream(audio, nemotronParams(5));
  std::string joined;
  std::optional<STTOutput> result;
  while (auto e = stream.next().get()) {
    if (e->kind() == STTGeneration::Kind::token) joined += *e->tokenText();
    if (e->kind() == STTGeneration::Kind::result) result = *e->output();
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, once.text);
  EXPECT_EQ(result->generationTokens, once.generationTokens);
  EXPECT_EQ(kestro::trimmingWhitespaceAndNewlines(joined), once.text);

  // A stream cancelled while it works ends with the cancellation and no result.
  auto cancelled = model->generateStream(audio, nemotronParams(50));
  cancelled.cancel();
  bool sawResult = false;
  try {
    while (auto e = cancelled.next().get()) sawResult |= e->kind() == STTGeneration::Kind::result;
  } catch (const kestro::CancellationError&) {
  }
  EXPECT_FALSE(sawResult);
}

}  // namespace
}  // namespace corvane
