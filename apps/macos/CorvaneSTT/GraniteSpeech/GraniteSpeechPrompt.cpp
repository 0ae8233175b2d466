#include "CorvaneSTT/GraniteSpeech/GraniteSpeechPrompt.h"

#include <algorithm>
#include <charconv>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

const char* const kGraniteDefaultSystemPrompt =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, "
    "developed by IBM. You are a helpful AI assistant";
const char* const kGraniteAudioPlaceholder = "<|audio|>";

namespace {

constexpr const char* kSpeakerInstruction =
    "Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and "
    "[Speaker 2]: tags before speaker turns.";
constexpr const char* kTimestampInstruction =
    "Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time "
    "in centiseconds, e.g. hello [T:45] world [T:82]";

std::string languageName(const std::string& language) {
  const auto& names = graniteLanguageNames();
  const auto it = names.find(kestro::lowercased(language));
  return it == names.end() ? language : it->second;
}

std::string trimBlanks(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Decimal ASCII digits that fit; the pattern's \d also matches other scripts' digits, which
// give no number here.
std::optional<int64_t> decimal(std::string_view digits) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || v < 0)
    return std::nullopt;
  return v;
}

kestro::Regex compile(const char* pattern) {
  return std::move(kestro::Regex::create(pattern).value());
}

std::optional<nlohmann::json> speakerTurns(const std::string& text) {
  static const kestro::Regex tag = compile(R"(\[Speaker (\d+)\]:)");
  const auto matches = tag.allMatches(text);
  if (matches.empty()) return std::nullopt;
  if (!kestro::trimmingWhitespaceAndNewlines(text.substr(0, matches[0].groups[0].bytes.begin))
           .empty())
    return std::nullopt;
  nlohmann::json turns = nlohmann::json::array();
  std::vector<int64_t> seen;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto id = decimal(matches[i].text(text, 1));
    if (!id) return std::nullopt;
    if (std::find(seen.begin(), seen.end(), *id) == seen.end()) {
      // Speakers are introduced in order: the next new one is the count so far plus one.
      if (*id != int64_t(seen.size()) + 1) return std::nullopt;
      seen.push_back(*id);
    }
    const std::size_t begin = matches[i].groups[0].bytes.end;
    const std::size_t end =
        i + 1 < matches.size() ? matches[i + 1].groups[0].bytes.begin : text.size();
    const std::string turn = kestro::trimmingWhitespaceAndNewlines(text.substr(begin, end - begin));
    if (turn.empty()) return std::nullopt;
    turns.push_back({{"speaker_id", *id}, {"text", turn}});
  }
  return turns;
}

std::optional<nlohmann::json> wordTimes(const std::string& text) {
  static const kestro::Regex tag = compile(R"(\[T:(\d+)\])");
  static const kestro::Regex blank = compile(R"([\p{White_Space}])");
  const auto matches = tag.allMatches(text);
  if (matches.empty()) return std::nullopt;
  int64_t previous = 0;  // centiseconds
  std::size_t cursor = 0;
  nlohmann::json words = nlohmann::json::array();
  std::vector<std::string> recorded;
  for (const auto& m : matches) {
    const std::size_t start = m.groups[0].bytes.begin;
    const std::string word =
        kestro::trimmingWhitespaceAndNewlines(text.substr(cursor, start - cursor));
    if (word.empty() || blank.firstMatch(word)) return std::nullopt;
    auto t = decimal(m.text(text, 1));
    if (!t) return std::nullopt;
    // The model writes times modulo 1000 centiseconds; unwrap against the previous time.
    if (*t <= 999) {
      int64_t base = 0, unwrapped = 0;
      if (__builtin_mul_overflow(previous / 1000, int64_t(1000), &base) ||
          __builtin_add_overflow(base, *t, &unwrapped))
        return std::nullopt;
      if (unwrapped < previous && __builtin_add_overflow(unwrapped, int64_t(1000), &unwrapped))
        return std::nullopt;
      t = unwrapped;
    }
    if (*t < previous) return std::nullopt;
    if (word != "_") {
      words.push_back(
          {{"word", word}, {"start", double(previous) / 100}, {"end", double(*t) / 100}});
      recorded.push_back(word);
    }
    previous = *t;
    cursor = m.groups[0].bytes.end;
  }
  if (!kestro::trimmingWhitespaceAndNewlines(text.substr(cursor)).empty()) return std::nullopt;
  if (recorded.empty()) return nlohmann::json::array();
  std::string joined;
  for (const auto& w : recorded) joined += (joined.empty() ? "" : " ") + w;
  return nlohmann::json::array({{{"text", joined},
                                 {"start", words.front()["start"]},
                                 {"end", words.back()["end"]},
                                 {"words", words}}});
}

}  // namespace

std::string rawValue(GraniteSpeechTask task) {
  switch (task) {
    case GraniteSpeechTask::transcription:
      return "asr";
    case GraniteSpeechTask::speakerAttribution:
      return "saa";
    case GraniteSpeechTask::timestamps:
      return "timestamps";
  }
  return "asr";
}

