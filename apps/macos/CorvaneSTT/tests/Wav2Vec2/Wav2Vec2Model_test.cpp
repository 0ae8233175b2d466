// The Wav2Vec2 checkpoint clean-up, the module tree's keys, greedy CTC and spelling, loading
// rules and faults, the stream and registry row 18.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/Wav2Vec2/Wav2Vec2Fixtures.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace wav2vec2_testing;  // NOLINT: the fixture verbs read better unqualified
using tensor::Array;
using tensor::Shape;
using Weights = std::map<std::string, Array>;

TEST(Wav2Vec2Sanitize, RulesInBothModes) {
  struct Case {
    std::string key;
    Shape shape;
    std::optional<std::string> bare;  // without the prefix (a bare Wav2Vec2STTModel)
    std::optional<std::string> kept;  // with it (Wav2Vec2CTCModel)
    Shape wantShape;
  };
  const Case cases[] = {
      {"wav2vec2.feature_extractor.conv_layers.0.conv.weight",
       {512, 1, 10},
       "feature_extractor.conv_layers.0.conv.weight",
       "wav2vec2.feature_extractor.conv_layers.0.conv.weight",
       {512, 10, 1}},
      {"wav2vec2.feature_extractor.conv_layers.0.conv.bias",
       {512},
       "feature_extractor.conv_layers.0.conv.bias",
       "wav2vec2.feature_extractor.conv_layers.0.conv.bias",
       {512}},
      {"wav2vec2.encoder.layer_norm.bias",
       {8},
       "encoder.layer_norm.bias",
       "wav2vec2.encoder.layer_norm.bias",
       {8}},
      {"wav2vec2.encoder.layers.0.attention.q_proj.weight",
       {8, 6},
       "encoder.layers.0.attention.q_proj.weight",
       "wav2vec2.encoder.layers.0.attention.q_proj.weight",
       {8, 6}},
      {"lm_head.weight", {32, 8}, std::nullopt, "lm_head.weight", {32, 8}},
      {"lm_head.bias", {32}, std::nullopt, "lm_head.bias", {32}},
      {"wav2vec2.quantizer.codevectors", {1, 4, 2}, std::nullopt, std::nullopt, {}},
      {"quantizer.weight_proj.weight", {4, 2}, std::nullopt, std::nullopt, {}},
      {"project_q.weight", {4, 4}, std::nullopt, std::nullopt, {}},
      {"project_hid.bias", {4}, std::nullopt, std::nullopt, {}},
      {"wav2vec2.project_x", {4}, std::nullopt, std::nullopt, {}},
      {"wav2vec2.masked_spec_embed", {8}, std::nullopt, std::nullopt, {}},
      {"masked_spec_embed", {8}, std::nullopt, std::nullopt, {}},
      // Adapter keys pass unchanged with the prefix kept.
      {"wav2vec2.encoder.layers.1.adapter_layer.linear_1.weight",
       {8, 64},
       "encoder.layers.1.adapter_layer.linear_1.weight",
       "wav2vec2.encoder.layers.1.adapter_layer.linear_1.weight",
       {8, 64}},
      // Other weight-norm pairs are renamed and transposed, not folded.
      {"x.parametrizations.weight.original0", {1, 2, 3}, "x.weight_g", "x.weight_g", {1, 3, 2}},
      {"x.parametrizations.weight.original1", {4, 5}, "x.weight_v", "x.weight_v", {4, 5}},
      {"x.conv.weight_v", {4, 5, 6}, "x.conv.weight_v", "x.conv.weight_v", {4, 6, 5}},
      {"x.conv.weight_g", {1, 1, 6}, "x.conv.weight_g", "x.conv.weight_g", {1, 6, 1}},
      {"x.conv.weight", {4, 5}, "x.conv.weight", "x.conv.weight", {4, 5}},
      {"x.linear.weight", {4, 5, 6}, "x.linear.weight", "x.linear.weight", {4, 5, 6}},
      {"my.lm_head.x", {2}, std::nullopt, "my.lm_head.x", {2}},
  };
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(c.key + (keep ? " kept" : " bare"));
      const auto out = Wav2Vec2STTModel::sanitize({{c.key, tensor::zeros(c.shape)}}, keep);
      const auto& want = keep ? c.kept : c.bare;
      if (!want) {
        EXPECT_TRUE(out.empty());
        continue;
      }
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.begin()->first, *want);
      EXPECT_EQ(out.begin()->second.shape(), c.wantShape);
    }
  }
  // The class's own form keeps the prefix.
  EXPECT_EQ(Wav2Vec2CTCModel::sanitize({{"wav2vec2.a", tensor::zeros({1})}}).count("wav2vec2.a"),
            1u);
  EXPECT_EQ(Wav2Vec2STTModel::sanitize({{"wav2vec2.a", tensor::zeros({1})}}).count("a"), 1u);
}

