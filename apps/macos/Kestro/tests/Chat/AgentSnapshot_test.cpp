#include <gtest/gtest.h>

#include "Kestro/Chat/AgentSnapshot.h"

namespace kestro {
namespace {

using agent::Snapshot;

constexpr const char* kStep = R"({"instruction":"i","work":"w","hint":"h"})";

std::string withMessage(const std::string& message) {
  return std::string(R"({"busy":true,"messages":[)") + message + "]}";
}

TEST(AgentSnapshot, DecodesOrDiscardsAsAWhole) {
  struct Case {
    const char* name;
    std::string json;
    bool decodes;
  };
  const std::string tool = R"({"name":"show_steps","status":"done","input":{"problem":"p","steps":[)" +
                           std::string(kStep) + "]}}";
  const Case cases[] = {
      {"empty snapshot", R"({"busy":false,"messages":[]})", true},
      {"busy missing", R"({"messages":[]})", false},
      {"messages missing", R"({"busy":false})", false},
      {"busy null", R"({"busy":null,"messages":[]})", false},
      {"busy as number", R"({"busy":1,"messages":[]})", false},
      {"not an object", R"([1,2])", false},
      {"cut short", R"({"busy":false,"messa)", false},
      {"minimal message", withMessage(R"({"id":"a","role":"user","text":"t"})"), true},
      {"hasImage null", withMessage(R"({"id":"a","role":"user","text":"t","hasImage":null})"), true},
      {"id as number", withMessage(R"({"id":"ok","role":"user","text":"t"},{"id":4,"role":"user","text":"t"})"), false},
      {"text missing", withMessage(R"({"id":"a","role":"user"})"), false},
      {"tool with steps", withMessage(R"({"id":"a","role":"x","text":"t","tools":[)" + tool + "]}"), true},
      {"tool without status", withMessage(R"({"id":"a","role":"x","text":"t","tools":[{"name":"n"}]})"), false},
      {"step without hint",
       withMessage(R"({"id":"a","role":"x","text":"t","tools":[{"name":"n","status":"done","input":{"steps":[{"instruction":"i","work":"w"}]}}]})"),
       false},
      {"step as string",
       withMessage(R"({"id":"a","role":"x","text":"t","tools":[{"name":"n","status":"done","input":{"step":"2"}}]})"), false},
      {"input with extras",
       withMessage(R"({"id":"a","role":"x","text":"t","tools":[{"name":"n","status":"done","input":{"step":2,"correct":true,"extra":[1]}}]})"),
       true},
      {"fractional at", withMessage(R"({"id":"a","role":"x","text":"t","at":1700000000123.5})"), true},
      {"at as string", withMessage(R"({"id":"a","role":"x","text":"t","at":"1700"})"), false},
      {"unknown members", R"({"busy":false,"messages":[{"id":"a","role":"x","text":"t","mood":"calm"}],"v":3})", true},
      {"streaming as string", withMessage(R"({"id":"a","role":"x","text":"t","streaming":"yes"})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Snapshot::decode(c.json).has_value(), c.decodes) << c.name;
}

TEST(AgentSnapshot, KeepsEveryListedField) {
  auto s = Snapshot::decode(withMessage(
      R"({"id":"m1","role":"assistant","text":"x","hasImage":true,"error":"e","streaming":false,"at":12.5,
          "tools":[{"id":"t1","name":"check_step","status":"running","input":{"step":2,"correct":false,"problem":"p",
          "steps":[{"instruction":"i","work":"w","hint":"h"}]}}]})"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->busy);
  ASSERT_EQ(s->messages.size(), 1u);
  const auto& m = s->messages[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.hasImage, true);
  EXPECT_EQ(m.error, "e");
  EXPECT_EQ(m.streaming, false);
  EXPECT_EQ(m.at, 12.5);
  ASSERT_TRUE(m.tools);
  const auto& t = (*m.tools)[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.status, "running");
  ASSERT_TRUE(t.input);
  EXPECT_EQ(t.input->step, 2);
  EXPECT_EQ(t.input->correct, false);
  EXPECT_EQ(t.input->problem, "p");
  EXPECT_EQ(*t.input->steps, (std::vector<SolveStep>{{"i", "w", "h"}}));
}

TEST(AgentSnapshot, EqualityIsFieldByField) {
  auto a = Snapshot::decode(withMessage(R"({"id":"a","role":"user","text":"t"})"));
  auto nullImage = Snapshot::decode(withMessage(R"({"id":"a","role":"user","text":"t","hasImage":null})"));
  auto falseImage = Snapshot::decode(withMessage(R"({"id":"a","role":"user","text":"t","hasImage":false})"));
  auto at1 = Snapshot::decode(withMessage(R"({"id":"a","role":"user","text":"t","at":1})"));
  auto at1f = Snapshot::decode(withMessage(R"({"id":"a","role":"user","text":"t","at":1.0})"));
  EXPECT_EQ(*a, *nullImage);
  EXPECT_NE(*a, *falseImage);
  EXPECT_EQ(*at1, *at1f);
  EXPECT_EQ(*Snapshot::decode(R"({"busy":false,"messages":[]})"), Snapshot{});
  EXPECT_EQ(SolveStepHash{}(SolveStep{"a", "b", "c"}), SolveStepHash{}(SolveStep{"a", "b", "c"}));
}

}  // namespace
}  // namespace kestro
