#include "Kestro/Settings/SettingsView.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Settings/SettingsPaneSupport.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/Palette.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Controls.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/Workspace.h"

namespace kestro {

// The panes share the settings_detail helpers and its short names of the UI types.
using namespace settings_detail;

std::string captureSummary(int width, int height, std::chrono::nanoseconds duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return std::to_string(width) + "×" + std::to_string(height) + " px · OCR " + std::to_string(ms) +
         " ms";
}

std::string hoverDelayLabel(double seconds) {
  // A value read back from the defaults may be out of range: shown as the slider shows it.
  double shown = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1.0) : 0.0;
  return ui::formatNumber(shown, 2, 2) + " s";
}

namespace {

View captureHeader(std::chrono::system_clock::time_point at, const std::string& title) {
  // The formatter counts seconds from 2001-01-01 UTC.
  constexpr double kReferenceDate = 978307200;
  double since = std::chrono::duration<double>(at.time_since_epoch()).count() - kReferenceDate;
  return ui::hstack({ui::text(ui::formatTimeWithSeconds(since)), ui::spacer(), ui::text(title)})
      .font(Font::system(11).monospacedDigit())
      .foregroundStyle(Palette::mutedWhite)
      .id("captureHeader");
}

View LastCaptureCard(std::shared_ptr<LastScreenCapture> last) {
  return ui::component("LastCaptureCard", [last](Scope& s) {
    s.observe(last);
    const auto& capture = last->capture.get();
    View content = ui::empty();
    if (!capture) {
      content = ui::text(localized("Circle something on screen while holding push to talk."))
                    .font(Font::system(11.5))
                    .foregroundStyle(Palette::mutedWhite);
    } else if (const auto& result = capture->result;
               result.kind == LastScreenCapture::Capture::Result::Kind::failed) {
      content = ui::vstack({captureHeader(capture->at, "Not captured"),
                            ui::text(result.message)
                                .font(Font::system(11.5))
                                .foregroundStyle(Color::rgb8(255, 59, 48).opacity(0.85))
                                .textSelection(true)
                                .id("captureFailure")},
                           HAlign::Leading, 6);
    } else {
      const auto& shot = capture->result;
      auto pixels = shot.image ? shot.image->pixels() : nullptr;
      int w = pixels ? pixels->width : 0, h = pixels ? pixels->height : 0;
      Shape corner = Shape::roundedRectangle(8);
      View picture = ui::image(pixels)
                         .frame(View::Flex{{}, {}, std::max(1.0, w / 2.0), {}, {}, std::min(220.0, h / 2.0)})
                         .clipShape(corner)
                         .overlay(ui::strokeBorder(corner, Color::white(1, 0.08), 1))
                         .id("captureImage");
      std::vector<View> ocr = {ui::text("OCR").font(Font::system(11, FontWeight::Medium)).foregroundStyle(Palette::mutedWhite),
                               ui::spacer()};
      if (shot.text) {
        std::string copied = *shot.text;
        ocr.push_back(ui::button(ui::text(localized("Copy")), [copied] { ui::copyToPasteboard(copied); })
                          .buttonStyle(ChipButtonStyle{{3, 8, 3, 8}})
                          .id("captureCopy"));
      }
      View recognised = fillWidth(ui::text(shot.text.value_or("No text found"))
                                      .font([] {
                                        Font f = Font::system(11.5);
                                        f.monospaced = true;
                                        return f;
                                      }())
                                      .foregroundStyle(shot.text ? Color::white() : Palette::mutedWhite)
                                      .textSelection(true)
                                      .id("captureText"));
      ui::ScrollOptions scroll;
      scroll.showsIndicators = true;
      content = ui::vstack({captureHeader(capture->at, captureSummary(w, h, std::chrono::nanoseconds(std::int64_t(shot.duration * 1e9)))), picture,
                            ui::hstack(std::move(ocr)),
                            ui::scrollView(recognised, scroll)
                                .frame(View::Flex{{}, {}, ui::kInfinity, {}, {}, 160})},
                           HAlign::Leading, 10);
    }
    return fillWidth(content).padding(14).id("lastCaptureCard");
  });
}

}  // namespace

View DevPane() {
  return ui::component("DevPane", [](Scope& s) {
    auto settings = s.observedObject<AppSettings>();
    if (!settings) return ui::empty();
    std::vector<ui::MenuEntry> idle = {
        ui::MenuEntry::item(localized("5 s"), 5.0),   ui::MenuEntry::item(localized("10 s"), 10.0),
        ui::MenuEntry::item(localized("20 s"), 20.0), ui::MenuEntry::item(localized("30 s"), 30.0),
        ui::MenuEntry::item(localized("1 min"), 60.0), ui::MenuEntry::divider(),
        ui::MenuEntry::item(localized("Never"), 0.0)};
    View hover = ui::hstack({ui::slider(bind(settings, &AppSettings::hoverDelay), 0, 1, 0.05,
                                        Palette::periwinkle)
                                 .frame(120, std::nullopt)
                                 .id("hoverDelaySlider"),
                             ui::text(hoverDelayLabel(settings->hoverDelay.get()))
                                 .font(Font::system(11.5).monospacedDigit())
                                 .foregroundStyle(Palette::mutedWhite)
                                 .frame(40, std::nullopt, Alignment::trailing())
                                 .id("hoverDelayValue")},
                            VAlign::Center, 8);
    // A shared instance that lives for the process; the card observes it without owning it.
    std::shared_ptr<LastScreenCapture> last(&LastScreenCapture::shared(), [](LastScreenCapture*) {});
    return paneBody(
        {SectionLabel(localized("NOTCH")),
         SettingsCard({SettingsRow(localized("Open on hover after"),
                                   localized("How long the pointer rests on the notch."), hover),
                       CardDivider(),
                       SettingsRow(localized("Close when idle after"),
                                   localized("Without the pointer on it, typing or an answer coming in."),
                                   ui::menuPicker(bind(settings, &AppSettings::idleCloseDelay), idle)
                                       .fixedSize()
                                       .id("idleClosePicker"))}),
         SectionLabel(localized("LAST CAPTURE")), LastCaptureCard(last)});
  });
}

}  // namespace kestro
