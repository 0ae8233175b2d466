// The Qwen3 SNAC voice: prompt rows, parsing of generated ids into SNAC codes, decoding and the
// generation loop behind one generation cache.

#include <algorithm>
#include <chrono>
#include <iostream>

#include "CorvaneCore/Generation/LogitProcessors.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using namespace qwen3snac;

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The highest id cloning writes into the prompt, plus one.
constexpr int kAudioVocabularyEnd = kAudioOffset + kCodesPerFrame * kCodebookSize;

void requireTokenizer(const Qwen3Model& m) {
  if (!m.tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
}

}  // namespace

Array encodeInterleavedCodes(const Array& audio, snac::SNAC& snac) {
  Array x = audio;
  while (x.ndim() < 3) x = tensor::expand_dims(x, 0);
  const auto levels = snac.encode(x);
  if (levels.size() < 3)
    throw AudioGenerationError::audioEncodingFailed("SNAC gave fewer than three levels");
  const auto l0 = tensor::squeeze(levels[0], 0).to_vector<int>();
  const auto l1 = tensor::squeeze(levels[1], 0).to_vector<int>();
  const auto l2 = tensor::squeeze(levels[2], 0).to_vector<int>();
  const std::size_t n = l0.size();
  if (l1.size() < 2 * n || l2.size() < 4 * n)
    throw AudioGenerationError::audioEncodingFailed("SNAC levels hold too few codes");
  std::vector<std::int32_t> codes;
  codes.reserve(kCodesPerFrame * n);
  for (std::size_t f = 0; f < n; ++f) {
    codes.push_back(l0[f]);
    codes.push_back(l1[2 * f] + 4096);
    codes.push_back(l2[4 * f] + 8192);
    codes.push_back(l2[4 * f + 1] + 12288);
    codes.push_back(l1[2 * f + 1] + 16384);
    codes.push_back(l2[4 * f + 2] + 20480);
    codes.push_back(l2[4 * f + 3] + 24576);
  }
  return Array(codes, {1, static_cast<int>(codes.size())}, Dtype::Int32);
}

Array decodeInterleavedCodes(const std::vector<int>& codes, snac::SNAC& snac) {
  const std::size_t frames = codes.size() / kCodesPerFrame;
  std::vector<std::int32_t> l0, l1, l2;
  for (std::size_t f = 0; f < frames; ++f) {
    const int* c = codes.data() + kCodesPerFrame * f;
    l0.push_back(c[0]);
    l1.push_back(c[1] - 4096);
    l1.push_back(c[4] - 16384);
    l2.push_back(c[2] - 8192);
    l2.push_back(c[3] - 12288);
    l2.push_back(c[5] - 20480);
    l2.push_back(c[6] - 24576);
  }
  const auto level = [](const std::vector<std::int32_t>& v) {
    return Array(v, {1, static_cast<int>(v.size())}, Dtype::Int32);
  };
  Array audio = snac.decode({level(l0), level(l1), level(l2)});
  return tensor::reshape(audio, {static_cast<int>(audio.size())});
}

Array decodeCodes(const std::vector<int>& codes, snac::SNAC& snac, int framesPerChunk) {
  const std::size_t frames = codes.size() / kCodesPerFrame;
  const std::size_t chunk = static_cast<std::size_t>(std::max(framesPerChunk, 1));
  if (frames <= chunk) {
    Array audio = decodeInterleavedCodes(codes, snac);
    tensor::eval(audio);
    return audio;
  }
  std::vector<float> samples;
  samples.reserve(frames * static_cast<std::size_t>(std::max(snac.hopLength, 0)));
  for (std::size_t start = 0; start < frames; start += chunk) {
    const std::size_t end = std::min(start + chunk, frames);
    const std::vector<int> piece(codes.begin() + kCodesPerFrame * start,
                                 codes.begin() + kCodesPerFrame * end);
    const auto part =
        tensor::astype(decodeInterleavedCodes(piece, snac), Dtype::Float32).to_vector<float>();
    samples.insert(samples.end(), part.begin(), part.end());
    tensor::clear_cache();
  }
  return Array(samples, {static_cast<int>(samples.size())}, Dtype::Float32);
}

