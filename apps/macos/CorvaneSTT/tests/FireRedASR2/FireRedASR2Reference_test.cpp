// FireRedASR2 against the torch reference of tests/data/make_firered_fixtures.py: the encoder, the
// decoder with and without its cache, the beam search, recognition, long audio and loading.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/FireRedASR2/FireRedASR2Fixtures.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;
using testing::fireRedExpected;
using testing::fireRedExpectedArray;
using testing::fireRedFixture;
using testing::fireRedRecording;
using testing::kFireRedData;
using testing::maxAbsDiff;

Array tokenMatrix() {
  const auto rows = fireRedExpected().at("tokens").get<std::vector<std::vector<int32_t>>>();
  std::vector<int32_t> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return Array(flat, {static_cast<int>(rows.size()), static_cast<int>(rows[0].size())});
}

// The same encoder states for every row of the token matrix.
Array encodedRows(const std::string& name, int rows) {
  return tensor::repeat(tensor::expand_dims(fireRedExpectedArray(name + ".encoded"), 0), rows, 0);
}

void expectProbabilitiesNear(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-4) << i;
}

TEST(FireRedASR2Reference, TheEncoderMatchesIncludingARebuiltPositionTable) {
  auto m = fireRedFixture("untied");
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array states = m->encode(tensor::expand_dims(fireRedExpectedArray(name + ".normed"), 0));
    EXPECT_LT(maxAbsDiff(tensor::squeeze(states, 0), fireRedExpectedArray(name + ".encoded")),
              2e-4);
  }
  // 7 s give 175 states, past the table of 32 distances.
  EXPECT_EQ(fireRedExpectedArray("long.encoded").shape(0), 175);
  EXPECT_EQ(m->encoder->positionalEncoding.pe.shape(), (Shape{1, 63, 64}));
}

TEST(FireRedASR2Reference, SubsampledLengths) {
  auto m = fireRedFixture("untied");
  for (auto [frames, states] :
       {std::pair{80, 20}, std::pair{1, 1}, std::pair{7, 2}, std::pair{150, 38}}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(m->encode(tensor::zeros({1, frames, 80})).shape(), (Shape{1, states, 64}));
  }
}

TEST(FireRedASR2Reference, RelativeShiftPicksTheColumnOfEachDistance) {
  const Array s = tensor::broadcast_to(tensor::astype(tensor::arange(0, 5), tensor::Dtype::Float32),
                                       {1, 1, 3, 5});
  const Array shifted = firered::relShift(s);
  ASSERT_EQ(shifted.shape(), (Shape{1, 1, 3, 3}));
  const auto v = shifted.to_vector<float>();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(v[i * 3 + j], static_cast<float>(2 - i + j));
}

TEST(FireRedASR2Reference, DecoderLogitsOfOnePassAndOfCachedSteps) {
  for (const std::string folder : {"untied", "tied"}) {
    SCOPED_TRACE(folder);
    auto m = fireRedFixture(folder);
    const Array tokens = tokenMatrix();
    const int B = tokens.shape(0), L = tokens.shape(1);
    const std::string key = folder == "tied" ? ".tied_logits" : ".logits";
    for (const std::string name : {"short", "long"}) {
      SCOPED_TRACE(name);
      const Array e = encodedRows(name, B);
      auto [hidden, unused] = m->decoder->forward(tokens, e, std::nullopt);
      const Array logits = m->decoder->tgtWordPrj(hidden);
      EXPECT_LT(maxAbsDiff(logits, fireRedExpectedArray(name + key)), 1e-4);
      // Step by step: kept keys and values, and the form that recomputes them from the kept rows.
      FireRedASR2DecoderCache kept = FireRedASR2DecoderCache::empty(m->decoder->nLayers);
      FireRedASR2DecoderCache recomputed = kept;
      for (int l = 1; l <= L; ++l) {
        const Array prefix = tensor::slice(tokens, {0, 0}, {B, l});
        const Array want =
            tensor::squeeze(tensor::slice(logits, {0, l - 1, 0}, {B, l, logits.shape(2)}), 1);
        auto [a, nextKept] = m->decodeOneStep(prefix, e, kept);
        auto [b, nextRecomputed] = m->decodeOneStep(prefix, e, recomputed);
        EXPECT_LT(maxAbsDiff(a, want), 1e-5) << l;
        EXPECT_LT(maxAbsDiff(a, b), 1e-5) << l;
        kept = std::move(nextKept);
        recomputed = std::move(nextRecomputed);
        for (auto& k : recomputed.selfKeys) k.reset();
        for (auto& v : recomputed.selfValues) v.reset();
        for (auto& k : recomputed.crossKeys) k.reset();
        for (auto& v : recomputed.crossValues) v.reset();
      }
      EXPECT_EQ(kept.layers[1]->shape(), (Shape{B, L, 64}));
      EXPECT_EQ(kept.selfKeys[0]->shape(), (Shape{B, 4, L, 16}));
    }
  }
}

