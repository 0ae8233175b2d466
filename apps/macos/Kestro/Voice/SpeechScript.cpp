#include "Kestro/Voice/SpeechScript.h"

#include <array>
#include <vector>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/Chat/MathText.h"
#include "Kestro/UnicodeRegex.h"
#include "Platform/Foundation/Language.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

// In Language order, without `other`.
constexpr MathWords kWords[] = {
    {"over", "the square root of", "squared", "to the power of", "times", "divided by",
     "plus or minus", "is at most", "is at least", "is not equal to", "is about", "infinity",
     "gives", "equals"},
    {"sur", "racine carrée de", "au carré", "puissance", "fois", "divisé par", "plus ou moins",
     "est inférieur ou égal à", "est supérieur ou égal à", "est différent de", "environ",
     "l'infini", "donne", "égale"},
    {"durch", "die Wurzel aus", "hoch zwei", "hoch", "mal", "geteilt durch", "plus minus",
     "ist kleiner oder gleich", "ist größer oder gleich", "ist ungleich", "ungefähr", "unendlich",
     "ergibt", "gleich"},
    {"entre", "la raíz cuadrada de", "al cuadrado", "elevado a", "por", "dividido entre",
     "más o menos", "es menor o igual que", "es mayor o igual que", "es distinto de",
     "aproximadamente", "infinito", "da", "es igual a"},
    {"sobre", "a raiz quadrada de", "ao quadrado", "elevado a", "vezes", "dividido por",
     "mais ou menos", "é menor ou igual a", "é maior ou igual a", "é diferente de",
     "aproximadamente", "infinito", "dá", "igual a"},
    {"fratto", "la radice quadrata di", "al quadrato", "elevato a", "per", "diviso", "più o meno",
     "è minore o uguale a", "è maggiore o uguale a", "è diverso da", "circa", "infinito", "dà",
     "uguale a"},
};

struct SymbolRow {
  std::string_view symbol;
  std::string_view MathWords::*word;  // null: "pi"
};

const SymbolRow kSymbols[] = {
    {"\\times", &MathWords::times},
    {"\\cdot", &MathWords::times},
    {"×", &MathWords::times},
    {"·", &MathWords::times},
    {"\\div", &MathWords::dividedBy},
    {"÷", &MathWords::dividedBy},
    {"\\pm", &MathWords::plusOrMinus},
    {"±", &MathWords::plusOrMinus},
    {"\\leq", &MathWords::atMost},
    {"\\le", &MathWords::atMost},
    {"≤", &MathWords::atMost},
    {"\\geq", &MathWords::atLeast},
    {"\\ge", &MathWords::atLeast},
    {"≥", &MathWords::atLeast},
    {"\\neq", &MathWords::notEqual},
    {"≠", &MathWords::notEqual},
    {"\\approx", &MathWords::about},
    {"≈", &MathWords::about},
    {"\\pi", nullptr},
    {"π", nullptr},
    {"\\infty", &MathWords::infinity},
    {"∞", &MathWords::infinity},
    {"\\rightarrow", &MathWords::gives},
    {"→", &MathWords::gives},
    {"\\to", &MathWords::gives},
};

