// The Orpheus voice: prompt rows, parsing of generated ids into SNAC codes, decoding and the
// generation loop behind one generation cache.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "CorvaneCore/Generation/LogitProcessors.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneTTS/LlamaTTS/LlamaTTSModel.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using T = OrpheusTokens;

namespace {

std::string orpheusReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The highest id cloning writes into the prompt, plus one.
constexpr int kAudioVocabularyEnd = T::audioTokenOffset + T::codesPerFrame * T::codebookSize;

std::string shapeText(const Array& a) {
  std::ostringstream out;
  out << "[";
  for (int i = 0; i < a.ndim(); ++i) out << (i ? ", " : "") << a.shape(i);
  out << "]";
  return out.str();
}

Array idRow(const std::vector<int>& ids) {
  std::vector<std::int32_t> flat(ids.begin(), ids.end());
  return Array(flat, {1, static_cast<int>(flat.size())}, Dtype::Int32);
}

void checkTokenLimit(const GenerateParameters& parameters) {
  if (parameters.maxTokens && *parameters.maxTokens < 0)
    throw AudioGenerationError::invalidInput("maxTokens must not be negative");
}

}  // namespace

namespace orpheus {

Array snacCodesToAudio(const std::vector<int>& codes, snac::SNAC& snac) {
  return decodeInterleavedCodes(codes, snac);
}

Array audioToSNACCodes(const Array& audio, snac::SNAC& snac) {
  return encodeInterleavedCodes(audio, snac);
}

std::vector<int> generatedCodes(const std::vector<int>& generated) {
  auto start = std::find(generated.rbegin(), generated.rend(), T::startOfSpeech);
  std::vector<int> kept(start == generated.rend() ? generated.begin() : start.base(),
                        generated.end());
  kept.erase(std::remove(kept.begin(), kept.end(), T::endOfSpeech), kept.end());
  kept.resize(kept.size() / T::codesPerFrame * T::codesPerFrame);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const int position = static_cast<int>(i % T::codesPerFrame);
    const int code = kept[i] - T::audioTokenOffset;
    // A stray special or text id would reach the codec as a code of another level or none.
    if (code < T::codebookSize * position || code >= T::codebookSize * (position + 1))
      throw AudioGenerationError::generationFailed(
          "Generated id " + std::to_string(kept[i]) + " at code index " + std::to_string(i) +
          " is not an audio token of frame position " + std::to_string(position));
    kept[i] = code;
  }
  if (kept.empty()) throw AudioGenerationError::generationFailed("No audio codes generated");
  return kept;
}

}  // namespace orpheus

std::pair<Array, Array> LlamaTTSModel::prepareInputIds(const std::vector<std::string>& prompts,
                                                       const std::optional<std::string>& voice,
                                                       const std::optional<Array>& refAudio,
                                                       const std::optional<std::string>& refText) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  if (prompts.empty()) throw AudioGenerationError::invalidInput("No prompt to encode");
  std::vector<int> reference;
  if (refAudio && refText) {
    if (!_snacModel)
      throw AudioGenerationError::modelNotInitialized(
          "SNAC model not loaded. Call post_load_hook first.");
    if (refAudio->ndim() != 1 || refAudio->size() == 0)
      throw AudioGenerationError::invalidInput("The reference audio of shape " +
                                               shapeText(*refAudio) +
                                               " is not a non-empty mono waveform");
    if (vocabularySize < kAudioVocabularyEnd)
      throw AudioGenerationError::invalidInput(
          "The vocabulary of " + std::to_string(vocabularySize) + " tokens cannot hold the " +
          std::to_string(kAudioVocabularyEnd) + " audio token ids cloning needs");
    std::cout << "\x1b[93mWARNING: Audio cloning doesn't work reliably on Orpheus.\x1b[0m"
              << std::endl;
    std::cout << "A known issue affecting Torch and MLX versions." << std::endl;
    const auto codes = orpheus::audioToSNACCodes(*refAudio, *_snacModel).to_vector<int>();
    reference.push_back(T::startOfHuman);
    for (int id : tokenizer->encode(*refText, kestro::AddSpecialTokens::yes))
      reference.push_back(id);
    reference.insert(reference.end(),
                     {T::endOfText, T::endOfHuman, T::audioStart, T::startOfSpeech});
    for (int code : codes) reference.push_back(code + T::audioTokenOffset);
    reference.insert(reference.end(), {T::endOfSpeech, T::audioEnd});
  }
  std::vector<std::vector<int>> encoded;
  std::size_t longest = 0;
  for (const auto& prompt : prompts) {
    encoded.push_back(
        tokenizer->encode(voice ? *voice + ": " + prompt : prompt, kestro::AddSpecialTokens::yes));
    longest = std::max(longest, encoded.back().size());
  }
  std::vector<std::int32_t> flat;
  for (const auto& ids : encoded) {
    flat.insert(flat.end(), longest - ids.size(), T::padToken);
    flat.insert(flat.end(), reference.begin(), reference.end());
    flat.push_back(T::startOfHuman);
    flat.insert(flat.end(), ids.begin(), ids.end());
    flat.insert(flat.end(), {T::endOfText, T::endOfHuman});
  }
  const int rows = static_cast<int>(encoded.size());
  Array ids(flat, {rows, static_cast<int>(flat.size()) / rows}, Dtype::Int32);
  return {ids, tensor::not_equal(ids, Array(T::padToken, Dtype::Int32))};
}

