#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/MossTTS/MossTTSProcessor.h"
#include "CorvaneTTS/tests/MossTTS/MossTTSTestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using Message = MossTTSConversationMessage;

constexpr int kMossStart = 259, kMossEnd = 260, kMossTextPad = 258, kMossPad = 16;

MossTTSConfig mossProcessorConfig(int nVQ = 4) {
  auto c = MossTTSConfig::decode(nlohmann::json::parse(testing::readFile(testing::mossFixtures() / "delay" / "config.json")));
  c.nVQ = nVQ;
  return c;
}

std::shared_ptr<const MossTTSTextTokenizing> mossProcessorTokenizer() {
  static const auto t = MossTTSTokenizerAdapter::fromModelDirectory(testing::mossFixtures() / "delay");
  return t;
}

MossTTSDelayProcessor mossDelayProcessor(int nVQ = 4, bool appendStart = false) {
  return MossTTSDelayProcessor(mossProcessorTokenizer(), mossProcessorConfig(nVQ), true, appendStart);
}

Array mossGrid(int rows, int columns, int base = 0) {
  std::vector<int> v(static_cast<std::size_t>(rows) * columns);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = (base + static_cast<int>(i)) % 16;
  return Array(v, {rows, columns}, Dtype::Int32);
}

std::vector<int> mossColumn(const Array& grid, int c) {
  return testing::mossInts(tensor::slice(grid, {0, c}, {grid.shape(0), c + 1}));
}

class MossSilentTokenizer : public MossTTSTextTokenizing {
 public:
  explicit MossSilentTokenizer(bool decodes) : decodes_(decodes) {}
  std::vector<int> encode(const std::string&) const override { return {}; }
  std::string decode(const std::vector<int>& ids) const override {
    return decodes_ ? "#" + std::to_string(ids.at(0)) : "";
  }
  std::optional<std::string> tokenString(int id) const override {
    if (id == 259) return std::string();  // empty texts fall through to decoding
    return std::nullopt;
  }

 private:
  bool decodes_;
};

TEST(MossTTSProcessor, PromptsMatchTheReference) {
  const Array codes = testing::mossExpected("ref_codes");
  const auto delay = mossDelayProcessor();
  const MossTTSLocalProcessor local(mossProcessorTokenizer(), mossProcessorConfig());
  struct Case {
    const MossTTSDelayProcessor* processor;
    const char* key;
    std::vector<Message> conversation;
    const char* mode;
  } cases[] = {
      {&delay, "delay_prompt_generation", {delay.buildUserMessage("Hi")}, "generation"},
      {&delay, "delay_prompt_clone", {delay.buildUserMessage("Hi", std::vector<std::optional<Array>>{codes})}, "generation"},
      {&delay, "delay_prompt_continuation", {delay.buildUserMessage("Yo Hi"), delay.buildAssistantMessage({codes})}, "continuation"},
      {&local, "local_prompt_generation", {local.buildUserMessage("Hi")}, "generation"},
      {&local, "local_prompt_continuation", {local.buildUserMessage("Yo Hi"), local.buildAssistantMessage({codes})}, "continuation"},
  };
  for (const auto& c : cases) {
    const auto batch = (*c.processor)({c.conversation}, c.mode, true);
    const Array expected = testing::mossExpected(c.key);
    ASSERT_EQ(batch.inputIDs.shape(), (tensor::Shape{1, expected.shape(0), 5})) << c.key;
    EXPECT_EQ(testing::mossInts(batch.inputIDs), testing::mossInts(expected)) << c.key;
    EXPECT_EQ(testing::mossInts(batch.attentionMask), std::vector<int>(expected.shape(0), 1)) << c.key;
  }
  // Only the local processor ends a generation prompt with an audio-start row.
  const Array l = testing::mossExpected("local_prompt_generation");
  const Array d = testing::mossExpected("delay_prompt_generation");
  EXPECT_EQ(testing::mossInts(tensor::slice(l, {l.shape(0) - 1, 0}, {l.shape(0), 5})),
            (std::vector<int>{kMossStart, kMossPad, kMossPad, kMossPad, kMossPad}));
  EXPECT_NE(testing::mossInts(tensor::slice(d, {d.shape(0) - 1, 0}, {d.shape(0), 1}))[0], kMossStart);
}

