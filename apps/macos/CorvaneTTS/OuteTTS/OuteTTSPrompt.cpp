#include "CorvaneTTS/OuteTTS/OuteTTSPrompt.h"

#include <algorithm>
#include <cstdio>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

std::string regexReplace(const std::string& text, const char* pattern, const char* replacement) {
  static thread_local std::map<std::string, kestro::Regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) {
    auto created = kestro::Regex::create(pattern);
    it = compiled.emplace(pattern, std::move(created).value()).first;
  }
  auto replaced = it->second.replaceAll(text, replacement);
  return replaced.ok() ? std::move(replaced).value() : text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

bool isSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The Unicode scalars of UTF-8 text with their byte spans; invalid bytes count as one scalar.
struct Scalar {
  char32_t value;
  std::size_t begin, end;
};
std::vector<Scalar> scalars(const std::string& s) {
  std::vector<Scalar> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({v, i, i + n});
    i += n;
  }
  return out;
}

std::vector<std::string> words(const std::string& piece) {
  std::vector<std::string> out;
  std::string current;
  for (char c : piece) {
    if (isSpace(static_cast<unsigned char>(c))) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

bool endsWithAny(const std::string& text, const std::vector<std::string>& marks) {
  return std::any_of(marks.begin(), marks.end(), [&](const std::string& m) {
    return text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0;
  });
}

}  // namespace

std::string normalizeText(const std::string& text) {
  std::string s = trim(regexReplace(text, "\\s+", " "));
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"\u2026", "..."},
                                                                                 {"\u201C", "\""},
                                                                                 {"\u201D", "\""},
                                                                                 {"\u2018", "'"},
                                                                                 {"\u2019", "'"},
                                                                                 {"\u2013", "-"},
                                                                                 {"\u2014", "-"}})
    s = replaceAll(s, from, to);
  return regexReplace(s, "[\\x00-\\x1F\\x7F-\\x9F]", "");
}

std::vector<std::string> chunkText(const std::string& text, int maxWords) {
  static const std::u32string kSeparators = U".!?\u3002\uFF01\uFF1F\uFE15\uFE16";
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (const auto& sc : scalars(text)) {
    if (kSeparators.find(sc.value) != std::u32string::npos) {
      pieces.push_back(text.substr(start, sc.begin - start));
      start = sc.end;
    }
  }
  pieces.push_back(text.substr(start));
  std::vector<std::string> chunks, current;
  for (const auto& piece : pieces) {
    const auto w = words(piece);
    if (w.empty()) continue;
    if (!current.empty() &&
        current.size() + w.size() > static_cast<std::size_t>(std::max(maxWords, 0))) {
      chunks.push_back(join(current, " "));
      current.clear();
    }
    current.insert(current.end(), w.begin(), w.end());
  }
  if (!current.empty()) chunks.push_back(join(current, " "));
  return chunks;
}

bool containsCJK(const std::string& text) {
  for (const auto& sc : scalars(text))
    if ((sc.value >= 0x3040 && sc.value <= 0x30FF) || (sc.value >= 0x4E00 && sc.value <= 0x9FFF))
      return true;
  return false;
}

std::string featureTokens(const OuteTTSFeatures& f) {
  return "<|energy_" + std::to_string(f.energy) + "|><|spectral_centroid_" +
         std::to_string(f.spectralCentroid) + "|><|pitch_" + std::to_string(f.pitch) + "|>";
}

std::string codeTokens(const std::vector<std::int64_t>& c1, const std::vector<std::int64_t>& c2) {
  std::string out;
  for (std::size_t i = 0; i < std::min(c1.size(), c2.size()); ++i)
    out += "<|c1_" + std::to_string(c1[i]) + "|><|c2_" + std::to_string(c2[i]) + "|>";
  return out;
}

std::string wordPrompt(const OuteTTSSpeaker::Word& w) {
  char duration[64];
  // The C locale's "%.2f": a dot and exactly two decimals.
  std::snprintf(duration, sizeof duration, "%.2f", w.duration);
  return "<|word_start|>" + w.word + "<|features|><|t_" + duration + "|>" +
         featureTokens(w.features) + "<|code|>" + codeTokens(w.c1, w.c2) + "<|word_end|>";
}

