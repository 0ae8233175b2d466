#pragma once

// The registry: a Hub repository id or a model folder to a loaded voice of one of 39 families.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Kokoro/KokoroMultilingualProcessor.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"
#include "Platform/Foundation/Async.h"

namespace corvane {

/// Where a voice lives: a Hub repository with the Hub client's cache, or a folder on disk with
/// the reference the caller gave.
struct ModelSource {
  enum class Kind { repository, localDirectory };
  Kind kind = Kind::repository;
  std::string id;                // repository
  std::filesystem::path folder;  // localDirectory
  std::string repoHint;          // localDirectory
  HubCache cache;

  static ModelSource repository(std::string id, HubCache cache) {
    return {Kind::repository, std::move(id), {}, {}, std::move(cache)};
  }
  static ModelSource localDirectory(std::filesystem::path folder, std::string repoHint,
                                    HubCache cache) {
    return {Kind::localDirectory, {}, std::move(folder), std::move(repoHint), std::move(cache)};
  }
  /// The id; for a folder the hint, or the folder's path when the hint is empty.
  std::string repositoryName() const;
};

/// Which cache a family loader receives.
enum class CacheArgument { None, Source, Default };

/// One call of a family loader as a dispatch row makes it.
struct FamilyLoad {
  int row = 0;
  std::string familyClass;
  std::string loader;                           // the loader's name with its argument labels
  std::string modelType;                        // the resolved type
  std::optional<std::string> repositoryID;      // Hub loaders
  std::optional<std::filesystem::path> folder;  // folder loaders
  CacheArgument cacheArgument = CacheArgument::None;
  std::optional<HubCache> cache;
  std::shared_ptr<TextProcessor> textProcessor;  // rows 16 and 17
  std::optional<std::string> hfToken;
  std::optional<std::string> codecSource;
  std::optional<std::string> tokenizerRevision;
  std::optional<std::string> repo;
};

using LoadedVoice = std::shared_ptr<SpeechGenerationModel>;
/// Runs a family loader; the registry's own calls the families' loaders (TTS::loadFamily).
using FamilyLoader = std::function<kestro::Async<LoadedVoice>(const FamilyLoad&)>;

/// The Hub client's shared default cache: its folder from HF_HUB_CACHE or HF_HOME and its host
/// from HF_ENDPOINT.
HubCache defaultHubCache();

namespace TTS {

/// Hub repository of the IPA lexicons of the default Kokoro processor (a deployment setting).
inline constexpr const char* kKokoroLexiconRepo = "corvane/kokoro-ipa-lexicons";
/// Hub repository of the multilingual byte-level T5 grapheme-to-phoneme model (a deployment
/// setting).
inline constexpr const char* kKokoroNeuralG2PRepo = "corvane/kokoro-byt5-g2p-mlx";
/// Codec repository of the Higgs Audio v2 row.
inline constexpr const char* kHiggsCodecSource = "mlx-community/higgs-audio-v2-tokenizer";

/// The model of a folder or a Hub reference, its type read from its configuration. Throws
/// TTSModelError, file, JSON and Hub errors. `loader` replaces the families' loaders.
kestro::Async<LoadedVoice> loadModel(std::string modelRepo,
                                     std::shared_ptr<TextProcessor> textProcessor,
                                     std::optional<std::string> hfToken, HubCache cache,
                                     FamilyLoader loader = {});
/// The same with an explicit type and no token; a Hub reference is not checked here.
kestro::Async<LoadedVoice> loadModel(std::string modelRepo, std::optional<std::string> modelType,
                                     std::shared_ptr<TextProcessor> textProcessor, HubCache cache,
                                     FamilyLoader loader = {});
/// The dispatch: settles the type and runs the row's loader.
kestro::Async<LoadedVoice> loadModel(std::optional<std::string> modelType, ModelSource source,
                                     std::shared_ptr<TextProcessor> textProcessor,
                                     std::optional<std::string> hfToken, FamilyLoader loader = {});

/// The folder a reference names ("~" expanded) when it holds "config.json" or
/// "model/config.json".
std::optional<std::filesystem::path> localModelDirectory(const std::string& reference);
/// "tada" when the configuration's `architectures` list "TadaForCausalLM". Throws on bad JSON.
std::optional<std::string> tadaModelType(const std::string& configData);
/// Whether a folder holds an OuteTTS checkpoint. Throws when "config.json" is unreadable.
bool isOuteTTSDirectory(const std::filesystem::path& folder);
/// The model type a folder's configuration names. Throws on unreadable or malformed files.
std::optional<std::string> modelTypeFromDirectory(const std::filesystem::path& folder);
/// The model type the reference's text suggests; none when no rule applies.
std::optional<std::string> inferModelType(const std::string& reference);
/// Trimmed and lower-cased; none when nothing remains.
std::optional<std::string> normalizeType(const std::optional<std::string>& type);

/// The loaders of the families themselves.
kestro::Async<LoadedVoice> loadFamily(const FamilyLoad& load);

/// The 76 type strings of the dispatch rows, in row order.
std::vector<std::string> supportedModelTypes();

}  // namespace TTS

}  // namespace corvane
