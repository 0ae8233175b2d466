#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeTimestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
using Failure = NemotronWordAlignment::Failure;

namespace {

[[noreturn]] void timestampsFail(Failure f) {
  throw NemotronWordAlignment::Error(f);
}

}  // namespace

// ---------------------------------------------------------------- CTC head

NemotronTimestampDecoder::NemotronTimestampDecoder(const NemotronTimestampConfiguration& c)
    : residualScale(Array(c.residualScale)), factor(c.upsamplingFactor) {
  const int width = static_cast<int>(c.encoder.width), f = static_cast<int>(c.upsamplingFactor);
  if (f >= 2) upsample = nn::make<nn::ConvTransposed1d>(width, width, f, f);
  transformer = nn::make<NemotronSpeechEncoder>(c.encoder, NemotronSpeechEncoder::Stacking::No);
  projections.push_back(nn::make<nn::Linear>(width, static_cast<int>(c.classes + 1)));
  register_module("upsample", upsample);
  register_module("transformer", transformer);
  register_parameter("residual_scale", residualScale);
  register_module("decoder_layers", projections);
}

Array NemotronTimestampDecoder::operator()(const Array& input) {
  Array x = tensor::astype(input, transformer->finalNorm->weight->dtype());
  if (upsample) x = upsample(x);
  const Array t = (*transformer)(x, x.shape(1));
  const Array y = x + tensor::astype(residualScale, x.dtype()) * t;
  return projections[0](y);
}

NemotronCTCTimestamp::NemotronCTCTimestamp(std::shared_ptr<NemotronTimestampDecoder> d) {
  decoder = std::move(d);
  register_module("decoder", decoder);
}