TEST(MossTTSProcessor, UserMessages) {
  const auto eight = mossDelayProcessor(8);
  const auto m = eight.buildUserMessage("Hi", std::vector<std::optional<Array>>{mossGrid(2, 8)});
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.content,
            "<user_inst>\n- Reference(s):\n[S1]:\n<|audio|>\n- Instruction:\nNone\n- Tokens:\nNone\n- Quality:\nNone\n"
            "- Sound Event:\nNone\n- Ambient Sound:\nNone\n- Language:\nNone\n- Text:\nHi\n</user_inst>");
  EXPECT_EQ(m.audioCodesList.size(), 1u);
  const auto two = eight.buildUserMessage("x", std::vector<std::optional<Array>>{std::nullopt, mossGrid(2, 8)});
  EXPECT_NE(two.content.find("- Reference(s):\n[S1]: None\n[S2]:\n<|audio|>\n"), std::string::npos);
  EXPECT_EQ(two.audioCodesList.size(), 1u);
  EXPECT_NE(eight.buildUserMessage().content.find("- Reference(s):\nNone\n"), std::string::npos);
  EXPECT_NE(eight.buildUserMessage("x", std::vector<std::optional<Array>>{}).content.find("- Reference(s):\n\n- Instruction"),
            std::string::npos);
  EXPECT_NE(eight.buildUserMessage("x", std::nullopt, "calm", 12).content.find("- Instruction:\ncalm\n- Tokens:\n12\n"),
            std::string::npos);
  const auto sixteen = mossDelayProcessor(16);
  EXPECT_NE(sixteen.buildUserMessage("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, "en", "hall")
                .content.find("- Language:\nen\n- Scene:\nhall\n- Text:\nx\n</user_inst>"),
            std::string::npos);
  EXPECT_EQ(eight.buildUserMessage("x").content.find("Scene"), std::string::npos);
  EXPECT_EQ(MossTTSDelayProcessor::applyChatTemplate("user", "c", true), "<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(MossTTSDelayProcessor::applyChatTemplate("assistant", "c", false), "<|im_start|>assistant\nc<|im_end|>\n");
}

TEST(MossTTSProcessor, UnifiedCodes) {
  const MossTTSLocalProcessor local(mossProcessorTokenizer(), mossProcessorConfig(8));
  // Normalising: transposed when it has too few columns but enough rows, then cut to n_vq.
  struct Case {
    tensor::Shape shape;
    int frames;
    bool transposed;
  } cases[] = {{{8, 5}, 5, true}, {{20, 10}, 20, false}, {{20, 6}, 6, true}, {{8, 20}, 8, false}};
  for (const auto& c : cases) {
    const Array grid = mossGrid(c.shape[0], c.shape[1]);
    const Array u = local.makeUnifiedCodes("user", "<|audio|>", {grid}, false);
    ASSERT_EQ(u.shape(), (tensor::Shape{c.frames + 2, 9}));
    const Array kept = c.transposed ? tensor::transpose(grid) : grid;
    EXPECT_EQ(testing::mossInts(tensor::slice(u, {1, 1}, {c.frames + 1, 9})),
              testing::mossInts(tensor::slice(kept, {0, 0}, {c.frames, 8})));
    EXPECT_EQ(mossColumn(u, 0).front(), kMossStart);
    EXPECT_EQ(mossColumn(u, 0).back(), kMossEnd);
  }
  // Placeholders with only white space between them merge; a word keeps them apart.
  const Array merged = local.makeUnifiedCodes("user", "<|audio|>\n<|audio|>", {mossGrid(3, 8), mossGrid(4, 8, 5)}, false);
  const auto text = mossColumn(merged, 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), kMossStart), 1);
  EXPECT_EQ(merged.shape(0), 9);
  EXPECT_EQ(testing::mossInts(tensor::slice(merged, {1, 1}, {8, 9})),
            testing::mossInts(tensor::concatenate({mossGrid(3, 8), mossGrid(4, 8, 5)}, 0)));
  const Array apart = local.makeUnifiedCodes("user", "<|audio|>a<|audio|>", {mossGrid(3, 8), mossGrid(4, 8)}, false);
  const auto apartText = mossColumn(apart, 0);
  EXPECT_EQ(std::count(apartText.begin(), apartText.end(), kMossStart), 2);
  // An empty grid expands to audio start then audio end, even with the delay pattern.
  const auto delay = mossDelayProcessor();
  const Array empty = delay.makeUnifiedCodes("assistant", "<|audio|>", {tensor::zeros({0, 4}, Dtype::Int32)}, false);
  EXPECT_EQ(testing::mossInts(empty), (std::vector<int>{kMossStart, 16, 16, 16, 16, kMossEnd, 16, 16, 16, 16}));
  // Delayed assistant codes with truncation end on the last frame's gen-slot row.
  const Array truncated = delay.makeUnifiedCodes("assistant", "<|audio|>", {mossGrid(2, 4)}, true);
  EXPECT_EQ(truncated.shape(), (tensor::Shape{3, 5}));
  EXPECT_EQ(mossColumn(truncated, 1), (std::vector<int>{16, 0, 4}));
  EXPECT_EQ(mossColumn(truncated, 2), (std::vector<int>{16, 16, 1}));
}