TEST(Wav2Vec2Sanitize, TheWeightNormFold) {
  // g [1, 1, K] and v [H, H / groups, K]: one norm per kernel position.
  const Array g = Array(std::vector<float>{2.0f, 3.0f}, {1, 1, 2});
  const Array v = Array(std::vector<float>{3, 1, 4, 2, 0, 2, 0, 4}, {2, 2, 2});
  // Kernel position 0 holds 3, 4, 0, 0 (norm 5); position 1 holds 1, 2, 2, 4 (norm 5).
  const Array want =
      Array(std::vector<float>{6.0f / 5, 3.0f / 5, 8.0f / 5, 6.0f / 5, 0, 6.0f / 5, 0, 12.0f / 5},
            {2, 2, 2});
  const std::string p = "wav2vec2.encoder.pos_conv_embed.conv.";
  for (const auto& [gKey, vKey] :
       {std::pair{"parametrizations.weight.original0", "parametrizations.weight.original1"},
        std::pair{"weight_g", "weight_v"}}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(gKey) + (keep ? " kept" : " bare"));
      const auto out = Wav2Vec2STTModel::sanitize({{p + gKey, g}, {p + vKey, v}}, keep);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out.begin()->first, (keep ? p : p.substr(9)) + "weight");
      const Array& w = out.begin()->second;
      EXPECT_EQ(w.shape(), (Shape{2, 2, 2}));  // [H, K, H / groups]
      EXPECT_LT(relativeError(w, tensor::swapaxes(want, 1, 2)), 1e-6f);
    }
  }
  // A lone half stores nothing for the positional convolution.
  EXPECT_TRUE(Wav2Vec2STTModel::sanitize({{p + "weight_g", g}}, true).empty());
  EXPECT_TRUE(Wav2Vec2STTModel::sanitize({{"encoder.pos_conv_embed.conv.weight_v", v}}).empty());
  // The release shape: [1, 1, 128] and [1024, 64, 128] become one [1024, 128, 64] weight.
  const auto big = Wav2Vec2CTCModel::sanitize(
      {{p + "parametrizations.weight.original0", tensor::ones({1, 1, 128})},
       {p + "parametrizations.weight.original1", tensor::ones({1024, 64, 128})}});
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big.at(p + "weight").shape(), (Shape{1024, 128, 64}));
}

Wav2Vec2STTConfig tiny() {
  return Wav2Vec2STTConfig("wav2vec2", 12, 16, 2, 2, 24, "gelu", 0.1f, 0.1f, 0.1f, 0.0f, 0.1f,
                           1e-5f, "group", "gelu", {8, 8, 8}, {5, 2, 2}, {10, 3, 3}, false, 4, 2,
                           std::nullopt, false, 0, 1, 2, std::nullopt);
}

std::set<std::string> keys(const tensor::nn::Module& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m.parameters()) out.insert(k);
  return out;
}