std::vector<float> NemotronCTCTimestamp::logProbabilities(const Array& states, const std::vector<int64_t>& columns,
                                                          const NemotronTranscribeConfiguration& configuration) {
  std::vector<int32_t> ids(columns.begin(), columns.end());
  const Array index(ids, {static_cast<int>(ids.size())});
  const int64_t frames = states.ndim() == 3 ? states.shape(1) : 0;
  const int64_t W = configuration.windowLength, L = configuration.leftContext, R = configuration.rightContext;
  const int64_t F = decoder->factor;
  std::vector<float> out;
  for (int64_t start = 0; start < frames; start += W) {
    const int64_t end = std::min(start + W, frames), lo = std::max<int64_t>(start - L, 0),
                  hi = std::min(end + R, frames);
    const Array window = tensor::slice(states, {0, static_cast<int>(lo), 0},
                                       {states.shape(0), static_cast<int>(hi), states.shape(2)});
    const Array logits = (*decoder)(window);
    const Array kept = tensor::astype(
        tensor::slice(logits, {0, static_cast<int>((start - lo) * F), 0},
                      {1, static_cast<int>((end - lo) * F), logits.shape(2)}),
        tensor::float32);
    const Array lse = tensor::logsumexp(kept, std::vector<int>{-1}, true);
    const Array chosen = tensor::take(kept, index, -1) - lse;
    const std::vector<float> rows = tensor::flatten(chosen).to_vector<float>();
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// ---------------------------------------------------------------- word times

std::vector<NemotronWordAlignment::Record> NemotronWordAlignment::wordTimes(
    const std::vector<Stream>& streams, const std::vector<float>& logp, int64_t C, const Array& speakerActivity,
    const NemotronTranscribeConfiguration& configuration, int64_t factor, double duration) {
  const int64_t T = C > 0 ? static_cast<int64_t>(logp.size()) / C : 0;
  // Without a CTC row there is no activity to match channels against.
  if (T == 0) timestampsFail(Failure::insufficientFrames);
  const int64_t Z = speakerActivity.shape(-1);
  const int64_t rows = Z > 0 ? static_cast<int64_t>(speakerActivity.size()) / Z : 0;
  const std::vector<float> A = tensor::flatten(tensor::astype(speakerActivity, tensor::float32)).to_vector<float>();
  const int64_t s = configuration.speech.factor, R = rows / s;
  if (R == 0) timestampsFail(Failure::insufficientFrames);
  std::vector<float> B(static_cast<std::size_t>(R * Z), 0.0f);
  for (int64_t r = 0; r < R; ++r)
    for (int64_t z = 0; z < Z; ++z) {
      float sum = 0;
      for (int64_t i = 0; i < s; ++i) sum += A[static_cast<std::size_t>((r * s + i) * Z + z)];
      B[static_cast<std::size_t>(r * Z + z)] = sum / static_cast<float>(s);
    }
  std::vector<std::vector<float>> activity(static_cast<std::size_t>(T), std::vector<float>(static_cast<std::size_t>(Z)));
  for (int64_t i = 0; i < T; ++i) {
    const double p = T == 1 ? 0.0 : static_cast<double>(i) * static_cast<double>(R - 1) / static_cast<double>(T - 1);
    const int64_t v = static_cast<int64_t>(p), w = std::min(R - 1, v + 1);
    const float f = static_cast<float>(p - static_cast<double>(v));
    for (int64_t z = 0; z < Z; ++z)
      activity[static_cast<std::size_t>(i)][static_cast<std::size_t>(z)] =
          (1.0f - f) * B[static_cast<std::size_t>(v * Z + z)] + f * B[static_cast<std::size_t>(w * Z + z)];
  }
  const std::vector<int64_t> channel = assignChannels(logp, C, streams, activity);
  const double u = duration / static_cast<double>(T);
  const double F = static_cast<double>(factor) * 12.0 * std::min(u, 0.08);
  const double h = static_cast<double>(configuration.preprocessor.hopLength) /
                   static_cast<double>(configuration.preprocessor.sampleRate);
  const double qd = duration / h;
  const int64_t q = qd >= 1.0 ? static_cast<int64_t>(std::min(qd, 9.0e18)) : 0;
  const int64_t limit = q >= 1 ? std::min(q, rows) : std::min<int64_t>(1, rows);

  struct Timed {
    Record record;
    double start, end;
  };
  std::vector<Timed> all;
  for (std::size_t si = 0; si < streams.size(); ++si) {
    const Stream& stream = streams[si];
    const int64_t ch = channel[si];
    std::vector<int64_t> tokens;
    for (const Word& w : stream.words) tokens.insert(tokens.end(), w.ids.begin(), w.ids.end());
    std::vector<float> act(static_cast<std::size_t>(T));
    for (int64_t i = 0; i < T; ++i) act[static_cast<std::size_t>(i)] = activity[static_cast<std::size_t>(i)][static_cast<std::size_t>(ch)];
    const Path path = forcedAlign(logp, C, tokens, act);
    struct Segment {
      double start, end;
    };
    std::vector<Segment> segments;
    for (int64_t j = 0; j < limit;) {
      if (!(A[static_cast<std::size_t>(j * Z + ch)] > 0.5f)) {
        ++j;
        continue;
      }
      const int64_t j0 = j;
      while (j < limit && A[static_cast<std::size_t>(j * Z + ch)] > 0.5f) ++j;
      segments.push_back({h * static_cast<double>(j0), std::min(duration, h * static_cast<double>(j))});
    }
    const std::size_t n = stream.words.size();
    std::vector<double> starts(n), rawEnds(n);
    std::vector<std::optional<std::size_t>> seg(n);
    int64_t K = 0;
    for (std::size_t wi = 0; wi < n; ++wi) {
      const int64_t L = K + static_cast<int64_t>(stream.words[wi].ids.size());
      const auto firstIt = std::upper_bound(path.states.begin(), path.states.end(), 2 * K);
      const auto lastIt = std::upper_bound(path.states.begin(), path.states.end(), 2 * L - 1);
      if (firstIt == path.states.end() || lastIt == path.states.begin()) timestampsFail(Failure::noPath);
      const std::size_t first = static_cast<std::size_t>(firstIt - path.states.begin());
      const std::size_t last = static_cast<std::size_t>(lastIt - path.states.begin()) - 1;
      if (last < first) timestampsFail(Failure::noPath);
      const double rawStart = u * static_cast<double>(path.frames[first]);
      starts[wi] = rawStart;
      rawEnds[wi] = std::min({duration, rawStart + 1.0, u * static_cast<double>(path.frames[last] + 1)});
      for (std::size_t k = segments.size(); k-- > 0;)
        if (segments[k].start <= rawStart && rawStart < segments[k].end) {
          seg[wi] = k;
          break;
        }
      K = L;
    }
    for (std::size_t wi = 0; wi < n; ++wi) {
      if (!seg[wi] || (wi > 0 && seg[wi - 1] == seg[wi])) continue;
      const double segStart = segments[*seg[wi]].start;
      if (segStart < starts[wi] && starts[wi] - segStart <= F) starts[wi] = segStart;
    }
    for (std::size_t wi = 0; wi < n; ++wi) {
      double U;
      if (seg[wi] && (wi + 1 == n || seg[wi + 1] != seg[wi]))
        U = segments[*seg[wi]].end;
      else if (wi + 1 < n)
        U = starts[wi + 1];
      else
        U = rawEnds[wi];
      const double end = std::max(starts[wi], std::min({duration, starts[wi] + F, U}));
      Record r;
      r["text"] = stream.words[wi].text;
      r["start"] = starts[wi];
      r["end"] = end;
      if (stream.speaker)
        r["speaker"] = *stream.speaker;
      else
        r["speaker"] = nullptr;
      all.push_back({std::move(r), starts[wi], end});
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Record> out;
  for (auto& t : all) out.push_back(std::move(t.record));
  return out;
}

std::vector<NemotronWordAlignment::Record> NemotronWordAlignment::align(
    const std::string& text, const NemotronAlignmentTokenizer& tokenizer, NemotronCTCTimestamp& timestamp,
    const Array& states, const Array& speakerActivity, const NemotronTranscribeConfiguration& configuration,
    const std::optional<std::string>& language, double duration) {
  const int64_t classes = timestamp.decoder->projections[0].weight.shape(0) - 1;
  std::vector<Stream> found = streams(text, tokenizer, classes, language);
  if (found.empty()) return {};
  std::set<int64_t> distinct;
  for (const Stream& s : found)
    for (const Word& w : s.words) distinct.insert(w.ids.begin(), w.ids.end());
  std::vector<int64_t> columns{classes};
  columns.insert(columns.end(), distinct.begin(), distinct.end());
  std::map<int64_t, int64_t> columnOf;
  for (std::size_t i = 1; i < columns.size(); ++i) columnOf[columns[i]] = static_cast<int64_t>(i);
  for (Stream& s : found)
    for (Word& w : s.words)
      for (int64_t& id : w.ids) id = columnOf.at(id);
  const std::vector<float> logp = timestamp.logProbabilities(states, columns, configuration);
  return wordTimes(found, logp, static_cast<int64_t>(columns.size()), speakerActivity, configuration,
                   timestamp.decoder->factor, duration);
}

}  // namespace corvane
