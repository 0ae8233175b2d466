#include "Kestro/HomeView.h"

#include "Kestro/AppSettings.h"
#include "Kestro/AuthStore.h"
#include "Kestro/CourseStore.h"
#include "Kestro/Palette.h"
#include "Kestro/VoiceCapture.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

namespace {
std::optional<std::string> homeVoiceProblem(const VoiceCapture::State& state) {
  if (state.kind == VoiceCapture::State::Kind::failed) return state.text;
  if (state.kind == VoiceCapture::State::Kind::denied)
    return ui::localized("Allow Kestro to use the microphone to ask by voice.");
  return std::nullopt;
}

}  // namespace

View HomeView() {
  return ui::component("HomeView", [](ui::Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    auto auth = s.observedObject<AuthStore>();
    auto voice = s.observedObject<VoiceCapture>();
    auto courses = s.observedObject<CourseStore>();

    const auto& user = auth->state->user;
    std::string greeting = user && !user->name.empty()
                               ? ui::localized("Hi %@", {user->firstName()})
                               : ui::localized("Hi there");
    std::optional<Course> course = courses->selectedCourse();
    std::string studying =
        course ? ui::localized("Studying %@", {course->name}) : ui::localized("No courses yet");
    std::vector<View> rows = {
        ui::text(greeting).font(ui::Font::system(17, ui::FontWeight::Semibold)).id("greeting"),
        ui::text(studying).foregroundStyle(Palette::mutedWhite).id("course"),
    };
    if (settings->pushToTalkEnabled.get())
      rows.push_back(ui::text(ui::localized("Hold %@ and speak to ask.",
                                            {settings->pushToTalkChord->sentenceName()}))
                         .font(ui::Font::system(12))
                         .foregroundStyle(Palette::mutedWhite));
    if (auto problem = homeVoiceProblem(voice->state.get()))
      rows.push_back(ui::text(*problem)
                         .font(ui::Font::system(12, ui::FontWeight::Medium))
                         .foregroundStyle(ui::Color::rgb8(250, 204, 21))
                         .id("voiceProblem"));
    return ui::vstack(rows, ui::HAlign::Leading, 6)
        .padding(ui::EdgeInsets{16, 22, 16, 22})
        .maxFrame(ui::Alignment::topLeading())
        .id("HomeView");
  });
}

}  // namespace kestro
