#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/MiMoAudioTokenizer/MiMoAudioTokenizer.h"
#include "CorvaneCodecs/tests/HiggsMiMoTestSupport.h"
#include "CorvaneCore/Audio/AudioPlatformError.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;
using testing::maxDiff;
using testing::tolerance;

fs::path fixtures() {
  static const fs::path dir = testing::tokenizerFixtures("mimo", "mimo_expected.safetensors");
  return dir;
}

const std::map<std::string, Array>& expected() {
  static const auto e = tensor::load_safetensors((fixtures() / "mimo_expected.safetensors").string()).arrays;
  return e;
}

const Array& e(const char* key) { return expected().at(key); }

json tinyConfig() {
  std::ifstream in(fixtures() / "mimo_pt" / "config.json");
  return json::parse(in);
}

std::shared_ptr<MiMoAudioTokenizer> tiny() {
  static auto t = MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_pt");
  return t;
}

std::string mimoError(const std::function<void()>& f) { return testing::messageOf<MiMoAudioTokenizerError>(f); }

TEST(MiMoAudioTokenizerConfig, ValidationRulesGiveTheirMessages) {
  struct Case {
    const char* json;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"fmax": 12000})", ""},
      {R"({"encoder_attention_heads": 40})", ""},
      {R"({"fmax": 12001})", "invalid RoPE base or mel frequency range"},
      {R"({"fmin": 12000})", "invalid RoPE base or mel frequency range"},
      {R"({"rope_theta": 0})", "invalid RoPE base or mel frequency range"},
      {R"({"hop_length": 241})", "invalid STFT window/hop or same-padding geometry"},
      {R"({"window_size": 1})", "invalid STFT window/hop or same-padding geometry"},
      {R"({"nfft": 961})", "sample rate, mel count, and even FFT size must be positive"},
      {R"({"sampling_rate": 0})", "sample rate, mel count, and even FFT size must be positive"},
      {R"({"avg_pooler": 0})", "convolution sizes must be positive"},
      {R"({"encoder_ffn_dim": 0})", "invalid Transformer dimensions"},
      {R"({"num_quantizers": 8})", "codebook_size must specify every RVQ codebook"},
      {R"({"num_quantizers": 1, "codebook_size": [0]})", "codebook_size must specify every RVQ codebook"},
      {R"({"rope_type": "yarn"})", "requires default RoPE, GELU, and same-padding ISTFT"},
      {R"({"vocoder_padding": "center"})", "requires default RoPE, GELU, and same-padding ISTFT"},
      {R"({"ln_type": "rmsnorm"})", "unsupported normalization"},
      {R"({"weights_format": "gguf"})", "weights_format must be pytorch or mlx"},
      {R"({"encoder_attention_heads": 256})", "attention dimensions must have an even head size"},
      {R"({"encoder_attention_heads": 3})", "attention dimensions must have an even head size"},
      {R"({"vocoder_attention_heads": 0})", "attention dimensions must have an even head size"},
      {R"({"vocoder_attn_window_size": [40]})", "attention windows require [left, right]"},
      {R"({"vocoder_attn_window_size": [-2, 10]})", "attention windows require [left, right]"},
      // Sizes whose products would overflow a shape are refused before anything is built.
      {R"({"d_model": 1073741824, "encoder_attention_heads": 2, "decoder_attention_heads": 2})",
       "attention dimensions must have an even head size"},
      {R"({"encoder_layers": 100000000})", "invalid Transformer dimensions"},
      {R"({"num_quantizers": 1, "codebook_size": [2000000000]})", "codebook_size must specify every RVQ codebook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string message = mimoError([&] { MiMoAudioTokenizerConfig::decode(json::parse(c.json)); });
    EXPECT_EQ(message, std::string(c.message).empty() ? "no error"
                                                      : "Invalid MiMo tokenizer configuration: " + std::string(c.message));
  }
  EXPECT_EQ(MiMoAudioTokenizerConfig::decode(json::object()), MiMoAudioTokenizerConfig());
  EXPECT_EQ(MiMoAudioTokenizerConfig::decode(json::object()).encoderSkipLayerID, 3);
  EXPECT_FALSE(MiMoAudioTokenizerConfig::decode(json::parse(R"({"encoder_skip_layer_id": null})")).encoderSkipLayerID);
  EXPECT_EQ(MiMoAudioTokenizerConfig().downsampleRate(), 960);
  const auto tinyDecoded = MiMoAudioTokenizerConfig::decode(tinyConfig());
  EXPECT_EQ(MiMoAudioTokenizerConfig::decode(tinyDecoded.encode()), tinyDecoded);
  EXPECT_THROW(MiMoAudioTokenizerConfig::decode(json::parse(R"({"d_model": "wide"})")), std::exception);
  EXPECT_EQ(std::string(MiMoAudioTokenizerError::missingDirectory("/a/b").what()), "MiMo tokenizer directory not found: /a/b");
  EXPECT_EQ(std::string(MiMoAudioTokenizerError::missingWeights("/a/b").what()), "No MiMo tokenizer safetensors found in /a/b");
}

