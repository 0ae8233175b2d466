// The Granite Speech recogniser end to end: prompt ids, greedy ids and text against the torch and
// python3-jinja2 reference of tests/data/make_granite_speech_fixtures.py, the stream, the
// loaders (folder, Hub, registry) and the refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/GraniteSpeech/GraniteSpeechFixtures.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using granite_testing::dataDir;
using tensor::Array;

const nlohmann::json& recognition() {
  static const nlohmann::json json = granite_testing::expectedJSON().at("recognition");
  return json;
}

std::shared_ptr<GraniteSpeechModel> fixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<GraniteSpeechModel>> models;
  auto& m = models[folder];
  if (!m) m = GraniteSpeechModel::fromDirectory(dataDir() / folder);
  return m;
}

Array recording(const std::string& name) {
  return loadAudioArray(dataDir() / (name + ".wav")).second;
}

std::vector<int> ints(const nlohmann::json& j) {
  return j.get<std::vector<int>>();
}

std::vector<int> ids(const Array& a) {
  const auto v = tensor::astype(a, tensor::Dtype::Int32).to_vector<int32_t>();
  return {v.begin(), v.end()};
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n\r") - b + 1);
}

GraniteSpeechRequest limited(int64_t maxTokens) {
  GraniteSpeechRequest r;
  r.maxTokens = maxTokens;
  return r;
}

int64_t maxNew() {
  return recognition().at("max_new_tokens").get<int64_t>();
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

/// A copy of a fixture folder under the temporary directory, for edits.
fs::path copyOf(const std::string& folder, const std::string& name) {
  const fs::path to = fs::temp_directory_path() / ("granite-speech-" + name);
  fs::remove_all(to);
  fs::copy(dataDir() / folder, to);
  return to;
}

nlohmann::json readJSON(const fs::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in);
}

void writeJSON(const fs::path& file, const nlohmann::json& j) {
  std::ofstream(file) << j.dump(1);
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* folder;
  const char* audio;
  const char* key;
};
const Case kCases[] = {{"model", "short", "model_short"},
                       {"model", "long", "model_long"},
                       {"plus", "short", "plus_short"}};

// ---------------------------------------------------------------- recognition

TEST(GraniteSpeechModel, PromptIdsGreedyIdsAndTextMatchTheReference) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const auto& want = recognition().at(c.key);
    auto m = fixture(c.folder);
    const auto features = m->preprocessAudio(recording(c.audio));
    EXPECT_EQ(features.audioTokenCount, want.at("audio_tokens").get<int64_t>());
    EXPECT_EQ(ids(m->promptInputIds(features.audioTokenCount, std::nullopt, std::nullopt)),
              ints(want.at("prompt_ids")));
    const STTOutput out = m->generate(recording(c.audio), limited(maxNew()));
    EXPECT_EQ(out.text, trimmed(want.at("text").get<std::string>()));
    EXPECT_EQ(out.promptTokens, static_cast<int64_t>(want.at("prompt_ids").size()));
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(want.at("generated_ids").size()));
    EXPECT_EQ(out.totalTokens, out.promptTokens + out.generationTokens);
    EXPECT_FALSE(out.segments);
    EXPECT_FALSE(out.language);
    EXPECT_GT(out.totalTime, 0);
    // Each generated token decodes alone to the reference's text of that id.
    const auto events = drain(m->generateStream(recording(c.audio), limited(maxNew())));
    const auto& texts = want.at("token_texts");
    ASSERT_EQ(events.size(), texts.size() + 2);
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_TRUE(events[i].tokenText());
      EXPECT_EQ(*events[i].tokenText(), texts[i].get<std::string>()) << i;
    }
    ASSERT_EQ(events[texts.size()].kind(), STTGeneration::Kind::info);
    const auto& info = std::get<STTGenerationInfo>(events[texts.size()].value);
    EXPECT_EQ(info.promptTokenCount, out.promptTokens);
    EXPECT_EQ(info.generationTokenCount, out.generationTokens);
    ASSERT_TRUE(events.back().output());
    const STTOutput& streamed = *events.back().output();
    EXPECT_EQ(streamed.text, out.text);
    EXPECT_EQ(streamed.promptTokens, out.promptTokens);
    EXPECT_EQ(streamed.generationTokens, out.generationTokens);
    EXPECT_DOUBLE_EQ(streamed.generationTps, info.tokensPerSecond);
  }
}

