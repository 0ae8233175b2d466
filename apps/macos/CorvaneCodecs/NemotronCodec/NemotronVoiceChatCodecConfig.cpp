#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"

#include <fstream>
#include <limits>
#include <sstream>

#include "Platform/Foundation/Json.h"

namespace corvane {

using Error = NemotronVoiceChatCodecError;

namespace {

std::string describe(Error::Kind kind, const std::string& detail) {
  switch (kind) {
    case Error::Kind::invalidArtifact: return "Invalid Nemotron VoiceChat codec artifact: " + detail;
    case Error::Kind::invalidWeights: return "Invalid Nemotron VoiceChat codec weights: " + detail;
    case Error::Kind::invalidConfiguration: return "Invalid Nemotron VoiceChat codec configuration.";
    case Error::Kind::invalidRangeResponse:
      return "The Hub did not return the requested codec tensor byte range.";
    case Error::Kind::invalidInput: return "Invalid Nemotron VoiceChat codec input: " + detail;
  }
  return detail;
}

bool hasPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

constexpr int64_t kMaxWidth = 1 << 16;


}  // namespace

NemotronVoiceChatCodecError::NemotronVoiceChatCodecError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// ---- configuration

int64_t NemotronVoiceChatCodecConfig::waveformToTokenRatio() const {
  int64_t r = hopLength;
  for (int64_t d : downsampleRates) r *= d;
  return r;
}

void NemotronVoiceChatCodecConfig::validate() const {
  auto fail = [] { throw Error::invalidConfiguration(); };
  if (sampleRate <= 0 || baseChannels <= 0 || latentDim <= 0) fail();
  if (channelMultipliers.empty() || channelMultipliers.size() != downsampleRates.size()) fail();
  for (int64_t m : channelMultipliers) if (m <= 0) fail();
  for (int64_t r : downsampleRates) if (r <= 0) fail();
  if (blocksPerStage < 0 || blockKernelSize < 1) fail();
  if (nFFT < 2 || nFFT % 2 != 0) fail();
  if (hopLength <= 0 || hopLength >= nFFT) fail();
  if (numQuantizers <= 0 || codebookSize <= 0) fail();
  int64_t product = hopLength;
  for (int64_t r : downsampleRates) {
    if (r > std::numeric_limits<int64_t>::max() / product) fail();
    product *= r;
  }
  // Bounds that keep every layer's shape and the code tables within reach of 32-bit sizes.
  if (sampleRate > (int64_t{1} << 24) || baseChannels > kMaxWidth || latentDim > kMaxWidth) fail();
  if (downsampleRates.size() > 16 || blocksPerStage > 64 || blockKernelSize > 1024) fail();
  for (int64_t m : channelMultipliers) if (m > kMaxWidth / baseChannels) fail();
  for (int64_t r : downsampleRates) if (r > 4096) fail();
  if (nFFT > kMaxWidth || numQuantizers > 1024 || codebookSize > (int64_t{1} << 20)) fail();
  if (codebookSize * latentDim > (int64_t{1} << 28)) fail();
  if (product > std::numeric_limits<int32_t>::max()) fail();
}

namespace {

int64_t readInteger(const nlohmann::json& object, const char* key, int64_t fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw kestro::json::DecodeError(key, "expected an integer", false);
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    throw kestro::json::DecodeError(key, "integer out of range", false);
  return it->get<int64_t>();
}

std::vector<int64_t> readIntegers(const nlohmann::json& object, const char* key,
                                  const std::vector<int64_t>& fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_array()) throw kestro::json::DecodeError(key, "expected a list of integers", false);
  std::vector<int64_t> out;
  for (const auto& v : *it) {
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      throw kestro::json::DecodeError(key, "expected a list of integers", false);
    out.push_back(v.get<int64_t>());
  }
  return out;
}

}  // namespace

