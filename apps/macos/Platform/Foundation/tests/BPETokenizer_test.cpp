#include "Platform/Foundation/BPETokenizer.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/ChatTemplate.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;

nlohmann::json readJson(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

fs::path dataDir() {
  return fs::path(KESTRO_TEST_DATA_DIR);
}

// The fixture folder's files, which the tests change a little at a time.
struct Fixture {
  nlohmann::json config = readJson(dataDir() / "bpe" / "tokenizer_config.json");
  nlohmann::json data = readJson(dataDir() / "bpe" / "tokenizer.json");

  std::unique_ptr<BPETokenizer> build(Strictness strictness = Strictness::strict) const {
    return BPETokenizer::create(config, data, strictness);
  }
};

// The encodings of the reference encoder (bpe_cases.json, written by make_bpe_tokenizer.py).
TEST(BPETokenizer, EncodesAndDecodesAsTheReference) {
  const auto cases = readJson(dataDir() / "bpe_cases.json")["variants"];
  ASSERT_GE(cases.size(), 4u);
  for (const auto& variant : cases) {
    Fixture f;
    f.data["pre_tokenizer"] = variant["pre_tokenizer"];
    f.data["model"]["merges"] = variant["merges"];
    const auto t = f.build();
    for (const auto& row : variant["rows"]) {
      const auto text = row["text"].get<std::string>();
      const auto want = row["ids"].get<std::vector<int>>();
      const std::string where = variant["variant"].get<std::string>() + ": " + text;
      EXPECT_EQ(t->encode(text), want) << where;
      EXPECT_EQ(t->decode(want), row["decoded"].get<std::string>()) << where;
      EXPECT_EQ(t->decode(want, SpecialTokens::skip),
                row["decoded_skipping_special"].get<std::string>())
          << where;
    }
  }
}

// The "▁" form a Llama-style checkpoint ships (llama_bpe_cases.json, written by
// make_llama_bpe_tokenizer.py): the normalizer form and the Metaspace pre-tokenizer under each
// prepend scheme, split or not, and unknown characters without byte fallback.
TEST(BPETokenizer, LlamaFormEncodesAndDecodesAsTheReference) {
  const auto cases = readJson(dataDir() / "llama_bpe_cases.json")["variants"];
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& variant : cases) {
    auto data = readJson(dataDir() / "llama_bpe" / "tokenizer.json");
    data["normalizer"] = variant["normalizer"];
    data["pre_tokenizer"] = variant["pre_tokenizer"];
    data["decoder"] = variant["decoder"];
    data["model"]["byte_fallback"] = variant["byte_fallback"];
    const auto t = BPETokenizer::create(nullptr, data, Strictness::strict);
    const std::string name = variant["variant"].get<std::string>();
    for (const auto& row : variant["rows"]) {
      const auto text = row["text"].get<std::string>();
      const auto want = row["ids"].get<std::vector<int>>();
      const std::string where = name + ": \"" + text + "\"";
      EXPECT_EQ(t->encode(text), want) << where;
      EXPECT_EQ(t->encode(text, AddSpecialTokens::yes),
                row["ids_with_special"].get<std::vector<int>>())
          << where;
      EXPECT_EQ(t->decode(want), row["decoded"].get<std::string>()) << where;
      EXPECT_EQ(t->decode(want, SpecialTokens::skip),
                row["decoded_skipping_special"].get<std::string>())
          << where;
    }
    for (const auto& row : variant["decodes"]) {
      const auto ids = row["ids"].get<std::vector<int>>();
      EXPECT_EQ(t->decode(ids), row["decoded"].get<std::string>()) << name;
      EXPECT_EQ(t->decode(ids, SpecialTokens::skip),
                row["decoded_skipping_special"].get<std::string>())
          << name;
    }
    EXPECT_EQ(t->unknownTokenId(), 0) << name;
  }
}

