#include "Platform/Foundation/ChatTemplate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "Platform/Foundation/Text.h"

namespace kestro {

namespace {

using Kind = ChatTemplateError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message) {
  throw ChatTemplateError(kind, message);
}

// ---- Values -------------------------------------------------------------------------------

struct Value;
using List = std::vector<Value>;
struct Dict;
struct Namespace;
struct Undefined {};

struct Value {
  std::variant<Undefined, std::nullptr_t, bool, int64_t, double, std::string,
               std::shared_ptr<const List>, std::shared_ptr<const Dict>, std::shared_ptr<Namespace>>
      v;

  Value() = default;
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char*) = delete;  // would otherwise pick the bool constructor
  Value(List l) : v(std::make_shared<const List>(std::move(l))) {}
  Value(std::shared_ptr<const Dict> d) : v(std::move(d)) {}
  Value(std::shared_ptr<Namespace> n) : v(std::move(n)) {}

  bool isUndefined() const { return std::holds_alternative<Undefined>(v); }
  bool isNone() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isInt() const { return std::holds_alternative<int64_t>(v) || isBool(); }
  bool isReal() const { return std::holds_alternative<double>(v); }
  bool isNumber() const { return isInt() || isReal(); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<const List>>(v); }
  bool isDict() const { return std::holds_alternative<std::shared_ptr<const Dict>>(v); }
  bool isNamespace() const { return std::holds_alternative<std::shared_ptr<Namespace>>(v); }
  const std::string& str() const { return std::get<std::string>(v); }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(v); }
  const Dict& dict() const { return *std::get<std::shared_ptr<const Dict>>(v); }
  int64_t integer() const { return isBool() ? (std::get<bool>(v) ? 1 : 0) : std::get<int64_t>(v); }
  double real() const { return isReal() ? std::get<double>(v) : double(integer()); }
};

// Keys keep their order, as the dicts of the templates' own language do.
struct Dict {
  std::vector<std::pair<std::string, Value>> items;
  const Value* find(const std::string& key) const {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  void set(const std::string& key, Value value) {
    for (auto& [k, v] : items)
      if (k == key) {
        v = std::move(value);
        return;
      }
    items.emplace_back(key, std::move(value));
  }
};

struct Namespace {
  Dict attributes;
};

Value fromJson(const nlohmann::json& j, std::size_t depth) {
  if (depth > 256) fail(Kind::limit, "Variables nest too deeply");
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value(nullptr);
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u > uint64_t(INT64_MAX)) return Value(double(u));
      return Value(int64_t(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(fromJson(e, depth + 1));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      auto d = std::make_shared<Dict>();
      for (const auto& [k, e] : j.items()) d->items.emplace_back(k, fromJson(e, depth + 1));
      return Value(std::shared_ptr<const Dict>(std::move(d)));
    }
    default:
      fail(Kind::type, "Unsupported variable type");
  }
}

// UTF-8 code point starts, so that lengths, subscripts and slices count characters.
std::vector<std::size_t> codePointStarts(const std::string& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

std::string realRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const std::string sci(buf, end);
  // Shortest digits and the decimal exponent, then laid out as the templates' language does.
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + eb;
  }
  std::string out;
  if (exponent < 0) {
    out = "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
  } else if (std::size_t(exponent + 1) >= digits.size()) {
    out = digits + std::string(std::size_t(exponent + 1) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, std::size_t(exponent + 1)) + "." +
          digits.substr(std::size_t(exponent + 1));
  }
  return sign + out;
}

std::string stringRepr(const std::string& s) {
  const bool single = s.find('\'') == std::string::npos || s.find('"') != std::string::npos;
  const char q = single ? '\'' : '"';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == static_cast<unsigned char>(q))
      out += std::string("\\") + char(q);
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else
      out += char(c);
  }
  return out + q;
}

std::string repr(const Value& v);

std::string toString(const Value& v) {
  if (v.isUndefined()) return "";
  if (v.isNone()) return "None";
  if (v.isBool()) return std::get<bool>(v.v) ? "True" : "False";
  if (v.isInt()) return std::to_string(v.integer());
  if (v.isReal()) return realRepr(v.real());
  if (v.isString()) return v.str();
  if (v.isNamespace()) return "<Namespace>";
  return repr(v);
}

std::string repr(const Value& v) {
  if (v.isString()) return stringRepr(v.str());
  if (v.isList()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v.list()) {
      if (!first) out += ", ";
      first = false;
      out += repr(e);
    }
    return out + "]";
  }
  if (v.isDict()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, e] : v.dict().items) {
      if (!first) out += ", ";
      first = false;
      out += stringRepr(k) + ": " + repr(e);
    }
    return out + "}";
  }
  return toString(v);
}

bool truthy(const Value& v) {
  if (v.isUndefined() || v.isNone()) return false;
  if (v.isInt()) return v.integer() != 0;
  if (v.isReal()) return v.real() != 0.0;
  if (v.isString()) return !v.str().empty();
  if (v.isList()) return !v.list().empty();
  if (v.isDict()) return !v.dict().items.empty();
  return true;
}

bool equal(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.isInt() && b.isInt()) return a.integer() == b.integer();
    return a.real() == b.real();
  }
  if (a.isString() && b.isString()) return a.str() == b.str();
  if (a.isNone() && b.isNone()) return true;
  if (a.isUndefined() && b.isUndefined()) return true;
  if (a.isList() && b.isList()) {
    const auto& x = a.list();
    const auto& y = b.list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!equal(x[i], y[i])) return false;
    return true;
  }
  if (a.isDict() && b.isDict()) {
    const auto& x = a.dict().items;
    const auto& y = b.dict();
    if (x.size() != y.items.size()) return false;
    for (const auto& [k, e] : x) {
      const Value* o = y.find(k);
      if (!o || !equal(e, *o)) return false;
    }
    return true;
  }
  if (a.isNamespace() && b.isNamespace())
    return std::get<std::shared_ptr<Namespace>>(a.v) == std::get<std::shared_ptr<Namespace>>(b.v);
  return false;
}

const char* typeName(const Value& v) {
  if (v.isUndefined()) return "undefined";
  if (v.isNone()) return "none";
  if (v.isBool()) return "boolean";
  if (v.isInt()) return "integer";
  if (v.isReal()) return "float";
  if (v.isString()) return "string";
  if (v.isList()) return "list";
  if (v.isDict()) return "dict";
  return "namespace";
}

// -1, 0 or 1; numbers with numbers and strings with strings only.
int compare(const Value& a, const Value& b, const char* op) {
  if (a.isNumber() && b.isNumber()) {
    if (a.isInt() && b.isInt()) return a.integer() < b.integer() ? -1 : a.integer() > b.integer();
    const double x = a.real(), y = b.real();
    return x < y ? -1 : x > y;
  }
  if (a.isString() && b.isString()) {
    const int c = a.str().compare(b.str());
    return c < 0 ? -1 : c > 0;
  }
  fail(Kind::type, std::string("Cannot compare ") + typeName(a) + " " + op + " " + typeName(b));
}

