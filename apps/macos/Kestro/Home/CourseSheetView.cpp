#include "Kestro/Home/CourseSheetView.h"

#include <memory>

#include "Kestro/Chat/MarkdownBlocks.h"
#include "Kestro/Chat/MarkdownView.h"
#include "Kestro/Home/CourseCard.h"
#include "Kestro/Home/HomeViewNames.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Palette.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

namespace {

struct LoadState {
  enum class Kind { loading, loaded, missing };
  Kind kind = Kind::loading;
  std::optional<StudyGuide> guide;  // when loaded
  bool operator==(const LoadState&) const = default;
};

// The running watch of the sheet's row; stopping it cancels the iteration and drops the stream,
// and with it the database subscription.
struct SheetWatch {
  TaskHandle<void> task;
  std::shared_ptr<AsyncStream<std::optional<StudyGuide>>> stream;
  std::shared_ptr<bool> live;
  void stop() {
    if (live) *live = false;
    task.cancel();
    if (stream) stream->cancel();
    stream.reset();
  }
  ~SheetWatch() { stop(); }
};

const Logger& sheetLog() {
  static const Logger log{"courses"};
  return log;
}

double toReference(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count() - 978307200.0;
}

View notice(const std::string& icon, const std::string& title, const std::string& message) {
  return ui::vstack({ui::symbol(icon).font(Font::system(18)).foregroundStyle(Palette::periwinkle),
                     ui::text(title).font(Font::system(13, FontWeight::Semibold)).id("noticeTitle"),
                     ui::text(message)
                         .font(Font::system(12))
                         .foregroundStyle(Palette::mutedWhite)
                         .fixedSize(false, true)
                         .id("noticeMessage")},
                    ui::HAlign::Leading, 6)
      .id("notice-" + icon);
}

View missingNotice() {
  return notice("arrow.triangle.2.circlepath", ui::localized("This course isn't on this Mac yet"),
                ui::localized("It appears here as soon as it has synced."));
}

View content(const LoadState& state) {
  switch (state.kind) {
    case LoadState::Kind::loading:
      return ui::hstack({ui::progressSpinner(12),
                         ui::text(ui::localized("Loading the cheat sheet…")).foregroundStyle(Palette::mutedWhite)},
                        ui::VAlign::Center, 8)
          .font(Font::system(12))
          .id("sheetLoading");
    case LoadState::Kind::missing:
      return missingNotice();
    case LoadState::Kind::loaded:
      break;
  }
  const StudyGuide& guide = *state.guide;
  // A written sheet wins over whatever its status says.
  if (guide.studyGuide && !guide.studyGuide->empty())
    return MarkdownView{MarkdownBlock::parse(*guide.studyGuide)}.body().id("cheatSheet");
  switch (guide.studyGuideStatus) {
    case StudyGuide::Status::running:
      return notice("pencil.and.scribble", ui::localized("Your cheat sheet is being written"),
                    ui::localized("Kestro is writing a section for each skill. It appears here as soon as "
                                  "it's done."));
    case StudyGuide::Status::failed:
      return notice("exclamationmark.triangle", ui::localized("The cheat sheet couldn't be written"),
                    ui::localized("You can generate it again from the course in the Kestro app."));
    default:
      return notice("doc.text", ui::localized("No cheat sheet yet"),
                    ui::localized("It's written once the course outline is ready."));
  }
}

}  // namespace

std::string courseSheetSubtitle(const std::optional<std::chrono::system_clock::time_point>& updatedAt,
                                std::chrono::system_clock::time_point now) {
  if (!updatedAt) return ui::localized("Cheat sheet");
  return ui::localized("Cheat sheet · updated %@",
                       {ui::formatRelativeDate(toReference(*updatedAt), toReference(now))});
}