NemotronVoiceChatCodecConfig NemotronVoiceChatCodecConfig::decode(const nlohmann::json& object) {
  if (!object.is_object()) throw kestro::json::DecodeError("", "expected an object", false);
  NemotronVoiceChatCodecConfig c;
  c.sampleRate = readInteger(object, "sample_rate", c.sampleRate);
  c.baseChannels = readInteger(object, "base_channels", c.baseChannels);
  c.channelMultipliers = readIntegers(object, "channel_multipliers", c.channelMultipliers);
  c.downsampleRates = readIntegers(object, "downsample_rates", c.downsampleRates);
  c.blocksPerStage = readInteger(object, "blocks_per_stage", c.blocksPerStage);
  c.blockKernelSize = readInteger(object, "block_kernel_size", c.blockKernelSize);
  c.latentDim = readInteger(object, "latent_dim", c.latentDim);
  c.nFFT = readInteger(object, "n_fft", c.nFFT);
  c.hopLength = readInteger(object, "hop_length", c.hopLength);
  c.numQuantizers = readInteger(object, "num_quantizers", c.numQuantizers);
  c.codebookSize = readInteger(object, "codebook_size", c.codebookSize);
  c.validate();
  return c;
}

nlohmann::json NemotronVoiceChatCodecConfig::encode() const {
  nlohmann::ordered_json o;
  o["sample_rate"] = sampleRate;
  o["base_channels"] = baseChannels;
  o["channel_multipliers"] = channelMultipliers;
  o["downsample_rates"] = downsampleRates;
  o["blocks_per_stage"] = blocksPerStage;
  o["block_kernel_size"] = blockKernelSize;
  o["latent_dim"] = latentDim;
  o["n_fft"] = nFFT;
  o["hop_length"] = hopLength;
  o["num_quantizers"] = numQuantizers;
  o["codebook_size"] = codebookSize;
  return nlohmann::json::parse(o.dump());
}

nlohmann::json readJSONObject(const std::filesystem::path& location) {
  std::ifstream in(location, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read", location,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json root = nlohmann::json::parse(text.str());
  if (!root.is_object()) throw Error::invalidArtifact("expected JSON object in " + location.filename().string());
  return root;
}

NemotronVoiceChatCodecConfig codecConfig(const nlohmann::json& root) {
  nlohmann::json section;
  auto objectAt = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_object() ? &*it : nullptr;
  };
  if (const auto* codec = objectAt(root, "codec_config")) {
    section = *codec;
  } else if (const auto* model = objectAt(root, "model"); model && objectAt(*model, "speech_generation")) {
    const nlohmann::json& g = *objectAt(*model, "speech_generation");
    const nlohmann::json* h = objectAt(g, "model");
    if (!h) h = &g;
    const auto* codec = objectAt(*h, "codec_config");
    if (!codec) throw Error::invalidArtifact("missing speech codec configuration");
    section = *codec;
    if (!section.contains("sample_rate")) {
      const nlohmann::json* data = objectAt(root, "data");
      if (!(data && data->contains("target_sample_rate"))) data = objectAt(g, "data");
      if (data && data->contains("target_sample_rate")) {
        section["sample_rate"] = data->at("target_sample_rate");
      } else {
        section["sample_rate"] = 22050;
      }
    }
  } else if (root.is_object() && (root.contains("base_channels") || root.contains("base_hidden_size"))) {
    section = root;
  } else {
    throw Error::invalidArtifact("missing codec configuration");
  }
  const std::pair<const char*, const char*> aliases[] = {{"base_channels", "base_hidden_size"},
                                                         {"channel_multipliers", "channel_mult"},
                                                         {"downsample_rates", "rates"}};
  for (const auto& [key, alias] : aliases) {
    if (!section.contains(key) && section.contains(alias)) section[key] = section[alias];
  }
  return NemotronVoiceChatCodecConfig::decode(section);
}

std::string normalizeCodecKey(const std::string& key) {
  static const std::string full = "tts_model.audio_codec.", shortPrefix = "audio_codec.";
  if (hasPrefix(key, full)) return key.substr(full.size());
  if (hasPrefix(key, shortPrefix)) return key.substr(shortPrefix.size());
  return key;
}

bool isCodecTensorKey(const std::string& k) {
  return hasPrefix(k, "encoder.") || hasPrefix(k, "decoder.") || hasPrefix(k, "prvq.");
}

void validateWeightPath(const std::string& name) {
  auto unsafe = [] { throw Error::invalidArtifact("unsafe weight path"); };
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    unsafe();
  std::stringstream parts(name);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part == "..") unsafe();
  }
}

std::map<std::string, std::string> codecWeightMap(const std::map<std::string, std::string>& map) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : map) {
    if (isCodecTensorKey(normalizeCodecKey(k))) out.emplace(k, v);
  }
  return out;
}

}  // namespace corvane