void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// JSON as tokenizers' templates write it: non-ASCII text kept, ", " and ": " between items, or
// one item a line when indented.
void toJson(std::string& out, const Value& v, std::optional<int64_t> indent, std::size_t level,
            std::size_t limit) {
  if (out.size() > limit) fail(Kind::limit, "Template output too long");
  const auto newline = [&](std::size_t l) {
    out += '\n';
    out.append(std::size_t(*indent) * l, ' ');
  };
  if (v.isNone())
    out += "null";
  else if (v.isBool())
    out += std::get<bool>(v.v) ? "true" : "false";
  else if (v.isInt())
    out += std::to_string(v.integer());
  else if (v.isReal()) {
    const double d = v.real();
    out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : realRepr(d);
  } else if (v.isString())
    jsonString(out, v.str());
  else if (v.isList() || v.isDict()) {
    const bool isList = v.isList();
    const std::size_t n = isList ? v.list().size() : v.dict().items.size();
    out += isList ? '[' : '{';
    if (n == 0) {
      out += isList ? ']' : '}';
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += indent ? "," : ", ";
      if (indent) newline(level + 1);
      if (isList) {
        toJson(out, v.list()[i], indent, level + 1, limit);
      } else {
        const auto& [k, e] = v.dict().items[i];
        jsonString(out, k);
        out += ": ";
        toJson(out, e, indent, level + 1, limit);
      }
    }
    if (indent) newline(level);
    out += isList ? ']' : '}';
  } else {
    fail(Kind::type, std::string("Cannot write ") + typeName(v) + " as JSON");
  }
}

// ---- Lexer --------------------------------------------------------------------------------

struct Token {
  enum class Type { name, string, integer, real, op, end } type = Type::end;
  std::string text;
  int64_t integer = 0;
  double real = 0;
};

struct Segment {
  enum class Kind { text, output, statement } kind = Kind::text;
  std::string text;
  std::vector<Token> tokens;
};

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Segment> run() {
    std::vector<Segment> out;
    std::size_t at = 0;
    bool stripLeading = false;  // after "-%}" etc.
    bool trimNewline = false;   // after "%}" and "#}"
    while (at <= s_.size()) {
      std::size_t open = findOpen(at);
      std::string text(s_.substr(at, open - at));
      if (stripLeading) {
        std::size_t k = 0;
        while (k < text.size() && isSpace(text[k])) ++k;
        text.erase(0, k);
      } else if (trimNewline && !text.empty() && text[0] == '\n') {
        text.erase(0, 1);
      }
      stripLeading = trimNewline = false;
      if (open == s_.size()) {
        // One final line end of the template is not part of its output.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) out.push_back({Segment::Kind::text, std::move(text), {}});
        break;
      }
      const char kind = s_[open + 1];  // '{', '%' or '#'
      std::size_t p = open + 2;
      const bool minus = p < s_.size() && s_[p] == '-';
      const bool plus = p < s_.size() && s_[p] == '+';
      if (minus || plus) ++p;
      if (minus) {
        while (!text.empty() && isSpace(text.back())) text.pop_back();
      } else if (!plus && kind != '{') {
        // lstrip_blocks: blanks from the line's start up to a tag.
        // The run cannot reach back past this text, whose start follows a tag's "}".
        std::size_t k = 0;
        while (k < open - at && (s_[open - 1 - k] == ' ' || s_[open - 1 - k] == '\t')) ++k;
        if (open - k == 0 || s_[open - k - 1] == '\n')
          text.erase(text.size() - std::min(k, text.size()));
      }
      if (!text.empty()) out.push_back({Segment::Kind::text, std::move(text), {}});
      if (kind == '#') {
        const auto close = s_.find("#}", p);
        if (close == std::string_view::npos) fail(Kind::syntax, "Unclosed comment");
        const bool closeMinus = close > p && s_[close - 1] == '-';
        stripLeading = closeMinus;
        trimNewline = !closeMinus && !(close > p && s_[close - 1] == '+');
        at = close + 2;
      } else {
        Segment seg;
        seg.kind = kind == '{' ? Segment::Kind::output : Segment::Kind::statement;
        const char closer = kind == '{' ? '}' : '%';
        bool closeMinus = false, closePlus = false;
        at = lexTag(p, closer, seg.tokens, closeMinus, closePlus);
        stripLeading = closeMinus;
        trimNewline = kind == '%' && !closeMinus && !closePlus;
        out.push_back(std::move(seg));
      }
    }
    return out;
  }

 private:
  std::size_t findOpen(std::size_t from) const {
    for (std::size_t i = from; i + 1 < s_.size(); ++i)
      if (s_[i] == '{' && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    return s_.size();
  }

  // Tokens up to the closing "}}" or "%}"; returns the position after it.
  std::size_t lexTag(std::size_t p, char closer, std::vector<Token>& tokens, bool& closeMinus,
                     bool& closePlus) {
    static const char* const kOps[] = {"==", "!=", "<=", ">=", "//", "**", "<", ">", "+",
                                       "-",  "*",  "/",  "%",  "~",  "(",  ")", "[", "]",
                                       "{",  "}",  ",",  ".",  ":",  "|",  "="};
    int brackets = 0;
    while (true) {
      while (p < s_.size() && isSpace(s_[p])) ++p;
      if (p >= s_.size()) fail(Kind::syntax, "Unclosed tag");
      const auto rest = s_.substr(p);
      if (brackets == 0) {
        for (const char* mark : {"-", "+", ""}) {
          const std::string close = std::string(mark) + closer + "}";
          if (rest.rfind(close, 0) == 0) {
            closeMinus = *mark == '-';
            closePlus = *mark == '+';
            tokens.push_back({Token::Type::end, "", 0, 0});
            return p + close.size();
          }
        }
      }
      const char c = s_[p];
      if (isNameStart(c)) {
        std::size_t q = p;
        while (q < s_.size() && isNameChar(s_[q])) ++q;
        tokens.push_back({Token::Type::name, std::string(s_.substr(p, q - p)), 0, 0});
        p = q;
      } else if (c >= '0' && c <= '9') {
        std::size_t q = p;
        while (q < s_.size() && ((s_[q] >= '0' && s_[q] <= '9') || s_[q] == '_')) ++q;
        bool real = false;
        if (q + 1 < s_.size() && s_[q] == '.' && s_[q + 1] >= '0' && s_[q + 1] <= '9') {
          real = true;
          ++q;
          while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
        }
        if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
          std::size_t r = q + 1;
          if (r < s_.size() && (s_[r] == '+' || s_[r] == '-')) ++r;
          if (r < s_.size() && s_[r] >= '0' && s_[r] <= '9') {
            real = true;
            q = r;
            while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
          }
        }
        std::string digits;
        for (char d : s_.substr(p, q - p))
          if (d != '_') digits += d;
        Token t;
        if (real) {
          t.type = Token::Type::real;
          t.real = std::strtod(digits.c_str(), nullptr);
        } else {
          t.type = Token::Type::integer;
          const auto [ptr, ec] =
              std::from_chars(digits.data(), digits.data() + digits.size(), t.integer);
          if (ec != std::errc()) fail(Kind::syntax, "Integer literal out of range");
        }
        tokens.push_back(std::move(t));
        p = q;
      } else if (c == '\'' || c == '"') {
        std::string value;
        std::size_t q = p + 1;
        while (true) {
          if (q >= s_.size()) fail(Kind::syntax, "Unclosed string literal");
          const char d = s_[q];
          if (d == c) break;
          if (d == '\\' && q + 1 < s_.size()) {
            q = unescape(q + 1, value);
            continue;
          } else {
            value += d;
          }
          ++q;
        }
        tokens.push_back({Token::Type::string, std::move(value), 0, 0});
        p = q + 1;
      } else {
        const char* found = nullptr;
        for (const char* op : kOps)
          if (rest.rfind(op, 0) == 0) {
            found = op;
            break;
          }
        if (!found) fail(Kind::syntax, std::string("Unexpected character '") + c + "'");
        const std::string op(found);
        if (op == "(" || op == "[" || op == "{") ++brackets;
        if ((op == ")" || op == "]" || op == "}") && brackets > 0) --brackets;
        tokens.push_back({Token::Type::op, op, 0, 0});
        p += op.size();
      }
    }
  }

  // Python's escapes in a string literal, from the character after the backslash; returns the
  // position after the escape. An escape Python does not know stays as written.
  std::size_t unescape(std::size_t q, std::string& value) const {
    const char e = s_[q];
    const auto hex = [&](std::size_t digits) -> std::optional<uint32_t> {
      if (q + digits >= s_.size()) return std::nullopt;
      uint32_t v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        const char h = s_[q + k];
        const int d = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + uint32_t(d);
      }
      return v;
    };
    switch (e) {
      case 'n':
        value += '\n';
        return q + 1;
      case 't':
        value += '\t';
        return q + 1;
      case 'r':
        value += '\r';
        return q + 1;
      case 'a':
        value += '\a';
        return q + 1;
      case 'b':
        value += '\b';
        return q + 1;
      case 'f':
        value += '\f';
        return q + 1;
      case 'v':
        value += '\v';
        return q + 1;
      case '\\':
        value += '\\';
        return q + 1;
      case '\'':
        value += '\'';
        return q + 1;
      case '"':
        value += '"';
        return q + 1;
      case '\n':
        return q + 1;  // a continued line
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      uint32_t v = 0;
      std::size_t k = 0;
      while (k < 3 && q + k < s_.size() && s_[q + k] >= '0' && s_[q + k] <= '7')
        v = v * 8 + uint32_t(s_[q + k++] - '0');
      appendScalar(value, v);
      return q + k;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      const auto v = hex(digits);
      if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
        fail(Kind::syntax, "Bad escape in a string literal");
      appendScalar(value, *v);
      return q + 1 + digits;
    }
    value += '\\';
    return q;
  }

  static void appendScalar(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
};

