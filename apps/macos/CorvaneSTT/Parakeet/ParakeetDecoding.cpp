#include <algorithm>

#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

const std::string kWordStart = "\xE2\x96\x81";

std::string tokenText(int64_t id, const std::vector<std::string>& vocabulary) {
  if (id < 0 || id >= static_cast<int64_t>(vocabulary.size())) return "";
  std::string text = vocabulary[static_cast<size_t>(id)];
  for (size_t at = text.find(kWordStart); at != std::string::npos; at = text.find(kWordStart, at + 1))
    text.replace(at, kWordStart.size(), " ");
  return text;
}

std::vector<int64_t> readInts(const Array& a) { return tensor::astype(a, Dtype::Int64).to_vector<int64_t>(); }

NemoAlignedResult resultOf(const std::vector<NemoAlignedToken>& tokens) {
  return NemoAlignedResult(sentencesFromTokens(tokens));
}

// Token and duration decisions of joint logits [..., V + 1 + extra] at index 0 of the leading axes.
struct Decision {
  Array token;
  Array duration;
};

Decision decide(const Array& logits, int V) {
  const int W = logits.shape(-1);
  const Array tokenLogits = tensor::slice(logits, {0, 0, 0, 0}, {logits.shape(0), 1, 1, V + 1});
  const Array durationLogits = tensor::slice(logits, {0, 0, 0, V + 1}, {logits.shape(0), 1, 1, W});
  return {tensor::astype(tensor::reshape(tensor::argmax(tokenLogits, -1), {-1}), Dtype::Int32),
          tensor::astype(tensor::reshape(tensor::argmax(durationLogits, -1), {-1}), Dtype::Int32)};
}

}  // namespace

bool isSpecialToken(int64_t id, const std::vector<std::string>& vocabulary) {
  if (id < 0 || id >= static_cast<int64_t>(vocabulary.size())) return false;
  const std::string& piece = vocabulary[static_cast<size_t>(id)];
  if (piece == "<unk>" || piece == "<pad>") return true;
  return piece.size() >= 4 && piece.compare(0, 2, "<|") == 0 &&
         piece.compare(piece.size() - 2, 2, "|>") == 0;
}

TDTStepFunction makeCompiledTDTStep(NemoPredictNetwork& decoder, NemoJointNetwork& joint,
                                    int vocabularySize) {
  const int V = vocabularySize;
  return tensor::compile(TDTStepFunction([&decoder, &joint, V](const std::vector<Array>& in) {
    const Array& frame = in[0];
    const Array& last = in[1];
    const Array isBlank = last == Array(V, Dtype::Int32);
    // The blank looks up row 0 and is then zeroed: the table has a row V only with blank_as_pad.
    const Array lookup = tensor::where(isBlank, Array(0, Dtype::Int32), last);
    Array e = (*decoder.prediction->embed)(lookup);
    e = tensor::where(tensor::expand_dims(isBlank, -1), Array(0.0f, e.dtype()), e);
    const NemoLSTMStep step = (*decoder.prediction->decRnn)(e, {in[2], in[3]});
    const Dtype type = frame.dtype();
    const Array logits = joint(frame, tensor::astype(step.output, type));
    const Decision d = decide(logits, V);
    return std::vector<Array>{tensor::concatenate({d.token, d.duration}),
                              tensor::astype(*step.state.hidden, type),
                              tensor::astype(*step.state.cell, type)};
  }));
}

double ParakeetModel::frameSeconds(int64_t n) const {
  const auto hop = static_cast<int64_t>(preprocessConfig.windowStride *
                                        static_cast<float>(preprocessConfig.sampleRate));
  return static_cast<double>(n * encoderConfig.subsamplingFactor * hop) /
         static_cast<double>(preprocessConfig.sampleRate);
}

NemoAlignedToken ParakeetModel::alignedToken(int64_t id, int64_t frame, int64_t frames) const {
  return {id, tokenText(id, vocabulary), frameSeconds(frame), frameSeconds(frames)};
}

// Without max_symbols a model that never advances would loop for ever; 10 decisions per frame
// bound every decoder.
int64_t ParakeetModel::decisionBound(int64_t length) const { return maxSymbols.value_or(10) * length; }

Array ParakeetModel::initialPredictionState(int batchSize) const {
  const auto& lstm = decoder->prediction->decRnn->layers;
  const int hidden = lstm.empty() ? decoder->predHidden : lstm[0].Wh.shape(1);
  return tensor::zeros({static_cast<int>(lstm.size()), batchSize, hidden}, computeDType);
}