TEST(MossTTSProcessor, BatchesAndModes) {
  const auto delay = mossDelayProcessor();
  const auto batch = delay.padBatch({mossGrid(5, 5), mossGrid(8, 5)});
  EXPECT_EQ(batch.inputIDs.shape(), (tensor::Shape{2, 8, 5}));
  EXPECT_EQ(testing::mossInts(tensor::slice(batch.inputIDs, {0, 0, 0}, {1, 3, 5})),
            (std::vector<int>{kMossTextPad, 16, 16, 16, 16, kMossTextPad, 16, 16, 16, 16, kMossTextPad, 16, 16, 16, 16}));
  EXPECT_EQ(testing::mossInts(tensor::slice(batch.inputIDs, {0, 3, 0}, {1, 8, 5})), testing::mossInts(mossGrid(5, 5)));
  EXPECT_EQ(testing::mossInts(batch.attentionMask),
            (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  const Message user = delay.buildUserMessage("a");
  const Message assistant = delay.buildAssistantMessage({mossGrid(2, 4)});
  EXPECT_NO_THROW(delay({{user, assistant}}, "continuation", true));
  const auto withStart = mossDelayProcessor(4, true)({{user}}, "generation", true).inputIDs;
  EXPECT_EQ(testing::mossInts(tensor::slice(withStart, {0, withStart.shape(1) - 1, 0}, {1, withStart.shape(1), 5})),
            (std::vector<int>{kMossStart, 16, 16, 16, 16}));
}

TEST(MossTTSProcessor, ErrorMessages) {
  const auto delay = mossDelayProcessor();
  const Message user = delay.buildUserMessage("a");
  const Message assistant = delay.buildAssistantMessage({mossGrid(2, 4)});
  const auto zero = MossTTSDelayProcessor(mossProcessorTokenizer(), mossProcessorConfig(0), true, false);
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { MossTTSDelayProcessor(std::make_shared<MossSilentTokenizer>(false), mossProcessorConfig(), true, false); },
       "Tokenizer cannot resolve MOSS special token id 261"},
      {[&] { delay.makeUnifiedCodes("user", "<|audio|>", {tensor::zeros({4}, Dtype::Int32)}, false); },
       "Expected audio codes shape [frames, n_vq], got [4]"},
      {[&] { delay.makeUnifiedCodes("user", "<|audio|>", {mossGrid(3, 2)}, false); }, "audio_codes channels (2) < model n_vq (4)"},
      {[&] { zero.makeUnifiedCodes("user", "x", {mossGrid(3, 2)}, false); }, "n_vq must be >= 1, got 0"},
      {[&] { delay.makeUnifiedCodes("user", "<|audio|> <|audio|>", {mossGrid(3, 4)}, false); },
       "Audio placeholders do not match audio code lengths"},
      {[&] { delay.makeUnifiedCodes("user", "<|audio_start|><|audio|>", {mossGrid(3, 4)}, false); },
       "Audio placeholders do not match the provided audio codes list"},
      {[&] { delay({{user}}, "clone", true); }, "mode must be generation or continuation"},
      {[&] { delay({{}}, "generation", true); }, "Conversation must not be empty"},
      {[&] { delay({{user, assistant}}, "generation", true); }, "Invalid conversation length for mode"},
      {[&] { delay({{user}}, "continuation", true); }, "Invalid conversation length for mode"},
      {[&] { delay({{assistant, user}}, "continuation", true); }, "Invalid final role for mode"},
      {[&] { delay({{assistant}}, "generation", true); }, "Invalid final role for mode"},
      {[&] { delay.padBatch({}); }, "Conversation list must not be empty"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
      EXPECT_EQ(std::string(e.what()), std::string("Invalid input: ") + c.message);
    }
  }
  // An empty token text falls back to decoding the id.
  const MossTTSDelayProcessor decoded(std::make_shared<MossSilentTokenizer>(true), mossProcessorConfig(), true, false);
  EXPECT_EQ(decoded.audioStartToken, "#259");
  EXPECT_EQ(delay.audioAssistantDelaySlotToken, "<|audio_assistant_delay_slot|>");
}

