#include "CorvaneSTT/Registry/STT.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "CorvaneSTT/Canary/CanaryModel.h"
#include "CorvaneSTT/CohereTranscribe/CohereTranscribe.h"
#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoModel.h"
#include "CorvaneSTT/GLMASR/GLMASRModel.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechModel.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARModel.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Model.h"
#include "CorvaneSTT/Lasr/LasrCTCModel.h"
#include "CorvaneSTT/MegaASR/MegaASRModel.h"
#include "CorvaneSTT/MiMoASR/MiMoASRModel.h"
#include "CorvaneSTT/MingASR/MingASRModel.h"
#include "CorvaneSTT/Moonshine/MoonshineModel.h"
#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeModel.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Qwen2Audio/Qwen2AudioModel.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Registry/STTModelType.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "CorvaneSTT/Sonark2/Sonark2Model.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRModel.h"
#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Model.h"
#include "Platform/Foundation/Paths.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Which arguments a row's loader takes.
enum class Args {
  folder,             // the folder
  folderCache,        // the folder and the cache
  folderNoneCache,    // the folder, no optional folder, the cache
  folderNone,         // the folder and no optional argument
  folderBF16,         // the folder and bfloat16
  folderNoDtype,      // the folder and no compute type
  textCache,          // the text and the cache
  resolvedTextCache,  // the resolved folder's path text and the cache
  textBF16Cache,      // the text, bfloat16 and the cache
  textNoneCache,      // the text, no optional argument and the cache
  textNoDtypeCache,   // the text, no compute type and the cache
  textTokenCache,     // the text, the caller's token and the cache
};

struct Road {
  const char* loader;
  Args args;
};

struct Row {
  std::vector<std::string> types;
  const char* family;
  Road withFolder;
  Road withoutFolder;
};

const std::vector<Row>& dispatchTable() {
  static const std::vector<Row> rows = {
      {{"higgs_audio_3"}, "HiggsAudio3Model", {"fromPretrained", Args::resolvedTextCache}, {"fromPretrained", Args::textCache}},
      {{"sonark2", "sonark_2", "parakeet_tdt_five_value"}, "Sonark2Model", {"fromPretrained", Args::textBF16Cache}, {"fromPretrained", Args::textBF16Cache}},
      {{"moss_music"}, "MossMusicModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"moss_transcribe_diarize"}, "MossTranscribeDiarizeModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"mega_asr"}, "MegaASRModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"mimo", "mimo_audio", "mimo_v2_asr", "mimo_v2.5_asr"}, "MiMoASRModel", {"fromModelDirectory", Args::folderNoneCache}, {"fromPretrained", Args::textCache}},
      // "qwen2" (row 7) is handled before the table.
      {{"qwen2_audio"}, "Qwen2AudioModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"qwen3_asr"}, "Qwen3ASRModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"glmasr", "glm"}, "GLMASRModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"ming_v3_asr"}, "MingASRModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"vibevoice", "vibevoice_asr"}, "VibeVoiceASRModel", {"fromModelDirectory", Args::folderNone}, {"fromPretrained", Args::textCache}},
      {{"voxtral"}, "VoxtralModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"voxtral_realtime"}, "VoxtralRealtimeModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"cohere_asr", "cohere"}, "CohereTranscribeModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"parakeet", "parakeet_tdt"}, "ParakeetModel", {"fromDirectory", Args::folderNoDtype}, {"fromPretrained", Args::textNoDtypeCache}},
      {{"canary"}, "CanaryModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"wav2vec", "wav2vec2", "mms"}, "Wav2Vec2CTCModel", {"fromModelDirectory", Args::folderNone}, {"fromPretrained", Args::textNoneCache}},
      {{"lasr", "lasr_ctc"}, "LasrCTCModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"moonshine"}, "MoonshineModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"nemotron", "nemotron_asr"}, "NemotronASRModel", {"fromDirectory", Args::folderBF16}, {"fromPretrained", Args::textBF16Cache}},
      {{"nemotron_transcribe", "nemo_speechlm", "nemotron3_5_transcribe"}, "NemotronTranscribeModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textTokenCache}},
      {{"fireredasr2", "firered", "fire_red"}, "FireRedASR2Model", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"fun_asr_nano"}, "FunASRNanoModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"sensevoice"}, "SenseVoiceModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"whisper"}, "WhisperModel", {"fromDirectory", Args::folderCache}, {"fromPretrained", Args::textCache}},
      {{"granite_speech5_ctc"}, "GraniteSpeech5CTCModel", {"fromPretrained", Args::textCache}, {"fromPretrained", Args::textCache}},
      {{"granite_speech_nar"}, "GraniteSpeechNARModel", {"fromModelDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
      {{"granite_speech", "granite_speech_plus"}, "GraniteSpeechModel", {"fromDirectory", Args::folder}, {"fromPretrained", Args::textCache}},
  };
  return rows;
}

