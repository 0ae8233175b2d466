// The Echo voice: configuration, PCA state, checkpoint keys, text front end, samplers, loading,
// generation, streams and the registry row, against the plain-torch reference and by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::echoReference;
using testing::echoWant;
using testing::expectClose;
using testing::LinearFakeCodec;
using testing::readFile;
using testing::values;

nlohmann::json baseJSON() {
  std::ifstream in(echoReference() / "base" / "config.json");
  return nlohmann::json::parse(in);
}

EchoTTSConfig baseConfig() {
  return EchoTTSConfig::decode(baseJSON());
}

// The message of the AudioGenerationError `f` throws, with its kind.
template <class F>
std::pair<AudioGenerationError::Kind, std::string> failure(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return {e.kind(), e.message()};
  }
  ADD_FAILURE() << "no AudioGenerationError";
  return {AudioGenerationError::Kind::generationFailed, ""};
}

// A folder of this process to change copies of the fixtures in.
fs::path scratch(const std::string& name) {
  static const fs::path root = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("echo-" + std::to_string(getpid())), ec);
    });
    return fs::temp_directory_path() / ("echo-" + std::to_string(getpid()));
  }();
  const fs::path d = root / name;
  fs::remove_all(d);
  fs::create_directories(d.parent_path());
  return d;
}

fs::path copyOf(const std::string& variant, const std::string& name) {
  const fs::path d = scratch(name);
  fs::copy(echoReference() / variant, d, fs::copy_options::recursive);
  return d;
}

// ---- configuration ----

TEST(EchoConfig, DecodesEveryKeyAndEncodesOnlyPresentOptionals) {
  const EchoTTSConfig c = baseConfig();
  EXPECT_EQ(c.modelType, "echo_tts");
  EXPECT_EQ(c.sampleRate, 800);
  EXPECT_EQ(c.audioDownsampleFactor, 16);
  EXPECT_EQ(c.dit.numHeads, 4);
  EXPECT_EQ(c.dit.speakerPatchSize, 2);
  EXPECT_FLOAT_EQ(c.dit.normEps, 1e-5f);
  EXPECT_EQ(c.sampler.truncationFactor, 0.9f);
  EXPECT_FALSE(c.sampler.rescaleK);
  EXPECT_FALSE(c.modelPath);
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(EchoTTSConfig::decode(nlohmann::json::parse(c.encode().dump())), c);

  const EchoTTSConfig plain = EchoTTSConfig::load(echoReference() / "plain" / "config.json");
  EXPECT_FALSE(plain.sampler.truncationFactor);
  EXPECT_FALSE(plain.encode()["sampler"].contains("truncation_factor"));
  EXPECT_FALSE(plain.encode().contains("model_path"));
  EXPECT_TRUE(plain.deleteBlockwiseModules);

  // Every non-optional key is required; a wrong type fails; unknown keys are ignored.
  for (const char* key : {"sample_rate", "model_type", "fish_codec_repo", "dit", "sampler"}) {
    auto j = baseJSON();
    j.erase(key);
    EXPECT_THROW(EchoTTSConfig::decode(j), DecodingError) << key;
  }
  for (const char* key : {"norm_eps", "adaln_rank"}) {
    auto j = baseJSON();
    j["dit"].erase(key);
    EXPECT_THROW(EchoTTSConfig::decode(j), DecodingError) << key;
  }
  auto j = baseJSON();
  j["sampler"].erase("sequence_length");
  EXPECT_THROW(EchoTTSConfig::decode(j), DecodingError);
  j = baseJSON();
  j["normalize_text"] = 1;
  EXPECT_THROW(EchoTTSConfig::decode(j), DecodingError);
  j = baseJSON();
  j["dit"]["num_heads"] = 2.5;
  EXPECT_THROW(EchoTTSConfig::decode(j), DecodingError);
  j = baseJSON();
  j["extra"] = {1, 2};
  j["model_path"] = "here";
  EXPECT_EQ(EchoTTSConfig::decode(j).modelPath, "here");
}