TEST(FireRedASR2Reference, ShortOrWrongCachesLeaveLayersWithoutHistory) {
  auto m = fireRedFixture("untied");
  const Array tokens = tokenMatrix();
  const Array e = encodedRows("short", 2);
  auto [full, unused] = m->decoder->decodeStep(tokens, e, std::nullopt);
  // One entry for two layers: the second recomputes every position.
  auto [prefixLogits, prefixCache] =
      m->decoder->decodeStep(tensor::slice(tokens, {0, 0}, {2, 5}), e, std::nullopt);
  FireRedASR2DecoderCache shortCache;
  shortCache.layers = {prefixCache.layers[0]};
  auto [partial, c1] = m->decoder->decodeStep(tokens, e, shortCache);
  EXPECT_LT(maxAbsDiff(partial, full), 1e-5);
  // The model's step replaces a cache of another length with an empty one.
  auto [fresh, c2] = m->decodeOneStep(tokens, e, FireRedASR2DecoderCache{});
  EXPECT_LT(maxAbsDiff(fresh, full), 1e-5);
  EXPECT_EQ(c2.layers.size(), 2u);
  EXPECT_EQ(firered::causalMask(1).to_vector<bool>(), std::vector<bool>{true});
  EXPECT_EQ(firered::causalMask(3).to_vector<bool>(),
            (std::vector<bool>{true, false, false, true, true, false, true, true, true}));
}

TEST(FireRedASR2Reference, BeamSearchIdsAndProbabilities) {
  struct Case {
    const char* folder;
    const char* key;
    int beam;
    int maxLen;
    float eosPenalty;
  };
  const Case cases[] = {
      {"untied", "short", 3, 0, 1.0f},        {"untied", "long", 3, 0, 1.0f},
      {"untied", "beam1.short", 1, 0, 1.0f},  {"untied", "beam1.short", 0, 0, 1.0f},
      {"untied", "beam1.short", -4, 0, 1.0f}, {"untied", "eos2.short", 3, 0, 2.0f},
      {"untied", "max3.short", 3, 3, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.key + " beam " + std::to_string(c.beam));
    auto m = fireRedFixture(c.folder);
    const std::string recording = std::string(c.key).substr(std::string(c.key).rfind('.') + 1);
    const Array normed = fireRedExpectedArray(recording + ".normed");
    const Array states = m->encode(tensor::expand_dims(normed, 0));
    auto [ids, probabilities] =
        m->decoder->beamSearch(states, c.beam, c.maxLen, 1.25f, 0.6f, c.eosPenalty);
    const auto want = fireRedExpected().at(std::string(c.key) + ".ids").get<std::vector<int32_t>>();
    const auto wantP =
        fireRedExpected().at(std::string(c.key) + ".probs").get<std::vector<float>>();
    // The reference cuts at the end token; so does recognition.
    std::vector<int32_t> cut(ids.begin(), std::find(ids.begin(), ids.end(), 4));
    EXPECT_EQ(cut, want);
    expectProbabilitiesNear(probabilities, wantP);
  }
}