FamilyLoad arguments(Args args, const std::optional<ModelFolder>& folder, const std::string& text,
                     const std::optional<std::string>& hfToken, const HubCache& cache) {
  FamilyLoad load;
  switch (args) {
    case Args::folder:
    case Args::folderNone:
    case Args::folderNoDtype: load.folder = folder; break;
    case Args::folderCache:
    case Args::folderNoneCache:
      load.folder = folder;
      load.cache = &cache;
      break;
    case Args::folderBF16:
      load.folder = folder;
      load.computeDType = tensor::Dtype::BFloat16;
      break;
    case Args::textCache:
    case Args::textNoneCache:
    case Args::textNoDtypeCache:
      load.text = text;
      load.cache = &cache;
      break;
    case Args::resolvedTextCache:
      load.text = folder->string();
      load.cache = &cache;
      break;
    case Args::textBF16Cache:
      load.text = text;
      load.computeDType = tensor::Dtype::BFloat16;
      load.cache = &cache;
      break;
    case Args::textTokenCache:
      load.text = text;
      load.hfToken = hfToken;
      load.cache = &cache;
      break;
  }
  return load;
}

STTModelPointer call(const RecogniserLoaders& loaders, const std::string& name, const FamilyLoad& load) {
  const auto it = loaders.loaders.find(name);
  if (it == loaders.loaders.end()) throw std::logic_error("no recogniser loader " + name);
  return it->second(load);
}

std::optional<RepoID> parseRepository(const std::string& text) {
  return RepoID::parse(text);
}

bool qualifiesAsMiMo(const fs::path& folder) {
  const auto json = nlohmann::json::parse(readFileText(folder / "config.json"));
  return json.is_object() && json.contains("audio_channels") && json.contains("speech_vocab_size");
}

STTModelPointer loadQwen2(const std::optional<ModelFolder>& folder, const std::string& text,
                          const HubCache& cache, const RecogniserLoaders& loaders) {
  fs::path local;
  if (folder) {
    local = *folder;
  } else {
    const auto repo = parseRepository(text);
    if (!repo) throw STTModelError::invalidRepositoryID(text);
    local = ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache);
  }
  if (!qualifiesAsMiMo(local)) throw STTModelError::unsupportedModelType(std::string("qwen2"));
  FamilyLoad load;
  load.folder = local;
  load.cache = &cache;
  return call(loaders, "MiMoASRModel.fromModelDirectory", load);
}

std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The type a folder's configuration names, with the Sonark-2 marker taking precedence.
std::optional<std::string> configuredType(const fs::path& folder) {
  // NeMo configurations carry NaN and Infinity literals, which plain JSON refuses.
  const auto json = nlohmann::json::parse(replaceNonFiniteJSONNumbers(readFileText(folder / "config.json")));
  if (!json.is_object()) return std::nullopt;
  std::optional<std::string> candidate = stringMember(json, "model_type");
  if (!candidate) candidate = stringMember(json, "architecture");
  if (!candidate) candidate = stringMember(json, "model_version");
  const auto marker = json.find("tessolv");
  if (marker != json.end() && marker->is_object() &&
      stringMember(*marker, "container_format") == "tessolv-five-value-parakeet-v1")
    return std::string("sonark2");
  return normalizeModelType(candidate);
}

}  // namespace

std::optional<ModelFolder> resolveLocalDirectory(const std::string& text) {
  std::string expanded = text;
  if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/'))
    expanded = kestro::Paths::home().string() + expanded.substr(1);
  std::error_code ec;
  if (!fs::is_directory(expanded, ec)) return std::nullopt;
  auto resolved = fs::canonical(expanded, ec);
  if (ec) return std::nullopt;
  return resolved;
}

STTModelPointer STT::loadModel(const std::string& modelRepo,
                               const std::optional<std::string>& hfToken, const HubCache& cache,
                               const RecogniserLoaders& loaders) {
  if (resolveLocalDirectory(modelRepo)) return loadModel(modelRepo, std::nullopt, hfToken, cache, loaders);
  const auto repo = parseRepository(modelRepo);
  if (!repo) throw STTModelError::invalidRepositoryID(modelRepo);
  const auto type = ModelUtils::resolveModelType(*repo, hfToken, cache);
  return loadModel(modelRepo, type, hfToken, cache, loaders);
}