TEST(Wav2Vec2Networks, TheModuleTreeKeys) {
  Wav2Vec2STTConfig c = tiny();
  c.numHiddenLayers = 1;
  const Wav2Vec2CTCModel post(c, {}, {});
  const std::set<std::string> want = {
      "lm_head.bias",
      "lm_head.weight",
      "wav2vec2.encoder.layer_norm.bias",
      "wav2vec2.encoder.layer_norm.weight",
      "wav2vec2.encoder.layers.0.attention.k_proj.bias",
      "wav2vec2.encoder.layers.0.attention.k_proj.weight",
      "wav2vec2.encoder.layers.0.attention.out_proj.bias",
      "wav2vec2.encoder.layers.0.attention.out_proj.weight",
      "wav2vec2.encoder.layers.0.attention.q_proj.bias",
      "wav2vec2.encoder.layers.0.attention.q_proj.weight",
      "wav2vec2.encoder.layers.0.attention.v_proj.bias",
      "wav2vec2.encoder.layers.0.attention.v_proj.weight",
      "wav2vec2.encoder.layers.0.feed_forward.intermediate_dense.bias",
      "wav2vec2.encoder.layers.0.feed_forward.intermediate_dense.weight",
      "wav2vec2.encoder.layers.0.feed_forward.output_dense.bias",
      "wav2vec2.encoder.layers.0.feed_forward.output_dense.weight",
      "wav2vec2.encoder.layers.0.final_layer_norm.bias",
      "wav2vec2.encoder.layers.0.final_layer_norm.weight",
      "wav2vec2.encoder.layers.0.layer_norm.bias",
      "wav2vec2.encoder.layers.0.layer_norm.weight",
      "wav2vec2.encoder.pos_conv_embed.conv.bias",
      "wav2vec2.encoder.pos_conv_embed.conv.weight",
      "wav2vec2.feature_extractor.conv_layers.0.conv.weight",
      "wav2vec2.feature_extractor.conv_layers.0.layer_norm.bias",
      "wav2vec2.feature_extractor.conv_layers.0.layer_norm.weight",
      "wav2vec2.feature_extractor.conv_layers.1.conv.weight",
      "wav2vec2.feature_extractor.conv_layers.2.conv.weight",
      "wav2vec2.feature_projection.layer_norm.bias",
      "wav2vec2.feature_projection.layer_norm.weight",
      "wav2vec2.feature_projection.projection.bias",
      "wav2vec2.feature_projection.projection.weight"};
  EXPECT_EQ(keys(post), want);
  // Shapes in the channels-last layout.
  EXPECT_EQ(post.wav2vec2->featureExtractor->convLayers[1].conv->weight.shape(), (Shape{8, 3, 8}));
  EXPECT_EQ(post.wav2vec2->encoder->posConvEmbed->conv->weight.shape(), (Shape{16, 4, 8}));

  // "layer" (exactly) puts a norm after every convolution; biases with conv_bias.
  c.featExtractNorm = "layer";
  c.convBias = true;
  std::set<std::string> got = keys(Wav2Vec2STTModel(c));
  for (int l = 0; l < 3; ++l) {
    const std::string p = "feature_extractor.conv_layers." + std::to_string(l) + ".";
    EXPECT_TRUE(got.count(p + "layer_norm.weight")) << p;
    EXPECT_TRUE(got.count(p + "conv.bias")) << p;
  }
  c.featExtractNorm = "Layer";
  got = keys(Wav2Vec2STTModel(c));
  EXPECT_TRUE(got.count("feature_extractor.conv_layers.0.layer_norm.weight"));
  EXPECT_FALSE(got.count("feature_extractor.conv_layers.1.layer_norm.weight"));

  // Adapters only in the pre-norm form.
  c.adapterAttnDim = 16;
  const auto adapters = [](const std::set<std::string>& k) {
    return std::count_if(k.begin(), k.end(), [](const std::string& s) {
      return s.find("adapter_layer.linear_1.weight") != std::string::npos;
    });
  };
  c.numHiddenLayers = 2;
  EXPECT_EQ(adapters(keys(Wav2Vec2STTModel(c))), 0);
  c.doStableLayerNorm = true;
  got = keys(Wav2Vec2STTModel(c));
  EXPECT_EQ(adapters(got), 2);
  EXPECT_TRUE(got.count("encoder.layers.1.adapter_layer.norm.bias"));
  EXPECT_TRUE(got.count("encoder.layers.0.adapter_layer.linear_2.bias"));
}

