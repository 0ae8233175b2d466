#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

// Sample counts beyond this are refused: no recording in memory comes near it.
constexpr float kMaxSamples = 9.0e15f;

void checkDuration(float value, const char* name) {
  if (!std::isfinite(value) || value < 0)
    throw STTError::invalidInput(std::string(name) +
                                 " must be a finite duration of 0 or more, got " +
                                 std::to_string(value));
}

int64_t samplesOf(float seconds, float sr, const char* name) {
  const float product = seconds * sr;
  if (!(product < kMaxSamples)) throw STTError::invalidInput(std::string(name) + " is too long");
  return static_cast<int64_t>(product);
}

Array padTo(const Array& chunk, int64_t minSamples) {
  const int64_t n = chunk.shape(0);
  if (minSamples - n < 1) return chunk;
  return tensor::concatenate(
      {chunk, tensor::zeros({static_cast<int>(minSamples - n)}, chunk.dtype())}, 0);
}

Array slice0(const Array& x, int64_t begin, int64_t end) {
  return tensor::slice(x, {static_cast<int>(begin)}, {static_cast<int>(end)});
}

}  // namespace

std::vector<std::pair<Array, float>> splitAudioIntoChunks(const Array& input, int sampleRate,
                                                          float chunkDuration,
                                                          float minChunkDuration,
                                                          float searchExpandSec,
                                                          float minWindowMs) {
  if (sampleRate < 1)
    throw STTError::invalidInput("sampleRate must be 1 or more, got " + std::to_string(sampleRate));
  checkDuration(chunkDuration, "chunkDuration");
  checkDuration(minChunkDuration, "minChunkDuration");
  checkDuration(searchExpandSec, "searchExpandSec");
  checkDuration(minWindowMs, "minWindowMs");
  if (chunkDuration == 0) throw STTError::invalidInput("chunkDuration must be above 0");
  if (minChunkDuration > 60) throw STTError::invalidInput("minChunkDuration must be at most 60 s");
  if (input.ndim() == 0) throw STTError::invalidInput("audio must have at least one dimension");

  const Array audio = input.ndim() >= 2 ? tensor::mean(input, -1) : input;
  const float sr = static_cast<float>(sampleRate);
  const int64_t total = audio.ndim() == 0 ? 1 : audio.shape(0);
  if (static_cast<float>(total) / sr <= chunkDuration) {
    if (static_cast<float>(total) / sr >= minChunkDuration) return {{audio, 0.0f}};
    return {{padTo(audio, static_cast<int64_t>(minChunkDuration * sr)), 0.0f}};
  }

  const int64_t chunkSamples = samplesOf(chunkDuration, sr, "chunkDuration");
  const int64_t searchSamples = samplesOf(searchExpandSec, sr, "searchExpandSec");
  const int64_t windowSamples = samplesOf(minWindowMs * sr / 1000.0f, 1.0f, "minWindowMs");
  const int64_t minSamples = samplesOf(minChunkDuration, sr, "minChunkDuration");
  std::vector<std::pair<Array, float>> chunks;
  if (total <= 0) return chunks;

  int64_t start = 0;
  while (true) {
    const int64_t end = start + chunkSamples;
    if (end >= total) {
      chunks.emplace_back(padTo(slice0(audio, start, total), minSamples),
                          static_cast<float>(start) / sr);
      return chunks;
    }
    int64_t target = end;
    const int64_t lo = std::max(start, end - searchSamples);
    const int64_t hi = std::min(end + searchSamples, total);
    if (hi - lo > windowSamples) {
      const Array region = tensor::astype(slice0(audio, lo, hi), Dtype::Float32);
      const std::vector<float> x = tensor::contiguous(region).to_vector<float>();
      const int64_t n = hi - lo;
      // Energies compared as running sums over one window length, the earliest minimum winning.
      double sum = 0;
      for (int64_t k = 0; k < windowSamples; ++k) sum += static_cast<double>(x[k]) * x[k];
      double best = sum;
      int64_t bestIndex = 0;
      for (int64_t i = 1; i + windowSamples <= n; ++i) {
        sum += static_cast<double>(x[i + windowSamples - 1]) * x[i + windowSamples - 1] -
               static_cast<double>(x[i - 1]) * x[i - 1];
        if (sum < best) {
          best = sum;
          bestIndex = i;
        }
      }
      target = lo + bestIndex + windowSamples / 2;
    }
    const int64_t cut = std::max(target, start + static_cast<int64_t>(sampleRate));
    chunks.emplace_back(padTo(slice0(audio, start, std::min(cut, total)), minSamples),
                        static_cast<float>(start) / sr);
    if (cut >= total) return chunks;
    start = cut;
  }
}

}  // namespace corvane
