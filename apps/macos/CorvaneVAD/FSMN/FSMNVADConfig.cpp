#include "CorvaneVAD/FSMN/FSMNVADConfig.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

using decoding::childPath;

// Widths become int dimensions of arrays, and products of two of them must fit too.
constexpr std::int64_t kLargestSize = std::int64_t{1} << 20;

[[noreturn]] void refuse(const std::string& path, const char* key, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, childPath(path, key), why);
}

void checkRange(const std::string& path, const char* key, std::int64_t value, std::int64_t lowest,
                std::int64_t highest = kLargestSize) {
  if (value < lowest) {
    refuse(path, key, "must be at least " + std::to_string(lowest) + ", not " + std::to_string(value));
  }
  if (value > highest) refuse(path, key, std::to_string(value) + " is too large");
}

template <class T>
void readOptional(const nlohmann::json& document, const char* key, T& field) {
  if (auto value = decoding::optional<T>(document, key, "")) field = *value;
}

}  // namespace

FSMNVADEncoderConfig FSMNVADEncoderConfig::decode(const nlohmann::json& object, const std::string& path) {
  using decoding::required;
  FSMNVADEncoderConfig c;
  c.inputDim = required<std::int64_t>(object, "input_dim", path);
  c.inputAffineDim = required<std::int64_t>(object, "input_affine_dim", path);
  c.fsmnLayers = required<std::int64_t>(object, "fsmn_layers", path);
  c.linearDim = required<std::int64_t>(object, "linear_dim", path);
  c.projDim = required<std::int64_t>(object, "proj_dim", path);
  c.lorder = required<std::int64_t>(object, "lorder", path);
  c.rorder = required<std::int64_t>(object, "rorder", path);
  c.lstride = required<std::int64_t>(object, "lstride", path);
  c.rstride = required<std::int64_t>(object, "rstride", path);
  c.outputAffineDim = required<std::int64_t>(object, "output_affine_dim", path);
  c.outputDim = required<std::int64_t>(object, "output_dim", path);
  checkRange(path, "input_dim", c.inputDim, 1);
  checkRange(path, "input_affine_dim", c.inputAffineDim, 1);
  checkRange(path, "fsmn_layers", c.fsmnLayers, 0, 1024);
  checkRange(path, "linear_dim", c.linearDim, 1);
  checkRange(path, "proj_dim", c.projDim, 1);
  checkRange(path, "lorder", c.lorder, 1, 4096);
  checkRange(path, "lstride", c.lstride, 1, 4096);
  checkRange(path, "output_affine_dim", c.outputAffineDim, 1);
  checkRange(path, "output_dim", c.outputDim, 1);
  return c;
}

nlohmann::ordered_json FSMNVADEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["input_dim"] = inputDim;
  j["input_affine_dim"] = inputAffineDim;
  j["fsmn_layers"] = fsmnLayers;
  j["linear_dim"] = linearDim;
  j["proj_dim"] = projDim;
  j["lorder"] = lorder;
  j["rorder"] = rorder;
  j["lstride"] = lstride;
  j["rstride"] = rstride;
  j["output_affine_dim"] = outputAffineDim;
  j["output_dim"] = outputDim;
  return j;
}