// ---- Syntax tree --------------------------------------------------------------------------

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  enum class Kind {
    literal,
    name,
    list,
    dict,
    attribute,
    item,
    slice,
    call,
    method,
    filter,
    test,
    unary,
    binary,
    compare,
    conditional
  } kind;
  Value value;       // literal
  std::string name;  // name, attribute, call, method, filter, test; unary and binary: the op
  std::vector<ExprPtr> args;  // operands, list items, dict keys and values interleaved, call args
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  bool negated = false;          // test
  std::vector<bool> present;     // slice: which of start, stop, step are given
  std::vector<std::string> ops;  // compare: between consecutive operands
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class Kind { text, output, forLoop, ifChain, set } kind;
  std::string text;
  std::vector<std::string> targets;  // for: loop names; set: name, then attribute if any
  ExprPtr expr;                      // output, for (iterable), set
  ExprPtr condition;                 // for ... if
  std::vector<std::pair<ExprPtr, Body>> branches;  // if/elif
  Body body;                                       // for
  Body elseBody;                                   // for-else, if-else
};

const std::set<std::string>& knownFilters() {
  static const std::set<std::string> f = {"trim",   "length",  "count", "lower", "upper",
                                          "tojson", "default", "d",     "first", "last",
                                          "join",   "string",  "int",   "list"};
  return f;
}
const std::set<std::string>& knownTests() {
  static const std::set<std::string> t = {"defined", "undefined", "none",     "string",   "number",
                                          "integer", "mapping",   "sequence", "iterable", "boolean",
                                          "true",    "false",     "float"};
  return t;
}
const std::set<std::string>& knownMethods() {
  static const std::set<std::string> m = {"strip", "lstrip",  "rstrip", "startswith", "endswith",
                                          "split", "replace", "lower",  "upper",      "items",
                                          "keys",  "values",  "get"};
  return m;
}

class Parser {
 public:
  Parser(std::vector<Segment> segments, std::size_t maxDepth)
      : segs_(std::move(segments)), maxDepth_(maxDepth) {}

  Body parseTemplate() {
    std::string end;
    Body body = parseBody({}, end, 0);
    return body;
  }

 private:
  // Statements up to one of `ends` (its name is stored in `end`); at the top level, up to the
  // end of the template.
  Body parseBody(const std::set<std::string>& ends, std::string& end, std::size_t depth) {
    if (depth > maxDepth_) fail(Kind::limit, "Tags nest too deeply");
    Body body;
    while (seg_ < segs_.size()) {
      Segment& s = segs_[seg_];
      if (s.kind == Segment::Kind::text) {
        auto st = std::make_unique<Stmt>();
        st->kind = Stmt::Kind::text;
        st->text = std::move(s.text);
        body.push_back(std::move(st));
        ++seg_;
        continue;
      }
      toks_ = &s.tokens;
      tok_ = 0;
      if (s.kind == Segment::Kind::output) {
        ++seg_;
        auto st = std::make_unique<Stmt>();
        st->kind = Stmt::Kind::output;
        st->expr = parseExpr(depth);
        expectEnd();
        body.push_back(std::move(st));
        continue;
      }
      const Token& head = peek();
      if (head.type != Token::Type::name) fail(Kind::syntax, "Expected a tag name");
      const std::string tag = head.text;
      if (ends.count(tag)) {
        end = tag;
        return body;  // the caller reads the rest of this tag
      }
      ++seg_;
      ++tok_;
      if (tag == "for")
        body.push_back(parseFor(depth));
      else if (tag == "if")
        body.push_back(parseIf(depth));
      else if (tag == "set")
        body.push_back(parseSet(depth));
      else if (tag == "endfor" || tag == "endif" || tag == "else" || tag == "elif")
        fail(Kind::syntax, "Unexpected '" + tag + "'");
      else
        fail(Kind::unsupported, "Unsupported tag '" + tag + "'");
    }
    if (!ends.empty()) fail(Kind::syntax, "Missing '" + *ends.rbegin() + "'");
    return body;
  }

  // Moves into the tag that ended a body (its name already seen).
  void enterEndTag() {
    toks_ = &segs_[seg_].tokens;
    tok_ = 1;
    ++seg_;
  }

  std::unique_ptr<Stmt> parseFor(std::size_t depth) {
    auto st = std::make_unique<Stmt>();
    st->kind = Stmt::Kind::forLoop;
    st->targets.push_back(expectName());
    while (acceptOp(",")) st->targets.push_back(expectName());
    if (st->targets.size() > 2) fail(Kind::unsupported, "Unsupported loop target");
    if (!acceptName("in")) fail(Kind::syntax, "Expected 'in'");
    st->expr = parseOr(depth);  // "x if c" here is the loop's filter, not an inline if
    if (acceptName("if")) st->condition = parseExpr(depth);
    if (acceptName("recursive")) fail(Kind::unsupported, "Unsupported recursive loop");
    expectEnd();
    std::string end;
    st->body = parseBody({"else", "endfor"}, end, depth + 1);
    enterEndTag();
    if (end == "else") {
      expectEnd();
      st->elseBody = parseBody({"endfor"}, end, depth + 1);
      enterEndTag();
    }
    expectEnd();
    return st;
  }

  std::unique_ptr<Stmt> parseIf(std::size_t depth) {
    auto st = std::make_unique<Stmt>();
    st->kind = Stmt::Kind::ifChain;
    std::string end;
    ExprPtr cond = parseExpr(depth);
    expectEnd();
    while (true) {
      Body b = parseBody({"elif", "else", "endif"}, end, depth + 1);
      st->branches.emplace_back(std::move(cond), std::move(b));
      enterEndTag();
      if (end == "elif") {
        cond = parseExpr(depth);
        expectEnd();
        continue;
      }
      if (end == "else") {
        expectEnd();
        st->elseBody = parseBody({"endif"}, end, depth + 1);
        enterEndTag();
      }
      expectEnd();
      return st;
    }
  }