TEST(FireRedASR2Reference, RecognitionMatchesTheReference) {
  for (const std::string folder : {"untied"}) {
    auto m = fireRedFixture(folder);
    for (const std::string name : {"short", "long"}) {
      SCOPED_TRACE(folder + " " + name);
      const std::string key = name;
      const STTOutput out = m->generate(fireRedRecording(name), m->defaultGenerationParameters());
      const auto ids = fireRedExpected().at(key + ".ids").get<std::vector<int32_t>>();
      EXPECT_EQ(out.text, fireRedExpected().at(key + ".text").get<std::string>());
      EXPECT_EQ(out.generationTokens, static_cast<int64_t>(ids.size()));
      EXPECT_EQ(out.totalTokens, out.generationTokens);
      EXPECT_EQ(out.promptTokens, 0);
      EXPECT_EQ(out.language, std::optional<std::string>("English"));
      EXPECT_EQ(out.peakMemoryUsage, 0);
      ASSERT_TRUE(out.segments);
      ASSERT_EQ(out.segments->size(), 1u);
      const STTSegment& s = out.segments->front();
      EXPECT_EQ(std::get<std::string>(s.at("text")), out.text);
      EXPECT_EQ(std::get<double>(s.at("confidence")),
                fireRedExpected().at(key + ".confidence").get<double>());
      EXPECT_FALSE(s.count("start"));
    }
  }
}

TEST(FireRedASR2Reference, WithoutADictionaryTheTextIsEmptyButTokensCount) {
  auto m = fireRedFixture("nodict");
  EXPECT_FALSE(m->tokenizer);
  EXPECT_TRUE(m->vocabulary().empty());
  const STTOutput out = m->generate(fireRedRecording("short"), m->defaultGenerationParameters());
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.segments);
  EXPECT_EQ(out.generationTokens, static_cast<int64_t>(fireRedExpected().at("short.ids").size()));
  EXPECT_EQ(fireRedFixture("untied")->vocabulary().size(), 40u);
}

TEST(FireRedASR2Reference, LongAudioIsCutIntoChunks) {
  auto m = fireRedFixture("untied");
  auto p = m->defaultGenerationParameters();
  p.chunkDuration = 2.0f;
  const Array audio = fireRedRecording("long");
  const STTOutput out = m->generate(audio, p);
  const auto& chunks = fireRedExpected().at("chunks");
  const auto& results = fireRedExpected().at("chunked");
  ASSERT_EQ(chunks.size(), results.size());
  std::string text;
  int64_t tokens = 0;
  std::vector<STTSegment> want;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto piece = results[i].at("text").get<std::string>();
    tokens += static_cast<int64_t>(results[i].at("ids").size());
    if (piece.empty()) continue;
    text += (text.empty() ? "" : " ") + piece;
    const double start = chunks[i][0].get<double>() / 16000.0;
    const double end = std::min(7.0, chunks[i][1].get<double>() / 16000.0);
    want.push_back({{"text", piece},
                    {"confidence", results[i].at("confidence").get<double>()},
                    {"start", start},
                    {"end", end}});
  }
  EXPECT_EQ(out.text, text);
  EXPECT_EQ(out.generationTokens, tokens);
  EXPECT_EQ(out.totalTokens, tokens);
  ASSERT_TRUE(out.segments);
  ASSERT_EQ(out.segments->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const STTSegment& s = (*out.segments)[i];
    EXPECT_EQ(std::get<std::string>(s.at("text")), std::get<std::string>(want[i].at("text")));
    EXPECT_EQ(std::get<double>(s.at("confidence")), std::get<double>(want[i].at("confidence")));
    EXPECT_NEAR(std::get<double>(s.at("start")), std::get<double>(want[i].at("start")), 1e-6);
    EXPECT_NEAR(std::get<double>(s.at("end")), std::get<double>(want[i].at("end")), 1e-6);
  }
  // Without a dictionary no chunk leaves a segment, but every chunk's tokens count.
  const STTOutput quiet = fireRedFixture("nodict")->generate(audio, p);
  EXPECT_EQ(quiet.text, "");
  EXPECT_FALSE(quiet.segments);
  EXPECT_EQ(quiet.generationTokens, tokens);
}

