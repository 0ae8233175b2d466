#pragma once

// The LaTeX math reader: source text to a tree of math atoms. Anything it does not know is an
// error, so the caller can show the source instead of a wrong formula.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::math {

// The classes that decide the spacing between neighbours, as TeX has them.
enum class AtomType { Ord, Op, Bin, Rel, Open, Close, Punct, Inner };

// Letter faces of \mathrm, \mathbf and their kin.
enum class Face {
  Normal,
  Roman,
  Bold,
  Italic,
  BoldItalic,
  BlackboardBold,
  Calligraphic,
  SansSerif,
  Typewriter,
  Fraktur
};

enum class StyleLevel { Display, Text, Script, ScriptScript };

struct MathNode;
using MathList = std::vector<MathNode>;

struct MathNode {
  enum class Kind {
    Char,       // `ch` in `face`
    Text,       // \text: `text` set in the text face
    Group,      // braces: `body`
    Fraction,   // \frac, \binom: `body` over `body2`
    Radical,    // \sqrt: `body`, index in `body2`
    Accent,     // `ch` over `body`
    Overline,   // rule over `body`
    Underline,  // rule under `body`
    LeftRight,  // \left `ch` `body` \right `ch2`; \middle delimiters are Char nodes in `body`
    Delimiter,  // \big and kin: `ch` at `size` em
    Array,      // environments: `cells`
    Brace,      // \overbrace, \underbrace: the brace `ch` stretched over or under `body`
    Boxed,      // \boxed: a frame around `body`
    Space,      // `amount` in mu (1/18 em)
    Style,      // \displaystyle and kin: `style` for the rest of the list
  };
  Kind kind = Kind::Char;
  AtomType type = AtomType::Ord;
  char32_t ch = 0, ch2 = 0;
  Face face = Face::Normal;
  std::string text;
  MathList body, body2;
  std::optional<MathList> sub, sup;
  // Large operators: limits above and below (true), beside (false), or by style (unset).
  std::optional<bool> limits;
  bool stacked = false;  // \overset and kin: scripts go above and below whatever the class
  bool largeOperator = false;
  bool stretchAccent = false;  // \widehat and kin grow with their base
  // Fractions: false for \binom's ruleless stack; a forced style for \dfrac and \tfrac.
  bool rule = true;
  std::optional<StyleLevel> style;
  double amount = 0;  // spaces (mu), \big sizes (em)
  // Arrays.
  std::string environment;
  std::vector<std::vector<MathList>> cells;
};

struct ParseError {
  std::string message;
  bool operator==(const ParseError&) const = default;
};

struct ParseResult {
  MathList list;
  std::optional<ParseError> error;
};

ParseResult parseLatex(std::string_view source);

}  // namespace kestro::math
