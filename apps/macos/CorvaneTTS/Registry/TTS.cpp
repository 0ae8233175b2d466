#include "CorvaneTTS/Registry/TTS.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneTTS/Families/SynthesisFamilies.h"
#include "CorvaneTTS/TextProcessing/MisakiTextProcessor.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Paths.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

std::string ModelSource::repositoryName() const {
  if (kind == Kind::repository) return id;
  return repoHint.empty() ? folder.string() : repoHint;
}

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

// The whole file; a file that cannot be opened is the file system's not-found error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read the file", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> tryRead(const fs::path& path) {
  try {
    if (!fs::is_regular_file(path)) return std::nullopt;
    return readFile(path);
  } catch (...) {
    return std::nullopt;
  }
}

std::string flatName(std::string reference) {
  std::replace(reference.begin(), reference.end(), '/', '_');
  return reference;
}

struct Row {
  int number;
  std::vector<const char*> types;
  const char* familyClass;
  const char* hubLoader;
  const char* folderLoader;  // null: folders are refused
  CacheArgument hubCache;
  CacheArgument folderCache;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {1,
       {"arktts", "audio8"},
       "Audio8Model",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {2,
       {"bailingmm", "ming_omni_tts"},
       "MingOmniModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:speakerWeightsURL:)",
       CacheArgument::Source,
       CacheArgument::None},
      {3,
       {"bark"},
       "BarkModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {4,
       {"breeze", "breeze_tts"},
       "BreezeTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {5,
       {"chatterbox", "chatterbox_tts", "chatterbox_turbo"},
       "ChatterboxModel",
       "fromPretrained(_:)",
       "fromModelDirectory(_:hfToken:)",
       CacheArgument::None,
       CacheArgument::None},
      {6,
       {"confucius4", "confucius4_tts"},
       "Confucius4Model",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {7,
       {"csm", "sesame"},
       "MarvisTTSModel",
       "fromPretrained(_:cache:progressHandler:)",
       nullptr,
       CacheArgument::Source,
       CacheArgument::None},
      {8,
       {"dense", "ming_dense"},
       "MingDenseModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:speakerWeightsURL:)",
       CacheArgument::Source,
       CacheArgument::None},
      {9,
       {"dia"},
       "DiaTTSModel",
       "fromPretrained(_:cache:)",
       nullptr,
       CacheArgument::Source,
       CacheArgument::None},
      {10,
       {"echo_tts", "echo"},
       "EchoTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {11,
       {"fish_speech", "fish_qwen3_omni"},
       "FishSpeechModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {12,
       {"higgs_audio", "higgs_audio_v2"},
       "HiggsV2Model",
       "fromPretrained(_:cache:codecSource:)",
       "fromModelDirectory(_:cache:codecSource:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {13,
       {"higgs_audio_v3", "higgs_multimodal_qwen3"},
       "HiggsAudio3TTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {14,
       {"indextts", "index_tts"},
       "IndexTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {15,
       {"irodori_tts", "irodori"},
       "IrodoriTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {16,
       {"kitten_tts", "kitten"},
       "KittenTTSModel",
       "fromPretrained(_:textProcessor:cache:)",
       "fromModelDirectory(_:textProcessor:)",
       CacheArgument::Source,
       CacheArgument::None},
      {17,
       {"kokoro", "kokoro_tts"},
       "KokoroModel",
       "fromPretrained(_:textProcessor:cache:)",
       "fromModelDirectory(_:textProcessor:)",
       CacheArgument::Source,
       CacheArgument::None},
      {18,
       {"kugelaudio"},
       "KugelAudioModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {19,
       {"lingv3_tts", "ming_tiny"},
       "MingTinyModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {20,
       {"llama_tts", "llama3_tts", "llama3", "llama", "orpheus", "orpheus_tts"},
       "LlamaTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {21,
       {"longcat_audiodit", "audiodit"},
       "LongCatModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:tokenizerRevision:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {22,
       {"melotts", "melo_tts"},
       "MeloTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:frontendDirectory:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {23,
       {"moss_tts", "moss_tts_delay", "moss_tts_local"},
       "MossTTSModel",
       "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:hfToken:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {24,
       {"moss_tts_nano"},
       "MossTTSNanoModel",
       "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:hfToken:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {25,
       {"omnivoice"},
       "OmniVoiceModel",
       "fromPretrained(_:cache:)",
       nullptr,
       CacheArgument::Source,
       CacheArgument::None},
      {26,
       {"outetts", "oute_tts"},
       "OuteTTSModel",
       "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {27,
       {"pocket_tts", "sonark"},
       "PocketTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {28,
       {"qwen3", "qwen"},
       "Qwen3Model",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {29,
       {"qwen3_tts"},
       "Qwen3TTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {30,
       {"rumik_oss", "rumik"},
       "RumikModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {31,
       {"soprano_tts", "soprano"},
       "SopranoModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:repo:)",
       CacheArgument::Source,
       CacheArgument::None},
      {32,
       {"spark", "spark_tts"},
       "SparkModel",
       "fromPretrained(_:cache:)",
       nullptr,
       CacheArgument::Source,
       CacheArgument::None},
      {33,
       {"tada", "tada_tts"},
       "TADAModel",
       "fromPretrained(_:cache:hfToken:)",
       "fromModelDirectory(_:cache:tokenizerDirectory:hfToken:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {34,
       {"vibevoice"},
       "VibeVoiceTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Source},
      {35,
       {"vibevoice_streaming"},
       "VibeVoiceRealtimeModel",
       "fromPretrained(_:hfToken:cache:)",
       "fromModelDirectory(_:tokenizerDirectory:hfToken:cache:)",
       CacheArgument::Source,
       CacheArgument::Default},
      {36,
       {"voxcpm", "vox_cpm", "voxcpm1", "voxcpm1.5"},
       "VoxCPMModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:hfToken:)",
       CacheArgument::Source,
       CacheArgument::None},
      {37,
       {"voxcpm2", "vox_cpm2"},
       "VoxCPM2Model",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:hfToken:)",
       CacheArgument::Source,
       CacheArgument::None},
      {38,
       {"voxtral_tts"},
       "VoxtralTTSModel",
       "fromPretrained(_:cache:)",
       "fromModelDirectory(_:)",
       CacheArgument::Source,
       CacheArgument::None},
      {39,
       {"zonos2"},
       "Zonos2Model",
       "fromPretrained(_:cache:)",
       "fromDirectory(_:cache:)",
       CacheArgument::Source,
       CacheArgument::Source},
  };
  return table;
}

const std::set<std::string>& genericLanguageModelTypes() {
  static const std::set<std::string> types = {"qwen3", "qwen", "llama", "qwen2"};
  return types;
}

}  // namespace

// The Hub client's shared default cache: its folder from HF_HUB_CACHE or HF_HOME and its host
// from HF_ENDPOINT, as the Hub's own clients read them, so that a caller can point the folder
// loaders' codec and tokenizer fetches at a mirror or an offline cache.
HubCache defaultHubCache() {
  HubCache cache{kestro::HubClient::defaultCacheDirectory(), {}};
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) {
    cache.endpoint = endpoint;
    while (cache.endpoint.size() > 1 && cache.endpoint.back() == '/') cache.endpoint.pop_back();
  }
  return cache;
}

