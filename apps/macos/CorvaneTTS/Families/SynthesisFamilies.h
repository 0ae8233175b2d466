#pragma once

// The synthesis families the registry dispatches to. Each stands in with the loaders its family
// will have; until the family is built they refuse with its model type.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Audio8/Audio8Model.h"
#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/Confucius4/Confucius4Model.h"
#include "CorvaneTTS/Dia/DiaTTSModel.h"
#include "CorvaneTTS/Echo/EchoTTSModel.h"
#include "CorvaneTTS/FishSpeech/FishSpeechModel.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Model.h"
#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSModel.h"
#include "CorvaneTTS/IndexTTS/IndexTTSModel.h"
#include "CorvaneTTS/Irodori/IrodoriTTSModel.h"
#include "CorvaneTTS/Kitten/Kitten.h"
#include "CorvaneTTS/Kokoro/Kokoro.h"
#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSModel.h"
#include "CorvaneTTS/LongCat/LongCatModel.h"
#include "CorvaneTTS/MossTTS/MossTTS.h"
#include "CorvaneTTS/Marvis/MarvisTTSModel.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"
#include "CorvaneTTS/OuteTTS/OuteTTSModel.h"
#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModel.h"
#include "CorvaneTTS/Spark/SparkModel.h"
#include "CorvaneTTS/TADA/TADAModel.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"
#include "CorvaneTTS/VoxCPM/VoxCPM.h"
#include "CorvaneTTS/VoxCPM2/VoxCPM2.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTS.h"
#include "CorvaneTTS/Zonos2/Zonos2Model.h"
#include "Platform/Foundation/Hub/HubClient.h"

namespace corvane {

/// Row 2: "bailingmm", "ming_omni_tts".
class MingOmniModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<MingOmniModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<MingOmniModel>> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& speakerWeightsURL);
};

// Row 3, "bark": BarkModel of CorvaneTTS/Bark/BarkModel.h.

// Row 4, "breeze" and "breeze_tts": BreezeTTSModel of CorvaneTTS/Breeze/BreezeTTSModel.h.

// Row 5, "chatterbox", "chatterbox_tts" and "chatterbox_turbo": ChatterboxModel of
// CorvaneTTS/Chatterbox/ChatterboxModel.h.

// Row 6, "confucius4" and "confucius4_tts": Confucius4Model of
// CorvaneTTS/Confucius4/Confucius4Model.h.

// Row 7, "csm" and "sesame": MarvisTTSModel of CorvaneTTS/Marvis/MarvisTTSModel.h.

/// Row 8: "dense", "ming_dense".
class MingDenseModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<MingDenseModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<MingDenseModel>> fromModelDirectory(
      const std::filesystem::path& folder,
      const std::optional<std::filesystem::path>& speakerWeightsURL);
};

// Row 9, "dia": DiaTTSModel of CorvaneTTS/Dia/DiaTTSModel.h.

// Row 12, "higgs_audio" and "higgs_audio_v2": HiggsV2Model of
// CorvaneTTS/HiggsAudio2/HiggsV2Model.h.

// Row 13, "higgs_audio_v3" and "higgs_multimodal_qwen3": HiggsAudio3TTSModel of
// CorvaneTTS/HiggsAudio3/HiggsAudio3TTSModel.h.

// Row 14, "indextts" and "index_tts": IndexTTSModel of CorvaneTTS/IndexTTS/IndexTTSModel.h.
// Row 15, "irodori_tts" and "irodori": IrodoriTTSModel of CorvaneTTS/Irodori/IrodoriTTSModel.h.

// Row 16, "kitten_tts" and "kitten": KittenTTSModel of CorvaneTTS/Kitten/Kitten.h.
// Row 17, "kokoro" and "kokoro_tts": KokoroModel of CorvaneTTS/Kokoro/Kokoro.h.

// Row 18, "kugelaudio": KugelAudioModel of CorvaneTTS/KugelAudio/KugelAudioModel.h.

/// Row 19: "lingv3_tts", "ming_tiny".
class MingTinyModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<MingTinyModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<MingTinyModel>> fromModelDirectory(
      const std::filesystem::path& folder);
};

// Row 20, "llama_tts", "llama3_tts", "llama3", "llama", "orpheus" and "orpheus_tts":
// LlamaTTSModel of CorvaneTTS/LlamaTTS/LlamaTTSModel.h.

// Row 21, "longcat_audiodit" and "audiodit": LongCatModel in CorvaneTTS/LongCat/LongCatModel.h.

/// Row 22: "melotts", "melo_tts".
class MeloTTSModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<MeloTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<MeloTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache,
      const std::optional<std::filesystem::path>& frontendDirectory);
};

// Row 23, "moss_tts", "moss_tts_delay" and "moss_tts_local": MossTTSModel of
// CorvaneTTS/MossTTS/MossTTS.h.

/// Row 24: "moss_tts_nano".
class MossTTSNanoModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<MossTTSNanoModel>> fromPretrained(
      const std::string& repositoryID, const std::optional<std::string>& hfToken,
      const HubCache& cache);
  static kestro::Async<std::shared_ptr<MossTTSNanoModel>> fromModelDirectory(
      const std::filesystem::path& folder, const std::optional<std::string>& hfToken,
      const HubCache& cache);
};

// Row 25, "omnivoice", is OmniVoiceModel (OmniVoice/OmniVoiceModel.h).

// Row 26, "outetts" and "oute_tts", is OuteTTSModel (OuteTTS/OuteTTSModel.h).

// Row 27, "pocket_tts" and "sonark", is PocketTTSModel (PocketTTS/PocketTTSModel.h).

// Row 28, "qwen3" and "qwen", is Qwen3Model (Qwen3/Qwen3Model.h).

// Row 29, "qwen3_tts", is Qwen3TTSModel (Qwen3TTS/Qwen3TTSModel.h).

/// Row 30: "rumik_oss", "rumik".
class RumikModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<RumikModel>> fromPretrained(const std::string& repositoryID,
                                                                   const HubCache& cache);
  static kestro::Async<std::shared_ptr<RumikModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache);
};

/// Row 31: "soprano_tts", "soprano".
class SopranoModel : public SpeechGenerationModel {
 public:
  static kestro::Async<std::shared_ptr<SopranoModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<SopranoModel>> fromModelDirectory(
      const std::filesystem::path& folder, const std::string& repo);
};

// Row 33, "tada", "tada_tts": TADAModel of CorvaneTTS/TADA/TADAModel.h.

// Row 34, "vibevoice": VibeVoiceTTSModel of CorvaneTTS/VibeVoice/VibeVoiceTTS.h.
// Row 35, "vibevoice_streaming": VibeVoiceRealtimeModel of
// CorvaneTTS/VibeVoice/VibeVoiceRealtime.h.

// Row 36, "voxcpm", "vox_cpm", "voxcpm1" and "voxcpm1.5": VoxCPMModel of
// CorvaneTTS/VoxCPM/VoxCPM.h.

// Row 37, "voxcpm2" and "vox_cpm2": VoxCPM2Model of CorvaneTTS/VoxCPM2/VoxCPM2.h.

// Row 38, "voxtral_tts": VoxtralTTSModel of CorvaneTTS/VoxtralTTS/VoxtralTTS.h.

// Row 39, "zonos2": Zonos2Model of CorvaneTTS/Zonos2/Zonos2Model.h.

}  // namespace corvane