std::pair<Array, Array> Qwen3Model::prepareInputIds(const std::vector<std::string>& prompts,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText) {
  requireTokenizer(*this);
  std::vector<int> reference;
  if (refAudio && refText) {
    if (!_snacModel)
      throw AudioGenerationError::modelNotInitialized(
          "SNAC model not loaded. Call post_load_hook first.");
    if (refAudio->ndim() != 1 || refAudio->size() == 0)
      throw AudioGenerationError::invalidInput(
          "The reference audio must be a non-empty mono waveform");
    if (vocabularySize < kAudioVocabularyEnd)
      throw AudioGenerationError::invalidInput(
          "The vocabulary of " + std::to_string(vocabularySize) + " tokens cannot hold the " +
          std::to_string(kAudioVocabularyEnd) + " audio token ids cloning needs");
    std::cout << "\x1b[93mWARNING: Audio cloning doesn't work reliably on this model.\x1b[0m"
              << std::endl;
    const auto audioTokens = encodeInterleavedCodes(*refAudio, *_snacModel).to_vector<int>();
    reference.push_back(kStartOfHuman);
    for (int id : tokenizer->encode(*refText)) reference.push_back(id);
    reference.insert(reference.end(), {kEndOfText, kEndOfHuman, kStartOfAI, kStartOfSpeech});
    for (int code : audioTokens) reference.push_back(code + kAudioOffset);
    reference.insert(reference.end(), {kEndOfSpeech, kEndOfAI});
  }
  std::vector<std::vector<int>> encoded;
  std::size_t longest = 0;
  for (const auto& prompt : prompts) {
    encoded.push_back(tokenizer->encode(voice ? *voice + ": " + prompt : prompt));
    longest = std::max(longest, encoded.back().size());
  }
  std::vector<std::vector<int>> rows;
  std::size_t width = 0;
  for (const auto& ids : encoded) {
    std::vector<int> row(longest - ids.size(), kPad);
    row.insert(row.end(), reference.begin(), reference.end());
    row.push_back(kStartOfHuman);
    row.insert(row.end(), ids.begin(), ids.end());
    row.insert(row.end(), {kEndOfText, kEndOfHuman});
    width = std::max(width, row.size());
    rows.push_back(std::move(row));
  }
  std::vector<std::int32_t> flat;
  for (auto& row : rows) {
    flat.insert(flat.end(), width - row.size(), kPad);
    flat.insert(flat.end(), row.begin(), row.end());
  }
  Array ids(flat, {static_cast<int>(rows.size()), static_cast<int>(width)}, Dtype::Int32);
  return {ids, tensor::not_equal(ids, Array(kPad, Dtype::Int32))};
}

std::vector<int> Qwen3Model::parseOutputRow(const std::vector<std::int32_t>& row) const {
  std::vector<int> ids(row.begin(), row.end());
  const auto lastOf = [&](int id) {
    const auto it = std::find(ids.rbegin(), ids.rend(), id);
    return it == ids.rend() ? ids.end() : std::prev(it.base());
  };
  std::vector<int> kept;
  if (auto start = lastOf(kStartOfSpeech); start != ids.end()) {
    kept.assign(std::next(start), ids.end());
  } else if (auto turn = lastOf(kStartOfAI); turn != ids.end()) {
    const auto audio = std::find_if(std::next(turn), ids.end(), [](int id) { return id > 151678; });
    kept.assign(audio != ids.end() ? audio : ids.begin(), ids.end());
  } else {
    kept = ids;
  }
  kept.erase(std::remove(kept.begin(), kept.end(), kEndOfSpeech), kept.end());
  kept.resize(kept.size() / kCodesPerFrame * kCodesPerFrame);
  for (int& id : kept) id -= kAudioOffset;
  return kept;
}

std::vector<std::vector<int>> Qwen3Model::parseOutputBatch(
    const std::vector<std::vector<std::int32_t>>& rows) const {
  std::vector<std::vector<int>> out;
  for (const auto& row : rows) out.push_back(parseOutputRow(row));
  return out;
}

std::vector<std::vector<int>> Qwen3Model::parseOutput(const Array& ids) const {
  if (ids.ndim() != 2) throw std::invalid_argument("parseOutput takes an id matrix [B, L]");
  const auto flat = tensor::astype(ids, Dtype::Int32).to_vector<std::int32_t>();
  const std::size_t width = static_cast<std::size_t>(ids.shape(1));
  std::vector<std::vector<std::int32_t>> rows;
  for (int b = 0; b < ids.shape(0); ++b)
    rows.emplace_back(flat.begin() + b * width, flat.begin() + (b + 1) * width);
  return parseOutputBatch(rows);
}