TEST(Wav2Vec2Networks, FrameCountsAndShapes) {
  Wav2Vec2STTConfig c;  // the release convolutions, narrow
  c.convDim = std::vector<int64_t>(7, 4);
  Wav2Vec2STTFeatureExtractor extractor(c);
  extractor.train(false);
  const Array x = tensor::random::normal({16000});
  const Array out = extractor(x);
  EXPECT_EQ(out.shape(), (Shape{1, 4, 49}));
  EXPECT_EQ(relativeError(extractor(tensor::reshape(x, {1, 16000})), out), 0.0f);
  EXPECT_EQ(extractor(tensor::zeros({1, 400})).shape(), (Shape{1, 4, 1}));
  // Three of seven layers built; the projection still takes the last entry's width.
  c.numFeatExtractLayers = 3;
  c.convDim = {4, 4, 4, 4, 4, 4, 6};
  Wav2Vec2STTFeatureExtractor cut(c);
  EXPECT_EQ(cut.convLayers.size(), 3u);
  EXPECT_EQ(cut(x).shape(), (Shape{1, 4, 799}));
  EXPECT_EQ(Wav2Vec2STTFeatureProjection(c).layerNorm->weight->shape(), (Shape{6}));
  // No layer at all: the samples come back as one channel.
  c.numFeatExtractLayers = 0;
  EXPECT_EQ(Wav2Vec2STTFeatureExtractor(c)(x).shape(), (Shape{1, 1, 16000}));
}

TEST(Wav2Vec2Networks, ThePositionalConvolution) {
  for (int64_t k : {16, 15}) {
    Wav2Vec2STTConfig c = tiny();
    c.numConvPosEmbeddings = k;
    c.hiddenAct = "relu";  // the positional activation stays GELU
    Wav2Vec2STTPositionalConvEmbedding pos(c);
    EXPECT_EQ(pos.removeLast, k % 2 == 0);
    const Array x = tensor::random::normal({1, 7, 16});
    const Array full = pos.conv(x);
    EXPECT_EQ(full.shape(1), k % 2 == 0 ? 8 : 7);
    const Array y = pos(x);
    EXPECT_EQ(y.shape(), (Shape{1, 7, 16}));
    const Array want = tensor::nn::gelu(tensor::slice(full, {0, 0, 0}, {1, 7, 16}));
    EXPECT_LT(relativeError(y, want), 1e-6f);
  }
}

