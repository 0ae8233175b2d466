#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

Qwen3TTSTokenizerConfig Qwen3TTSTokenizerConfig::decode(const nlohmann::json& j) {
  using decoding::optional;
  const std::string path;
  decoding::expectObject(j, path);
  Qwen3TTSTokenizerConfig c;
  for (auto [key, field] : {std::pair{"encoder_config", &c.encoderConfig},
                            std::pair{"decoder_config", &c.decoderConfig}})
    if (const nlohmann::json* m = decoding::member(j, key, path)) {
      decoding::expectObject(*m, decoding::childPath(path, key));
      *field = m->dump();
    }
  c.encoderValidNumQuantizers =
      optional<int>(j, "encoder_valid_num_quantizers", path).value_or(c.encoderValidNumQuantizers);
  c.inputSampleRate = optional<int>(j, "input_sample_rate", path).value_or(c.inputSampleRate);
  c.outputSampleRate = optional<int>(j, "output_sample_rate", path).value_or(c.outputSampleRate);
  c.decodeUpsampleRate =
      optional<int>(j, "decode_upsample_rate", path).value_or(c.decodeUpsampleRate);
  c.encodeDownsampleRate =
      optional<int>(j, "encode_downsample_rate", path).value_or(c.encodeDownsampleRate);
  return c;
}

}  // namespace corvane