TEST(FireRedASR2Reference, ThirtySecondsAreOnePieceAndChannelsAreNeverChunked) {
  auto m = fireRedFixture("untied");
  auto p = m->defaultGenerationParameters();
  p.maxTokens = 2;
  const std::vector<float> seven = fireRedRecording("long").to_vector<float>();
  std::vector<float> samples;
  while (samples.size() < 480001) samples.insert(samples.end(), seven.begin(), seven.end());
  samples.resize(480001);
  const Array justOver(samples, {480001});
  const Array thirty = tensor::slice(justOver, {0}, {480000});
  const STTOutput one = m->generate(thirty, p);
  ASSERT_TRUE(one.segments);
  EXPECT_FALSE(one.segments->front().count("start"));
  const STTOutput cut = m->generate(justOver, p);
  ASSERT_TRUE(cut.segments);
  EXPECT_TRUE(cut.segments->front().count("start"));
  EXPECT_GE(cut.generationTokens, 2);
  // Two channels over two seconds each: averaged, one piece.
  auto q = p;
  q.chunkDuration = 2.0f;
  q.maxTokens = 0;
  const Array audio = fireRedRecording("long");
  const Array stereo = tensor::stack({audio, audio * Array(0.5f)}, 1);
  const STTOutput both = m->generate(stereo, q);
  const STTOutput mixed = m->generate(audio * Array(0.75f), m->defaultGenerationParameters());
  EXPECT_EQ(both.text, mixed.text);
  ASSERT_TRUE(both.segments);
  EXPECT_EQ(both.segments->size(), 1u);
  EXPECT_FALSE(both.segments->front().count("start"));
}

TEST(FireRedASR2Reference, TokenLimitsAndAudioTooShortForAFrame) {
  auto m = fireRedFixture("untied");
  auto p = m->defaultGenerationParameters();
  const Array audio = fireRedRecording("short");
  p.maxTokens = -5;  // as 0: up to the state count, within the position table
  EXPECT_EQ(m->generate(audio, p).text, fireRedExpected().at("short.text").get<std::string>());
  p.maxTokens = 1000;
  EXPECT_EQ(m->generate(audio, p).text, fireRedExpected().at("short.text").get<std::string>());
  p.maxTokens = 3;
  EXPECT_EQ(m->generate(audio, p).text, fireRedExpected().at("max3.short.text").get<std::string>());
  for (int n : {0, 1, 399}) {
    SCOPED_TRACE(n);
    const STTOutput out =
        m->generate(tensor::slice(audio, {0}, {n}), m->defaultGenerationParameters());
    EXPECT_EQ(out.text, "");
    EXPECT_FALSE(out.segments);
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.language, std::optional<std::string>("English"));
  }
  EXPECT_GT(m->generate(tensor::slice(audio, {0}, {400}), m->defaultGenerationParameters())
                .generationTokens,
            0);
}

TEST(FireRedASR2BeamSearch, EndingsAndLengthNormalisation) {
  EXPECT_NEAR(FireRedASR2TransformerDecoder::finalScore(-3.0f, 4, 0.6f), -2.35, 5e-3);
  EXPECT_NEAR(FireRedASR2TransformerDecoder::finalScore(-3.0f, 4, 0.6f), -3.0 / std::pow(1.5, 0.6),
              1e-6);
  EXPECT_EQ(FireRedASR2TransformerDecoder::finalScore(-3.0f, 4, 0.0f), -3.0);
  EXPECT_EQ(FireRedASR2TransformerDecoder::finalScore(-3.0f, 4, -1.0f), -3.0);
  // A decoder whose every position prefers the end token: each search stops as soon as every
  // row has ended.
  auto m = FireRedASR2Model::fromDirectory(kFireRedData / "untied");
  auto& d = *m->decoder;
  d.layerNormOut->weight = tensor::zeros({64});
  d.layerNormOut->bias = tensor::ones({64});
  std::vector<float> rows(40 * 64, 0.0f);
  for (int j = 0; j < 64; ++j) rows[4 * 64 + j] = 1.0f;
  for (int j = 0; j < 64; ++j) rows[9 * 64 + j] = 0.95f;
  d.tgtWordPrj->weight = Array(rows, {40, 64});
  const Array states = m->encode(tensor::zeros({1, 40, 80}));
  auto [one, p1] = d.beamSearch(states, 1, 0, 1.25f, 0.6f, 1.0f);
  EXPECT_EQ(one, std::vector<int32_t>{4});
  ASSERT_EQ(p1.size(), 1u);
  // Three rows: the end token, token 9 and token 0 after the first step; the second keeps the
  // ended row, 9 then the end, and 9 9; the third ends the last. The ended row carries
  // forward with probability 1.
  auto [three, p3] = d.beamSearch(states, 3, 0, 1.25f, 0.6f, 1.0f);
  EXPECT_EQ(three, (std::vector<int32_t>{4, 4, 4}));
  ASSERT_EQ(p3.size(), 3u);
  EXPECT_FLOAT_EQ(p3[1], 1.0f);
  EXPECT_FLOAT_EQ(p3[2], 1.0f);
  // A large end penalty lets token 9 win every step: the search stops at maxLen while live.
  auto [late, pl] = d.beamSearch(states, 1, 2, 1.0f, 0.6f, 2000.0f);
  EXPECT_EQ(late, (std::vector<int32_t>{9, 9}));
}

