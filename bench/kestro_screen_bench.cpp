// The screen context: reading eight rendered lines in a 600 × 300 pixel crop (the first call
// loads the recogniser's models, later ones reuse it), grabbing 1000 × 600 points over ten
// windows under a private X server, and one step of the cursor companion.

#include <benchmark/benchmark.h>

#include <QFont>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdlib>

#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Screen/TextRecognition.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/XServer.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/ScreenGrab.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

namespace {

using namespace kestro;

std::shared_ptr<ScreenImage> eightLines() {
  ui::ensureApplication();
  QImage image(600, 300, QImage::Format_RGBA8888);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setPen(Qt::black);
  QFont font("DejaVu Sans");
  font.setPixelSize(20);
  p.setFont(font);
  const char* lines[] = {"Solve the equation for x", "Subtract three from both sides", "Divide both sides by two",
                         "Check the answer in the equation", "The area of a circle is pi r squared",
                         "A right angle has ninety degrees", "Add the fractions with a common base",
                         "Write the result in lowest terms"};
  for (int i = 0; i < 8; ++i) p.drawText(16, 30 + 35 * i, lines[i]);
  p.end();
  return std::make_shared<ScreenImage>(ui::PixelImage{
      600, 300, std::vector<std::uint8_t>(image.constBits(), image.constBits() + image.sizeInBytes())});
}

// Runs first in the process, so its one call loads the recogniser.
void BM_RecognizeFirstCall(benchmark::State& state) {
  auto image = eightLines();
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(recognizeText(*image));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_RecognizeFirstCall)->Iterations(1)->UseManualTime()->MeasureProcessCPUTime()->Unit(
    benchmark::kMillisecond);

void BM_RecognizeLaterCalls(benchmark::State& state) {
  auto image = eightLines();
  recognizeText(*image);
  for (auto _ : state) benchmark::DoNotOptimize(recognizeText(*image));
}
// The recogniser works on its own queue while this thread waits: counted by the clock (a count
// by this thread's processor time would see almost none and raise the iterations without end)
// and by the processor time of the whole process.
BENCHMARK(BM_RecognizeLaterCalls)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// One private X server with ten windows for the whole run: the benchmark body runs several
// times, and the grab keeps its connection to the first server it met.
struct GrabScene {
  testing::XServer server{{"1440x900x24", false}};
  Display* client = nullptr;
  GrabScene() {
    if (!server.running()) return;
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ui::screengrab::prepare();
    client = XOpenDisplay(server.display().c_str());
    if (!client) return;
    for (int i = 0; i < 10; ++i) {
      XSetWindowAttributes a;
      a.background_pixel = 0x101010ul * (i + 1);
      a.override_redirect = True;
      ::Window w = XCreateWindow(client, DefaultRootWindow(client), 40 * i, 30 * i, 700, 500, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
      XMapWindow(client, w);
    }
    XSync(client, False);
  }
  ~GrabScene() {
    if (client) XCloseDisplay(client);
  }
};

void BM_GrabOverTenWindows(benchmark::State& state) {
  static GrabScene scene;  // the server stops when the process ends
  if (!scene.client) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ui::screengrab::grab(100, 100, 1000, 600, 1000, 600));
}
// Part of the work is the X server's, in another process: counted by the clock.
BENCHMARK(BM_GrabOverTenWindows)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CompanionStep(benchmark::State& state) {
  VirtualScheduler main;
  ScopedMainQueue scope(main);
  auto defaults = UserDefaults::inMemory();
  CursorCompanion companion(defaults.get(), &main);
  for (auto _ : state) {
    main.advance(seconds(1.0 / 120));
    companion.tick();
  }
}
BENCHMARK(BM_CompanionStep);

}  // namespace

BENCHMARK_MAIN();