std::vector<std::vector<int>> LlamaTTSModel::parseOutput(const Array& ids) const {
  if (ids.ndim() != 2) throw std::invalid_argument("parseOutput takes an id matrix [B, N]");
  const auto flat = tensor::astype(ids, Dtype::Int32).to_vector<std::int32_t>();
  const std::size_t B = static_cast<std::size_t>(ids.shape(0));
  const std::size_t N = static_cast<std::size_t>(ids.shape(1));
  std::optional<std::size_t> column;
  for (std::size_t i = 0; i < flat.size(); ++i)
    if (flat[i] == T::startOfSpeech) column = i % N;
  std::vector<std::vector<int>> out;
  for (std::size_t b = 0; b < B; ++b) {
    std::vector<int> row;
    for (std::size_t n = column ? *column + 1 : 0; n < N; ++n)
      if (flat[b * N + n] != T::endOfSpeech) row.push_back(flat[b * N + n]);
    row.resize(row.size() / T::codesPerFrame * T::codesPerFrame);
    for (int& id : row) id -= T::audioTokenOffset;
    out.push_back(std::move(row));
  }
  return out;
}

// One generation on held caches; `onToken` sees every step's token, a final end of speech
// included.
struct LlamaTTSModel::Run {
  static Array go(LlamaTTSModel& m, KVCacheList& caches, const std::string& rawText,
                  const std::optional<std::string>& voice, const std::optional<Array>& refAudio,
                  const std::optional<std::string>& refText, const GenerateParameters& parameters,
                  const std::function<void(int)>& onToken, AudioGenerationInfo* info) {
    using Clock = std::chrono::steady_clock;
    if (!m._snacModel) throw AudioGenerationError::modelNotInitialized("SNAC model not loaded");
    if (!m.tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
    const std::string text =
        orpheusReplaceAll(orpheusReplaceAll(rawText, "\\n", "\n"), "\\t", "\t");
    const Array ids = m.prepareInputIds({text}, voice, refAudio, refText).first;
    const auto sample = sampler(parameters);
    const auto penalties = processor(parameters);
    if (penalties) penalties->loadPrompt(tensor::squeeze(ids, 0));
    const int limit = parameters.maxTokens.value_or(1200);
    const auto lastLogits = [](const Array& logits) {
      const int L = logits.shape(1);
      return tensor::squeeze(
          tensor::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, logits.shape(2)}), 1);
    };
    const auto started = Clock::now();
    Array logits = lastLogits(m(ids, &caches));
    tensor::eval(logits);
    const auto prefilled = Clock::now();
    std::vector<int> generated;
    int steps = 0;
    for (int step = 0; step < limit; ++step) {
      kestro::checkCancellation();
      if (penalties) logits = penalties->adjust(logits);
      const Array token = sample->sample(logits);
      if (penalties) penalties->recordSample(token);
      const int id = tensor::astype(token, Dtype::Int32).item<int>();
      ++steps;
      if (id != T::endOfSpeech) {
        logits = lastLogits(m(idRow({id}), &caches));
        tensor::eval(logits);
      }
      if (onToken) onToken(id);
      if (id == T::endOfSpeech) break;
      generated.push_back(id);
      if (step % 50 == 0) tensor::clear_cache();
    }
    const auto finished = Clock::now();
    tensor::clear_cache();
    kestro::checkCancellation();
    const auto codes = orpheus::generatedCodes(generated);
    Array audio = orpheus::snacCodesToAudio(codes, *m._snacModel);
    tensor::eval(audio);
    tensor::clear_cache();
    if (info) {
      info->promptTokenCount = ids.shape(1);
      info->generationTokenCount = steps;
      info->prefillTime = std::chrono::duration<double>(prefilled - started).count();
      info->generateTime = std::chrono::duration<double>(finished - prefilled).count();
      info->tokensPerSecond = info->generateTime > 0 ? steps / info->generateTime : 0;
      info->peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
    }
    return audio;
  }
};

