#include "CorvaneCodecs/DACVAEDecoder/DACVAEConfig.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

// ---- configuration ------------------------------------------------------------------------

std::int64_t DACVAEConfig::hopLength() const {
  std::int64_t hop = 1;
  for (std::int64_t r : encoderRates) hop = dac::checkedMul(hop, r, "The hop length (product of encoder_rates)");
  return hop;
}

DACVAEConfig DACVAEConfig::decode(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  DACVAEConfig c;
  auto i64 = [&](const char* key, std::int64_t& field) {
    if (auto v = decoding::optional<std::int64_t>(json, key, "")) field = *v;
  };
  auto list = [&](const char* key, std::vector<std::int64_t>& field) {
    if (auto v = dac::optionalInt64List(json, key, "")) field = *v;
  };
  i64("encoder_dim", c.encoderDim);
  list("encoder_rates", c.encoderRates);
  i64("latent_dim", c.latentDim);
  i64("decoder_dim", c.decoderDim);
  list("decoder_rates", c.decoderRates);
  i64("n_codebooks", c.nCodebooks);
  i64("codebook_size", c.codebookSize);
  i64("codebook_dim", c.codebookDim);
  if (auto v = decoding::optional<bool>(json, "quantizer_dropout", "")) c.quantizerDropout = *v;
  i64("sample_rate", c.sampleRate);
  if (auto v = decoding::optional<float>(json, "mean", "")) c.mean = *v;
  if (auto v = decoding::optional<float>(json, "std", "")) c.std = *v;
  return c;
}

nlohmann::json DACVAEConfig::encode() const {
  return nlohmann::json{{"encoder_dim", encoderDim},     {"encoder_rates", encoderRates},
                        {"latent_dim", latentDim},       {"decoder_dim", decoderDim},
                        {"decoder_rates", decoderRates}, {"n_codebooks", nCodebooks},
                        {"codebook_size", codebookSize}, {"codebook_dim", codebookDim},
                        {"quantizer_dropout", quantizerDropout}, {"sample_rate", sampleRate},
                        {"mean", mean},                  {"std", std}};
}

void DACVAEConfig::validate() const {
  const DACVAEConfig& c = *this;
  dac::dimension(c.encoderDim, "encoder_dim");
  dac::dimension(c.latentDim, "latent_dim");
  dac::dimension(c.decoderDim, "decoder_dim");
  dac::dimension(c.codebookDim, "codebook_dim");
  dac::dimension(dac::checkedMul(c.codebookDim, 2, "codebook_dim × 2"), "codebook_dim × 2");
  dac::requirePositive(c.sampleRate, "sample_rate");
  std::int64_t width = c.encoderDim;
  for (std::int64_t r : c.encoderRates) {
    dac::dimension(r, "encoder_rates");
    dac::dimension(dac::checkedMul(r, 2, "encoder_rates kernel"), "encoder_rates kernel (2 × rate)");
    width = dac::checkedMul(width, 2, "The encoder width (encoder_dim × 2^blocks)");
  }
  dac::dimension(width, "encoder width (encoder_dim × 2^blocks)");
  dac::dimension(c.hopLength(), "hop length");
  if (c.decoderRates.size() > 4) {
    throw std::invalid_argument("decoder_rates may have at most 4 entries, got " + std::to_string(c.decoderRates.size()));
  }
  for (size_t i = 0; i < c.decoderRates.size(); ++i) {
    dac::dimension(c.decoderRates[i], "decoder_rates");
    dac::dimension(dac::checkedMul(c.decoderRates[i], 2, "decoder_rates kernel"), "decoder_rates kernel (2 × rate)");
    const std::int64_t out = c.decoderDim >> (i + 1);
    dac::requirePositive(out, "decoder_dim halved at block " + std::to_string(i));
    if (out / 3 < 2) {
      throw std::invalid_argument("decoder_dim halved at block " + std::to_string(i) +
                                  " leaves a watermark width below 2 (width / 3)");
    }
  }
}

}  // namespace corvane