std::vector<NemoAlignedResult> ParakeetModel::decode(const Array& features,
                                                     const std::optional<Array>& lengths) {
  Array x = features.ndim() == 2 ? tensor::expand_dims(features, 0) : features;
  switch (variant) {
    case Variant::tdt:
    case Variant::tdtCtc: {
      auto [encoded, encodedLengths] = encode(tensor::astype(x, computeDType), lengths);
      return decodeTDT(encoded, encodedLengths);
    }
    case Variant::rnnt: {
      auto [encoded, encodedLengths] = encode(x, lengths);
      return decodeRNNT(encoded, encodedLengths);
    }
    case Variant::ctc: {
      auto [encoded, encodedLengths] = encode(x, lengths);
      return decodeCTC(encoded, encodedLengths);
    }
  }
  return {};
}

std::pair<Array, Array> ParakeetModel::encode(const Array& features, const std::optional<Array>& lengthsIn) {
  const int B = features.shape(0);
  const int T = features.shape(1);
  const Array lengths = lengthsIn ? *lengthsIn
                                  : tensor::full({B}, Array(encoderConfig.maskPadding ? T - 1 : T, Dtype::Int32));
  if (encoderExecutionImplementation == EncoderExecutionImplementation::compiled &&
      !encoderConfig.maskPadding) {
    const std::string key = tensor::shape_to_string(features.shape()) + "-" +
                            std::string(tensor::dtype_name(features.dtype()));
    auto it = compiledEncoderFeaturesByShape.find(key);
    if (it == compiledEncoderFeaturesByShape.end()) {
      ParakeetConformer* conformer = encoder.get();
      it = compiledEncoderFeaturesByShape
               .emplace(key, tensor::compile(std::function<Array(const Array&)>(
                                 [conformer](const Array& f) { return (*conformer)(f).first; })))
               .first;
    }
    const Array encoded = it->second(features);
    const Array encodedLengths =
        encoder->preEncodeDw ? stridedLengths(lengths, encoder->preEncodeDw->samplingNum)
                             : tensor::astype(lengths, Dtype::Int32);
    return {encoded, encodedLengths};
  }
  return (*encoder)(features, lengths);
}

std::vector<NemoAlignedResult> ParakeetModel::decodeTDT(const Array& encoded, const Array& lengths) {
  if (!decoder || !joint) return {};
  tensor::eval(encoded, lengths);
  if (!usesReduxDecoding && tdtDecoderImplementation == TDTDecoderImplementation::hybrid)
    return decodeTDTHybrid(encoded, lengths);
  return decodeTDTSerial(encoded, lengths);
}

std::vector<NemoAlignedResult> ParakeetModel::decodeTDTSerial(const Array& encoded, const Array& lengths) {
  const int V = static_cast<int>(vocabulary.size());
  if (!compiledTDTStep_) compiledTDTStep_ = makeCompiledTDTStep(*decoder, *joint, V);
  const auto rowLengths = readInts(lengths);
  const int D = encoded.shape(2);
  std::vector<NemoAlignedResult> results;
  for (int b = 0; b < encoded.shape(0); ++b) {
    const Array row = tensor::slice(encoded, {b, 0, 0}, {b + 1, encoded.shape(1), D});
    const int64_t L = std::min<int64_t>(rowLengths[static_cast<size_t>(b)], encoded.shape(1));
    Array hidden = initialPredictionState(1);
    Array cell = hidden;
    Array last = tensor::full({1, 1}, Array(V, Dtype::Int32));
    int64_t t = 0, newSymbols = 0, steps = 0;
    std::vector<NemoAlignedToken> tokens;
    while (t < L) {
      if (steps >= decisionBound(L) && (usesReduxDecoding || !maxSymbols)) break;
      const Array frame = tensor::slice(row, {0, static_cast<int>(t), 0}, {1, static_cast<int>(t) + 1, D});
      auto out = (*compiledTDTStep_)({frame, last, hidden, cell});
      tensor::eval(out);
      const auto decision = readInts(out[0]);
      const int64_t k = decision[0];
      const int64_t i = decision[1];
      const bool inside = i >= 0 && i < static_cast<int64_t>(durations.size());
      const int64_t d = inside ? durations[static_cast<size_t>(i)] : 1;
      int64_t a = d;
      int64_t newTime = t + d;
      const int64_t symbolsBefore = newSymbols;
      if (usesReduxDecoding) {
        a = (k == V && d < 2) ? 1 : d;
        newTime = t + a;
        newSymbols = 0;
      } else if (d != 0) {
        newSymbols = 0;
      } else {
        newSymbols += 1;
        if (maxSymbols && newSymbols >= *maxSymbols) {
          newTime = t + 1;
          newSymbols = 0;
        }
      }
      if (tdtTraceEmitter) tdtTraceEmitter({b, t, symbolsBefore, k, i, k != V});
      if (k != V) {
        hidden = out[1];
        cell = out[2];
        last = tensor::full({1, 1}, Array(static_cast<int>(k), Dtype::Int32));
        if (!isSpecialToken(k, vocabulary)) tokens.push_back(alignedToken(k, t, a));
      }
      t = newTime;
      steps += 1;
    }
    results.push_back(resultOf(tokens));
  }
  return results;
}

