#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneCodecs/tests/MossNemotronTestSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Json.h"
#include "Tensor/NN/Module.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using Kind = NemotronVoiceChatCodecError::Kind;
namespace fs = std::filesystem;

NemotronVoiceChatCodecConfig tinyConfig() {
  NemotronVoiceChatCodecConfig c;
  c.sampleRate = 16000;
  c.baseChannels = 8;
  c.channelMultipliers = {1, 2};
  c.downsampleRates = {2, 3};
  c.blocksPerStage = 1;
  c.blockKernelSize = 3;
  c.latentDim = 8;
  c.nFFT = 8;
  c.hopLength = 2;
  c.numQuantizers = 3;
  c.codebookSize = 16;
  return c;
}

std::shared_ptr<NemotronVoiceChatCodec> tinyCodec(const std::string& folder = "nemotron_nested") {
  return NemotronVoiceChatCodec::fromModelDirectory(mossNemotronFixtures() / folder);
}

// The error a call throws, as kind and description; "none" when it throws nothing of ours.
std::pair<std::optional<Kind>, std::string> errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const NemotronVoiceChatCodecError& e) {
    return {e.kind(), e.what()};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
  return {std::nullopt, "none"};
}

void writeJson(const fs::path& file, const nlohmann::json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value.dump();
}

// ---- against the torch reference

class NemotronReference : public ::testing::TestWithParam<const char*> {};

TEST_P(NemotronReference, FeaturesLatentsCodesAndWaveformMatch) {
  auto codec = tinyCodec(GetParam());
  const Array audio = nemotronExpected("audio");
  EXPECT_LT(maxDifference(codec->stftFeatures(audio), nemotronExpected("features")), 1e-4);
  const Array latents = codec->encodeLatents(audio);
  EXPECT_LT(maxDifference(latents, nemotronExpected("latents")), 1e-4);
  const Array codes = codec->encode(audio);
  EXPECT_EQ(codes.dtype(), Dtype::UInt32);
  EXPECT_EQ(tensor::astype(codes, Dtype::Int32).to_vector<int32_t>(),
            nemotronExpected("codes").to_vector<int32_t>());
  const Array wave = codec->decode(codes);
  const Array want = nemotronExpected("waveform");
  EXPECT_LT(maxDifference(wave, tensor::expand_dims(want, 1)), 1e-3);
  EXPECT_LT(maxDifference(codec->decodeLatents(latents, nullptr, true),
                          tensor::expand_dims(nemotronExpected("latent_waveform"), 1)),
            1e-3);
}

INSTANTIATE_TEST_SUITE_P(Folders, NemotronReference,
                         ::testing::Values("nemotron_nested", "nemotron_sharded", "nemotron_mlx"));

// ---- streaming equals one-shot

TEST(NemotronStreaming, CachedConvNeXtChunksEqualOneUncachedCall) {
  NemotronCodecConvNeXt block(4, 3, 5);
  block.dwconv->weight = tensor::testing::test_array({4, 3, 1}, 1);
  block.pwconv1->weight = tensor::testing::test_array({16, 1, 4}, 2);
  block.pwconv2->weight = tensor::testing::test_array({4, 1, 16}, 3);
  const Array x = tensor::testing::test_array({2, 7, 4}, 4);
  const Array whole = block(x);
  NemotronVoiceChatCodecCache cache;
  std::vector<Array> parts;
  const std::vector<std::pair<int, int>> chunks{{0, 1}, {1, 4}, {4, 7}};
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto [a, b] = chunks[i];
    parts.push_back(block.apply(tensor::slice(x, {0, a, 0}, {2, b, 4}), &cache, i + 1 == chunks.size()));
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(cache.states.at("conv.5").shape(), (tensor::Shape{2, 2, 4}));
    }
  }
  EXPECT_LT(maxDifference(tensor::concatenate(parts, 1), whole), 1e-5);
  EXPECT_TRUE(cache.isEmpty());
}