TEST(FireRedASR2Loading, ParameterPathsFollowTheKeyTables) {
  auto m = fireRedFixture("untied");
  std::map<std::string, Shape> shapes;
  for (const auto& [key, value] : m->parameters()) shapes[key] = value.shape();
  const std::pair<const char*, Shape> rows[] = {
      {"encoder.input_preprocessor.conv1.weight", {32, 3, 3, 1}},
      {"encoder.input_preprocessor.conv2.weight", {32, 3, 3, 32}},
      {"encoder.input_preprocessor.out.weight", {64, 608}},
      {"encoder.layer_stack.1.ffn1.net_0.weight", {64}},
      {"encoder.layer_stack.1.ffn2.net_1.weight", {256, 64}},
      {"encoder.layer_stack.1.ffn2.net_4.bias", {64}},
      {"encoder.layer_stack.0.mhsa.w_qs.weight", {64, 64}},
      {"encoder.layer_stack.0.mhsa.linear_pos.weight", {64, 64}},
      {"encoder.layer_stack.0.mhsa.layer_norm_v.bias", {64}},
      {"encoder.layer_stack.0.mhsa.pos_bias_u", {4, 16}},
      {"encoder.layer_stack.0.conv.pointwise_conv1.weight", {256, 1, 64}},
      {"encoder.layer_stack.0.conv.depthwise_conv.weight", {128, 5, 1}},
      {"encoder.layer_stack.0.conv.batch_norm.weight", {128}},
      {"encoder.layer_stack.0.conv.pointwise_conv2.weight", {64, 1, 128}},
      {"encoder.layer_stack.0.layer_norm.bias", {64}},
      {"decoder.tgt_word_emb.weight", {40, 64}},
      {"decoder.tgt_word_prj.weight", {40, 64}},
      {"decoder.layer_norm_out.weight", {64}},
      {"decoder.layer_stack.1.self_attn.w_qs.bias", {64}},
      {"decoder.layer_stack.1.cross_attn.w_vs.bias", {64}},
      {"decoder.layer_stack.1.mlp.w_1.weight", {256, 64}},
      {"decoder.layer_stack.1.mlp_norm.weight", {64}},
  };
  for (const auto& [key, shape] : rows) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(shapes.count(key));
    EXPECT_EQ(shapes.at(key), shape);
  }
  for (const char* absent :
       {"decoder.layer_stack.0.self_attn.w_ks.bias", "encoder.layer_stack.0.mhsa.w_qs.bias",
        "encoder.layer_stack.0.conv.pointwise_conv1.bias"})
    EXPECT_FALSE(shapes.count(absent)) << absent;
  // Per encoder block 2·6 + 13 + 7 + 2, per decoder layer 6 + 2·7 + 4, the subsampler's 6 and
  // the embedding, output norm and projection.
  EXPECT_EQ(shapes.size(), 2u * 34u + 2u * 24u + 6u + 4u);
  // The later weight file's tensor wins a duplicated key.
  EXPECT_GT(tensor::max(tensor::abs(*m->decoder->layerNormOut->bias)).item<float>(), 0.0f);
}

