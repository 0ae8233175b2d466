#include "Kestro/Chat/ChatStore.h"

#include "Platform/UI/Localization.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {

namespace {

// Whitespace and newlines, as trimmed from questions: the ASCII ones and the Unicode spaces and
// line separators.
bool isTrimmable(std::string_view s, std::size_t at, std::size_t& length) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    length = 1;
    return true;
  }
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                               "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                               "\u3000"};
  for (auto w : kWide) {
    if (s.substr(at, w.size()) == w) {
      length = w.size();
      return true;
    }
  }
  return false;
}

std::string trimmed(std::string_view s) {
  std::size_t begin = 0, length = 0;
  while (begin < s.size() && isTrimmable(s, begin, length)) begin += length;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one UTF-8 character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isTrimmable(s, start, length) || start + length != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

struct ChatStore::MainLink {
  std::mutex mutex;
  Scheduler* main;  // guarded by mutex; null once the store is gone
};

ChatStore::ChatStore(AgentHarness& harness, UserDefaults* defaults, Scheduler* main)
    : harness_(harness),
      defaults_(defaults ? *defaults : UserDefaults::standard()),
      main_(main ? *main : mainQueue()),
      alive_(std::make_shared<ChatStore*>(this)),
      link_(std::make_shared<MainLink>()) {
  link_->main = &main_;
  revealed = loadRevealed();
  std::weak_ptr<ChatStore*> weak = alive_;
  harness_.snapshot.publisher().receiveOn(main_).sink([weak](const agent::Snapshot& s) {
    if (auto self = weak.lock()) (*self)->apply(s);
  }).store(cancellables_);
  harness_.status.publisher().receiveOn(main_).sink([weak](const AgentHarness::Status& s) {
    if (auto self = weak.lock()) (*self)->applyStatus(s);
  }).store(cancellables_);
}

ChatStore::~ChatStore() {
  std::lock_guard lock(link_->mutex);
  link_->main = nullptr;
}

void ChatStore::apply(const agent::Snapshot& snapshot) {
  std::vector<ChatMessage> mapped;
  mapped.reserve(snapshot.messages.size());
  auto now = ChatMessage::Clock::now();
  for (const auto& m : snapshot.messages) mapped.emplace_back(m, now);
  messages = std::move(mapped);
  isBusy = snapshot.busy;
}

void ChatStore::applyStatus(const AgentHarness::Status& status) {
  if (status.kind == AgentHarness::Status::Kind::failed)
    problem = ui::localized(status.failure);
  else
    problem = std::nullopt;
}

void ChatStore::send(const std::string& rawText, const std::optional<InkGesture>& mark) {
  std::string text = trimmed(rawText);
  bool hasImage = mark && mark->image;
  if (text.empty() && !hasImage) return;
  // One pattern, so that a translation may put the verb where its language wants it.
  if (text.empty())
    text = ui::localized("Help me with what I %@ on my screen.", {pastParticiple(mark->shape)});
  std::shared_ptr<const MarkImage> image = mark ? mark->image : nullptr;
  std::optional<std::string> ocr = mark ? mark->text : std::nullopt;
  Future<void> turn = harness_.send(text, image, ocr);
  std::weak_ptr<ChatStore*> weak = alive_;
  // The turn may end after the store and its queue are gone: hop only while the store lives.
  turn.whenDone([weak, link = std::weak_ptr<MainLink>(link_)](const Future<void>& done) {
    if (!done.error()) return;
    auto l = link.lock();
    if (!l) return;
    std::lock_guard lock(l->mutex);
    if (!l->main) return;
    l->main->async([weak] {
      if (auto self = weak.lock()) (*self)->problem = ui::localized(kUnreachable);
    });
  });
}

void ChatStore::cancel() { harness_.cancel(); }

void ChatStore::sendStepTurn(int step, const char* kind, const std::string& rawText) {
  std::string text = trimmed(rawText);
  if (text.empty()) return;
  send("Step " + std::to_string(step) + " \u2014 " + kind + ": " + text);
}

void ChatStore::answerStep(int step, const std::string& text) { sendStepTurn(step, "answer", text); }
void ChatStore::askAboutStep(int step, const std::string& text) { sendStepTurn(step, "question", text); }

void ChatStore::reveal(int step, const std::string& cardID) {
  Revealed next = revealed.get();
  next[cardID].insert(step);
  revealed = next;
  saveRevealed(next);
}

ChatStore::Revealed ChatStore::loadRevealed() const {
  auto data = defaults_.data(kRevealedKey);
  if (!data) return {};
  auto parsed = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (!parsed.is_object()) return {};
  Revealed out;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it->is_array()) return {};
    std::set<int> steps;
    for (const auto& n : *it) {
      if (!n.is_number_integer()) return {};
      long long v = n.get<long long>();
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return {};
      steps.insert(static_cast<int>(v));
    }
    out[it.key()] = std::move(steps);
  }
  return out;
}

void ChatStore::saveRevealed(const Revealed& value) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [card, steps] : value) object[card] = std::vector<int>(steps.begin(), steps.end());
  std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  defaults_.setData(kRevealedKey, UserDefaults::Data(text.begin(), text.end()));
}

SolveProgress ChatStore::progress(const SolveCard& card) const {
  const int n = static_cast<int>(card.steps.size());
  SolveProgress result;
  result.done.assign(n, false);
  bool inside = false;
  for (const auto& message : messages.get()) {
    if (auto c = message.solveCard()) inside = c->id == card.id;
    if (!inside) continue;
    for (const auto& tool : message.tools) {
      if (tool.name != "check_step" || tool.isRunning || !tool.input) continue;
      if (!tool.input->step || !tool.input->correct) continue;
      long long s = *tool.input->step;
      if (s < 1 || s > n) continue;
      result.lastVerdict[static_cast<int>(s)] = *tool.input->correct;
      if (*tool.input->correct) result.done[s - 1] = true;
    }
  }
  if (auto it = revealed->find(card.id); it != revealed->end()) {
    for (int t : it->second) {
      if (t < 1 || t > n) continue;
      result.revealed.insert(t);
      result.done[t - 1] = true;
    }
  }
  if (isBusy.get()) {
    const auto& list = messages.get();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->role != ChatMessage::Role::user) continue;
      auto turn = SolveCardMessage::parse(it->text);
      if (turn && turn->kind == SolveCardMessage::Kind::answer) {
        int f = static_cast<int>(std::find(result.done.begin(), result.done.end(), false) - result.done.begin());
        if (turn->step == f + 1) result.checkingStep = turn->step;
      }
      break;
    }
  }
  return result;
}

}  // namespace kestro