namespace TTS {

std::optional<std::string> normalizeType(const std::optional<std::string>& type) {
  if (!type) return std::nullopt;
  const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(type->begin(), type->end(), isBlank);
  auto end = std::find_if_not(type->rbegin(), type->rend(), isBlank).base();
  if (begin >= end) return std::nullopt;
  return lower(std::string(begin, end));
}

std::optional<fs::path> localModelDirectory(const std::string& reference) {
  std::string expanded = reference;
  if (!expanded.empty() && expanded[0] == '~') {
    expanded = kestro::Paths::home().string() + expanded.substr(1);
  }
  const fs::path folder(expanded);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  if (fs::is_regular_file(folder / "config.json", ec) ||
      fs::is_regular_file(folder / "model" / "config.json", ec)) {
    return folder;
  }
  return std::nullopt;
}

std::optional<std::string> tadaModelType(const std::string& configData) {
  const json config = json::parse(configData);
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("architectures");
  if (it == config.end() || !it->is_array()) return std::nullopt;
  for (const auto& entry : *it) {
    if (!entry.is_string()) return std::nullopt;
  }
  for (const auto& entry : *it) {
    if (entry.get<std::string>() == "TadaForCausalLM") return "tada";
  }
  return std::nullopt;
}

bool isOuteTTSDirectory(const fs::path& folder) {
  const json config = json::parse(readFile(folder / "config.json"));
  if (config.is_object()) {
    if (auto it = config.find("model_type"); it != config.end() && *it == "outetts") return true;
    for (const char* key : {"tokenizer_name", "_name_or_path"}) {
      auto it = config.find(key);
      if (it != config.end() && it->is_string() &&
          contains(lower(it->get<std::string>()), "outetts")) {
        return true;
      }
    }
  }
  // The codec tokens of an OuteTTS vocabulary, in either token file; unreadable files count as
  // holding none.
  std::set<std::string> tokens;
  for (const char* file : {"added_tokens.json", "tokenizer_config.json"}) {
    auto text = tryRead(folder / file);
    if (!text) continue;
    const json tokenFile = json::parse(*text, nullptr, false);
    if (tokenFile.is_discarded() || !tokenFile.is_object()) continue;
    if (std::string(file) == "added_tokens.json") {
      for (const auto& [key, value] : tokenFile.items()) tokens.insert(key);
    } else if (auto it = tokenFile.find("added_tokens_decoder");
               it != tokenFile.end() && it->is_object()) {
      for (const auto& [key, entry] : it->items()) {
        if (entry.is_object() && entry.contains("content") && entry["content"].is_string()) {
          tokens.insert(entry["content"].get<std::string>());
        }
      }
    }
  }
  for (const char* token : {"<|c1_0|>", "<|c2_0|>", "<|word_start|>", "<|features|>"}) {
    if (!tokens.count(token)) return false;
  }
  return true;
}

std::optional<std::string> modelTypeFromDirectory(const fs::path& folder) {
  const fs::path nested = folder / "model" / "config.json";
  if (fs::exists(nested) && tadaModelType(readFile(nested)) == "tada") return "tada";
  const std::string text = readFile(folder / "config.json");
  const json config = json::parse(text);
  if (!config.is_object()) return std::nullopt;
  if (tadaModelType(text) == "tada") return "tada";
  if (isOuteTTSDirectory(folder)) return "outetts";
  for (const char* key : {"model_type", "architecture", "model_version"}) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  if (config.contains("flow_lm") && config.contains("mimi")) return "pocket_tts";
  return std::nullopt;
}

std::optional<std::string> inferModelType(const std::string& reference) {
  const std::string r = lower(reference);
  auto has = [&](const char* s) { return contains(r, s); };
  auto any = [&](std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](const char* p) { return has(p); });
  };
  if (has("zonos2")) return "zonos2";
  if (has("ming-3.0-tts-tiny")) return "lingv3_tts";
  if (has("ming") && has("tts") && has("0.5b")) return "dense";
  if (has("ming-omni-tts") && has("16.8b")) return "bailingmm";
  if (has("tada")) return "tada";
  if (has("confucius4")) return "confucius4";
  if (has("melotts")) return "melotts";
  if (has("kugelaudio")) return "kugelaudio";
  if (has("vibevoice") && has("realtime")) return "vibevoice_streaming";
  if (has("longcat") && has("audiodit")) return "longcat_audiodit";
  if (any({"audio8", "arktts"})) return "arktts";
  if (has("outetts")) return "outetts";
  if (has("breeze") && has("tts")) return "breeze";
  if (has("rumik")) return "rumik_oss";
  if (has("spark")) return "spark";
  if (has("irodori")) return "irodori_tts";
  if (has("qwen3_tts")) return "qwen3_tts";
  if (has("fish_qwen3_omni")) return "fish_qwen3_omni";
  if (any({"fish-audio", "fish_audio", "fish-speech", "fish_speech"})) return "fish_speech";
  if (has("echo")) return "echo_tts";
  if (has("moss") && has("tts")) {
    if (has("nano")) return "moss_tts_nano";
    if (any({"local-transformer", "local_transformer"})) return "moss_tts_local";
    return "moss_tts_delay";
  }
  if (any({"qwen3", "qwen"})) return "qwen3";
  if (has("bark")) return "bark";
  if (has("soprano")) return "soprano";
  if (any({"llama", "orpheus"})) return "llama_tts";
  if (any({"csm", "sesame"})) return "csm";
  if (any({"pocket_tts", "pocket-tts", "sonark"})) return "pocket_tts";
  if (has("chatterbox")) return "chatterbox";
  if (has("kitten")) return "kitten_tts";
  if (has("kokoro")) return "kokoro";
  if (has("voxtral") && has("tts")) return "voxtral_tts";
  if (any({"voxcpm2", "vox_cpm2"})) return "voxcpm2";
  if (any({"voxcpm", "vox_cpm"})) return "voxcpm";
  if (has("omnivoice")) return "omnivoice";
  if (any({"indextts", "index-tts", "index_tts"})) return "indextts";
  if (any({"nari-labs", "nari_labs", "dia-1.6b", "dia-tts", "dia_tts"})) return "dia";
  return std::nullopt;
}

