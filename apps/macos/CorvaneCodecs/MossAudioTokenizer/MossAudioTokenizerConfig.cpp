// The MOSS configuration and its loose option readers, apart from the modules so that the fuzz
// target can build them alone.

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace corvane {

using Error = MossAudioTokenizerError;

namespace {

const nlohmann::json* find(const std::string& key, const MossKwargs& kwargs) {
  auto it = kwargs.find(key);
  return it == kwargs.end() ? nullptr : &it->second.rawValue;
}

[[noreturn]] void beyond64Bits(const std::string& key) {
  throw Error::invalidInput("Invalid MOSS audio tokenizer config: " + key + " is beyond 64 bits");
}

std::optional<float> parseFloat(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

MossKwargs toKwargs(const nlohmann::json& object) {
  MossKwargs out;
  for (const auto& [k, v] : object.items()) out.emplace(k, SendableValue(v));
  return out;
}

std::vector<MossKwargs> stageList(const nlohmann::json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_array()) return {};
  std::vector<MossKwargs> out;
  for (const auto& entry : *it) {
    if (!entry.is_object()) return {};
    out.push_back(toKwargs(entry));
  }
  return out;
}

}  // namespace

int64_t kwargInt(const std::string& key, int64_t fallback, const MossKwargs& kwargs) {
  const nlohmann::json* v = find(key, kwargs);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) beyond64Bits(key);
    return v->get<int64_t>();
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; anything at or past it (or not a number) does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) beyond64Bits(key);
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    const std::string s = v->get<std::string>();
    size_t at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (at == s.size() || !std::all_of(s.begin() + at, s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) beyond64Bits(key);
    return parsed;
  }
  return fallback;
}

float kwargFloat(const std::string& key, float fallback, const MossKwargs& kwargs) {
  return kwargOptionalFloat(key, kwargs).value_or(fallback);
}

std::optional<float> kwargOptionalFloat(const std::string& key, const MossKwargs& kwargs) {
  const nlohmann::json* v = find(key, kwargs);
  if (!v) return std::nullopt;
  if (v->is_number()) return static_cast<float>(v->get<double>());
  if (v->is_string()) return parseFloat(v->get<std::string>());
  return std::nullopt;
}

bool kwargBool(const std::string& key, bool fallback, const MossKwargs& kwargs) {
  const nlohmann::json* v = find(key, kwargs);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true" || s == "1" || s == "yes";
  }
  return fallback;
}

std::string kwargString(const std::string& key, const std::string& fallback, const MossKwargs& kwargs) {
  const nlohmann::json* v = find(key, kwargs);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

MossAudioTokenizerConfig MossAudioTokenizerConfig::fromDictionary(const nlohmann::json& root) {
  MossAudioTokenizerConfig c;
  if (!root.is_object()) return c;
  c.encoderKwargs = stageList(root, "encoder_kwargs");
  c.decoderKwargs = stageList(root, "decoder_kwargs");
  if (auto q = root.find("quantizer_kwargs"); q != root.end() && q->is_object()) c.quantizerKwargs = toKwargs(*q);
  const MossKwargs top = toKwargs(root);
  c.sampleRate = kwargInt("sample_rate", kwargInt("sampling_rate", 48000, top), top);
  c.samplingRate = kwargInt("sampling_rate", kwargInt("sample_rate", 48000, top), top);
  c.downsampleRate = kwargInt("downsample_rate", 3840, top);
  c.causalTransformerContextDuration = kwargFloat("causal_transformer_context_duration", 10.0f, top);
  c.numberChannels = kwargInt("number_channels", 1, top);
  c.enableChannelInterleave = kwargBool("enable_channel_interleave", true, top);
  c.quantizerType = kwargString("quantizer_type", "rlfq", top);
  return c;
}

MossAudioTokenizerConfig MossAudioTokenizerConfig::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read", file,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json root = nlohmann::json::parse(text.str());
  if (!root.is_object()) throw Error::invalidInput("Invalid MOSS audio tokenizer config.");
  return fromDictionary(root);
}

}  // namespace corvane