TEST(GraniteSpeechModel, TokenLimitTemperatureAndTheProtocolMapping) {
  auto m = fixture("model");
  const Array audio = recording("short");
  const auto& want = recognition().at("model_short");
  const std::string full = trimmed(want.at("text").get<std::string>());
  struct Row {
    int64_t maxTokens;
    float temperature;
    int64_t generated;
  };
  for (const Row& r : {Row{0, 0, 0}, Row{-3, 0, 0}, Row{maxNew(), 0.7f, maxNew()}}) {
    SCOPED_TRACE(r.maxTokens);
    GraniteSpeechRequest q = limited(r.maxTokens);
    q.temperature = r.temperature;
    const STTOutput out = m->generate(audio, q);
    EXPECT_EQ(out.generationTokens, r.generated);
    EXPECT_EQ(out.text, r.generated ? full : "");
    EXPECT_EQ(out.promptTokens, static_cast<int64_t>(want.at("prompt_ids").size()));
    if (r.generated == 0) {
      EXPECT_EQ(drain(m->generateStream(audio, q)).size(), 2u);  // info and result only
    }
  }
  const STTGenerateParameters d = m->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 4096);
  EXPECT_EQ(d.temperature, 0.0f);
  EXPECT_EQ(d.topP, 1.0f);
  EXPECT_FALSE(d.language);
  EXPECT_EQ(d.chunkDuration, 1200.0f);
  EXPECT_EQ(d.task, "transcribe");
  EXPECT_EQ(m->sampleRate(), 16000);
  // The protocol reads the limit; the parameters' task and sampling settings change nothing.
  STTGenerateParameters p = d;
  p.maxTokens = maxNew();
  p.task = "saa";
  p.topK = 5;
  EXPECT_EQ(m->generate(audio, p).text, full);
  const auto events = drain(m->generateStream(audio, p));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().output());
  EXPECT_EQ(events.back().output()->text, full);
}