std::vector<NemoAlignedResult> ParakeetModel::decodeTDTHybrid(const Array& encoded, const Array& lengths) {
  const int V = static_cast<int>(vocabulary.size());
  const int B = encoded.shape(0);
  const int Tmax = encoded.shape(1);
  const int D = encoded.shape(2);
  const auto rowLengths = readInts(lengths);
  std::vector<int64_t> time(static_cast<size_t>(B), 0), newSymbols(static_cast<size_t>(B), 0),
      steps(static_cast<size_t>(B), 0), length(static_cast<size_t>(B));
  std::vector<int> last(static_cast<size_t>(B), V);
  std::vector<std::vector<NemoAlignedToken>> tokens(static_cast<size_t>(B));
  for (int r = 0; r < B; ++r)
    length[static_cast<size_t>(r)] = std::min<int64_t>(rowLengths[static_cast<size_t>(r)], Tmax);
  Array hidden = initialPredictionState(B);
  Array cell = hidden;
  const int layers = hidden.shape(0);
  const int H = hidden.shape(2);
  const auto rowSlice = [&](const Array& state, int r) {
    return tensor::slice(state, {0, r, 0}, {layers, r + 1, H});
  };
  while (true) {
    std::vector<int> active;
    for (int r = 0; r < B; ++r) {
      const auto i = static_cast<size_t>(r);
      const bool bounded = !maxSymbols && steps[i] >= decisionBound(length[i]);
      if (time[i] < length[i] && !bounded) active.push_back(r);
    }
    if (active.empty()) break;
    std::vector<Array> frames, hs, cs;
    std::vector<int32_t> ids;
    for (int r : active) {
      const int t = static_cast<int>(time[static_cast<size_t>(r)]);
      frames.push_back(tensor::slice(encoded, {r, t, 0}, {r + 1, t + 1, D}));
      hs.push_back(rowSlice(hidden, r));
      cs.push_back(rowSlice(cell, r));
      ids.push_back(last[static_cast<size_t>(r)]);
    }
    const int n = static_cast<int>(active.size());
    const Array frame = tensor::concatenate(frames, 0);
    const Array idArray(ids, {n, 1});
    const NemoLSTMStep step = (*decoder)(idArray, {tensor::concatenate(hs, 1), tensor::concatenate(cs, 1)}, V);
    const Dtype type = frame.dtype();
    const Array logits = (*joint)(frame, tensor::astype(step.output, type));
    const Decision d = decide(logits, V);
    const Array decisions = tensor::stack({d.token, d.duration});
    tensor::eval(decisions);
    const auto values = readInts(decisions);
    const Array newHidden = tensor::astype(*step.state.hidden, type);
    const Array newCell = tensor::astype(*step.state.cell, type);
    std::vector<int> committedAt(static_cast<size_t>(B), -1);
    for (int j = 0; j < n; ++j) {
      const int r = active[static_cast<size_t>(j)];
      const auto i = static_cast<size_t>(r);
      const int64_t k = values[static_cast<size_t>(j)];
      const int64_t di = values[static_cast<size_t>(n + j)];
      const bool inside = di >= 0 && di < static_cast<int64_t>(durations.size());
      const int64_t dur = inside ? durations[static_cast<size_t>(di)] : 1;
      int64_t a = dur;
      int64_t newTime = time[i] + dur;
      const int64_t before = newSymbols[i];
      if (dur != 0) {
        newSymbols[i] = 0;
      } else {
        newSymbols[i] += 1;
        if (maxSymbols && newSymbols[i] >= *maxSymbols) {
          newTime = time[i] + 1;
          newSymbols[i] = 0;
          a = 0;
        }
      }
      if (tdtTraceEmitter) tdtTraceEmitter({r, time[i], before, k, di, k != V});
      if (k != V) {
        committedAt[i] = j;
        last[i] = static_cast<int>(k);
        if (!isSpecialToken(k, vocabulary)) tokens[i].push_back(alignedToken(k, time[i], a));
      }
      time[i] = newTime;
      steps[i] += 1;
    }
    std::vector<Array> nextH, nextC;
    for (int r = 0; r < B; ++r) {
      const int j = committedAt[static_cast<size_t>(r)];
      nextH.push_back(j >= 0 ? rowSlice(newHidden, j) : rowSlice(hidden, r));
      nextC.push_back(j >= 0 ? rowSlice(newCell, j) : rowSlice(cell, r));
    }
    hidden = tensor::concatenate(nextH, 1);
    cell = tensor::concatenate(nextC, 1);
  }
  std::vector<NemoAlignedResult> results;
  for (const auto& t : tokens) results.push_back(resultOf(t));
  return results;
}