kestro::Async<Array> LlamaTTSModel::generate(const std::string& text,
                                             const std::optional<std::string>& voice,
                                             const std::optional<Array>& refAudio,
                                             const std::optional<std::string>& refText,
                                             const std::optional<std::string>&,
                                             const GenerateParameters& parameters) {
  auto work =
      generate(text, voice, refAudio, refText, std::shared_ptr<TTSGenerationCache>(), parameters);
  Array audio = co_await std::move(work);
  co_return audio;
}

kestro::Async<Array> LlamaTTSModel::generate(const std::string& text,
                                             const std::optional<std::string>& voice,
                                             const std::optional<Array>& refAudio,
                                             const std::optional<std::string>& refText,
                                             std::shared_ptr<TTSGenerationCache> cache,
                                             const GenerateParameters& parameters) {
  checkTokenLimit(parameters);
  if (!cache) cache = std::make_shared<TTSGenerationCache>();
  auto self = std::static_pointer_cast<LlamaTTSModel>(shared_from_this());
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  std::function<KVCacheList()> makeCaches = [self] { return self->makeCache(); };
  auto body = [self, text, voice, refAudio, refText, parameters](KVCacheList& caches) {
    return Run::go(*self, caches, text, voice, refAudio, refText, parameters, {}, nullptr);
  };
  auto work = cache->withExclusiveCache(self, std::move(makeCaches), std::move(body));
  Array audio = co_await std::move(work);
  co_return audio;
}

AudioGenerationStream LlamaTTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText,
                                                    const std::optional<std::string>&,
                                                    const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, std::shared_ptr<TTSGenerationCache>(),
                        parameters);
}

AudioGenerationStream LlamaTTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText,
                                                    std::shared_ptr<TTSGenerationCache> cache,
                                                    const GenerateParameters& parameters) {
  // The task holds the model weakly and ends with the cancellation error once it is gone.
  using Handle = std::weak_ptr<LlamaTTSModel>;
  auto handle =
      std::make_shared<Handle>(std::static_pointer_cast<LlamaTTSModel>(shared_from_this()));
  return makeModelStream<Handle>(
      handle,
      [handle, text, voice, refAudio, refText, cache, parameters](
          std::shared_ptr<Handle>,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto m = handle->lock();
        if (!m) throw kestro::CancellationError();
        checkTokenLimit(parameters);
        auto held = cache ? cache : std::make_shared<TTSGenerationCache>();
        AudioGenerationInfo info;
        std::function<KVCacheList()> makeCaches = [m] { return m->makeCache(); };
        auto body = [&](KVCacheList& caches) {
          return Run::go(
              *m, caches, text, voice, refAudio, refText, parameters,
              [&](int t) { out.yield(AudioGeneration::token(t)); }, &info);
        };
        auto work = held->withExclusiveCache(m, std::move(makeCaches), std::move(body));
        Array audio = co_await std::move(work);
        out.yield(AudioGeneration::info(info));
        out.yield(AudioGeneration::audio(audio));
      },
      std::nullopt);
}

}  // namespace corvane