TEST(GraniteSpeechModel, VerboseRecognitionPrintsTheTokensAsTheyCome) {
  auto m = fixture("model");
  const auto& want = recognition().at("model_short");
  std::string tokens;
  for (const auto& t : want.at("token_texts")) tokens += t.get<std::string>();
  ::testing::internal::CaptureStdout();
  const STTOutput out = m->generate(recording("short"), limited(maxNew()), /*verbose=*/true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Encoding audio...\n" + tokens + "\n");
  EXPECT_EQ(out.text, trimmed(want.at("text").get<std::string>()));
}

TEST(GraniteSpeechModel, EndTokenStopsDecodingAndIsNeverKept) {
  const auto& want = recognition().at("model_short");
  const auto generated = ints(want.at("generated_ids"));
  const nlohmann::json vocab = readJSON(dataDir() / "model" / "tokenizer.json")["model"]["vocab"];
  const auto pieceOf = [&](int id) {
    for (const auto& [piece, value] : vocab.items())
      if (value.get<int>() == id) return piece;
    ADD_FAILURE() << id;
    return std::string();
  };
  const fs::path folder = copyOf("model", "eos");
  const fs::path configFile = folder / "tokenizer_config.json";
  nlohmann::json config = readJSON(configFile);
  // The first choice as the end token gives nothing; the third gives the first two tokens.
  struct Row {
    std::optional<int> eosPosition;
    int kept;
  };
  for (const Row& r :
       {Row{0, 0}, Row{2, 2}, Row{std::nullopt, static_cast<int>(generated.size())}}) {
    if (r.eosPosition)
      config["eos_token"] = pieceOf(generated.at(*r.eosPosition));
    else
      config.erase("eos_token");  // no end token: decoding stops on id 0, which never wins here
    writeJSON(configFile, config);
    auto m = GraniteSpeechModel::fromDirectory(folder);
    EXPECT_EQ(m->tokenizer->eosTokenId().has_value(), r.eosPosition.has_value());
    const STTOutput out = m->generate(recording("short"), limited(maxNew()));
    EXPECT_EQ(out.generationTokens, r.kept);
    const std::vector<int> prefix(generated.begin(), generated.begin() + r.kept);
    EXPECT_EQ(out.text, trimmed(m->tokenizer->decode(prefix)));
  }
  fs::remove_all(folder);
}

TEST(GraniteSpeechModel, AnUnrenderableTemplateFallsBackToThePlainPrompt) {
  const fs::path folder = copyOf("model", "fallback");
  nlohmann::json config = readJSON(folder / "tokenizer_config.json");
  for (const nlohmann::json& tmpl :
       {nlohmann::json(), nlohmann::json("{% macro x() %}{% endmacro %}")}) {
    if (tmpl.is_null())
      config.erase("chat_template");
    else
      config["chat_template"] = tmpl;
    writeJSON(folder / "tokenizer_config.json", config);
    auto m = GraniteSpeechModel::fromDirectory(folder);
    const auto& want = recognition().at("model_short");
    EXPECT_EQ(
        ids(m->promptInputIds(want.at("audio_tokens").get<int64_t>(), std::nullopt, std::nullopt)),
        ints(want.at("fallback_prompt_ids")));
  }
  fs::remove_all(folder);
}

TEST(GraniteSpeechModel, PlaceholdersTakeTheAudioEmbeddingsOneForOne) {
  auto m = fixture("model");
  const int A = static_cast<int>(m->audioTokenId);
  const int H = static_cast<int>(m->config.textConfig.hiddenSize);
  const Array audio = tensor::reshape(
      tensor::astype(tensor::arange(0, 3 * H), tensor::Dtype::Float32) / Array(100.0f), {1, 3, H});
  const auto embed = [&](int id) {
    return (*m->languageModel->model->embedTokens)(Array(std::vector<int32_t>{id}, {1, 1}));
  };
  const auto row = [&](int i) { return tensor::slice(audio, {0, i, 0}, {1, i + 1, H}); };
  struct Row {
    std::vector<int32_t> ids;
    std::vector<Array> want;
  };
  const Row rows[] = {
      // Surplus placeholders keep token 0's embedding.
      {{5, A, A, A, A, 7}, {embed(5), row(0), row(1), row(2), embed(0), embed(7)}},
      // Surplus audio embeddings are dropped.
      {{A, 8}, {row(0), embed(8)}},
      {{A, A}, {row(0), row(1)}},
      {{4, 9}, {embed(4), embed(9)}},
  };
  for (const Row& r : rows) {
    const Array got = m->getInputEmbeddings(Array(r.ids, {static_cast<int>(r.ids.size())}), audio);
    EXPECT_EQ(granite_testing::maxAbsDiff(got, tensor::concatenate(r.want, 1)), 0.0);
  }
}

TEST(GraniteSpeechModel, ShortAudioMissingTokenizerAndBrokenPreconditions) {
  auto m = fixture("model");
  // Under 257 samples nothing runs and the output is empty; 257 are enough.
  const STTOutput tiny = m->generate(tensor::zeros({256}), limited(3));
  EXPECT_EQ(tiny, STTOutput{});
  const auto tinyEvents = drain(m->generateStream(tensor::zeros({1, 256}), limited(3)));
  ASSERT_EQ(tinyEvents.size(), 2u);
  ASSERT_TRUE(tinyEvents[1].output());
  EXPECT_EQ(tinyEvents[1].output()->text, "");
  EXPECT_GT(m->generate(tensor::zeros({257}), limited(1)).promptTokens, 0);

  // Without a tokenizer the direct call is empty and the stream ends with its error.
  auto bare = tensor::nn::make<GraniteSpeechModel>(granite_testing::config("model"));
  EXPECT_EQ(bare->generate(recording("short"), limited(3)), STTOutput{});
  EXPECT_EQ(bare->promptInputIds(3, std::nullopt, std::nullopt).size(), 0u);
  try {
    drain(bare->generateStream(recording("short"), limited(3)));
    ADD_FAILURE() << "no error";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "Tokenizer not loaded");
  }

  // Task prompts need the plus variant; a target and a source language exclude each other.
  GraniteSpeechRequest timestamps = limited(2);
  timestamps.task = GraniteSpeechTask::timestamps;
  GraniteSpeechRequest both = limited(2);
  both.language = "fr";
  both.sourceLanguage = "de";
  for (const auto& [model, request] :
       {std::pair{m, timestamps}, std::pair{fixture("plus"), both}}) {
    EXPECT_THROW(model->generate(recording("short"), request), STTError);
    try {
      drain(model->generateStream(recording("short"), request));
      ADD_FAILURE() << "no error";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    }
  }
  // The plus variant takes the task.
  timestamps.maxTokens = 1;
  EXPECT_EQ(fixture("plus")->generate(recording("short"), timestamps).generationTokens, 1);
}

