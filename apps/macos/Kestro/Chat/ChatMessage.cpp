#include "Kestro/Chat/ChatMessage.h"

#include <algorithm>
#include <limits>

namespace kestro {

int SolveProgress::doneCount() const { return static_cast<int>(std::count(done.begin(), done.end(), true)); }

const char* SolveCardMessage::rawValue(Kind kind) { return kind == Kind::answer ? "answer" : "question"; }

std::optional<SolveCardMessage> SolveCardMessage::parse(std::string_view text) {
  constexpr std::string_view kStep = "Step ";
  constexpr std::string_view kDash = " \u2014 ";
  if (text.substr(0, kStep.size()) != kStep) return std::nullopt;
  std::size_t i = kStep.size();
  std::size_t digitsStart = i;
  long long number = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (number > (std::numeric_limits<int>::max() - (text[i] - '0')) / 10) overflow = true;
    if (!overflow) number = number * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digitsStart) return std::nullopt;
  std::string_view rest = text.substr(i);
  if (rest.substr(0, kDash.size()) != kDash) return std::nullopt;
  rest.remove_prefix(kDash.size());
  Kind kind;
  if (rest.substr(0, 6) == "answer") {
    kind = Kind::answer;
    rest.remove_prefix(6);
  } else if (rest.substr(0, 8) == "question") {
    kind = Kind::question;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (rest.substr(0, 2) != ": " || rest.size() < 3) return std::nullopt;
  if (overflow) return std::nullopt;
  return SolveCardMessage{static_cast<int>(number), kind, std::string(rest.substr(2))};
}

namespace {

std::string unescapeApostrophes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\'') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

ChatMessage::ChatMessage(const agent::Message& m, Clock::time_point now)
    : id(m.id),
      role(m.role == "user" ? Role::user : Role::assistant),
      text(unescapeApostrophes(m.text)),
      date(now),
      hasImage(m.hasImage.value_or(false)),
      error(m.error),
      isStreaming(m.streaming.value_or(false)) {
  if (m.at) {
    auto since = std::chrono::duration<double>(*m.at / 1000.0);
    date = Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
  }
  if (m.tools) {
    for (const auto& t : *m.tools) tools.push_back(ToolUse{t.id, t.name, t.status != "done", t.input});
  }
}

std::optional<SolveCard> ChatMessage::solveCard() const {
  for (auto it = tools.rbegin(); it != tools.rend(); ++it) {
    if (it->name != "show_steps" || it->isRunning) continue;
    if (!it->input || !it->input->steps || it->input->steps->empty()) return std::nullopt;
    return SolveCard{it->id.value_or(id), it->input->problem.value_or(""), *it->input->steps};
  }
  return std::nullopt;
}

std::string ChatMessage::ToolUse::label() const {
  struct Labels {
    const char* name;
    const char* running;
    const char* finished;
  };
  static constexpr Labels kLabels[] = {
      {"list_courses", "Looking at your courses\u2026", "Looked at your courses"},
      {"course_outline", "Reading the course outline\u2026", "Read the course outline"},
      {"cheat_sheet", "Reading the cheat sheet\u2026", "Read the cheat sheet"},
      {"read_page", "Reading the page\u2026", "Read the page"},
      {"show_steps", "Setting out the steps\u2026", "Setting out the steps\u2026"},
      {"check_step", "Checking your answer\u2026", "Checking your answer\u2026"},
  };
  for (const auto& l : kLabels)
    if (name == l.name) return isRunning ? l.running : l.finished;
  return isRunning ? "Working\u2026" : "Done";
}

}  // namespace kestro
