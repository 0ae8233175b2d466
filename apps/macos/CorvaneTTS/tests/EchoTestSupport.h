#pragma once

// Fixtures of the Echo tests: the voice folders, the tiny codec and the expected outputs that
// tests/data/echo_reference.py writes, and loading and comparison helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "CorvaneTTS/Echo/EchoTTSModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path echoReference() {
  static const std::filesystem::path dir = generatedFixtures("echo_reference");
  return dir;
}

/// The elements of `a` as float32, in row-major order.
inline std::vector<float> values(const tensor::Array& a) {
  const tensor::Array c = tensor::contiguous(a.astype(tensor::Dtype::Float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

inline tensor::Array echoWant(const std::string& key) {
  return expectedArray(echoReference(), key);
}

/// Float32 agreement within 1e-4 of the reference's largest magnitude.
inline void expectClose(const tensor::Array& got, const tensor::Array& want,
                        const std::string& what, double relative = 1e-4) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.shape(), want.shape());
  const tensor::Array g = tensor::contiguous(got.astype(tensor::Dtype::Float32));
  const tensor::Array w = tensor::contiguous(want.astype(tensor::Dtype::Float32));
  const float* gp = g.data<float>();
  const float* wp = w.data<float>();
  double peak = 0, worst = 0;
  for (int64_t i = 0; i < w.size(); ++i)
    peak = std::max(peak, std::abs(static_cast<double>(wp[i])));
  for (int64_t i = 0; i < w.size(); ++i) {
    ASSERT_TRUE(std::isfinite(gp[i])) << "at " << i;
    worst = std::max(worst, std::abs(static_cast<double>(gp[i]) - wp[i]));
  }
  EXPECT_LE(worst, relative * std::max(peak, 1e-6)) << "peak " << peak;
}

/// A Hub cache of this process that holds the codec's snapshot, so no request leaves the
/// machine; HF_HUB_CACHE names it for the loaders that take the default cache.
inline HubCache echoCodecCache() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("echo-hub-" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy(echoReference() / "hub", d, fs::copy_options::recursive);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("echo-hub-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  setenv("HF_HUB_CACHE", dir.c_str(), 1);
  HubCache cache;
  cache.directory = dir;
  cache.endpoint = "http://127.0.0.1:9";
  return cache;
}

inline std::shared_ptr<EchoTTSModel> loadEcho(const std::string& name) {
  return runBlocking(EchoTTSModel::fromModelDirectory(echoReference() / name, echoCodecCache()));
}

/// The reference's noise, handed out in order.
inline EchoNoiseSource echoNoise(std::vector<tensor::Array> arrays) {
  auto queue = std::make_shared<std::vector<tensor::Array>>(std::move(arrays));
  auto next = std::make_shared<size_t>(0);
  return [queue, next](const tensor::Shape& shape) {
    const tensor::Array a = queue->at((*next)++ % queue->size());
    if (a.shape() != shape) throw std::runtime_error("noise of another shape asked for");
    return a;
  };
}

/// Mono samples D = 4 channels per frame of F samples: channel c of frame f is c + 1 times the
/// frame's mean; decoding spreads each channel sum over the frame. Counts its calls.
class LinearFakeCodec : public EchoTTSAudioCodec {
 public:
  explicit LinearFakeCodec(int samplesPerFrame, int channels = 4)
      : F(samplesPerFrame), D(channels) {}
  tensor::Array encodeZQ(const tensor::Array& audio) override {
    ++encodes;
    lastEncodeLength = audio.shape(2);
    const int frames = audio.shape(2) / F;
    const tensor::Array m = tensor::mean(audio.reshape({1, frames, F}), -1);  // [1, frames]
    const tensor::Array gains =
        tensor::arange(1.0, D + 1.0, 1.0, tensor::Dtype::Float32).reshape({1, D, 1});
    return gains * tensor::expand_dims(m, 1);
  }
  tensor::Array decodeZQ(const tensor::Array& latent) override {
    ++decodes;
    if (onDecode) onDecode();
    const int B = latent.shape(0), T = latent.shape(2);
    const tensor::Array s = tensor::sum(latent, 1, true);  // [B, 1, T]
    return tensor::broadcast_to(tensor::expand_dims(s, -1), {B, 1, T, F}).reshape({B, 1, T * F});
  }
  int latentDim() const override { return D; }

  int F, D;
  int encodes = 0, decodes = 0, lastEncodeLength = 0;
  std::function<void()> onDecode;
};

/// What a generation stream delivered: its event kinds, its last audio and information, and the
/// message of the error it ended with.
}  // namespace corvane::testing
