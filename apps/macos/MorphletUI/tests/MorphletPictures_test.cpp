// Pictures for a person to look at, written to the build folder: a contact sheet of seeds by
// expressions for each backdrop, and the mascot at a few moments of its motion.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "MorphletCore/MorphletGenerator.h"
#include "MorphletUI/MorphletDrawing.h"
#include "MorphletUI/MorphletViewState.h"
#include "Platform/UI/Canvas.h"
#include "Platform/UI/Host.h"

namespace morphlet {
namespace {

using kestro::ui::GraphicsContext;

std::string output(const std::string& name) {
  return std::string(KESTRO_TEST_BINARY_DIR) + "/" + name;
}

void drawAt(QPainter& p, double x, double y, double side, const MorphletViewState::Frame& f,
            const std::optional<MorphletBackdrop>& backdrop) {
  p.save();
  p.translate(x, y);
  GraphicsContext g(p);
  drawAvatar(g, {side, side}, f.layout, f.body, f.eyes, f.palette, backdrop);
  p.restore();
}

int opaque(const QImage& img, int x0, int y0, int side) {
  int n = 0;
  for (int y = y0; y < y0 + side; ++y)
    for (int x = x0; x < x0 + side; ++x) n += qAlpha(img.pixel(x, y)) > 128;
  return n;
}

TEST(MorphletPictures, ContactSheets) {
  kestro::ui::ensureApplication();
  constexpr int kSide = 96, kSeeds = 24;
  const auto& expressions = allExpressions();
  std::vector<std::vector<MorphletModel>> models(kSeeds);
  for (int s = 0; s < kSeeds; ++s)
    for (MorphletExpression e : expressions)
      models[std::size_t(s)].push_back(MorphletGenerator::generate(MorphletConfiguration(
          "student-" + std::to_string(s * 7919), std::nullopt, std::nullopt, kSide, false,
          MorphletAnimation::none, e, {}, true, true, std::nullopt, std::nullopt)));
  const std::vector<std::optional<MorphletBackdropShape>> backdrops = {
      std::nullopt, MorphletBackdropShape::square, MorphletBackdropShape::circle,
      MorphletBackdropShape::squircle};
  for (const auto& shape : backdrops) {
    QImage sheet(kSide * int(expressions.size()), kSide * kSeeds, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(QColor(40, 40, 46));
    QPainter p(&sheet);
    p.setRenderHint(QPainter::Antialiasing);
    for (int s = 0; s < kSeeds; ++s) {
      for (std::size_t e = 0; e < expressions.size(); ++e) {
        const MorphletModel& m = models[std::size_t(s)][e];
        std::optional<MorphletBackdrop> backdrop;
        if (shape) backdrop = MorphletBackdrop{*shape, MorphletGenerator::backdropPath(*shape), m.palette.background};
        MorphletViewState state;
        drawAt(p, double(e) * kSide, double(s) * kSide, kSide, state.frame({&m, true, false}, 0, false), backdrop);
      }
    }
    p.end();
    const std::string name = std::string("morphlet_sheet_") + (shape ? std::string(rawValue(*shape)) : "none") + ".png";
    ASSERT_TRUE(sheet.save(QString::fromStdString(output(name)), "PNG")) << name;
  }
}

TEST(MorphletPictures, MascotFrames) {
  kestro::ui::ensureApplication();
  const MorphletModel m = MorphletGenerator::generate(MorphletConfiguration(
      "tutor", 232, std::nullopt, 20, false, MorphletAnimation::always, std::nullopt, {}, true,
      true, std::nullopt, std::nullopt));
  const auto& mp = m.motion;
  // Times in seconds from the motion timings: the breath at its fullest, the eyes shut, a glance
  // held on its first look, and a quiet moment.
  const double fullBreath = (2800 + double(mp.breathingPhaseMilliseconds)) / 1000;
  const double shut = (double(mp.blinkPhaseMilliseconds) + 0.986 * double(mp.blinkDurationMilliseconds)) / 1000 +
                      double(mp.blinkDurationMilliseconds) / 1000;
  const double glance = (double(mp.saccadePhaseMilliseconds) + 0.25 * double(mp.saccadeDurationMilliseconds)) / 1000 +
                        double(mp.saccadeDurationMilliseconds) / 1000;
  const double times[] = {0.05, fullBreath, shut, glance};
  constexpr int kScale = 8, kSide = 20 * kScale;
  QImage strip(kSide * 4, kSide, QImage::Format_ARGB32_Premultiplied);
  strip.fill(QColor(20, 20, 24));
  QPainter p(&strip);
  p.setRenderHint(QPainter::Antialiasing);
  MorphletViewState state;
  const MorphletViewState::Context c{&m, false, true};
  for (int i = 0; i < 4; ++i) drawAt(p, i * kSide, 0, kSide, state.frame(c, times[i], true), m.backdrop);
  p.end();
  ASSERT_TRUE(strip.save(QString::fromStdString(output("morphlet_mascot_frames.png")), "PNG"));
  // The shut eyes cover far fewer pixels than the open ones.
  // Dark pixels in the middle of each frame, where only the eyes are dark.
  auto eyeInk = [&](int frame) {
    int n = 0;
    for (int y = kSide / 4; y < 3 * kSide / 4; ++y)
      for (int x = frame * kSide + kSide / 4; x < frame * kSide + 3 * kSide / 4; ++x)
        n += qRed(strip.pixel(x, y)) < 80;
    return n;
  };
  EXPECT_LT(eyeInk(2), eyeInk(0) / 3);
  EXPECT_GT(opaque(strip, kSide, 0, kSide), kSide * kSide / 4);
}

}  // namespace
}  // namespace morphlet
