#pragma once

// The reduced Audio8 folders the plain-torch reference writes, and their expected outputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "CorvaneTTS/Audio8/Audio8Backbone.h"
#include "CorvaneTTS/Audio8/Audio8Codec.h"
#include "CorvaneTTS/Audio8/Audio8Weights.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/Tensor.h"

namespace corvane::testing {

inline std::filesystem::path audio8Reference() {
  static const std::filesystem::path dir = generatedFixtures("audio8_reference");
  return dir;
}

inline tensor::Array audio8Expected(const std::string& variant, const std::string& key) {
  static std::map<std::string, std::map<std::string, tensor::Array>> cache;
  auto& arrays = cache[variant];
  if (arrays.empty())
    arrays = tensor::load_safetensors((audio8Reference() / variant / "expected.safetensors").string())
                 .arrays;
  const auto it = arrays.find(key);
  if (it == arrays.end()) throw std::runtime_error("no expected " + variant + "/" + key);
  return it->second;
}

inline Audio8Config audio8VariantConfig(const std::string& variant) {
  return Audio8Config::decode(
      std::string_view(readFile(audio8Reference() / variant / "config.json")));
}

/// The variant's backbone with its checkpoint weights (the "model." part), loaded strictly.
inline std::shared_ptr<Audio8Backbone> audio8LoadedBackbone(const std::string& variant) {
  const Audio8Config config = audio8VariantConfig(variant);
  config.validate();
  auto backbone = std::make_shared<Audio8Backbone>(config);
  const auto raw =
      tensor::load_safetensors((audio8Reference() / variant / "model.safetensors").string()).arrays;
  std::map<std::string, tensor::Array> weights;
  for (const auto& [key, value] : audio8::sanitize(raw))
    if (key.rfind("model.", 0) == 0) weights.emplace(key.substr(6), value);
  backbone->update(weights, tensor::nn::Verify::Strict);
  backbone->train(false);
  return backbone;
}

/// The reference's reduced codec widths (published strides, short windows).
inline Audio8CodecSizes audio8ReducedCodecSizes() {
  Audio8CodecSizes s;
  s.encoderChannels = 4;
  s.encoderTransformerLayers = 1;
  s.encoderWindow = 8;
  s.headDim = 16;
  s.decoderChannels = 96;
  s.preLayers = 1;
  s.preHeads = 4;
  s.preKVHeads = 4;
  s.preHidden = 96;
  s.quantizerWindow = 3;
  return s;
}

/// The variant's reduced codec from its "codec.safetensors" (training names), loaded strictly.
inline std::shared_ptr<Audio8Codec> audio8LoadedCodec(const std::string& variant) {
  auto codec =
      std::make_shared<Audio8Codec>(audio8VariantConfig(variant), audio8ReducedCodecSizes());
  const auto raw =
      tensor::load_safetensors((audio8Reference() / variant / "codec.safetensors").string()).arrays;
  std::map<std::string, tensor::Array> weights;
  for (const auto& [key, value] : audio8::sanitize(raw))
    if (key.rfind("codec.", 0) == 0) weights.emplace(key.substr(6), value);
  codec->update(weights, tensor::nn::Verify::Strict);
  codec->train(false);
  return codec;
}

}  // namespace corvane::testing