// The steps of the "▁" form: what each option does beyond the reference's cases, and refusals.
TEST(BPETokenizer, LlamaFormSteps) {
  const auto base = readJson(dataDir() / "llama_bpe" / "tokenizer.json");
  const auto build = [&](const char* pointer, const nlohmann::json& value,
                         Strictness strictness = Strictness::strict) {
    auto data = base;
    data[nlohmann::json::json_pointer(pointer)] = value;
    return BPETokenizer::create(nullptr, data, strictness);
  };
  const auto id = [&](const char* piece) { return base["model"]["vocab"].at(piece).get<int>(); };
  // Strip takes up to `start` leading and `stop` trailing copies of its character from each
  // token; Replace decodes every occurrence.
  const auto replace = [](const char* from, const char* to) {
    return nlohmann::json{{"type", "Replace"}, {"pattern", {{"String", from}}}, {"content", to}};
  };
  const auto strip = build(
      "/decoder",
      {{"type", "Sequence"},
       {"decoders",
        {replace("\u2581", "  "), replace("o", " "),
         {{"type", "Strip"}, {"content", " "}, {"start", 3}, {"stop", 1}}}}});
  EXPECT_EQ(strip->decode({id("\u2581hello"), id("l")}), "helll");
  EXPECT_EQ(strip->decode({id("\u2581")}), "");
  // Without a ByteFallback decoder a byte piece decodes as its own text.
  EXPECT_EQ(build("/decoder", nullptr)->decode({3 + 0x41}), "<0x41>");

  struct Refusal {
    const char* pointer;
    nlohmann::json value;
    TokenizerError::Kind kind;
    const char* message;
  };
  const nlohmann::json regexReplace = {
      {"type", "Replace"}, {"pattern", {{"Regex", " +"}}}, {"content", "\u2581"}};
  const Refusal refusals[] = {
      {"/normalizer/normalizers/1", regexReplace, TokenizerError::Kind::unsupportedTokenizer,
       "Unsupported normalizer type: Replace by Regex"},
      {"/decoder/decoders/0", regexReplace, TokenizerError::Kind::unsupportedTokenizer,
       "Unsupported decoder type: Replace by Regex"},
      {"/decoder/decoders/1", {{"type", "CTC"}}, TokenizerError::Kind::unsupportedTokenizer,
       "Unsupported decoder type: CTC"},
      {"/pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "sometimes"}},
       TokenizerError::Kind::invalidData, "Invalid tokenizer data: an unknown prepend scheme: sometimes"},
      {"/pre_tokenizer",
       {{"type", "Metaspace"}, {"replacement", "ab"}},
       TokenizerError::Kind::invalidData,
       "Invalid tokenizer data: \"replacement\" is not one character"},
      {"/decoder/decoders/3/content", "", TokenizerError::Kind::invalidData,
       "Invalid tokenizer data: \"content\" is not one character"},
      {"/decoder/decoders/3/start", -1, TokenizerError::Kind::invalidData,
       "Invalid tokenizer data: \"start\" is not a count"},
      {"/normalizer/normalizers/0/prepend", 7, TokenizerError::Kind::invalidData,
       "Invalid tokenizer data: \"prepend\" is not a string"},
      {"/normalizer/normalizers/1/pattern", {{"String", ""}}, TokenizerError::Kind::invalidData,
       "Invalid tokenizer data: an empty replace pattern"},
  };
  for (const auto& r : refusals) {
    try {
      (void)build(r.pointer, r.value);
      ADD_FAILURE() << r.message;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.message;
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // Leniently a regular-expression Replace is skipped: the text keeps its blanks, which the
  // vocabulary reads as byte pieces.
  const auto lenient = build("/normalizer/normalizers/1", regexReplace, Strictness::lenient);
  EXPECT_EQ(lenient->encode("a b"), (std::vector<int>{id("\u2581"), id("a"), 3 + ' ', 3 + 'b'}));
}

// A Granite-style template over an audio prompt and over a conversation, as python3-jinja2
// renders it and the reference encodes the rendering.
TEST(BPETokenizer, ChatPromptsAsJinjaRendersThemEncoded) {
  const auto cases = readJson(dataDir() / "bpe_cases.json");
  Fixture f;
  f.config["chat_template"] = cases["chat_template"];
  const auto t = f.build();
  ASSERT_EQ(cases["chats"].size(), 4u);
  for (const auto& c : cases["chats"]) {
    const auto prompt =
        c["add_generation_prompt"].get<bool>() ? GenerationPrompt::add : GenerationPrompt::omit;
    EXPECT_EQ(t->applyChatTemplate(c["messages"], prompt), c["ids"].get<std::vector<int>>())
        << c["messages"].dump();
  }
}

// Each post-processor over the same texts: encode keeps to the text's own ids; asked to, the
// template frames them with its special tokens, and nothing else adds any.
TEST(BPETokenizer, PostProcessorsAddTheirSpecialTokensOnRequest) {
  const auto cases = readJson(dataDir() / "bpe_cases.json")["post_processors"];
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    Fixture f;
    f.data["post_processor"] = c["post_processor"];
    const std::unique_ptr<PretrainedTokenizer> t = f.build();
    for (const auto& row : c["rows"]) {
      const auto text = row["text"].get<std::string>();
      const auto plain = row["ids"].get<std::vector<int>>();
      const std::string where = c["name"].get<std::string>() + ": " + text;
      EXPECT_EQ(t->encode(text), plain) << where;
      EXPECT_EQ(t->encode(text, AddSpecialTokens::no), plain) << where;
      EXPECT_EQ(t->encode(text, AddSpecialTokens::yes),
                row["ids_with_special"].get<std::vector<int>>())
          << where;
    }
  }
  // By hand: "<|end_of_text|>" before, the two role tokens after, around nothing and around "hi".
  Fixture f;
  f.data["post_processor"] = cases[2]["post_processor"];
  const auto t = f.build();
  EXPECT_EQ(t->encode("", AddSpecialTokens::yes), (std::vector<int>{297, 298, 299}));
  EXPECT_EQ(t->encode("hi", AddSpecialTokens::yes), (std::vector<int>{297, 'h', 'i', 298, 299}));
  EXPECT_EQ(t->decode(t->encode("hi", AddSpecialTokens::yes), SpecialTokens::skip), "hi");
}

// "ing" may match only as a word of its own, "in" anywhere; "<|audio|>" is single-word too and
// strips the blanks on its left.
TEST(BPETokenizer, SingleWordTokensMatchOnlyOutsideWords) {
  const auto cases = readJson(dataDir() / "bpe_cases.json")["single_word"];
  Fixture f;
  f.data["added_tokens"] = cases["added_tokens"];
  const auto t = f.build();
  for (const auto& row : cases["rows"]) {
    const auto text = row["text"].get<std::string>();
    EXPECT_EQ(t->encode(text), row["ids"].get<std::vector<int>>()) << text;
  }
  const std::pair<const char*, std::vector<int>> byHand[] = {
      {"ing", {300}},
      {"ing!", {300, '!'}},
      {"sing", {'s', 301, 'g'}},    // inside a word "ing" gives way to "in"
      {"ing2", {301, 'g', '2'}},    // a digit is a word character
      {"a <|audio|>", {'a', 296}},  // at a boundary, with the blank before it stripped
      {"a<|audio|>", {'a', '<', '|', 'a', 'u', 'd', 'i', 'o', '|', '>'}},
  };
  for (const auto& [text, want] : byHand) EXPECT_EQ(t->encode(text), want) << text;
}

TEST(BPETokenizer, TokensIdsAndTheEndOfSequence) {
  Fixture f;
  const auto t = f.build();
  EXPECT_EQ(t->tokenToId("<|audio|>"), 296);
  EXPECT_EQ(t->tokenToId("<|end_of_text|>"), 297);
  EXPECT_EQ(t->tokenToId("h"), int('h'));
  EXPECT_EQ(t->tokenToId("not a token"), std::nullopt);
  EXPECT_EQ(t->eosTokenId(), 297);
  EXPECT_EQ(t->idToToken(296), "<|audio|>");
  EXPECT_EQ(t->idToToken(100000), std::nullopt);
  // An object with "content" names the token too; no entry, or an unknown token, gives none.
  f.config["eos_token"] = {{"content", "<|start_of_role|>"}, {"special", true}};
  EXPECT_EQ(f.build()->eosTokenId(), 298);
  f.config.erase("eos_token");
  EXPECT_EQ(f.build()->eosTokenId(), std::nullopt);
  f.config["eos_token"] = "<missing>";
  EXPECT_EQ(f.build()->eosTokenId(), std::nullopt);
  EXPECT_EQ(BPETokenizer::create(nullptr, f.data, Strictness::strict)->eosTokenId(), std::nullopt);
  // Ids nobody holds give no text.
  EXPECT_EQ(t->decode({int('h'), -1, 5000, int('i')}), "hi");
}

TEST(BPETokenizer, AddedTokensAreCutOutFirst) {
  Fixture f;
  const auto t = f.build();
  // "<|audio|>" runs are one id each, whatever surrounds them; the end-of-role token eats the
  // blanks after it.
  const auto ids = t->encode("x<|audio|><|audio|>y<|end_of_role|> \n z");
  const auto x = t->encode("x"), y = t->encode("y"), z = t->encode("z");
  std::vector<int> want = x;
  want.insert(want.end(), {296, 296});
  want.insert(want.end(), y.begin(), y.end());
  want.push_back(299);
  want.insert(want.end(), z.begin(), z.end());
  EXPECT_EQ(ids, want);
  // A broken added token is ordinary text.
  const auto broken = t->encode("<|audio|");
  EXPECT_EQ(std::count(broken.begin(), broken.end(), 296), 0);
  EXPECT_EQ(t->decode(broken), "<|audio|");
}

TEST(BPETokenizer, LongestAddedTokenWinsAmongThousands) {
  Fixture f;
  // Thousands of added tokens sharing long prefixes, and tokens that are prefixes of others:
  // at each position the longest one present is cut out, whichever was listed first.
  for (int i = 0; i < 3000; ++i)
    f.data["added_tokens"].push_back(
        {{"id", 2000 + i}, {"content", "<|tok_" + std::to_string(i) + "|>"}});
  f.data["added_tokens"].push_back({{"id", 9000}, {"content", "<|tok_1|>!"}});
  f.data["added_tokens"].push_back({{"id", 9001}, {"content", "<|tok_1|>"}});  // a duplicate text
  const auto t = f.build();
  EXPECT_EQ(t->encode("<|tok_12|><|tok_1|>!<|tok_1|><|tok_2999|><|tok_1|>"),
            (std::vector<int>{2012, 9000, 2001, 4999, 2001}));
  EXPECT_EQ(t->tokenToId("<|tok_1|>"), 2001);
  EXPECT_EQ(t->tokenToId("<|tok_1|>!"), 9000);
  EXPECT_EQ(t->decode({9000, 4999}), "<|tok_1|>!<|tok_2999|>");
  // A prefix of an added token that ends early is ordinary text.
  const auto partial = t->encode("<|tok_30");
  EXPECT_TRUE(std::none_of(partial.begin(), partial.end(), [](int id) { return id >= 2000; }));
}

TEST(BPETokenizer, MalformedBytesDecodeToReplacementCharacters) {
  Fixture f;
  const auto t = f.build();
  // The stand-ins of 0xC3 alone, then 'a': one U+FFFD for the cut sequence.
  const int c3 = 0xC3;
  EXPECT_EQ(t->decode({c3, int('a')}),
            "\xEF\xBF\xBD"
            "a");
  // 0xE2 0x82 is the maximal prefix of a three-byte sequence: one U+FFFD.
  EXPECT_EQ(t->decode({0xE2, 0x82}), "\xEF\xBF\xBD");
  // Invalid UTF-8 in the text still encodes, byte by byte, and comes back as U+FFFD.
  const auto ids = t->encode(
      "a\xFF"
      "b");
  EXPECT_EQ(t->decode(ids),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(BPETokenizer, SplitBehaviours) {
  struct Case {
    const char* behavior;
    bool invert;
    std::vector<std::string> want;  // the pieces, each encoded alone
  };
  // "the-final--countdown" split on "-".
  const Case cases[] = {
      {"Removed", false, {"the", "final", "countdown"}},
      {"Isolated", false, {"the", "-", "final", "-", "-", "countdown"}},
      {"MergedWithPrevious", false, {"the-", "final-", "-", "countdown"}},
      {"MergedWithNext", false, {"the", "-final", "-", "-countdown"}},
      {"Contiguous", false, {"the", "-", "final", "--", "countdown"}},
      {"Removed", true, {"-", "--"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.data["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"String", "-"}}},
           {"behavior", c.behavior},
           {"invert", c.invert}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}};
    const auto t = f.build();
    Fixture plain;
    plain.data["pre_tokenizer"] = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}};
    const auto p = plain.build();
    std::vector<int> want;
    for (const auto& piece : c.want) {
      const auto ids = p->encode(piece);
      want.insert(want.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(t->encode("the-final--countdown"), want) << c.behavior << " " << c.invert;
  }
}

TEST(BPETokenizer, ReadsWhatTheFormatAllows) {
  Fixture f;
  // Without merges every byte is its own token.
  f.data["model"]["merges"] = nlohmann::json::array();
  EXPECT_EQ(f.build()->encode("hi"), (std::vector<int>{'h', 'i'}));
  // ignore_merges takes a word the vocabulary holds whole.
  Fixture g;
  g.data["model"]["vocab"]["Ġxyz"] = 1000;
  g.data["model"]["ignore_merges"] = true;
  g.data["pre_tokenizer"]["add_prefix_space"] = true;
  EXPECT_EQ(g.build()->encode("xyz"), std::vector<int>{1000});
  // NFKC folds the ligature before the split.
  Fixture n;
  n.data["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}}}};
  EXPECT_EQ(n.build()->encode("\xEF\xAC\x81"), n.build()->encode("fi"));
  // A template list takes the entry named "default".
  Fixture c;
  c.config["chat_template"] = {{{"name", "tool_use"}, {"template", "T"}},
                               {{"name", "default"}, {"template", "D"}}};
  EXPECT_EQ(c.build()->renderChatTemplate(nlohmann::json::array(), GenerationPrompt::omit), "D");
}

TEST(BPETokenizer, StrictModeRefusesUnknownTypesByName) {
  struct Case {
    const char* pointer;  // JSON pointer into the data
    nlohmann::json value;
    const char* message;
  };
  const Case cases[] = {
      {"/model/type", "Unigram", "Unsupported model type: Unigram"},
      {"/pre_tokenizer", {{"type", "Whitespace"}}, "Unsupported pre-tokenizer type: Whitespace"},
      {"/pre_tokenizer",
       {{"type", "Sequence"}, {"pretokenizers", {{{"type", "ByteLevel"}}, {{"type", "Digits"}}}}},
       "Unsupported pre-tokenizer type: Digits"},
      {"/normalizer", {{"type", "BertNormalizer"}}, "Unsupported normalizer type: BertNormalizer"},
      {"/decoder", {{"type", "WordPiece"}}, "Unsupported decoder type: WordPiece"},
      {"/post_processor",
       {{"type", "RobertaProcessing"}},
       "Unsupported post-processor type: RobertaProcessing"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.data[nlohmann::json::json_pointer(c.pointer)] = c.value;
    try {
      (void)f.build(Strictness::strict);
      ADD_FAILURE() << c.pointer;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::unsupportedTokenizer);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Lenient reading skips what it does not know.
    EXPECT_NO_THROW((void)f.build(Strictness::lenient)) << c.pointer;
    if (std::string(c.pointer) == "/post_processor") {
      EXPECT_EQ(f.build(Strictness::lenient)->encode("hi", AddSpecialTokens::yes),
                (std::vector<int>{'h', 'i'}));
    }
  }
}

// A TemplateProcessing post-processor with `single` as its template, "eot" naming id 297 and
// "far" an id no token has.
nlohmann::json template_(const nlohmann::json& single) {
  return {{"type", "TemplateProcessing"},
          {"single", single},
          {"special_tokens",
           {{"eot", {{"id", "eot"}, {"ids", {297}}}}, {"far", {{"id", "far"}, {"ids", {5000}}}}}}};
}

TEST(BPETokenizer, MalformedDataIsRefused) {
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"/model/vocab", nlohmann::json::array()},
      {"/model/vocab/h", "seven"},
      {"/model/vocab/h", -3},
      {"/model/merges", "h e"},
      {"/model/merges/0", "nospace"},
      {"/model/merges/0", "zz qq"},
      {"/model/merges/0", nlohmann::json::array({"h"})},
      {"/added_tokens/0/id", "x"},
      {"/added_tokens/0/content", ""},
      {"/pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"Regex", "("}}}, {"behavior", "Isolated"}}},
      {"/pre_tokenizer",
       {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", "Sideways"}}},
      {"/pre_tokenizer", {{"kind", "ByteLevel"}}},
      {"/pre_tokenizer/use_regex", "yes"},
      {"/added_tokens/0/single_word", 1},
      {"/post_processor", {{"type", "TemplateProcessing"}}},
      {"/post_processor",
       template_({{{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "<none>"}}}}})},
      {"/post_processor", template_({{{"Sequence", {{"id", "B"}}}}})},
      {"/post_processor", template_({{{"SpecialToken", {{"id", "eot"}}}}})},  // no $A
      {"/post_processor",
       template_({{{"Sequence", {{"id", "A"}}}}, {{"Sequence", {{"id", "A"}}}}})},
      {"/post_processor", template_({"$A"})},
      {"/post_processor", template_({{{"Sequence", {{"id", "A"}}}}, {{"Other", {{"id", "A"}}}}})},
      {"/post_processor",
       template_({{{"SpecialToken", {{"id", "far"}}}}, {{"Sequence", {{"id", "A"}}}}})},
  };
  for (const auto& [pointer, value] : cases) {
    Fixture f;
    f.data[nlohmann::json::json_pointer(pointer)] = value;
    try {
      (void)f.build(Strictness::lenient);
      ADD_FAILURE() << pointer << " = " << value.dump();
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidData) << pointer;
    }
  }
  EXPECT_THROW((void)BPETokenizer::create(nullptr, nlohmann::json::array(), Strictness::strict),
               TokenizerError);
  EXPECT_THROW((void)BPETokenizer::create(nullptr, nlohmann::json::object(), Strictness::strict),
               TokenizerError);
}

TEST(BPETokenizer, ChatTemplateRendersAndEncodes) {
  Fixture f;
  f.config["chat_template"] =
      "{% for m in messages %}<|start_of_role|>{{ m['role'] }}<|end_of_role|>{{ m['content'] }}"
      "{{ eos_token }}{% endfor %}{% if add_generation_prompt %}<|start_of_role|>assistant"
      "<|end_of_role|>{% endif %}";
  const auto t = f.build();
  const nlohmann::json messages = {{{"role", "user"}, {"content", "<|audio|>hi"}}};
  const std::string text = t->renderChatTemplate(messages, GenerationPrompt::add);
  EXPECT_EQ(text,
            "<|start_of_role|>user<|end_of_role|><|audio|>hi<|end_of_text|>"
            "<|start_of_role|>assistant<|end_of_role|>");
  EXPECT_EQ(t->applyChatTemplate(messages, GenerationPrompt::add), t->encode(text));
  EXPECT_EQ(t->renderChatTemplate(messages, GenerationPrompt::omit),
            "<|start_of_role|>user<|end_of_role|><|audio|>hi<|end_of_text|>");
  // No template, or one we cannot render, is a failure the caller catches.
  f.config.erase("chat_template");
  EXPECT_THROW((void)f.build()->applyChatTemplate(messages, GenerationPrompt::add),
               ChatTemplateError);
  f.config["chat_template"] = "{% macro m() %}{% endmacro %}";
  EXPECT_THROW((void)f.build()->applyChatTemplate(messages, GenerationPrompt::add),
               ChatTemplateError);
}

TEST(BPETokenizer, FactoryAndFolderReader) {
  const fs::path dir = fs::temp_directory_path() / ("bpe-tokenizer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(dataDir() / "bpe" / "tokenizer.json", dir / "tokenizer.json");
  fs::copy_file(dataDir() / "bpe" / "tokenizer_config.json", dir / "tokenizer_config.json");
  std::ofstream(dir / "chat_template.jinja") << "{{ messages[0]['content'] }}!";
  const TokenizerFolderReader reader(dir);
  auto config = reader.tokenizerConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["chat_template"], "{{ messages[0]['content'] }}!");
  const auto t = PretrainedTokenizerFactory::fromPretrained(*config, reader.tokenizerData(), true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->eosTokenId(), 297);
  EXPECT_EQ(t->applyChatTemplate({{{"role", "user"}, {"content", "hello"}}}, GenerationPrompt::add),
            t->encode("hello!"));
  // A template in the configuration wins over the file.
  std::ofstream(dir / "tokenizer_config.json")
      << R"({"tokenizer_class": "GPT2Tokenizer", "chat_template": "C"})";
  EXPECT_EQ((*reader.tokenizerConfig())["chat_template"], "C");
  // Strict loading through the factory refuses what the lenient one skips.
  auto data = reader.tokenizerData();
  data["pre_tokenizer"] = {{"type", "Whitespace"}};
  EXPECT_THROW((void)PretrainedTokenizerFactory::fromPretrained(*config, data, true),
               TokenizerError);
  EXPECT_NO_THROW((void)PretrainedTokenizerFactory::fromPretrained(*config, data, false));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestro
