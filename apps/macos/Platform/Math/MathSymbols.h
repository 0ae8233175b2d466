#pragma once

// The command and character tables of the LaTeX reader.

#include <optional>
#include <string_view>

#include "Platform/Math/MathParser.h"

namespace kestro::math {

struct SymbolInfo {
  char32_t ch;
  AtomType type;
  bool largeOperator = false;
  bool limitsByStyle = false;  // \sum: limits above and below in display style
};

// Commands that stand for one symbol: \alpha, \le, \sum, \infty ...
const SymbolInfo* symbolCommand(std::string_view name);
// The class of a character written as is ('+', '=', '(' ...); Unicode symbols typed directly get
// the class of the command that names them.
AtomType characterType(char32_t c);

struct AccentInfo {
  char32_t ch;
  bool stretch;
};
const AccentInfo* accentCommand(std::string_view name);

// Named operators set upright: \sin, \lim ...; limitsByStyle for \lim, \max and kin.
struct OperatorName {
  std::string_view text;
  bool limitsByStyle;
};
const OperatorName* operatorName(std::string_view name);

// A delimiter after \left, \right or \big: a character ('(', '|', '.') or a command (\{, \langle).
// U+0000 stands for the empty delimiter '.'.
std::optional<char32_t> delimiterCharacter(char32_t c);
std::optional<char32_t> delimiterCommand(std::string_view name);

}  // namespace kestro::math
