#pragma once

// The readers of a Nemotron Transcribe folder: "config.json", the special tokens of
// "tokenizer_config.json", the SentencePiece model bytes stored in the checkpoint, and the
// transcript streams the aligner cuts from the model's own text.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeConfiguration.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeTimestamps.h"

namespace corvane::fuzz {

inline void nemotronTranscribeConfigTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return;
  try {
    const NemotronTranscribeConfiguration c(json);
    // What decodes is valid, and its window products fit the array library's dimensions.
    c.validate();
    const int64_t k = c.speech.factor;
    if (k * (c.windowLength + c.leftContext + c.rightContext) > INT32_MAX || c.speech.rotaryDimensions() < 2 ||
        c.speaker.modules.spkcacheLen < c.speaker.modules.numSpeakers)
      __builtin_trap();
  } catch (const std::exception&) {
  }
}

inline void nemotronTranscribeSpecialTokensTarget(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return;
  const auto texts = nemotronSpecialTokenTexts(json);
  for (const auto& t : texts)
    if (t.empty()) __builtin_trap();
}

inline void nemotronTranscribeModelProtoTarget(const std::uint8_t* data, std::size_t size) {
  try {
    SentencePieceTokenizer t = SentencePieceTokenizer::fromSentencePieceModelData(std::span(data, size));
    const auto tok = NemotronAlignmentTokenizer::sentencePiece(std::make_shared<SentencePieceTokenizer>(std::move(t)));
    tok.encode("hello world \xEF\xBD\x9E \xEF\xBC\xA1", false);
    tok.tokenID("\xE2\x96\x81");
    tok.unknownTokenID();
  } catch (const std::exception&) {
  }
}

/// A small unigram vocabulary: the word marker, letters and digits.
inline const NemotronAlignmentTokenizer& nemotronTranscribeFuzzTokenizer() {
  static const NemotronAlignmentTokenizer tokenizer = [] {
    nlohmann::json vocab = nlohmann::json::array({{"<unk>", 0.0}, {"\xE2\x96\x81", -1.0}});
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), -2.0});
    for (char c = '0'; c <= '9'; ++c) vocab.push_back({std::string(1, c), -3.0});
    vocab.push_back({"\xE2\x96\x81the", -1.5});
    const nlohmann::json data = {{"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}}};
    return NemotronAlignmentTokenizer::sentencePiece(
        std::make_shared<SentencePieceTokenizer>(SentencePieceTokenizer::fromTokenizerJSON(data)));
  }();
  return tokenizer;
}

inline void nemotronTranscribeStreamsTarget(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the language hint; the rest is any transcript, valid UTF-8 or not.
  if (size == 0) return;
  static const char* const languages[] = {nullptr, "zh", "ja", "Chinese", "ko", "en", "th"};
  const char* language = languages[data[0] % 7];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const auto streams = NemotronWordAlignment::streams(
        text, nemotronTranscribeFuzzTokenizer(), 40, language ? std::optional<std::string>(language) : std::nullopt);
    for (const auto& s : streams) {
      if (s.words.empty()) __builtin_trap();
      for (const auto& w : s.words) {
        if (w.ids.empty()) __builtin_trap();
        for (int64_t id : w.ids)
          if (id < 0 || id >= 40) __builtin_trap();
      }
    }
  } catch (const NemotronWordAlignment::Error&) {
  }
}

}  // namespace corvane::fuzz