TEST(GraniteSpeechModel, DroppingTheStreamStopsItAtTheNextToken) {
  auto m = GraniteSpeechModel::fromDirectory(dataDir() / "model");
  std::weak_ptr<GraniteSpeechModel> watch = m;
  {
    auto stream = m->generateStream(recording("short"), limited(1000000));
    m.reset();
    ASSERT_TRUE(stream.next().get());  // the first token
  }
  // The task holds the model until it ends; it must end long before a million tokens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watch.expired());
}

TEST(GraniteSpeechModel, SegmentsOfTaggedOutputFitTheResultType) {
  const auto turns = parseGraniteSegments("[Speaker 1]: hello [Speaker 2]: hi",
                                          GraniteSpeechTask::speakerAttribution);
  ASSERT_TRUE(turns);
  const auto s = graniteSegmentsToSTT(*turns);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::get<double>(s[1].at("speaker_id")), 2.0);
  EXPECT_EQ(std::get<std::string>(s[1].at("text")), "hi");
  const auto times =
      parseGraniteSegments("hello [T:45] world [T:82]", GraniteSpeechTask::timestamps);
  ASSERT_TRUE(times);
  const auto t = graniteSegmentsToSTT(*times);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(std::get<std::string>(t[0].at("text")), "hello world");
  EXPECT_DOUBLE_EQ(std::get<double>(t[0].at("start")), 0.0);
  EXPECT_DOUBLE_EQ(std::get<double>(t[0].at("end")), 0.82);
  const auto words = nlohmann::json::parse(std::get<std::string>(t[0].at("words")));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1]["word"], "world");
  EXPECT_DOUBLE_EQ(words[1]["start"].get<double>(), 0.45);
  EXPECT_TRUE(graniteSegmentsToSTT(nlohmann::json::array()).empty());
}

// ---------------------------------------------------------------- loading

TEST(GraniteSpeechModel, SanitizeIsTheSharedCleanUp) {
  const std::map<std::string, Array> raw = {
      {"weight", tensor::zeros({3})},
      {"encoder.layers.0.conv.batch_norm.num_batches_tracked", Array(7)},
      {"encoder.layers.0.conv.depth_conv.conv.weight", tensor::zeros({6, 1, 5})},
      {"language_model.model.model.norm.weight", tensor::zeros({4})}};
  const auto out = GraniteSpeechModel::sanitize(raw);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("encoder.layers.0.conv.depth_conv.conv.weight").shape(),
            (tensor::Shape{6, 5, 1}));
  EXPECT_TRUE(out.count("language_model.model.norm.weight"));
}

TEST(GraniteSpeechModel, TheQuantizedFolderLoadsItsPackedLayers) {
  auto m = fixture("model_q4");
  EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
      m->languageModel->model->layers[0].selfAttn->qProj.shared()));
  EXPECT_FALSE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
      m->languageModel->model->layers[1].mlp->downProj.shared()));
  const STTOutput out = m->generate(recording("short"), limited(2));
  EXPECT_EQ(out.generationTokens, 2);
}

