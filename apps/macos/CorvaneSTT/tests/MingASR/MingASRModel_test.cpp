// The Ming recogniser through its real loaders against the plain-torch reference of
// tests/data/make_ming_asr_fixtures.py: log-mel features, audio rows (chunked, and a chunk of one
// frame), prompt ids, spliced embeddings, last-position logits, greedy transcripts (with and
// without a language, with hot words and a prompt longer than one prefill slice, the n-gram ban
// at 1, a 4-bit copy), streams, cancellation, refused requests, the text rules, weight
// sanitising and every loader failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/MingASR/MingASRModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Testing/PublishedFolder.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

const fs::path& mingAsrFixtures() {
  static const fs::path dir = [] {
    const std::string script = std::string(KESTRO_TEST_DATA_DIR) + "/make_ming_asr_fixtures.py";
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "ming_asr_fixtures";
    const fs::path marker = out / "expected.json";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          const std::string cmd = std::string(KESTRO_PYTHON) + " " + script + " " + tmp.string() + " 2>&1";
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
        });
  }();
  return dir;
}

const json& mingAsrInfo() {
  static const json j = json::parse(std::ifstream(mingAsrFixtures() / "expected.json"));
  return j;
}

const Array& mingAsrExpected(const std::string& name) {
  static const auto all = tensor::load_safetensors((mingAsrFixtures() / "expected.safetensors").string()).arrays;
  return all.at(name);
}

std::shared_ptr<MingASRModel> mingAsrLoaded(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<MingASRModel>> cache;
  auto& m = cache[folder];
  if (!m) m = MingASRModel::fromModelDirectory(mingAsrFixtures() / folder);
  return m;
}

double mingAsrRelative(const Array& got, const Array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  if (got.shape() != want.shape()) return 1e30;
  const Array a = tensor::astype(got, Dtype::Float32), b = tensor::astype(want, Dtype::Float32);
  return tensor::testing::max_abs_diff(a, b) / tensor::max(tensor::abs(b)).item<float>();
}

std::vector<int> mingAsrIds(const std::string& name) {
  const auto v = tensor::astype(mingAsrExpected(name), Dtype::Int32).to_vector<int32_t>();
  return {v.begin(), v.end()};
}

STTGenerateParameters mingAsrLimited(int64_t maxTokens, std::optional<std::string> language = "en") {
  STTGenerateParameters p = mingAsrLoaded("plain")->defaultGenerationParameters();
  p.maxTokens = maxTokens;
  p.language = std::move(language);
  return p;
}

int64_t mingAsrMaxTokens() {
  return mingAsrInfo().at("max_tokens").get<int64_t>();
}

std::vector<std::string> mingAsrHotwords() {
  return mingAsrInfo().at("hotwords").get<std::vector<std::string>>();
}

std::vector<STTGeneration> mingAsrDrain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

std::string mingAsrStreamError(STTGenerationStream stream) {
  try {
    mingAsrDrain(std::move(stream));
  } catch (const STTError& e) {
    return e.kind() == STTError::Kind::invalidInput ? "invalidInput: " + e.payload() : e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// A fresh copy of a fixture folder.
fs::path mingAsrCopy(const std::string& folder, const std::string& name) {
  const fs::path out = fs::temp_directory_path() / ("ming-asr-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::copy(mingAsrFixtures() / folder, out, fs::copy_options::recursive);
  return out;
}

void mingAsrEditJSON(const fs::path& file, const std::function<void(json&)>& edit) {
  json j = json::parse(std::ifstream(file));
  edit(j);
  std::ofstream(file) << j.dump();
}

std::string mingAsrLoadError(const fs::path& folder) {
  try {
    MingASRModel::fromModelDirectory(folder);
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized) << e.what();
    return e.payload();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

std::string mingAsrExpectedText(const MingASRModel& m, const std::string& name) {
  return splitLanguageAndText(m.tokenizer->decode(mingAsrIds(name + ".ids"), kestro::SpecialTokens::skip)).second;
}

MingASRModel::Weights mingAsrCheckpoint() {
  MingASRModel::Weights w;
  for (const char* shard : {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
    for (auto& [k, v] : tensor::load_safetensors((mingAsrFixtures() / "plain" / shard).string()).arrays)
      w.insert_or_assign(k, v);
  return w;
}

// ---------------------------------------------------------------- text rules

TEST(MingASRText, AnswersSplitIntoLanguageAndText) {
  using R = std::pair<std::optional<std::string>, std::string>;
  EXPECT_EQ(splitLanguageAndText("  English\t  hello there  \n"), R("English", "hello there"));
  EXPECT_EQ(splitLanguageAndText("Chinese\tone\ttwo"), R("Chinese", "one\ttwo"));
  EXPECT_EQ(splitLanguageAndText("\tonly text"), R(std::nullopt, "only text"));  // trimmed first
  EXPECT_EQ(splitLanguageAndText("x \t y"), R("x", "y"));
  EXPECT_EQ(splitLanguageAndText("English hello"), R("English", "hello"));
  EXPECT_EQ(splitLanguageAndText("Cantonese words"), R("Canton", "ese words"));
  EXPECT_EQ(splitLanguageAndText("english hello"), R(std::nullopt, "english hello"));
  EXPECT_EQ(splitLanguageAndText("  plain words "), R(std::nullopt, "plain words"));
  EXPECT_EQ(splitLanguageAndText(""), R(std::nullopt, ""));
}

TEST(MingASRText, BannedTokensRepeatNoNgram) {
  using V = std::vector<int>;
  EXPECT_EQ(bannedNgramTokens({1, 2, 3, 1, 2}, 3), V({3}));
  EXPECT_EQ(bannedNgramTokens({1, 2, 1, 3, 1}, 2), V({2, 3}));
  EXPECT_EQ(bannedNgramTokens({5, 3, 5, 3}, 1), V({3, 5}));
  EXPECT_EQ(bannedNgramTokens({1, 2, 3, 4, 5, 6, 7, 8, 9}, 10), V());
  EXPECT_EQ(bannedNgramTokens({1, 1, 1}, 0), V());
  EXPECT_EQ(bannedNgramTokens({1, 1, 1}, -2), V());
  EXPECT_EQ(bannedNgramTokens({7, 7, 7}, 3), V({7}));
  EXPECT_EQ(bannedNgramTokens({}, 1), V());
}

TEST(MingASRText, DeltasHoldBackHalfCharactersAndRewrites) {
  std::string emitted, sent;
  const auto send = [&](const std::string& d) { sent += "[" + d + "]"; };
  mingEmitTextDelta("ab", emitted, send, false);
  mingEmitTextDelta("ab\xEF\xBF\xBD", emitted, send, false);  // half a character decodes as U+FFFD
  EXPECT_EQ(emitted, "ab");
  mingEmitTextDelta("ab\xC3\xA9", emitted, send, false);
  mingEmitTextDelta("ab\xC3\xA9", emitted, send, false);  // nothing new
  mingEmitTextDelta("xy", emitted, send, false);            // not an extension: held
  EXPECT_EQ(emitted, "ab\xC3\xA9");
  mingEmitTextDelta("ab\xC3\xA9\xE4\xB8\xAD!", emitted, send, false);
  EXPECT_EQ(sent, "[ab][\xC3\xA9][\xE4\xB8\xAD!]");
  mingEmitTextDelta("ab\xC3\xA9\xE4\xB8\xAD!?", emitted, {}, false);  // no callback: still advances
  EXPECT_EQ(emitted, "ab\xC3\xA9\xE4\xB8\xAD!?");
}

TEST(MingASRText, LanguagesMapToTheirNamesOrAreRefused) {
  EXPECT_EQ(mingLanguageName(std::string("en")), std::optional<std::string>("English"));
  EXPECT_EQ(mingLanguageName(std::string("EN")), std::optional<std::string>("English"));
  EXPECT_EQ(mingLanguageName(std::string("English")), std::optional<std::string>("English"));
  EXPECT_EQ(mingLanguageName(std::string("zh")), std::optional<std::string>("Chinese"));
  EXPECT_EQ(mingLanguageName(std::string("CHINESE")), std::optional<std::string>("Chinese"));
  EXPECT_EQ(mingLanguageName(std::string("")), std::nullopt);
  EXPECT_EQ(mingLanguageName(std::nullopt), std::nullopt);
  for (const char* bad : {"fr", "eng", " en", "zh-CN"}) {
    try {
      mingLanguageName(std::string(bad));
      ADD_FAILURE() << bad;
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput) << bad;
    }
  }
}

TEST(MingASRText, CheckpointNamesMapToTheModuleTree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"linear_proj_audio.0.weight", "linear_proj_audio.convolutions.0.weight"},
      {"linear_proj_audio.1.bias", "linear_proj_audio.projection.bias"},
      {"linear_proj_audio.2.weight", "linear_proj_audio.convolutions.1.weight"},
      {"linear_proj_audio.-3.weight", "linear_proj_audio.projection.weight"},
      {"linear_proj_audio..4.bias", "linear_proj_audio.convolutions.2.bias"},
      {"linear_proj_audio.convolutions.0.weight", "linear_proj_audio.convolutions.0.weight"},
      {"model.audio.positional_embedding", "model.audio.embed_positions.weight"},
      {"model.audio.blocks.3.mlp.0.weight", "model.audio.layers.3.fc1.weight"},
      {"model.audio.blocks.3.mlp.2.bias", "model.audio.layers.3.fc2.bias"},
      {"model.audio.blocks.3.attn_ln.bias", "model.audio.layers.3.self_attn_layer_norm.bias"},
      {"model.audio.blocks.0.mlp_ln.weight", "model.audio.layers.0.final_layer_norm.weight"},
      {"model.audio.blocks.1.attn.query.weight", "model.audio.layers.1.self_attn.q_proj.weight"},
      {"model.audio.blocks.1.attn.key.weight", "model.audio.layers.1.self_attn.k_proj.weight"},
      {"model.audio.blocks.1.attn.value.bias", "model.audio.layers.1.self_attn.v_proj.bias"},
      {"model.audio.blocks.1.attn.out.weight", "model.audio.layers.1.self_attn.out_proj.weight"},
      {"model.audio.ln_post.weight", "model.audio.layer_norm.weight"},
      {"model.audio.conv1.weight", "model.audio.conv1.weight"},
      {"model.layers.0.mlp.0.weight", "model.layers.0.mlp.0.weight"},
      {"model.layers.1.attention.q_proj.weight", "model.layers.1.attention.q_proj.weight"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MingASRModel::sanitizedWeightKey(in), out) << in;
}

TEST(MingASRText, IndexShardsAreDistinctFilesOfTheFolder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mingIndexShards(R"({"weight_map": {"a": "b.safetensors", "c": "a.safetensors", "d": "b.safetensors"}})"),
            V({"a.safetensors", "b.safetensors"}));
  EXPECT_EQ(mingIndexShards(R"({"weight_map": {}})"), V());
  for (const char* bad : {R"({"weight_map": {"a": "../b.safetensors"}})", R"({"weight_map": {"a": "x\\b.safetensors"}})",
                          R"({"weight_map": {"a": "model.bin"}})"}) {
    try {
      mingIndexShards(bad);
      ADD_FAILURE() << bad;
    } catch (const STTError& e) {
      EXPECT_EQ(e.payload(), "Invalid Ming weight index");
    }
  }
  EXPECT_THROW(mingIndexShards(R"({"metadata": {}})"), DecodingError);
  EXPECT_THROW(mingIndexShards(R"({"weight_map": {"a": 3}})"), DecodingError);
  EXPECT_THROW(mingIndexShards(R"({"weight_map": [)"), std::exception);
}

// ---------------------------------------------------------------- against the reference

TEST(MingASRModel, LogMelFeaturesMatchTheReferenceAndStereoIsAveraged) {
  const auto m = mingAsrLoaded("plain");
  const Array audio = mingAsrExpected("audio");
  const Array f = m->logMelFeatures(audio);
  EXPECT_EQ(f.dtype(), Dtype::BFloat16);
  EXPECT_LT(tensor::testing::max_abs_diff(tensor::astype(f, Dtype::Float32), mingAsrExpected("log_mel")), 1.5e-2);
  const Array stereo = tensor::stack({audio, audio}, 1);
  EXPECT_EQ(tensor::testing::max_abs_diff(tensor::astype(m->logMelFeatures(stereo), Dtype::Float32),
                                          tensor::astype(f, Dtype::Float32)),
            0.0f);
  // Opposite channels cancel to silence.
  const Array silent = m->logMelFeatures(tensor::stack({audio, tensor::negative(audio)}, 1));
  EXPECT_EQ(tensor::testing::max_abs_diff(tensor::astype(silent, Dtype::Float32), tensor::full(silent.shape(), -1.5f)),
            0.0f);
}

TEST(MingASRModel, AudioRowsMatchTheReferenceChunkByChunk) {
  const auto m = mingAsrLoaded("plain");
  const Array rows = m->encodeAudio(tensor::astype(mingAsrExpected("features"), Dtype::BFloat16), std::nullopt);
  EXPECT_LT(mingAsrRelative(rows, mingAsrExpected("audio_rows")), 2e-4);
  // 201 frames: a chunk of 200 and a chunk of one frame (one encoder position, one row).
  const Array odd = m->encodeAudio(tensor::astype(mingAsrExpected("features201"), Dtype::BFloat16), std::nullopt);
  EXPECT_EQ(odd.shape(1), 51);
  EXPECT_LT(mingAsrRelative(odd, mingAsrExpected("audio_rows201")), 2e-4);
  EXPECT_EQ(m->audioRowCount(201, 200), 51);
  EXPECT_EQ(m->audioRowCount(mingAsrExpected("features").shape(0), 200), rows.shape(1));
  EXPECT_EQ(m->audioRowCount(10, 1), 10);
  EXPECT_EQ(m->audioRowCount(0, 200), 0);
  const Array norms = tensor::sqrt(tensor::sum(tensor::square(odd), -1));
  EXPECT_LT(tensor::testing::max_abs_diff(norms, tensor::ones(norms.shape())), 1e-5);
}

TEST(MingASRModel, PromptEmbeddingsAndLogitsMatchTheReference) {
  const auto m = mingAsrLoaded("plain");
  const int64_t n = mingAsrExpected("audio_rows").shape(1);
  const std::vector<int> en = m->promptTokens(n, std::string("en"), std::nullopt, {});
  EXPECT_EQ(en, mingAsrIds("en.prompt"));
  EXPECT_EQ(m->promptTokens(n, std::string("EN"), std::nullopt, {}), en);
  EXPECT_EQ(m->promptTokens(n, std::string("English"), MingASRModel::transcriptionInstruction, {}), en);
  EXPECT_EQ(m->promptTokens(n, std::nullopt, std::nullopt, mingAsrHotwords()), mingAsrIds("none_hot.prompt"));
  EXPECT_EQ(m->promptTokens(n, std::string(""), std::nullopt, mingAsrHotwords()), mingAsrIds("none_hot.prompt"));
  EXPECT_EQ(MingASRModel::transcriptionInstruction.size(), 129u);
  EXPECT_EQ(std::count(MingASRModel::transcriptionInstruction.begin(), MingASRModel::transcriptionInstruction.end(), '\t'), 1);
  // Two hot words join with ", " and end with ".".
  const std::vector<int> two = m->promptTokens(0, std::nullopt, std::nullopt, {"A", "B"});
  const std::vector<int> spelled = m->tokenizer->encode(MingASRModel::transcriptionInstruction + " Hotwords: A, B.<audio>");
  std::vector<int> want = spelled;
  for (int id : m->tokenizer->encode("</audio>")) want.push_back(id);
  EXPECT_EQ(two, want);

  const Array e = m->inputEmbeddings(en, mingAsrExpected("audio_rows"));
  EXPECT_LT(mingAsrRelative(e, mingAsrExpected("en.embeddings")), 1e-5);
  auto states = m->model->makeStates();
  const Array h = (*m->model)(e, states);
  const int L = h.shape(1);
  const Array last = m->logits(tensor::slice(h, {0, L - 1, 0}, {1, L, h.shape(2)}));
  EXPECT_LT(mingAsrRelative(tensor::reshape(last, {-1}), mingAsrExpected("en.last_logits")), 1e-3);
}

TEST(MingASRModel, GreedyTranscriptsMatchTheReference) {
  const auto m = mingAsrLoaded("plain");
  const Array audio = mingAsrExpected("audio");
  const STTOutput en = m->generate(audio, mingAsrLimited(mingAsrMaxTokens()));
  EXPECT_EQ(en.text, mingAsrExpectedText(*m, "en"));
  EXPECT_EQ(en.generationTokens, static_cast<int64_t>(mingAsrIds("en.ids").size()));
  EXPECT_EQ(en.promptTokens, static_cast<int64_t>(mingAsrIds("en.prompt").size()));
  EXPECT_EQ(en.totalTokens, en.promptTokens + en.generationTokens);
  EXPECT_EQ(en.language, std::optional<std::string>("en"));
  EXPECT_FALSE(en.text.empty());

  const STTOutput once = m->generate(audio, mingAsrLimited(mingAsrMaxTokens()), std::nullopt, {}, std::nullopt, 1);
  EXPECT_EQ(once.text, mingAsrExpectedText(*m, "en_ngram1"));
  EXPECT_EQ(once.generationTokens, static_cast<int64_t>(mingAsrIds("en_ngram1.ids").size()));

  // A prompt longer than one prefill slice, no language.
  ASSERT_GT(mingAsrIds("none_hot.prompt").size(), 256u);
  const STTOutput hot =
      m->generate(audio, mingAsrLimited(mingAsrMaxTokens(), std::nullopt), std::nullopt, mingAsrHotwords(), std::nullopt, 10);
  EXPECT_EQ(hot.text, mingAsrExpectedText(*m, "none_hot"));
  EXPECT_EQ(hot.promptTokens, static_cast<int64_t>(mingAsrIds("none_hot.prompt").size()));

  const auto q4 = mingAsrLoaded("q4");
  EXPECT_EQ(q4->generate(audio, mingAsrLimited(mingAsrMaxTokens())).text, mingAsrExpectedText(*q4, "q4_en"));
  bool quantized = false;
  for (const auto& [name, array] : q4->parameters()) quantized |= name.find(".scales") != std::string::npos;
  EXPECT_TRUE(quantized);
}

TEST(MingASRModel, StreamDeltasMakeTheFinalText) {
  const auto m = mingAsrLoaded("plain");
  for (const auto& language : {std::optional<std::string>("en"), std::optional<std::string>()}) {
    const std::vector<std::string> hot = language ? std::vector<std::string>{} : mingAsrHotwords();
    const auto events = mingAsrDrain(m->generateStream(mingAsrExpected("audio"), mingAsrLimited(mingAsrMaxTokens(), language),
                                                       std::nullopt, hot, std::nullopt, 10));
    ASSERT_FALSE(events.empty());
    std::string joined;
    int results = 0;
    for (const auto& e : events) {
      if (const auto* t = e.tokenText()) {
        EXPECT_FALSE(t->empty());
        joined += *t;
      }
      results += e.output() != nullptr;
      EXPECT_NE(e.kind(), STTGeneration::Kind::info);
    }
    EXPECT_EQ(results, 1);
    ASSERT_TRUE(events.back().output());
    EXPECT_EQ(joined, events.back().output()->text);
    EXPECT_EQ(joined, mingAsrExpectedText(*m, language ? "en" : "none_hot"));
    const int pieces = static_cast<int>(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.tokenText(); }));
    if (language) {
      EXPECT_GT(pieces, 1);
    } else {
      // Without a language nothing is sent before the model writes its tab; this answer has none,
      // so the whole transcript comes at the end in one piece.
      ASSERT_EQ(mingAsrInfo().at("cases").at("none_hot").at("raw").get<std::string>().find('\t'), std::string::npos);
      EXPECT_EQ(pieces, 1);
    }
  }
}

TEST(MingASRModel, AStoppedConsumerCancelsTheTaskWithoutAResult) {
  auto m = MingASRModel::fromModelDirectory(mingAsrFixtures() / "plain");
  std::weak_ptr<MingASRModel> watch = m;
  int results = 0;
  {
    auto stream = m->generateStream(mingAsrExpected("audio"), mingAsrLimited(100000));
    m.reset();
    const auto first = stream.next().get();
    ASSERT_TRUE(first);
    results += first->output() != nullptr;
    stream.cancel();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(results, 0);
  auto again = mingAsrLoaded("plain");
  auto task = std::make_shared<kestro::TaskContext>();
  task->cancel();
  kestro::CurrentTaskScope scope(task);
  const STTOutput o = again->runGeneration(mingAsrExpected("audio"), mingAsrLimited(3), std::nullopt, {}, std::nullopt, 10, {});
  EXPECT_EQ(o.generationTokens, 0);
  EXPECT_EQ(o.text, "");
}

TEST(MingASRModel, RefusedRequestsGiveTheEmptyOutputOrAnInvalidInputStream) {
  const auto m = mingAsrLoaded("plain");
  const Array audio = mingAsrExpected("audio");
  struct Case {
    std::string name;
    std::function<void(STTGenerateParameters&)> edit;
    std::optional<std::string> prompt;
    std::vector<std::string> hotwords;
    std::optional<int64_t> chunk;
  };
  const auto none = [](STTGenerateParameters&) {};
  std::string longPrompt = MingASRModel::transcriptionInstruction;
  for (int i = 0; i < 120; ++i) longPrompt += " abc def";
  const std::vector<Case> cases = {
      {"negative tokens", [](STTGenerateParameters& p) { p.maxTokens = -1; }, {}, {}, {}},
      {"negative temperature", [](STTGenerateParameters& p) { p.temperature = -0.5f; }, {}, {}, {}},
      {"zero penalty", [](STTGenerateParameters& p) { p.repetitionPenalty = 0; }, {}, {}, {}},
      {"bad cache bits", [](STTGenerateParameters& p) { p.kvBits = 7; }, {}, {}, {}},
      {"bad cache group",
       [](STTGenerateParameters& p) {
         p.kvBits = 4;
         p.kvGroupSize = 0;
       },
       {}, {}, {}},
      {"other language", [](STTGenerateParameters& p) { p.language = "fr"; }, {}, {}, {}},
      {"no chunk frames", none, {}, {}, 0},
      {"too many chunk frames", none, {}, {}, 201},
      {"other prompt", none, std::string("Transcribe this."), {}, {}},
      {"prompt with a line break", none, MingASRModel::transcriptionInstruction + "\nmore", {}, {}},
      {"placeholder in a hot word", none, {}, {"<audioPatch>"}, {}},
      {"placeholder in the prompt", none, MingASRModel::transcriptionInstruction + "<audioPatch>", {}, {}},
      {"prompt at the position limit", none, longPrompt, {}, {}},
  };
  for (const auto& c : cases) {
    STTGenerateParameters p = mingAsrLimited(2);
    c.edit(p);
    EXPECT_EQ(m->generate(audio, p, c.prompt, c.hotwords, c.chunk, 10), STTOutput()) << c.name;
    const std::string error = mingAsrStreamError(m->generateStream(audio, p, c.prompt, c.hotwords, c.chunk, 10));
    EXPECT_EQ(error.rfind("invalidInput: ", 0), 0u) << c.name << ": " << error;
  }
  const STTGenerateParameters p = mingAsrLimited(2);
  for (const Array& bad : {tensor::zeros({200}), Array(std::vector<float>(400, NAN), {400}), tensor::zeros({400, 2, 2}),
                           tensor::zeros({400, 0}), tensor::zeros({0})}) {
    EXPECT_EQ(m->generate(bad, p), STTOutput());
    const std::string error = mingAsrStreamError(m->generateStream(bad, p));
    EXPECT_EQ(error.rfind("invalidInput: ", 0), 0u) << error;
  }
  // The shortest accepted audio gives one feature frame.
  EXPECT_EQ(m->generate(tensor::zeros({201}), mingAsrLimited(1)).promptTokens,
            static_cast<int64_t>(m->promptTokens(1, std::string("en"), std::nullopt, {}).size()));
}

TEST(MingASRModel, EdgeCasesOfTheDecodingLoop) {
  const auto m = mingAsrLoaded("plain");
  const Array audio = mingAsrExpected("audio");
  const STTOutput none = m->generate(audio, mingAsrLimited(0));
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.generationTokens, 0);
  EXPECT_EQ(none.generationTps, 0.0);
  EXPECT_EQ(none.promptTokens, static_cast<int64_t>(mingAsrIds("en.prompt").size()));
  EXPECT_EQ(none.language, std::optional<std::string>("en"));
  STTGenerateParameters q = mingAsrLimited(2);
  q.kvBits = 8;
  q.kvGroupSize = 32;
  EXPECT_EQ(m->generate(audio, q).generationTokens, 2);
  // One chunk per frame still works: every chunk gives one row.
  EXPECT_EQ(m->generate(tensor::zeros({1600}), mingAsrLimited(0), std::nullopt, {}, 1, 10).promptTokens,
            static_cast<int64_t>(m->promptTokens(10, std::string("en"), std::nullopt, {}).size()));
  const auto d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 256);
  EXPECT_EQ(d.temperature, 0.0f);
  EXPECT_EQ(d.topP, 1.0f);
  EXPECT_EQ(d.topK, 0);
  EXPECT_EQ(d.chunkDuration, 1200.0f);
  EXPECT_EQ(d.repetitionContextSize, 32);
  EXPECT_EQ(m->sampleRate(), 16000);
}

TEST(MingASRModel, AFreshModelHasTheRegistryPathsAndNoTokenizer) {
  const MingASRModel fresh(mingAsrLoaded("plain")->config);
  EXPECT_FALSE(fresh.tokenizer);
  EXPECT_EQ(fresh.audioMarkers.start, "<audio>");
  EXPECT_EQ(fresh.audioMarkers.end, "</audio>");
  std::set<std::string> roots;
  for (const auto& [name, array] : fresh.parameters()) roots.insert(name.substr(0, name.find('.')));
  EXPECT_EQ(roots, (std::set<std::string>{"model", "linear_proj_audio", "lm_head"}));
  for (const char* key : {"linear_proj_audio.convolutions.0.weight", "linear_proj_audio.projection.bias",
                          "model.audio.embed_positions.weight", "model.word_embeddings.weight", "lm_head.weight"}) {
    bool found = false;
    for (const auto& [name, array] : fresh.parameters()) found |= name == key;
    EXPECT_TRUE(found) << key;
  }
  MingASRConfig tied = fresh.config;
  tied.textConfig.tieWordEmbeddings = true;
  for (const auto& [name, array] : MingASRModel(tied).parameters()) EXPECT_NE(name.rfind("lm_head", 0), 0u) << name;
  // Refused before any model work: a generation without a tokenizer.
  MingASRModel bare(fresh.config);
  try {
    bare.runGeneration(tensor::zeros({400}), mingAsrLimited(1), std::nullopt, {}, std::nullopt, 10, {});
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
  }
}

