#include "Platform/Foundation/ChatTemplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestro {
namespace {

using Kind = ChatTemplateError::Kind;

std::optional<Kind> renderError(const std::string& source, const nlohmann::json& variables,
                                ChatTemplateLimits limits = {}, std::string* message = nullptr) {
  try {
    (void)ChatTemplate::parse(source, limits).render(variables);
  } catch (const ChatTemplateError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  return std::nullopt;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The table of make_chat_templates.py: each template as python3-jinja2 renders it, or the error
// it raises.
TEST(ChatTemplate, RendersAsJinja) {
  std::ifstream in(std::filesystem::path(KESTRO_TEST_DATA_DIR) / "chat_templates.json");
  const auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    const auto name = c["name"].get<std::string>();
    const auto source = c["template"].get<std::string>();
    if (c.contains("output")) {
      try {
        EXPECT_EQ(ChatTemplate::parse(source).render(c["variables"]),
                  c["output"].get<std::string>())
            << name;
      } catch (const ChatTemplateError& e) {
        ADD_FAILURE() << name << ": " << e.what();
      }
      continue;
    }
    std::string message;
    const auto kind = renderError(source, c["variables"], {}, &message);
    ASSERT_TRUE(kind) << name;
    if (c.contains("raised")) {
      EXPECT_EQ(*kind, Kind::raised) << name;
      EXPECT_EQ(message, c["raised"].get<std::string>()) << name;
    } else if (c["error"] == "unsupported") {
      EXPECT_EQ(*kind, Kind::unsupported) << name << ": " << message;
    } else if (c["error"] == "TemplateSyntaxError") {
      EXPECT_EQ(*kind, Kind::syntax) << name << ": " << message;
    } else {
      EXPECT_EQ(*kind, Kind::type) << name << ": " << message;
    }
  }
}

TEST(ChatTemplate, TheTokenizersVariables) {
  const nlohmann::json messages = {{{"role", "system"}, {"content", "S"}},
                                   {{"role", "user"}, {"content", "U"}}};
  const std::string source =
      "{{ bos_token }}{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}"
      "{% if add_generation_prompt %}[assistant:{% endif %}{{ eos_token }}";
  EXPECT_EQ(renderChatTemplate(source, messages, true, "<s>", "</s>"),
            "<s>[system:S][user:U][assistant:</s>");
  EXPECT_EQ(renderChatTemplate(source, messages, false, "", ""), "[system:S][user:U]");
}

// The leak checker of the sanitizer build fails this test if the cycle outlives the rendering.
TEST(ChatTemplate, NamespacesHoldingThemselvesAreFreed) {
  EXPECT_EQ(
      ChatTemplate::parse("{% set ns = namespace(a=1) %}{% set ns.a = [ns] %}{% set ns.b = ns %}"
                          "{{ ns.a|length }}{{ ns.b.b.a|length }}")
          .render(nlohmann::json::object()),
      "11");
}

// Outside templates cannot make a rendering run or grow without bound.
TEST(ChatTemplate, BoundsHold) {
  const nlohmann::json many = {{"xs", std::vector<int>(300, 1)}};
  ChatTemplateLimits small;
  small.maxOutputBytes = 1000;
  small.maxSteps = 10'000;
  small.maxDepth = 20;
  struct Case {
    const char* what;
    std::string source;
  };
  const Case cases[] = {
      {"output", "{% for x in xs %}{{ 'abcdefgh' }}{% endfor %}"},
      {"steps", "{% for a in xs %}{% for b in xs %}{% endfor %}{% endfor %}"},
      {"doubling",
       "{% set ns = namespace(s='ab') %}{% for x in xs %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"},
      {"repetition", "{% set s = 'ab' * 100000 %}"},
      {"list growth",
       "{% set ns = namespace(l=[1]) %}{% for x in xs %}{% set ns.l = ns.l + ns.l %}{% endfor %}"},
      {"nested parentheses", "{{ " + repeat("(", 40) + "1" + repeat(")", 40) + " }}"},
      {"long chain", "{{ 1" + repeat(" + 1", 40) + " }}"},
      {"nested tags", repeat("{% if true %}", 30) + repeat("{% endif %}", 30)},
  };
  for (const auto& c : cases) EXPECT_EQ(renderError(c.source, many, small), Kind::limit) << c.what;
  // The same shapes within the bounds render.
  EXPECT_EQ(ChatTemplate::parse(
                "{% for x in xs %}{% if loop.index0 < 3 %}ab{% endif %}{% endfor %}", small)
                .render(many),
            "ababab");
  EXPECT_EQ(ChatTemplate::parse("{{ (((1))) + 1 }}", small).render(many), "2");
}

TEST(ChatTemplate, ErrorsOfItsOwn) {
  struct Case {
    std::string source;
    Kind kind;
  };
  const Case cases[] = {
      {"{{ 1 // 0 }}", Kind::type},
      {"{{ 9223372036854775807 + 1 }}", Kind::type},
      {"{{ [1] < [2] }}", Kind::type},
      {"{% for x in 3 %}{% endfor %}", Kind::type},
      {"{% set n = 1 %}{% set n.a = 2 %}", Kind::type},
      {"{{ 'a' 'b' + }}", Kind::syntax},
      {"{{ x", Kind::syntax},
      {"{# open", Kind::syntax},
      {"{{ 'open }}", Kind::syntax},
      {"{{ 99999999999999999999 }}", Kind::syntax},
      {"{% for x in xs recursive %}{% endfor %}", Kind::unsupported},
      {"{{ 2 ** 3 }}", Kind::unsupported},
      {"{{ (1, 2) }}", Kind::unsupported},
      {"{% set x %}block{% endset %}", Kind::unsupported},
      {"{% include 'other' %}", Kind::unsupported},
      {"{{ messages|tojson(indent=99) }}", Kind::type},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderError(c.source, {{"messages", {1}}}), c.kind) << c.source;
  std::string message;
  EXPECT_EQ(renderError("{{ raise_exception('No ' ~ 'tools') }}", {}, {}, &message), Kind::raised);
  EXPECT_EQ(message, "No tools");
}

}  // namespace
}  // namespace kestro