  std::unique_ptr<Stmt> parseSet(std::size_t depth) {
    auto st = std::make_unique<Stmt>();
    st->kind = Stmt::Kind::set;
    st->targets.push_back(expectName());
    if (acceptOp(".")) st->targets.push_back(expectName());
    if (!acceptOp("=")) fail(Kind::unsupported, "Unsupported set block");
    st->expr = parseExpr(depth);
    expectEnd();
    return st;
  }

  // ---- expressions, lowest precedence first ----

  void guard(std::size_t depth) const {
    if (depth > maxDepth_) fail(Kind::limit, "Expression nests too deeply");
  }

  static ExprPtr make(Expr::Kind kind, std::string name = {}) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->name = std::move(name);
    return e;
  }
  static ExprPtr binary(std::string op, ExprPtr a, ExprPtr b) {
    auto e = make(Expr::Kind::binary, std::move(op));
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
  }

  ExprPtr parseExpr(std::size_t depth) {
    guard(depth);
    ExprPtr then = parseOr(depth);
    if (acceptName("if")) {
      auto e = make(Expr::Kind::conditional);
      e->args.push_back(std::move(then));
      e->args.push_back(parseOr(depth));
      if (acceptName("else")) e->args.push_back(parseExpr(depth + 1));  // right-nested chains
      return e;
    }
    return then;
  }

  // Depth counts nesting (brackets, arguments, unary operators) and each chained operator, so
  // left-deep chains are bounded like nested ones; precedence levels pass it on unchanged.
  ExprPtr parseOr(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseAnd(depth);
    while (acceptName("or")) {
      guard(++depth);
      a = binary("or", std::move(a), parseAnd(depth));
    }
    return a;
  }
  ExprPtr parseAnd(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseNot(depth);
    while (acceptName("and")) {
      guard(++depth);
      a = binary("and", std::move(a), parseNot(depth));
    }
    return a;
  }
  ExprPtr parseNot(std::size_t depth) {
    guard(depth);
    if (acceptName("not")) {
      auto e = make(Expr::Kind::unary, "not");
      e->args.push_back(parseNot(depth + 1));
      return e;
    }
    return parseCompare(depth);
  }
  // A chain "a < b < c" means "a < b and b < c", with b evaluated once.
  ExprPtr parseCompare(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseMath1(depth);
    ExprPtr chain;
    while (true) {
      std::string op;
      const Token& t = peek();
      if (t.type == Token::Type::op && (t.text == "==" || t.text == "!=" || t.text == "<" ||
                                        t.text == "<=" || t.text == ">" || t.text == ">=")) {
        op = t.text;
        ++tok_;
      } else if (acceptName("in")) {
        op = "in";
      } else if (t.type == Token::Type::name && t.text == "not" &&
                 peek(1).type == Token::Type::name && peek(1).text == "in") {
        tok_ += 2;
        op = "not in";
      } else {
        break;
      }
      guard(++depth);
      if (!chain) {
        chain = make(Expr::Kind::compare);
        chain->args.push_back(std::move(a));
      }
      chain->ops.push_back(op);
      chain->args.push_back(parseMath1(depth));
    }
    return chain ? std::move(chain) : std::move(a);
  }
  ExprPtr parseMath1(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseConcat(depth);
    while (peekOp("+") || peekOp("-")) {
      const std::string op = peek().text;
      ++tok_;
      guard(++depth);
      a = binary(op, std::move(a), parseConcat(depth));
    }
    return a;
  }
  ExprPtr parseConcat(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseMath2(depth);
    while (acceptOp("~")) {
      guard(++depth);
      a = binary("~", std::move(a), parseMath2(depth));
    }
    return a;
  }
  ExprPtr parseMath2(std::size_t depth) {
    guard(depth);
    ExprPtr a = parseUnary(depth);
    while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
      const std::string op = peek().text;
      ++tok_;
      guard(++depth);
      a = binary(op, std::move(a), parseUnary(depth));
    }
    return a;
  }
  ExprPtr parseUnary(std::size_t depth) {
    guard(depth);
    if (peekOp("-") || peekOp("+")) {
      const std::string op = peek().text;
      ++tok_;
      auto e = make(Expr::Kind::unary, op);
      e->args.push_back(parseUnary(depth + 1));
      return e;
    }
    if (peekOp("**")) fail(Kind::syntax, "Unexpected '**'");
    ExprPtr a = parsePostfix(parsePrimary(depth), depth);
    if (peekOp("**")) fail(Kind::unsupported, "Unsupported operator '**'");
    return parseFilters(std::move(a), depth);
  }

  void parseArgs(Expr& e, std::size_t depth) {
    // After "(".
    if (acceptOp(")")) return;
    while (true) {
      if (peek().type == Token::Type::name && peek(1).type == Token::Type::op &&
          peek(1).text == "=") {
        std::string key = peek().text;
        tok_ += 2;
        e.kwargs.emplace_back(std::move(key), parseExpr(depth + 1));
      } else {
        if (!e.kwargs.empty()) fail(Kind::syntax, "Positional argument after keyword argument");
        e.args.push_back(parseExpr(depth + 1));
      }
      if (e.args.size() + e.kwargs.size() > 16) fail(Kind::limit, "Too many arguments");
      if (acceptOp(")")) return;
      if (!acceptOp(",")) fail(Kind::syntax, "Expected ',' or ')'");
    }
  }

  ExprPtr parseFilters(ExprPtr a, std::size_t depth) {
    while (true) {
      guard(depth);
      if (acceptOp("|")) {
        const std::string name = expectName();
        if (!knownFilters().count(name))
          fail(Kind::unsupported, "Unsupported filter '" + name + "'");
        auto f = make(Expr::Kind::filter, name);
        f->args.push_back(std::move(a));
        if (acceptOp("(")) parseArgs(*f, depth);
        a = std::move(f);
        ++depth;
      } else if (acceptName("is")) {
        const bool negated = acceptName("not");
        const Token& t = peek();
        std::string name;
        if (t.type == Token::Type::name) name = t.text;
        ++tok_;
        if (!knownTests().count(name)) fail(Kind::unsupported, "Unsupported test '" + name + "'");
        auto e = make(Expr::Kind::test, name);
        e->negated = negated;
        e->args.push_back(std::move(a));
        a = std::move(e);
        ++depth;
      } else {
        return a;
      }
    }
  }

  ExprPtr parsePostfix(ExprPtr a, std::size_t depth) {
    while (true) {
      guard(depth);
      if (acceptOp(".")) {
        const std::string name = expectName();
        if (acceptOp("(")) {
          if (!knownMethods().count(name))
            fail(Kind::unsupported, "Unsupported method '" + name + "'");
          auto m = make(Expr::Kind::method, name);
          m->args.push_back(std::move(a));
          parseArgs(*m, depth);
          a = std::move(m);
        } else {
          auto g = make(Expr::Kind::attribute, name);
          g->args.push_back(std::move(a));
          a = std::move(g);
        }
      } else if (acceptOp("[")) {
        ExprPtr parts[3];
        std::vector<bool> present(3, false);
        bool isSlice = false;
        for (int i = 0; i < 3; ++i) {
          if (!peekOp(":") && !peekOp("]")) {
            parts[i] = parseExpr(depth + 1);
            present[std::size_t(i)] = true;
          }
          if (i < 2 && acceptOp(":")) {
            isSlice = true;
            continue;
          }
          break;
        }
        if (!acceptOp("]")) fail(Kind::syntax, "Expected ']'");
        if (!isSlice) {
          if (!present[0]) fail(Kind::syntax, "Empty subscript");
          auto g = make(Expr::Kind::item);
          g->args.push_back(std::move(a));
          g->args.push_back(std::move(parts[0]));
          a = std::move(g);
        } else {
          auto g = make(Expr::Kind::slice);
          g->args.push_back(std::move(a));
          for (auto& p : parts) g->args.push_back(std::move(p));
          g->present = present;
          a = std::move(g);
        }
      } else if (peekOp("(")) {
        fail(Kind::unsupported, "Unsupported call");
      } else {
        return a;
      }
      ++depth;
    }
  }

  ExprPtr parsePrimary(std::size_t depth) {
    guard(depth);
    const Token t = peek();
    ++tok_;
    switch (t.type) {
      case Token::Type::string: {
        std::string s = t.text;
        // Adjacent literals join, as in Python.
        while (peek().type == Token::Type::string) s += (*toks_)[tok_++].text;
        auto e = make(Expr::Kind::literal);
        e->value = Value(std::move(s));
        return e;
      }
      case Token::Type::integer: {
        auto e = make(Expr::Kind::literal);
        e->value = Value(t.integer);
        return e;
      }
      case Token::Type::real: {
        auto e = make(Expr::Kind::literal);
        e->value = Value(t.real);
        return e;
      }
      case Token::Type::name: {
        auto e = make(Expr::Kind::literal);
        if (t.text == "true" || t.text == "True")
          e->value = Value(true);
        else if (t.text == "false" || t.text == "False")
          e->value = Value(false);
        else if (t.text == "none" || t.text == "None")
          e->value = Value(nullptr);
        else if (peekOp("(")) {
          if (t.text != "raise_exception" && t.text != "namespace")
            fail(Kind::unsupported, "Unsupported function '" + t.text + "'");
          ++tok_;
          auto c = make(Expr::Kind::call, t.text);
          parseArgs(*c, depth);
          return c;
        } else {
          return make(Expr::Kind::name, t.text);
        }
        return e;
      }
      case Token::Type::op:
        if (t.text == "(") {
          ExprPtr inner = parseExpr(depth + 1);
          if (peekOp(",")) fail(Kind::unsupported, "Unsupported tuple");
          if (!acceptOp(")")) fail(Kind::syntax, "Expected ')'");
          return inner;
        }
        if (t.text == "[") {
          auto e = make(Expr::Kind::list);
          while (!acceptOp("]")) {
            e->args.push_back(parseExpr(depth + 1));
            if (acceptOp("]")) break;
            if (!acceptOp(",")) fail(Kind::syntax, "Expected ',' or ']'");
          }
          return e;
        }
        if (t.text == "{") {
          auto e = make(Expr::Kind::dict);
          while (!acceptOp("}")) {
            e->args.push_back(parseExpr(depth + 1));
            if (!acceptOp(":")) fail(Kind::syntax, "Expected ':'");
            e->args.push_back(parseExpr(depth + 1));
            if (acceptOp("}")) break;
            if (!acceptOp(",")) fail(Kind::syntax, "Expected ',' or '}'");
          }
          return e;
        }
        fail(Kind::syntax, "Unexpected '" + t.text + "'");
      case Token::Type::end:
        fail(Kind::syntax, "Unexpected end of tag");
    }
    fail(Kind::syntax, "Unexpected token");
  }

  // ---- tokens ----

  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t i = std::min(tok_ + ahead, toks_->size() - 1);
    return (*toks_)[i];
  }
  bool peekOp(const char* op) const { return peek().type == Token::Type::op && peek().text == op; }
  bool acceptOp(const char* op) {
    if (!peekOp(op)) return false;
    ++tok_;
    return true;
  }
  bool acceptName(const char* name) {
    if (peek().type != Token::Type::name || peek().text != name) return false;
    ++tok_;
    return true;
  }
  std::string expectName() {
    if (peek().type != Token::Type::name) fail(Kind::syntax, "Expected a name");
    return (*toks_)[tok_++].text;
  }
  void expectEnd() {
    if (peek().type != Token::Type::end)
      fail(Kind::syntax, "Unexpected '" + peek().text + "' in tag");
  }

  std::vector<Segment> segs_;
  std::size_t seg_ = 0;
  std::vector<Token>* toks_ = nullptr;
  std::size_t tok_ = 0;
  std::size_t maxDepth_;
};