std::string replaceAllText(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Replaces each match by what `make` builds from it.
template <class F>
std::string replaceMatches(const UnicodeRegex& re, std::string_view text, F make) {
  std::string out;
  std::size_t pos = 0;
  for (const auto& m : re.allMatches(text)) {
    out.append(text.substr(pos, m.begin - pos));
    out += make(m);
    pos = m.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string firstGroup(const UnicodeRegex::Match& m) {
  for (std::size_t i = 1; i < m.groups.size(); ++i)
    if (m.groups[i].matched) return m.groups[i].text;
  return {};
}

bool endsAsSentence(const std::string& line) {
  if (line.empty()) return false;
  char c = line.back();
  return c == '.' || c == '!' || c == '?' || c == ':' || c == ';';
}

std::string toUtf8(char32_t c) {
  std::string s;
  if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
  }
  s += char(0x80 | (c & 0x3F));
  return s;
}

}  // namespace

std::string_view SpeechScript::code(Language language) {
  switch (language) {
    case Language::english:
      return "en";
    case Language::french:
      return "fr";
    case Language::german:
      return "de";
    case Language::spanish:
      return "es";
    case Language::portuguese:
      return "pt";
    case Language::italian:
      return "it";
    case Language::other:
      return "other";
  }
  return "other";
}

std::optional<SpeechScript::Language> SpeechScript::fromCode(std::string_view c) {
  for (auto l : {Language::english, Language::french, Language::german, Language::spanish,
                 Language::portuguese, Language::italian, Language::other})
    if (code(l) == c) return l;
  return std::nullopt;
}

std::string SpeechScript::plainLine(std::string_view raw) {
  static const UnicodeRegex blockMarker("^(#{1,6}|[-*+]|>)\\s+");
  std::string line = blockMarker.replaceAll(trimSpaces(raw), "");
  if (line.empty()) return {};

  // Formulas must survive the Markdown reader untouched.
  auto spans = MathText::mathSpans(line);
  const std::string open = toUtf8(0xE000), close = toUtf8(0xE001);
  std::string guarded = line;
  for (std::size_t i = spans.size(); i-- > 0;)
    guarded.replace(spans[i].begin, spans[i].end - spans[i].begin,
                    open + std::to_string(i) + close);
  std::string text = inlineMarkdown(guarded).plainText();
  for (std::size_t i = 0; i < spans.size(); ++i)
    text = replaceAllText(std::move(text), open + std::to_string(i) + close,
                          line.substr(spans[i].begin, spans[i].end - spans[i].begin));
  if (!endsAsSentence(text)) text += '.';
  return text;
}

std::string SpeechScript::plainText(std::string_view input) {
  static const UnicodeRegex fence("```[\\s\\S]*?```");
  static const UnicodeRegex display("\\$\\$([\\s\\S]+?)\\$\\$|\\\\\\[([\\s\\S]+?)\\\\\\]");
  static const UnicodeRegex lineBreak("\\s*\\n\\s*");
  std::string text = fence.replaceAll(input, "");
  text = replaceMatches(display, text, [&](const UnicodeRegex::Match& m) {
    return "$" + trimSpaces(lineBreak.replaceAll(firstGroup(m), " ")) + "$";
  });
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string plain = plainLine(std::string_view(text).substr(start, end - start));
    if (!plain.empty()) {
      if (!out.empty()) out += ' ';
      out += plain;
    }
    start = end + 1;
  }
  return out;
}

std::string SpeechScript::speakable(std::string_view plain, Language language) {
  static const UnicodeRegex delimiters("\\$|\\\\\\(|\\\\\\)|\\\\\\[|\\\\\\]");
  static const UnicodeRegex fraction("\\\\frac\\{([^{}]*)\\}\\{([^{}]*)\\}");
  static const UnicodeRegex root("\\\\sqrt\\{([^{}]*)\\}|√\\(([^()]*)\\)|√(\\w+)");
  static const UnicodeRegex square("\\^2(?!\\d)|\\^\\{2\\}|²");
  static const UnicodeRegex power("\\^\\{([^{}]*)\\}|\\^(\\w+)|³");
  static const UnicodeRegex equality("\\s*=\\s*");
  static const UnicodeRegex command("\\\\[a-zA-Z]+");
  static const UnicodeRegex braces("[{}]");
  static const UnicodeRegex spaces("\\s{2,}");
  static const UnicodeRegex edges("^\\s+|\\s+$");

  std::string text = delimiters.replaceAll(plain, "");
  if (auto words = MathWords::forLanguage(language)) {
    const MathWords& w = *words;
    text = replaceMatches(fraction, text, [&](const UnicodeRegex::Match& m) {
      return m.groups[1].text + " " + std::string(w.over) + " " + m.groups[2].text;
    });
    text = replaceMatches(root, text, [&](const UnicodeRegex::Match& m) {
      return std::string(w.squareRoot) + " " + firstGroup(m);
    });
    text = square.replaceAll(text, " " + std::string(w.squared));
    text = replaceMatches(power, text, [&](const UnicodeRegex::Match& m) {
      std::string exponent = m.groups[0].text == "³" ? "3" : firstGroup(m);
      return " " + std::string(w.power) + " " + exponent;
    });
    for (const auto& row : kSymbols) {
      std::string word = row.word ? std::string(w.*row.word) : "pi";
      text = replaceAllText(std::move(text), row.symbol, " " + word + " ");
    }
    text = equality.replaceAll(text, " " + std::string(w.equals) + " ");
  }
  text = command.replaceAll(text, "");
  text = braces.replaceAll(text, "");
  text = spaces.replaceAll(text, " ");
  return edges.replaceAll(text, "");
}

