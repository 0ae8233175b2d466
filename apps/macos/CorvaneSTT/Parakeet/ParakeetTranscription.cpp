#include <cmath>

#include "CorvaneSTT/Parakeet/NemoFrontEnd.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

Array mono(const Array& audio) { return audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio; }

Array samples(const Array& audio, int64_t from, int64_t to) {
  return tensor::slice(audio, {static_cast<int>(from)}, {static_cast<int>(to)});
}

// Chunks overlap by at most half their length, so every chunk advances at least half a chunk.
struct Chunking {
  int64_t length;
  int64_t step;
};

Chunking chunking(double chunkSeconds, double overlapSeconds, int sr) {
  const int64_t C = std::max<int64_t>(1, static_cast<int64_t>(sr * chunkSeconds));
  const int64_t O = std::clamp<int64_t>(static_cast<int64_t>(overlapSeconds * sr), 0, C / 2);
  return {C, std::max<int64_t>(1, C - O)};
}

std::vector<NemoAlignedToken> merged(std::vector<NemoAlignedToken> so, const std::vector<NemoAlignedToken>& chunk,
                                     double overlap) {
  if (so.empty()) return chunk;
  if (chunk.empty()) return so;
  try {
    return mergeLongestContiguous(so, chunk, overlap);
  } catch (const NemoAlignmentError&) {
    return mergeLongestCommonSubsequence(so, chunk, overlap);
  }
}

// The text after the first `characters` grapheme clusters.
std::string afterCharacters(const std::string& text, size_t characters) {
  if (characters == 0) return text;
  const auto clusters = kestro::graphemeClusterRanges(text);
  if (characters >= clusters.size()) return "";
  return text.substr(clusters[characters - 1].end);
}

}  // namespace

STTGenerateParameters ParakeetModel::defaultGenerationParameters() const { return parakeetGenerationDefaults(); }

STTGenerateParameters parakeetGenerationDefaults() {
  return recogniserDefaults(8192, 0.95f, "en", 1200.0f);
}

Array ParakeetModel::extractFeatures(const Array& input) {
  const auto hop = static_cast<int64_t>(preprocessConfig.windowStride *
                                        static_cast<float>(preprocessConfig.sampleRate));
  const int64_t twoHops = 2 * hop;
  const auto padded = [&](const Array& x) {
    return x.size() < twoHops ? tensor::pad(x, {{0, static_cast<int>(twoHops - x.size())}}) : x;
  };
  if (usesSonark2Frontend) {
    const Array x = tensor::astype(padded(tensor::astype(input, computeDType)), Dtype::Float32);
    return tensor::astype(tensor::squeeze(nemoLogMelFeatures(x, preprocessConfig), 0), computeDType);
  }
  const Array x = preprocessConfig.normalizeValidFrames ? padded(input) : input;
  return tensor::squeeze(nemoLogMelFeatures(x, preprocessConfig), 0);
}

std::vector<NemoAlignedToken> ParakeetModel::decodeChunkTokens(const Array& chunk) {
  const auto results = decode(tensor::expand_dims(extractFeatures(chunk), 0));
  std::vector<NemoAlignedToken> tokens;
  if (results.empty()) return tokens;
  for (const auto& sentence : results.front().sentences)
    tokens.insert(tokens.end(), sentence.tokens.begin(), sentence.tokens.end());
  return tokens;
}

STTOutput ParakeetModel::output(const NemoAlignedResult& result, const STTGenerateParameters& parameters) const {
  STTOutput out;
  out.text = result.text;
  out.segments = result.segments();
  out.language = parameters.language;
  return out;
}

STTOutput ParakeetModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  STTOutput empty;
  empty.language = parameters.language;
  try {
    const Array x = mono(audio);
    const int64_t n = x.size();
    const int sr = sampleRate();
    if (n < 1) return empty;
    const double chunkSeconds = parameters.chunkDuration;
    if (!(chunkSeconds > 0) || static_cast<double>(n) / sr <= chunkSeconds) {
      const auto results = decode(tensor::expand_dims(extractFeatures(x), 0));
      if (results.empty()) return empty;
      return output(results.front(), parameters);
    }
    const Chunking c = chunking(chunkSeconds, 2.0, sr);
    std::vector<NemoAlignedToken> all;
    for (int64_t J = 0; J < n; J += c.step) {
      auto tokens = decodeChunkTokens(samples(x, J, std::min(n, J + c.length)));
      for (auto& t : tokens) t.start += static_cast<double>(J) / sr;
      all = merged(std::move(all), tokens, 2.0);
    }
    return output(NemoAlignedResult(sentencesFromTokens(all)), parameters);
  } catch (const std::exception&) {
    // The interface has no error channel; a failure yields the empty transcript.
    return empty;
  }
}