TEST(NemotronStreaming, PrependStateRules) {
  NemotronVoiceChatCodecCache cache;
  const Array x = tensor::ones({1, 2, 3});
  EXPECT_EQ(cache.prependState(x, "k", 0, false).shape(), x.shape());
  EXPECT_TRUE(cache.isEmpty());
  EXPECT_EQ(cache.prependState(x, "k", 2, false).shape(), (tensor::Shape{1, 4, 3}));
  // A cache serves one stream of one batch size.
  EXPECT_EQ(errorOf([&] { cache.prependState(tensor::ones({2, 2, 3}), "k", 2, false); }).first,
            Kind::invalidInput);
}

TEST(NemotronStreaming, ChunkedDecodeMatchesOneShotAfterTheLookahead) {
  auto codec = tinyCodec();
  const Array codes = nemotronExpected("codes");  // [2, 3, 5]
  const int frames = codes.shape(2);
  const Array whole = codec->decode(codes);
  NemotronVoiceChatCodecCache cache;
  std::vector<Array> parts;
  const std::vector<int> sizes{1, 2, 2};
  for (int at = 0, i = 0; at < frames; at += sizes[i++]) {
    const bool last = at + sizes[i] >= frames;
    parts.push_back(codec->decodeStep(tensor::slice(codes, {0, 0, at}, {2, 3, at + sizes[i]}), cache, last));
  }
  const Array stream = tensor::concatenate(parts, 2);
  const int look = static_cast<int>(codec->streamingLookaheadSamples());
  EXPECT_EQ(look, 4);
  ASSERT_EQ(stream.shape(2), frames * 12 + look);
  EXPECT_TRUE(cache.isEmpty());
  const int n = whole.shape(2), nfft = 8;
  EXPECT_LT(maxDifference(tensor::slice(stream, {0, 0, look + nfft}, {2, 1, look + n - nfft}),
                          tensor::slice(whole, {0, 0, nfft}, {2, 1, n - nfft})),
            1e-3);
  // A flushing call without frames empties the cache and returns nothing.
  codec->decodeStep(tensor::slice(codes, {0, 0, 0}, {2, 3, 1}), cache, false);
  EXPECT_FALSE(cache.isEmpty());
  EXPECT_EQ(codec->decodeStep(tensor::zeros({2, 3, 0}, Dtype::Int32), cache, true).shape(),
            (tensor::Shape{2, 1, 0}));
  EXPECT_TRUE(cache.isEmpty());
}

// ---- codec operations, lengths and broken preconditions

TEST(NemotronCodec, DefaultDerivedQuantities) {
  NemotronVoiceChatCodecConfig c;
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(c.waveformToTokenRatio(), 1764);
  EXPECT_DOUBLE_EQ(c.frameRate(), 12.5);
  EXPECT_EQ(c.stftChannels(), 18);
}

TEST(NemotronCodec, EncodeAudioPadsAndDecodeAudioTrims) {
  auto codec = tinyCodec();
  const Array audio = tensor::testing::test_array({1, 10, 1}, 9);
  const auto encoded = codec->encodeAudio(audio);
  EXPECT_EQ(encoded.codes.shape(), (tensor::Shape{1, 3, 1}));
  EXPECT_EQ(encoded.originalLength, 10);
  EXPECT_EQ(codec->decodeAudio(encoded).shape(), (tensor::Shape{1, 10, 1}));
  EXPECT_EQ(codec->decodeAudio({encoded.codes, 1000}).shape(), (tensor::Shape{1, 12, 1}));
  EXPECT_EQ(codec->reconstruct(tensor::testing::test_array({1, 12, 1}, 3)).shape(), (tensor::Shape{1, 12, 1}));
  EXPECT_EQ(codec->codecSampleRate(), 16000.0);
}

TEST(NemotronCodec, MagnitudeCeilingAndFewerLevels) {
  auto codec = tinyCodec();
  const Array codes = nemotronExpected("codes");
  // Fewer levels decode with the first codebooks only; any integer type is accepted.
  const Array two = tensor::slice(codes, {0, 0, 0}, {2, 2, 5});
  const Array sum = tensor::take(codec->prvq->means[0], tensor::astype(tensor::slice(codes, {0, 0, 0}, {2, 1, 5}), Dtype::Int64).reshape({2, 5}), 0) +
                    tensor::take(codec->prvq->means[1], tensor::slice(codes, {0, 1, 0}, {2, 2, 5}).reshape({2, 5}), 0);
  for (Dtype t : {Dtype::Int8, Dtype::UInt32, Dtype::Int64}) {
    EXPECT_LT(maxDifference(codec->prvq->dequantize(tensor::astype(two, t)), sum), 1e-6);
  }
  // The quantizer's residual after all levels is the input minus the chosen rows.
  const Array latents = nemotronExpected("latents");
  const Array chosen = codec->prvq->dequantize(codec->prvq->quantize(latents));
  EXPECT_LT(maxDifference(latents - chosen, latents - codec->prvq->dequantize(nemotronExpected("codes"))), 1e-6);
}

