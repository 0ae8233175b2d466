#include "CorvaneSTT/MiMoASR/MiMoASRPrompt.h"

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace {

constexpr int32_t kFiller = -100;

}  // namespace

std::optional<std::string> MiMoASRPrompt::normalizedLanguage(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const std::string l = kestro::lowercased(*language);
  if (l == "en" || l == "en-us" || l == "english") return std::string("en");
  if (l == "zh" || l == "zh-cn" || l == "chinese" || l == "mandarin") return std::string("zh");
  return std::nullopt;
}

tensor::Array MiMoASRPrompt::paddedCodes(const tensor::Array& codes) const {
  const int C = config.audioChannels, g = config.groupSize;
  if (codes.ndim() != 2 || codes.shape(0) != C || codes.shape(1) < 1)
    throw STTError::invalidInput("MiMo ASR needs audio codes of " + std::to_string(C) +
                                 " channels and at least one frame");
  const int frames = codes.shape(1);
  const tensor::Array c = tensor::astype(codes, tensor::Dtype::Int32);
  if (frames % g == 0) return c;
  const int extra = g - frames % g;
  const tensor::Array last = tensor::slice(c, {0, frames - 1}, {C, frames});
  return tensor::concatenate({c, tensor::broadcast_to(last, {C, extra})}, 1);
}

tensor::Array MiMoASRPrompt::textSegment(const std::vector<int>& ids) const {
  const int C = config.audioChannels, g = config.groupSize;
  const int n = static_cast<int>(ids.size());
  const std::size_t width = static_cast<std::size_t>(n) * static_cast<std::size_t>(g);
  std::vector<int32_t> rows(static_cast<std::size_t>(1 + C) * width, kFiller);
  for (int k = 0; k < n; ++k) rows[static_cast<std::size_t>(k) * static_cast<std::size_t>(g)] = ids[k];
  for (int i = 0; i < C; ++i)
    std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>((1 + i) * width), width,
                static_cast<int32_t>(config.speechEmptyIds[static_cast<std::size_t>(i)]));
  return tensor::Array(rows, {1 + C, n * g});
}

tensor::Array MiMoASRPrompt::inputIds(const tensor::Array& codes,
                                      const std::optional<std::string>& language) const {
  const int C = config.audioChannels, g = config.groupSize;
  const tensor::Array padded = paddedCodes(codes);
  const int frames = padded.shape(1);
  const int F = frames / g;

  std::vector<int> audioIds{config.startOfSpeechId};
  audioIds.insert(audioIds.end(), static_cast<std::size_t>(F), config.emptyId);
  audioIds.push_back(config.endOfSpeechId);
  const tensor::Array frame = textSegment(audioIds);
  const int width = frame.shape(1);
  const tensor::Array audio = tensor::concatenate(
      {tensor::slice(frame, {0, 0}, {1, width}),
       tensor::concatenate({tensor::slice(frame, {1, 0}, {1 + C, g}), padded,
                            tensor::slice(frame, {1, g + frames}, {1 + C, width})},
                           1)},
      0);

  const bool english = language == std::string("en");
  const std::string instruction =
      english ? "Please transcribe this audio file" : "将音频内容转换成文字格式";
  std::string suffix = " thinking\n\n response\n<chinese>";
  if (language == std::string("en")) suffix = "<think>\n\n</think>\n<english>";
  if (language == std::string("zh")) suffix = "<think>\n\n</think>\n<chinese>";

  const auto segment = [&](const std::string& text) { return textSegment(tokenizer->encode(text)); };
  return tensor::concatenate({segment("<|im_start|>user\n"), audio, segment(instruction),
                              segment("<|im_end|>\n"), segment("<|im_start|>assistant\n"),
                              segment(suffix)},
                             1);
}

}  // namespace corvane
