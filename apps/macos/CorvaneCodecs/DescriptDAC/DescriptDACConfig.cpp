#include "CorvaneCodecs/DescriptDAC/DescriptDACConfig.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {
// Each rate as a dimension, with room for its kernel of twice the rate.
void checkRates(const std::vector<std::int64_t>& values, const std::string& field) {
  for (std::int64_t v : values) {
    dac::dimension(v, field);
    dac::dimension(dac::checkedMul(v, 2, field + " kernel"), field + " kernel (2 × rate)");
  }
}
}  // namespace

// ---- configuration ------------------------------------------------------------------------

namespace {

std::int64_t eitherInt(const nlohmann::json& json, const char* primary, const char* published) {
  if (auto v = decoding::optional<std::int64_t>(json, primary, "")) return *v;
  return decoding::required<std::int64_t>(json, published, "");
}

std::vector<std::int64_t> eitherList(const nlohmann::json& json, const char* primary, const char* published) {
  if (auto v = dac::optionalInt64List(json, primary, "")) return *v;
  if (auto v = dac::optionalInt64List(json, published, "")) return *v;
  const bool present = json.contains(published);
  throw DecodingError(present ? DecodingError::Kind::valueNotFound : DecodingError::Kind::keyNotFound, published,
                      std::string("Missing key \"") + published + "\"");
}

}  // namespace

DescriptDACConfig DescriptDACConfig::decode(const nlohmann::json& json) {
  decoding::expectObject(json, "");
  DescriptDACConfig c;
  c.encoderDim = eitherInt(json, "encoder_dim", "encoder_hidden_size");
  c.encoderRates = eitherList(json, "encoder_rates", "downsampling_ratios");
  c.latentDim = decoding::optional<std::int64_t>(json, "latent_dim", "");
  if (!c.latentDim) c.latentDim = decoding::optional<std::int64_t>(json, "hidden_size", "");
  c.decoderDim = eitherInt(json, "decoder_dim", "decoder_hidden_size");
  c.decoderRates = eitherList(json, "decoder_rates", "upsampling_ratios");
  c.sampleRate = eitherInt(json, "sample_rate", "sampling_rate");
  c.nCodebooks = decoding::required<std::int64_t>(json, "n_codebooks", "");
  c.codebookSize = decoding::required<std::int64_t>(json, "codebook_size", "");
  c.codebookDim = decoding::required<std::int64_t>(json, "codebook_dim", "");
  return c;
}

nlohmann::json DescriptDACConfig::encode() const {
  nlohmann::ordered_json j;
  j["encoder_dim"] = encoderDim;
  j["encoder_rates"] = encoderRates;
  if (latentDim) j["latent_dim"] = *latentDim;
  j["decoder_dim"] = decoderDim;
  j["decoder_rates"] = decoderRates;
  j["n_codebooks"] = nCodebooks;
  j["codebook_size"] = codebookSize;
  j["codebook_dim"] = codebookDim;
  j["sample_rate"] = sampleRate;
  return nlohmann::json::parse(j.dump());
}

std::int64_t DescriptDACConfig::latentChannels() const {
  const DescriptDACConfig& c = *this;
  if (c.latentDim) return *c.latentDim;
  std::int64_t width = c.encoderDim;
  for (size_t i = 0; i < c.encoderRates.size(); ++i) width = dac::checkedMul(width, 2, "The latent width");
  return width;
}

void DescriptDACConfig::validate() const {
  const DescriptDACConfig& c = *this;
  dac::dimension(c.encoderDim, "encoder_dim");
  checkRates(c.encoderRates, "encoder_rates");
  std::int64_t width = c.encoderDim;
  for (size_t i = 0; i < c.encoderRates.size(); ++i) width = dac::checkedMul(width, 2, "The encoder width");
  dac::dimension(width, "encoder width (encoder_dim × 2^rates)");
  dac::dimension(latentChannels(), "latent_dim");
  dac::dimension(c.decoderDim, "decoder_dim");
  checkRates(c.decoderRates, "decoder_rates");
  if (c.decoderRates.size() >= 31 || (c.decoderDim >> c.decoderRates.size()) < 1) {
    throw std::invalid_argument("decoder_dim halved once per decoder rate leaves no channel");
  }
  dac::dimension(c.nCodebooks, "n_codebooks");
  dac::dimension(c.codebookSize, "codebook_size");
  dac::dimension(c.codebookDim, "codebook_dim");
  dac::requirePositive(c.sampleRate, "sample_rate");
  std::int64_t hop = 1;
  for (std::int64_t r : c.encoderRates) hop = dac::checkedMul(hop, r, "The hop length (product of encoder_rates)");
  dac::dimension(hop, "hop length");
}

}  // namespace corvane
