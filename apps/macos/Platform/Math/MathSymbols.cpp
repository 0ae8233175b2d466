#include "Platform/Math/MathSymbols.h"

#include <string>
#include <unordered_map>

namespace kestro::math {
namespace {

using T = AtomType;

struct Entry {
  std::string_view name;
  SymbolInfo info;
};

// clang-format off
const Entry kSymbols[] = {
  // Greek: lowercase is set italic by the layout, uppercase upright.
  {"alpha", {0x3B1, T::Ord}}, {"beta", {0x3B2, T::Ord}}, {"gamma", {0x3B3, T::Ord}},
  {"delta", {0x3B4, T::Ord}}, {"epsilon", {0x3F5, T::Ord}}, {"varepsilon", {0x3B5, T::Ord}},
  {"zeta", {0x3B6, T::Ord}}, {"eta", {0x3B7, T::Ord}}, {"theta", {0x3B8, T::Ord}},
  {"vartheta", {0x3D1, T::Ord}}, {"iota", {0x3B9, T::Ord}}, {"kappa", {0x3BA, T::Ord}},
  {"lambda", {0x3BB, T::Ord}}, {"mu", {0x3BC, T::Ord}}, {"nu", {0x3BD, T::Ord}},
  {"xi", {0x3BE, T::Ord}}, {"omicron", {0x3BF, T::Ord}}, {"pi", {0x3C0, T::Ord}},
  {"varpi", {0x3D6, T::Ord}}, {"rho", {0x3C1, T::Ord}}, {"varrho", {0x3F1, T::Ord}},
  {"sigma", {0x3C3, T::Ord}}, {"varsigma", {0x3C2, T::Ord}}, {"tau", {0x3C4, T::Ord}},
  {"upsilon", {0x3C5, T::Ord}}, {"phi", {0x3D5, T::Ord}}, {"varphi", {0x3C6, T::Ord}},
  {"chi", {0x3C7, T::Ord}}, {"psi", {0x3C8, T::Ord}}, {"omega", {0x3C9, T::Ord}},
  {"Gamma", {0x393, T::Ord}}, {"Delta", {0x394, T::Ord}}, {"Theta", {0x398, T::Ord}},
  {"Lambda", {0x39B, T::Ord}}, {"Xi", {0x39E, T::Ord}}, {"Pi", {0x3A0, T::Ord}},
  {"Sigma", {0x3A3, T::Ord}}, {"Upsilon", {0x3A5, T::Ord}}, {"Phi", {0x3A6, T::Ord}},
  {"Psi", {0x3A8, T::Ord}}, {"Omega", {0x3A9, T::Ord}},
  // Ordinary symbols.
  {"infty", {0x221E, T::Ord}}, {"partial", {0x2202, T::Ord}}, {"nabla", {0x2207, T::Ord}},
  {"forall", {0x2200, T::Ord}}, {"exists", {0x2203, T::Ord}}, {"nexists", {0x2204, T::Ord}},
  {"emptyset", {0x2205, T::Ord}}, {"varnothing", {0x2205, T::Ord}}, {"angle", {0x2220, T::Ord}},
  {"measuredangle", {0x2221, T::Ord}}, {"triangle", {0x25B3, T::Ord}}, {"neg", {0xAC, T::Ord}},
  {"lnot", {0xAC, T::Ord}}, {"hbar", {0x210F, T::Ord}}, {"ell", {0x2113, T::Ord}},
  {"Re", {0x211C, T::Ord}}, {"Im", {0x2111, T::Ord}}, {"aleph", {0x2135, T::Ord}},
  {"wp", {0x2118, T::Ord}}, {"prime", {0x2032, T::Ord}}, {"degree", {0xB0, T::Ord}},
  {"top", {0x22A4, T::Ord}}, {"bot", {0x22A5, T::Ord}}, {"surd", {0x221A, T::Ord}},
  {"clubsuit", {0x2663, T::Ord}}, {"diamondsuit", {0x2662, T::Ord}},
  {"heartsuit", {0x2661, T::Ord}}, {"spadesuit", {0x2660, T::Ord}}, {"flat", {0x266D, T::Ord}},
  {"natural", {0x266E, T::Ord}}, {"sharp", {0x266F, T::Ord}}, {"checkmark", {0x2713, T::Ord}},
  {"square", {0x25A1, T::Ord}}, {"Box", {0x25A1, T::Ord}}, {"blacksquare", {0x25A0, T::Ord}},
  {"imath", {0x1D6A4, T::Ord}}, {"jmath", {0x1D6A5, T::Ord}},
  {"ldots", {0x2026, T::Inner}}, {"dots", {0x2026, T::Inner}}, {"dotsc", {0x2026, T::Inner}},
  {"dotsb", {0x22EF, T::Inner}}, {"cdots", {0x22EF, T::Inner}}, {"vdots", {0x22EE, T::Ord}},
  {"ddots", {0x22F1, T::Inner}}, {"backslash", {'\\', T::Ord}}, {"vert", {'|', T::Ord}},
  {"Vert", {0x2016, T::Ord}}, {"|", {0x2016, T::Ord}},
  {"#", {'#', T::Ord}}, {"$", {'$', T::Ord}}, {"%", {'%', T::Ord}}, {"&", {'&', T::Ord}},
  {"_", {'_', T::Ord}},
  // Delimiters.
  {"{", {'{', T::Open}}, {"}", {'}', T::Close}}, {"lbrace", {'{', T::Open}},
  {"rbrace", {'}', T::Close}}, {"lbrack", {'[', T::Open}}, {"rbrack", {']', T::Close}},
  {"langle", {0x27E8, T::Open}}, {"rangle", {0x27E9, T::Close}}, {"lfloor", {0x230A, T::Open}},
  {"rfloor", {0x230B, T::Close}}, {"lceil", {0x2308, T::Open}}, {"rceil", {0x2309, T::Close}},
  {"lvert", {'|', T::Open}}, {"rvert", {'|', T::Close}}, {"lVert", {0x2016, T::Open}},
  {"rVert", {0x2016, T::Close}},
  // Binary operators.
  {"pm", {0xB1, T::Bin}}, {"mp", {0x2213, T::Bin}}, {"times", {0xD7, T::Bin}},
  {"div", {0xF7, T::Bin}}, {"cdot", {0x22C5, T::Bin}}, {"ast", {0x2217, T::Bin}},
  {"star", {0x22C6, T::Bin}}, {"circ", {0x2218, T::Bin}}, {"bullet", {0x2219, T::Bin}},
  {"cup", {0x222A, T::Bin}}, {"cap", {0x2229, T::Bin}}, {"setminus", {0x2216, T::Bin}},
  {"wedge", {0x2227, T::Bin}}, {"vee", {0x2228, T::Bin}}, {"land", {0x2227, T::Bin}},
  {"lor", {0x2228, T::Bin}}, {"oplus", {0x2295, T::Bin}}, {"ominus", {0x2296, T::Bin}},
  {"otimes", {0x2297, T::Bin}}, {"odot", {0x2299, T::Bin}}, {"oslash", {0x2298, T::Bin}},
  {"sqcup", {0x2294, T::Bin}}, {"sqcap", {0x2293, T::Bin}}, {"dagger", {0x2020, T::Bin}},
  {"ddagger", {0x2021, T::Bin}}, {"amalg", {0x2A3F, T::Bin}}, {"diamond", {0x22C4, T::Bin}},
  {"triangleleft", {0x25C1, T::Bin}}, {"triangleright", {0x25B7, T::Bin}},
  {"bigtriangleup", {0x25B3, T::Bin}}, {"bigtriangledown", {0x25BD, T::Bin}},
  {"wr", {0x2240, T::Bin}},
  // Relations and arrows.
  {"le", {0x2264, T::Rel}}, {"leq", {0x2264, T::Rel}}, {"ge", {0x2265, T::Rel}},
  {"geq", {0x2265, T::Rel}}, {"ne", {0x2260, T::Rel}}, {"neq", {0x2260, T::Rel}},
  {"leqslant", {0x2A7D, T::Rel}}, {"geqslant", {0x2A7E, T::Rel}}, {"nleq", {0x2270, T::Rel}},
  {"ngeq", {0x2271, T::Rel}}, {"approx", {0x2248, T::Rel}}, {"equiv", {0x2261, T::Rel}},
  {"sim", {0x223C, T::Rel}}, {"simeq", {0x2243, T::Rel}}, {"cong", {0x2245, T::Rel}},
  {"propto", {0x221D, T::Rel}}, {"doteq", {0x2250, T::Rel}}, {"asymp", {0x224D, T::Rel}},
  {"triangleq", {0x225C, T::Rel}}, {"coloneqq", {0x2254, T::Rel}}, {"ll", {0x226A, T::Rel}},
  {"gg", {0x226B, T::Rel}}, {"prec", {0x227A, T::Rel}}, {"succ", {0x227B, T::Rel}},
  {"preceq", {0x2AAF, T::Rel}}, {"succeq", {0x2AB0, T::Rel}}, {"in", {0x2208, T::Rel}},
  {"notin", {0x2209, T::Rel}}, {"ni", {0x220B, T::Rel}}, {"subset", {0x2282, T::Rel}},
  {"supset", {0x2283, T::Rel}}, {"subseteq", {0x2286, T::Rel}}, {"supseteq", {0x2287, T::Rel}},
  {"subsetneq", {0x228A, T::Rel}}, {"supsetneq", {0x228B, T::Rel}},
  {"sqsubseteq", {0x2291, T::Rel}}, {"sqsupseteq", {0x2292, T::Rel}},
  {"perp", {0x27C2, T::Rel}}, {"parallel", {0x2225, T::Rel}}, {"mid", {0x2223, T::Rel}},
  {"nmid", {0x2224, T::Rel}}, {"vdash", {0x22A2, T::Rel}}, {"dashv", {0x22A3, T::Rel}},
  {"models", {0x22A8, T::Rel}}, {"to", {0x2192, T::Rel}}, {"rightarrow", {0x2192, T::Rel}},
  {"gets", {0x2190, T::Rel}}, {"leftarrow", {0x2190, T::Rel}},
  {"leftrightarrow", {0x2194, T::Rel}}, {"Rightarrow", {0x21D2, T::Rel}},
  {"Leftarrow", {0x21D0, T::Rel}}, {"Leftrightarrow", {0x21D4, T::Rel}},
  {"longrightarrow", {0x27F6, T::Rel}}, {"longleftarrow", {0x27F5, T::Rel}},
  {"longleftrightarrow", {0x27F7, T::Rel}}, {"Longrightarrow", {0x27F9, T::Rel}},
  {"Longleftarrow", {0x27F8, T::Rel}}, {"Longleftrightarrow", {0x27FA, T::Rel}},
  {"implies", {0x27F9, T::Rel}}, {"impliedby", {0x27F8, T::Rel}}, {"iff", {0x27FA, T::Rel}},
  {"mapsto", {0x21A6, T::Rel}}, {"longmapsto", {0x27FC, T::Rel}},
  {"hookrightarrow", {0x21AA, T::Rel}}, {"hookleftarrow", {0x21A9, T::Rel}},
  {"uparrow", {0x2191, T::Rel}}, {"downarrow", {0x2193, T::Rel}},
  {"updownarrow", {0x2195, T::Rel}}, {"Uparrow", {0x21D1, T::Rel}},
  {"Downarrow", {0x21D3, T::Rel}}, {"nearrow", {0x2197, T::Rel}}, {"searrow", {0x2198, T::Rel}},
  {"swarrow", {0x2199, T::Rel}}, {"nwarrow", {0x2196, T::Rel}},
  {"rightleftharpoons", {0x21CC, T::Rel}}, {"leftrightharpoons", {0x21CB, T::Rel}},
  {"rightharpoonup", {0x21C0, T::Rel}}, {"therefore", {0x2234, T::Rel}},
  {"because", {0x2235, T::Rel}},
  // Punctuation.
  {"colon", {':', T::Punct}},
  // Large operators.
  {"sum", {0x2211, T::Op, true, true}}, {"prod", {0x220F, T::Op, true, true}},
  {"coprod", {0x2210, T::Op, true, true}}, {"bigcup", {0x22C3, T::Op, true, true}},
  {"bigcap", {0x22C2, T::Op, true, true}}, {"bigvee", {0x22C1, T::Op, true, true}},
  {"bigwedge", {0x22C0, T::Op, true, true}}, {"bigoplus", {0x2A01, T::Op, true, true}},
  {"bigotimes", {0x2A02, T::Op, true, true}}, {"bigodot", {0x2A00, T::Op, true, true}},
  {"bigsqcup", {0x2A06, T::Op, true, true}}, {"int", {0x222B, T::Op, true, false}},
  {"iint", {0x222C, T::Op, true, false}}, {"iiint", {0x222D, T::Op, true, false}},
  {"oint", {0x222E, T::Op, true, false}}, {"oiint", {0x222F, T::Op, true, false}},
};

const AccentInfo kAccentChars[] = {
  {0x302, false}, {0x304, false}, {0x20D7, false}, {0x303, false}, {0x307, false},
  {0x308, false}, {0x30C, false}, {0x306, false}, {0x301, false}, {0x300, false},
  {0x30A, false}, {0x302, true}, {0x303, true}, {0x20D7, true}, {0x20D6, true},
};
const std::pair<std::string_view, int> kAccents[] = {
  {"hat", 0}, {"bar", 1}, {"vec", 2}, {"tilde", 3}, {"dot", 4}, {"ddot", 5}, {"check", 6},
  {"breve", 7}, {"acute", 8}, {"grave", 9}, {"mathring", 10}, {"widehat", 11},
  {"widetilde", 12}, {"overrightarrow", 13}, {"overleftarrow", 14},
};

const OperatorName kOperators[] = {
  {"sin", false}, {"cos", false}, {"tan", false}, {"cot", false}, {"sec", false},
  {"csc", false}, {"arcsin", false}, {"arccos", false}, {"arctan", false}, {"sinh", false},
  {"cosh", false}, {"tanh", false}, {"coth", false}, {"log", false}, {"ln", false},
  {"lg", false}, {"exp", false}, {"arg", false}, {"deg", false}, {"dim", false},
  {"hom", false}, {"ker", false}, {"lim", true}, {"liminf", true}, {"limsup", true},
  {"max", true}, {"min", true}, {"sup", true}, {"inf", true}, {"det", true}, {"gcd", true},
  {"Pr", true},
};
// clang-format on

}  // namespace

const SymbolInfo* symbolCommand(std::string_view name) {
  static const auto table = [] {
    std::unordered_map<std::string_view, const SymbolInfo*> m;
    for (const auto& e : kSymbols) m.emplace(e.name, &e.info);
    return m;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

AtomType characterType(char32_t c) {
  switch (c) {
    case '+':
    case 0x2212:
      return T::Bin;
    case '=':
    case '<':
    case '>':
    case ':':
      return T::Rel;
    case ',':
    case ';':
      return T::Punct;
    case '(':
    case '[':
      return T::Open;
    case ')':
    case ']':
    case '!':
    case '?':
      return T::Close;
    default:
      break;
  }
  static const auto byChar = [] {
    std::unordered_map<char32_t, AtomType> m;
    for (const auto& e : kSymbols)
      if (e.info.ch > 0x7F && !e.info.largeOperator) m.emplace(e.info.ch, e.info.type);
    return m;
  }();
  auto it = byChar.find(c);
  return it == byChar.end() ? T::Ord : it->second;
}

const AccentInfo* accentCommand(std::string_view name) {
  for (const auto& [n, i] : kAccents)
    if (n == name) return &kAccentChars[i];
  return nullptr;
}

const OperatorName* operatorName(std::string_view name) {
  for (const auto& o : kOperators)
    if (o.text == name) return &o;
  return nullptr;
}

std::optional<char32_t> delimiterCharacter(char32_t c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case '|':
    case '/':
      return c;
    case '.':
      return char32_t(0);
    case '<':
      return char32_t(0x27E8);
    case '>':
      return char32_t(0x27E9);
    default:
      return std::nullopt;
  }
}

std::optional<char32_t> delimiterCommand(std::string_view name) {
  static const std::pair<std::string_view, char32_t> names[] = {
      {"{", '{'},          {"}", '}'},
      {"lbrace", '{'},     {"rbrace", '}'},
      {"lbrack", '['},     {"rbrack", ']'},
      {"langle", 0x27E8},  {"rangle", 0x27E9},
      {"lfloor", 0x230A},  {"rfloor", 0x230B},
      {"lceil", 0x2308},   {"rceil", 0x2309},
      {"vert", '|'},       {"lvert", '|'},
      {"rvert", '|'},      {"Vert", 0x2016},
      {"|", 0x2016},       {"lVert", 0x2016},
      {"rVert", 0x2016},   {"backslash", '\\'},
      {"uparrow", 0x2191}, {"downarrow", 0x2193},
      {"Uparrow", 0x21D1}, {"Downarrow", 0x21D3},
  };
  for (const auto& [n, c] : names)
    if (n == name) return c;
  return std::nullopt;
}

}  // namespace kestro::math