std::vector<int> generatedAudioCodes(const Qwen3Model& model, const std::vector<int>& generated) {
  // Only the generated ids: the prompt's own markers would hand back the reference's codes, or
  // its text ids as negative codes.
  const std::vector<int> codes =
      model.parseOutputRow(std::vector<std::int32_t>(generated.begin(), generated.end()));
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const int position = static_cast<int>(i % kCodesPerFrame);
    if (codes[i] < kCodebookSize * position || codes[i] >= kCodebookSize * (position + 1))
      throw AudioGenerationError::generationFailed(
          "Generated id " + std::to_string(codes[i] + kAudioOffset) + " at code index " +
          std::to_string(i) + " is not an audio token of frame position " +
          std::to_string(position));
  }
  if (codes.empty()) throw AudioGenerationError::generationFailed("No audio codes generated");
  return codes;
}

// One generation on held caches; `onToken` sees every step's token, a final 151671 included.
struct Qwen3Model::Run {
  static Array go(Qwen3Model& m, KVCacheList& caches, const std::string& rawText,
                  const std::optional<std::string>& voice, const std::optional<Array>& refAudio,
                  const std::optional<std::string>& refText, const GenerateParameters& parameters,
                  const std::function<void(int)>& onToken, AudioGenerationInfo* info) {
    using Clock = std::chrono::steady_clock;
    if (!m._snacModel) throw AudioGenerationError::modelNotInitialized("SNAC model not loaded");
    requireTokenizer(m);
    const std::string text = replaceAll(replaceAll(rawText, "\\n", "\n"), "\\t", "\t");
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
      const int t = tensor::astype(token, Dtype::Int32).item<int>();
      ++steps;
      if (t == kEndOfSpeech) {
        if (onToken) onToken(t);
        break;
      }
      logits = lastLogits(m.project(
          (*m.model)(Array(std::vector<std::int32_t>{t}, {1, 1}, Dtype::Int32), &caches)));
      tensor::eval(logits);
      generated.push_back(t);
      if (onToken) onToken(t);
    }
    const auto finished = Clock::now();
    tensor::clear_cache();
    kestro::checkCancellation();
    const auto codes = generatedAudioCodes(m, generated);
    Array audio = decodeCodes(codes, *m._snacModel, 50);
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

namespace {
void checkTokenLimit(const GenerateParameters& parameters) {
  if (parameters.maxTokens && *parameters.maxTokens < 0)
    throw AudioGenerationError::invalidInput("maxTokens must not be negative");
}
}  // namespace

kestro::Async<Array> Qwen3Model::generate(const std::string& text,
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

kestro::Async<Array> Qwen3Model::generate(const std::string& text,
                                          const std::optional<std::string>& voice,
                                          const std::optional<Array>& refAudio,
                                          const std::optional<std::string>& refText,
                                          std::shared_ptr<TTSGenerationCache> cache,
                                          const GenerateParameters& parameters) {
  checkTokenLimit(parameters);
  if (!cache) cache = std::make_shared<TTSGenerationCache>();
  auto self = std::static_pointer_cast<Qwen3Model>(shared_from_this());
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  std::function<KVCacheList()> makeCaches = [self] { return self->makeCache(); };
  auto body = [self, text, voice, refAudio, refText, parameters](KVCacheList& caches) {
    return Run::go(*self, caches, text, voice, refAudio, refText, parameters, {}, nullptr);
  };
  auto work = cache->withExclusiveCache(self, std::move(makeCaches), std::move(body));
  Array audio = co_await std::move(work);
  co_return audio;
}

AudioGenerationStream Qwen3Model::generateStream(const std::string& text,
                                                 const std::optional<std::string>& voice,
                                                 const std::optional<Array>& refAudio,
                                                 const std::optional<std::string>& refText,
                                                 const std::optional<std::string>&,
                                                 const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, std::shared_ptr<TTSGenerationCache>(),
                        parameters);
}

AudioGenerationStream Qwen3Model::generateStream(const std::string& text,
                                                 const std::optional<std::string>& voice,
                                                 const std::optional<Array>& refAudio,
                                                 const std::optional<std::string>& refText,
                                                 std::shared_ptr<TTSGenerationCache> cache,
                                                 const GenerateParameters& parameters) {
  // The task holds the model weakly and ends with the cancellation error once it is gone.
  using Handle = std::weak_ptr<Qwen3Model>;
  auto handle = std::make_shared<Handle>(std::static_pointer_cast<Qwen3Model>(shared_from_this()));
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
