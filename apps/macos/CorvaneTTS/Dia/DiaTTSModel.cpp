// The Dia voice's text encoding, guided delay-pattern generation, sampling and loading.

#include "CorvaneTTS/Dia/DiaTTSModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

namespace {

const Array& negativeInfinity() {
  static const Array value(-std::numeric_limits<float>::infinity());
  return value;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The first codebook values a channel cannot draw: codec codes and end-of-stream stay.
constexpr int kDrawableCodes = 1025;

}  // namespace

DiaEncodedText encodeDiaText(const std::string& text, const DiaConfig& config) {
  const std::string bytes = replaceAll(replaceAll(text, "[S1]", "\x01"), "[S2]", "\x02");
  const int L = static_cast<int>(config.data.textLength);
  std::vector<std::int32_t> tokens(L, static_cast<std::int32_t>(config.data.textPadValue));
  for (int i = 0; i < L && i < static_cast<int>(bytes.size()); ++i)
    tokens[i] = static_cast<unsigned char>(bytes[i]);
  DiaEncodedText e;
  e.tokens = Array(tokens, {1, L}, Dtype::Int32);
  e.positions = tensor::reshape(tensor::astype(tensor::arange(0, L), Dtype::Int32), {1, L});
  e.paddingMask = tensor::not_equal(
      e.tokens, Array(static_cast<std::int32_t>(config.data.textPadValue), Dtype::Int32));
  e.encoderMask = makeDiaAttentionMask(e.paddingMask, e.paddingMask, false);
  return e;
}

Array makeDiaAttentionMask(const Array& q, const Array& k, bool causal) {
  const int Tq = q.shape(1), Tk = k.shape(1);
  // Both real or both padding.
  Array mask = tensor::equal(tensor::expand_dims(tensor::astype(q, Dtype::Bool), 2),
                             tensor::expand_dims(tensor::astype(k, Dtype::Bool), 1));
  if (causal) {
    const Array rows = tensor::reshape(tensor::arange(0, Tq), {Tq, 1});
    const Array cols = tensor::reshape(tensor::arange(0, Tk), {1, Tk});
    mask = tensor::logical_and(mask, tensor::less_equal(cols, rows));
  }
  return tensor::expand_dims(mask, 1);
}

Array filterDiaLogits(const Array& logits, int topK, float topP) {
  Array logp = logits - tensor::logsumexp(logits, -1, true);
  const int V = logits.shape(-1);
  if (topP > 0.0f && topP < 1.0f) {
    const Array order = tensor::argsort(logp, -1);
    Array sorted = tensor::take_along_axis(logp, order, -1);
    const Array cumulative = tensor::cumsum(tensor::exp(sorted), -1);
    sorted =
        tensor::where(tensor::greater(cumulative, Array(1.0f - topP)), sorted, negativeInfinity());
    logp = tensor::put_along_axis(logp, order, sorted, -1);
  }
  if (topK > 0 && topK < V) {
    const Array threshold =
        tensor::take(tensor::sort(logp, -1), tensor::Array(V - topK, Dtype::Int32), -1);
    logp = tensor::where(tensor::less(logp, tensor::expand_dims(threshold, -1)), negativeInfinity(),
                         logp);
  }
  return logp;
}

std::vector<int> sampleDiaToken(const Array& logits, int topK, float temperature, float topP) {
  if (temperature == 0.0f)
    return tensor::astype(tensor::argmax(logits, -1), Dtype::Int32).to_vector<int>();
  const Array filtered = filterDiaLogits(logits, topK, topP) / Array(temperature);
  return tensor::astype(tensor::random::categorical(filtered, -1), Dtype::Int32).to_vector<int>();
}

Array revertDiaDelays(const Array& codes, const std::vector<std::int64_t>& delays, int frameLimit,
                      int channels, int eosValue) {
  const int F = codes.shape(1);
  const auto grid = tensor::astype(codes, Dtype::Int32).to_vector<int>();
  const int T = std::max(0, std::min(F - 1, frameLimit));
  const int maxDelay =
      delays.empty() ? 0 : static_cast<int>(*std::max_element(delays.begin(), delays.end()));
  const int limit = std::max(T - maxDelay, 0);
  int end = limit;
  for (int t = 0; t < T; ++t)
    if (grid[1 + t] == eosValue) {
      end = t;
      break;
    }
  const int N = std::min(end, limit);
  if (N <= 0) throw DiaError::noAudio();
  std::vector<std::int32_t> out(static_cast<std::size_t>(channels) * N);
  for (int c = 0; c < channels; ++c)
    for (int t = 0; t < N; ++t) {
      const int v = grid[static_cast<std::size_t>(c) * F + 1 + t + static_cast<int>(delays[c])];
      out[static_cast<std::size_t>(c) * N + t] = v < 0 || v > 1023 ? 0 : v;
    }
  return Array(out, {1, channels, N}, Dtype::Int32);
}

std::vector<std::vector<int>> runDiaDelayLoop(
    const DiaConfig& config, int maxSteps,
    const std::function<std::vector<int>(const std::vector<int>&, int)>& sample) {
  const int C = static_cast<int>(config.data.channels);
  const auto& delays = config.data.delayPattern;
  const int bos = static_cast<int>(config.data.audioBosValue);
  const int eos = static_cast<int>(config.data.audioEosValue);
  const int pad = static_cast<int>(config.data.audioPadValue);
  const int maxDelay = config.maxDelay();
  std::vector<std::vector<int>> frames{std::vector<int>(C, bos)};
  bool ended = false;
  int endStep = 0;
  for (int step = 0; step < maxSteps; ++step) {
    kestro::checkCancellation();
    std::vector<int> next = sample(frames[step], step);
    for (int c = 0; c < C; ++c)
      if (step < delays[c]) next[c] = bos;
    if (!ended && next[0] == eos) {
      ended = true;
      endStep = step;
    }
    if (ended) {
      const int d = step - endStep;
      for (int c = 0; c < C; ++c) {
        if (d == delays[c])
          next[c] = eos;
        else if (delays[c] < d)
          next[c] = pad;
      }
    }
    frames.push_back(std::move(next));
    if (ended && step - endStep >= maxDelay) break;
  }
  return frames;
}

DiaTTSModel::DiaTTSModel(std::shared_ptr<DiaModel> m, std::shared_ptr<DescriptDAC> d, DiaConfig c)
    : model(std::move(m)),
      dac(std::move(d)),
      config(std::move(c)),
      sampleRate_(static_cast<int>(config.model.sampleRate)) {}

GenerateParameters DiaTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 3072;
  p.temperature = 1.3f;
  p.topP = 0.95f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

Array DiaTTSModel::generateDiaCodes(const std::string& text, int topK, int maxSteps,
                                    float temperature, float topP) {
  const int C = static_cast<int>(config.data.channels);
  const DiaEncodedText e = encodeDiaText(text, config);
  const Array tokens = tensor::concatenate({tensor::zeros_like(e.tokens), e.tokens}, 0);
  const Array positions = tensor::concatenate({e.positions, e.positions}, 0);
  const Array padding = tensor::concatenate({e.paddingMask, e.paddingMask}, 0);
  const Array encoderMask = tensor::concatenate({e.encoderMask, e.encoderMask}, 0);
  auto& decoder = *model->decoder;
  const Array encoderOut = (*model->encoder)(tokens, positions, encoderMask);
  const auto cross = decoder.precomputeCrossAttentionKV(encoderOut, positions);
  DiaKVCacheList self;
  for (int i = 0; i < decoder.numLayers; ++i) self.push_back(std::make_shared<DiaKVCache>());
  const Array crossMask = makeDiaAttentionMask(tensor::full({2, 1}, Array(true)), padding, false);
  const auto frames =
      runDiaDelayLoop(config, maxSteps, [&](const std::vector<int>& frame, int step) {
        std::vector<std::int32_t> both(frame.begin(), frame.end());
        both.insert(both.end(), frame.begin(), frame.end());
        const Array ids(both, {2, 1, C}, Dtype::Int32);
        const Array position =
            tensor::full({2, 1}, Array(static_cast<std::int32_t>(step), Dtype::Int32));
        const Array logits = decoder.decodeStep(ids, position, encoderOut, crossMask, self, cross);
        const int V = logits.shape(3);
        const Array rows = tensor::reshape(logits, {2, C, V});
        if (onStepLogits) onStepLogits(step, rows);
        const Array uncond = tensor::take(rows, 0, 0), cond = tensor::take(rows, 1, 0);
        Array guided = cond + Array(cfgScale_) * (cond - uncond);
        guided = tensor::where(tensor::less(tensor::arange(0, V), Array(kDrawableCodes)), guided,
                               negativeInfinity());
        const auto next = sampleDiaToken(guided, topK, temperature, topP);
        for (auto& cache : self) tensor::eval({*cache->k, *cache->v});
        return next;
      });
  const int F = static_cast<int>(frames.size());
  std::vector<std::int32_t> grid(static_cast<std::size_t>(C) * F);
  for (int f = 0; f < F; ++f)
    for (int c = 0; c < C; ++c) grid[static_cast<std::size_t>(c) * F + f] = frames[f][c];
  return Array(grid, {C, F}, Dtype::Int32);
}

Array DiaTTSModel::synthesize(const std::string& text, const GenerateParameters& parameters) {
  const int audioLength = static_cast<int>(config.data.audioLength);
  const int maxSteps =
      std::max(1, std::min(audioLength, parameters.maxTokens.value_or(audioLength)));
  const Array grid =
      generateDiaCodes(text, cfgFilterTopK_, maxSteps, parameters.temperature, parameters.topP);
  const Array codes = revertDiaDelays(grid, config.data.delayPattern, audioLength,
                                      static_cast<int>(config.data.channels),
                                      static_cast<int>(config.data.audioEosValue));
  Array waveform = dac->decodeFromCodes(codes);
  waveform = tensor::reshape(waveform, {static_cast<int>(waveform.size())});
  tensor::eval(waveform);
  return waveform;
}

kestro::Async<Array> DiaTTSModel::generate(const std::string& text,
                                           const std::optional<std::string>&,
                                           const std::optional<Array>&,
                                           const std::optional<std::string>&,
                                           const std::optional<std::string>&,
                                           const GenerateParameters& parameters) {
  co_return synthesize(text, parameters);
}

AudioGenerationStream DiaTTSModel::generateStream(const std::string& text,
                                                  const std::optional<std::string>&,
                                                  const std::optional<Array>&,
                                                  const std::optional<std::string>&,
                                                  const std::optional<std::string>&,
                                                  const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<DiaTTSModel>(shared_from_this());
  return makeModelStream<DiaTTSModel>(
      self,
      [text, parameters](std::shared_ptr<DiaTTSModel> m,
                         const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        Array audio = m->synthesize(text, parameters);
        out.yield(AudioGeneration::audio(audio));
        co_return;
      },
      std::nullopt);
}

void checkDiaCodec(const DescriptDAC& dac, const DiaConfig& config) {
  // The generated codes reach 1023 in each of the channels.
  if (dac.config.nCodebooks < config.data.channels || dac.config.codebookSize < 1024)
    throw AudioGenerationError::invalidInput(
        "Dia writes " + std::to_string(config.data.channels) +
        " channels of codes up to 1023; its codec has " + std::to_string(dac.config.nCodebooks) +
        " codebooks of " + std::to_string(dac.config.codebookSize) + " entries");
}

std::shared_ptr<DiaModel> DiaTTSModel::loadNetwork(const fs::path& folder) {
  DiaConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = DiaConfig::decode(json); });
  auto model = tensor::nn::make<DiaModel>(config);
  const auto weights = tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  // Every parameter with its shape: a truncated checkpoint would otherwise speak noise from zero
  // projections. Keys that name nothing are ignored, as published checkpoints may carry them.
  model->update(weights, tensor::nn::Verify::AllModelKeysSet | tensor::nn::Verify::ShapeMismatch);
  model->train(false);
  tensor::eval(model->parameters());
  return model;
}

kestro::Async<std::shared_ptr<DiaTTSModel>> DiaTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto slash = repositoryID.find('/');
  const bool twoPieces = slash != std::string::npos && slash > 0 && slash + 1 < repositoryID.size();
  const auto repo = twoPieces ? RepoID::parse(repositoryID) : std::nullopt;
  if (!repo) throw DiaError::invalidRepo(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"*.json"}, std::nullopt, cache);
  auto network = loadNetwork(folder);
  std::shared_ptr<DescriptDAC> dac =
      co_await DescriptDAC::fromPretrained("mlx-community/descript-audio-codec-44khz", cache);
  checkDiaCodec(*dac, network->config);
  co_return std::make_shared<DiaTTSModel>(network, dac, network->config);
}

}  // namespace corvane