std::pair<Array, Array> ParakeetModel::batchFeatures(const std::vector<Array>& audios) {
  std::vector<Array> features;
  std::vector<int32_t> lengths;
  int Tmax = 0;
  for (const auto& audio : audios) {
    features.push_back(extractFeatures(mono(audio)));
    const int T = features.back().shape(0);
    lengths.push_back(preprocessConfig.normalizeValidFrames ? T - 1 : T);
    Tmax = std::max(Tmax, T);
  }
  for (auto& f : features) {
    if (f.shape(0) < Tmax) {
      const Array zeros = tensor::astype(tensor::zeros({Tmax - f.shape(0), f.shape(1)}), f.dtype());
      f = tensor::concatenate({f, zeros}, 0);
    }
  }
  return {tensor::stack(features, 0), Array(lengths)};
}

std::vector<STTOutput> ParakeetModel::generateBatch(const std::vector<Array>& audios,
                                                    const STTGenerateParameters& parameters) {
  if (audios.empty())
    throw STTError::invalidInput("Parakeet generateBatch requires at least one chunk-sized audio input.");
  const auto savedDecoder = tdtDecoderImplementation;
  const auto savedEncoder = encoderExecutionImplementation;
  if (!tdtDecoderImplementation)
    tdtDecoderImplementation = audios.size() >= 2 ? TDTDecoderImplementation::hybrid : TDTDecoderImplementation::serial;
  if (!encoderExecutionImplementation) encoderExecutionImplementation = EncoderExecutionImplementation::compiled;
  struct Restore {
    ParakeetModel& model;
    std::optional<TDTDecoderImplementation> decoder;
    std::optional<EncoderExecutionImplementation> encoder;
    ~Restore() {
      model.tdtDecoderImplementation = decoder;
      model.encoderExecutionImplementation = encoder;
    }
  } restore{*this, savedDecoder, savedEncoder};
  auto [features, lengths] = batchFeatures(audios);
  std::vector<STTOutput> outputs;
  for (const auto& result : decode(features, lengths)) outputs.push_back(output(result, parameters));
  return outputs;
}

STTGenerationStream ParakeetModel::generateStream(const Array& audio, const STTGenerateParameters& parameters) {
  std::shared_ptr<ParakeetModel> owner = weak_from_this().lock();
  ParakeetModel* self = this;
  return makeGenerationStream([owner, self, audio, parameters](const STTGenerationContinuation& out) {
    const Array x = mono(audio);
    const int64_t n = x.size();
    const int sr = self->sampleRate();
    const double audioSeconds = static_cast<double>(n) / sr;
    const double requested = parameters.chunkDuration;
    const double chunkSeconds = requested >= 1199 ? 5.0 : (std::isnan(requested) ? 0.5 : std::max(requested, 0.5));
    const Chunking c = chunking(chunkSeconds, 1.0, sr);
    STTOutput result;
    result.language = parameters.language;
    if (n < 1) {
      out.yield(STTGeneration::result(result));
      return;
    }
    std::vector<NemoAlignedToken> all;
    std::string previous;
    for (int64_t o = 0;; o += c.step) {
      kestro::checkCancellation();
      const int64_t e = o + c.length;
      auto tokens = self->decodeChunkTokens(samples(x, o, std::min(n, e)));
      for (auto& t : tokens) t.start += static_cast<double>(o) / sr;
      all = merged(std::move(all), tokens, 1.0);
      const auto shown = e < n ? stableTokens(all, static_cast<double>(o + c.step) / sr, 1.0) : all;
      const std::string text = NemoAlignedResult(sentencesFromTokens(shown)).text;
      const bool extends = text.compare(0, previous.size(), previous) == 0;
      const std::string delta =
          extends ? afterCharacters(text, kestro::graphemeClusterRanges(previous).size()) : text;
      if (!delta.empty()) out.yield(STTGeneration::token(delta));
      if (e >= n) {
        const NemoAlignedResult whole(sentencesFromTokens(all));
        result.text = whole.text;
        result.segments = whole.segments();
        result.totalTime = audioSeconds;
        out.yield(STTGeneration::result(result));
        return;
      }
      previous = text;
    }
  });
}

}  // namespace corvane
