#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

using decoding::optionalSize;
using decoding::rejectValue;

namespace {

constexpr int64_t kElementLimit = int64_t{1} << 28;  // one weight matrix, 1 GB in float32
constexpr int64_t kWidthLimit = 16384;
constexpr int64_t kLayerLimit = 256;
constexpr int64_t kVocabularyLimit = int64_t{1} << 20;

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& field) {
  if (auto v = decoding::optional<T>(o, key, path)) field = *v;
}

}  // namespace

SenseVoiceFrontendConfig SenseVoiceFrontendConfig::decode(const nlohmann::json& o,
                                                          const std::string& path) {
  decoding::expectObject(o, path);
  SenseVoiceFrontendConfig c;
  c.fs = optionalSize(o, "fs", path, c.fs, 384000);
  read(o, "window", path, c.window);
  c.nMels = optionalSize(o, "n_mels", path, c.nMels, 1024);
  // At most a second per frame: the filterbank matrix stays below the element limit.
  c.frameLength = optionalSize(o, "frame_length", path, c.frameLength, 1000);
  c.frameShift = optionalSize(o, "frame_shift", path, c.frameShift, 1000);
  c.lfrM = optionalSize(o, "lfr_m", path, c.lfrM, 64);
  c.lfrN = optionalSize(o, "lfr_n", path, c.lfrN, 64);
  return c;
}

nlohmann::ordered_json SenseVoiceFrontendConfig::encode() const {
  nlohmann::ordered_json j;
  j["fs"] = fs;
  j["window"] = window;
  j["n_mels"] = nMels;
  j["frame_length"] = frameLength;
  j["frame_shift"] = frameShift;
  j["lfr_m"] = lfrM;
  j["lfr_n"] = lfrN;
  return j;
}

int64_t SenseVoiceEncoderConfig::leftPadding() const {
  return (kernelSize - 1) / 2 + (sanmShift > 0 ? sanmShift : 0);
}

int64_t SenseVoiceEncoderConfig::rightPadding() const {
  return kernelSize - 1 - leftPadding();
}

SenseVoiceEncoderConfig SenseVoiceEncoderConfig::decode(const nlohmann::json& o,
                                                        const std::string& path) {
  decoding::expectObject(o, path);
  SenseVoiceEncoderConfig c;
  c.outputSize = optionalSize(o, "output_size", path, c.outputSize, kWidthLimit);
  c.attentionHeads = optionalSize(o, "attention_heads", path, c.attentionHeads, kWidthLimit);
  c.linearUnits = optionalSize(o, "linear_units", path, c.linearUnits, 4 * kWidthLimit);
  c.numBlocks = optionalSize(o, "num_blocks", path, c.numBlocks, kLayerLimit);
  read(o, "tp_blocks", path, c.tpBlocks);
  read(o, "dropout_rate", path, c.dropoutRate);
  read(o, "positional_dropout_rate", path, c.positionalDropoutRate);
  read(o, "attention_dropout_rate", path, c.attentionDropoutRate);
  c.kernelSize = optionalSize(o, "kernel_size", path, c.kernelSize, 1023);
  if (decoding::member(o, "sanm_shift", path))
    read(o, "sanm_shift", path, c.sanmShift);
  else
    read(o, "sanm_shfit", path, c.sanmShift);
  read(o, "normalize_before", path, c.normalizeBefore);
  if (c.outputSize % c.attentionHeads != 0)
    rejectValue(path, "attention_heads", "Expected a divisor of output_size");
  if (c.tpBlocks < 0 || c.tpBlocks > kLayerLimit)
    rejectValue(path, "tp_blocks", "Expected 0 to " + std::to_string(kLayerLimit) + " layers");
  const char* shiftKey = decoding::member(o, "sanm_shift", path) ? "sanm_shift" : "sanm_shfit";
  if (c.sanmShift > c.kernelSize || c.rightPadding() < 0)
    rejectValue(path, shiftKey, "The FSMN window would reach past its kernel");
  if (c.linearUnits * c.outputSize > kElementLimit)
    rejectValue(path, "linear_units", "The feed-forward layers would be too large");
  return c;
}