struct BrokenCall {
  const char* name;
  std::function<void(NemotronVoiceChatCodec&)> call;
  const char* needle;
};

TEST(NemotronCodec, BrokenPreconditionsAndBadCodesAreRefused) {
  auto codec = tinyCodec();
  auto codes = [](std::vector<int32_t> v, tensor::Shape s) { return Array(v, s); };
  const std::vector<BrokenCall> cases{
      {"padding code -1", [&](auto& c) { c.decode(codes({0, 1, -1}, {1, 3, 1})); }, "code -1 at level 2, position 0"},
      {"code = codebook size", [&](auto& c) { c.decode(codes({16, 1, 2}, {1, 3, 1})); }, "code 16 at level 0"},
      {"too many levels", [&](auto& c) { c.decode(codes({0, 0, 0, 0}, {1, 4, 1})); }, "4 levels"},
      {"no levels", [&](auto& c) { c.decode(tensor::zeros({1, 0, 2}, Dtype::Int32)); }, "0 levels"},
      {"rank 2 codes", [&](auto& c) { c.decode(codes({0, 0, 0}, {3, 1})); }, "[batch, levels, frames]"},
      {"float codes", [&](auto& c) { c.decode(tensor::zeros({1, 3, 1})); }, "integers"},
      {"bool codes", [&](auto& c) { c.decode(tensor::zeros({1, 3, 1}, Dtype::Bool)); }, "integers"},
      {"short audio", [&](auto& c) { c.encodeLatents(tensor::zeros({1, 11})); }, "at least 12"},
      {"stereo audio", [&](auto& c) { c.encodeLatents(tensor::zeros({1, 2, 24})); }, "[batch, samples]"},
      {"empty audio", [&](auto& c) { c.encodeAudio(tensor::zeros({1, 0, 1})); }, "at least one sample"},
      {"two-channel audio", [&](auto& c) { c.encodeAudio(tensor::zeros({1, 12, 2})); }, "[batch, samples, 1]"},
      {"negative length", [&](auto& c) { c.decodeAudio({codes({0, 0, 0}, {1, 3, 1}), -1}); }, "negative"},
      {"latent width", [&](auto& c) { c.decodeLatents(tensor::zeros({1, 2, 7}), nullptr, false); }, "latents"},
  };
  for (const auto& row : cases) {
    const auto [kind, message] = errorOf([&] { row.call(*codec); });
    EXPECT_EQ(kind, Kind::invalidInput) << row.name << ": " << message;
    EXPECT_NE(message.find(row.needle), std::string::npos) << row.name << ": " << message;
  }
}

// ---- configuration