STTModelPointer STT::loadModel(const std::string& modelRepo,
                               const std::optional<std::string>& modelType,
                               const std::optional<std::string>& hfToken, const HubCache& cache,
                               const RecogniserLoaders& loaders) {
  const auto folder = resolveLocalDirectory(modelRepo);
  std::optional<std::string> type = normalizeModelType(modelType);
  if (!type && folder) type = configuredType(*folder);
  if (!type) type = inferModelType(modelRepo);
  if (!type) throw STTModelError::unsupportedModelType(modelType);

  if (*type == "qwen2") return loadQwen2(folder, modelRepo, cache, loaders);
  for (const Row& row : dispatchTable()) {
    if (std::find(row.types.begin(), row.types.end(), *type) == row.types.end()) continue;
    const Road& road = folder ? row.withFolder : row.withoutFolder;
    return call(loaders, std::string(row.family) + "." + road.loader,
                arguments(road.args, folder, modelRepo, hfToken, cache));
  }
  throw STTModelError::unsupportedModelType(type);
}

const RecogniserLoaders& RecogniserLoaders::standard() {
  static const RecogniserLoaders table = [] {
    RecogniserLoaders t;
    auto& m = t.loaders;
    const auto pretrained = [](auto f) {
      return [f](const FamilyLoad& l) { return f(*l.text, *l.cache); };
    };
    const auto directory = [](auto f) { return [f](const FamilyLoad& l) { return f(*l.folder); }; };
    m["HiggsAudio3Model.fromPretrained"] = pretrained(&HiggsAudio3Model::fromPretrained);
    m["Sonark2Model.fromPretrained"] = [](const FamilyLoad& l) {
      return Sonark2Model::fromPretrained(*l.text, *l.computeDType, *l.cache);
    };
    m["MossMusicModel.fromModelDirectory"] = directory(&MossMusicModel::fromModelDirectory);
    m["MossMusicModel.fromPretrained"] = pretrained(&MossMusicModel::fromPretrained);
    m["MossTranscribeDiarizeModel.fromModelDirectory"] = directory(&MossTranscribeDiarizeModel::fromModelDirectory);
    m["MossTranscribeDiarizeModel.fromPretrained"] = pretrained(&MossTranscribeDiarizeModel::fromPretrained);
    m["MegaASRModel.fromModelDirectory"] = directory(&MegaASRModel::fromModelDirectory);
    m["MegaASRModel.fromPretrained"] = pretrained(&MegaASRModel::fromPretrained);
    m["MiMoASRModel.fromModelDirectory"] = [](const FamilyLoad& l) {
      return MiMoASRModel::fromModelDirectory(*l.folder, std::nullopt, *l.cache);
    };
    m["MiMoASRModel.fromPretrained"] = pretrained(&MiMoASRModel::fromPretrained);
    m["Qwen2AudioModel.fromModelDirectory"] = directory(&Qwen2AudioModel::fromModelDirectory);
    m["Qwen2AudioModel.fromPretrained"] = pretrained(&Qwen2AudioModel::fromPretrained);
    m["Qwen3ASRModel.fromModelDirectory"] = directory(&Qwen3ASRModel::fromModelDirectory);
    m["Qwen3ASRModel.fromPretrained"] = pretrained(&Qwen3ASRModel::fromPretrained);
    m["GLMASRModel.fromModelDirectory"] = directory(&GLMASRModel::fromModelDirectory);
    m["GLMASRModel.fromPretrained"] = pretrained(&GLMASRModel::fromPretrained);
    m["MingASRModel.fromModelDirectory"] = directory(&MingASRModel::fromModelDirectory);
    m["MingASRModel.fromPretrained"] = pretrained(&MingASRModel::fromPretrained);
    m["VibeVoiceASRModel.fromModelDirectory"] = [](const FamilyLoad& l) {
      return VibeVoiceASRModel::fromModelDirectory(*l.folder, std::nullopt);
    };
    m["VibeVoiceASRModel.fromPretrained"] = pretrained(&VibeVoiceASRModel::fromPretrained);
    m["VoxtralModel.fromModelDirectory"] = directory(&VoxtralModel::fromModelDirectory);
    m["VoxtralModel.fromPretrained"] = pretrained(&VoxtralModel::fromPretrained);
    m["VoxtralRealtimeModel.fromDirectory"] = directory(&VoxtralRealtimeModel::fromDirectory);
    m["VoxtralRealtimeModel.fromPretrained"] = pretrained(&VoxtralRealtimeModel::fromPretrained);
    m["CohereTranscribeModel.fromDirectory"] = [](const FamilyLoad& l) -> STTModelPointer {
      return CohereTranscribeModel::fromDirectory(*l.folder);
    };
    m["CohereTranscribeModel.fromPretrained"] = [](const FamilyLoad& l) -> STTModelPointer {
      return CohereTranscribeModel::fromPretrained(*l.text, *l.cache);
    };
    m["ParakeetModel.fromDirectory"] = [](const FamilyLoad& l) -> STTModelPointer {
      return ParakeetModel::fromDirectory(*l.folder, l.computeDType);
    };
    m["ParakeetModel.fromPretrained"] = [](const FamilyLoad& l) -> STTModelPointer {
      return ParakeetModel::fromPretrained(*l.text, l.computeDType, *l.cache);
    };
    m["CanaryModel.fromDirectory"] = [](const FamilyLoad& l) -> STTModelPointer {
      return CanaryModel::fromDirectory(*l.folder);
    };
    m["CanaryModel.fromPretrained"] = [](const FamilyLoad& l) -> STTModelPointer {
      return CanaryModel::fromPretrained(*l.text, *l.cache);
    };
    m["Wav2Vec2CTCModel.fromModelDirectory"] = [](const FamilyLoad& l) {
      return Wav2Vec2CTCModel::fromModelDirectory(*l.folder, std::nullopt);
    };
    m["Wav2Vec2CTCModel.fromPretrained"] = [](const FamilyLoad& l) {
      return Wav2Vec2CTCModel::fromPretrained(*l.text, std::nullopt, *l.cache);
    };
    m["LasrCTCModel.fromModelDirectory"] = directory(&LasrCTCModel::fromModelDirectory);
    m["LasrCTCModel.fromPretrained"] = pretrained(&LasrCTCModel::fromPretrained);
    m["MoonshineModel.fromDirectory"] = directory(&MoonshineModel::fromDirectory);
    m["MoonshineModel.fromPretrained"] = pretrained(&MoonshineModel::fromPretrained);
    m["NemotronASRModel.fromDirectory"] = [](const FamilyLoad& l) {
      return NemotronASRModel::fromDirectory(*l.folder, *l.computeDType);
    };
    m["NemotronASRModel.fromPretrained"] = [](const FamilyLoad& l) {
      return NemotronASRModel::fromPretrained(*l.text, *l.computeDType, *l.cache);
    };
    m["NemotronTranscribeModel.fromDirectory"] = directory(&NemotronTranscribeModel::fromDirectory);
    m["NemotronTranscribeModel.fromPretrained"] = [](const FamilyLoad& l) {
      return NemotronTranscribeModel::fromPretrained(*l.text, l.hfToken, *l.cache);
    };
    m["FireRedASR2Model.fromDirectory"] = directory(&FireRedASR2Model::fromDirectory);
    m["FireRedASR2Model.fromPretrained"] = pretrained(&FireRedASR2Model::fromPretrained);
    m["FunASRNanoModel.fromModelDirectory"] = directory(&FunASRNanoModel::fromModelDirectory);
    m["FunASRNanoModel.fromPretrained"] = pretrained(&FunASRNanoModel::fromPretrained);
    m["SenseVoiceModel.fromDirectory"] = directory(&SenseVoiceModel::fromDirectory);
    m["SenseVoiceModel.fromPretrained"] = pretrained(&SenseVoiceModel::fromPretrained);
    m["WhisperModel.fromDirectory"] = [](const FamilyLoad& l) {
      return WhisperModel::fromDirectory(*l.folder, *l.cache);
    };
    m["WhisperModel.fromPretrained"] = pretrained(&WhisperModel::fromPretrained);
    m["GraniteSpeech5CTCModel.fromPretrained"] = pretrained(&GraniteSpeech5CTCModel::fromPretrained);
    m["GraniteSpeechNARModel.fromModelDirectory"] = directory(&GraniteSpeechNARModel::fromModelDirectory);
    m["GraniteSpeechNARModel.fromPretrained"] = pretrained(&GraniteSpeechNARModel::fromPretrained);
    m["GraniteSpeechModel.fromDirectory"] = directory(&GraniteSpeechModel::fromDirectory);
    m["GraniteSpeechModel.fromPretrained"] = pretrained(&GraniteSpeechModel::fromPretrained);
    return t;
  }();
  return table;
}

}  // namespace corvane
