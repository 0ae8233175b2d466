#include "CorvaneTTS/Spark/SparkConfiguration.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using decoding::childPath;
using decoding::optional;
using decoding::required;
using nlohmann::json;
using nlohmann::ordered_json;

BiCodecConfiguration::VocosBackbone decodeBackbone(const json& o, const std::string& path) {
  decoding::expectObject(o, path);
  BiCodecConfiguration::VocosBackbone b;
  b.inputChannels = required<int>(o, "input_channels", path);
  b.vocosDim = required<int>(o, "vocos_dim", path);
  b.vocosIntermediateDim = required<int>(o, "vocos_intermediate_dim", path);
  b.vocosNumLayers = required<int>(o, "vocos_num_layers", path);
  b.outChannels = required<int>(o, "out_channels", path);
  b.conditionDim = optional<int>(o, "condition_dim", path);
  b.sampleRatios = optional<std::vector<int>>(o, "sample_ratios", path);
  b.useTanhAtFinal = optional<bool>(o, "use_tanh_at_final", path);
  return b;
}

ordered_json encodeBackbone(const BiCodecConfiguration::VocosBackbone& b) {
  ordered_json o;
  o["input_channels"] = b.inputChannels;
  o["vocos_dim"] = b.vocosDim;
  o["vocos_intermediate_dim"] = b.vocosIntermediateDim;
  o["vocos_num_layers"] = b.vocosNumLayers;
  o["out_channels"] = b.outChannels;
  if (b.conditionDim) o["condition_dim"] = *b.conditionDim;
  if (b.sampleRatios) o["sample_ratios"] = *b.sampleRatios;
  if (b.useTanhAtFinal) o["use_tanh_at_final"] = *b.useTanhAtFinal;
  return o;
}

}  // namespace

BiCodecConfiguration BiCodecConfiguration::decode(const json& o) {
  const std::string root;
  decoding::expectObject(o, root);
  BiCodecConfiguration c;
  {
    const std::string p = childPath(root, "mel_params");
    const json& m = decoding::requiredObject(o, "mel_params", root);
    c.melParams.sampleRate = required<int>(m, "sample_rate", p);
  }
  if (const json* e = decoding::member(o, "encoder", root))
    c.encoder = decodeBackbone(*e, childPath(root, "encoder"));
  {
    const std::string p = childPath(root, "decoder");
    const json& d = decoding::requiredObject(o, "decoder", root);
    c.decoder.inputChannel = required<int>(d, "input_channel", p);
    c.decoder.channels = required<int>(d, "channels", p);
    c.decoder.rates = required<std::vector<int>>(d, "rates", p);
    c.decoder.kernelSizes = required<std::vector<int>>(d, "kernel_sizes", p);
  }
  {
    const std::string p = childPath(root, "quantizer");
    const json& q = decoding::requiredObject(o, "quantizer", root);
    c.quantizer.inputDim = required<int>(q, "input_dim", p);
    c.quantizer.codebookSize = required<int>(q, "codebook_size", p);
    c.quantizer.codebookDim = required<int>(q, "codebook_dim", p);
  }
  {
    const std::string p = childPath(root, "speaker_encoder");
    const json& s = decoding::requiredObject(o, "speaker_encoder", root);
    c.speakerEncoder.inputDim = optional<int>(s, "input_dim", p);
    c.speakerEncoder.outDim = required<int>(s, "out_dim", p);
    c.speakerEncoder.latentDim = required<int>(s, "latent_dim", p);
    c.speakerEncoder.tokenNum = required<int>(s, "token_num", p);
    c.speakerEncoder.fsqLevels = required<std::vector<int>>(s, "fsq_levels", p);
  }
  c.prenet = decodeBackbone(decoding::requiredObject(o, "prenet", root), childPath(root, "prenet"));
  return c;
}

ordered_json BiCodecConfiguration::encode() const {
  ordered_json o;
  o["mel_params"]["sample_rate"] = melParams.sampleRate;
  if (encoder) o["encoder"] = encodeBackbone(*encoder);
  o["decoder"]["input_channel"] = decoder.inputChannel;
  o["decoder"]["channels"] = decoder.channels;
  o["decoder"]["rates"] = decoder.rates;
  o["decoder"]["kernel_sizes"] = decoder.kernelSizes;
  o["quantizer"]["input_dim"] = quantizer.inputDim;
  o["quantizer"]["codebook_size"] = quantizer.codebookSize;
  o["quantizer"]["codebook_dim"] = quantizer.codebookDim;
  auto& s = o["speaker_encoder"];
  if (speakerEncoder.inputDim) s["input_dim"] = *speakerEncoder.inputDim;
  s["out_dim"] = speakerEncoder.outDim;
  s["latent_dim"] = speakerEncoder.latentDim;
  s["token_num"] = speakerEncoder.tokenNum;
  s["fsq_levels"] = speakerEncoder.fsqLevels;
  o["prenet"] = encodeBackbone(prenet);
  return o;
}

const char* BiCodecConfiguration::builtInDocument() {
  return R"({
  "mel_params": {"sample_rate": 16000},
  "decoder": {"input_channel": 1024, "channels": 1536, "rates": [8, 5, 4, 2],
              "kernel_sizes": [16, 11, 8, 4]},
  "quantizer": {"input_dim": 1024, "codebook_size": 8192, "codebook_dim": 8},
  "speaker_encoder": {"out_dim": 1024, "latent_dim": 128, "token_num": 32,
                      "fsq_levels": [4, 4, 4, 4, 4, 4]},
  "prenet": {"input_channels": 1024, "vocos_dim": 384, "vocos_intermediate_dim": 2048,
             "vocos_num_layers": 12, "out_channels": 1024, "condition_dim": 1024,
             "sample_ratios": [1, 1], "use_tanh_at_final": false}
})";
}

BiCodecConfiguration BiCodecConfiguration::builtIn() {
  return decode(json::parse(builtInDocument()));
}

int SparkWav2Vec2Sizes::minimumSamples() const {
  // Each layer needs (1 - 1) * stride + kernel inputs for one output, working back to the signal.
  int n = 1;
  for (auto it = convLayers.rbegin(); it != convLayers.rend(); ++it)
    n = (n - 1) * it->stride + it->kernel;
  return n;
}

}  // namespace corvane