std::string SpeechScript::speakableText(std::string_view text) {
  return plainText(text);
}

std::optional<MathWords> MathWords::forLanguage(SpeechScript::Language language) {
  if (language == SpeechScript::Language::other) return std::nullopt;
  return kWords[static_cast<int>(language)];
}

SpeechScript::SpeechScript(std::string_view text, std::optional<Language> given) {
  std::string plain = plainText(text);
  language = given ? *given : detectLanguage(plain);
  chunks = chunked(speakable(plain, language));
}

SpeechScript::Language SpeechScript::detectLanguage(std::string_view text) {
  LanguageRecognizer recognizer;
  recognizer.processString(text);
  auto found = recognizer.dominantLanguage();
  if (!found) return ui::StringTable::shared().language() == "fr" ? Language::french
                                                                  : Language::english;
  auto language = fromCode(*found);
  return language && *language != Language::other ? *language : Language::other;
}

std::vector<std::string> SpeechScript::splitLongSentence(std::string_view sentence) {
  std::vector<std::string> pieces;
  std::string rest(sentence);
  while (true) {
    auto clusters = graphemeClusterRanges(rest);
    if (clusters.size() <= chunkLength) break;
    // Cut after the last comma, else before the last space, else after exactly the limit.
    std::size_t cut = 0;
    for (std::size_t i = chunkLength; i-- > 0;)
      if (rest[clusters[i].begin] == ',') {
        cut = clusters[i].end;
        break;
      }
    if (cut == 0)
      for (std::size_t i = chunkLength; i-- > 1;)
        if (rest[clusters[i].begin] == ' ') {
          cut = clusters[i].begin;
          break;
        }
    if (cut == 0) cut = clusters[chunkLength - 1].end;
    std::string piece = trimSpaces(std::string_view(rest).substr(0, cut));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    std::size_t next = cut;
    while (next < rest.size() && rest[next] == ' ') ++next;
    rest.erase(0, next);
  }
  if (!rest.empty()) pieces.push_back(std::move(rest));
  return pieces;
}

std::vector<std::string> SpeechScript::chunked(std::string_view text) {
  std::vector<std::string> chunks;
  std::vector<std::size_t> lengths;  // in characters
  for (const auto& range : sentenceRanges(text)) {
    std::string sentence = trimmingWhitespaceAndNewlines(text.substr(range.begin, range.size()));
    if (sentence.empty()) continue;
    for (auto& piece : splitLongSentence(sentence)) {
      std::size_t length = graphemeClusterRanges(piece).size();
      std::size_t limit = chunks.size() == 1 ? firstChunkLength : chunkLength;
      if (!chunks.empty() && lengths.back() + 1 + length <= limit) {
        chunks.back() += ' ';
        chunks.back() += piece;
        lengths.back() += 1 + length;
      } else {
        chunks.push_back(std::move(piece));
        lengths.push_back(length);
      }
    }
  }
  return chunks;
}

}  // namespace kestro