TEST(NemotronConfig, ValidationRules) {
  struct Row {
    const char* name;
    std::function<void(NemotronVoiceChatCodecConfig&)> change;
    bool valid;
  };
  const std::vector<Row> rows{
      {"defaults", [](auto&) {}, true},
      {"no blocks", [](auto& c) { c.blocksPerStage = 0; }, true},
      {"odd n_fft", [](auto& c) { c.nFFT = 15; }, false},
      {"hop = n_fft", [](auto& c) { c.hopLength = 16; }, false},
      {"zero hop", [](auto& c) { c.hopLength = 0; }, false},
      {"rates vs multipliers", [](auto& c) { c.downsampleRates = {7, 7}; }, false},
      {"no multipliers", [](auto& c) { c.channelMultipliers = {}; c.downsampleRates = {}; }, false},
      {"zero multiplier", [](auto& c) { c.channelMultipliers = {1, 0, 4}; }, false},
      {"zero rate", [](auto& c) { c.downsampleRates = {7, 0, 9}; }, false},
      {"kernel 0", [](auto& c) { c.blockKernelSize = 0; }, false},
      {"negative blocks", [](auto& c) { c.blocksPerStage = -1; }, false},
      {"zero sample rate", [](auto& c) { c.sampleRate = 0; }, false},
      {"zero latent", [](auto& c) { c.latentDim = 0; }, false},
      {"zero quantizers", [](auto& c) { c.numQuantizers = 0; }, false},
      {"zero codebook", [](auto& c) { c.codebookSize = 0; }, false},
      {"ratio overflow", [](auto& c) { c.hopLength = 15; c.downsampleRates = {1LL << 40, 1LL << 40, 1LL << 40}; }, false},
      // Sizes that would overflow a layer shape are refused before anything is built.
      {"huge width", [](auto& c) { c.baseChannels = 1LL << 40; }, false},
      {"huge codebook", [](auto& c) { c.codebookSize = 1LL << 31; }, false},
      {"huge quantizer table", [](auto& c) { c.codebookSize = 1 << 20; c.latentDim = 4096; }, false},
  };
  for (const auto& row : rows) {
    NemotronVoiceChatCodecConfig c;
    row.change(c);
    const auto [kind, message] = errorOf([&] { c.validate(); });
    if (row.valid) {
      EXPECT_EQ(message, "none") << row.name;
    } else {
      EXPECT_EQ(kind, Kind::invalidConfiguration) << row.name;
      EXPECT_EQ(message, "Invalid Nemotron VoiceChat codec configuration.") << row.name;
      EXPECT_EQ(errorOf([&] { NemotronVoiceChatCodec codec(c); }).first, Kind::invalidConfiguration) << row.name;
    }
  }
}

TEST(NemotronConfig, DecodingAndEncoding) {
  EXPECT_EQ(NemotronVoiceChatCodecConfig::decode(nlohmann::json::object()), NemotronVoiceChatCodecConfig{});
  const auto c = tinyConfig();
  EXPECT_EQ(NemotronVoiceChatCodecConfig::decode(c.encode()), c);
  auto withNull = c.encode();
  withNull["latent_dim"] = nullptr;
  withNull["unknown"] = 3;
  EXPECT_EQ(NemotronVoiceChatCodecConfig::decode(withNull).latentDim, 512);
  auto wrong = c.encode();
  wrong["hop_length"] = "2";
  EXPECT_THROW(NemotronVoiceChatCodecConfig::decode(wrong), kestro::json::DecodeError);
  wrong = c.encode();
  wrong["downsample_rates"] = {2, 3.5};
  EXPECT_THROW(NemotronVoiceChatCodecConfig::decode(wrong), kestro::json::DecodeError);
  std::vector<std::string> keys;
  const auto encoded = c.encode();
  for (const auto& [k, v] : encoded.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 11u);
}

TEST(NemotronConfig, SectionForms) {
  using nlohmann::json;
  const json section = {{"base_channels", 16}, {"latent_dim", 32}};
  struct Row {
    const char* name;
    json root;
    std::optional<int64_t> sampleRate, baseChannels;
    const char* error;
  };
  const std::vector<Row> rows{
      {"codec_config wins over model", {{"codec_config", section}, {"model", {{"speech_generation", json::object()}}}}, 22050, 16, nullptr},
      {"nested, root data rate", {{"model", {{"speech_generation", {{"model", {{"codec_config", section}}}, {"data", {{"target_sample_rate", 16000}}}}}}}, {"data", {{"target_sample_rate", 24000}}}}, 24000, 16, nullptr},
      {"nested, generation data rate", {{"model", {{"speech_generation", {{"model", {{"codec_config", section}}}, {"data", {{"target_sample_rate", 16000}}}}}}}}, 16000, 16, nullptr},
      {"nested without any rate", {{"model", {{"speech_generation", {{"codec_config", section}}}}}}, 22050, 16, nullptr},
      {"nested keeps its own rate", {{"model", {{"speech_generation", {{"codec_config", {{"sample_rate", 8000}}}}}}}, {"data", {{"target_sample_rate", 24000}}}}, 8000, 384, nullptr},
      {"flat alias", {{"base_hidden_size", 32}, {"rates", {3, 3, 3}}, {"channel_mult", {1, 1, 1}}}, 22050, 32, nullptr},
      {"flat key beats alias", {{"base_channels", 24}, {"base_hidden_size", 32}}, 22050, 24, nullptr},
      {"empty root", json::object(), std::nullopt, std::nullopt, "Invalid Nemotron VoiceChat codec artifact: missing codec configuration"},
      {"generation without codec", {{"model", {{"speech_generation", json::object()}}}, {"base_channels", 8}}, std::nullopt, std::nullopt, "Invalid Nemotron VoiceChat codec artifact: missing speech codec configuration"},
      {"model without generation", {{"model", {{"x", 1}}}}, std::nullopt, std::nullopt, "Invalid Nemotron VoiceChat codec artifact: missing codec configuration"},
  };
  for (const auto& row : rows) {
    if (row.error) {
      EXPECT_EQ(errorOf([&] { codecConfig(row.root); }).second, row.error) << row.name;
      continue;
    }
    const auto c = codecConfig(row.root);
    EXPECT_EQ(c.sampleRate, *row.sampleRate) << row.name;
    EXPECT_EQ(c.baseChannels, *row.baseChannels) << row.name;
  }
}