std::vector<NemoAlignedResult> ParakeetModel::decodeRNNT(const Array& encoded, const Array& lengths) {
  if (!decoder || !joint) return {};
  tensor::eval(encoded, lengths);
  const int V = static_cast<int>(vocabulary.size());
  const int D = encoded.shape(2);
  const auto rowLengths = readInts(lengths);
  std::vector<NemoAlignedResult> results;
  for (int b = 0; b < encoded.shape(0); ++b) {
    const int64_t L = std::min<int64_t>(rowLengths[static_cast<size_t>(b)], encoded.shape(1));
    NemoLSTMState state;
    int64_t last = V, t = 0, newSymbols = 0, steps = 0;
    std::vector<NemoAlignedToken> tokens;
    while (t < L) {
      if (!maxSymbols && steps >= decisionBound(L)) break;
      std::optional<Array> previous;
      if (last != V) previous = tensor::full({1, 1}, Array(static_cast<int>(last), Dtype::Int32));
      const NemoLSTMStep step = (*decoder)(previous, state);
      const Dtype type = encoded.dtype();
      const Array frame = tensor::slice(encoded, {b, static_cast<int>(t), 0}, {b + 1, static_cast<int>(t) + 1, D});
      const Array logits = (*joint)(frame, tensor::astype(step.output, type));
      const int64_t k = tensor::argmax(tensor::reshape(logits, {-1})).item<uint32_t>();
      steps += 1;
      if (k == V) {
        t += 1;
        newSymbols = 0;
        continue;
      }
      state = {tensor::astype(*step.state.hidden, type), tensor::astype(*step.state.cell, type)};
      last = k;
      if (!isSpecialToken(k, vocabulary)) tokens.push_back(alignedToken(k, t, 1));
      newSymbols += 1;
      if (maxSymbols && newSymbols >= *maxSymbols) {
        t += 1;
        newSymbols = 0;
      }
    }
    results.push_back(resultOf(tokens));
  }
  return results;
}

std::vector<NemoAlignedResult> ParakeetModel::decodeCTC(const Array& encoded, const Array& lengths) {
  if (!ctcDecoder) return {};
  const Array logProbabilities = ctcDecoder->logProbabilities(encoded);
  tensor::eval(logProbabilities, lengths);
  const int V = static_cast<int>(vocabulary.size());
  const auto rowLengths = readInts(lengths);
  const int T = logProbabilities.shape(1);
  const int C = logProbabilities.shape(2);
  std::vector<NemoAlignedResult> results;
  for (int b = 0; b < encoded.shape(0); ++b) {
    const int L = static_cast<int>(std::clamp<int64_t>(rowLengths[static_cast<size_t>(b)], 0, T));
    std::vector<NemoAlignedToken> tokens;
    if (L > 0) {
      const Array rows = tensor::slice(logProbabilities, {b, 0, 0}, {b + 1, L, C});
      const auto ids = readInts(tensor::reshape(tensor::argmax(rows, -1), {-1}));
      for (const auto& span : NemoDecodingLogic::ctcSpans(ids, V)) {
        if (isSpecialToken(span.token, vocabulary)) continue;
        NemoAlignedToken token = alignedToken(span.token, span.startFrame, 0);
        token.duration = frameSeconds(span.endFrame) - token.start;
        tokens.push_back(token);
      }
    }
    results.push_back(resultOf(tokens));
  }
  return results;
}

}  // namespace corvane