TEST(EchoConfig, ValidationRefusesWhatCannotRunNamingTheKey) {
  const struct {
    const char* path;
    nlohmann::json value;
    const char* key;
  } cases[] = {
      {"/dit/num_heads", 0, "dit.num_heads"},
      {"/dit/num_heads", 3, "dit.num_heads"},
      {"/dit/num_heads", 64, "dit.num_heads"},  // head width 1 is odd
      {"/dit/text_num_heads", 0, "dit.text_num_heads"},
      {"/dit/speaker_num_heads", 5, "dit.speaker_num_heads"},
      {"/dit/num_layers", -1, "dit.num_layers"},
      {"/dit/text_num_layers", -1, "dit.text_num_layers"},
      {"/dit/speaker_num_layers", -2, "dit.speaker_num_layers"},
      {"/dit/speaker_patch_size", 0, "dit.speaker_patch_size"},
      {"/dit/speaker_patch_size", 1 << 30, "dit.speaker_patch_size"},
      {"/dit/timestep_embed_size", 15, "dit.timestep_embed_size"},
      {"/dit/timestep_embed_size", 0, "dit.timestep_embed_size"},
      {"/dit/text_vocab_size", 255, "dit.text_vocab_size"},
      {"/dit/model_size", 1 << 30, "dit.model_size"},
      {"/dit/latent_size", 0, "dit.latent_size"},
      {"/dit/model_size", 8589934592LL, "dit.model_size"},
      {"/dit/adaln_rank", 0, "dit.adaln_rank"},
      {"/audio_downsample_factor", 0, "audio_downsample_factor"},
      {"/audio_downsample_factor", 4000000, "audio_downsample_factor"},
      {"/max_speaker_latent_length", -1, "max_speaker_latent_length"},
      {"/max_speaker_latent_length", 1 << 28, "max_speaker_latent_length"},
      {"/max_text_length", 0, "max_text_length"},
      {"/sample_rate", 0, "sample_rate"},
      {"/pca_filename", "../pca.safetensors", "pca_filename"},
      {"/pca_filename", "", "pca_filename"},
      {"/sampler/num_steps", -1, "sampler.num_steps"},
      {"/sampler/sequence_length", 0, "sampler.sequence_length"},
      {"/sampler/cfg_scale_text", 1e300, "sampler.cfg_scale_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto j = baseJSON();
    j[nlohmann::json::json_pointer(c.path)] = c.value;
    const auto [kind, message] = failure([&] { EchoTTSConfig::decode(j).validate(); });
    EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput);
    EXPECT_EQ(message, std::string("Invalid Echo configuration value: ") + c.key);
  }
  // The model refuses before building anything; so does the loader.
  auto j = baseJSON();
  j["dit"]["num_heads"] = 3;
  EXPECT_THROW(EchoTTSModel(EchoTTSConfig::decode(j)), AudioGenerationError);
  const fs::path folder = copyOf("base", "bad-config");
  std::ofstream(folder / "config.json") << j.dump();
  EXPECT_THROW(EchoTTSModel::load(folder, testing::echoCodecCache()), AudioGenerationError);
}

// ---- checkpoint keys ----

TEST(EchoKeys, SanitizeRewritesCheckpointNames) {
  EchoTTSModel kept(baseConfig());
  auto cfg = baseConfig();
  cfg.deleteBlockwiseModules = true;
  EchoTTSModel deleted(cfg);
  const struct {
    const char* in;
    const char* kept;     // "" dropped
    const char* deleted;  // "" dropped
  } cases[] = {
      {"text_encoder.blocks.0.attention.q_norm.weight",
       "model.textEncoder.blocks.0.attention.qNorm.weight",
       "model.textEncoder.blocks.0.attention.qNorm.weight"},
      {"model.blocks.0.attention.wk_text.weight", "model.blocks.0.attention.wkText.weight",
       "model.blocks.0.attention.wkText.weight"},
      {"blocks.0.attention_adaln.shift_down.weight",
       "model.blocks.0.attentionAdaLN.shiftDown.weight",
       "model.blocks.0.attentionAdaLN.shiftDown.weight"},
      {"blocks.1.mlp_adaln.gate_up.bias", "model.blocks.1.mlpAdaLN.gateUp.bias",
       "model.blocks.1.mlpAdaLN.gateUp.bias"},
      {"cond_module.0.weight", "model.condModule.layers.0.weight",
       "model.condModule.layers.0.weight"},
      {"model.cond_module.4.weight", "model.condModule.layers.4.weight",
       "model.condModule.layers.4.weight"},
      {"cond_module.+2.weight", "model.condModule.layers.+2.weight",
       "model.condModule.layers.+2.weight"},
      {"cond_module.-1.weight", "model.condModule.layers.-1.weight",
       "model.condModule.layers.-1.weight"},
      {"cond_module.layer_x.weight", "model.condModule.layerX.weight",
       "model.condModule.layerX.weight"},
      {"cond_module.99999999999999999999.w", "model.condModule.99999999999999999999.w",
       "model.condModule.99999999999999999999.w"},
      {"blocks..0.attention.wk_latent.weight", "model.blocks.0.attention.wkLatent.weight", ""},
      {"blocks.0.attention.wv_latent.weight", "model.blocks.0.attention.wvLatent.weight", ""},
      {"latent_encoder.in_proj.bias", "model.latentEncoder.inProj.bias", ""},
      {"model.latent_norm.weight", "model.latentNorm.weight", ""},
      {"pca_components", "", ""},
      {"pca_mean", "", ""},
      {"latent_scale", "", ""},
      {"model.pca_mean", "model.pcaMean", "model.pcaMean"},
      {"speaker_encoder.blocks.0.attention_norm.weight",
       "model.speakerEncoder.blocks.0.attentionNorm.weight",
       "model.speakerEncoder.blocks.0.attentionNorm.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::map<std::string, Array> one{{c.in, Array(1.0f)}};
    for (const auto& [model, want] :
         {std::pair<EchoTTSModel*, std::string>{&kept, c.kept}, {&deleted, c.deleted}}) {
      const auto out = model->sanitize(one);
      if (want.empty()) {
        EXPECT_TRUE(out.empty());
      } else {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out.begin()->first, want);
      }
    }
  }
  // Two spellings of one parameter: the later key (in sorted order) wins.
  const auto both =
      kept.sanitize({{"model.out_norm.weight", Array(1.0f)}, {"out_norm.weight", Array(2.0f)}});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both.at("model.outNorm.weight").item<float>(), 2.0f);

  // The declared keys of the model and its network, converted, are parameter paths.
  std::set<std::string> prefixes;
  for (const auto& [key, _] : kept.parameters()) prefixes.insert(key.substr(0, key.find('.', 6)));
  for (const char* name :
       {"text_encoder", "speaker_encoder", "latent_encoder", "latent_norm", "text_norm",
        "speaker_norm", "cond_module", "in_proj", "blocks", "out_norm", "out_proj"}) {
    const auto out = kept.sanitize({{std::string(name) + ".x", Array(1.0f)}});
    ASSERT_EQ(out.size(), 1u);
    const std::string path = out.begin()->first;
    EXPECT_TRUE(prefixes.count(path.substr(0, path.size() - 2))) << name;
  }
}

