#include "Platform/Math/MathParser.h"

#include "Platform/Math/MathSymbols.h"

namespace kestro::math {
namespace {

std::u32string decodeUtf8(std::string_view s, bool& ok) {
  std::u32string out;
  ok = true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + size_t(n) > s.size()) {
      ok = false;
      return out;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((d >> 6) != 2) {
        ok = false;
        return out;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool isLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What ended a list.
enum class Stop { End, Brace, Bracket, Right, Middle, Ampersand, Newline, EndEnvironment };

struct Failure {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::u32string s) : s_(std::move(s)) {}

  MathList parseAll() {
    Stop stop;
    MathList list = parseList(stop, false);
    if (stop == Stop::Newline) {
      // Lines broken with \\ outside an environment are centred one below the other.
      MathNode rows;
      rows.kind = MathNode::Kind::Array;
      rows.environment = "gathered";
      rows.cells.push_back({std::move(list)});
      while (stop == Stop::Newline) {
        MathList line = parseList(stop, false);
        rows.cells.push_back({std::move(line)});
      }
      if (rows.cells.back()[0].empty()) rows.cells.pop_back();
      list.clear();
      list.push_back(std::move(rows));
    }
    switch (stop) {
      case Stop::End:
        return list;
      case Stop::Brace:
        fail("Unbalanced closing brace");
      case Stop::Right:
        fail("\\right without \\left");
      case Stop::Middle:
        fail("\\middle without \\left");
      case Stop::Ampersand:
      case Stop::Newline:
        fail("Alignment outside an environment");
      case Stop::EndEnvironment:
        fail("\\end without \\begin");
      case Stop::Bracket:
        break;
    }
    return list;
  }

 private:
  [[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

  // Nesting is bounded so that hostile input cannot exhaust the stack.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) {
        --p.depth_;
        p.fail("The formula is nested too deeply");
      }
    }
    ~Depth() { --p.depth_; }
  };

  bool atEnd() const { return i_ >= s_.size(); }
  char32_t peek() const { return atEnd() ? 0 : s_[i_]; }

  void skipSpaces() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // After a backslash: a run of letters, or one other character.
  std::string readCommandName() {
    if (atEnd()) fail("Stray backslash at the end");
    size_t start = i_;
    if (isLetter(s_[i_])) {
      while (!atEnd() && isLetter(s_[i_])) ++i_;
    } else {
      ++i_;
    }
    return encodeUtf8(std::u32string_view(s_).substr(start, i_ - start));
  }

  // Looks at the command at the cursor without taking it.
  std::string peekCommand() {
    if (peek() != '\\') return {};
    size_t save = i_;
    ++i_;
    std::string name = atEnd() ? std::string() : readCommandName();
    i_ = save;
    return name;
  }

  MathList parseList(Stop& stop, bool inBracket) {
    Depth depth(*this);
    MathList list;
    for (;;) {
      skipSpaces();
      if (atEnd()) {
        stop = Stop::End;
        return list;
      }
      char32_t c = s_[i_];
      if (c == '}') {
        ++i_;
        stop = Stop::Brace;
        return list;
      }
      if (c == ']' && inBracket) {
        ++i_;
        stop = Stop::Bracket;
        return list;
      }
      if (c == '&') {
        ++i_;
        stop = Stop::Ampersand;
        return list;
      }
      if (c == '^' || c == '_') {
        ++i_;
        attachScript(list, c == '^');
        continue;
      }
      if (c == '\'') {
        ++i_;
        attachPrime(list);
        continue;
      }
      if (c == '\\') {
        std::string name = peekCommand();
        if (name == "\\") {
          i_ += 2;
          stop = Stop::Newline;
          return list;
        }
        if (name == "right" || name == "middle" || name == "end") {
          i_ += 1 + name.size();
          stop = name == "right"    ? Stop::Right
                 : name == "middle" ? Stop::Middle
                                    : Stop::EndEnvironment;
          return list;
        }
        if (name == "limits" || name == "nolimits") {
          i_ += 1 + name.size();
          if (list.empty() || list.back().type != AtomType::Op)
            fail("\\" + name + " is allowed only on operators");
          list.back().limits = name == "limits";
          continue;
        }
      }
      parseAtom(list);
    }
  }

  void attachScript(MathList& list, bool superscript) {
    if (list.empty() || list.back().kind == MathNode::Kind::Space ||
        list.back().kind == MathNode::Kind::Style) {
      MathNode empty;
      empty.kind = MathNode::Kind::Group;
      list.push_back(std::move(empty));
    }
    MathList arg = parseArgument(superscript ? "superscript" : "subscript");
    MathNode& base = list.back();
    if (superscript) {
      if (base.sup) fail("Double superscript");
      base.sup = std::move(arg);
    } else {
      if (base.sub) fail("Double subscript");
      base.sub = std::move(arg);
    }
  }

  // The font's prime is drawn raised already, so primes follow their base at full size and
  // take the scripts written after them.
  void attachPrime(MathList& list) {
    // Two and three primes in a row are the font's double and triple prime.
    if (!list.empty() && list.back().kind == MathNode::Kind::Char && !list.back().sup &&
        !list.back().sub && (list.back().ch == 0x2032 || list.back().ch == 0x2033)) {
      list.back().ch += 1;
      return;
    }
    MathNode prime;
    prime.ch = 0x2032;
    list.push_back(prime);
  }

  // The next character after white space, not consumed; a failure with `missing` at the end.
  char32_t nextAfterSpaces(const std::string& missing) {
    skipSpaces();
    if (atEnd()) fail(missing);
    return s_[i_];
  }

  // One token or a braced group, as a list.
  MathList parseArgument(const std::string& what) {
    char32_t c = nextAfterSpaces("Missing argument for " + what);
    if (c == '{') {
      ++i_;
      return parseGroupBody();
    }
    if (c == '}' || c == '&' || c == '^' || c == '_') fail("Missing argument for " + what);
    if (c == '\\') {
      std::string name = peekCommand();
      if (name == "\\" || name == "right" || name == "middle" || name == "end" ||
          name == "limits" || name == "nolimits")
        fail("Missing argument for " + what);
    }
    MathList list;
    parseAtom(list);
    return list;
  }

  // After an opening brace: the list up to its closing brace.
  MathList parseGroupBody() {
    Stop stop;
    MathList body = parseList(stop, false);
    if (stop != Stop::Brace) {
      if (stop == Stop::End) fail("Missing closing brace");
      fail("Unexpected alignment or \\right inside braces");
    }
    return body;
  }

  void parseAtom(MathList& list) {
    Depth depth(*this);
    char32_t c = s_[i_];
    if (c == '{') {
      ++i_;
      MathNode g;
      g.kind = MathNode::Kind::Group;
      g.body = parseGroupBody();
      list.push_back(std::move(g));
      return;
    }
    if (c == '\\') {
      ++i_;
      parseCommand(list, readCommandName());
      return;
    }
    ++i_;
    if (c == '$' || c == '#') fail(std::string("Unexpected ") + char(c));
    if (c == '~') {
      list.push_back(space(6));
      return;
    }
    MathNode n;
    n.ch = c == '-' ? char32_t(0x2212) : c == '*' ? char32_t(0x2217) : c;
    n.type = characterType(n.ch);
    n.face = face_;
    list.push_back(std::move(n));
  }

  static MathNode space(double mu) {
    MathNode n;
    n.kind = MathNode::Kind::Space;
    n.amount = mu;
    return n;
  }

  // An upright word set like an operator name: "sin", "mod".
  static MathNode uprightWord(std::string text, AtomType type) {
    MathNode n;
    n.kind = MathNode::Kind::Text;
    n.type = type;
    n.face = Face::Roman;
    n.text = std::move(text);
    return n;
  }

  // A node of `kind` over the one argument of the command `name`.
  MathNode withArgument(MathNode::Kind kind, const std::string& name) {
    MathNode n;
    n.kind = kind;
    n.body = parseArgument("\\" + name);
    return n;
  }

  // Past white space and an opening brace, or a failure with `message`.
  void openBrace(const std::string& message) {
    skipSpaces();
    if (peek() != '{') fail(message);
    ++i_;
  }

  // The characters of a braced group up to its matching closing brace (consumed), each with
  // its nesting depth; the nested braces themselves are left out.
  template <typename Each>
  void eachInBraces(Each&& each) {
    int depth = 0;
    for (;;) {
      if (atEnd()) fail("Missing closing brace");
      char32_t c = s_[i_++];
      if (c == '{') {
        ++depth;
        continue;
      }
      if (c == '}') {
        if (depth == 0) return;
        --depth;
        continue;
      }
      each(c, depth);
    }
  }

  std::string readBracedText() {
    openBrace("Expected a braced argument");
    std::u32string out;
    eachInBraces([&](char32_t c, int) {
      if (c == '\\') {
        if (atEnd()) fail("Stray backslash at the end");
        char32_t e = s_[i_];
        if (e == '$' || e == '%' || e == '&' || e == '_' || e == '{' || e == '}' || e == '#' ||
            e == ' ') {
          out.push_back(e);
          ++i_;
          return;
        }
        fail("Commands inside text are not supported");
      }
      if (c == '$') fail("Math inside text is not supported");
      out.push_back(c == '~' ? char32_t(' ') : c);
    });
    return encodeUtf8(out);
  }

  std::string readEnvironmentName() {
    openBrace("Expected an environment name");
    size_t start = i_;
    while (!atEnd() && s_[i_] != '}') ++i_;
    if (atEnd()) fail("Missing closing brace");
    std::string name = encodeUtf8(std::u32string_view(s_).substr(start, i_ - start));
    ++i_;
    return name;
  }

  char32_t readDelimiter(const std::string& after) {
    char32_t c = nextAfterSpaces("Missing delimiter after \\" + after);
    if (c == '\\') {
      ++i_;
      std::string name = readCommandName();
      if (auto d = delimiterCommand(name)) return *d;
      fail("\\" + name + " is not a delimiter");
    }
    ++i_;
    if (auto d = delimiterCharacter(c)) return *d;
    fail("Missing delimiter after \\" + after);
  }

  MathList withFace(Face f, const std::string& command) {
    Face saved = face_;
    face_ = f;
    MathList arg = parseArgument("\\" + command);
    face_ = saved;
    return arg;
  }

  void parseCommand(MathList& list, const std::string& name) {
    if (const SymbolInfo* sym = symbolCommand(name)) {
      MathNode n;
      n.ch = sym->ch;
      n.type = sym->type;
      n.face = face_;
      n.largeOperator = sym->largeOperator;
      if (sym->largeOperator && !sym->limitsByStyle) n.limits = false;
      list.push_back(std::move(n));
      return;
    }
    if (const OperatorName* op = operatorName(name)) {
      MathNode n = uprightWord(std::string(op->text), AtomType::Op);
      if (!op->limitsByStyle) n.limits = false;
      list.push_back(std::move(n));
      return;
    }
    if (const AccentInfo* acc = accentCommand(name)) {
      MathNode n = withArgument(MathNode::Kind::Accent, name);
      n.ch = acc->ch;
      n.stretchAccent = acc->stretch;
      list.push_back(std::move(n));
      return;
    }
    static const std::pair<std::string_view, double> spaces[] = {
        {",", 3},          {"thinspace", 3}, {":", 4},
        {">", 4},          {"medspace", 4},  {";", 5},
        {"thickspace", 5}, {"!", -3},        {"negthinspace", -3},
        {" ", 6},          {"enspace", 9},   {"quad", 18},
        {"qquad", 36},
    };
    for (const auto& [n, mu] : spaces)
      if (n == name) {
        list.push_back(space(mu));
        return;
      }
    static const std::pair<std::string_view, StyleLevel> styles[] = {
        {"displaystyle", StyleLevel::Display},
        {"textstyle", StyleLevel::Text},
        {"scriptstyle", StyleLevel::Script},
        {"scriptscriptstyle", StyleLevel::ScriptScript},
    };
    for (const auto& [n, st] : styles)
      if (n == name) {
        MathNode s;
        s.kind = MathNode::Kind::Style;
        s.style = st;
        list.push_back(std::move(s));
        return;
      }
    static const std::pair<std::string_view, Face> faces[] = {
        {"mathrm", Face::Roman},         {"mathbf", Face::Bold},
        {"mathit", Face::Italic},        {"mathbb", Face::BlackboardBold},
        {"mathcal", Face::Calligraphic}, {"mathscr", Face::Calligraphic},
        {"mathsf", Face::SansSerif},     {"mathtt", Face::Typewriter},
        {"mathfrak", Face::Fraktur},     {"boldsymbol", Face::BoldItalic},
        {"bm", Face::BoldItalic},        {"mathnormal", Face::Normal},
    };
    for (const auto& [n, f] : faces)
      if (n == name) {
        MathNode g;
        g.kind = MathNode::Kind::Group;
        g.body = withFace(f, name);
        list.push_back(std::move(g));
        return;
      }
    static const std::pair<std::string_view, Face> texts[] = {
        {"text", Face::Normal},   {"textrm", Face::Normal},    {"textnormal", Face::Normal},
        {"mbox", Face::Normal},   {"textup", Face::Normal},    {"textbf", Face::Bold},
        {"textit", Face::Italic}, {"textsf", Face::SansSerif}, {"texttt", Face::Typewriter},
    };
    for (const auto& [n, f] : texts)
      if (n == name) {
        MathNode t;
        t.kind = MathNode::Kind::Text;
        t.face = f;
        t.text = readBracedText();
        list.push_back(std::move(t));
        return;
      }
    if (name == "frac" || name == "dfrac" || name == "tfrac" || name == "cfrac" ||
        name == "binom" || name == "dbinom" || name == "tbinom") {
      MathNode f = withArgument(MathNode::Kind::Fraction, name);
      f.type = AtomType::Inner;
      f.body2 = parseArgument("\\" + name);
      if (name[0] == 'd' || name == "cfrac") f.style = StyleLevel::Display;
      if (name[0] == 't') f.style = StyleLevel::Text;
      if (name.find("binom") != std::string::npos) {
        f.rule = false;
        MathNode lr;
        lr.kind = MathNode::Kind::LeftRight;
        lr.type = AtomType::Inner;
        lr.ch = '(';
        lr.ch2 = ')';
        lr.body.push_back(std::move(f));
        list.push_back(std::move(lr));
        return;
      }
      list.push_back(std::move(f));
      return;
    }
    if (name == "sqrt") {
      MathList index;
      skipSpaces();
      if (peek() == '[') {
        ++i_;
        Stop stop;
        index = parseList(stop, true);
        if (stop != Stop::Bracket) fail("Missing ] after the root's index");
      }
      MathNode r = withArgument(MathNode::Kind::Radical, name);
      r.body2 = std::move(index);
      list.push_back(std::move(r));
      return;
    }
    if (name == "overbrace" || name == "underbrace") {
      MathNode n = withArgument(MathNode::Kind::Brace, name);
      n.type = AtomType::Op;
      n.limits = true;
      n.ch = name == "overbrace" ? 0x23DE : 0x23DF;
      list.push_back(std::move(n));
      return;
    }
    if (name == "overset" || name == "underset" || name == "stackrel") {
      MathList script = parseArgument("\\" + name);
      MathList base = parseArgument("\\" + name);
      MathNode n;
      n.kind = MathNode::Kind::Group;
      n.stacked = true;
      // The stack takes the class of a one-symbol base, so that \overset{def}{=} is a relation.
      n.type = name == "stackrel"                                         ? AtomType::Rel
               : base.size() == 1 && base[0].kind == MathNode::Kind::Char ? base[0].type
                                                                          : AtomType::Ord;
      n.body = std::move(base);
      if (name == "underset")
        n.sub = std::move(script);
      else
        n.sup = std::move(script);
      list.push_back(std::move(n));
      return;
    }
    if (name == "cancel" || name == "bcancel" || name == "xcancel") {
      MathNode n = withArgument(MathNode::Kind::Cancel, name);
      n.ch = name == "cancel" ? '/' : name == "bcancel" ? '\\' : 'X';
      list.push_back(std::move(n));
      return;
    }
    if (name == "substack") {
      // Lines of a limit stacked and centred: \sum_{\substack{i < n \\ i \ne j}}.
      openBrace("Missing argument for \\substack");
      MathNode rows;
      rows.kind = MathNode::Kind::Array;
      rows.environment = "substack";
      for (;;) {
        Stop stop;
        MathList line = parseList(stop, false);
        rows.cells.push_back({std::move(line)});
        if (stop == Stop::Brace) break;
        if (stop != Stop::Newline) fail("Missing closing brace after \\substack");
      }
      list.push_back(std::move(rows));
      return;
    }
    if (name == "boxed" || name == "overline" || name == "underline") {
      list.push_back(withArgument(name == "boxed"      ? MathNode::Kind::Boxed
                                  : name == "overline" ? MathNode::Kind::Overline
                                                       : MathNode::Kind::Underline,
                                  name));
      return;
    }
    if (name == "operatorname" || name == "operatorname*") {
      bool star = false;
      if (peek() == '*') {
        ++i_;
        star = true;
      }
      MathNode n = uprightWord(readBracedText(), AtomType::Op);
      if (!star) n.limits = false;
      list.push_back(std::move(n));
      return;
    }
    if (name == "bmod" || name == "mod") {
      list.push_back(uprightWord("mod", AtomType::Bin));
      return;
    }
    if (name == "pmod") {
      MathList arg = parseArgument("\\pmod");
      list.push_back(space(8));
      MathNode open;
      open.ch = '(';
      open.type = AtomType::Open;
      list.push_back(open);
      list.push_back(uprightWord("mod", AtomType::Ord));
      list.push_back(space(6));
      MathNode g;
      g.kind = MathNode::Kind::Group;
      g.body = std::move(arg);
      list.push_back(std::move(g));
      MathNode close;
      close.ch = ')';
      close.type = AtomType::Close;
      list.push_back(close);
      return;
    }
    if (name == "not") {
      skipSpaces();
      char32_t target = 0;
      if (peek() == '\\') {
        ++i_;
        std::string next = readCommandName();
        if (const SymbolInfo* sym = symbolCommand(next)) target = sym->ch;
      } else if (!atEnd()) {
        target = s_[i_++];
      }
      static const std::pair<char32_t, char32_t> negated[] = {
          {'=', 0x2260},    {'<', 0x226E},    {'>', 0x226F},    {0x2264, 0x2270},
          {0x2265, 0x2271}, {0x2208, 0x2209}, {0x2261, 0x2262}, {0x2282, 0x2284},
          {0x2283, 0x2285}, {0x2286, 0x2288}, {0x2287, 0x2289}, {0x223C, 0x2241},
          {0x2248, 0x2249}, {0x2245, 0x2247}, {0x2223, 0x2224}, {0x2225, 0x2226},
      };
      for (const auto& [from, to] : negated)
        if (from == target) {
          MathNode n;
          n.ch = to;
          n.type = AtomType::Rel;
          list.push_back(n);
          return;
        }
      fail("\\not is supported only before a relation");
    }
    if (name == "left") {
      MathNode lr;
      lr.kind = MathNode::Kind::LeftRight;
      lr.type = AtomType::Inner;
      lr.ch = readDelimiter("left");
      for (;;) {
        Stop stop;
        MathList part = parseList(stop, false);
        lr.body.insert(lr.body.end(), part.begin(), part.end());
        if (stop == Stop::Right) break;
        if (stop == Stop::Middle) {
          MathNode mid;
          mid.kind = MathNode::Kind::Delimiter;
          mid.type = AtomType::Rel;
          mid.ch = readDelimiter("middle");
          mid.amount = -1;  // as tall as the enclosing \left ... \right
          lr.body.push_back(mid);
          continue;
        }
        fail("\\left without \\right");
      }
      lr.ch2 = readDelimiter("right");
      list.push_back(std::move(lr));
      return;
    }
    static const std::pair<std::string_view, double> bigs[] = {
        {"bigg", 2.4},
        {"Bigg", 3.0},
        {"big", 1.2},
        {"Big", 1.8},
    };
    for (const auto& [n, size] : bigs) {
      std::string_view nv = name;
      if (nv.substr(0, n.size()) != n) continue;
      std::string_view rest = nv.substr(n.size());
      AtomType type;
      if (rest.empty())
        type = AtomType::Ord;
      else if (rest == "l")
        type = AtomType::Open;
      else if (rest == "r")
        type = AtomType::Close;
      else if (rest == "m")
        type = AtomType::Rel;
      else
        continue;
      MathNode d;
      d.kind = MathNode::Kind::Delimiter;
      d.type = type;
      d.ch = readDelimiter(name);
      d.amount = size;
      list.push_back(d);
      return;
    }
    if (name == "begin") {
      parseEnvironment(list);
      return;
    }
    fail("Unknown command \\" + name);
  }

  void parseEnvironment(MathList& list) {
    std::string env = readEnvironmentName();
    static const std::pair<std::string_view, std::pair<char32_t, char32_t>> fences[] = {
        {"matrix", {0, 0}},      {"pmatrix", {'(', ')'}}, {"bmatrix", {'[', ']'}},
        {"Bmatrix", {'{', '}'}}, {"vmatrix", {'|', '|'}}, {"Vmatrix", {0x2016, 0x2016}},
        {"cases", {'{', 0}},     {"aligned", {0, 0}},     {"gathered", {0, 0}},
        {"smallmatrix", {0, 0}}, {"array", {0, 0}},       {"dcases", {'{', 0}},
    };
    // Display environments written inside a formula are read as their inline forms.
    static const std::pair<std::string_view, std::string_view> aliases[] = {
        {"align", "aligned"},   {"align*", "aligned"},   {"split", "aligned"},
        {"gather", "gathered"}, {"gather*", "gathered"}, {"dcases", "cases"},
    };
    std::string kind = env;
    for (const auto& [from, to] : aliases)
      if (from == env) kind = std::string(to);
    const std::pair<char32_t, char32_t>* fence = nullptr;
    for (const auto& [n, f] : fences)
      if (n == kind || n == env) fence = &f;
    if (!fence) fail("Unknown environment " + env);
    MathNode array;
    array.kind = MathNode::Kind::Array;
    array.environment = kind;
    if (kind == "array") {
      // The column letters l, c and r; rules and @-expressions are not drawn.
      openBrace("Missing column alignments for array");
      eachInBraces([&](char32_t c, int depth) {
        if (depth > 0) return;
        if (c == 'l' || c == 'c' || c == 'r')
          array.text += char(c);
        else if (c != '|' && c != '@' && c != ' ')
          fail("Unsupported column type in array");
      });
      if (array.text.empty()) fail("An array needs at least one column");
    }
    std::vector<MathList> row;
    for (;;) {
      Stop stop;
      MathList cell = parseList(stop, false);
      if (stop == Stop::End) fail("Missing \\end{" + env + "}");
      if (stop == Stop::Brace) fail("Unbalanced closing brace");
      if (stop == Stop::Right || stop == Stop::Middle) fail("\\right without \\left");
      row.push_back(std::move(cell));
      if (stop == Stop::Ampersand) continue;
      array.cells.push_back(std::move(row));
      row.clear();
      if (stop == Stop::EndEnvironment) break;
    }
    std::string closing = readEnvironmentName();
    if (closing != env) fail("\\begin{" + env + "} ended by \\end{" + closing + "}");
    // A trailing \\ leaves an empty last row.
    if (array.cells.size() > 1 && array.cells.back().size() == 1 && array.cells.back()[0].empty())
      array.cells.pop_back();
    if (fence->first == 0 && fence->second == 0) {
      list.push_back(std::move(array));
      return;
    }
    MathNode lr;
    lr.kind = MathNode::Kind::LeftRight;
    lr.type = AtomType::Inner;
    lr.ch = fence->first;
    lr.ch2 = fence->second;
    lr.body.push_back(std::move(array));
    list.push_back(std::move(lr));
  }

  static constexpr int kMaxDepth = 100;
  std::u32string s_;
  size_t i_ = 0;
  int depth_ = 0;
  Face face_ = Face::Normal;
};

}  // namespace

ParseResult parseLatex(std::string_view source) {
  bool ok = true;
  std::u32string text = decodeUtf8(source, ok);
  if (!ok) return {{}, ParseError{"The formula is not valid UTF-8"}};
  try {
    Parser p(std::move(text));
    return {p.parseAll(), std::nullopt};
  } catch (const Failure& f) {
    return {{}, ParseError{f.message}};
  }
}

}  // namespace kestro::math
