// The prompt grid of one generation and the reusable voice-clone prompt.

#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

std::string omniVoiceTrim(const std::string& s) {
  const auto space = [](unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  std::size_t a = 0, b = s.size();
  while (a < b && space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && space(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

Array omniVoiceTokenRows(const kestro::PretrainedTokenizer& tokenizer, const std::string& text, int rows) {
  const std::vector<int> ids = tokenizer.encode(text, kestro::AddSpecialTokens::no);
  std::vector<std::int32_t> values(ids.begin(), ids.end());
  const int n = static_cast<int>(values.size());
  const Array row(values, {1, 1, n});
  return tensor::broadcast_to(row, {1, rows, n});
}

}  // namespace

OmniVoiceVoicePrompt::OmniVoiceVoicePrompt(const Array& c, std::string t)
    : codes(tensor::astype(c, Dtype::Int32)), transcript(std::move(t)) {
  tensor::eval(codes);
}

OmniVoiceVoicePrompt OmniVoiceModel::encodeVoicePrompt(const Array& refAudio, const std::string& transcript) {
  if (!audioTokenizer) throw AudioGenerationError::modelNotInitialized("Audio tokenizer not loaded");
  return OmniVoiceVoicePrompt(audioTokenizer->encode(refAudio), transcript);
}

OmniVoiceVoicePrompt OmniVoiceModel::encodeVoicePrompt(const std::filesystem::path& audioFile,
                                                       const std::string& transcript) {
  const auto [rate, samples] = loadAudioArray(audioFile, 24000);
  (void)rate;
  return encodeVoicePrompt(samples, transcript);
}

void OmniVoiceModel::releaseVoicePromptEncoders() {
  // The tokenizer's lock makes the release wait for encodes in progress.
  if (audioTokenizer) audioTokenizer->releaseSemanticBranch();
  tensor::clear_cache();
}

std::string OmniVoiceModel::joinPromptText(const std::optional<std::string>& referenceText,
                                           const std::string& text) {
  std::string joined;
  if (referenceText && !referenceText->empty()) joined = omniVoiceTrim(*referenceText) + " ";
  joined += omniVoiceTrim(text);
  for (char& ch : joined)
    if (ch == '\n') ch = ' ';
  std::string out;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == ' ' && i + 1 < joined.size() && joined[i + 1] == ' ') {
      out += ' ';
      ++i;
    } else {
      out += joined[i];
    }
  }
  return out;
}

std::string OmniVoiceModel::styleText(const std::optional<std::string>& language,
                                      const std::optional<std::string>& instruct, bool denoise,
                                      bool hasReference) {
  std::string s = denoise && hasReference ? "<|denoise|>" : "";
  s += "<|lang_start|>" + language.value_or("None") + "<|lang_end|>";
  s += "<|instruct_start|>" + instruct.value_or("None") + "<|instruct_end|>";
  return s;
}

std::pair<Array, Array> OmniVoiceModel::prepareInputs(
    const std::string& text, int targetLength, const std::optional<std::string>& referenceText,
    const std::optional<Array>& referenceCodes, const std::optional<std::string>& language,
    const std::optional<std::string>& instruct, bool denoise) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  const int c = static_cast<int>(config.numAudioCodebook);
  const int mask = static_cast<int>(config.audioMaskId);
  const Array style =
      omniVoiceTokenRows(*tokenizer, styleText(language, instruct, denoise, referenceCodes.has_value()), c);
  const Array body =
      omniVoiceTokenRows(*tokenizer, "<|text_start|>" + joinPromptText(referenceText, text) + "<|text_end|>", c);
  std::vector<Array> parts{style, body};
  int frames = 0;
  if (referenceCodes) {
    const Array& r = *referenceCodes;
    if (r.ndim() != 2)
      throw AudioGenerationError::invalidInput("OmniVoice reference codes must be [codebooks, frames], not " +
                                               omniVoiceShape(r));
    frames = r.shape(1);
    // Codes of another model could index past the embedding tables.
    const std::int64_t vocab = config.audioVocabSize;
    for (const std::int64_t v : tensor::astype(r, Dtype::Int64).to_vector<std::int64_t>())
      if (v < 0 || v >= vocab)
        throw AudioGenerationError::invalidInput("OmniVoice reference code " + std::to_string(v) +
                                                 " lies outside [0, " + std::to_string(vocab) + ")");
    Array codes = tensor::astype(r, Dtype::Int32);
    if (r.shape(0) > c) codes = tensor::slice(codes, {0, 0}, {c, frames});
    if (r.shape(0) < c)
      codes = tensor::concatenate({codes, tensor::full({c - r.shape(0), frames}, Array(mask), Dtype::Int32)}, 0);
    parts.push_back(tensor::reshape(codes, {1, c, frames}));
  }
  parts.push_back(tensor::full({1, c, targetLength}, Array(mask), Dtype::Int32));
  const Array ids = tensor::concatenate(parts, 2);
  const int textPositions = style.shape(2) + body.shape(2);
  const Array audioMask = tensor::reshape(
      tensor::concatenate({tensor::zeros({textPositions}, Dtype::Bool),
                           tensor::ones({frames + targetLength}, Dtype::Bool)}),
      {1, textPositions + frames + targetLength});
  return {ids, audioMask};
}

}  // namespace corvane