TEST(Wav2Vec2Networks, ConvolutionNorms) {
  using Kind = Wav2Vec2STTConvNorm::Kind;
  // One group over both channels and both steps: mean 4, variance 5.
  const Array x = Array(std::vector<float>{1, 3, 5, 7}, {1, 2, 2});
  Wav2Vec2STTConvNorm one(Kind::group, 1, 2, 0.0f);
  one.weight = Array(std::vector<float>{1, 2}, {2});
  one.bias = Array(std::vector<float>{0, 1}, {2});
  const float r = 1 / std::sqrt(5.0f);
  EXPECT_LT(
      relativeError(one(x), Array(std::vector<float>{-3 * r, 1 - 2 * r, r, 1 + 6 * r}, {1, 2, 2})),
      1e-6f);
  // One group per channel: each channel over its steps (-1 and 1 after centring).
  Wav2Vec2STTConvNorm each(Kind::group, 2, 2, 0.0f);
  each.weight = one.weight;
  each.bias = one.bias;
  EXPECT_LT(relativeError(each(x), Array(std::vector<float>{-1, -1, 1, 3}, {1, 2, 2})), 1e-6f);
  // The layer form: each step over its channels.
  Wav2Vec2STTConvNorm layer(Kind::layer, 2, 2, 0.0f);
  EXPECT_LT(relativeError(layer(x), Array(std::vector<float>{-1, 1, -1, 1}, {1, 2, 2})), 1e-6f);
  // Per-channel groups agree with the general regrouping on a wider input.
  const Array wide = tensor::random::normal({2, 7, 6});
  Wav2Vec2STTConvNorm six(Kind::group, 6, 6, 1e-5f);
  const Array moved = tensor::swapaxes(wide, 1, 2);
  const Array want =
      tensor::swapaxes(tensor::fast::layer_norm(moved, std::nullopt, std::nullopt, 1e-5f), 1, 2);
  EXPECT_LT(relativeError(six(wide), want), 1e-5f);
}

TEST(Wav2Vec2Networks, ActivationNames) {
  const Array x = Array(std::vector<float>{-1.0f, 0.5f}, {2});
  const std::pair<const char*, Array> cases[] = {
      {"relu", tensor::nn::relu(x)}, {"ReLU", tensor::nn::relu(x)},
      {"silu", tensor::nn::silu(x)}, {"Swish", tensor::nn::silu(x)},
      {"gelu", tensor::nn::gelu(x)}, {"gelu_new", tensor::nn::gelu(x)},
      {"tanh", tensor::nn::gelu(x)},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(relativeError(wav2vec2Activation(name, x), want), 0.0f) << name;
  const Array wide = tensor::random::normal({3, 50}) * Array(4.0f);
  EXPECT_EQ(relativeError(wav2vec2Gelu(wide), tensor::nn::gelu(wide)), 0.0f);
}

Array oneHot(const std::vector<std::vector<int>>& rows, int classes) {
  std::vector<float> v;
  for (const auto& row : rows)
    for (int id : row)
      for (int k = 0; k < classes; ++k) v.push_back(k == id ? 1.0f : 0.0f);
  return Array(v, {static_cast<int>(rows.size()), static_cast<int>(rows.front().size()), classes});
}

TEST(Wav2Vec2Recognition, GreedyCollapse) {
  const auto rows = Wav2Vec2CTCModel::greedyCTCTokens(
      oneHot({{0, 5, 5, 0, 5, 7}, {3, 3, 3, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}, 8), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<int32_t>{5, 5, 7}));
  EXPECT_EQ(rows[1], (std::vector<int32_t>{3}));
  EXPECT_TRUE(rows[2].empty());
  // Another blank id.
  EXPECT_EQ(Wav2Vec2CTCModel::greedyCTCTokens(oneHot({{0, 5, 5, 0, 5, 7}}, 8), 5)[0],
            (std::vector<int32_t>{0, 0, 7}));
}

TEST(Wav2Vec2Recognition, SpellingThroughTheVocabulary) {
  const Wav2Vec2Vocabulary v{{4, "|"}, {5, "h"}, {6, "i"}, {7, "x"}};
  const Wav2Vec2Vocabulary fra{{5, "b"}, {6, "o"}};
  const Wav2Vec2CTCModel m(tiny(), v, {{"eng", v}, {"fra", fra}});
  EXPECT_EQ(m.decode({5, 6, 4, 7}, std::nullopt), "hi x");
  EXPECT_EQ(m.decode({4, 5, 6, 4}, std::nullopt), " hi ");
  EXPECT_EQ(m.decode({5, 9, 6}, std::nullopt), "hi");  // an unknown id adds nothing
  EXPECT_EQ(m.decode({5, 6}, "French"), "bo");
  EXPECT_EQ(m.decode({5, 6}, "FR"), "bo");
  EXPECT_EQ(m.decode({5, 6}, "German"), "hi");  // no "deu": the default
  EXPECT_EQ(&m.vocabulary(std::string("")), &m.defaultVocabulary);
  const Wav2Vec2CTCModel empty(tiny(), {}, {});
  EXPECT_EQ(empty.decode({5, 6}, std::nullopt), "5 6");
  EXPECT_EQ(empty.decode({}, std::nullopt), "");
}

TEST(Wav2Vec2Recognition, NormalisingTheWaveform) {
  const Array x = Array(std::vector<float>{1, 2, 3, 4, 10, 10, 10, 10}, {2, 4});
  const float d = std::sqrt(1.25f);
  const Array want =
      Array(std::vector<float>{-1.5f / d, -0.5f / d, 0.5f / d, 1.5f / d, 0, 0, 0, 0}, {2, 4});
  EXPECT_LT(relativeError(Wav2Vec2CTCModel::normalized(x), want), 1e-6f);
  EXPECT_EQ(Wav2Vec2CTCModel::normalized(tensor::astype(x, tensor::Dtype::Int32)).dtype(),
            tensor::Dtype::Float32);
}

TEST(Wav2Vec2Recognition, TooLittleAudioRunsNoNetwork) {
  auto m = fixture("group");
  const auto p = m->defaultGenerationParameters();
  EXPECT_EQ(p.maxTokens, 0);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.chunkDuration, 1200.0f);
  EXPECT_EQ(p.task, "transcribe");
  EXPECT_FALSE(p.language);
  // The fixture's receptive field is 40 samples.
  for (const Array& audio : {tensor::zeros({39}), tensor::zeros({0}), tensor::zeros({3, 0}),
                             tensor::zeros({0, 100}), tensor::zeros({2, 39}), Array(0.5f)}) {
    SCOPED_TRACE(audio.ndim());
    const STTOutput out = m->generate(audio, p);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.generationTokens, 0);
    ASSERT_TRUE(out.segments);
    ASSERT_EQ(out.segments->size(), 1u);
    EXPECT_EQ(std::get<std::string>(out.segments->front().at("text")), "");
    EXPECT_EQ(std::get<double>(out.segments->front().at("end")), 0.0);
  }
  // 40 samples are one frame.
  EXPECT_NO_THROW(m->generate(tensor::random::normal({40}), p));
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(Wav2Vec2Recognition, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture("group");
  const auto p = m->defaultGenerationParameters();
  const STTOutput once = m->generate(recording("short"), p);
  const auto events = drain(m->generateStream(recording("short"), p));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->generationTokens, once.generationTokens);
  const auto quiet = drain(m->generateStream(tensor::zeros({10}), p));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
}

