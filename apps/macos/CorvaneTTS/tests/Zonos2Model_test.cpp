#include <gtest/gtest.h>

#include <filesystem>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Zonos2TestSupport.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;

KVCacheList zonos2Caches(const Zonos2Model& m) {
  KVCacheList caches;
  for (std::size_t i = 0; i < m.layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

// The prompt with the speaker row, then one row on the caches, against the reference.
void zonos2CheckForward(Zonos2Model& m, const std::string& prefix, double tolerance) {
  auto caches = zonos2Caches(m);
  const Array hidden = m.forward(zonos2Expected("prompt_rows"), &caches,
                                 zonos2Expected("speaker"), 0);
  zonos2ExpectClose(hidden, zonos2Expected(prefix + "prompt_hidden"), "prompt hidden", tolerance);
  zonos2ExpectClose(m.frameLogits(hidden), zonos2Expected(prefix + "prompt_logits"),
                    "prompt logits", tolerance);
  const Array step = m.forward(zonos2Expected("step_row"), &caches);
  zonos2ExpectClose(step, zonos2Expected(prefix + "step_hidden"), "step hidden", tolerance);
  zonos2ExpectClose(m.frameLogits(step), zonos2Expected(prefix + "step_logits"), "step logits",
                    tolerance);
}

TEST(Zonos2ModelTest, ForwardMatchesTheReferenceForEveryCheckpointLayout) {
  // Sharded with stacked projections, one flat file, and bfloat16.
  const std::vector<std::pair<std::string, double>> cases = {
      {"model", 2e-4}, {"model_flat", 2e-4}, {"model_bf16", 6e-2}};
  for (const auto& [name, tolerance] : cases) {
    SCOPED_TRACE(name);
    zonos2CheckForward(*zonos2Model(name), "", tolerance);
  }
}

TEST(Zonos2ModelTest, QuantizedCheckpointMatchesTheDequantizedReference) {
  auto m = zonos2Model("model_q4");
  auto* wq = dynamic_cast<tensor::nn::QuantizedLinear*>(m->layers[0].attention->wq.get());
  ASSERT_NE(wq, nullptr);
  EXPECT_EQ(wq->bits(), 8);  // the per-layer entry
  auto* wo = dynamic_cast<tensor::nn::QuantizedLinear*>(m->layers[0].attention->wo.get());
  ASSERT_NE(wo, nullptr);
  EXPECT_EQ(wo->bits(), 4);
  EXPECT_EQ(wo->group_size(), 32);
  EXPECT_NE(dynamic_cast<QuantizedExpertLinear*>(m->layers[1].feedForward->experts->gate.get()),
            nullptr);
  EXPECT_EQ(dynamic_cast<QuantizedExpertLinear*>(m->layers[2].feedForward->experts->gate.get()),
            nullptr);
  zonos2CheckForward(*m, "q4_", 2e-4);
}

TEST(Zonos2ModelTest, RouterWeightsIndicesAndStateInBothBalancingModes) {
  auto m = zonos2Model();
  const Array x = zonos2Expected("router_x"), state = zonos2Expected("router_state");
  for (const int layer : {1, 2}) {
    auto& router = *m->layers[layer].feedForward->router;
    EXPECT_EQ(router.stateScale.has_value(), layer == 2);  // none at the first expert layer
    const int keep = router.topK;
    router.topK = 2;
    for (const bool legacy : {true, false}) {
      SCOPED_TRACE(std::to_string(layer) + (legacy ? " legacy" : " quantile"));
      router.legacy = legacy;
      const auto r = router(x, state);
      const std::string tag =
          "router" + std::to_string(layer) + (legacy ? "_legacy_" : "_quantile_");
      zonos2ExpectClose(r.weights, zonos2Expected(tag + "weights"), "weights");
      EXPECT_EQ(tensor::astype(r.indices, tensor::int32).to_vector<int>(),
                zonos2Expected(tag + "indices").to_vector<int>());
      zonos2ExpectClose(r.state, zonos2Expected(tag + "state"), "state");
    }
    router.legacy = true;
    router.topK = keep;
  }
  EXPECT_EQ(m->layers[3].feedForward->router->topK, 2);
  EXPECT_EQ(m->layers[1].feedForward->router->topK, 1);
  EXPECT_FALSE(m->layers[0].feedForward->router);
  EXPECT_FALSE(m->layers[4].feedForward->router);
}

TEST(Zonos2ModelTest, SortedAndUnsortedExpertPathsMatchTheReference) {
  auto& experts = *zonos2Model()->layers[1].feedForward->experts;
  for (const std::string name : {"experts64", "experts63"}) {
    SCOPED_TRACE(name);
    const Array out = experts(zonos2Expected(name + "_x"), zonos2Expected(name + "_indices"));
    zonos2ExpectClose(out, zonos2Expected(name + "_out"), name);
  }
}

TEST(Zonos2ModelTest, ConstructionFollowsTheConfiguration) {
  Zonos2Configuration c;
  c.nLayers = 2;
  c.dim = 32;
  c.headDim = 8;
  c.moeNExperts = 1;
  c.speakerEmbeddingDim = 8;
  c.speakerLDADim = std::nullopt;
  c.multipleOf = 16;
  Zonos2Model m(c);
  EXPECT_FALSE(m.speakerLDA);
  ASSERT_TRUE(m.speakerProjection);
  EXPECT_EQ(m.speakerProjection->weight.shape(), (tensor::Shape{32, 8}));
  EXPECT_EQ(m.output->weight.shape(), (tensor::Shape{9234, 32}));
  c.speakerEnabled = false;
  Zonos2Model silent(c);
  EXPECT_FALSE(silent.speakerProjection);
  // Without a projection a speaker vector changes nothing.
  const Array rows = tensor::zeros({1, 3, 10}, tensor::int32);
  EXPECT_EQ(tensor::testing::max_abs_diff(
                silent.forward(rows, nullptr, tensor::ones({1, 8}), 0), silent.forward(rows, nullptr)),
            0.0);
  const auto d = m.defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 1024);
  EXPECT_FLOAT_EQ(d.temperature, 1.15f);
  EXPECT_EQ(d.topK, 106);
  EXPECT_FLOAT_EQ(d.minP, 0.18f);
  EXPECT_FLOAT_EQ(d.topP, 0.0f);
  EXPECT_EQ(d.repetitionPenalty, 1.2f);
  EXPECT_EQ(d.repetitionContextSize, 50);
  EXPECT_EQ(m.sampleRate(), 44100);
  c.nCodebooks = 10;
  EXPECT_THROW(Zonos2Model{c}, Zonos2Error);
}

// Each refusal of the folder loader, on an edited copy of the reference folder.
TEST(Zonos2ModelTest, LoaderRefusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    Zonos2Error::Kind kind;
    std::string message;
  };
  const std::string index = "model.safetensors.index.json";
  const std::vector<Case> cases = {
      {"not an object", [](const fs::path& d) { zonos2Write(d / "config.json", "[1]"); },
       Zonos2Error::Kind::invalidConfiguration, "config.json must be an object"},
      {"empty index", [&](const fs::path& d) { zonos2Write(d / index, R"({"weight_map": {}})"); },
       Zonos2Error::Kind::invalidConfiguration, "Invalid weight index"},
      {"subfolder shard",
       [&](const fs::path& d) {
         zonos2Write(d / index, R"({"weight_map": {"a": "sub/model.safetensors"}})");
       },
       Zonos2Error::Kind::invalidConfiguration, "Invalid weight index"},
      {"other ending",
       [&](const fs::path& d) { zonos2Write(d / index, R"({"weight_map": {"a": "model.bin"}})"); },
       Zonos2Error::Kind::invalidConfiguration, "Invalid weight index"},
      {"only subfolder weights",
       [&](const fs::path& d) {
         fs::remove(d / index);
         fs::remove(d / "model-00001-of-00002.safetensors");
         fs::remove(d / "model-00002-of-00002.safetensors");
       },
       Zonos2Error::Kind::missingComponent, "ZONOS2 safetensors are missing"},
      {"duplicate",
       [&](const fs::path& d) {
         fs::remove(d / index);
         fs::copy_file(d / "model-00001-of-00002.safetensors", d / "model-00003.safetensors");
       },
       Zonos2Error::Kind::invalidConfiguration, "Duplicate tensors in checkpoint shards"},
      {"invalid configuration",
       [](const fs::path& d) { zonos2Write(d / "config.json", R"({"model": {"n_codebooks": 10}})"); },
       Zonos2Error::Kind::invalidConfiguration, Zonos2Configuration::kDimensionsMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = zonos2Copy("model", "refusal");
    c.edit(dir);
    const auto [kind, message] = zonos2Failure([&] { Zonos2Model::load(dir, zonos2Cache()); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
    fs::remove_all(dir);
  }
}

TEST(Zonos2ModelTest, LoaderQuantizationModesIndexErrorsAndStrictUpdate) {
  // mxfp4 is refused once any layer carries ".scales".
  const auto [kind, message] =
      zonos2Failure([] { Zonos2Model::load(zonos2Reference() / "model_mxfp4", zonos2Cache()); });
  EXPECT_EQ(kind, Zonos2Error::Kind::invalidConfiguration);
  EXPECT_EQ(message, "Unsupported ZONOS2 quantization mode mxfp4");
  // Without ".scales" nothing is quantized and the mode does not matter; a "quantization" that
  // is no object means no quantization even beside a "quantization_config".
  for (const char* config :
       {R"({"model": {"n_layers": 5}, "n_layers": 28, "dim": 64, "head_dim": 16, "n_heads": 4,
           "n_kv_heads": 2, "multiple_of": 32, "moe_n_experts": 4, "moe_start_from_layer": 1,
           "special_topk_layers": {"3": 2}, "moe_router_dim": 16, "speaker_embedding_dim": 32,
           "speaker_lda_dim": 16, "quantization": {"mode": "mxfp4"}})",
        R"({"model": {"n_layers": 5}, "dim": 64, "head_dim": 16, "n_heads": 4,
           "n_kv_heads": 2, "multiple_of": 32, "moe_n_experts": 4, "moe_start_from_layer": 1,
           "special_topk_layers": {"3": 2}, "moe_router_dim": 16, "speaker_embedding_dim": 32,
           "speaker_lda_dim": 16, "quantization": 4, "quantization_config": {"mode": "mxfp4"}})"}) {
    const auto dir = zonos2Copy("model_flat", "modes");
    zonos2Write(dir / "config.json", config);
    const auto m = Zonos2Model::load(dir, zonos2Cache());
    EXPECT_EQ(m->layers.size(), 5u);  // the nested "model" wins over the top level
    EXPECT_EQ(m->directory, dir);
    fs::remove_all(dir);
  }
  // A shard the index names but that is missing: the reader's error, not "missing".
  {
    const auto dir = zonos2Copy("model", "missing-shard");
    fs::remove(dir / "model-00002-of-00002.safetensors");
    try {
      Zonos2Model::load(dir, zonos2Cache());
      ADD_FAILURE() << "loaded";
    } catch (const Zonos2Error&) {
      ADD_FAILURE() << "a Zonos2Error";
    } catch (const std::exception&) {
    }
    fs::remove_all(dir);
  }
  // A stacked projection whose first axis is not 2.
  {
    const auto dir = zonos2Copy("model_flat", "chunked");
    auto w = tensor::load_safetensors((dir / "model.safetensors").string()).arrays;
    w["layers.1.attention.wkv.weight"] = tensor::zeros({4, 16, 64});
    tensor::save_safetensors((dir / "model.safetensors").string(), w);
    const auto [k, msg] = zonos2Failure([&] { Zonos2Model::load(dir, zonos2Cache()); });
    EXPECT_EQ(msg, "Invalid chunked projection layers.1.attention.wkv.weight");
    // An extra tensor fails the strict update.
    w.erase("layers.1.attention.wkv.weight");
    auto original = tensor::load_safetensors((zonos2Reference() / "model_flat" / "model.safetensors").string()).arrays;
    original["layers.9.extra"] = tensor::zeros({2});
    tensor::save_safetensors((dir / "model.safetensors").string(), original);
    EXPECT_THROW(Zonos2Model::load(dir, zonos2Cache()), std::exception);
    original.erase("layers.9.extra");
    original.erase("out_norm.weight");
    tensor::save_safetensors((dir / "model.safetensors").string(), original);
    EXPECT_THROW(Zonos2Model::load(dir, zonos2Cache()), std::exception);
    fs::remove_all(dir);
  }
  EXPECT_THROW(zonos2Blocking(Zonos2Model::fromPretrained("not a repo id", zonos2Cache())),
               TTSModelError);
}


