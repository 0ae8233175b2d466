#pragma once

// Chat templates: our renderer of the part of Jinja that tokenizer configurations use to lay out
// a conversation. Anything outside that part is an error, never a guess, so a caller can fall
// back to its own layout.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestro {

class ChatTemplateError : public std::runtime_error {
 public:
  // syntax: the template is not Jinja we can read; unsupported: a tag, filter, test, function or
  // method we do not build; raised: the template called raise_exception (the message is its
  // text); type: an operation on values it does not apply to; limit: a bound below was reached.
  enum class Kind { syntax, unsupported, raised, type, limit };
  ChatTemplateError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Bounds of one template, so that outside templates cannot make us loop or allocate without end.
struct ChatTemplateLimits {
  // Longest output and longest string or list a template may build.
  std::size_t maxOutputBytes = 1 << 20;
  // Nodes evaluated in one rendering (loop bodies count once per iteration).
  std::size_t maxSteps = 1'000'000;
  // Nesting of tags and of expressions.
  std::size_t maxDepth = 200;
};

// The constructs: text, {{ }}, {% %} and {# #} with "-" and "+" whitespace control, rendered as
// tokenizers render them (trim_blocks and lstrip_blocks on). Tags for/else, if/elif/else, set
// (also of a namespace attribute). Expressions: literals, lists, dicts, names, attributes,
// subscripts and slices, calls of raise_exception and namespace, the string and dict methods
// strip, lstrip, rstrip, startswith, endswith, split, replace, lower, upper, items, keys, values
// and get, + - * / // % ~, comparisons, and/or/not, in/not in, "x if c else y", the tests
// defined, undefined, none, string, number, integer, mapping, sequence, iterable, boolean, true
// and false, and the filters trim, length, count, lower, upper, tojson, default, first, last,
// join, string, int and list. `for` walks lists, dicts and strings only; there are no macros, so
// nothing recurses.
class ChatTemplate {
 public:
  // Throws ChatTemplateError for a syntax error or a construct outside the subset.
  static ChatTemplate parse(std::string_view source, ChatTemplateLimits limits = {});

  // The template over `variables`, a JSON object whose keys are the top-level names. Throws
  // ChatTemplateError when rendering fails.
  std::string render(const nlohmann::json& variables) const;

  struct Node;

 private:
  ChatTemplate(std::shared_ptr<const Node> root, ChatTemplateLimits limits)
      : root_(std::move(root)), limits_(limits) {}
  std::shared_ptr<const Node> root_;
  ChatTemplateLimits limits_;
};

// The variables tokenizers hand a chat template: messages, add_generation_prompt, bos_token and
// eos_token.
std::string renderChatTemplate(std::string_view source, const nlohmann::json& messages,
                               bool addGenerationPrompt, const std::string& bosToken,
                               const std::string& eosToken);

}  // namespace kestro
