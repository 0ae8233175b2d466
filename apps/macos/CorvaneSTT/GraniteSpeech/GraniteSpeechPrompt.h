#pragma once

// The text side of one Granite Speech recognition: the task, the instruction composed from the
// caller's options, the chat messages around the audio placeholders, the parsing of speaker and
// timestamp tags in the output, and the tokenizer of the model folder.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

enum class GraniteSpeechTask { transcription, speakerAttribution, timestamps };

/// "asr", "saa" or "timestamps".
std::string rawValue(GraniteSpeechTask task);
/// The task of exactly one of the three raw values (case-sensitive), else none.
std::optional<GraniteSpeechTask> graniteSpeechTask(const std::string& rawValue);

/// Lower-case language code to the English name instructions use.
const std::map<std::string, std::string>& graniteLanguageNames();

/// The plus variant's system prompt when the caller gives none.
extern const char* const kGraniteDefaultSystemPrompt;
/// One placeholder per audio embedding.
extern const char* const kGraniteAudioPlaceholder;

namespace granite {

/// The instruction for the caller's options. A task other than transcription needs the plus
/// variant and no prompt, languages, hotwords or punctuation; transcription takes a target or a
/// source language, not both. A call breaking these throws STTError::invalidInput naming the
/// conflict.
std::string buildPrompt(bool isPlus, const std::optional<std::string>& prompt,
                        const std::optional<std::string>& language, GraniteSpeechTask task,
                        const std::optional<std::string>& sourceLanguage,
                        const std::vector<std::string>& hotwords, bool punctuate);

/// The chat messages (a JSON array of {"role", "content"} objects): an optional system message,
/// then the user message of `audioTokenCount` placeholders and the instruction.
nlohmann::json chatMessages(bool isPlus, int64_t audioTokenCount, const std::string& instruction,
                            const std::optional<std::string>& systemPrompt);

}  // namespace granite

/// The segments of speaker-attributed or time-stamped output, as a JSON array of objects:
/// speaker turns {"speaker_id", "text"}, or one {"text", "start", "end", "words"} with each word's
/// {"word", "start", "end"} in seconds (an empty array when every word was "_"). None for
/// transcription and for text that breaks the task's tag grammar.
std::optional<nlohmann::json> parseGraniteSegments(const std::string& text, GraniteSpeechTask task);

/// The folder's "tokenizer_config.json" and "tokenizer.json" through the tokenizer layer, with a
/// GPT2Tokenizer's pre-tokenizer replaced by byte-level splitting on the GPT-2 pattern. Throws
/// the layer's errors (kestro::TokenizerError::missingConfig without a configuration).
std::unique_ptr<kestro::PretrainedTokenizer> loadGraniteSpeechTokenizer(
    const std::filesystem::path& modelDirectory);

}  // namespace corvane