std::string buildPrompt(const std::string& chunk, const std::optional<OuteTTSSpeaker>& speaker) {
  const std::string target = normalizeText(chunk);
  std::string textPart = target, audioPart;
  if (speaker) {
    speaker->validate();
    const std::string st = trim(speaker->text);
    const bool cjk = containsCJK(st);
    const std::vector<std::string> marks =
        cjk ? std::vector<std::string>{"\u3002", "\uFF1F", "\uFF01", "?", "!"}
            : std::vector<std::string>{".", "?", "!"};
    const std::string separator =
        endsWithAny(st, marks) ? (cjk ? "" : " ") : (cjk ? "\u3002" : ". ");
    textPart = st + separator + target;
    auto speakerWords = speaker->words;
    std::string mark = separator;
    mark.erase(std::remove(mark.begin(), mark.end(), ' '), mark.end());
    speakerWords.back().word += mark;
    std::vector<std::string> prompts;
    for (const auto& w : speakerWords) prompts.push_back(wordPrompt(w));
    audioPart = join(prompts, "\n") + "\n<|word_start|>";
  }
  return "<|im_start|>\n<|text_start|>" + textPart + "<|text_end|>\n<|audio_start|>\n" + audioPart;
}

OuteTTSTokenMap::OuteTTSTokenMap(const kestro::PretrainedTokenizer& tokenizer, int V, int n)
    : OuteTTSTokenMap(Lookups{[&](const std::string& t) { return tokenizer.tokenToId(t); },
                              [&](int id) -> std::optional<std::string> {
                                const auto* bpe =
                                    dynamic_cast<const kestro::BPETokenizer*>(&tokenizer);
                                return bpe ? bpe->idToToken(id) : std::nullopt;
                              }},
                      V, n) {}

OuteTTSTokenMap::OuteTTSTokenMap(const Lookups& lookups, int V, int n) {
  const auto exact = [&](const std::string& token) -> std::optional<int> {
    const auto id = lookups.tokenToId(token);
    if (!id || lookups.idToToken(*id) != token) return std::nullopt;
    return id;
  };
  for (int i = 0; i < n; ++i) {
    const auto id1 = exact("<|c1_" + std::to_string(i) + "|>");
    const auto id2 = exact("<|c2_" + std::to_string(i) + "|>");
    if (!id1 || !id2 || *id1 < 0 || *id1 >= V || *id2 < 0 || *id2 >= V)
      throw AudioGenerationError::invalidInput("Tokenizer is missing OuteTTS codec tokens");
    c1[*id1] = i;
    c2[*id2] = i;
  }
  const bool shared =
      std::any_of(c1.begin(), c1.end(), [&](const auto& e) { return c2.count(e.first) > 0; });
  if (static_cast<int>(c1.size()) != n || static_cast<int>(c2.size()) != n || shared)
    throw AudioGenerationError::invalidInput("OuteTTS codec tokens must have distinct IDs");
  for (const char* token : {"<|im_end|>", "<|audio_end|>"})
    if (const auto id = exact(token)) stop.insert(*id);
  if (stop.empty())
    throw AudioGenerationError::invalidInput("Tokenizer is missing OuteTTS stop tokens");
  static const std::set<std::string> kAllowed = {"<|word_start|>", "<|word_end|>", "<|features|>",
                                                 "<|code|>"};
  static const std::vector<std::string> kAllowedPrefixes = {"<|t_", "<|energy_",
                                                            "<|spectral_centroid_", "<|pitch_"};
  for (int j = 0; j < V; ++j) {
    const auto token = lookups.idToToken(j);
    if (!token) {
      forbidden.insert(j);
      continue;
    }
    if (token->rfind("<|", 0) != 0) continue;
    const bool allowed = stop.count(j) || c1.count(j) || c2.count(j) || kAllowed.count(*token) ||
                         std::any_of(kAllowedPrefixes.begin(), kAllowedPrefixes.end(),
                                     [&](const std::string& p) { return token->rfind(p, 0) == 0; });
    if (!allowed) forbidden.insert(j);
  }
}

}  // namespace corvane
