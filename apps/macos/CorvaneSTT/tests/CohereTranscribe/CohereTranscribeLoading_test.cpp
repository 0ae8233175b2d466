// Cohere Transcribe's checkpoint keys, layouts, validation and loader failures, on the key names
// of the published and module layouts in tests/data/cohere/.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

const fs::path kLoadingData = fs::path(KESTRO_TEST_DATA_DIR) / "cohere";

CohereTranscribeConfig configOf(const std::string& folder) {
  std::ifstream in(kLoadingData / folder / "config.json");
  return CohereTranscribeConfig::decode(nlohmann::json::parse(in));
}

CohereTranscribeConfig sameWidths() {
  auto json = nlohmann::json::parse(std::ifstream(kLoadingData / "module" / "config.json"));
  json["encoder"]["d_model"] = 64;
  json["encoder"]["n_heads"] = 4;
  return CohereTranscribeConfig::decode(json);
}

const CohereWeights& moduleWeights() {
  static const CohereWeights w =
      tensor::load_safetensors((kLoadingData / "module" / "model.safetensors").string()).arrays;
  return w;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CohereCheckpointLoadError& e) {
    return e.message();
  }
  return "(no error)";
}

// A scratch folder with the config and tokenizer of `from` and the given weights.
fs::path scratch(const std::string& name, const std::string& from,
                 const std::optional<CohereWeights>& weights) {
  const fs::path dir = fs::temp_directory_path() / ("cohere-load-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* f : {"config.json", "tokenizer.model", "tokenizer_config.json"})
    fs::copy_file(kLoadingData / from / f, dir / f);
  if (weights) tensor::save_safetensors((dir / "model.safetensors").string(), *weights);
  return dir;
}

TEST(CohereKeys, CanonicalFormsAndAliases) {
  const std::vector<std::pair<std::string, std::string>> canonical = {
      {"encoder.pre_encode.conv.0.weight", "encoder.subsampling.conv.0.weight"},
      {"encoder.pre_encode.out.bias", "encoder.subsampling.out.bias"},
      {"encoder_decoder_proj.weight", "bridge_proj.weight"},
      {"log_softmax.mlp.layer0.bias", "lm_head.bias"},
      {"transf_decoder.embedding.layer_norm.weight", "decoder.embedding.layer_norm.weight"},
      {"transf_decoder._embedding.token_embedding.weight",
       "decoder.embedding.token_embedding.weight"},
      {"transf_decoder.decoder.final_layer_norm.bias", "decoder.core.final_layer_norm.bias"},
      {"transf_decoder._decoder.layers.1.first_sub_layer.out_projection.weight",
       "decoder.core.layers.1.first_sub_layer.out_proj.weight"},
      {"transf_decoder._decoder.layers.0.second_sub_layer.out_projection.bias",
       "decoder.core.layers.0.second_sub_layer.out_proj.bias"},
      {"encoder.layers.0.self_attn.linear_out.weight",
       "encoder.layers.0.self_attn.out_proj.weight"},
      {"encoder.layers.1.self_attn.linear_pos.weight",
       "encoder.layers.1.self_attn.pos_proj.weight"},
      // Only the first matching row, but every occurrence of its prefix.
      {"encoder.pre_encode.encoder.pre_encode.x", "encoder.subsampling.encoder.subsampling.x"},
      {"bridge_proj.weight", "bridge_proj.weight"},
      {"encoder.layers.0.norm_out.weight", "encoder.layers.0.norm_out.weight"},
      {"", ""},
  };
  for (const auto& [from, want] : canonical) EXPECT_EQ(canonicalCohereKey(from), want) << from;

  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> aliases = {
      {"decoder.core.layers.0.first_sub_layer.qkv_proj.weight",
       V{"transf_decoder._decoder.layers.0.first_sub_layer.qkv_proj.weight",
         "transf_decoder.decoder.layers.0.first_sub_layer.qkv_proj.weight"}},
      {"decoder.embedding.layer_norm.bias",
       V{"transf_decoder._embedding.layer_norm.bias", "transf_decoder.embedding.layer_norm.bias"}},
      {"encoder.subsampling.conv0.weight", V{"encoder.pre_encode.conv0.weight"}},
      {"bridge_proj.bias", V{"encoder_decoder_proj.bias"}},
      {"lm_head.weight", V{"log_softmax.mlp.layer0.weight"}},
      {"encoder.layers.0.self_attn.out_proj.weight", V{}},
  };
  for (const auto& [key, want] : aliases) EXPECT_EQ(cohereKeyAliases(key), want) << key;

  const std::vector<std::pair<std::string, std::optional<std::string>>> companions = {
      {"lm_head.scales", "lm_head.weight"},
      {"lm_head.biases", "lm_head.weight"},
      {"lm_head.bias", std::nullopt},
      {"lm_head.weight", std::nullopt},
      {".scales", ".weight"},
  };
  for (const auto& [key, want] : companions) EXPECT_EQ(quantizedCompanionBase(key), want) << key;
}

TEST(CohereKeys, SummaryAndContext) {
  EXPECT_EQ(cohereQuantizationSummary(configOf("module")),
            "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent");
  EXPECT_EQ(cohereQuantizationSummary(configOf("quantized")),
            "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present");
  EXPECT_EQ(cohereKeyContext("encoder.layers.0.norm_out.weight", configOf("module")),
            "accepted_aliases=none; optional_by_config=false; model_type=cohere_asr, bits=none, "
            "group_size=none, per_layer_quantization=absent");
  EXPECT_EQ(cohereKeyContext("bridge_proj.weight", sameWidths()),
            "accepted_aliases=encoder_decoder_proj.weight; optional_by_config=true; "
            "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent");
  EXPECT_EQ(missingRequiredCohereKeys({"a", "bridge_proj.weight", "c"}, {"c"}, sameWidths()),
            (std::set<std::string>{"a"}));
  EXPECT_EQ(missingRequiredCohereKeys({"a", "bridge_proj.weight", "c"}, {"c"}, configOf("module")),
            (std::set<std::string>{"a", "bridge_proj.weight"}));
}

TEST(CohereSanitize, FusesSplitsTransposesAndDrops) {
  const Array q = tensor::full({2, 3}, Array(1.0f)), k = tensor::full({2, 3}, Array(2.0f)),
              v = tensor::full({2, 3}, Array(3.0f));
  const CohereWeights in = {
      // Listed v, q, k by name order; the fusion is q, k, v whatever the order.
      {"transf_decoder._decoder.layers.0.first_sub_layer.value_net.weight", v},
      {"transf_decoder._decoder.layers.0.first_sub_layer.query_net.weight", q},
      {"transf_decoder._decoder.layers.0.first_sub_layer.key_net.weight", k},
      {"encoder.layers.0.self_attn.linear_q.bias", tensor::zeros({2})},
      {"encoder.layers.0.self_attn.linear_k.bias", tensor::zeros({2})},
      {"encoder.layers.0.self_attn.linear_v.bias", tensor::ones({2})},
      // A part missing: the fused key is dropped.
      {"encoder.layers.1.self_attn.linear_q.weight", q},
      {"encoder.layers.1.self_attn.linear_k.weight", k},
      // A needle followed by another name is not a split projection.
      {"encoder.layers.1.self_attn.linear_q.extra", q},
      {"encoder.pre_encode.conv.0.weight", tensor::zeros({16, 1, 3, 3})},
      {"encoder.pre_encode.conv.3.weight", tensor::zeros({16, 16, 1, 1})},
      {"encoder.subsampling.conv2.weight", tensor::zeros({16, 3, 3, 1})},
      {"encoder.pre_encode.conv.6.weight", tensor::zeros({4, 5, 1, 1})},
      {"encoder.layers.0.conv.depthwise_conv.weight", tensor::zeros({48, 1, 5})},
      {"encoder.layers.0.conv.pointwise_conv1.weight", tensor::zeros({96, 48, 1})},
      {"encoder.layers.1.conv.pointwise_conv2.weight", tensor::zeros({48, 1, 48})},
      {"encoder.layers.1.conv.depthwise_conv.weight", tensor::zeros({48, 5, 1})},
      {"encoder.layers.2.conv.pointwise_conv1.weight", tensor::zeros({7, 1, 1})},
      {"encoder.layers.0.conv.batch_norm.num_batches_tracked", Array(int64_t{3})},
      {"preprocessor.featurizer.fb", tensor::zeros({1, 64, 257})},
      {"transf_decoder._embedding.position_embedding.pos_enc", tensor::zeros({64, 64})},
      {"log_softmax.mlp.layer0.weight", tensor::zeros({96, 64})},
  };
  const CohereWeights out = CohereTranscribeModel::sanitize(in);
  const std::map<std::string, Shape> shapes = {
      {"decoder.core.layers.0.first_sub_layer.qkv_proj.weight", {6, 3}},
      {"encoder.layers.0.self_attn.qkv_proj.bias", {6}},
      {"encoder.layers.1.self_attn.linear_q.extra", {2, 3}},
      {"encoder.subsampling.conv0.weight", {16, 3, 3, 1}},
      {"encoder.subsampling.conv3.weight", {16, 1, 1, 16}},
      {"encoder.subsampling.conv2.weight", {16, 3, 3, 1}},
      {"encoder.subsampling.conv6.weight", {4, 1, 1, 5}},
      {"encoder.layers.0.conv.depthwise_conv.weight", {48, 5, 1}},
      {"encoder.layers.0.conv.pointwise_conv1.weight", {96, 1, 48}},
      {"encoder.layers.1.conv.pointwise_conv2.weight", {48, 1, 48}},
      {"encoder.layers.1.conv.depthwise_conv.weight", {48, 5, 1}},
      {"encoder.layers.2.conv.pointwise_conv1.weight", {7, 1, 1}},
      {"lm_head.weight", {96, 64}},
  };
  std::map<std::string, Shape> got;
  for (const auto& [key, value] : out) got.emplace(key, value.shape());
  EXPECT_EQ(got, shapes);
  const auto fused =
      out.at("decoder.core.layers.0.first_sub_layer.qkv_proj.weight").to_vector<float>();
  EXPECT_EQ(fused, (std::vector<float>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(out.at("encoder.layers.0.self_attn.qkv_proj.bias").to_vector<float>(),
            (std::vector<float>{0, 0, 0, 0, 1, 1}));

  // The module layout comes back as it was.
  const CohereWeights again = CohereTranscribeModel::sanitize(moduleWeights());
  ASSERT_EQ(again.size(), moduleWeights().size());
  for (const auto& [key, value] : moduleWeights()) {
    ASSERT_TRUE(again.count(key)) << key;
    EXPECT_EQ(again.at(key).shape(), value.shape()) << key;
  }
}

TEST(CohereQuantizationFilter, ScalesPerLayerEntriesAndTheGlobalSetting) {
  const auto quantized = configOf("quantized");
  const CohereWeights w = {{"a.scales", tensor::zeros({1})}, {"b.scales", tensor::zeros({1})}};
  auto perLayer = quantized;
  perLayer.perLayerQuantization->perLayerQuantization.insert_or_assign(
      "b", BaseConfiguration::QuantizationOption::quantize(BaseConfiguration::Quantization(64, 8)));
  struct Case {
    std::string layer;
    CohereTranscribeConfig config;
    std::optional<std::pair<int, int>> want;
  };
  const std::vector<Case> cases = {
      {"a", quantized, std::make_pair(32, 4)},
      {"b", perLayer, std::make_pair(64, 8)},
      {"c", quantized, std::nullopt},
      {"a", configOf("module"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto spec = cohereQuantization(c.layer, w, c.config);
    ASSERT_EQ(spec.has_value(), c.want.has_value()) << c.layer;
    if (!spec) continue;
    EXPECT_EQ(*spec->group_size, c.want->first);
    EXPECT_EQ(*spec->bits, c.want->second);
    EXPECT_EQ(spec->mode, "affine");
  }
}

TEST(CohereValidation, EveryMessageNamesTheKeyAndItsContext) {
  const auto module = configOf("module");
  auto model = tensor::nn::make<CohereTranscribeModel>(module);
  const std::string plain =
      "; optional_by_config=false; model_type=cohere_asr, bits=none, group_size=none, "
      "per_layer_quantization=absent";
  const auto with = [](std::function<void(CohereWeights&)> edit) {
    CohereWeights w = moduleWeights();
    edit(w);
    return w;
  };
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, moduleWeights(), module); }),
            "(no error)");
  struct Case {
    const char* name;
    CohereWeights weights;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"companion without a home", with([](CohereWeights& w) {
         w["nowhere.scales"] = tensor::zeros({1});
         w.erase("lm_head.bias");
       }),
       "Quantized companion tensor nowhere.scales resolves to no module parameter. "
       "accepted_aliases=none" +
           plain},
      {"missing bridge", with([](CohereWeights& w) { w.erase("bridge_proj.weight"); }),
       "Missing required tensor bridge_proj.weight. accepted_aliases=encoder_decoder_proj.weight" +
           plain},
      {"unexpected", with([](CohereWeights& w) { w["decoder.core.extra"] = tensor::zeros({1}); }),
       "Unexpected tensor decoder.core.extra does not match any module parameter. "
       "accepted_aliases=transf_decoder._decoder.extra, transf_decoder.decoder.extra" +
           plain},
      {"companion shapes", with([](CohereWeights& w) {
         w["lm_head.scales"] = tensor::zeros({96, 2});
         w["lm_head.biases"] = tensor::zeros({96, 3});
       }),
       "Quantized tensor lm_head.weight has incompatible companion shapes: scales=[96, 2], "
       "biases=[96, 3]. accepted_aliases=log_softmax.mlp.layer0.weight" +
           plain},
      {"shape", with([](CohereWeights& w) { w["lm_head.bias"] = tensor::zeros({95}); }),
       "Shape mismatch for lm_head.bias: expected [96], got [95]. "
       "accepted_aliases=log_softmax.mlp.layer0.bias" +
           plain},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, c.weights, module); }), c.want)
        << c.name;

  // A scales companion makes the tensor quantized: its own shape is not compared.
  const auto quantizedLm = with([](CohereWeights& w) {
    w["lm_head.weight"] = tensor::zeros({96, 8}, Dtype::UInt32);
    w["lm_head.scales"] = tensor::zeros({96, 2});
  });
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, quantizedLm, module); }), "(no error)");
  // Biases alone do not: the float weight is shape-checked as usual.
  const auto biasesOnly = with([](CohereWeights& w) {
    w["lm_head.biases"] = tensor::zeros({96, 2});
  });
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, biasesOnly, module); }), "(no error)");

  // Equal widths: no bridge, and its tensors are unexpected but optional.
  const auto same = sameWidths();
  auto narrow = tensor::nn::make<CohereTranscribeModel>(same);
  EXPECT_FALSE(narrow->bridgeProj);
  CohereWeights w;
  for (const auto& [key, array] : narrow->parameters())
    w.emplace(key, tensor::zeros(array.shape(), array.dtype()));
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*narrow, w, same); }), "(no error)");
  w["bridge_proj.weight"] = tensor::zeros({64, 64});
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*narrow, w, same); }),
            "Unexpected tensor bridge_proj.weight does not match any module parameter. "
            "accepted_aliases=encoder_decoder_proj.weight; optional_by_config=true; "
            "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent");
}