std::vector<std::string> supportedModelTypes() {
  std::vector<std::string> all;
  for (const auto& row : rows()) all.insert(all.end(), row.types.begin(), row.types.end());
  return all;
}

kestro::Async<LoadedVoice> loadModel(std::optional<std::string> modelType, ModelSource source,
                                     std::shared_ptr<TextProcessor> textProcessor,
                                     std::optional<std::string> hfToken, FamilyLoader loader) {
  std::optional<std::string> type = normalizeType(modelType);
  if (!type) type = inferModelType(source.repositoryName());
  const std::string name = lower(source.repositoryName());
  if (type == "qwen2" && contains(name, "spark")) type = "spark";
  if (type && genericLanguageModelTypes().count(*type)) {
    // A generic language-model type may be a voice built on one: look at the checkpoint.
    fs::path folder = source.folder;
    if (source.kind == ModelSource::Kind::repository) {
      auto repo = RepoID::parse(source.id);
      if (!repo) throw TTSModelError::invalidRepositoryID(source.id);
      folder = ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hfToken, source.cache);
    }
    if (modelTypeFromDirectory(folder) == "tada") {
      type = "tada";
    } else if (isOuteTTSDirectory(folder) || contains(name, "outetts")) {
      type = "outetts";
    }
  }
  if (!type) throw TTSModelError::unsupportedModelType(modelType);
  const auto& table = rows();
  auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) {
    return std::any_of(r.types.begin(), r.types.end(), [&](const char* t) { return *type == t; });
  });
  if (row == table.end()) throw TTSModelError::unsupportedModelType(type);

  FamilyLoad load;
  load.row = row->number;
  load.familyClass = row->familyClass;
  load.modelType = *type;
  if (row->number == 16 || row->number == 17) {
    load.textProcessor = textProcessor;
    if (!load.textProcessor && row->number == 16) {
      load.textProcessor = std::make_shared<MisakiTextProcessor>(source.cache);
    } else if (!load.textProcessor) {
      load.textProcessor = std::make_shared<KokoroMultilingualProcessor>(
          kKokoroLexiconRepo, kKokoroNeuralG2PRepo, source.cache);
    }
  }
  if (row->number == 33) load.hfToken = hfToken;
  if (row->number == 12) load.codecSource = kHiggsCodecSource;
  CacheArgument cacheArgument;
  if (source.kind == ModelSource::Kind::repository) {
    load.loader = row->hubLoader;
    load.repositoryID = source.id;
    cacheArgument = row->hubCache;
  } else {
    if (!row->folderLoader)
      throw TTSModelError::unsupportedModelType(*type + " from local directory");
    load.loader = row->folderLoader;
    load.folder = source.folder;
    cacheArgument = row->folderCache;
    if (row->number == 21) load.tokenizerRevision = "main";
    if (row->number == 31) load.repo = source.repoHint;
  }
  load.cacheArgument = cacheArgument;
  if (cacheArgument == CacheArgument::Source) load.cache = source.cache;
  if (cacheArgument == CacheArgument::Default) load.cache = defaultHubCache();
  // Named first: awaiting a conditional's temporary destroyed the loader's frame twice (GCC 12).
  kestro::Async<LoadedVoice> pending = loader ? loader(load) : loadFamily(load);
  co_return co_await std::move(pending);
}

