#pragma once

// An engine over the dictionary fixtures and a generated fallback network, tagged by a script.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/LexiconTestSupport.h"

namespace corvane::testing {

/// Units given as (text, tag) pairs; the tagged text is their concatenation.
using Script = std::vector<std::pair<std::string, std::string_view>>;

inline std::string scriptText(const Script& s) {
  std::string t;
  for (const auto& [text, tag] : s) t += text;
  return t;
}

class ScriptedTagger : public PartOfSpeechTagger {
 public:
  Script script;
  std::vector<TaggedUnit> tag(std::string_view text) override {
    std::vector<TaggedUnit> out;
    std::size_t at = 0;
    for (const auto& [t, tag] : script) {
      out.push_back({{at, at + t.size()}, std::string(tag)});
      at += t.size();
    }
    EXPECT_EQ(at, text.size()) << "script does not cover: " << text;
    return out;
  }
};

/// A folder with the dictionary fixtures and the generated American fallback network.
inline std::filesystem::path resourceFolder() {
  static const std::filesystem::path dir = [] {
    const auto bart = generatedFixtures("bart_reference") / "bart";
    const auto d = bart.parent_path() / "resources";
    std::filesystem::create_directories(d);
    for (const char* f : {"us_bart_config.json", "us_bart.safetensors"})
      std::filesystem::copy_file(bart / f, d / f, std::filesystem::copy_options::overwrite_existing);
    for (const auto& e : std::filesystem::directory_iterator(lexiconFixtures()))
      std::filesystem::copy_file(e.path(), d / e.path().filename(), std::filesystem::copy_options::overwrite_existing);
    return d;
  }();
  return dir;
}

struct ScriptedEngine {
  ScriptedTagger* tagger;
  std::unique_ptr<EnglishG2P> engine;

  explicit ScriptedEngine(bool british = false) {
    auto t = std::make_unique<ScriptedTagger>();
    tagger = t.get();
    engine = std::make_unique<EnglishG2P>(british, "❓", resourceFolder(), std::move(t));
  }
  std::pair<std::string, std::vector<MTokenRef>> run(const Script& s, std::string raw = "") {
    tagger->script = s;
    return engine->phonemize(raw.empty() ? scriptText(s) : raw, true);
  }
};

}  // namespace corvane::testing
