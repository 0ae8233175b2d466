#include "Platform/Vision/TextRecognizer.h"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>

#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Dispatch.h"

namespace kestro::vision {
namespace {

struct Recognizer {
  tesseract::TessBaseAPI api;
  std::string languages;
  bool ready = false;

  Recognizer() {
    followLoad();
    // Load every wanted language installed beside English, in one initialisation.
    std::optional<std::filesystem::path> data = dataFolder();
    languages = "eng";
    for (const char* l : {"fra", "deu", "spa", "ita", "por"})
      if (data && std::filesystem::exists(*data / (std::string(l) + ".traineddata"))) languages += std::string("+") + l;
    if (api.Init(data ? data->c_str() : nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) return;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    ready = true;
  }

  // Tesseract asks OpenMP for a fixed team in every layer; on a busy machine the spinning teams
  // made one read take minutes. Dynamic teams shrink to the idle cores. Set on this queue's
  // thread, which starts every region; a Tesseract built without OpenMP has nothing to set.
  static void followLoad() {
    using SetDynamic = void (*)(int);
    if (auto set = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"))) set(1);
  }

  // Where Debian's packages put the models (or TESSDATA_PREFIX), the folder holding eng.
  static std::optional<std::filesystem::path> dataFolder() {
    std::vector<std::filesystem::path> candidates;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX")) candidates.emplace_back(prefix);
    candidates.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
    candidates.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
    for (const auto& c : candidates)
      if (std::filesystem::exists(c / "eng.traineddata")) return c;
    return std::nullopt;
  }

  Recognition read(int width, int height, const std::vector<std::uint8_t>& rgba) {
    Recognition out;
    if (!ready) {
      out.error = "The text recogniser could not load its language data.";
      return out;
    }
    if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * height * 4) return out;
    api.SetImage(rgba.data(), width, height, 4, width * 4);
    if (api.Recognize(nullptr) != 0) {
      out.error = "Text recognition failed.";
      api.Clear();
      return out;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        int l = 0, t = 0, r = 0, b = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        std::string line = text ? text.get() : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        TextObservation o;
        o.boundingBox = ui::Rect(double(l) / width, 1 - double(b) / height, double(r - l) / width,
                                 double(b - t) / height);
        o.topCandidates.push_back(std::move(line));
        out.observations.push_back(std::move(o));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return out;
  }
};

SerialQueue& queue() {
  static SerialQueue* q = new SerialQueue("com.kestro.mac.text-recognition");
  return *q;
}

// Touched only on the queue.
Recognizer& recognizer() {
  static Recognizer* r = new Recognizer;
  return *r;
}

template <class T>
T onQueue(std::function<T()> body) {
  Promise<T> promise;
  queue().async([promise, body = std::move(body)] { promise.setValue(body()); });
  return promise.future().get();
}

}  // namespace

Recognition recognizeTextLines(int width, int height, const std::vector<std::uint8_t>& rgba) {
  return onQueue<Recognition>([&] { return recognizer().read(width, height, rgba); });
}

std::string recognitionLanguages() {
  return onQueue<std::string>([] { return recognizer().languages; });
}

}  // namespace kestro::vision