kestro::Async<LoadedVoice> loadModel(std::string modelRepo,
                                     std::shared_ptr<TextProcessor> textProcessor,
                                     std::optional<std::string> hfToken, HubCache cache,
                                     FamilyLoader loader) {
  if (auto folder = localModelDirectory(modelRepo)) {
    auto type = modelTypeFromDirectory(*folder);
    if (!type) type = inferModelType(modelRepo);
    co_return co_await loadModel(type, ModelSource::localDirectory(*folder, modelRepo, cache),
                                 textProcessor, hfToken, loader);
  }
  const auto repo = RepoID::parse(modelRepo);
  if (!repo) throw TTSModelError::invalidRepositoryID(modelRepo);
  std::optional<std::string> type;
  // A voice whose configuration sits in a "model" folder may have been downloaded before.
  const auto earlier =
      tryRead(cache.directory / "corvane" / flatName(modelRepo) / "model" / "config.json");
  if (earlier && tadaModelType(*earlier) == "tada") {
    type = "tada";
  } else {
    try {
      type = ModelUtils::resolveModelType(*repo, hfToken, cache);
    } catch (const kestro::HubError& error) {
      if (error.status() != 404) throw;
      // No root configuration: one look at "model/config.json".
      kestro::HubClient client({cache.endpoint,
                                hfToken && !hfToken->empty() ? *hfToken : std::string(),
                                cache.directory, nullptr});
      const fs::path file = client.downloadFile(modelRepo, "model/config.json", "main");
      if (tadaModelType(readFile(file)) != "tada") throw;
      type = "tada";
    }
  }
  co_return co_await loadModel(type, ModelSource::repository(modelRepo, cache), textProcessor,
                               hfToken, loader);
}