TEST(MiMoAudioTokenizer, FrontEndMatchesTheTorchSpectrum) {
  const auto config = MiMoAudioTokenizerConfig::decode(tinyConfig());
  EXPECT_LT(maxDiff(melFilterBank(config), e("mel_bank")), 1e-6);
  EXPECT_LT(maxDiff(logMelFeatures(e("audio"), config), e("mels")), 1e-4);
  const auto w = periodicHannWindow(4).to_vector<float>();
  EXPECT_EQ(w, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  EXPECT_EQ(periodicHannWindow(0).size(), 0);
  // One second at the defaults: 101 frames; 480 samples or fewer are zero-extended.
  const MiMoAudioTokenizerConfig defaults;
  EXPECT_EQ(logMelFeatures(tensor::zeros({24000}), defaults).shape(), (tensor::Shape{101, 128}));
  EXPECT_EQ(logMelFeatures(tensor::zeros({1}), defaults).shape(), (tensor::Shape{3, 128}));
  // The inverse transform's length: hop · T after the same-padding trim.
  const Array spectrum = tensor::zeros({1, 5, 481}, Dtype::Complex64);
  EXPECT_EQ(istftSamePadding(spectrum, 960, 240, periodicHannWindow(960)).shape(), (tensor::Shape{1, 1200}));
}

// The encoder with the checkpoint's rotary frequencies and the skip layer, the quantizer, and
// segments, through every stored layout.
TEST(MiMoAudioTokenizer, EncoderMatchesTheReferenceInEveryLayout) {
  auto t = tiny();
  const Array whole = (*t->encoder)(tensor::expand_dims(e("mels"), 0));
  EXPECT_LT(maxDiff(tensor::squeeze(whole, 0), e("encoded_whole")), tolerance(e("encoded_whole"), 2e-5));
  EXPECT_TRUE(tensor::array_equal(t->encodeMels(e("mels"), std::nullopt, 6000), e("codes_whole")));
  EXPECT_TRUE(tensor::array_equal(t->encode(e("audio"), 24000), e("codes_whole")));
  const Array segmented = t->encodeMels(e("mels"), std::nullopt, 16);
  EXPECT_EQ(segmented.dtype(), Dtype::Int32);
  EXPECT_TRUE(tensor::array_equal(segmented, e("codes_segmented")));
  EXPECT_TRUE(tensor::array_equal(t->encodeMels(e("mels"), 2, 16),
                                  tensor::slice(e("codes_segmented"), {0, 0}, {2, 7})));

  for (const char* folder : {"mimo_mlx", "mimo_encoder_only"}) {
    SCOPED_TRACE(folder);
    auto other = MiMoAudioTokenizer::fromModelDirectory(fixtures() / folder, std::nullopt, false);
    EXPECT_FALSE(other->decoder);
    EXPECT_TRUE(tensor::array_equal(other->encodeMels(e("mels"), std::nullopt, 16), e("codes_segmented")));
  }
  auto bf16 = MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_pt_bf16", std::nullopt, false);
  EXPECT_EQ(bf16->encoder->conv1->weight.dtype(), Dtype::BFloat16);
  EXPECT_EQ(bf16->encoder->quantizer->codebooks[0].weight.dtype(), Dtype::Float32);
  const Array low = (*bf16->encoder)(tensor::expand_dims(e("mels"), 0));
  EXPECT_LT(maxDiff(tensor::squeeze(low, 0), e("encoded_whole")), tolerance(e("encoded_whole"), 5e-2));
  // Without the checkpoint's frequencies the encoder is another function.
  auto plain = MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_pt");
  for (auto& layer : plain->encoder->layers) layer->attention->_inverseFrequencies.reset();
  EXPECT_GT(maxDiff(tensor::squeeze((*plain->encoder)(tensor::expand_dims(e("mels"), 0)), 0), e("encoded_whole")), 1e-3);
}

TEST(MiMoAudioTokenizer, WaveformAndFileInputs) {
  auto t = tiny();
  const Array mono = e("audio");
  const Array stereo = tensor::stack({mono, mono}, 1);
  EXPECT_TRUE(tensor::array_equal(t->encode(stereo, 24000), e("codes_whole")));
  EXPECT_EQ(t->encode(tensor::ones({1}), 24000).shape(), (tensor::Shape{3, 1}));
  EXPECT_EQ(t->encode(tensor::slice(mono, {0}, {267}), 16000, 1).shape(), (tensor::Shape{1, 7}));

  struct Bad {
    Array audio;
    std::optional<std::int64_t> rate, levels;
    const char* message;
  };
  std::vector<float> nanRight(800, 0.1f);
  nanRight[601] = NAN;
  const Bad bad[] = {
      {mono, std::nullopt, std::nullopt, "A positive sampleRate is required for waveform arrays"},
      {mono, 0, std::nullopt, "A positive sampleRate is required for waveform arrays"},
      {tensor::zeros({0}), 24000, std::nullopt, "Expected nonempty (samples,) or (samples, channels) audio"},
      {tensor::zeros({4, 0}), 24000, std::nullopt, "Expected nonempty (samples,) or (samples, channels) audio"},
      {tensor::zeros({1, 4, 1}), 24000, std::nullopt, "Expected nonempty (samples,) or (samples, channels) audio"},
      {Array(nanRight, {400, 2}), 24000, std::nullopt, "Audio contains non-finite samples"},
      {mono, 24000, 0, "numQuantizers is outside the codec's codebook range"},
      {mono, 24000, 4, "numQuantizers is outside the codec's codebook range"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(mimoError([&] { t->encode(b.audio, b.rate, b.levels); }), b.message) << b.message;
  }
  // The default stem and pooler: 101 mel frames give 51 encoder and 26 code frames; 6001 frames
  // make a full segment and one of a single frame.
  EXPECT_EQ(t->encodeMels(tensor::zeros({101, 16}), std::nullopt, 6000).shape(), (tensor::Shape{3, 26}));
  EXPECT_EQ(t->encodeMels(tensor::zeros({6001, 16}), 1, 6000).shape(), (tensor::Shape{1, 1501}));
  json noPooler = tinyConfig();
  noPooler["avg_pooler"] = 1;
  MiMoAudioTokenizer unpooled(MiMoAudioTokenizerConfig::decode(noPooler), true);
  EXPECT_FALSE(unpooled.encoder->downSample);
  EXPECT_FALSE(unpooled.decoder->dconv1);
  EXPECT_EQ((*unpooled.encoder)(tensor::zeros({1, 101, 16})).shape(), (tensor::Shape{1, 51, 32}));
  EXPECT_EQ(mimoError([&] { t->encodeMels(tensor::zeros({4, 15}), std::nullopt, 16); }),
            "Expected nonempty finite (frames, nMels) features and positive segmentSize");
  EXPECT_EQ(mimoError([&] { t->encodeMels(e("mels"), std::nullopt, 0); }),
            "Expected nonempty finite (frames, nMels) features and positive segmentSize");
  json wideKernel = tinyConfig();
  wideKernel["kernel_size"] = 7;
  MiMoAudioTokenizer wide(MiMoAudioTokenizerConfig::decode(wideKernel), false);
  EXPECT_EQ(mimoError([&] { wide.encodeMels(tensor::zeros({1, 16}), std::nullopt, 16); }),
            "Too few mel frames for the configured encoder");

  testing::ScratchFolder scratch("mimo-wav");
  const fs::path wav = scratch.path() / "two.wav";
  {
    auto writer = kestro::AudioFileWriter::create(wav, {24000, 2, kestro::WavEncoding::float32});
    ASSERT_TRUE(writer.ok());
    auto buffer = kestro::PcmBuffer::create(kestro::AudioFormat::standard(24000, 2), 400);
    ASSERT_TRUE(buffer.ok());
    const auto samples = mono.to_vector<float>();
    for (int i = 0; i < 400; ++i) {
      buffer->floatChannelData(0)[i] = samples[i] * 1.5f;
      buffer->floatChannelData(1)[i] = samples[i] * 0.5f;
    }
    buffer->setFrameLength(400);
    ASSERT_TRUE(writer->write(*buffer).ok());
    ASSERT_TRUE(writer->close().ok());
  }
  EXPECT_TRUE(tensor::array_equal(t->encode(wav), e("codes_whole")));
  testing::writeText(scratch.path() / "song.mp3", "ID3 not a wave file");
  EXPECT_THROW(t->encode(scratch.path() / "song.mp3"), AudioPlatformError);
  testing::writeText(scratch.path() / "empty.wav", "");
  EXPECT_THROW(t->encode(scratch.path() / "empty.wav"), std::exception);
}

TEST(MiMoAudioTokenizer, DecoderMatchesTheReferenceAndChecksCodes) {
  auto t = tiny();
  const Array waveform = t->decode(e("decode_codes"), 4);
  EXPECT_EQ(waveform.dtype(), Dtype::Float32);
  EXPECT_LT(maxDiff(waveform, e("decoded")), tolerance(e("decoded"), 2e-5));
  EXPECT_LT(maxDiff(t->decode(e("decode_codes"), 4, 100), tensor::slice(e("decoded"), {0}, {100})), tolerance(e("decoded"), 2e-5));
  EXPECT_EQ(t->decode(e("decode_codes"), 4, 100000).shape(), (tensor::Shape{448}));
  EXPECT_EQ(t->decode(e("decode_codes"), 100).shape(), (tensor::Shape{448}));
  EXPECT_EQ(t->decode(tensor::astype(e("decode_codes"), Dtype::UInt8), 4).shape(), (tensor::Shape{448}));
  EXPECT_EQ(t->decode(tensor::slice(e("decode_codes"), {0, 0}, {1, 7}), 4).shape(), (tensor::Shape{448}));
  EXPECT_EQ(t->decode(tensor::zeros({3, 0}, Dtype::Int32), 4, 10).shape(), (tensor::Shape{0}));

  auto withCode = [&](int level, int frame, int value) {
    std::vector<std::int32_t> v = e("decode_codes").to_vector<std::int32_t>();
    v[level * 7 + frame] = value;
    return Array(v, {3, 7});
  };
  struct Bad {
    Array codes;
    std::int64_t segment;
    std::optional<std::int64_t> length;
    const char* message;
  };
  const Bad bad[] = {
      {tensor::astype(e("decode_codes"), Dtype::Float32), 4, std::nullopt, "Expected integer codes with shape (codebooks, frames)"},
      {tensor::astype(e("decode_codes"), Dtype::Bool), 4, std::nullopt, "Expected integer codes with shape (codebooks, frames)"},
      {tensor::zeros({4, 7}, Dtype::Int32), 4, std::nullopt, "Expected integer codes with shape (codebooks, frames)"},
      {tensor::zeros({0, 7}, Dtype::Int32), 4, std::nullopt, "Expected integer codes with shape (codebooks, frames)"},
      {tensor::zeros({7}, Dtype::Int32), 4, std::nullopt, "Expected integer codes with shape (codebooks, frames)"},
      {e("decode_codes"), 0, std::nullopt, "Invalid segment size or output length"},
      {e("decode_codes"), 4, -1, "Invalid segment size or output length"},
      {withCode(0, 3, -1), 4, std::nullopt, "Audio code is outside its codebook (padding is not audio)"},
      {withCode(0, 6, 16), 4, std::nullopt, "Audio code is outside its codebook (padding is not audio)"},
      {withCode(2, 0, 8), 4, std::nullopt, "Audio code is outside its codebook (padding is not audio)"},
  };
  for (const Bad& b : bad) EXPECT_EQ(mimoError([&] { t->decode(b.codes, b.segment, b.length); }), b.message) << b.message;
  auto encoderOnly = MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_pt", std::nullopt, false);
  EXPECT_EQ(mimoError([&] { encoderOnly->decode(e("decode_codes"), 4); }), "This MiMo tokenizer was loaded without a decoder");
}

TEST(MiMoAudioTokenizerLoading, SanitizerMapsThePyTorchNames) {
  MiMoAudioTokenizer t(MiMoAudioTokenizerConfig::decode(tinyConfig()), false);
  struct Case {
    const char* key;
    tensor::Shape shape;
    const char* mapped;  // empty: dropped
    tensor::Shape mappedShape;
  };
  const Case cases[] = {
      {"encoder.quantizer.vq.layers.3._codebook.embed", {8, 4}, "encoder.quantizer.codebooks.3.weight", {8, 4}},
      {"encoder.quantizer.vq.layers.3.codebook.embed", {8, 4}, "encoder.quantizer.codebooks.3.weight", {8, 4}},
      {"encoder.quantizer.vq.layers.3._codebook.cluster_size", {8}, "", {}},
      {"encoder.quantizer.vq.layers.3._codebook.embed_avg", {8, 4}, "", {}},
      {"encoder.quantizer.vq.layers.3._codebook.inited", {1}, "", {}},
      {"encoder.quantizer.vq.layers.3._codebook.other", {2, 2, 2}, "encoder.quantizer.vq.layers.3._codebook.other", {2, 2, 2}},
      {"encoder.down_sample_layer.0.weight", {6, 6, 2}, "encoder.down_sample_layer.layers.0.weight", {6, 2, 6}},
      {"encoder.down_sample.weight", {6, 6, 2}, "encoder.down_sample_layer.layers.0.weight", {6, 2, 6}},
      {"decoder.dconv1.conv.weight", {6, 5, 2}, "decoder.dconv1.conv.weight", {5, 2, 6}},
      {"encoder.conv1.weight", {6, 4, 3}, "encoder.conv1.weight", {6, 3, 4}},
      {"encoder.conv1.bias", {6}, "encoder.conv1.bias", {6}},
      {"position_embedding.inv_freq", {8}, "", {}},
      {"encoder.position_embedding.inv_freq", {8}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto out = t.sanitize({{c.key, tensor::zeros(c.shape)}});
    if (std::string(c.mapped).empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.mapped);
    EXPECT_EQ(out.begin()->second.shape(), c.mappedShape);
  }
  // Prefixed mode: names gain "encoder." and nothing is transposed.
  const auto prefixed = t.sanitize({{"conv1.weight", tensor::zeros({6, 4, 3})}, {"down_sample_layer.0.weight", tensor::zeros({6, 2, 6})},
                                    {"quantizer.vq.layers.0._codebook.embed", tensor::zeros({8, 4})}});
  EXPECT_EQ(prefixed.at("encoder.conv1.weight").shape(), (tensor::Shape{6, 4, 3}));
  EXPECT_EQ(prefixed.at("encoder.down_sample_layer.layers.0.weight").shape(), (tensor::Shape{6, 2, 6}));
  EXPECT_TRUE(prefixed.count("encoder.quantizer.codebooks.0.weight"));
  // Two names for one tensor.
  EXPECT_EQ(mimoError([&] {
              t.sanitize({{"encoder.down_sample.weight", tensor::zeros({2, 2, 2})},
                          {"encoder.down_sample_layer.0.weight", tensor::zeros({2, 2, 2})}});
            }),
            "Invalid MiMo tokenizer configuration: duplicate checkpoint tensor encoder.down_sample_layer.layers.0.weight");
  json mlx = tinyConfig();
  mlx["weights_format"] = "mlx";
  MiMoAudioTokenizer asIs(MiMoAudioTokenizerConfig::decode(mlx), false);
  EXPECT_EQ(asIs.sanitize({{"encoder.conv1.weight", tensor::zeros({6, 4, 3})}}).at("encoder.conv1.weight").shape(),
            (tensor::Shape{6, 4, 3}));
}

TEST(MiMoAudioTokenizerLoading, FolderAndPathRules) {
  testing::ScratchFolder scratch("mimo-folders");
  const fs::path root = scratch.path();
  EXPECT_EQ(mimoError([&] { MiMoAudioTokenizer::fromModelDirectory(root / "absent", Dtype::Float64); }),
            "Invalid MiMo tokenizer configuration: inference dtype must be floating point");
  EXPECT_EQ(mimoError([&] { MiMoAudioTokenizer::fromModelDirectory(root / "absent", Dtype::Int32); }),
            "Invalid MiMo tokenizer configuration: inference dtype must be floating point");
  testing::writeText(root / "noweights" / "config.json", tinyConfig().dump());
  EXPECT_EQ(mimoError([&] { MiMoAudioTokenizer::fromModelDirectory(root / "noweights"); }),
            "No MiMo tokenizer safetensors found in " + (root / "noweights").string());

  const auto shard = tensor::load_safetensors((fixtures() / "mimo_pt" / "model-00001-of-00002.safetensors").string()).arrays;
  fs::create_directories(root / "dup");
  fs::copy(fixtures() / "mimo_pt", root / "dup", fs::copy_options::recursive);
  tensor::save_safetensors((root / "dup" / "extra.safetensors").string(), {{shard.begin()->first, shard.begin()->second}});
  EXPECT_EQ(mimoError([&] { MiMoAudioTokenizer::fromModelDirectory(root / "dup"); }),
            "Invalid MiMo tokenizer configuration: duplicate checkpoint tensor " + shard.begin()->first);

  fs::create_directories(root / "freq");
  fs::copy(fixtures() / "mimo_pt", root / "freq", fs::copy_options::recursive);
  for (const char* name : {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}) {
    auto tensors = tensor::load_safetensors((fixtures() / "mimo_pt" / name).string()).arrays;
    if (tensors.count("position_embedding.inv_freq")) {
      tensors["position_embedding.inv_freq"] = tensor::ones({4});
      tensor::save_safetensors((root / "freq" / name).string(), tensors);
    }
  }
  EXPECT_EQ(mimoError([&] { MiMoAudioTokenizer::fromModelDirectory(root / "freq"); }),
            "Invalid MiMo tokenizer configuration: invalid encoder rotary-frequency shape");

  EXPECT_THROW(MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_encoder_only", std::nullopt, true),
               tensor::nn::UpdateError);
  auto half = MiMoAudioTokenizer::fromModelDirectory(fixtures() / "mimo_pt", Dtype::Float16, true);
  EXPECT_EQ(half->encoder->layers[0].fc1->weight.dtype(), Dtype::Float16);
  EXPECT_EQ(half->decoder->vocoder->head->istft->window.dtype(), Dtype::Float16);
  EXPECT_EQ(half->encoder->quantizer->codebooks[2].weight.dtype(), Dtype::Float32);

  HubCache offline;
  offline.directory = root / "hub";
  offline.endpoint = "http://127.0.0.1:9";
  testing::writeText(root / "file.txt", "x");
  for (const std::string& path : {(root / "missing").string(), std::string("~/surely-not-a-mimo-folder-here"),
                                 std::string("./not-here"), (root / "file.txt").string()}) {
    const std::string message = mimoError([&] { MiMoAudioTokenizer::fromPretrained(path, std::nullopt, std::nullopt, offline); });
    EXPECT_EQ(message.rfind("MiMo tokenizer directory not found: ", 0), 0u) << path << ": " << message;
  }
  auto local = MiMoAudioTokenizer::fromPretrained((fixtures() / "mimo_mlx").string(), std::nullopt, std::nullopt, offline);
  EXPECT_TRUE(local->decoder);
}

TEST(MiMoAudioTokenizerLoading, RepositoryIdsAreDownloaded) {
  testing::ScratchFolder scratch("mimo-hub");
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/mimo");
  for (const auto& [name, bytes] : testing::folderFiles(fixtures() / "mimo_pt")) hub.addFile(name, bytes);
  hub.publish();
  HubCache cache{scratch.path() / "hub", {}, server.url()};
  auto t = MiMoAudioTokenizer::fromPretrained("acme/mimo", std::nullopt, std::nullopt, cache);
  EXPECT_TRUE(t->decoder);
  EXPECT_TRUE(tensor::array_equal(t->encodeMels(e("mels"), std::nullopt, 16), e("codes_segmented")));
}

}  // namespace
}  // namespace corvane