nlohmann::ordered_json SenseVoiceEncoderConfig::encode() const {
  nlohmann::ordered_json j;
  j["output_size"] = outputSize;
  j["attention_heads"] = attentionHeads;
  j["linear_units"] = linearUnits;
  j["num_blocks"] = numBlocks;
  j["tp_blocks"] = tpBlocks;
  j["dropout_rate"] = dropoutRate;
  j["positional_dropout_rate"] = positionalDropoutRate;
  j["attention_dropout_rate"] = attentionDropoutRate;
  j["kernel_size"] = kernelSize;
  j["sanm_shift"] = sanmShift;
  j["normalize_before"] = normalizeBefore;
  return j;
}

SenseVoiceConfig SenseVoiceConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  SenseVoiceConfig c;
  read(o, "model_type", "", c.modelType);
  c.vocabSize = optionalSize(o, "vocab_size", "", c.vocabSize, kVocabularyLimit);
  c.inputSize = optionalSize(o, "input_size", "", c.inputSize, kWidthLimit);
  if (const nlohmann::json* e = decoding::member(o, "encoder_conf", ""))
    c.encoderConf = SenseVoiceEncoderConfig::decode(*e, "encoder_conf");
  if (const nlohmann::json* f = decoding::member(o, "frontend_conf", ""))
    c.frontendConf = SenseVoiceFrontendConfig::decode(*f, "frontend_conf");
  c.cmvnMeans = decoding::optional<std::vector<float>>(o, "cmvn_means", "");
  c.cmvnIstd = decoding::optional<std::vector<float>>(o, "cmvn_istd", "");
  const int64_t d = c.encoderConf.outputSize;
  if (3 * d * c.inputSize > kElementLimit)
    rejectValue("", "input_size", "The input projection would be too large");
  if (c.vocabSize * d > kElementLimit)
    rejectValue("", "vocab_size", "The CTC head would be too large");
  return c;
}

nlohmann::ordered_json SenseVoiceConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["input_size"] = inputSize;
  j["encoder_conf"] = encoderConf.encode();
  j["frontend_conf"] = frontendConf.encode();
  if (cmvnMeans) j["cmvn_means"] = *cmvnMeans;
  if (cmvnIstd) j["cmvn_istd"] = *cmvnIstd;
  return j;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A whole piece as a float, locale-free; one "+" allowed in front as in "+1.5".
std::optional<float> number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Out of float range is no number the statistics can use.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<float> parseSenseVoiceCMVNStats(std::string_view text, std::string_view pattern) {
  auto regex = kestro::Regex::create(pattern, kestro::Regex::kDotAll);
  if (!regex) throw std::invalid_argument("[parseSenseVoiceCMVNStats] " + regex.error().message());
  // The lazy sections rescan the rest of the text from every tag: a bound keeps a hostile file
  // from holding the loader (one step is about a millisecond).
  regex->setTimeLimit(2000);
  const auto match = regex->firstMatch(text);
  if (!match || match->groups.size() < 2 || !match->groups[1].matched)
    throw SenseVoiceAudioError("Failed to parse CMVN stats with pattern: " + std::string(pattern));
  const std::string_view list = match->text(text, 1);
  std::vector<float> values;
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && isSpace(list[at])) ++at;
    size_t end = at;
    while (end < list.size() && !isSpace(list[end])) ++end;
    if (end > at)
      if (auto v = number(list.substr(at, end - at))) values.push_back(*v);
    at = end;
  }
  return values;
}

std::pair<std::vector<float>, std::vector<float>> parseSenseVoiceCMVN(std::string_view text) {
  static constexpr std::string_view kShift = R"(<AddShift>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])";
  static constexpr std::string_view kScale = R"(<Rescale>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])";
  auto shift = parseSenseVoiceCMVNStats(text, kShift);
  auto scale = parseSenseVoiceCMVNStats(text, kScale);
  return {std::move(shift), std::move(scale)};
}

std::pair<std::vector<float>, std::vector<float>> loadSenseVoiceCMVN(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error("Cannot read the CMVN statistics", file,
                                            std::make_error_code(std::errc::io_error));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (!utf8::isValid(text))
    throw std::filesystem::filesystem_error("The CMVN statistics are not UTF-8 text", file,
                                            std::make_error_code(std::errc::illegal_byte_sequence));
  return parseSenseVoiceCMVN(text);
}

}  // namespace corvane
