#pragma once

// An engine over the dictionary fixtures and a generated fallback network, tagged by a script.

#include <filesystem>
#include <fstream>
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

/// A folder with the dictionary fixtures and the generated American fallback network, made once
/// per build tree (again when either source is newer) and shared by the test processes.
inline std::filesystem::path resourceFolder() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path generated = generatedFixtures("bart_reference");
    const fs::path out = fs::path(KESTRO_TEST_BINARY_DIR) / "english_resources";
    const fs::path marker = out / ".complete";
    return kestro::testing::publishFolder(
        out,
        [&] {
          std::error_code ec;
          if (!fs::exists(marker, ec)) return false;
          const auto made = fs::last_write_time(marker, ec);
          if (fs::last_write_time(generated / ".complete", ec) > made) return false;
          for (const auto& e : fs::directory_iterator(lexiconFixtures()))
            if (fs::last_write_time(e.path(), ec) > made) return false;
          return true;
        },
        [&](const fs::path& tmp) {
          fs::create_directories(tmp);
          for (const char* f : {"us_bart_config.json", "us_bart.safetensors"})
            fs::copy_file(generated / "bart" / f, tmp / f);
          for (const auto& e : fs::directory_iterator(lexiconFixtures()))
            fs::copy_file(e.path(), tmp / e.path().filename());
          std::ofstream(tmp / ".complete").put('\n');
        });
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