FSMNVADConfig FSMNVADConfig::decode(const nlohmann::json& document) {
  decoding::expectObject(document, "");
  FSMNVADConfig c;
  readOptional(document, "model_type", c.modelType);
  readOptional(document, "architecture", c.architecture);
  if (const auto* encoder = decoding::member(document, "encoder", "")) {
    c.encoder = FSMNVADEncoderConfig::decode(*encoder, "encoder");
  }
  readOptional(document, "sample_rate", c.sampleRate);
  readOptional(document, "n_mels", c.nMels);
  readOptional(document, "frame_length", c.frameLength);
  readOptional(document, "frame_shift", c.frameShift);
  readOptional(document, "lfr_m", c.lfrM);
  readOptional(document, "lfr_n", c.lfrN);
  readOptional(document, "max_end_silence_time", c.maxEndSilenceTime);
  readOptional(document, "max_start_silence_time", c.maxStartSilenceTime);
  readOptional(document, "window_size_ms", c.windowSizeMs);
  readOptional(document, "sil_to_speech_time_thres", c.silToSpeechTimeThres);
  readOptional(document, "speech_to_sil_time_thres", c.speechToSilTimeThres);
  readOptional(document, "speech_noise_thres", c.speechNoiseThres);
  if (const auto* ids = decoding::member(document, "sil_pdf_ids", "")) {
    if (!ids->is_array()) {
      throw DecodingError(DecodingError::Kind::typeMismatch, "sil_pdf_ids",
                          std::string("expected an array, found ") + ids->type_name());
    }
    c.silPdfIds.clear();
    for (size_t i = 0; i < ids->size(); ++i) {
      std::int64_t id = 0;
      decoding::decode((*ids)[i], childPath("sil_pdf_ids", i), id);
      if (id < 0) refuse("sil_pdf_ids", std::to_string(i).c_str(), "a silence id must not be negative");
      c.silPdfIds.push_back(id);
    }
  }
  readOptional(document, "frame_in_ms", c.frameInMs);

  checkRange("", "sample_rate", c.sampleRate, 1, 1 << 20);
  checkRange("", "n_mels", c.nMels, 1, 4096);
  checkRange("", "frame_length", c.frameLength, 1, 1000);
  checkRange("", "frame_shift", c.frameShift, 1, 1000);
  if (c.sampleRate * c.frameLength / 1000 < 1) refuse("", "frame_length", "is shorter than one sample");
  if (c.sampleRate * c.frameShift / 1000 < 1) refuse("", "frame_shift", "is shorter than one sample");
  checkRange("", "lfr_m", c.lfrM, 1, 64);
  checkRange("", "lfr_n", c.lfrN, 1, 64);
  checkRange("", "frame_in_ms", c.frameInMs, 1, 60000);
  checkRange("", "window_size_ms", c.windowSizeMs, 0, 600000);
  checkRange("", "sil_to_speech_time_thres", c.silToSpeechTimeThres, 0, 600000);
  checkRange("", "speech_to_sil_time_thres", c.speechToSilTimeThres, 0, 600000);
  checkRange("", "max_end_silence_time", c.maxEndSilenceTime, 0, 600000);
  if (c.frameInMs * c.sampleRate / 1000 < 1) refuse("", "frame_in_ms", "is shorter than one sample");
  return c;
}

nlohmann::ordered_json FSMNVADConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["architecture"] = architecture;
  j["encoder"] = encoder.encode();
  j["sample_rate"] = sampleRate;
  j["n_mels"] = nMels;
  j["frame_length"] = frameLength;
  j["frame_shift"] = frameShift;
  j["lfr_m"] = lfrM;
  j["lfr_n"] = lfrN;
  j["max_end_silence_time"] = maxEndSilenceTime;
  j["max_start_silence_time"] = maxStartSilenceTime;
  j["window_size_ms"] = windowSizeMs;
  j["sil_to_speech_time_thres"] = silToSpeechTimeThres;
  j["speech_to_sil_time_thres"] = speechToSilTimeThres;
  j["speech_noise_thres"] = speechNoiseThres;
  j["sil_pdf_ids"] = silPdfIds;
  j["frame_in_ms"] = frameInMs;
  return j;
}

CMVNJSON CMVNJSON::decode(const nlohmann::json& document) {
  return {decoding::required<std::vector<float>>(document, "shift", ""),
          decoding::required<std::vector<float>>(document, "scale", "")};
}

namespace {

std::optional<std::vector<float>> bracketedVector(std::string_view text, std::string_view tag) {
  const size_t at = text.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t open = text.find('[', at + tag.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(open + 1, close - open - 1);
  std::vector<float> values;
  size_t i = 0;
  const auto separator = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (i < body.size()) {
    while (i < body.size() && separator(body[i])) ++i;
    size_t end = i;
    while (end < body.size() && !separator(body[end])) ++end;
    if (end > i) {
      float value = 0;
      const auto [ptr, ec] = std::from_chars(body.data() + i, body.data() + end, value);
      if (ec == std::errc() && ptr == body.data() + end) values.push_back(value);
    }
    i = end;
  }
  return values;
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> parseKaldiCMVN(std::string_view text) {
  auto shift = bracketedVector(text, "<AddShift>");
  auto scale = bracketedVector(text, "<Rescale>");
  if (!shift || !scale) throw FSMNVADError(1, "Could not parse Kaldi CMVN data");
  return {std::move(*shift), std::move(*scale)};
}

}  // namespace corvane