// ---------------------------------------------------------------- sanitising and loading

TEST(MingASRLoader, SanitizeDropsTransposesAndStacks) {
  const auto m = mingAsrLoaded("plain");
  const MingASRModel::Weights raw = mingAsrCheckpoint();
  const MingASRModel::Weights w = m->sanitize(raw);
  for (const char* dropped : {"model.visual.patch.weight", "linear_proj.weight", "model.layers.4.input_layernorm.weight",
                              "model.layers.0.attention.rotary_emb.inv_freq"}) {
    EXPECT_TRUE(raw.count(dropped)) << dropped;
    EXPECT_FALSE(w.count(dropped)) << dropped;
  }
  EXPECT_EQ(w.at("model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(), (tensor::Shape{8, 32, 64}));
  EXPECT_FALSE(w.count("model.layers.1.mlp.experts.0.gate_proj.weight"));
  EXPECT_EQ(w.at("model.layers.0.attention.q_conv1d.weight").shape(), (tensor::Shape{512, 4, 1}));
  EXPECT_EQ(w.at("model.audio.conv1.weight").shape(), (tensor::Shape{32, 3, 16}));
  EXPECT_EQ(w.at("linear_proj_audio.convolutions.0.weight").shape(), (tensor::Shape{64, 3, 32}));
  EXPECT_TRUE(w.count("model.audio.embed_positions.weight"));
  // A projector weight already in the model's layout stays as it is.
  MingASRModel::Weights already{{"linear_proj_audio.0.weight", tensor::zeros({64, 3, 32})}};
  EXPECT_EQ(m->sanitize(already).at("linear_proj_audio.convolutions.0.weight").shape(), (tensor::Shape{64, 3, 32}));
  // A missing expert names the layer and projection.
  MingASRModel::Weights missing = raw;
  missing.erase("model.layers.2.mlp.experts.7.up_proj.weight");
  try {
    m->sanitize(missing);
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(e.payload(), "Incomplete Ming routed experts for model.layers.2.mlp.up_proj");
  }
  // Two names that land on one parameter are refused.
  MingASRModel::Weights twice = raw;
  twice.emplace("model.audio.embed_positions.weight", raw.at("model.audio.positional_embedding"));
  try {
    m->sanitize(twice);
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_NE(e.payload().find("model.audio.embed_positions.weight"), std::string::npos) << e.payload();
  }
  // Tied embeddings drop a stray head.
  MingASRConfig tied = m->config;
  tied.textConfig.tieWordEmbeddings = true;
  const MingASRModel t(tied);
  EXPECT_FALSE(t.sanitize({{"lm_head.weight", tensor::zeros({320, 64})}}).count("lm_head.weight"));
}

TEST(MingASRLoader, TheIndexNamesTheShardsAndTheTokenizerTheMarkers) {
  // plain/ holds an extra shard the index leaves out: loading it would fail the strict update.
  EXPECT_TRUE(fs::exists(mingAsrFixtures() / "plain" / "extra.safetensors"));
  const auto m = mingAsrLoaded("plain");
  EXPECT_EQ(m->audioMarkers.start, "<audio>");
  EXPECT_EQ(m->audioMarkers.end, "</audio>");

  const fs::path pad = mingAsrCopy("plain", "pad");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(mingAsrFixtures() / "tokenizer_pad" / f, pad / f, fs::copy_options::overwrite_existing);
  const auto p = MingASRModel::fromModelDirectory(pad);
  EXPECT_EQ(p->audioMarkers.start, "<|audio_start|>");
  EXPECT_EQ(p->audioMarkers.end, "<|audio_end|>");
  const auto ids = p->promptTokens(2, std::nullopt, std::nullopt, {});
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(std::vector<int>(ids.end() - 4, ids.end()), (std::vector<int>{298, 300, 300, 299}));

  // One shard named for every tensor loads that shard once.
  const fs::path one = mingAsrCopy("q4", "one-shard");
  std::ofstream(one / "model.safetensors.index.json") << R"({"weight_map": {"a": "model.safetensors", "b": "model.safetensors"}})";
  EXPECT_NO_THROW(MingASRModel::fromModelDirectory(one));
  fs::remove_all(pad);
  fs::remove_all(one);
}

TEST(MingASRLoader, FailuresNameTheirCause) {
  const fs::path none = mingAsrCopy("plain", "none");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(mingAsrFixtures() / "tokenizer_none" / f, none / f, fs::copy_options::overwrite_existing);
  EXPECT_EQ(mingAsrLoadError(none), "Ming tokenizer audio token does not match the checkpoint");

  const fs::path bad = mingAsrCopy("plain", "bad");
  mingAsrEditJSON(bad / "config.json", [](json& c) { c["audio_token_id"] = 400; });
  EXPECT_EQ(mingAsrLoadError(bad), "Inconsistent Ming ASR configuration");

  const fs::path index = mingAsrCopy("plain", "index");
  mingAsrEditJSON(index / "model.safetensors.index.json",
                  [](json& j) { j["weight_map"]["x"] = "../model-00001-of-00002.safetensors"; });
  EXPECT_EQ(mingAsrLoadError(index), "Invalid Ming weight index");
  std::ofstream(index / "model.safetensors.index.json") << R"({"metadata": {}})";
  EXPECT_EQ(mingAsrLoadError(index).rfind("other: ", 0), 0u);

  const fs::path empty = mingAsrCopy("plain", "empty");
  for (const auto& e : fs::directory_iterator(mingAsrFixtures() / "plain"))
    if (e.path().extension() == ".safetensors" || e.path().filename() == "model.safetensors.index.json")
      fs::remove(empty / e.path().filename());
  EXPECT_EQ(mingAsrLoadError(empty), "No Ming safetensors found");

  // Without the index every shard is read, the extra one too, and the strict update refuses it.
  const fs::path all = mingAsrCopy("plain", "all");
  fs::remove(all / "model.safetensors.index.json");
  EXPECT_EQ(mingAsrLoadError(all).rfind("other: ", 0), 0u);

  const fs::path twice = mingAsrCopy("q4", "twice");
  mingAsrEditJSON(twice / "config.json", [](json& c) {
    c["quantization"]["model.audio.blocks.0.mlp.0"] = {{"group_size", 32}, {"bits", 8}};
    c["quantization"]["model.audio.layers.0.fc1"] = {{"group_size", 64}, {"bits", 4}};
  });
  const std::string twiceError = mingAsrLoadError(twice);
  EXPECT_NE(twiceError.find("both name model.audio.layers.0.fc1"), std::string::npos) << twiceError;
  for (const auto& f : {none, bad, index, empty, all, twice}) fs::remove_all(f);

  try {
    MingASRModel::fromPretrained("not a repo id", HubCache{fs::temp_directory_path(), {}, "http://127.0.0.1:9"});
    ADD_FAILURE();
  } catch (const STTModelError&) {
  }
}

TEST(MingASRLoader, QuantizationEntriesWithCheckpointNamesReachTheModulePaths) {
  const fs::path named = mingAsrCopy("q4", "named");
  mingAsrEditJSON(named / "config.json", [](json& c) {
    c["quantization"]["model.audio.blocks.0.mlp.0"] = false;
    c["quantization"]["model.audio.blocks.1.attn.query"] = {{"group_size", 32}, {"bits", 8}};
    c["quantization"]["linear_proj_audio.1"] = false;
  });
  const auto m = MingASRModel::fromModelDirectory(named);
  ASSERT_TRUE(m->config.perLayerQuantization);
  std::set<std::string> keys;
  for (const auto& [k, v] : m->config.perLayerQuantization->perLayerQuantization) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"linear_proj_audio.projection", "model.audio.layers.0.fc1",
                                         "model.audio.layers.1.self_attn.q_proj"}));
  EXPECT_FALSE(m->config.perLayerQuantization->quantizationFor("model.audio.layers.0.fc1"));
  EXPECT_EQ(m->config.perLayerQuantization->quantizationFor("model.audio.layers.1.self_attn.q_proj")->bits, 8);
  fs::remove_all(named);
}

TEST(MingASRLoader, TheRegistryLoadsAMingFolder) {
  const auto model = STT::loadModel((mingAsrFixtures() / "plain").string(), std::nullopt,
                                    HubCache{fs::temp_directory_path() / "ming-asr-no-hub", {}, "http://127.0.0.1:9"});
  ASSERT_TRUE(std::dynamic_pointer_cast<MingASRModel>(model));
  EXPECT_EQ(model->sampleRate(), 16000);
}

}  // namespace
}  // namespace corvane