// ---- Evaluation ---------------------------------------------------------------------------

class Renderer {
 public:
  Renderer(const ChatTemplateLimits& limits, std::map<std::string, Value> globals)
      : limits_(limits) {
    scopes_.push_back(std::move(globals));
  }
  // A namespace can be stored in itself; emptying every one breaks such cycles.
  ~Renderer() {
    for (const auto& ns : namespaces_) ns->attributes.items.clear();
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  void run(const Body& body) {
    for (const auto& st : body) exec(*st);
  }
  std::string take() { return std::move(out_); }

 private:
  void step() {
    if (++steps_ > limits_.maxSteps) fail(Kind::limit, "Template takes too many steps");
  }
  void checkSize(std::size_t n) const {
    if (n > limits_.maxOutputBytes) fail(Kind::limit, "Template output too long");
  }
  void emit(const std::string& s) {
    checkSize(out_.size() + s.size());
    out_ += s;
  }

  Value lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      const auto f = it->find(name);
      if (f != it->end()) return f->second;
    }
    return Value();
  }

  void exec(const Stmt& st) {
    step();
    switch (st.kind) {
      case Stmt::Kind::text:
        emit(st.text);
        break;
      case Stmt::Kind::output:
        emit(toString(eval(*st.expr)));
        break;
      case Stmt::Kind::ifChain: {
        for (const auto& [cond, body] : st.branches)
          if (truthy(eval(*cond))) {
            run(body);
            return;
          }
        run(st.elseBody);
        break;
      }
      case Stmt::Kind::set: {
        Value v = eval(*st.expr);
        if (st.targets.size() == 1) {
          scopes_.back()[st.targets[0]] = std::move(v);
        } else {
          const Value ns = lookup(st.targets[0]);
          if (!ns.isNamespace())
            fail(Kind::type, "Cannot set an attribute of " + std::string(typeName(ns)));
          std::get<std::shared_ptr<Namespace>>(ns.v)->attributes.set(st.targets[1], std::move(v));
        }
        break;
      }
      case Stmt::Kind::forLoop:
        execFor(st);
        break;
    }
  }

  List iterate(const Value& v) {
    if (v.isList()) return v.list();
    if (v.isUndefined()) return {};
    if (v.isDict()) {
      List keys;
      for (const auto& [k, e] : v.dict().items) keys.emplace_back(k);
      return keys;
    }
    if (v.isString()) {
      List chars;
      const auto& s = v.str();
      const auto starts = codePointStarts(s);
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
        chars.emplace_back(s.substr(starts[i], end - starts[i]));
      }
      return chars;
    }
    fail(Kind::type, std::string("Cannot loop over ") + typeName(v));
  }

  void bindTargets(std::map<std::string, Value>& scope, const std::vector<std::string>& targets,
                   const Value& item) {
    if (targets.size() == 1) {
      scope[targets[0]] = item;
      return;
    }
    if (!item.isList() || item.list().size() != targets.size())
      fail(Kind::type, "Cannot unpack loop item");
    for (std::size_t i = 0; i < targets.size(); ++i) scope[targets[i]] = item.list()[i];
  }

  void execFor(const Stmt& st) {
    List items = iterate(eval(*st.expr));
    if (st.condition) {
      List kept;
      for (const auto& item : items) {
        std::map<std::string, Value> scope;
        bindTargets(scope, st.targets, item);
        scopes_.push_back(std::move(scope));
        const bool keep = truthy(eval(*st.condition));
        scopes_.pop_back();
        if (keep) kept.push_back(item);
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      run(st.elseBody);
      return;
    }
    const auto n = int64_t(items.size());
    for (int64_t i = 0; i < n; ++i) {
      step();
      auto loop = std::make_shared<Dict>();
      loop->items = {{"index", Value(i + 1)},    {"index0", Value(i)},
                     {"revindex", Value(n - i)}, {"revindex0", Value(n - i - 1)},
                     {"first", Value(i == 0)},   {"last", Value(i == n - 1)},
                     {"length", Value(n)}};
      if (i > 0) loop->items.emplace_back("previtem", items[std::size_t(i - 1)]);
      if (i + 1 < n) loop->items.emplace_back("nextitem", items[std::size_t(i + 1)]);
      std::map<std::string, Value> scope;
      scope["loop"] = Value(std::shared_ptr<const Dict>(std::move(loop)));
      bindTargets(scope, st.targets, items[std::size_t(i)]);
      // Each pass has its own names: a set inside the body does not outlive the pass.
      scopes_.push_back(std::move(scope));
      run(st.body);
      scopes_.pop_back();
    }
  }

  Value attribute(const Value& obj, const std::string& key) {
    if (obj.isUndefined()) fail(Kind::type, "Attribute '" + key + "' of an undefined value");
    if (obj.isDict()) {
      const Value* v = obj.dict().find(key);
      return v ? *v : Value();
    }
    if (obj.isNamespace()) {
      const Value* v = std::get<std::shared_ptr<Namespace>>(obj.v)->attributes.find(key);
      return v ? *v : Value();
    }
    return Value();
  }

  static int64_t normalizeIndex(int64_t i, int64_t n) { return i < 0 ? i + n : i; }

  Value item(const Value& obj, const Value& key) {
    if (obj.isUndefined()) fail(Kind::type, "Subscript of an undefined value");
    if (obj.isDict() || obj.isNamespace()) {
      if (!key.isString()) return Value();
      return attribute(obj, key.str());
    }
    if ((obj.isList() || obj.isString()) && key.isInt()) {
      if (obj.isList()) {
        const auto& l = obj.list();
        const int64_t i = normalizeIndex(key.integer(), int64_t(l.size()));
        if (i < 0 || i >= int64_t(l.size())) return Value();
        return l[std::size_t(i)];
      }
      const auto& s = obj.str();
      const auto starts = codePointStarts(s);
      const int64_t i = normalizeIndex(key.integer(), int64_t(starts.size()));
      if (i < 0 || i >= int64_t(starts.size())) return Value();
      const std::size_t b = starts[std::size_t(i)];
      const std::size_t e =
          std::size_t(i) + 1 < starts.size() ? starts[std::size_t(i) + 1] : s.size();
      return Value(s.substr(b, e - b));
    }
    return Value();
  }

  Value slice(const Value& obj, const Value* start, const Value* stop, const Value* stepV) {
    int64_t stride = 1;
    if (stepV && !stepV->isNone()) {
      if (!stepV->isInt()) fail(Kind::type, "Slice step must be an integer");
      stride = stepV->integer();
      if (stride == 0) fail(Kind::type, "Slice step cannot be zero");
    }
    std::size_t n = 0;
    std::vector<std::size_t> starts;
    if (obj.isList())
      n = obj.list().size();
    else if (obj.isString())
      n = (starts = codePointStarts(obj.str())).size();
    else
      fail(Kind::type, std::string("Cannot slice ") + typeName(obj));
    const auto bound = [&](const Value* v, int64_t dflt) -> int64_t {
      if (!v || v->isNone()) return dflt;
      if (!v->isInt()) fail(Kind::type, "Slice bounds must be integers");
      int64_t i = v->integer();
      const int64_t len = int64_t(n);
      if (i < 0) i = std::max<int64_t>(i + len, stride < 0 ? -1 : 0);
      return std::min<int64_t>(i, stride < 0 ? len - 1 : len);
    };
    const int64_t b = bound(start, stride > 0 ? 0 : int64_t(n) - 1);
    const int64_t e = bound(stop, stride > 0 ? int64_t(n) : -1);
    std::vector<std::size_t> picked;
    for (int64_t i = b; stride > 0 ? i < e : i > e; i += stride) {
      picked.push_back(std::size_t(i));
      step();
    }
    if (obj.isList()) {
      List out;
      for (auto i : picked) out.push_back(obj.list()[i]);
      return Value(std::move(out));
    }
    std::string out;
    const auto& s = obj.str();
    for (auto i : picked) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
      out += s.substr(starts[i], end - starts[i]);
    }
    return Value(std::move(out));
  }

  std::string pyStrip(const std::string& s, const Value* chars, bool left, bool right) {
    if (!chars || chars->isNone()) {
      if (left && right) return trimmingWhitespaceAndNewlines(s);
      // One side: trim a copy with a marker on the other side, which the trim keeps.
      if (left) {
        std::string t = trimmingWhitespaceAndNewlines(s + "x");
        t.pop_back();
        return t;
      }
      std::string t = trimmingWhitespaceAndNewlines("x" + s);
      return t.substr(1);
    }
    if (!chars->isString()) fail(Kind::type, "strip takes a string");
    const std::string& set = chars->str();
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e && set.find(s[b]) != std::string::npos) ++b;
    if (right)
      while (e > b && set.find(s[e - 1]) != std::string::npos) --e;
    return s.substr(b, e - b);
  }

  Value method(const Expr& e) {
    const Value obj = eval(*e.args[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]));
    if (!e.kwargs.empty())
      fail(Kind::unsupported, "Unsupported keyword argument of '" + e.name + "'");
    const auto arg = [&](std::size_t i) -> const Value* {
      return i < args.size() ? &args[i] : nullptr;
    };
    const auto& m = e.name;
    if (obj.isString()) {
      const std::string& s = obj.str();
      if (m == "strip") return Value(pyStrip(s, arg(0), true, true));
      if (m == "lstrip") return Value(pyStrip(s, arg(0), true, false));
      if (m == "rstrip") return Value(pyStrip(s, arg(0), false, true));
      if (m == "lower") return Value(lowercased(s));
      if (m == "upper") return Value(uppercased(s));
      if (m == "startswith" || m == "endswith") {
        if (!arg(0) || !arg(0)->isString()) fail(Kind::type, m + " takes a string");
        const std::string& a = arg(0)->str();
        const bool r = m == "startswith" ? s.rfind(a, 0) == 0
                                         : s.size() >= a.size() &&
                                               s.compare(s.size() - a.size(), a.size(), a) == 0;
        return Value(r);
      }
      if (m == "replace") {
        if (!arg(0) || !arg(1) || !arg(0)->isString() || !arg(1)->isString())
          fail(Kind::type, "replace takes two strings");
        const std::string& from = arg(0)->str();
        const std::string& to = arg(1)->str();
        if (from.empty()) fail(Kind::unsupported, "Unsupported replace of an empty string");
        std::string out;
        std::size_t at = 0;
        while (true) {
          const auto f = s.find(from, at);
          out.append(s, at, f == std::string::npos ? std::string::npos : f - at);
          if (f == std::string::npos) break;
          out += to;
          checkSize(out.size());
          at = f + from.size();
        }
        return Value(std::move(out));
      }
      if (m == "split") {
        List parts;
        if (!arg(0) || arg(0)->isNone()) {
          std::size_t i = 0;
          while (i < s.size()) {
            while (i < s.size() && isSpace(s[i])) ++i;
            std::size_t j = i;
            while (j < s.size() && !isSpace(s[j])) ++j;
            if (j > i) parts.emplace_back(s.substr(i, j - i));
            i = j;
          }
        } else {
          if (!arg(0)->isString() || arg(0)->str().empty())
            fail(Kind::type, "split takes a separator");
          const std::string& sep = arg(0)->str();
          std::size_t at = 0;
          while (true) {
            const auto f = s.find(sep, at);
            parts.emplace_back(s.substr(at, f == std::string::npos ? std::string::npos : f - at));
            if (f == std::string::npos) break;
            at = f + sep.size();
          }
        }
        return Value(std::move(parts));
      }
    }
    if (obj.isDict()) {
      const auto& d = obj.dict();
      if (m == "items" || m == "keys" || m == "values") {
        List out;
        for (const auto& [k, v] : d.items) {
          if (m == "items")
            out.emplace_back(List{Value(k), v});
          else if (m == "keys")
            out.emplace_back(k);
          else
            out.push_back(v);
        }
        return Value(std::move(out));
      }
      if (m == "get") {
        if (!arg(0)) fail(Kind::type, "get takes a key");
        const Value* v = arg(0)->isString() ? d.find(arg(0)->str()) : nullptr;
        if (v) return *v;
        return arg(1) ? *arg(1) : Value(nullptr);
      }
    }
    fail(Kind::type, "No method '" + m + "' on " + typeName(obj));
  }

  Value call(const Expr& e) {
    if (e.name == "raise_exception") {
      const Value msg = e.args.empty() ? Value(std::string()) : eval(*e.args[0]);
      fail(Kind::raised, toString(msg));
    }
    // namespace(key=value, ...)
    if (!e.args.empty()) fail(Kind::unsupported, "Unsupported positional argument of namespace");
    auto ns = std::make_shared<Namespace>();
    for (const auto& [k, v] : e.kwargs) ns->attributes.set(k, eval(*v));
    namespaces_.push_back(ns);
    return Value(std::move(ns));
  }

  Value filter(const Expr& e) {
    const Value v = eval(*e.args[0]);
    std::vector<Value> args;
    for (std::size_t i = 1; i < e.args.size(); ++i) args.push_back(eval(*e.args[i]));
    std::map<std::string, Value> kwargs;
    for (const auto& [k, x] : e.kwargs) kwargs[k] = eval(*x);
    const auto arg = [&](std::size_t i, const char* key) -> const Value* {
      if (i < args.size()) return &args[i];
      const auto f = kwargs.find(key);
      return f == kwargs.end() ? nullptr : &f->second;
    };
    const auto& f = e.name;
    if (f == "trim") return Value(trimmingWhitespaceAndNewlines(toString(v)));
    if (f == "lower") return Value(lowercased(toString(v)));
    if (f == "upper") return Value(uppercased(toString(v)));
    if (f == "string") return Value(toString(v));
    if (f == "length" || f == "count") {
      if (v.isString()) return Value(int64_t(codePointStarts(v.str()).size()));
      if (v.isList()) return Value(int64_t(v.list().size()));
      if (v.isDict()) return Value(int64_t(v.dict().items.size()));
      if (v.isUndefined()) return Value(int64_t(0));
      fail(Kind::type, std::string("No length of ") + typeName(v));
    }
    if (f == "tojson") {
      std::optional<int64_t> indent;
      if (const Value* i = arg(0, "indent"); i && !i->isNone()) {
        if (!i->isInt() || i->integer() < 0 || i->integer() > 16) fail(Kind::type, "Bad indent");
        indent = i->integer();
      }
      std::string out;
      toJson(out, v, indent, 0, limits_.maxOutputBytes);
      checkSize(out.size());
      return Value(std::move(out));
    }
    if (f == "default" || f == "d") {
      const Value* boolean = arg(1, "boolean");
      const bool useDefault = v.isUndefined() || (boolean && truthy(*boolean) && !truthy(v));
      if (!useDefault) return v;
      const Value* dflt = arg(0, "default_value");
      return dflt ? *dflt : Value(std::string());
    }
    if (f == "first" || f == "last") {
      const List items = iterate(v);
      if (items.empty()) return Value();
      return f == "first" ? items.front() : items.back();
    }
    if (f == "list") return Value(iterate(v));
    if (f == "join") {
      const Value* sep = arg(0, "d");
      const std::string s = sep ? toString(*sep) : "";
      std::string out;
      bool first = true;
      for (const auto& item : iterate(v)) {
        if (!first) out += s;
        first = false;
        out += toString(item);
        checkSize(out.size());
      }
      return Value(std::move(out));
    }
    if (f == "int") {
      if (v.isInt()) return Value(v.integer());
      if (v.isReal() && std::isfinite(v.real()) && std::fabs(v.real()) < 9.2e18)
        return Value(int64_t(v.real()));
      if (v.isString()) {
        const std::string t = trimmingWhitespaceAndNewlines(v.str());
        int64_t i = 0;
        const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
        if (ec == std::errc() && p == t.data() + t.size()) return Value(i);
      }
      const Value* dflt = arg(0, "default");
      return dflt ? *dflt : Value(int64_t(0));
    }
    fail(Kind::unsupported, "Unsupported filter '" + f + "'");
  }

  bool test(const Expr& e, const Value& v) {
    const auto& t = e.name;
    if (t == "defined") return !v.isUndefined();
    if (t == "undefined") return v.isUndefined();
    if (t == "none") return v.isNone();
    if (t == "string") return v.isString();
    if (t == "number") return v.isNumber() && !v.isBool();
    if (t == "integer") return v.isInt() && !v.isBool();
    if (t == "float") return v.isReal();
    if (t == "boolean") return v.isBool();
    if (t == "true") return v.isBool() && std::get<bool>(v.v);
    if (t == "false") return v.isBool() && !std::get<bool>(v.v);
    if (t == "mapping") return v.isDict();
    if (t == "sequence") return v.isList() || v.isString() || v.isDict();
    if (t == "iterable") return v.isList() || v.isString() || v.isDict() || v.isUndefined();
    fail(Kind::unsupported, "Unsupported test '" + t + "'");
  }

  Value arithmetic(const std::string& op, const Value& a, const Value& b) {
    if (op == "+") {
      if (a.isString() && b.isString()) {
        checkSize(a.str().size() + b.str().size());
        return Value(a.str() + b.str());
      }
      if (a.isList() && b.isList()) {
        checkSize(a.list().size() + b.list().size());
        List l = a.list();
        l.insert(l.end(), b.list().begin(), b.list().end());
        return Value(std::move(l));
      }
    }
    if (op == "*" && ((a.isString() && b.isInt()) || (a.isInt() && b.isString()))) {
      const std::string& s = a.isString() ? a.str() : b.str();
      const int64_t n = a.isString() ? b.integer() : a.integer();
      if (n <= 0 || s.empty()) return Value(std::string());
      if (uint64_t(n) > limits_.maxOutputBytes / s.size())
        fail(Kind::limit, "Template output too long");
      std::string out;
      for (int64_t i = 0; i < n; ++i) out += s;
      return Value(std::move(out));
    }
    if (!a.isNumber() || !b.isNumber())
      fail(Kind::type,
           std::string("Cannot apply '") + op + "' to " + typeName(a) + " and " + typeName(b));
    if (a.isInt() && b.isInt() && op != "/") {
      const int64_t x = a.integer(), y = b.integer();
      int64_t r = 0;
      bool overflow = false;
      if (op == "+")
        overflow = __builtin_add_overflow(x, y, &r);
      else if (op == "-")
        overflow = __builtin_sub_overflow(x, y, &r);
      else if (op == "*")
        overflow = __builtin_mul_overflow(x, y, &r);
      else {
        if (y == 0) fail(Kind::type, "Division by zero");
        if (x == INT64_MIN && y == -1)
          overflow = true;
        else {
          // Floor division and a remainder with the divisor's sign.
          int64_t q = x / y, m = x % y;
          if (m != 0 && ((m < 0) != (y < 0))) --q, m += y;
          r = op == "//" ? q : m;
        }
      }
      if (overflow) fail(Kind::type, "Integer overflow");
      return Value(r);
    }
    const double x = a.real(), y = b.real();
    if (op == "+") return Value(x + y);
    if (op == "-") return Value(x - y);
    if (op == "*") return Value(x * y);
    if (y == 0) fail(Kind::type, "Division by zero");
    if (op == "/") return Value(x / y);
    const double q = std::floor(x / y);
    if (op == "//") return Value(q);
    return Value(x - q * y);
  }

  bool contains(const Value& container, const Value& v) {
    if (container.isString()) {
      if (!v.isString()) fail(Kind::type, "'in <string>' requires a string");
      return container.str().find(v.str()) != std::string::npos;
    }
    if (container.isList()) {
      for (const auto& e : container.list())
        if (equal(e, v)) return true;
      return false;
    }
    if (container.isDict()) return v.isString() && container.dict().find(v.str());
    if (container.isUndefined()) return false;
    fail(Kind::type, std::string("Cannot test membership in ") + typeName(container));
  }

  bool compareOp(const std::string& op, const Value& a, const Value& b) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "<") return compare(a, b, "<") < 0;
    if (op == "<=") return compare(a, b, "<=") <= 0;
    if (op == ">") return compare(a, b, ">") > 0;
    if (op == ">=") return compare(a, b, ">=") >= 0;
    if (op == "in") return contains(b, a);
    return !contains(b, a);  // "not in"
  }

  Value eval(const Expr& e) {
    step();
    switch (e.kind) {
      case Expr::Kind::literal:
        return e.value;
      case Expr::Kind::name:
        return lookup(e.name);
      case Expr::Kind::list: {
        List l;
        for (const auto& a : e.args) l.push_back(eval(*a));
        return Value(std::move(l));
      }
      case Expr::Kind::dict: {
        auto d = std::make_shared<Dict>();
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          const Value k = eval(*e.args[i]);
          if (!k.isString())
            fail(Kind::unsupported, "Unsupported dict key of type " + std::string(typeName(k)));
          d->set(k.str(), eval(*e.args[i + 1]));
        }
        return Value(std::shared_ptr<const Dict>(std::move(d)));
      }
      case Expr::Kind::attribute:
        return attribute(eval(*e.args[0]), e.name);
      case Expr::Kind::item: {
        const Value obj = eval(*e.args[0]);
        return item(obj, eval(*e.args[1]));
      }
      case Expr::Kind::slice: {
        const Value obj = eval(*e.args[0]);
        Value parts[3];
        for (int i = 0; i < 3; ++i)
          if (e.present[std::size_t(i)]) parts[i] = eval(*e.args[std::size_t(i) + 1]);
        return slice(obj, e.present[0] ? &parts[0] : nullptr, e.present[1] ? &parts[1] : nullptr,
                     e.present[2] ? &parts[2] : nullptr);
      }
      case Expr::Kind::call:
        return call(e);
      case Expr::Kind::method:
        return method(e);
      case Expr::Kind::filter:
        return filter(e);
      case Expr::Kind::test: {
        const bool r = test(e, eval(*e.args[0]));
        return Value(e.negated ? !r : r);
      }
      case Expr::Kind::unary: {
        const Value v = eval(*e.args[0]);
        if (e.name == "not") return Value(!truthy(v));
        if (!v.isNumber()) fail(Kind::type, "Cannot negate " + std::string(typeName(v)));
        if (e.name == "+") return v.isBool() ? Value(v.integer()) : v;
        if (v.isReal()) return Value(-v.real());
        if (v.integer() == INT64_MIN) fail(Kind::type, "Integer overflow");
        return Value(-v.integer());
      }
      case Expr::Kind::binary: {
        const auto& op = e.name;
        if (op == "and") {
          Value a = eval(*e.args[0]);
          return truthy(a) ? eval(*e.args[1]) : a;
        }
        if (op == "or") {
          Value a = eval(*e.args[0]);
          return truthy(a) ? a : eval(*e.args[1]);
        }
        const Value a = eval(*e.args[0]);
        const Value b = eval(*e.args[1]);
        if (op == "~") {
          std::string s = toString(a);
          const std::string t = toString(b);
          checkSize(s.size() + t.size());
          return Value(s + t);
        }
        return arithmetic(op, a, b);
      }
      case Expr::Kind::compare: {
        Value a = eval(*e.args[0]);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value b = eval(*e.args[i + 1]);
          if (!compareOp(e.ops[i], a, b)) return Value(false);
          a = std::move(b);
        }
        return Value(true);
      }
      case Expr::Kind::conditional:
        if (truthy(eval(*e.args[1]))) return eval(*e.args[0]);
        return e.args.size() > 2 ? eval(*e.args[2]) : Value();
    }
    fail(Kind::unsupported, "Unsupported expression");
  }

  const ChatTemplateLimits& limits_;
  std::vector<std::map<std::string, Value>> scopes_;
  std::vector<std::shared_ptr<Namespace>> namespaces_;
  std::string out_;
  std::size_t steps_ = 0;
};

}  // namespace