TEST(NemotronConfig, ReadJSONObjectRefusesOtherTopLevels) {
  ScratchFolder dir;
  writeBytes(dir.path / "config.json", "[1, 2]");
  EXPECT_EQ(errorOf([&] { readJSONObject(dir.path / "config.json"); }).second,
            "Invalid Nemotron VoiceChat codec artifact: expected JSON object in config.json");
  writeBytes(dir.path / "broken.json", "{");
  EXPECT_THROW(readJSONObject(dir.path / "broken.json"), nlohmann::json::parse_error);
  EXPECT_THROW(readJSONObject(dir.path / "absent.json"), fs::filesystem_error);
}

// ---- naming rules

TEST(NemotronKeys, NormalizationWeightMapAndPaths) {
  const std::vector<std::pair<std::string, std::string>> normalized{
      {"tts_model.audio_codec.encoder.layers.0.weight", "encoder.layers.0.weight"},
      {"audio_codec.prvq.mus_list.0", "prvq.mus_list.0"},
      {"tts_model.audio_codec.audio_codec.decoder.x", "audio_codec.decoder.x"},
      {"llm.audio_codec.encoder.x", "llm.audio_codec.encoder.x"},
      {"tts_model.encoder.x", "tts_model.encoder.x"},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalizeCodecKey(in), out) << in;
  const std::map<std::string, std::string> map{{"tts_model.audio_codec.encoder.a", "s1"},
                                               {"audio_codec.prvq.b", "s2"},
                                               {"tts_model.encoder.c", "s3"},
                                               {"decoder.d", "s4"},
                                               {"llm.e", "s5"}};
  EXPECT_EQ(codecWeightMap(map), (std::map<std::string, std::string>{{"tts_model.audio_codec.encoder.a", "s1"},
                                                                      {"audio_codec.prvq.b", "s2"},
                                                                      {"decoder.d", "s4"}}));
  const std::vector<std::pair<std::string, bool>> paths{
      {"model.safetensors", true}, {"sub/dir/model.safetensors", true}, {"a//b.safetensors", true},
      {"", false},  {"/etc/passwd", false}, {"a\\b", false}, {"../x.safetensors", false},
      {"a/../../b", false}, {std::string("a\0b", 3), false}};
  for (const auto& [path, ok] : paths) {
    const auto [kind, message] = errorOf([&] { validateWeightPath(path); });
    if (ok) {
      EXPECT_EQ(message, "none") << path;
    } else {
      EXPECT_EQ(message, "Invalid Nemotron VoiceChat codec artifact: unsafe weight path") << path;
    }
  }
}