TEST(MossTTSProcessor, AddedTokenStrings) {
  const auto fromConfig = MossTTSTokenizerAdapter::loadAddedTokenStrings(testing::mossFixtures() / "delay");
  const auto fromAdded = MossTTSTokenizerAdapter::loadAddedTokenStrings(testing::mossFixtures() / "delay_nogen");
  EXPECT_EQ(fromConfig.at(261), "<|audio_user_slot|>");
  EXPECT_EQ(fromConfig, fromAdded);
  const fs::path dir = fs::path(KESTRO_TEST_BINARY_DIR) / "moss_tts_scratch" / ("tokens-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_TRUE(MossTTSTokenizerAdapter::loadAddedTokenStrings(dir).empty());
  // The decoder table wins; keys that are no decimal integer and entries without a text are skipped.
  std::ofstream(dir / "tokenizer_config.json")
      << R"({"added_tokens_decoder": {"7": {"content": "<a>"}, "x": {"content": "<b>"}, "8": {"id": 1}}})";
  std::ofstream(dir / "added_tokens.json") << R"({"<c>": 9})";
  EXPECT_EQ(MossTTSTokenizerAdapter::loadAddedTokenStrings(dir), (std::map<int, std::string>{{7, "<a>"}}));
  // Without usable decoder entries the inverted added tokens; of two texts for one id the first in
  // byte order stays.
  std::ofstream(dir / "tokenizer_config.json") << R"({"added_tokens_decoder": {}})";
  std::ofstream(dir / "added_tokens.json") << R"({"<z>": 9, "<b>": 9, "<c>": 3})";
  EXPECT_EQ(MossTTSTokenizerAdapter::loadAddedTokenStrings(dir), (std::map<int, std::string>{{3, "<c>"}, {9, "<b>"}}));
  std::ofstream(dir / "added_tokens.json") << "{";
  EXPECT_TRUE(MossTTSTokenizerAdapter::loadAddedTokenStrings(dir).empty());
  fs::remove_all(dir);
  const auto adapter = mossProcessorTokenizer();
  EXPECT_EQ(adapter->encode("<|im_start|>a"), (std::vector<int>{256, 97}));
  EXPECT_EQ(adapter->decode({256, 97}), "<|im_start|>a");
  EXPECT_EQ(adapter->tokenString(263), "<|audio_assistant_delay_slot|>");
  EXPECT_FALSE(adapter->tokenString(5));
}

}  // namespace
}  // namespace corvane