TEST(CohereValidation, PackedTensorsInAQuantizedConfiguration) {
  const auto config = configOf("quantized");
  auto model = tensor::nn::make<CohereTranscribeModel>(config);
  const CohereWeights stored =
      tensor::load_safetensors((kLoadingData / "quantized" / "model.safetensors").string()).arrays;
  tensor::nn::quantize(*model, [&](const std::string& path, const tensor::nn::Module&) {
    return cohereQuantization(path, stored, config);
  });
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, stored, config); }), "(no error)");
  CohereWeights w = stored;
  const std::string stem = "decoder.core.layers.0.third_sub_layer.dense_in";
  w.erase(stem + ".scales");
  EXPECT_EQ(errorOf([&] { validateCohereCheckpoint(*model, w, config); }),
            "Packed quantized tensor " + stem +
                ".weight is missing matching .scales companion. sibling_keys=[\"" + stem +
                ".bias\", \"" + stem + ".biases\", \"" + stem +
                ".weight\"]. accepted_aliases=transf_decoder._decoder.layers.0.third_sub_layer."
                "dense_in.weight, transf_decoder.decoder.layers.0.third_sub_layer.dense_in.weight; "
                "optional_by_config=false; model_type=cohere_asr, bits=4, group_size=32, "
                "per_layer_quantization=present");
}

