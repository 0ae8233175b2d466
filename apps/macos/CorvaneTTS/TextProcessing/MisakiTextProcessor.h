#pragma once

// Stand-in for the English phonemizer until it lands: it keeps its cache and loads nothing.

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/TextProcessing/TextProcessor.h"

namespace corvane {

class MisakiTextProcessor : public TextProcessor {
 public:
  explicit MisakiTextProcessor(HubCache cache) : cache(std::move(cache)) {}
  /// Passes the text through unchanged.
  std::string process(const std::string& text, const std::optional<std::string>&) override {
    return text;
  }
  HubCache cache;
};

}  // namespace corvane