TEST(Zonos2ModelTest, RegistryRowLoadsFromAFolderAndTheHub) {
  const auto local = zonos2Blocking(TTS::loadModel(
      std::string("zonos2"), ModelSource::localDirectory(zonos2Reference() / "model", "", zonos2Cache()),
      nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<Zonos2Model>(local), nullptr);
  EXPECT_EQ(local->sampleRate(), 44100);

  // The snapshot brings the encoder's and the codec's folders along, so neither downloads later.
  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/zonos2");
  const fs::path source = zonos2Reference() / "model";
  for (const auto& e : fs::recursive_directory_iterator(source))
    if (e.is_regular_file())
      hub.addFile(fs::relative(e.path(), source).generic_string(), readFile(e.path()));
  hub.publish();
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("zonos2-hub-" + std::to_string(::getpid()));
  fs::remove_all(cache.directory);
  cache.endpoint = server.url();
  const auto remote = zonos2Blocking(TTS::loadModel(
      std::string("zonos2"), ModelSource::repository("acme/zonos2", cache), nullptr, std::nullopt));
  auto model = std::dynamic_pointer_cast<Zonos2Model>(remote);
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(model->directory);
  EXPECT_TRUE(fs::exists(*model->directory / "dac" / "model.safetensors"));
  EXPECT_TRUE(fs::exists(*model->directory / "speaker_encoder" / "config.json"));
  zonos2CheckForward(*model, "", 2e-4);
  fs::remove_all(cache.directory);
}

}  // namespace
}  // namespace corvane
