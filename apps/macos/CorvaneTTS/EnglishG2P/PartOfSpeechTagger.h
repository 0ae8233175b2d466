#pragma once

// What the English engine needs of a part-of-speech tagger: the text cut into word,
// whitespace and punctuation units, each with its tag.

#include <optional>
#include <string_view>
#include <vector>

#include "CorvaneTTS/Misaki/Tokens.h"

namespace corvane {

struct TaggedUnit {
  kestro::TextRange range;  // bytes of the tagged text
  std::optional<NLTag> tag;
};

class PartOfSpeechTagger {
 public:
  virtual ~PartOfSpeechTagger() = default;
  /// Units in text order; together they cover the text.
  virtual std::vector<TaggedUnit> tag(std::string_view text) = 0;
};

}  // namespace corvane
