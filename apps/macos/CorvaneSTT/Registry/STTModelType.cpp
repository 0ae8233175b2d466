#include "CorvaneSTT/Registry/STTModelType.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <initializer_list>
#include <vector>

namespace corvane {

std::string unicodeLowercase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string trimmedText(const std::string& text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0;
  int32_t end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t last = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(last))) break;
    end = last;
  }
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::optional<std::string> normalizeModelType(const std::optional<std::string>& modelType) {
  if (!modelType) return std::nullopt;
  const std::string trimmed = trimmedText(*modelType);
  if (trimmed.empty()) return std::nullopt;
  return unicodeLowercase(trimmed);
}

namespace {

struct Rule {
  std::vector<std::string> any;  // one of these
  std::string also;              // and this, when not empty
  std::optional<std::string> result;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {{"higgs-audio-v3-stt", "higgs_audio_3"}, "", "higgs_audio_3"},
      {{"sonark-2", "sonark2", "sonark_2"}, "", "sonark2"},
      {{"moss-music", "moss_music"}, "", "moss_music"},
      {{"moss-transcribe-diarize", "moss_transcribe_diarize"}, "", "moss_transcribe_diarize"},
      {{"forcedalign", "forced-align"}, "", std::nullopt},
      {{"mega-asr", "mega_asr"}, "", "mega_asr"},
      {{"qwen2-audio", "qwen2_audio"}, "", "qwen2_audio"},
      {{"qwen3-asr", "qwen3_asr"}, "", "qwen3_asr"},
      {{"glmasr", "glm-asr"}, "", "glmasr"},
      {{"ming-3.0-asr", "ming_v3_asr"}, "", "ming_v3_asr"},
      {{"mimo"}, "", "mimo_v2_asr"},
      {{"vibevoice"}, "", "vibevoice"},
      {{"voxtral"}, "realtime", "voxtral_realtime"},
      {{"voxtral"}, "", "voxtral"},
      {{"cohere"}, "", "cohere_asr"},
      {{"parakeet"}, "", "parakeet"},
      {{"canary"}, "", "canary"},
      {{"wav2vec", "wav2vec2", "/mms-", "mms_", "mms-"}, "", "wav2vec2"},
      {{"lasr"}, "", "lasr_ctc"},
      {{"moonshine"}, "", "moonshine"},
      {{"nemotron"}, "transcribe", "nemotron_transcribe"},
      {{"nemotron"}, "", "nemotron_asr"},
      {{"firered", "fire-red"}, "", "fireredasr2"},
      {{"fun-asr-nano", "fun_asr_nano"}, "", "fun_asr_nano"},
      {{"sensevoice"}, "", "sensevoice"},
      {{"whisper"}, "", "whisper"},
      {{"turboctc"}, "", "granite_speech5_ctc"},
      {{"granite_speech5_ctc"}, "", "granite_speech5_ctc"},
      {{"granite"}, "nar", "granite_speech_nar"},
      {{"granite"}, "", "granite_speech"},
  };
  return table;
}

}  // namespace

std::optional<std::string> inferModelType(const std::string& modelRepo) {
  const std::string text = unicodeLowercase(modelRepo);
  const auto contains = [&](const std::string& part) { return text.find(part) != std::string::npos; };
  for (const Rule& rule : rules()) {
    bool hit = false;
    for (const auto& part : rule.any) hit = hit || contains(part);
    if (hit && (rule.also.empty() || contains(rule.also))) return rule.result;
  }
  return std::nullopt;
}

}  // namespace corvane
