#include "CorvaneSTT/Registry/RecogniserFamilies.h"

namespace corvane {

namespace {

[[noreturn]] void notBuilt(const char* type) {
  throw STTModelError::unsupportedModelType(std::string(type));
}

}  // namespace

#define CORVANE_UNBUILT(Class, Type, Signature) \
  STTModelPointer Class::Signature { notBuilt(Type); }

CORVANE_UNBUILT(MossMusicModel, "moss_music", fromPretrained(const std::string&, const HubCache&))
CORVANE_UNBUILT(MossMusicModel, "moss_music", fromModelDirectory(const ModelFolder&))
CORVANE_UNBUILT(MossTranscribeDiarizeModel, "moss_transcribe_diarize",
                fromPretrained(const std::string&, const HubCache&))
CORVANE_UNBUILT(MossTranscribeDiarizeModel, "moss_transcribe_diarize",
                fromModelDirectory(const ModelFolder&))
CORVANE_UNBUILT(VoxtralModel, "voxtral", fromPretrained(const std::string&, const HubCache&))
CORVANE_UNBUILT(VoxtralModel, "voxtral", fromModelDirectory(const ModelFolder&))
CORVANE_UNBUILT(VoxtralRealtimeModel, "voxtral_realtime", fromPretrained(const std::string&, const HubCache&))
CORVANE_UNBUILT(VoxtralRealtimeModel, "voxtral_realtime", fromDirectory(const ModelFolder&))
CORVANE_UNBUILT(WhisperModel, "whisper", fromPretrained(const std::string&, const HubCache&))
CORVANE_UNBUILT(WhisperModel, "whisper", fromDirectory(const ModelFolder&, const HubCache&))

#undef CORVANE_UNBUILT

}  // namespace corvane
