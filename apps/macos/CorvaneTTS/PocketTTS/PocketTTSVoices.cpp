#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "Platform/Foundation/Paths.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

namespace {

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string shortest(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

/// ⌊seconds × rate⌋ as a sample count, clamped into range (a huge or negative time stays finite).
std::int64_t sampleCount(double seconds, double rate) {
  const double n = std::floor(seconds * rate);
  if (!(n > 0)) return 0;
  if (n >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))
    return std::numeric_limits<std::int64_t>::max() / 2;
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::map<std::string, fs::path> PocketTTSModel::predefinedVoiceFiles(const fs::path& modelFolder) {
  std::map<std::string, fs::path> voices;
  for (const char* sub : {"voices", "embeddings"}) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(modelFolder / sub, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& e : entries)
      if (e.extension() == ".safetensors") voices[lowered(e.stem().string())] = e;
  }
  if (!voices.count("default") && fs::exists(modelFolder / "default-voice.safetensors"))
    voices["default"] = modelFolder / "default-voice.safetensors";
  return voices;
}

std::optional<Array> PocketTTSModel::loadPredefinedVoice(const std::string& name, const fs::path& folder,
                                                         const std::function<void(double)>&) const {
  const auto voices = predefinedVoiceFiles(folder);
  const auto it = voices.find(lowered(name));
  if (it == voices.end()) return std::nullopt;
  const auto arrays = tensor::load_safetensors(it->second.string()).arrays;
  for (const char* key : {"audio_prompt", "emb", "speaker_wavs"})
    if (auto f = arrays.find(key); f != arrays.end()) return f->second;
  return std::nullopt;
}

std::optional<fs::path> PocketTTSModel::resolveVoiceURL(const std::string& voice) const {
  if (voice.rfind("hf://", 0) == 0) {
    const std::string rest = voice.substr(5);
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (parts.size() < 2) {
      const std::size_t slash = rest.find('/', at);
      if (slash == std::string::npos) break;
      if (slash > at) parts.push_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    while (at < rest.size() && rest[at] == '/') ++at;
    if (at < rest.size()) parts.push_back(rest.substr(at));
    if (parts.size() != 3) throw PocketTTSError::model("Invalid Hugging Face voice URL: " + voice);
    const auto repo = RepoID::parse(parts[0] + "/" + parts[1]);
    if (!repo) throw PocketTTSError::model("Invalid Hugging Face voice URL: " + voice);
    std::string file = parts[2], revision = "main";
    if (const auto sign = file.find('@'); sign != std::string::npos) {
      revision = file.substr(sign + 1);
      file = file.substr(0, sign);
    }
    if (file.size() < 12 || file.compare(file.size() - 12, 12, ".safetensors") != 0)
      throw PocketTTSError::model("Voice URL must reference a safetensors file");
    const std::optional<std::string> token = hubToken();
    kestro::HubClient::Options options = voiceHub;
    options.token = token && !token->empty() ? *token : std::string();
    kestro::HubClient client(options);
    return client.downloadFile(repo->text(), file, revision);
  }
  fs::path path = voice;
  if (!voice.empty() && voice[0] == '~') path = kestro::Paths::home() / voice.substr(voice.size() > 1 && voice[1] == '/' ? 2 : 1);
  if (path.extension() == ".safetensors" && fs::is_regular_file(path)) return path;
  return std::nullopt;
}

namespace {

Array conditioningFromVoiceFile(const std::map<std::string, Array>& arrays, const Array& projection) {
  if (auto it = arrays.find("speaker_wavs"); it != arrays.end()) {
    Array s = it->second;
    if (s.ndim() == 2) s = tensor::expand_dims(s, 0);
    const int C = projection.shape(1);
    if (s.ndim() != 3 || s.shape(0) != 1 || s.shape(1) != C)
      throw PocketTTSError::model("Speaker latents must have shape [1, " + std::to_string(C) + ", T]");
    return tensor::matmul(tensor::swapaxes(s, 1, 2).astype(Dtype::Float32),
                          tensor::transpose(projection.astype(Dtype::Float32)));
  }
  for (const char* key : {"emb", "audio_prompt"})
    if (auto it = arrays.find(key); it != arrays.end()) return it->second;
  throw PocketTTSError::model("Voice file must contain speaker_wavs, emb, or audio_prompt");
}

}  // namespace

VoiceConditioning PocketTTSModel::voiceConditioning(const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio) {
  if (refAudio) {
    if (!mimi->hasEncoder())
      throw PocketTTSError::model("This checkpoint omits the speaker encoder; use a bundled voice embedding");
    Array a = *refAudio;
    if (a.ndim() == 1) {
      a = tensor::reshape(a, {1, 1, a.shape(0)});
    } else if (a.ndim() == 2) {
      if (a.shape(0) >= 2) a = tensor::mean(a.astype(Dtype::Float32), 0, true);
      a = tensor::reshape(a, {1, 1, a.shape(a.ndim() - 1)});
    }
    const auto channels = config.mimi.channels;
    if (a.ndim() != 3 || a.shape(0) != 1 || a.shape(1) != channels)
      throw PocketTTSError::model("Audio prompt must have shape [1, " + std::to_string(channels) + ", T]");
    const double S = static_cast<double>(config.mimi.sampleRate);
    const std::int64_t N = a.shape(2);
    if (static_cast<double>(N) < config.audioPromptMinDuration * S)
      throw PocketTTSError::model("Audio prompt must be at least " + shortest(config.audioPromptMinDuration) +
                                  " seconds");
    std::int64_t keep = N;
    if (config.audioPromptMaxDuration) keep = std::min(N, sampleCount(*config.audioPromptMaxDuration, S));
    if (keep == 0)
      return {VoiceConditioning::Kind::embedding, tensor::zeros({1, 0, flow_lm->dim})};
    a = tensor::slice(a, {0, 0, 0}, {1, a.shape(1), static_cast<int>(keep)});
    return {VoiceConditioning::Kind::audio, a.astype(Dtype::Float32)};
  }
  if (voice) {
    if (const auto file = resolveVoiceURL(*voice))
      return {VoiceConditioning::Kind::embedding,
              conditioningFromVoiceFile(tensor::load_safetensors(file->string()).arrays, speaker_proj_weight)};
  }
  const auto catalogue = predefinedVoiceFiles(modelFolder);
  std::string name;
  if (voice) {
    name = lowered(*voice);
  } else if (catalogue.count("default")) {
    name = "default";
  } else if (catalogue.count("alba")) {
    name = "alba";
  } else if (!catalogue.empty()) {
    name = catalogue.begin()->first;
  } else {
    name = "alba";
  }
  const auto it = catalogue.find(name);
  if (it == catalogue.end()) {
    std::string list;
    for (const auto& [n, _] : catalogue) list += (list.empty() ? "" : ", ") + n;
    throw PocketTTSError::model("Unknown voice '" + name + "'. Available voices: " + list);
  }
  return {VoiceConditioning::Kind::embedding,
          conditioningFromVoiceFile(tensor::load_safetensors(it->second.string()).arrays, speaker_proj_weight)};
}

Array PocketTTSModel::encodeAudioPrompt(const Array& audio) {
  const Array latents = mimi->encodeToLatent(audio);
  return tensor::matmul(tensor::swapaxes(latents, 1, 2).astype(Dtype::Float32),
                        tensor::transpose(speaker_proj_weight.astype(Dtype::Float32)));
}

}  // namespace corvane