TEST(NemotronKeys, SanitizeTranspositionRule) {
  NemotronVoiceChatCodec codec(NemotronVoiceChatCodecConfig{});  // 3 stages of 3 blocks
  const Array w = tensor::zeros({2, 3, 5});
  struct Row {
    std::string key;
    std::optional<tensor::Shape> shape;  // absent: dropped
  };
  const std::vector<Row> rows{
      {"tts_model.audio_codec.decoder.layers.0.weight", tensor::Shape{3, 5, 2}},
      {"decoder.layers.4.weight", tensor::Shape{3, 5, 2}},
      {"audio_codec.decoder.layers.8.weight", tensor::Shape{3, 5, 2}},
      {"decoder.layers.12.weight", tensor::Shape{2, 5, 3}},
      {"decoder.layers.16.weight", tensor::Shape{2, 5, 3}},
      {"decoder.layers.0.dwconv.weight", tensor::Shape{2, 5, 3}},
      {"decoder.layers.1.pwconv1.weight", tensor::Shape{2, 5, 3}},
      {"encoder.layers.4.weight", tensor::Shape{2, 5, 3}},
      {"decoder.layers.4.bias", tensor::Shape{2, 3, 5}},
      {"prvq.mus_list.0", tensor::Shape{2, 3, 5}},
      {"tts_model.llm.weight", std::nullopt},
  };
  std::map<std::string, Array> in;
  for (const auto& r : rows) in.emplace(r.key, w);
  in.emplace("prvq._variance_list.3.variance", Array(1.0f));
  const auto source = codec.sanitize(in, true);
  const auto prepared = codec.sanitize(in, false);
  EXPECT_TRUE(source.count("prvq.variance_list.3.variance"));
  for (const auto& r : rows) {
    const std::string k = normalizeCodecKey(r.key);
    if (!r.shape) {
      EXPECT_FALSE(source.count(k)) << r.key;
      continue;
    }
    ASSERT_TRUE(source.count(k)) << r.key;
    EXPECT_EQ(source.at(k).shape(), *r.shape) << r.key;
    EXPECT_EQ(prepared.at(k).shape(), w.shape()) << r.key;
  }
  EXPECT_EQ(errorOf([&] { codec.sanitize({{"audio_codec.encoder.x", w}, {"encoder.x", w}}, true); }).second,
            "Invalid Nemotron VoiceChat codec weights: duplicate normalized tensor encoder.x");
}

// ---- loading

TEST(NemotronLoading, FolderFailures) {
  const fs::path nested = mossNemotronFixtures() / "nemotron_nested";
  const auto config = readBytes(nested / "config.json");
  const auto shard = readBytes(nested / "model.safetensors");
  auto weights = tensor::load_safetensors((nested / "model.safetensors").string()).arrays;
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string message;
  };
  const std::vector<Row> rows{
      {"no shard", [&](const fs::path& d) { writeBytes(d / "config.json", config); },
       "Invalid Nemotron VoiceChat codec weights: no codec safetensors"},
      {"index without codec tensors",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", config);
         writeJson(d / "model.safetensors.index.json", {{"weight_map", {{"llm.x", "a.safetensors"}}}});
       },
       "Invalid Nemotron VoiceChat codec weights: no codec safetensors"},
      {"index of non-text",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", config);
         writeJson(d / "model.safetensors.index.json", {{"weight_map", {{"encoder.x", 3}}}});
       },
       "Invalid Nemotron VoiceChat codec artifact: invalid safetensors index"},
      {"climbing shard name",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", config);
         writeJson(d / "model.safetensors.index.json", {{"weight_map", {{"encoder.x", "../model.safetensors"}}}});
       },
       "Invalid Nemotron VoiceChat codec artifact: unsafe weight path"},
      {"same key in two shards",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", config);
         writeBytes(d / "a.safetensors", shard);
         writeBytes(d / "b.safetensors", shard);
       },
       "Invalid Nemotron VoiceChat codec weights: duplicate tensor tts_model.audio_codec.decoder.layers.0.weight"},
      {"prefixed and bare key",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", config);
         writeBytes(d / "a.safetensors", shard);
         tensor::save_safetensors((d / "b.safetensors").string(),
                                  {{"audio_codec.encoder.layers.0.weight", weights.at("tts_model.audio_codec.encoder.layers.0.weight")}});
       },
       "Invalid Nemotron VoiceChat codec weights: duplicate normalized tensor encoder.layers.0.weight"},
      {"config array",
       [&](const fs::path& d) {
         writeBytes(d / "config.json", "[]");
         writeBytes(d / "a.safetensors", shard);
       },
       "Invalid Nemotron VoiceChat codec artifact: expected JSON object in config.json"},
  };
  for (const auto& row : rows) {
    ScratchFolder dir;
    row.build(dir.path);
    EXPECT_EQ(errorOf([&] { NemotronVoiceChatCodec::fromModelDirectory(dir.path); }).second, row.message) << row.name;
  }
}