struct ChatTemplate::Node {
  Body body;
};

ChatTemplate ChatTemplate::parse(std::string_view source, ChatTemplateLimits limits) {
  // Jinja reads "\r\n" and "\r" as "\n" everywhere, string literals included.
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      text += source[i];
      continue;
    }
    text += '\n';
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  Parser parser(Lexer(text).run(), limits.maxDepth);
  auto node = std::make_shared<Node>();
  node->body = parser.parseTemplate();
  return ChatTemplate(std::move(node), limits);
}

std::string ChatTemplate::render(const nlohmann::json& variables) const {
  std::map<std::string, Value> globals;
  if (variables.is_object())
    for (const auto& [k, v] : variables.items()) globals[k] = fromJson(v, 0);
  Renderer r(limits_, std::move(globals));
  r.run(root_->body);
  return r.take();
}

std::string renderChatTemplate(std::string_view source, const nlohmann::json& messages,
                               bool addGenerationPrompt, const std::string& bosToken,
                               const std::string& eosToken) {
  const nlohmann::json variables = {{"messages", messages},
                                    {"add_generation_prompt", addGenerationPrompt},
                                    {"bos_token", bosToken},
                                    {"eos_token", eosToken}};
  return ChatTemplate::parse(source).render(variables);
}

}  // namespace kestro