TEST(CohereLoading, EveryLoaderMessage) {
  const std::string module =
      "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent";
  const fs::path empty = scratch("empty", "module", std::nullopt);
  EXPECT_EQ(errorOf([&] { CohereTranscribeModel::fromDirectory(empty); }),
            "Failed to load Cohere checkpoint from " + empty.string() +
                ": no .safetensors files found. " + module);

  // A quantized layer without its biases passes the validation and fails the update.
  CohereWeights stored =
      tensor::load_safetensors((kLoadingData / "quantized" / "model.safetensors").string()).arrays;
  const std::string gone = "decoder.core.layers.1.first_sub_layer.out_proj.biases";
  stored.erase(gone);
  const fs::path lacking = scratch("lacking", "quantized", stored);
  const std::string message = errorOf([&] { CohereTranscribeModel::fromDirectory(lacking); });
  EXPECT_EQ(message.rfind("Failed to load Cohere checkpoint from " + lacking.string() + ": ", 0),
            0u)
      << message;
  const std::string tail =
      ". missing_key=" + gone +
      "; accepted_aliases=transf_decoder._decoder.layers.1.first_sub_layer.out_proj.biases, "
      "transf_decoder.decoder.layers.1.first_sub_layer.out_proj.biases; optional_by_config=false; "
      "model_type=cohere_asr, bits=4, group_size=32, per_layer_quantization=present";
  EXPECT_NE(message.find(gone), std::string::npos);
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);

  // A stray companion of an unquantized model: nothing is missing, so no key is named.
  CohereWeights stray = moduleWeights();
  stray["lm_head.scales"] = tensor::zeros({96, 2});
  const fs::path surplus = scratch("surplus", "module", stray);
  const std::string unknown = errorOf([&] { CohereTranscribeModel::fromDirectory(surplus); });
  const std::string unknownTail =
      ". missing_key=unknown; accepted_aliases=unknown; optional_by_config=unknown; " + module;
  ASSERT_GE(unknown.size(), unknownTail.size()) << unknown;
  EXPECT_EQ(unknown.substr(unknown.size() - unknownTail.size()), unknownTail);
  EXPECT_NE(unknown.find("lm_head.scales"), std::string::npos);

  // Prompt ids the files name must lie inside the configured vocabulary, checked before any weight.
  const fs::path small = scratch("small", "module", std::nullopt);
  auto json = nlohmann::json::parse(std::ifstream(small / "config.json"));
  json["vocab_size"] = 12;
  json["head"]["num_classes"] = 12;
  std::ofstream(small / "config.json") << json.dump();
  try {
    CohereTranscribeModel::fromDirectory(small);
    FAIL() << "loaded";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_EQ(e.payload(),
              "Token <|timestamp|> of tokenizer_config.json has id 13, outside the vocabulary of "
              "12 entries");
  }

  try {
    CohereTranscribeModel::fromPretrained("not a repo", HubCache{});
    FAIL();
  } catch (const CohereTranscribeModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: not a repo");
    EXPECT_EQ(e.domain(), "CohereTranscribeModel");
    EXPECT_EQ(e.code(), 1);
  }
  // A local folder is never taken for an id.
  EXPECT_THROW(CohereTranscribeModel::fromPretrained((kLoadingData / "module").string(), HubCache{}),
               CohereTranscribeModelError);
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CohereLoading, APretrainedRepositoryIsMirroredThenLoaded) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server);
  for (const char* f : {"config.json", "tokenizer.model", "tokenizer_config.json",
                        "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
    hub.addFile(f, fileBytes(kLoadingData / "published" / f));
  hub.addFile("README.md", "not fetched");
  hub.publish();
  const fs::path cacheDir = fs::temp_directory_path() / "cohere-pretrained-cache";
  fs::remove_all(cacheDir);
  const auto model =
      CohereTranscribeModel::fromPretrained("acme/voice", HubCache{cacheDir, {}, server.url()});
  ASSERT_TRUE(model->tokenizer);
  EXPECT_TRUE(model->bridgeProj);
  EXPECT_GE(hub.count("tokenizer.model"), 1);
  EXPECT_EQ(hub.count("README.md"), 0);
  fs::remove_all(cacheDir);
}

TEST(CohereLoading, TheUpdateErrorPrefersTheKeyItNames) {
  const auto config = configOf("module");
  const std::set<std::string> expected = {"a.weight", "bridge_proj.weight", "lm_head.weight"};
  const std::string tail =
      "; optional_by_config=false; model_type=cohere_asr, bits=none, group_size=none, "
      "per_layer_quantization=absent";
  struct Case {
    std::string description;
    std::set<std::string> present;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Key lm_head.weight not found in X", expected,
       "d: Key lm_head.weight not found in X. missing_key=lm_head.weight; "
       "accepted_aliases=log_softmax.mlp.layer0.weight" +
           tail},
      {"broken",
       {"a.weight"},
       "d: broken. missing_key=bridge_proj.weight; accepted_aliases=encoder_decoder_proj.weight" +
           tail},
      {"Key without an end",
       {"bridge_proj.weight", "lm_head.weight"},
       "d: Key without an end. missing_key=a.weight; accepted_aliases=none" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cohereUpdateErrorMessage("d", c.description, expected, c.present, config),
              "Failed to load Cohere checkpoint from " + c.want)
        << c.description;
  // With equal widths the bridge is optional: the first expected key not present is named.
  EXPECT_EQ(cohereUpdateErrorMessage("d", "x", {"bridge_proj.weight"}, {}, sameWidths()),
            "Failed to load Cohere checkpoint from d: x. missing_key=bridge_proj.weight; "
            "accepted_aliases=encoder_decoder_proj.weight; optional_by_config=true; "
            "model_type=cohere_asr, bits=none, group_size=none, per_layer_quantization=absent");
}

}  // namespace
}  // namespace corvane