TEST(GraniteSpeechModel, LoadingRefusalsAndTheUnreadExport) {
  // An "out_llm.safetensors" is never opened, even when it is not a weight file at all.
  {
    const fs::path folder = copyOf("model", "out-llm");
    std::ofstream(folder / "out_llm.safetensors") << "not a safetensors file";
    EXPECT_NO_THROW(GraniteSpeechModel::fromDirectory(folder));
    fs::remove_all(folder);
  }
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> edit;
  };
  const auto weightsFile = [](const fs::path& f) { return f / "model.safetensors"; };
  const auto rewrite = [&](const fs::path& f,
                           const std::function<void(std::map<std::string, Array>&)>& change) {
    auto w = tensor::load_safetensors(weightsFile(f).string()).arrays;
    change(w);
    tensor::save_safetensors(weightsFile(f).string(), w);
  };
  const Row rows[] = {
      {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }},
      {"no weights", [&](const fs::path& f) { fs::remove(weightsFile(f)); }},
      {"no tokenizer config", [](const fs::path& f) { fs::remove(f / "tokenizer_config.json"); }},
      {"unexpected key",
       [&](const fs::path& f) {
         rewrite(f, [](auto& w) { w.emplace("encoder.extra.weight", tensor::zeros({2})); });
       }},
      {"missing parameter",
       [&](const fs::path& f) { rewrite(f, [](auto& w) { w.erase("projector.query"); }); }},
      {"wrong shape",
       [&](const fs::path& f) {
         rewrite(f, [](auto& w) {
           w.insert_or_assign("projector.query", tensor::zeros({1, 2, 64}));
         });
       }},
      {"context 0",
       [](const fs::path& f) {
         nlohmann::json c = readJSON(f / "config.json");
         c["encoder_config"]["context_size"] = 0;
         writeJSON(f / "config.json", c);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path folder = copyOf("model", "refusal");
    r.edit(folder);
    EXPECT_ANY_THROW(GraniteSpeechModel::fromDirectory(folder));
    fs::remove_all(folder);
  }
  try {
    const fs::path folder = copyOf("model", "refusal");
    nlohmann::json c = readJSON(folder / "config.json");
    c["encoder_config"]["context_size"] = 0;
    writeJSON(folder / "config.json", c);
    GraniteSpeechModel::fromDirectory(folder);
    ADD_FAILURE() << "no error";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_NE(std::string(e.what()).find("context_size"), std::string::npos) << e.what();
  }
}

TEST(GraniteSpeechModel, TheHubLoaderResolvesTheRepository) {
  try {
    GraniteSpeechModel::fromPretrained("not a repository", HubCache{});
    ADD_FAILURE() << "no error";
  } catch (const GraniteSpeechModelError& e) {
    EXPECT_EQ(e.domain(), "GraniteSpeechModel");
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: not a repository");
  }
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  for (const auto& entry : fs::directory_iterator(dataDir() / "model"))
    fake.addFile(entry.path().filename().string(), fileBytes(entry.path()));
  fake.addFile("chat_template.jinja", "{{ messages[0]['content'] }}");
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "granite-speech-hub-cache";
  fs::remove_all(cache);
  auto m = GraniteSpeechModel::fromPretrained("acme/voice", HubCache{cache, {}, server.url()});
  EXPECT_EQ(m->generate(recording("short"), limited(maxNew())).text,
            trimmed(recognition().at("model_short").at("text").get<std::string>()));
  EXPECT_EQ(fake.count("chat_template.jinja"), 1);
  fs::remove_all(cache);
}

TEST(GraniteSpeechModel, RowTwentyNineLoadsBothVariantsThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "granite-speech-registry-cache";
  for (const auto& c : {kCases[1], kCases[2]}) {
    SCOPED_TRACE(c.key);
    const STTModelPointer model =
        STT::loadModel((dataDir() / c.folder).string(), std::nullopt, std::nullopt, cache);
    ASSERT_TRUE(std::dynamic_pointer_cast<GraniteSpeechModel>(model));
    STTGenerateParameters p = model->defaultGenerationParameters();
    p.maxTokens = maxNew();
    EXPECT_EQ(model->generate(recording(c.audio), p).text,
              trimmed(recognition().at(c.key).at("text").get<std::string>()));
  }
}

}  // namespace
}  // namespace corvane