fs::path editedFolder(const std::string& from, const std::string& name,
                      const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("wav2vec2-" + name);
  fs::remove_all(folder);
  fs::copy(kData / from, folder);
  edit(folder);
  return folder;
}

void editWeights(const fs::path& file, const std::function<void(Weights&)>& edit) {
  auto w = tensor::load_safetensors(file.string()).arrays;
  edit(w);
  tensor::save_safetensors(file.string(), w);
}

TEST(Wav2Vec2Loading, FaultsFailNamingTheCause) {
  const auto refuses = [](const fs::path& folder, const std::string& part,
                          const std::optional<std::string>& language = std::nullopt) {
    SCOPED_TRACE(folder.string());
    try {
      Wav2Vec2CTCModel::fromModelDirectory(folder, language);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  const std::string pos = "wav2vec2.encoder.pos_conv_embed.conv.";
  const auto main = [](const std::string& name, const std::function<void(Weights&)>& edit,
                       const std::string& from = "group") {
    return editedFolder(from, name,
                        [&](const fs::path& f) { editWeights(f / "model.safetensors", edit); });
  };
  // A lone magnitude or direction loads no positional weight: the strict update names it.
  refuses(main("lone-g", [&](Weights& w) { w.erase(pos + "parametrizations.weight.original1"); }),
          pos + "weight");
  refuses(main("lone-v", [&](Weights& w) { w.erase(pos + "parametrizations.weight.original0"); }),
          pos + "weight");
  refuses(main("missing", [](Weights& w) { w.erase("wav2vec2.encoder.layer_norm.bias"); }),
          "wav2vec2.encoder.layer_norm.bias");
  refuses(
      main("unknown", [](Weights& w) { w["wav2vec2.encoder.extra.weight"] = tensor::zeros({2}); }),
      "wav2vec2.encoder.extra.weight");
  // Convolution weights already channels-last are transposed once more and fail the shapes.
  refuses(main("layout",
               [](Weights& w) {
                 const std::string k = "wav2vec2.feature_extractor.conv_layers.1.conv.weight";
                 w[k] = tensor::swapaxes(w.at(k), 1, 2);
               }),
          "conv_layers.1.conv.weight");
  refuses(main("head", [](Weights& w) { w["lm_head.bias"] = tensor::zeros({33}); }),
          "lm_head.bias");
  refuses(editedFolder("group", "noweights",
                       [](const fs::path& f) {
                         fs::rename(f / "model.safetensors", f / "adapter.eng.safetensors");
                       }),
          "No safetensors files found in");
  refuses(editedFolder("group", "config",
                       [](const fs::path& f) {
                         std::ofstream(f / "config.json") << R"({"num_attention_heads": 5})";
                       }),
          "num_attention_heads");
  refuses(
      editedFolder("group", "noconfig", [](const fs::path& f) { fs::remove(f / "config.json"); }),
      "config.json");
  refuses(editedFolder("group", "vocab",
                       [](const fs::path& f) { std::ofstream(f / "vocab.json") << "{\"a\": "; }),
          "vocab.json");

  // Adapter files: the head must be whole, over the hidden width, and hold the blank.
  const auto adapter = [](const std::string& name, const std::function<void(Weights&)>& edit) {
    return editedFolder("layer", name, [&](const fs::path& f) {
      editWeights(f / "adapter.eng.safetensors", edit);
    });
  };
  refuses(adapter("adapter-bias", [](Weights& w) { w["lm_head.bias"] = tensor::zeros({31}); }),
          "lm_head.bias");
  refuses(adapter("adapter-alone", [](Weights& w) { w.erase("lm_head.bias"); }), "lm_head");
  refuses(adapter("adapter-width",
                  [](Weights& w) {
                    w["lm_head.weight"] = tensor::zeros({32, 63});
                  }),
          "lm_head.weight");
  refuses(adapter("adapter-extra",
                  [](Weights& w) {
                    w["wav2vec2.encoder.layers.0.adapter_layer.x"] = tensor::zeros({2});
                  }),
          "adapter_layer.x");
  refuses(
      adapter(
          "adapter-shape",
          [](Weights& w) {
            w["wav2vec2.encoder.layers.0.adapter_layer.linear_1.weight"] = tensor::zeros({9, 64});
          }),
      "adapter_layer.linear_1.weight");
  // A post-norm network has no adapter layers for an adapter file to fill.
  refuses(editedFolder(
              "group", "post-adapter",
              [](const fs::path& f) { fs::copy(kData / "layer" / "adapter.fra.safetensors", f); }),
          "adapter_layer");
}

TEST(Wav2Vec2Loading, AdapterFilesMayCarryOnlyTheirLayers) {
  // Without a head in the adapter file the main head stays, at its own row count.
  const fs::path folder = editedFolder("layer", "adapter-nohead", [](const fs::path& f) {
    editWeights(f / "adapter.fra.safetensors", [](Weights& w) {
      w.erase("lm_head.weight");
      w.erase("lm_head.bias");
    });
  });
  auto m = Wav2Vec2CTCModel::fromModelDirectory(folder, "fra");
  EXPECT_EQ(m->lmHead->weight.shape(0), 36);
  EXPECT_FALSE(m->training());
  EXPECT_EQ(m->defaultVocabulary.size(), 40u);
  // No adapter file: the main weights alone.
  const fs::path none = editedFolder("layer", "adapter-none", [](const fs::path& f) {
    fs::remove(f / "adapter.eng.safetensors");
    fs::remove(f / "adapter.fra.safetensors");
  });
  EXPECT_EQ(Wav2Vec2CTCModel::fromModelDirectory(none, std::nullopt)->lmHead->weight.shape(0), 36);
}

TEST(Wav2Vec2Loading, AdapterLayersMayComeFromTheAdapterFileAlone) {
  const auto withoutAdapterLayers = [](Weights& w) {
    std::erase_if(
        w, [](const auto& e) { return e.first.find(".adapter_layer.") != std::string::npos; });
  };
  const fs::path folder = editedFolder("layer", "adapter-only", [&](const fs::path& f) {
    editWeights(f / "model.safetensors", withoutAdapterLayers);
  });
  auto m = Wav2Vec2CTCModel::fromModelDirectory(folder, "fra");
  const Array x = Wav2Vec2CTCModel::normalized(tensor::reshape(recording("short"), {1, -1}));
  EXPECT_LT(relativeError((*m)(x)[0], expected("fra.short.logits")), 1e-4f);
  // Then the adapter file must hold them.
  const fs::path lacking = editedFolder("layer", "adapter-lacking", [&](const fs::path& f) {
    editWeights(f / "model.safetensors", withoutAdapterLayers);
    editWeights(f / "adapter.eng.safetensors",
                [](Weights& w) { w.erase("wav2vec2.encoder.layers.1.adapter_layer.norm.bias"); });
  });
  try {
    Wav2Vec2CTCModel::fromModelDirectory(lacking, std::nullopt);
    ADD_FAILURE() << "loaded";
  } catch (const tensor::nn::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("wav2vec2.encoder.layers.1.adapter_layer.norm.bias"),
              std::string::npos)
        << e.what();
  }
  // Without any adapter file they are required of the main weights.
  const fs::path none = editedFolder("layer", "adapter-nowhere", [&](const fs::path& f) {
    editWeights(f / "model.safetensors", withoutAdapterLayers);
    fs::remove(f / "adapter.eng.safetensors");
    fs::remove(f / "adapter.fra.safetensors");
  });
  EXPECT_THROW(Wav2Vec2CTCModel::fromModelDirectory(none, std::nullopt), tensor::nn::UpdateError);
}

TEST(Wav2Vec2Loading, FromPretrained) {
  try {
    Wav2Vec2CTCModel::fromPretrained("not a repository", std::nullopt, HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_EQ(e.payload(), "Invalid Wav2Vec2/MMS repository ID: not a repository");
  }
  // A local folder loads from disk, with the language.
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "wav2vec2-unused-cache";
  auto m = Wav2Vec2CTCModel::fromPretrained((kData / "layer").string(), "fra", cache);
  EXPECT_EQ(m->lmHead->weight.shape(0), 40);
  EXPECT_FALSE(fs::exists(cache.directory / "models"));
}

TEST(Wav2Vec2Loading, RowEighteenLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "wav2vec2-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kData / "layer").string(), std::nullopt, std::nullopt, cache);
  const auto w = std::dynamic_pointer_cast<Wav2Vec2CTCModel>(model);
  ASSERT_TRUE(w);
  // Without a language: the English adapter and vocabulary.
  EXPECT_EQ(w->lmHead->weight.shape(0), 32);
  EXPECT_EQ(model->generate(recording("short"), model->defaultGenerationParameters()).text,
            expectedText().at("eng.short.text").get<std::string>());
}

}  // namespace
}  // namespace corvane