TEST(NemotronLoading, StrictUpdateNeedsEveryParameter) {
  const fs::path nested = mossNemotronFixtures() / "nemotron_nested";
  const auto config = readBytes(nested / "config.json");
  auto weights = tensor::load_safetensors((nested / "model.safetensors").string()).arrays;
  const std::vector<std::string> drops{"tts_model.audio_codec.prvq._variance_list.1.variance",
                                       "tts_model.audio_codec.prvq.mus_list.2",
                                       "tts_model.audio_codec.decoder.layers.1.norm.bias"};
  for (const auto& drop : drops) {
    ScratchFolder dir;
    writeBytes(dir.path / "config.json", config);
    auto partial = weights;
    partial.erase(drop);
    tensor::save_safetensors((dir.path / "model.safetensors").string(), partial);
    EXPECT_THROW(NemotronVoiceChatCodec::fromModelDirectory(dir.path), tensor::nn::UpdateError) << drop;
  }
  ScratchFolder dir;
  writeBytes(dir.path / "config.json", config);
  auto extra = weights;
  extra.emplace("tts_model.audio_codec.prvq.mus_list.3", weights.at("tts_model.audio_codec.prvq.mus_list.0"));
  tensor::save_safetensors((dir.path / "model.safetensors").string(), extra);
  EXPECT_THROW(NemotronVoiceChatCodec::fromModelDirectory(dir.path), tensor::nn::UpdateError);
}

TEST(NemotronLoading, PreparedMarkers) {
  const fs::path mlx = mossNemotronFixtures() / "nemotron_mlx";
  auto config = readJSONObject(mlx / "config.json");
  config.erase("weights_format");
  struct Row {
    nlohmann::json marker;
    bool loads;
  };
  const std::vector<Row> rows{{{{"corvane", {{"prepared_weights", true}}}}, true},
                              {{{"corvane", {{"prepared_weights", "yes"}}}}, false},
                              {{{"weights_format", "pt"}}, false}};
  for (const auto& row : rows) {
    ScratchFolder dir;
    auto c = config;
    c.update(row.marker);
    writeJson(dir.path / "config.json", c);
    fs::copy_file(mlx / "weights.safetensors", dir.path / "weights.safetensors");
    // Prepared weights transposed again no longer fit the module shapes.
    if (row.loads) {
      EXPECT_NO_THROW(NemotronVoiceChatCodec::fromModelDirectory(dir.path)) << row.marker.dump();
    } else {
      EXPECT_THROW(NemotronVoiceChatCodec::fromModelDirectory(dir.path), tensor::nn::UpdateError) << row.marker.dump();
    }
  }
}

TEST(NemotronLoading, PathRules) {
  HubCache cache;
  cache.directory = fs::path(KESTRO_TEST_BINARY_DIR) / "nemotron_no_hub";
  cache.endpoint = "http://127.0.0.1:9";  // nothing listens: a request would fail differently
  for (const std::string text : {"/no/such/folder", "./missing", "~/no-such-folder-for-nemotron", "nofolder", "/x"}) {
    EXPECT_EQ(errorOf([&] { NemotronVoiceChatCodec::fromPretrained(text, std::nullopt, std::nullopt, cache); }).second,
              "Invalid Nemotron VoiceChat codec artifact: directory or repository not found: " + text);
  }
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path link = fs::path(home) / ("nemotron-test-" + std::to_string(::getpid()));
  fs::create_directory_symlink(mossNemotronFixtures() / "nemotron_nested", link);
  EXPECT_NO_THROW(NemotronVoiceChatCodec::fromPretrained("~/" + link.filename().string(), std::nullopt, std::nullopt, cache));
  fs::remove(link);
}

}  // namespace
}  // namespace corvane