// A copy of the untied folder with `edit` applied.
fs::path editedFolder(const std::string& name, const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("firered-" + name);
  fs::remove_all(folder);
  fs::copy(kFireRedData / "untied", folder);
  edit(folder);
  return folder;
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(FireRedASR2Loading, RefusedFolders) {
  const auto refuses = [](const fs::path& folder, const std::string& part) {
    SCOPED_TRACE(folder.string());
    try {
      FireRedASR2Model::fromDirectory(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  std::string means79 = "{\"means\": [", istd = "\"istd\": [";
  for (int i = 0; i < 80; ++i) {
    if (i < 79) means79 += (i ? ", " : "") + std::string("0");
    istd += (i ? ", " : "") + std::string("1");
  }
  refuses(editedFolder(
              "cmvn79",
              [&](const fs::path& f) { write(f / "cmvn.json", means79 + "], " + istd + "]}"); }),
          "cmvn.json");
  refuses(editedFolder("cmvn40",
                       [&](const fs::path& f) {
                         write(f / "cmvn.json", "{\"means\": [1, 2], \"istd\": [1, 2]}");
                       }),
          "cmvn.json");
  refuses(editedFolder("cmvnbad",
                       [&](const fs::path& f) { write(f / "cmvn.json", "{\"means\": []}"); }),
          "cmvn.json");
  refuses(
      editedFolder("config", [&](const fs::path& f) { write(f / "config.json", "{\"idim\": 6}"); }),
      "idim");
  refuses(editedFolder("dict", [&](const fs::path& f) { write(f / "dict.txt", "a\n\xff\n"); }),
          "dict.txt");
  refuses(editedFolder("noweights",
                       [&](const fs::path& f) {
                         for (const auto& e : fs::directory_iterator(f))
                           if (e.path().extension() == ".safetensors") fs::remove(e.path());
                       }),
          "No safetensors files found in");
  // Only the first file: the decoder's parameters are missing.
  refuses(
      editedFolder("half",
                   [&](const fs::path& f) { fs::remove(f / "model-00002-of-00002.safetensors"); }),
      "decoder.layer_stack.0");
  try {
    FireRedASR2Model::fromPretrained("not a repository", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const FireRedASR2ModelError& e) {
    EXPECT_STREQ(e.what(), "Invalid repository ID: not a repository");
    EXPECT_EQ(e.domain(), "FireRedASR2Model");
    EXPECT_EQ(e.code(), 1);
  }
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(FireRedASR2Reference, TheStreamYieldsTheResultAlone) {
  auto m = fireRedFixture("untied");
  const auto p = m->defaultGenerationParameters();
  const STTOutput once = m->generate(fireRedRecording("short"), p);
  const auto events = drain(m->generateStream(fireRedRecording("short"), p));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].output());
  STTOutput streamed = *events[0].output();
  streamed.totalTime = once.totalTime;
  EXPECT_EQ(streamed, once);
  // A chunk duration the chunker refuses: generate gives the empty output, the stream the error.
  auto bad = p;
  bad.chunkDuration = -1.0f;
  const STTOutput empty = m->generate(fireRedRecording("short"), bad);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.generationTokens, 0);
  auto stream = m->generateStream(fireRedRecording("short"), bad);
  EXPECT_THROW(stream.next().get(), STTError);
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FireRedASR2Loading, TheHubLoaderDownloadsTheFolderAndSendsNoTokenOfItsOwn) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  for (const auto& entry : fs::directory_iterator(kFireRedData / "untied"))
    fake.addFile(entry.path().filename().string(), fileBytes(entry.path()));
  fake.publish();
  const fs::path cache = fs::temp_directory_path() / "firered-hub-cache";
  fs::remove_all(cache);
  // The Hub client falls back to HF_TOKEN by itself; the loader adds no token of its own.
  const char* token = std::getenv("HF_TOKEN");
  const std::optional<std::string> saved = token ? std::optional<std::string>(token) : std::nullopt;
  ::unsetenv("HF_TOKEN");
  auto m = FireRedASR2Model::fromPretrained("acme/voice", HubCache{cache, {}, server.url()});
  if (saved) ::setenv("HF_TOKEN", saved->c_str(), 1);
  EXPECT_EQ(m->generate(fireRedRecording("short"), m->defaultGenerationParameters()).text,
            fireRedExpected().at("short.text").get<std::string>());
  EXPECT_GE(fake.count("dict.txt"), 1);
  for (const auto& request : server.requests())
    EXPECT_FALSE(request.header("Authorization")) << request.path;
  fs::remove_all(cache);
}

TEST(FireRedASR2Loading, RowTwentyThreeLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "firered-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kFireRedData / "untied").string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<FireRedASR2Model>(model));
  EXPECT_EQ(model->generate(fireRedRecording("short"), model->defaultGenerationParameters()).text,
            fireRedExpected().at("short.text").get<std::string>());
}

}  // namespace
}  // namespace corvane
