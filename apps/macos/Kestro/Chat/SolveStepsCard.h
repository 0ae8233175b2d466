#pragma once

// The guided-solution card in a tutor message: the problem, a progress bar, the steps with the
// one open step in which the student answers, and a banner once every step is done. Progress is
// recomputed from the chat store on every draw.

#include <string>

#include "Kestro/Chat/ChatMessage.h"
#include "Platform/UI/View.h"

namespace kestro {

// Needs the ChatStore in the view environment.
struct SolveStepsCard {
  SolveCard card;
  ui::View body() const;
};

// What a step shows, from the progress.
enum class StepState { done, current, pending };

// Index of the first step not done (the number of steps when all are).
int firstOpenIndex(const SolveProgress& progress);
StepState stepState(const SolveProgress& progress, int number);
// At least one step, all done.
bool isSolved(const SolveCard& card, const SolveProgress& progress);
// A draft may go out: it is not blank and the tutor is idle.
bool canSubmitStep(const std::string& draft, bool busy);
// The open step's last verdict was wrong and no new answer to it is being checked.
bool showsWrongVerdict(const SolveProgress& progress, int number);

}  // namespace kestro