std::optional<GraniteSpeechTask> graniteSpeechTask(const std::string& raw) {
  if (raw == "asr") return GraniteSpeechTask::transcription;
  if (raw == "saa") return GraniteSpeechTask::speakerAttribution;
  if (raw == "timestamps") return GraniteSpeechTask::timestamps;
  return std::nullopt;
}

const std::map<std::string, std::string>& graniteLanguageNames() {
  static const std::map<std::string, std::string> names = {
      {"en", "English"},    {"fr", "French"},   {"de", "German"},  {"es", "Spanish"},
      {"pt", "Portuguese"}, {"ja", "Japanese"}, {"it", "Italian"}, {"zh", "Chinese"}};
  return names;
}

namespace granite {

std::string buildPrompt(bool isPlus, const std::optional<std::string>& prompt,
                        const std::optional<std::string>& language, GraniteSpeechTask task,
                        const std::optional<std::string>& sourceLanguage,
                        const std::vector<std::string>& hotwords, bool punctuate) {
  if (task != GraniteSpeechTask::transcription) {
    const std::string name = "The " + rawValue(task) + " task";
    if (!isPlus) throw STTError::invalidInput(name + " needs a Granite Speech plus model");
    if (prompt) throw STTError::invalidInput(name + " takes no custom prompt");
    if (language) throw STTError::invalidInput(name + " takes no target language");
    if (sourceLanguage) throw STTError::invalidInput(name + " takes no source language");
    if (!hotwords.empty()) throw STTError::invalidInput(name + " takes no hotwords");
    if (punctuate) throw STTError::invalidInput(name + " takes no punctuation request");
    return task == GraniteSpeechTask::speakerAttribution ? kSpeakerInstruction
                                                         : kTimestampInstruction;
  }
  if (language && sourceLanguage)
    throw STTError::invalidInput("A target language and a source language cannot both be given");
  std::vector<std::string> words;
  for (const auto& h : hotwords) {
    auto w = kestro::trimmingWhitespaceAndNewlines(h);
    if (!w.empty()) words.push_back(std::move(w));
  }
  std::string instruction;
  if (prompt) {
    instruction = *prompt;
  } else if (language) {
    instruction = "Translate the speech to " + languageName(*language) +
                  (punctuate ? " with proper punctuation and capitalization" : "") + ".";
  } else if (punctuate) {
    instruction = "transcribe the speech with proper punctuation and capitalization.";
  } else if (!words.empty()) {
    instruction = "transcribe the speech to text.";
  } else {
    instruction = "can you transcribe the speech into a written format?";
  }
  if (sourceLanguage)
    instruction = "The speech is in " + languageName(*sourceLanguage) +
                  ". Transcribe it exactly; do not translate. " + instruction;
  if (!words.empty()) {
    instruction += " Keywords: ";
    for (std::size_t i = 0; i < words.size(); ++i) instruction += (i ? ", " : "") + words[i];
  }
  return instruction;
}

nlohmann::json chatMessages(bool isPlus, int64_t audioTokenCount, const std::string& instruction,
                            const std::optional<std::string>& systemPrompt) {
  std::string placeholders;
  for (int64_t i = 0; i < audioTokenCount; ++i) placeholders += kGraniteAudioPlaceholder;
  const std::string content =
      isPlus ? placeholders + " " + trimBlanks(instruction) : placeholders + instruction;
  std::optional<std::string> system = systemPrompt;
  if (!system && isPlus) system = kGraniteDefaultSystemPrompt;
  nlohmann::json messages = nlohmann::json::array();
  if (system && !system->empty()) messages.push_back({{"role", "system"}, {"content", *system}});
  messages.push_back({{"role", "user"}, {"content", content}});
  return messages;
}

}  // namespace granite

std::optional<nlohmann::json> parseGraniteSegments(const std::string& text,
                                                   GraniteSpeechTask task) {
  switch (task) {
    case GraniteSpeechTask::transcription:
      return std::nullopt;
    case GraniteSpeechTask::speakerAttribution:
      return speakerTurns(text);
    case GraniteSpeechTask::timestamps:
      return wordTimes(text);
  }
  return std::nullopt;
}

std::unique_ptr<kestro::PretrainedTokenizer> loadGraniteSpeechTokenizer(
    const std::filesystem::path& modelDirectory) {
  const kestro::TokenizerFolderReader reader(modelDirectory);
  auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  auto data = mergeAddedTokens(*config, reader.tokenizerData());
  const bool gpt2 = config->is_object() && config->contains("tokenizer_class") &&
                    (*config)["tokenizer_class"] == "GPT2Tokenizer";
  if (gpt2 && data.is_object())
    data["pre_tokenizer"] = {{"type", "ByteLevel"},
                             {"add_prefix_space", false},
                             {"trim_offsets", true},
                             {"use_regex", true}};
  return kestro::PretrainedTokenizerFactory::fromPretrained(*config, data, /*strict=*/true);
}

}  // namespace corvane
