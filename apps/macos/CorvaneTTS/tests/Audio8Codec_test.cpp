#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "CorvaneTTS/Audio8/Audio8Codec.h"
#include "CorvaneTTS/tests/Audio8TestSupport.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::audio8Expected;
using testing::audio8LoadedCodec;
using testing::expectClose;
using testing::values;

TEST(Audio8Codec, MatchesTheReference) {
  auto codec = audio8LoadedCodec("arktts");
  const Array audio = audio8Expected("arktts", "codec_audio");
  const int N = static_cast<int>(audio.size());
  const Array padded =
      tensor::pad(tensor::reshape(audio, {1, N, 1}), {{0, 0}, {0, (2048 - N % 2048) % 2048}, {0, 0}});
  expectClose((*codec->encoder)(padded), audio8Expected("arktts", "codec_latents"), "latents");
  // The reference's weights were redrawn until every nearest code wins clearly.
  const Array codes = codec->encode(audio);
  EXPECT_EQ(codes.dtype(), tensor::int32);
  EXPECT_EQ(codes.shape(), (tensor::Shape{1, 10, 4}));
  EXPECT_EQ(values(codes), values(audio8Expected("arktts", "codec_codes")));
  expectClose(codec->quantizer->decode(codes), audio8Expected("arktts", "codec_decoded_latents"),
              "decoded latents");
  const Array waveform = codec->decode(codes);
  EXPECT_EQ(waveform.shape(), (tensor::Shape{4 * 2048}));
  expectClose(waveform, audio8Expected("arktts", "codec_waveform"), "waveform");
}

TEST(Audio8Codec, PublishedSizesLoadStrictlyFromTheTrainingNames) {
  // The published widths, about 337 M weights in bfloat16 under the training names (the
  // quantizer's resampling stages without their "layers" level), written, read back and applied
  // strictly. Only the shapes are checked; the numbers are the reduced codec's test. The values
  // are cut from one pool of random draws: drawing all of them cost half a minute here.
  const Audio8Config config;
  const auto built = std::make_shared<Audio8Codec>(config);
  const Array pool =
      tensor::random::uniform(Array(-0.03f), Array(0.03f), {1 << 25}, tensor::bfloat16,
                              tensor::random::key(4));
  std::map<std::string, Array> training;
  std::int64_t count = 0;
  for (const auto& [key, value] : built->parameters()) {
    std::string name = "codec." + key;
    for (const char* stage : {"codec.quantizer.downsample.", "codec.quantizer.upsample."}) {
      if (name.rfind(stage, 0) != 0) continue;
      const std::size_t index = name.find('.', std::string(stage).size());
      if (name.compare(index, 8, ".layers.") == 0) name.erase(index, 7);
    }
    const int n = static_cast<int>(value.size());
    ASSERT_LE(n, pool.size()) << key;
    training.emplace(name, tensor::reshape(tensor::slice(pool, {0}, {n}), value.shape()));
    count += n;
  }
  EXPECT_GT(count, 330'000'000);
  EXPECT_LT(count, 345'000'000);
  const auto file = std::filesystem::temp_directory_path() /
                    ("audio8-codec-" + std::to_string(::getpid()) + ".safetensors");
  tensor::save_safetensors(file.string(), training);
  training.clear();
  std::map<std::string, Array> weights;
  for (const auto& [key, value] : audio8::sanitize(tensor::load_safetensors(file.string()).arrays))
    weights.emplace(key.substr(6), value);
  std::filesystem::remove(file);

  auto codec = std::make_shared<Audio8Codec>(config);
  codec->update(weights, tensor::nn::Verify::Strict);
  codec->train(false);
  weights.clear();
  const Array second = tensor::random::uniform({44100}, tensor::float32, tensor::random::key(5));
  const Array codes = codec->encode(second - Array(0.5f));
  EXPECT_EQ(codes.shape(), (tensor::Shape{1, 10, 22}));
  EXPECT_EQ(codec->decode(tensor::slice(codes, {0, 0, 0}, {1, 10, 5})).shape(),
            (tensor::Shape{10240}));
}

TEST(Audio8Codec, DecodingClipsCodesAndKeepsTheFirstItem) {
  auto codec = audio8LoadedCodec("arktts");
  // Item 0 holds a semantic code 5000 and a residual code −3; item 1 is never decoded.
  const Array waveform = codec->decode(audio8Expected("arktts", "codec_given_codes"));
  EXPECT_EQ(waveform.shape(), (tensor::Shape{3 * 2048}));
  expectClose(waveform, audio8Expected("arktts", "codec_given_waveform"), "waveform");
  for (float v : values(waveform)) ASSERT_LE(std::abs(v), 1.0f);
}

TEST(Audio8Codec, FrameCounts) {
  auto codec = audio8LoadedCodec("arktts");
  struct Case {
    tensor::Shape shape;
    int frames;
  } cases[] = {{{1}, 1}, {{2048}, 1}, {{2049}, 2}, {{1, 4096}, 2}, {{4096, 1}, 2}};
  for (const auto& c : cases) {
    const Array codes = codec->encode(tensor::full(c.shape, Array(0.1f)));
    EXPECT_EQ(codes.shape(), (tensor::Shape{1, 10, c.frames})) << c.shape.size();
  }
}

TEST(Audio8Codec, CausalLayerLengths) {
  struct Case {
    int kernel, stride, dilation, length, want;
  } cases[] = {{7, 1, 1, 10, 10}, {4, 2, 1, 9, 5}, {16, 8, 1, 17, 3}, {7, 1, 9, 5, 5}, {2, 2, 1, 1, 1}};
  for (const auto& c : cases) {
    Audio8CausalConv conv(2, 3, c.kernel, c.stride, c.dilation);
    EXPECT_EQ(conv.left, (c.kernel - 1) * c.dilation + 1 - c.stride);
    EXPECT_EQ(conv(tensor::ones({1, c.length, 2})).shape(1), c.want) << c.kernel << "/" << c.stride;
  }
  Audio8CausalTranspose up(3, 2, 16, 8, 8);
  EXPECT_EQ(up(tensor::ones({1, 5, 3})).shape(), (tensor::Shape{1, 40, 2}));
}

TEST(Audio8Codec, TransformerWindow) {
  // Only the values at or before a position, within the window, reach it: changing position
  // 10 moves outputs 10 ... 12 of a window-3 stage and leaves 0 ... 9 and 13 ... alone.
  Audio8CodecTransformer stage(1, 32, 2, 2, 48, 3, 16);
  stage.train(false);
  const Array x = tensor::random::normal({1, 20, 32}, tensor::float32, 0.0f, 1.0f,
                                         tensor::random::key(3));
  const Array bumped = tensor::slice_update(x, tensor::ones({1, 1, 32}), {0, 10, 0}, {1, 11, 32});
  const auto a = values(stage(x)), b = values(stage(bumped));
  for (int t = 0; t < 20; ++t) {
    bool same = true;
    for (int c = 0; c < 32; ++c) same = same && a[t * 32 + c] == b[t * 32 + c];
    EXPECT_EQ(same, t < 10 || t > 12) << t;
  }
}

}  // namespace
}  // namespace corvane