View CourseSheetView(const Course& course) {
  return ui::component("CourseSheetView", [course](ui::Scope& s) {
    auto vm = s.observedObject<NotchViewModel>();
    auto settings = s.observedObject<AppSettings>();
    auto courses = s.observedObject<CourseStore>();
    auto state = s.state<LoadState>(LoadState{});
    auto watch = s.state<std::shared_ptr<SheetWatch>>(
        std::function<std::shared_ptr<SheetWatch>()>([] { return std::make_shared<SheetWatch>(); }));
    std::shared_ptr<SheetWatch> box = *watch;
    std::weak_ptr<CourseStore> weakCourses = courses;
    std::string id = course.id;

    auto load = [box, state, weakCourses, id](std::shared_ptr<bool> cancelled) {
      box->stop();
      state.set(LoadState{});
      auto store = weakCourses.lock();
      if (!store) return;
      auto stream = std::make_shared<AsyncStream<std::optional<StudyGuide>>>(store->watchStudyGuide(id));
      auto live = std::make_shared<bool>(true);
      box->stream = stream;
      box->live = live;
      box->task = runTask(mainQueue(), [stream, state, live, cancelled]() -> Async<void> {
        auto running = [&] { return *live && !*cancelled; };
        bool delivered = false;
        std::string failure;
        try {
          while (auto guide = co_await stream->next()) {
            if (!running()) co_return;
            delivered = true;
            state.set(*guide ? LoadState{LoadState::Kind::loaded, **guide}
                             : LoadState{LoadState::Kind::missing, std::nullopt});
          }
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown error";
        }
        if (!running()) co_return;
        if (!failure.empty()) sheetLog().error("Couldn't watch the cheat sheet: {}", Public(failure));
        // A watch that ends without a row (or with an error) leaves nothing to wait for.
        if (!failure.empty() || !delivered) state.set(LoadState{LoadState::Kind::missing, std::nullopt});
      });
    };

    std::weak_ptr<NotchViewModel> weakVM = vm;
    auto close = [weakVM] {
      if (auto m = weakVM.lock())
        ui::withAnimation(ui::Animation::spring(0.42, 0.82, 0), [&] { m->openCourse = std::nullopt; });
    };
    View closeButton = ui::button(ui::symbol("xmark")
                                      .font(Font::system(10, FontWeight::Bold))
                                      .frame(24, 24)
                                      .background(ui::fill(ui::Shape::circle(), Palette::chipFill))
                                      .contentShape(ui::Shape::circle())
                                      .foregroundStyle(ui::Color::white(1, 0.75)),
                                  close)
                           .buttonStyle(ui::plainButtonStyleLabel)
                           .help(ui::localized("Back"))
                           .keyboardShortcut({"escape"})
                           .id("closeSheet");
    double band = std::max(30.0, vm->notchSize->height);
    View header = ui::hstack({ui::spacer(), closeButton})
                      .frame(std::nullopt, band)
                      .paddingHorizontal(8)
                      .background(ui::color(ui::Color::black()))
                      .id("sheetHeader");

    const LoadState& now = *state;
    auto updatedAt = now.kind == LoadState::Kind::loaded ? now.guide->updatedAt : std::nullopt;
    View column = ui::vstack({ui::text(CourseCard::title(course))
                                  .font(Font::system(13, FontWeight::Semibold))
                                  .id("sheetTitle"),
                              ui::text(courseSheetSubtitle(updatedAt, std::chrono::system_clock::now()))
                                  .font(Font::system(11))
                                  .foregroundStyle(ui::Color::white(1, 0.45))
                                  .paddingTop(2)
                                  .id("sheetSubtitle"),
                              content(now).paddingTop(14)},
                             ui::HAlign::Leading, 0)
                      .padding(ui::EdgeInsets{26, 18, 16, 18})
                      .frame(View::Flex{.maxWidth = ui::kInfinity, .alignment = Alignment::leading()});
    View scroll = ui::scrollView(column)
                      .overlay(HeaderFade{}, Alignment::top())
                      .id("sheetScroll-" + course.id);
    View hint = ui::text(ui::localized("Hold %@ to ask about this course",
                                       {settings->pushToTalkChord->sentenceName()}))
                    .font(Font::system(10.5))
                    .foregroundStyle(ui::Color::white(1, 0.4))
                    .frame(std::nullopt, 30)
                    .id("sheetHint");
    return ui::vstack({header, scroll,
                       ui::color(ui::Color::white(1, 0.06)).frame(std::nullopt, 1), hint},
                      ui::HAlign::Center, 0)
        .background(ui::color(ui::Color::white(0.09)))
        .task(course.id, load)
        .onDisappear([box] { box->stop(); })
        .id("CourseSheetView");
  });
}

}  // namespace kestro