TEST(EchoKeys, CamelCaseOfOnePiece) {
  const std::pair<const char*, const char*> cases[] = {
      {"text_encoder", "textEncoder"},
      {"q_norm", "qNorm"},
      {"wk_text", "wkText"},
      {"shift_up", "shiftUp"},
      {"attention_adaln", "attentionAdaLN"},
      {"mlp_adaln", "mlpAdaLN"},
      {"gate", "gate"},
      {"___", "___"},
      {"_a__b_", "aB"},
      {"a_1b", "a1b"},
      {"x_Yz", "xYz"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(echoCamelCaseKeyComponent(in), out) << in;
}

// ---- text and reference ----

TEST(EchoText, NormalisationAndTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello: world; yes", "[S1] Hello, world, yes"},
      {"wait\xE2\x80\xA6 it\xE2\x80\x99s \xE2\x80\x9C"
       "fine\xE2\x80\x9D",
       "[S1] wait... it's \"fine\""},
      {"a\xE2\x80\x94"
       "b\nc",
       "[S1] a, b c"},
      {"(aside)", "(aside)"},
      {"[S2] hi", "[S2] hi"},
      {"BS1X", "BS1X"},
      {"xS2", "xS2"},
      {"", "[S1] "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(echoNormalizeText(in), out) << in;

  const auto empty = echoTextTokens({""}, 10, false);
  EXPECT_EQ(empty.ids.shape(), (tensor::Shape{1, 1}));
  EXPECT_EQ(empty.ids.item<int32_t>(), 0);
  EXPECT_TRUE(empty.mask.item<bool>());
  EXPECT_EQ(echoTextTokens({""}, 10, true).ids.shape(), (tensor::Shape{1, 6}));

  // The start id counts toward the limit; shorter rows are padded with 0 and false.
  const auto t = echoTextTokens({"abcd", "\xC3\xA9"}, 4, false);
  EXPECT_EQ(t.ids.shape(), (tensor::Shape{2, 4}));
  EXPECT_EQ(values(t.ids), (std::vector<float>{0, 97, 98, 99, 0, 0xC3, 0xA9, 0}));
  EXPECT_EQ(values(t.mask), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(t.texts, (std::vector<std::string>{"abcd", "\xC3\xA9"}));

  const auto ref =
      echoTextTokens({"Hi: the \xE2\x80\x9Cquick\xE2\x80\x9D fox\xE2\x80\xA6 jumps"}, 24, true);
  EXPECT_EQ(values(ref.ids), values(echoWant("ids")));
}

TEST(EchoText, MonoReferenceTable) {
  const Array ramp = tensor::arange(0.0, 6.0, 1.0, Dtype::Float32);
  const struct {
    const char* name;
    std::optional<Array> in;
    std::optional<std::vector<float>> out;
  } cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"rank 1", ramp, std::vector<float>{0, 1, 2, 3, 4, 5}},
      {"[1, T]", ramp.reshape({1, 6}), std::vector<float>{0, 1, 2, 3, 4, 5}},
      {"[T, 1]", ramp.reshape({6, 1}), std::vector<float>{0, 1, 2, 3, 4, 5}},
      {"[2, T]", ramp.reshape({2, 3}), std::vector<float>{1.5f, 2.5f, 3.5f}},
      {"[T, 2]", tensor::arange(0.0, 20.0, 1.0, Dtype::Float32).reshape({10, 2}),
       std::vector<float>{0.5f, 2.5f, 4.5f, 6.5f, 8.5f, 10.5f, 12.5f, 14.5f, 16.5f, 18.5f}},
      {"[2, 1, T]", ramp.reshape({2, 1, 3}), std::vector<float>{0, 1, 2}},
      {"[1, 1, T]", ramp.reshape({1, 1, 6}), std::vector<float>{0, 1, 2, 3, 4, 5}},
      {"[1, T, 1]", ramp.reshape({1, 6, 1}), std::vector<float>{0, 1, 2, 3, 4, 5}},
      {"[1, 2, T]", ramp.reshape({1, 2, 3}), std::vector<float>{1.5f, 2.5f, 3.5f}},
      {"rank 4", ramp.reshape({1, 1, 1, 6}), std::nullopt},
      {"rank 0", Array(1.0f), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = echoMonoReference(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ndim(), 2);
    EXPECT_EQ(got->shape(0), 1);
    EXPECT_EQ(values(*got), *c.out);
  }
}

// ---- PCA state ----

TEST(EchoPCA, LoadingChecksEveryTensor) {
  const fs::path good = echoReference() / "base" / "pca_state.safetensors";
  const auto state = loadEchoPCAState(good, 8);
  EXPECT_EQ(state.pcaComponents.shape(), (tensor::Shape{8, 16}));
  EXPECT_FLOAT_EQ(state.latentScale, 1.5f);
  EXPECT_NO_THROW(checkEchoPCAWidth(state, 16));
  EXPECT_EQ(failure([&] { checkEchoPCAWidth(state, 8); }).second,
            "Invalid PCA tensor pca_components: 16 channels for a codec latent of 8");
  EXPECT_EQ(failure([&] { loadEchoPCAState(good, 4); }).second,
            "Invalid PCA tensor pca_components: 8 components for a latent size of 4");

  const auto arrays = tensor::load_safetensors(good.string()).arrays;
  const struct {
    const char* name;
    const char* tensor;
    std::optional<Array> value;  // absent: removed
    const char* message;
  } cases[] = {
      {"no scale", "latent_scale", std::nullopt, ""},
      {"no mean", "pca_mean", std::nullopt, ""},
      {"rank 3", "pca_components", tensor::zeros({1, 8, 16}),
       "Invalid PCA tensor pca_components: expected [K, C], found [1, 8, 16]"},
      {"short mean", "pca_mean", tensor::zeros({15}),
       "Invalid PCA tensor pca_mean: expected 16 values, found [15]"},
      {"two scales", "latent_scale", tensor::ones({2}),
       "Invalid PCA tensor latent_scale: expected one value, found [2]"},
      {"zero scale", "latent_scale", tensor::zeros({1}),
       "Invalid PCA tensor latent_scale: expected a finite non-zero value"},
      {"nan scale", "latent_scale", Array({std::nanf("")}),
       "Invalid PCA tensor latent_scale: expected a finite non-zero value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = arrays;
    if (c.value)
      changed[c.tensor] = *c.value;
    else
      changed.erase(c.tensor);
    const fs::path file = scratch(std::string("pca-") + c.name) += ".safetensors";
    tensor::save_safetensors(file.string(), changed);
    const auto [kind, message] = failure([&] { loadEchoPCAState(file, 8); });
    if (!c.value) {
      EXPECT_EQ(kind, AudioGenerationError::Kind::modelNotInitialized);
      EXPECT_EQ(message, "Missing PCA tensors at " + file.string());
    } else {
      EXPECT_EQ(kind, AudioGenerationError::Kind::invalidInput);
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(EchoPCA, MapsAndReferenceEncoding) {
  const auto state = loadEchoPCAState(echoReference() / "base" / "pca_state.safetensors");
  // The forward map through an identity codec: y = (z - mean) P^T s; the inverse undoes the scale.
  struct Identity : EchoTTSAudioCodec {
    Array z;
    Array encodeZQ(const Array&) override { return z; }
    Array decodeZQ(const Array& latent) override { return latent; }
    int latentDim() const override { return 16; }
  } identity;
  identity.z = echoWant("pca_z");
  const auto [y, mask] =
      echoEncodeReference(identity, state.pcaComponents, state.pcaMean, tensor::zeros({1, 80}), 100,
                          80, 16, state.latentScale, 1);
  expectClose(y, echoWant("pca_forward"), "forward");
  EXPECT_EQ(mask.shape(), (tensor::Shape{1, 5}));
  expectClose(tensor::transpose(echoLatentsToAudio(identity, state.pcaComponents, state.pcaMean, y,
                                                   state.latentScale),
                                {0, 2, 1}),
              echoWant("pca_round_trip"), "round trip");

  // 5000 samples of 1000 per frame, patch 2: one zero-extended chunk, 5 valid frames cut to 4.
  LinearFakeCodec codec(1000);
  const Array pca = tensor::eye(4), mean = tensor::zeros({4});
  const auto [lat, m] =
      echoEncodeReference(codec, pca, mean, tensor::ones({1, 5000}), 1000, 640000, 1000, 1.0f, 2);
  EXPECT_EQ(codec.encodes, 1);
  EXPECT_EQ(codec.lastEncodeLength, 640000);
  EXPECT_EQ(lat.shape(), (tensor::Shape{1, 4, 4}));
  EXPECT_EQ(values(m), (std::vector<float>{1, 1, 1, 1}));
  // Longer than maxFrames x F: cut first; chunks of a fixed length.
  LinearFakeCodec chunks(4);
  const auto [cut, cm] =
      echoEncodeReference(chunks, pca, mean, tensor::ones({1, 100}), 5, 8, 4, 1.0f, 1);
  EXPECT_EQ(chunks.encodes, 3);
  EXPECT_EQ(cut.shape(), (tensor::Shape{1, 5, 4}));
  // Empty: [1, 0, K] and an empty mask.
  const auto [none, nm] =
      echoEncodeReference(chunks, pca, mean, tensor::zeros({1, 0}), 5, 8, 4, 1.0f, 1);
  EXPECT_EQ(none.shape(), (tensor::Shape{1, 0, 4}));
  EXPECT_EQ(nm.shape(), (tensor::Shape{1, 0}));
}

TEST(EchoPCA, FlatteningPointAndTrim) {
  // Frames 0..9 busy, then exact zeros from frame 10: the window at 10 is flat.
  Array busy = tensor::concatenate({tensor::full({10, 2}, Array(1.0f)), tensor::zeros({6, 2})}, 0);
  busy = busy * Array({1.0f, -1.0f});
  EXPECT_EQ(echoFlatteningPoint(busy, 20, 0.0f, 0.05f), 10);
  // Small values are flat earlier.
  const Array small = tensor::concatenate(
      {tensor::full({3, 2}, Array(2.0f)), tensor::full({20, 2}, Array(0.01f))}, 0);
  EXPECT_EQ(echoFlatteningPoint(small, 20, 0.0f, 0.05f), 3);
  const Array loud = tensor::full({7, 2}, Array(3.0f)) * Array({1.0f, -1.0f});
  EXPECT_EQ(echoFlatteningPoint(loud, 20, 0.0f, 0.05f), 7);
  EXPECT_EQ(echoFlatteningPoint(tensor::zeros({0, 2}), 20, 0.0f, 0.05f), 0);
  const Array audio = tensor::ones({1, 1, 7 * 4});
  EXPECT_EQ(echoTrimTrailingFlat(audio, loud, 4).shape(), (tensor::Shape{1, 1, 28}));
  EXPECT_EQ(echoTrimTrailingFlat(audio, busy, 2).shape(), (tensor::Shape{1, 1, 20}));
  EXPECT_EQ(echoTrimTrailingFlat(audio, tensor::zeros({0, 2}), 4).shape(),
            (tensor::Shape{1, 1, 0}));
}

// ---- samplers ----

TEST(EchoSampler, KeyValueListOperations) {
  const EchoKeyValueList kv{{Array({1.0f}), Array({2.0f})}, {Array({3.0f}), Array({4.0f})}};
  const auto joined = echoConcatenateKeyValues({kv, kv});
  EXPECT_EQ(values(joined[1].first), (std::vector<float>{3, 3}));
  const struct {
    std::optional<std::int64_t> limit;
    std::vector<float> keys;
  } cases[] = {{std::nullopt, {2, 6}}, {0, {1, 3}}, {-1, {1, 3}}, {1, {2, 3}}, {5, {2, 6}}};
  for (const auto& c : cases) {
    const auto s = echoScaleKeyValues(kv, c.limit, 2.0f);
    EXPECT_EQ((std::vector<float>{s[0].first.item<float>(), s[1].first.item<float>()}), c.keys);
    EXPECT_EQ(s[0].second.item<float>(), c.keys[0] * 2);
  }
}

struct Inputs {
  Array speaker, speakerMask, ids, textMask;
};

Inputs referenceInputs() {
  return {tensor::slice(echoWant("speaker_latents"), {0, 0, 0}, {1, 6, 8}),
          tensor::ones({1, 6}, Dtype::Bool), echoWant("ids"),
          echoWant("text_mask").astype(Dtype::Bool)};
}

TEST(EchoSampler, WholeAndBlockwiseMatchTheReference) {
  const Inputs in = referenceInputs();
  for (const char* variant : {"base", "plain", "rescale", "speaker", "compound"}) {
    SCOPED_TRACE(variant);
    const auto echo = testing::loadEcho(variant);
    const auto& s = echo->config.sampler;
    const Array whole = echoSampleLatents(*echo->model, in.speaker, in.speakerMask, in.ids,
                                          in.textMask, 0, static_cast<int>(s.numSteps), s, 6,
                                          testing::echoNoise({echoWant("noise")}));
    expectClose(whole, echoWant(std::string(variant) + ".sample"), "whole");
    if (echo->config.deleteBlockwiseModules) continue;
    const Array blocks = echoSampleLatentsBlockwise(
        *echo->model, in.speaker, in.speakerMask, in.ids, in.textMask, 0,
        static_cast<int>(s.numSteps), s, {3, 5},
        testing::echoNoise({echoWant("block_noise.0"), echoWant("block_noise.1")}));
    expectClose(blocks, echoWant(std::string(variant) + ".sample_blocks"), "blocks");
  }
}

TEST(EchoSampler, EdgeCases) {
  static const auto echo = testing::loadEcho("base");
  EchoDiT& dit = *echo->model;
  const Inputs in = referenceInputs();
  const Array noise = echoWant("noise");
  auto run = [&](EchoTTSSamplerConfig s, int steps) {
    return echoSampleLatents(dit, in.speaker, in.speakerMask, in.ids, in.textMask, 0, steps, s, 6,
                             testing::echoNoise({noise}));
  };
  EchoTTSSamplerConfig s = echo->config.sampler;
  // No step: the scaled noise; 0.96 when no factor is given.
  expectClose(run(s, 0), noise * Array(0.9f), "0 steps");
  s.truncationFactor.reset();
  expectClose(run(s, 0), noise * Array(0.96f), "0.96");
  // One unguided step from 0.999 to 0.
  s.cfgMinT = 2;
  s.cfgMaxT = 3;
  const auto text = dit.textKeyValues(in.ids, in.textMask);
  const auto speaker = dit.speakerKeyValues(in.speaker);
  const Array x = noise * Array(0.96f);
  const Array v =
      dit(x, tensor::full({1}, Array(0.999f)), in.textMask, in.speakerMask, text, speaker);
  expectClose(run(s, 1), x - Array(0.999f) * v, "1 step");
  // An empty window equals a full one without guidance weight.
  const Array unguided = run(s, 4);
  auto full = s;
  full.cfgMinT = 0;
  full.cfgMaxT = 1;
  full.cfgScaleText = 0;
  full.cfgScaleSpeaker = 0;
  expectClose(run(full, 4), unguided, "window");
  // One rescale setting alone does nothing.
  auto oneK = s;
  oneK.rescaleK = 2.0f;
  EXPECT_EQ(values(run(oneK, 4)), values(unguided));
  auto oneSigma = s;
  oneSigma.rescaleSigma = 2.0f;
  EXPECT_EQ(values(run(oneSigma, 4)), values(unguided));
  // A release time above the schedule or at 0 never releases; the same seed gives the same result.
  auto scaled = echo->config.sampler;
  scaled.speakerKVScale = 1.5f;
  const Array never = run(scaled, 4);
  for (float minT : {1.5f, 0.0f, -1.0f}) {
    auto r = scaled;
    r.speakerKVMinT = minT;
    EXPECT_EQ(values(run(r, 4)), values(never)) << minT;
  }
  auto once = scaled;
  once.speakerKVMinT = 0.6f;
  EXPECT_GT(tensor::max(tensor::abs(run(once, 4) - never)).item<float>(), 1e-5f);
  // The global generator: one seed, one result.
  auto draw = [&](std::uint64_t seed) {
    return echoSampleLatents(dit, in.speaker, in.speakerMask, in.ids, in.textMask, seed, 1, s, 2);
  };
  EXPECT_EQ(values(draw(3)), values(draw(3)));
  EXPECT_NE(values(draw(3)), values(draw(4)));
}

// ---- loading ----

TEST(EchoLoading, LoadsTheFolderAndRefusesBrokenOnes) {
  const auto echo = testing::loadEcho("base");
  EXPECT_EQ(echo->sampleRate(), 800);
  EXPECT_EQ(echo->defaultGenerationParameters().maxTokens, 6);
  EXPECT_EQ(echo->defaultGenerationParameters().temperature, 0.0f);
  EXPECT_FALSE(echo->training());
  ASSERT_TRUE(echo->fishAE);
  EXPECT_EQ(echo->fishAE->latentDim(), 16);
  EXPECT_FALSE(testing::loadEcho("plain")->model->latentEncoder);

  const HubCache cache = testing::echoCodecCache();
  using K = AudioGenerationError::Kind;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    K kind;
    std::function<std::string(const fs::path&)> message;
  };
  const std::vector<Case> cases = {
      {"no weights",
       [](const fs::path& d) {
         fs::remove(d / "model-00001-of-00002.safetensors");
         fs::remove(d / "model-00002-of-00002.safetensors");
       },
       K::modelNotInitialized,
       [](const fs::path& d) { return "No model safetensors found in " + d.string(); }},
      {"duplicate key",
       [](const fs::path& d) {
         tensor::save_safetensors((d / "model-00003.safetensors").string(),
                                  {{"pca_mean", tensor::zeros({16})}});
       },
       K::invalidInput,
       [](const fs::path&) { return std::string("Duplicate Echo weight key: pca_mean"); }},
      {"no PCA file", [](const fs::path& d) { fs::remove(d / "pca_state.safetensors"); },
       K::modelNotInitialized,
       [](const fs::path&) {
         return std::string("Missing PCA state file: pca_state.safetensors");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = copyOf("base", std::string("broken-") + c.name);
    c.change(d);
    const auto [kind, message] = failure([&] { EchoTTSModel::load(d, cache); });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message(d));
  }

  // A truncated checkpoint fails naming what is missing, instead of speaking noise.
  const fs::path truncated = copyOf("base", "truncated");
  fs::remove(truncated / "model-00002-of-00002.safetensors");
  try {
    EchoTTSModel::load(truncated, cache);
    ADD_FAILURE() << "loaded";
  } catch (const tensor::nn::UpdateError& e) {
    EXPECT_NE(std::string(e.what()).find("model.outProj.weight"), std::string::npos) << e.what();
  }
  // "pca_mean" behind "model." is no PCA tensor: it names no parameter.
  const fs::path stray = copyOf("base", "stray");
  tensor::save_safetensors((stray / "model-00003.safetensors").string(),
                           {{"model.pca_mean", tensor::zeros({16})}});
  EXPECT_THROW(EchoTTSModel::load(stray, cache), tensor::nn::UpdateError);
  // The PCA file is not read as weights even when it holds more; a PCA of another width fails.
  const fs::path wide = copyOf("base", "wide");
  auto pca = tensor::load_safetensors((wide / "pca_state.safetensors").string()).arrays;
  pca["pca_components"] = tensor::zeros({8, 12});
  pca["pca_mean"] = tensor::zeros({12});
  pca["unrelated"] = tensor::zeros({3});
  tensor::save_safetensors((wide / "pca_state.safetensors").string(), pca);
  EXPECT_EQ(failure([&] { EchoTTSModel::load(wide, cache); }).second,
            "Invalid PCA tensor pca_components: 12 channels for a codec latent of 16");
  // The codec's repository identifier is checked before any request.
  const fs::path noCodec = copyOf("base", "no-codec");
  auto j = baseJSON();
  j["fish_codec_repo"] = "nocodec";
  std::ofstream(noCodec / "config.json") << j.dump();
  EXPECT_THROW(EchoTTSModel::load(noCodec, cache), std::exception);

  for (const char* id : {"no-slash", "owner/", "/name"})
    EXPECT_EQ(
        failure([&] { testing::runBlocking(EchoTTSModel::fromPretrained(id, cache)); }).second,
        std::string("Invalid repository ID: ") + id);
}

// ---- generation ----

GenerateParameters echoParameters(std::optional<int> maxTokens = std::nullopt) {
  GenerateParameters p;
  p.maxTokens = maxTokens;
  return p;
}

TEST(EchoGeneration, AudioMatchesTheReferenceWithAndWithoutAVoice) {
  const auto echo = testing::loadEcho("base");
  echo->noise = testing::echoNoise({echoWant("noise")});
  const std::string text = "Hi: the \xE2\x80\x9Cquick\xE2\x80\x9D fox\xE2\x80\xA6 jumps";
  const auto [plain, info] = echo->generateWithInfo(text, std::nullopt, 0);
  expectClose(plain, echoWant("audio_without_reference"), "without");
  EXPECT_EQ(info.promptTokenCount, 24);
  EXPECT_EQ(info.generationTokenCount, 6);
  EXPECT_GT(info.generateTime, 0);
  const auto [voiced, _] = echo->generateWithInfo(text, echoWant("reference"), 0);
  expectClose(voiced, echoWant("audio_with_reference"), "with");
  // A reference too short for one patch is no reference.
  const auto [tooShort, __] = echo->generateWithInfo(text, tensor::ones({20}), 0);
  EXPECT_EQ(values(tooShort), values(plain));
  const auto [rank4, ___] = echo->generateWithInfo(text, tensor::ones({1, 1, 1, 200}), 0);
  EXPECT_EQ(values(rank4), values(plain));
}

std::shared_ptr<EchoTTSModel> fakeVoice(bool deleteBlockwise = false) {
  auto c = baseConfig();
  c.deleteBlockwiseModules = deleteBlockwise;
  EchoTTSPCAState pca{tensor::random::normal({8, 4}), tensor::zeros({4}), 1.0f};
  auto echo = std::make_shared<EchoTTSModel>(c, std::make_shared<LinearFakeCodec>(16), pca);
  echo->train(false);
  return echo;
}

TEST(EchoGeneration, FrameCountsBlocksAndRefusals) {
  auto echo = fakeVoice();
  EXPECT_EQ(echo->generateWithInfo("hi", std::nullopt, 0, 1, 300).second.generationTokenCount, 300);
  EXPECT_EQ(testing::runBlocking(echo->generate("hi", std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, echoParameters()))
                    .shape(0) <= 6 * 16,
            true);
  EXPECT_EQ(echo->generateWithInfo("hi", std::nullopt, 0, 1, std::nullopt, std::vector<int>{2, 3})
                .second.generationTokenCount,
            5);
  using K = AudioGenerationError::Kind;
  const struct {
    std::optional<int> steps, frames;
    std::optional<std::vector<int>> blocks;
    const char* message;
  } refused[] = {
      {std::nullopt, 0, std::nullopt, "Invalid frame count (maxTokens): 0"},
      {std::nullopt, -3, std::nullopt, "Invalid frame count (maxTokens): -3"},
      {-1, std::nullopt, std::nullopt, "Invalid number of steps: -1"},
      {std::nullopt, std::nullopt, std::vector<int>{3, 0}, "Invalid block length: 0"},
      {std::nullopt, std::nullopt, std::vector<int>{}, "Invalid block lengths: none given"},
      {std::nullopt, std::nullopt, std::vector<int>{1 << 30, 1 << 30},
       "Invalid block lengths: 2147483648 frames"},
  };
  for (const auto& r : refused) {
    const auto [kind, message] = failure(
        [&] { echo->generateWithInfo("hi", std::nullopt, 0, r.steps, r.frames, r.blocks); });
    EXPECT_EQ(kind, K::invalidInput);
    EXPECT_EQ(message, r.message);
  }
  EXPECT_EQ(failure([&] {
              fakeVoice(true)->generateWithInfo("hi", std::nullopt, 0, 1, std::nullopt,
                                                std::vector<int>{2});
            }).second,
            "Blockwise generation requires latent-prefix modules. Set deleteBlockwiseModules=false "
            "in the model "
            "config.");
  // Without codec or PCA state: the reference and the decoding say what is missing.
  EchoTTSModel bare(baseConfig());
  EXPECT_EQ(failure([&] { bare.generateWithInfo("hi", tensor::ones({100}), 0, 0); }).second,
            "Fish S1 DAC is not loaded");
  EXPECT_EQ(failure([&] { bare.generateWithInfo("hi", std::nullopt, 0, 0); }).second,
            "Fish S1 DAC is not loaded");
  bare.fishAE = std::make_shared<LinearFakeCodec>(16);
  EXPECT_EQ(failure([&] { bare.generateWithInfo("hi", tensor::ones({100}), 0, 0); }).second,
            "Echo PCA state is not loaded");
  EXPECT_EQ(failure([&] { bare.generateWithInfo("hi", std::nullopt, 0, 0); }).second,
            "Echo PCA state is not loaded");
}

TEST(EchoGeneration, StreamsAndCancellation) {
  auto echo = fakeVoice();
  const auto p = echoParameters(4);
  const Array whole = testing::runBlocking(
      echo->generate("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  const Array again = testing::runBlocking(
      echo->generate("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p));
  EXPECT_EQ(values(whole), values(again));
  AudioGenerationStream interval =
      echo->generateStream("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p, 0.5);
  const testing::StreamEvents e = testing::drainEvents(interval);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::info,
                                                         AudioGeneration::Kind::audio}));
  ASSERT_EQ(e.audio.size(), 1u);
  EXPECT_EQ(values(e.audio[0]), values(whole));

  // Released before the task starts: "Model deallocated".
  kestro::VirtualScheduler executor;
  AudioGenerationStream orphan = [&executor] {
    auto gone = fakeVoice();
    gone->streamExecutor = &executor;
    return gone->generateStream("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                echoParameters(2));
  }();
  executor.runUntilIdle();
  EXPECT_EQ(testing::drainEvents(orphan).error, "Model not initialized: Model deallocated");

  // Cancelled while sampling (at the noise) or while decoding: the cancellation error, no audio.
  auto* codec = static_cast<LinearFakeCodec*>(echo->fishAE.get());
  for (const bool duringDecode : {false, true}) {
    SCOPED_TRACE(duringDecode);
    const int decodesBefore = codec->decodes;
    auto cancel = [] { kestro::currentTask()->cancel(); };
    if (duringDecode)
      codec->onDecode = cancel;
    else
      echo->noise = [cancel](const tensor::Shape& shape) {
        cancel();
        return tensor::zeros(shape);
      };
    auto task =
        kestro::runTask(kestro::ConcurrentQueue::global(), [echo, p]() -> kestro::Async<Array> {
          co_return co_await echo->generate("hello", std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, p);
        });
    EXPECT_THROW(task.value(), kestro::CancellationError);
    EXPECT_EQ(codec->decodes - decodesBefore, duringDecode ? 1 : 0);
    codec->onDecode = nullptr;
    echo->noise = nullptr;
  }
  // A consumer that stops during decoding gets no audio.
  AudioGenerationStream stream =
      echo->generateStream("hello", std::nullopt, std::nullopt, std::nullopt, std::nullopt, p);
  codec->onDecode = [&stream] { stream.cancel(); };
  const testing::StreamEvents stopped = testing::drainEvents(stream);
  EXPECT_TRUE(stopped.audio.empty());
  codec->onDecode = nullptr;
}

// ---- registry ----

TEST(EchoRegistry, RowTenLoadsFromAFolderAndFromTheHub) {
  const HubCache codecCache = testing::echoCodecCache();  // also HF_HUB_CACHE
  const auto fromFolder = testing::runBlocking(TTS::loadModel(
      std::optional<std::string>("echo"),
      ModelSource::localDirectory(echoReference() / "base", "", {}), nullptr, std::nullopt));
  ASSERT_TRUE(std::dynamic_pointer_cast<EchoTTSModel>(fromFolder));
  EXPECT_EQ(fromFolder->sampleRate(), 800);

  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/echo");
  for (const auto& entry : fs::directory_iterator(echoReference() / "base"))
    hub.addFile(entry.path().filename().string(), readFile(entry.path()));
  hub.publish();
  HubCache cache;
  cache.directory = scratch("hub-model");
  cache.endpoint = server.url();
  const auto fromHub = testing::runBlocking(
      TTS::loadModel(std::optional<std::string>("echo_tts"),
                     ModelSource::repository("acme/echo", cache), nullptr, std::nullopt));
  ASSERT_TRUE(std::dynamic_pointer_cast<EchoTTSModel>(fromHub));
  EXPECT_GT(hub.count("/acme/echo/resolve/"), 0);
  (void)codecCache;
}

}  // namespace
}  // namespace corvane
