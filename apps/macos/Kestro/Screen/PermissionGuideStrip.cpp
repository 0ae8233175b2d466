#include "Kestro/Screen/PermissionGuideStrip.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Kestro/Screen/PermissionGuide.h"
#include "Kestro/Shell/AppLanguage.h"
#include "Kestro/Shell/Styles.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Scope.h"

namespace kestro {

using ui::View;

void DragSourceView::mouseDragged(ui::Point location) {
  if (!mouseDownLocation) return;
  if (std::hypot(location.x - mouseDownLocation->x, location.y - mouseDownLocation->y) <= 3) return;
  mouseDownLocation.reset();  // one drag per press
  sessionEnded(ui::dragFileOut(draggedFile()));
}

unsigned DragSourceView::operationMask(bool outsideApplication) {
  return outsideApplication ? unsigned(ui::DragOperation::copy) | unsigned(ui::DragOperation::link) : 0;
}

std::string DragSourceView::draggedFile() {
  namespace fs = std::filesystem;
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = data && *data ? fs::path(data) : fs::path(home ? home : "") / ".local/share";
  fs::path entry = base / "applications" / "com.kestro.mac.desktop";
  std::error_code ec;
  if (fs::exists(entry, ec)) return entry.string();
  return fs::read_symlink("/proc/self/exe", ec).string();
}

View DragSource(PermissionGuide* guide) {
  return ui::component("DragSource", [guide](ui::Scope& scope) {
    auto source = scope.state<std::shared_ptr<DragSourceView>>(std::function<std::shared_ptr<DragSourceView>()>([guide] {
      auto view = std::make_shared<DragSourceView>();
      view->onEnded = [guide](bool accepted) { guide->dragEnded(accepted); };
      return view;
    }));
    auto hovering = scope.state(false);
    auto pressed = scope.state(false);
    std::shared_ptr<DragSourceView> view = *source;
    return ui::appIcon()
        .padding(*hovering ? 0 : 3)
        .frame(56, 56)
        .contentShape(ui::Shape::rectangle())
        .cursor(ui::CursorShape::openHand)
        .onHover([view, hovering](bool inside) {
          view->isHovering = inside;
          hovering.set(inside);
        })
        .onDrag(
            [view, pressed](const ui::DragValue& v) {
              if (!*pressed) {
                pressed.set(true);
                view->mouseDown(v.startLocation);
              }
              view->mouseDragged(v.location);
            },
            [pressed](const ui::DragValue&) { pressed.set(false); })
        .id("dragSource");
  });
}

View PulsingArrow() {
  return ui::component("PulsingArrow", [](ui::Scope& scope) {
    auto up = scope.state(false);
    ui::Animation bob = ui::Animation::easeInOut(0.6);
    return ui::timeline([up, bob](double t) {
             // Eases up for 0.6 s and back down, for ever, from the moment it appears.
             double phase = *up ? std::fmod(t, 1.2) : 0;
             double p = phase < 0.6 ? bob.progress(phase) : 1 - bob.progress(phase - 0.6);
             return ui::symbol("arrow.up")
                 .font(ui::Font::system(11, ui::FontWeight::Heavy))
                 .foregroundStyle(ui::Color::rgb8(145, 159, 255))
                 .offset(0, -5 * p)
                 .opacity(0.55 + 0.45 * p);
           })
        .onAppear([up] { up.set(true); })
        .id("pulsingArrow");
  });
}

namespace {

View instructions(const std::string& title, const std::string& line) {
  return ui::vstack({ui::text(ui::localized(title)).font(ui::Font::system(13, ui::FontWeight::Semibold)),
                     ui::text(ui::localized(line))
                         .font(ui::Font::system(11))
                         .foregroundStyle(ui::Color::white(1, 0.6))
                         .fixedSize(false, true)},
                    ui::HAlign::Leading, 3)
      .layoutPriority(1);
}

}  // namespace

View PermissionGuideStrip(PermissionGuide* guide) {
  return ui::component("PermissionGuideStrip", [guide](ui::Scope& scope) {
    scope.observe(guide, [guide](std::function<void()> changed) -> std::function<void()> {
      auto token = std::make_shared<AnyCancellable>(guide->objectWillChange().sink([changed](const auto&) { changed(); }));
      return [token] { token->cancel(); };
    });
    PermissionGuide::Step step = guide->step.get();
    View leading;
    if (step == PermissionGuide::Step::granted) {
      leading = ui::hstack(
          {ui::symbol("checkmark.circle.fill")
               .font(ui::Font::system(28))
               .foregroundStyle(ui::Color::rgb8(74, 222, 128))
               .frame(56, std::nullopt),
           ui::vstack({ui::text(ui::localized("Screen Recording is on"))
                           .font(ui::Font::system(13, ui::FontWeight::Semibold)),
                       ui::button(ui::text(ui::localized("Quit & Reopen Kestro")), [] { relaunch(); })
                           .buttonStyle(ChipButtonStyle{ui::EdgeInsets{4, 10, 4, 10}})
                           .id("relaunch")},
                      ui::HAlign::Leading, 6)
               .layoutPriority(1)},
          ui::VAlign::Center, 14)
                    .layoutPriority(1);
    } else {
      bool drag = step == PermissionGuide::Step::drag;
      View well = DragSource(guide);
      if (drag) well = well.overlay(PulsingArrow().offset(0, -14), ui::Alignment::top());
      leading = ui::hstack({well, drag ? instructions("Drag Kestro into the list above",
                                                      "Already listed? Just turn on its switch. Then Kestro can see what you circle.")
                                       : instructions("Now switch Kestro on", "Turn on the switch next to Kestro in the list.")},
                           ui::VAlign::Center, 14)
                    .layoutPriority(1);
    }
    View close = ui::button(ui::symbol("xmark")
                                .font(ui::Font::system(9, ui::FontWeight::Bold))
                                .frame(20, 20)
                                .background(ui::fill(ui::Shape::circle(), ui::Color::white(1, 0.1)))
                                .foregroundStyle(ui::Color::white(1, 0.7)),
                            [guide] { guide->stop(); })
                     .buttonStyle(ui::plainButtonStyleLabel)
                     .id("closeGuide")
                     .frame(ui::View::Flex{{}, {}, {}, {}, {}, ui::kInfinity, ui::Alignment::top()});
    return ui::hstack({leading, ui::spacer(0), close}, ui::VAlign::Center, 14)
        .foregroundStyle(ui::Color::white())
        .padding(ui::EdgeInsets{14, 18, 14, 18})
        .maxFrame()
        .background(ui::fill(ui::Shape::roundedRectangle(18), ui::Color::white(0.1))
                        .overlay(ui::strokeBorder(ui::Shape::roundedRectangle(18), ui::Color::white(1, 0.1), 1)))
        .opacity(guide->stripAlpha.get())
        .animation(ui::Animation::spring(0.35, 0.8, 0), step)
        .id("PermissionGuideStrip");
  });
}

}  // namespace kestro
