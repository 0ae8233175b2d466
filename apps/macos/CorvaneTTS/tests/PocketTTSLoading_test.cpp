#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneTTS/PocketTTS/PocketFlowHead.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using nlohmann::json;
using tensor::Array;

class PocketTTSLoading : public PocketScratchTest {
 protected:
  /// A copy of a reference folder, its configuration edited.
  fs::path copy(const std::string& name, const std::function<void(json&)>& edit = {}) {
    const fs::path dir = root_ / (name + std::to_string(copies_++));
    fs::copy(voiceFolder(name), dir, fs::copy_options::recursive);
    if (edit) {
      json config = json::parse(std::ifstream(dir / "config.json"));
      edit(config);
      std::ofstream(dir / "config.json") << config.dump();
    }
    return dir;
  }
  static PocketTTSModelConfig configOf(const fs::path& dir) {
    return PocketTTSModelConfig::load(dir / "config.json");
  }

  int copies_ = 0;
};

TEST_F(PocketTTSLoading, RefusesConfigurationsItCannotBuild) {
  const fs::path folder = voiceFolder("nested");
  struct Case {
    const char* name;
    std::function<void(PocketTTSModelConfig&)> edit;
    std::string message;
  } cases[] = {
      {"cross fuser", [](auto& c) { c.fuser.cross = {"x"}; }, "Unsupported Pocket TTS conditioning fuser"},
      {"unknown sum", [](auto& c) { c.fuser.sum = {"speaker"}; }, "Unsupported Pocket TTS conditioning fuser"},
      {"time norm", [](auto& c) { c.flowLM.timeRmsNorm = "layer"; },
       "Unsupported timestep normalization or GELU activation"},
      {"mimi gelu", [](auto& c) { c.mimi.gelu = "relu"; }, "Unsupported timestep normalization or GELU activation"},
      {"conditioner", [](auto& c) { c.conditioners[0].name = "pitch"; }, "Unsupported conditioner: pitch"},
      {"odd continuous", [](auto& c) { c.conditioners[1].continuous->dim = 5; },
       "Continuous conditioning requires an even dim >= 4"},
      {"small continuous", [](auto& c) { c.conditioners[1].continuous->dim = 2; },
       "Continuous conditioning requires an even dim >= 4"},
      // The voice's own checks come before the size limits, with their messages.
      {"no continuous width", [](auto& c) { c.conditioners[1].continuous->dim = 0; },
       "Continuous conditioning requires an even dim >= 4"},
      {"negative continuous width", [](auto& c) { c.conditioners[1].continuous->dim = -4; },
       "Continuous conditioning requires an even dim >= 4"},
      {"unsupported with no bins",
       [](auto& c) {
         c.conditioners[0].name = "pitch";
         c.conditioners[0].lut->nBins = 0;
       },
       "Unsupported conditioner: pitch"},
      {"unsupported after a bad width",
       [](auto& c) {
         c.conditioners[0].continuous = c.conditioners[1].continuous;
         c.conditioners[0].type = "continuous";
         c.conditioners[1].continuous->dim = 5;
       },
       "Unsupported conditioner: num_speakers"},
      {"first entry first",
       [](auto& c) {
         c.conditioners[1].name = "pitch";
         c.conditioners[0].lut.reset();
       },
       "Unsupported conditioner: num_speakers"},
      {"conditioner before sampling",
       [](auto& c) {
         c.conditioners[1].continuous->dim = 6 + 1;
         c.temp = -1;
       },
       "Continuous conditioning requires an even dim >= 4"},
      {"conditioner before sizes",
       [](auto& c) {
         c.conditioners[0].name = "pitch";
         c.flowLM.transformer.dModel = 0;
       },
       "Unsupported conditioner: pitch"},
      {"negative temperature", [](auto& c) { c.temp = -1; },
       "Sampling requires positive lsd_decode_steps and finite, nonnegative temperature and noise_clamp"},
      {"no decode steps", [](auto& c) { c.lsdDecodeSteps = 0; },
       "Sampling requires positive lsd_decode_steps and finite, nonnegative temperature and noise_clamp"},
      {"negative clamp", [](auto& c) { c.noiseClamp = -1.0f; },
       "Sampling requires positive lsd_decode_steps and finite, nonnegative temperature and noise_clamp"},
      {"zero width", [](auto& c) { c.flowLM.transformer.dModel = 0; },
       "Invalid configuration value: flow_lm.transformer.d_model"},
      {"huge bins", [](auto& c) { c.flowLM.lookupTable.nBins = 1LL << 40; },
       "Invalid configuration value: flow_lm.lookup_table.n_bins"},
      {"huge hidden scale", [](auto& c) { c.flowLM.transformer.hiddenScale = 1e300; },
       "Invalid configuration value: flow_lm.transformer.hidden_scale"},
      {"zero ratio", [](auto& c) { c.mimi.seanet.ratios = {8, 0}; }, "Invalid configuration value: mimi.seanet.ratios"},
      {"uneven stride", [](auto& c) { c.mimi.frameRate = 10; }, "Invalid configuration value: mimi.frame_rate"},
      {"tiny frame rate", [](auto& c) { c.mimi.frameRate = 1e-300; }, "Invalid configuration value: mimi.frame_rate"},
      {"huge period", [](auto& c) { c.mimi.transformer.maxPeriod = 1e300; },
       "Invalid configuration value: mimi.transformer.max_period"},
      {"infinite period", [](auto& c) { c.flowLM.transformer.maxPeriod = INFINITY; },
       "Invalid configuration value: flow_lm.transformer.max_period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PocketTTSModelConfig config = configOf(folder);
    c.edit(config);
    EXPECT_EQ(pocketError([&] { PocketTTSModel::fromConfig(config, folder); }), c.message);
  }
}

TEST_F(PocketTTSLoading, BuildsWhatTheVoiceDefines) {
  const fs::path folder = voiceFolder("nested");
  struct Case {
    const char* name;
    std::function<void(PocketTTSModelConfig&)> edit;
  } cases[] = {
      {"repeated sum entry", [](auto& c) { c.fuser.sum = {"num_speakers", "num_speakers"}; }},
      {"negative zero temperature", [](auto& c) { c.temp = -0.0f; }},
      {"continuous period of one", [](auto& c) { c.conditioners[1].continuous->maxPeriod = 1.0f; }},
      {"continuous period below one", [](auto& c) { c.conditioners[1].continuous->maxPeriod = 0.5f; }},
      {"latent width of its own", [](auto& c) { c.flowLM.ldim = 8; }},
      {"odd head width", [](auto& c) { c.flowLM.transformer.numHeads = 64; }},
      {"later entry replaces", [](auto& c) { c.conditioners.push_back(c.conditioners[1]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PocketTTSModelConfig config = configOf(folder);
    c.edit(config);
    EXPECT_NO_THROW(PocketTTSModel::fromConfig(config, folder));
  }
  // An odd head width is refused by the first call of the rotary embedding.
  PocketTTSModelConfig config = configOf(folder);
  config.flowLM.transformer.numHeads = 64;
  auto odd = PocketTTSModel::fromConfig(config, folder);
  EXPECT_THROW(odd->makeState(odd->voiceConditioning("alba", std::nullopt)), std::invalid_argument);
  // A latent width of 8 has its own start frame and flow head.
  config = configOf(folder);
  config.flowLM.ldim = 8;
  EXPECT_EQ(PocketTTSModel::fromConfig(config, folder)->flow_lm->bos_emb.shape(), (tensor::Shape{8}));
}

TEST(PocketTTSFlowHead, TimeConditionCounts) {
  const std::pair<int, bool> counts[] = {{-1, false}, {0, true}, {1, false}, {2, true}, {3, true}};
  for (const auto& [count, builds] : counts) {
    SCOPED_TRACE(count);
    if (!builds) {
      EXPECT_THROW(SimpleMLPAdaLN(4, 8, 4, 6, 1, count, "rms"), std::invalid_argument);
      continue;
    }
    SimpleMLPAdaLN head(4, 8, 4, 6, 1, count, "rms");
    EXPECT_EQ(head.time_embed.size(), static_cast<std::size_t>(count));
    const Array s = tensor::zeros({2, 1}), c = tensor::zeros({2, 6}), x = tensor::zeros({2, 4});
    if (count == 2) {
      EXPECT_EQ(head(c, s, s, x).shape(), (tensor::Shape{2, 4}));
    } else {
      EXPECT_THROW(head(c, s, s, x), std::invalid_argument);
    }
  }
  EXPECT_THROW(SimpleMLPAdaLN(4, 8, 4, 6, -1, 2, "rms"), std::invalid_argument);
}

TEST_F(PocketTTSLoading, FindsTheWeightsAndLoadsStrictly) {
  // model.safetensors wins over shards (these would not load).
  const fs::path both = copy("nested");
  fs::copy_file(voiceFolder("flat") / "model-00001-of-00002.safetensors", both / "model-00001-of-00002.safetensors");
  EXPECT_NO_THROW(PocketTTSModel::load(both));

  // Shards merge by name: model-2 after model-10, so its tensor wins.
  const fs::path shards = copy("flat");
  tensor::save_safetensors((shards / "model-10.safetensors").string(), {{"flow_lm.emb_mean", tensor::full({16}, Array(5.0f))}});
  tensor::save_safetensors((shards / "model-2.safetensors").string(), {{"flow_lm.emb_mean", tensor::full({16}, Array(7.0f))}});
  EXPECT_EQ(PocketTTSModel::load(shards)->flow_lm->emb_mean[0].item<float>(), 7.0f);

  // An unsafe weights name is skipped as if absent.
  const fs::path unsafe = copy("nested", [](json& c) { c["weights_name"] = "../nested/model.safetensors"; });
  fs::rename(unsafe / "model.safetensors", unsafe / "elsewhere.safetensors");
  EXPECT_EQ(pocketError([&] { PocketTTSModel::load(unsafe); }), "Model safetensors not found in " + unsafe.string());

  // A weight the model lacks fails the strict load.
  const fs::path surplus = copy("flat");
  tensor::save_safetensors((surplus / "model-3.safetensors").string(), {{"flow_lm.extra", tensor::zeros({2})}});
  EXPECT_THROW(PocketTTSModel::load(surplus), tensor::nn::UpdateError);
}

TEST_F(PocketTTSLoading, FindsTheTokenizerInsideTheFolder) {
  const std::string mismatch = pocketError(
      [&] { PocketTTSModel::load(copy("nested", [](json& c) { c["flow_lm"]["lookup_table"]["n_bins"] = 97; })); },
      "PocketTTSConditioners", 2);
  EXPECT_EQ(mismatch, "Tokenizer vocabulary does not match n_bins (97)");

  const fs::path missing = copy("flat");
  fs::rename(missing / "tokenizer.model", missing / "spare.model");
  EXPECT_EQ(pocketError([&] { PocketTTSModel::load(missing); }, "PocketTTSConditioners", 1),
            "Missing tokenizer.model or tokenizer.json in " + missing.string());
  for (const char* name : {"../nested/tokenizer.model", "https://example.com/tokenizer.model"}) {
    SCOPED_TRACE(name);
    const fs::path dir = root_ / ("t" + std::to_string(std::hash<std::string>()(name)));
    fs::copy(missing, dir, fs::copy_options::recursive);
    json config = json::parse(std::ifstream(dir / "config.json"));
    config["tokenizer_name"] = name;
    std::ofstream(dir / "config.json") << config.dump();
    EXPECT_EQ(pocketError([&] { PocketTTSModel::load(dir); }, "PocketTTSConditioners", 1),
              "Missing tokenizer.model or tokenizer.json in " + dir.string());
  }
  // A named tokenizer that exists is taken first.
  const fs::path named = copy("flat", [](json& c) { c["tokenizer_name"] = "spare.model"; });
  fs::rename(named / "tokenizer.model", named / "spare.model");
  EXPECT_NO_THROW(PocketTTSModel::load(named));
}

TEST_F(PocketTTSLoading, MapsTheTrainingNaming) {
  auto model = loadVoice("nested");
  const Array w3 = tensor::reshape(tensor::arange(0, 24, 1).astype(tensor::Dtype::Float32), {2, 3, 4});
  const Array v = tensor::zeros({2});
  struct Case {
    std::string from;
    std::string to;
    std::vector<int> axes;  // the transpose applied, empty for none
  } cases[] = {
      {"mimi.model.encoder.model.0.conv.conv.weight", "mimi.encoder.init_conv1d.conv.conv.weight", {0, 2, 1}},
      {"mimi.model.encoder.model.1.block.1.conv.conv.weight",
       "mimi.encoder.layers.0.residuals.0.block.0.conv.conv.weight", {0, 2, 1}},
      {"mimi.model.encoder.model.1.block.3.conv.conv.bias", "mimi.encoder.layers.0.residuals.0.block.1.conv.conv.bias", {}},
      {"mimi.model.encoder.model.3.conv.conv.bias", "mimi.encoder.layers.0.downsample.conv.conv.bias", {}},
      {"mimi.model.encoder.model.4.block.1.conv.conv.bias", "mimi.encoder.layers.1.residuals.0.block.0.conv.conv.bias", {}},
      {"mimi.model.encoder.model.10.block.1.conv.conv.bias",
       "mimi.encoder.layers.3.residuals.0.block.0.conv.conv.bias", {}},
      {"mimi.model.encoder.model.14.conv.conv.bias", "mimi.encoder.final_conv1d.conv.conv.bias", {}},
      {"mimi.model.decoder.model.2.convtr.convtr.weight", "mimi.decoder.layers.0.upsample.convtr.convtr.weight", {1, 2, 0}},
      {"mimi.model.decoder.model.3.block.3.conv.conv.bias", "mimi.decoder.layers.0.residuals.0.block.1.conv.conv.bias", {}},
      {"mimi.model.decoder.model.5.convtr.convtr.bias", "mimi.decoder.layers.1.upsample.convtr.convtr.bias", {}},
      {"mimi.model.decoder.model.14.conv.conv.bias", "mimi.decoder.final_conv1d.conv.conv.bias", {}},
      {"mimi.model.upsample.convtr.convtr.weight", "mimi.upsample.convtr.convtr.convtr.weight", {0, 2, 1}},
      {"mimi.model.downsample.conv.conv.conv.weight", "mimi.downsample.conv.conv.conv.weight", {0, 2, 1}},
      {"mimi.model.quantizer.output_proj.weight", "mimi.quantizer.output_proj.weight", {0, 2, 1}},
      {"mimi.model.decoder_transformer.transformer.layers.0.linear1.weight",
       "mimi.decoder_transformer.transformer.layers.0.gating.linear1.weight", {}},
      {"mimi.model.encoder_transformer.transformer.layers.1.self_attn.in_proj_weight",
       "mimi.encoder_transformer.transformer.layers.1.self_attn.in_proj.weight", {}},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "speaker_proj_weight", {}},
      {"flow_lm.speaker_proj_weight", "speaker_proj_weight", {}},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight", "flow_lm.conditioner.embed.weight", {}},
      {"flow_lm.condition_provider.conditioners.num_speakers.embed.weight", "flow_lm.num_speakers.embed.weight", {}},
      {"flow_lm.condition_provider.conditioners.duration_delta.output_proj.weight",
       "flow_lm.duration_delta.output_proj.weight", {}},
      {"flow_lm.backbone.layers.0.self_attn.in_proj_weight", "flow_lm.transformer.layers.0.self_attn.in_proj.weight", {}},
      {"flow_lm.flow.res_blocks.0.adaLN_modulation.1.weight", "flow_lm.flow_net.res_blocks.0.adaLN_modulation.1.weight", {}},
  };
  std::map<std::string, Array> in;
  for (const auto& c : cases) in[c.from] = c.axes.empty() ? v : w3;
  for (const char* dropped : {"mimi.model.quantizer.vq.layers.0._codebook.embedding_sum", "flow_lm.w_s_t.a.weight",
                              "mimi.model.quantizer.logvar_proj.weight", "mimi.model.encoder.model.0.conv.learnt_padding",
                              "speaker_wavs", "emb", "audio_prompt"})
    in[dropped] = v;
  const auto out = model->sanitize(in);
  EXPECT_EQ(out.size(), std::size(cases) - 1);  // both speaker projection names meet
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    ASSERT_TRUE(out.count(c.to));
    const Array expectedValue = c.axes.empty() ? v : tensor::transpose(w3, c.axes);
    EXPECT_EQ(maxDiff(out.at(c.to), expectedValue), 0.0);
  }

  // Module naming passes unchanged but for the dropped keys; nothing is transposed.
  const auto same = model->sanitize({{"mimi.decoder.init_conv1d.conv.conv.weight", w3},
                                     {"mimi.model.extra", v},
                                     {"x.learnt_padding", v},
                                     {"emb", v}});
  EXPECT_EQ(same.size(), 2u);
  EXPECT_EQ(same.at("mimi.decoder.init_conv1d.conv.conv.weight").shape(), w3.shape());
}

TEST_F(PocketTTSLoading, ModulePathsAndDecodeOnlyCheckpoints) {
  auto model = loadVoice("nested");
  std::set<std::string> keys;
  for (const auto& [key, _] : model->parameters()) keys.insert(key);
  for (const char* key : {"flow_lm.flow_net.res_blocks.0.mlp.0.weight", "flow_lm.flow_net.res_blocks.1.mlp.2.bias",
                          "flow_lm.flow_net.time_embed.1.freqs", "flow_lm.conditioner.embed.weight",
                          "flow_lm.num_speakers.output_proj.weight", "flow_lm.duration_delta.output_proj.weight",
                          "mimi.quantizer.output_proj.weight", "speaker_proj_weight", "flow_lm.bos_emb"})
    EXPECT_TRUE(keys.count(key)) << key;
  EXPECT_FALSE(keys.count("flow_lm.conditioner.output_proj.weight"));
  EXPECT_TRUE(model->mimi->hasEncoder());

  auto decodeOnly = loadVoice("noeos");
  EXPECT_TRUE(decodeOnly->mimi->encoderCache.empty());
  for (const auto& [key, _] : decodeOnly->parameters()) {
    EXPECT_NE(key.rfind("mimi.encoder", 0), 0u) << key;
    EXPECT_NE(key.rfind("mimi.downsample", 0), 0u) << key;
  }
  bool projection = false;
  for (const auto& [key, _] : decodeOnly->parameters()) projection |= key == "flow_lm.conditioner.output_proj.weight";
  EXPECT_TRUE(projection);
}

TEST_F(PocketTTSLoading, TheRegistryRowLoadsTheVoice) {
  const fs::path inferred = root_ / "inferred";
  fs::copy(voiceFolder("nested"), inferred, fs::copy_options::recursive);
  json config = json::parse(std::ifstream(inferred / "config.json"));
  config.erase("model_type");
  std::ofstream(inferred / "config.json") << config.dump();
  HubCache cache;
  cache.directory = root_ / "hub";
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {"pocket_tts", voiceFolder("nested")}, {"sonark", voiceFolder("flat")}, {std::nullopt, inferred}};
  for (const auto& [type, folder] : cases) {
    SCOPED_TRACE(folder.string());
    auto voice = type ? runBlocking(TTS::loadModel(type, ModelSource::localDirectory(folder, "org/voice", cache),
                                                   nullptr, std::nullopt))
                      : runBlocking(TTS::loadModel(folder.string(), nullptr, std::nullopt, cache));
    EXPECT_TRUE(std::dynamic_pointer_cast<PocketTTSModel>(voice));
  }
  EXPECT_TRUE(PocketTTSModel::isBuilt());
  EXPECT_EQ(pocketError([&] { runBlocking(PocketTTSModel::fromPretrained("bad", cache)); }, "PocketTTSModel", 1),
            "Invalid repository ID: bad");
}

}  // namespace
}  // namespace corvane