kestro::Async<LoadedVoice> loadModel(std::string modelRepo, std::optional<std::string> modelType,
                                     std::shared_ptr<TextProcessor> textProcessor, HubCache cache,
                                     FamilyLoader loader) {
  if (auto folder = localModelDirectory(modelRepo)) {
    const auto folderType = modelTypeFromDirectory(*folder);
    auto type = normalizeType(modelType);
    if (!type) type = folderType;
    if (!type) type = inferModelType(modelRepo);
    co_return co_await loadModel(type, ModelSource::localDirectory(*folder, modelRepo, cache),
                                 textProcessor, std::nullopt, loader);
  }
  co_return co_await loadModel(modelType, ModelSource::repository(modelRepo, cache), textProcessor,
                               std::nullopt, loader);
}

kestro::Async<LoadedVoice> loadFamily(const FamilyLoad& loadArg) {
  const FamilyLoad l = loadArg;
  switch (l.row) {
    case 1:
      if (l.repositoryID) co_return co_await Audio8Model::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await Audio8Model::fromModelDirectory(*l.folder);
    case 2:
      if (l.repositoryID)
        co_return co_await MingOmniModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await MingOmniModel::fromModelDirectory(*l.folder, std::nullopt);
    case 3:
      if (l.repositoryID) co_return co_await BarkModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await BarkModel::fromModelDirectory(*l.folder, *l.cache);
    case 4:
      if (l.repositoryID)
        co_return co_await BreezeTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await BreezeTTSModel::fromModelDirectory(*l.folder);
    case 5:
      if (l.repositoryID) co_return co_await ChatterboxModel::fromPretrained(*l.repositoryID);
      co_return co_await ChatterboxModel::fromModelDirectory(*l.folder, l.hfToken);
    case 6:
      if (l.repositoryID)
        co_return co_await Confucius4Model::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await Confucius4Model::fromModelDirectory(*l.folder);
    case 7:
      co_return co_await MarvisTTSModel::fromPretrained(*l.repositoryID, *l.cache,
                                                        [](const kestro::HubProgress&) {});
    case 8:
      if (l.repositoryID)
        co_return co_await MingDenseModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await MingDenseModel::fromModelDirectory(*l.folder, std::nullopt);
    case 9:
      co_return co_await DiaTTSModel::fromPretrained(*l.repositoryID, *l.cache);
    case 10:
      if (l.repositoryID)
        co_return co_await EchoTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await EchoTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 11:
      if (l.repositoryID)
        co_return co_await FishSpeechModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await FishSpeechModel::fromModelDirectory(*l.folder);
    case 12:
      if (l.repositoryID)
        co_return co_await HiggsV2Model::fromPretrained(*l.repositoryID, *l.cache, *l.codecSource);
      co_return co_await HiggsV2Model::fromModelDirectory(*l.folder, *l.cache, *l.codecSource);
    case 13:
      if (l.repositoryID)
        co_return co_await HiggsAudio3TTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await HiggsAudio3TTSModel::fromModelDirectory(*l.folder);
    case 14:
      if (l.repositoryID)
        co_return co_await IndexTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await IndexTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 15:
      if (l.repositoryID)
        co_return co_await IrodoriTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await IrodoriTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 16:
      if (l.repositoryID)
        co_return co_await KittenTTSModel::fromPretrained(*l.repositoryID, l.textProcessor,
                                                          *l.cache);
      co_return co_await KittenTTSModel::fromModelDirectory(*l.folder, l.textProcessor);
    case 17:
      if (l.repositoryID)
        co_return co_await KokoroModel::fromPretrained(*l.repositoryID, l.textProcessor, *l.cache);
      co_return co_await KokoroModel::fromModelDirectory(*l.folder, l.textProcessor);
    case 18:
      if (l.repositoryID)
        co_return co_await KugelAudioModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await KugelAudioModel::fromModelDirectory(*l.folder, *l.cache);
    case 19:
      if (l.repositoryID)
        co_return co_await MingTinyModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await MingTinyModel::fromModelDirectory(*l.folder);
    case 20:
      if (l.repositoryID)
        co_return co_await LlamaTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await LlamaTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 21:
      if (l.repositoryID)
        co_return co_await LongCatModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await LongCatModel::fromModelDirectory(*l.folder, *l.cache,
                                                          *l.tokenizerRevision);
    case 22:
      if (l.repositoryID)
        co_return co_await MeloTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await MeloTTSModel::fromModelDirectory(*l.folder, *l.cache, std::nullopt);
    case 23:
      if (l.repositoryID)
        co_return co_await MossTTSModel::fromPretrained(*l.repositoryID, l.hfToken, *l.cache);
      co_return co_await MossTTSModel::fromModelDirectory(*l.folder, l.hfToken, *l.cache);
    case 24:
      if (l.repositoryID)
        co_return co_await MossTTSNanoModel::fromPretrained(*l.repositoryID, l.hfToken, *l.cache);
      co_return co_await MossTTSNanoModel::fromModelDirectory(*l.folder, l.hfToken, *l.cache);
    case 25:
      co_return co_await OmniVoiceModel::fromPretrained(*l.repositoryID, *l.cache);
    case 26:
      if (l.repositoryID)
        co_return co_await OuteTTSModel::fromPretrained(*l.repositoryID, l.hfToken, *l.cache);
      co_return co_await OuteTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 27:
      if (l.repositoryID)
        co_return co_await PocketTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await PocketTTSModel::fromModelDirectory(*l.folder);
    case 28:
      if (l.repositoryID) co_return co_await Qwen3Model::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await Qwen3Model::fromModelDirectory(*l.folder, *l.cache);
    case 29:
      if (l.repositoryID)
        co_return co_await Qwen3TTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await Qwen3TTSModel::fromModelDirectory(*l.folder);
    case 30:
      if (l.repositoryID) co_return co_await RumikModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await RumikModel::fromModelDirectory(*l.folder, *l.cache);
    case 31:
      if (l.repositoryID)
        co_return co_await SopranoModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await SopranoModel::fromModelDirectory(*l.folder, *l.repo);
    case 32:
      co_return co_await SparkModel::fromPretrained(*l.repositoryID, *l.cache);
    case 33:
      if (l.repositoryID)
        co_return co_await TADAModel::fromPretrained(*l.repositoryID, *l.cache, l.hfToken);
      co_return co_await TADAModel::fromModelDirectory(*l.folder, *l.cache, std::nullopt,
                                                       l.hfToken);
    case 34:
      if (l.repositoryID)
        co_return co_await VibeVoiceTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await VibeVoiceTTSModel::fromModelDirectory(*l.folder, *l.cache);
    case 35:
      if (l.repositoryID)
        co_return co_await VibeVoiceRealtimeModel::fromPretrained(*l.repositoryID, l.hfToken,
                                                                  *l.cache);
      co_return co_await VibeVoiceRealtimeModel::fromModelDirectory(*l.folder, std::nullopt,
                                                                    l.hfToken, *l.cache);
    case 36:
      if (l.repositoryID) co_return co_await VoxCPMModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await VoxCPMModel::fromModelDirectory(*l.folder, l.hfToken);
    case 37:
      if (l.repositoryID)
        co_return co_await VoxCPM2Model::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await VoxCPM2Model::fromModelDirectory(*l.folder, l.hfToken);
    case 38:
      if (l.repositoryID)
        co_return co_await VoxtralTTSModel::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await VoxtralTTSModel::fromModelDirectory(*l.folder);
    case 39:
      if (l.repositoryID) co_return co_await Zonos2Model::fromPretrained(*l.repositoryID, *l.cache);
      co_return co_await Zonos2Model::fromDirectory(*l.folder, *l.cache);
    default:
      throw TTSModelError::unsupportedModelType(l.modelType);
  }
}

}  // namespace TTS

}  // namespace corvane
