#pragma once

// The layers Kokoro and Kitten share: their configuration records, the phoneme ALBERT encoder,
// the style-conditioned blocks, the weight-normalised convolution and harmonic source, the
// iSTFTNet generators and decoders, the text and duration encoders with the prosody predictor,
// and the vocoders' short-time Fourier transforms. Tensors are channels-first [B, C, T] between
// blocks; every convolution runs on a channels-last view. The networks serve a batch of one.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "Tensor/NN/NN.h"

namespace corvane {

// ---- configuration -------------------------------------------------------------------------

struct PLBertConfig {
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t embeddingSize = 128;
  std::int64_t innerGroupNum = 1;
  std::int64_t numHiddenGroups = 1;
  float hiddenDropoutProb = 0.1f;
  float attentionProbsDropoutProb = 0.1f;
  std::int64_t typeVocabSize = 2;
  float layerNormEps = 1e-12f;

  /// Throws DecodingError.
  static PLBertConfig decode(const nlohmann::json& object, const std::string& path = "");
  bool operator==(const PLBertConfig&) const = default;
};

struct ISTFTNetConfig {
  std::vector<int> resblockKernelSizes;
  std::vector<int> upsampleRates;
  std::int64_t upsampleInitialChannel = 0;
  std::vector<std::vector<int>> resblockDilationSizes;
  std::vector<int> upsampleKernelSizes;
  std::int64_t genIstftNFft = 0;
  std::int64_t genIstftHopSize = 0;

  static ISTFTNetConfig decode(const nlohmann::json& object, const std::string& path = "");
  /// All seven keys, in declaration order.
  nlohmann::json encode() const;
  bool operator==(const ISTFTNetConfig&) const = default;
};

struct KokoroConfig {
  std::string modelType = "kokoro";
  std::int64_t dimIn = 64;
  float dropout = 0.2f;
  std::int64_t hiddenDim = 0;
  std::int64_t maxConvDim = 512;
  std::int64_t maxDur = 50;
  bool multispeaker = false;
  std::int64_t nLayer = 3;
  std::int64_t nMels = 80;
  std::int64_t nToken = 0;
  std::int64_t styleDim = 128;
  std::int64_t textEncoderKernelSize = 5;
  std::map<std::string, std::int64_t> vocab;
  PLBertConfig plbert;
  ISTFTNetConfig istftnet;
  std::int64_t sampleRate = 24000;
  std::int64_t asrResDim = 64;
  std::optional<std::string> voicesPath;
  std::optional<std::map<std::string, float>> speedPriors;
  std::optional<std::map<std::string, std::string>> voiceAliases;
  std::optional<BaseConfiguration::Quantization> quantization;

  static KokoroConfig decode(const nlohmann::json& object);
  /// Throws AudioGenerationError::invalidInput naming the first size the networks cannot be
  /// built from (non-positive, overflowing, or breaking a layer's precondition).
  void validate() const;
};

struct KittenTTSConfig {
  std::string modelType;
  std::int64_t hiddenDim = 0;
  std::int64_t maxConvDim = 0;
  std::int64_t maxDur = 0;
  std::int64_t nLayer = 0;
  std::int64_t nMels = 0;
  std::int64_t nToken = 0;
  std::int64_t styleDim = 0;
  std::int64_t textEncoderKernelSize = 0;
  std::int64_t asrResDim = 0;
  std::int64_t sampleRate = 24000;
  std::optional<std::int64_t> decoderOutDim;
  std::string voicesPath = "voices.npz";
  std::optional<std::map<std::string, float>> speedPriors;
  std::optional<std::map<std::string, std::string>> voiceAliases;
  PLBertConfig plbert;
  ISTFTNetConfig istftnet;
  std::optional<BaseConfiguration::Quantization> quantization;

  static KittenTTSConfig decode(const nlohmann::json& object);
  /// As KokoroConfig::validate, plus Kitten's hop of 5 and finite positive speed priors.
  void validate() const;
};

// ---- weight-normalised convolution and harmonic source -------------------------------------

/// v / (‖v‖ + 1e-7) · g, the norm taken over every axis but `dim`.
tensor::Array weightNorm(const tensor::Array& v, const tensor::Array& g, int dim);

class WeightNormedConv : public tensor::nn::Module {
 public:
  enum class ConvOp { conv1d, convTranspose1d };

  WeightNormedConv(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
                   int dilation = 1, int groups = 1, bool bias = true, bool encode = false);
  /// x channels-last [B, T, C]; the weight is reversed to [b, k, a] unless its last axis already
  /// matches x's or the convolution is grouped.
  tensor::Array operator()(const tensor::Array& x, ConvOp op = ConvOp::conv1d);
  /// Runs on a channels-first [B, C, T] input and returns channels-first.
  tensor::Array channelsFirst(const tensor::Array& x, ConvOp op = ConvOp::conv1d);

  int stride, padding, dilation, groups;
  bool encode;
  tensor::Array weight_g, weight_v;
  std::optional<tensor::Array> bias;
};

/// Linear resampling of [B, C, n] along axis 2 to `size`, sample centres at half positions.
tensor::Array interpolate1d(const tensor::Array& x, int size);

class SineGenerator {
 public:
  SineGenerator(int sampRate, int upsampleScale, int harmonicNum = 0, float sineAmp = 0.1f,
                float noiseStd = 0.003f, float voicedThreshold = 0.0f);
  /// f0 [B, T, 1] at the audio rate → (sine waves, voiced mask, noise).
  std::tuple<tensor::Array, tensor::Array, tensor::Array> operator()(const tensor::Array& f0);

  float sineAmp, noiseStd;
  int harmonicNum, samplingRate;
  float voicedThreshold;
  int upsampleScale;
  /// The draws from the global random state, replaceable by tests: (shape) → normal samples.
  std::function<tensor::Array(const tensor::Shape&)> startPhases, noiseSamples;
};

class SourceModule : public tensor::nn::Module {
 public:
  SourceModule(int samplingRate, int upsampleScale, int harmonicNum = 0, float sineAmp = 0.1f,
               float addNoiseStd = 0.003f, float voicedThreshold = 0.0f);
  /// f0 [B, T, 1] → (merged excitation [B, T, 1], noise [B, T, 1], voiced mask [B, T, 1]).
  std::tuple<tensor::Array, tensor::Array, tensor::Array> operator()(const tensor::Array& f0);

  SineGenerator sineGen;
  tensor::nn::Child<tensor::nn::Linear> lLinear;
};

// ---- short-time Fourier transforms ---------------------------------------------------------

/// Symmetric Hann window of m points.
tensor::Array hanning(int m);
/// Unwraps p [R, F] along the frames.
tensor::Array unwrapPhase(const tensor::Array& p);
/// Complex spectrum [n/2 + 1, F] of a one-axis signal, reflect-padded by n/2.
tensor::Array stftSpectrum(const tensor::Array& x, int nFft, int hopLength, int winLength);
/// Overlap-add of a complex spectrum [w/2 + 1, F] → [(F − 1)·h] samples (w a multiple of h).
tensor::Array istftOverlapAdd(const tensor::Array& spectrum, int hopLength, int winLength);

class KokoroSTFT {
 public:
  KokoroSTFT(int filterLength, int hopLength, int winLength);
  /// x [B, L] or [L] → (magnitude, phase), each [B, n/2 + 1, F].
  std::pair<tensor::Array, tensor::Array> transform(const tensor::Array& x) const;
  /// → [B, 1, samples].
  tensor::Array inverse(const tensor::Array& magnitude, const tensor::Array& phase) const;

  int filterLength, hopLength, winLength;
};

// ---- style-conditioned blocks --------------------------------------------------------------

class BiLSTM : public tensor::nn::Module {
 public:
  BiLSTM(int inputSize, int hiddenSize);
  /// [B, T, I] or [T, I] → [B, T, 2·Hd] (a batch axis of 1 added to a two-axis input).
  tensor::Array operator()(const tensor::Array& x);
  tensor::Array forwardDirection(const tensor::Array& x);
  tensor::Array backwardDirection(const tensor::Array& x);

  int inputSize, hiddenSize;
  tensor::Array Wx_forward, Wh_forward, bias_ih_forward, bias_hh_forward;
  tensor::Array Wx_backward, Wh_backward, bias_ih_backward, bias_hh_backward;
};

class LinearNorm : public tensor::nn::Module {
 public:
  LinearNorm(int inDim, int outDim);
  tensor::Array operator()(const tensor::Array& x) { return linearLayer(x); }
  tensor::nn::Child<tensor::nn::Linear> linearLayer;
};

class InstanceNorm1d : public tensor::nn::Module {
 public:
  InstanceNorm1d(int numFeatures, float eps = 1e-5f) : numFeatures(numFeatures), eps(eps) {}
  tensor::Array operator()(const tensor::Array& x) const;
  int numFeatures;
  float eps;
};

class AdaIN1d : public tensor::nn::Module {
 public:
  AdaIN1d(int styleDim, int numFeatures);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& s);
  tensor::nn::Child<InstanceNorm1d> norm;
  tensor::nn::Child<tensor::nn::Linear> fc;
};

class AdaLayerNorm : public tensor::nn::Module {
 public:
  AdaLayerNorm(int styleDim, int channels, float eps = 1e-5f);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& s);
  int channels;
  float eps;
  tensor::nn::Child<tensor::nn::Linear> fc;
};

class UpSample1d : public tensor::nn::Module {
 public:
  explicit UpSample1d(std::string layerType) : layerType(std::move(layerType)) {}
  tensor::Array operator()(const tensor::Array& x) const;
  std::string layerType;
};

class AdainResBlock1d : public tensor::nn::Module {
 public:
  AdainResBlock1d(int dimIn, int dimOut, int styleDim = 64, bool upsample = false,
                  float dropoutP = 0.0f);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& s);
  tensor::Array shortcut(const tensor::Array& x);
  tensor::Array residual(const tensor::Array& x, const tensor::Array& s);

  int dimIn;
  std::string upsampleType;
  tensor::nn::Child<WeightNormedConv> conv1, conv2;
  tensor::nn::Child<AdaIN1d> norm1, norm2;
  tensor::nn::Child<UpSample1d> upsample;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
  tensor::nn::Child<WeightNormedConv> conv1x1, pool;
};

class AdaINResBlock1 : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument for fewer than three dilations.
  AdaINResBlock1(int channels, int kernelSize, const std::vector<int>& dilation, int styleDim);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& s);

  tensor::nn::List<WeightNormedConv> convs1, convs2;
  tensor::nn::List<AdaIN1d> adain1, adain2;
  tensor::Array alpha1_0, alpha1_1, alpha1_2, alpha2_0, alpha2_1, alpha2_2;
};

// ---- ALBERT encoder ------------------------------------------------------------------------

class AlbertEmbeddings : public tensor::nn::Module {
 public:
  AlbertEmbeddings(const PLBertConfig& config, int vocabSize);
  tensor::Array operator()(const tensor::Array& ids,
                           const std::optional<tensor::Array>& tokenTypes = std::nullopt);
  tensor::nn::Child<tensor::nn::Embedding> wordEmbeddings, positionEmbeddings, tokenTypeEmbeddings;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
};

class AlbertSelfAttention : public tensor::nn::Module {
 public:
  explicit AlbertSelfAttention(const PLBertConfig& config);
  tensor::Array splitHeads(const tensor::Array& x) const;
  tensor::Array operator()(const tensor::Array& h, const std::optional<tensor::Array>& mask);
  int numAttentionHeads, attentionHeadSize, allHeadSize;
  tensor::nn::Child<tensor::nn::Linear> query, key, value, dense;
  tensor::nn::Child<tensor::nn::LayerNorm> layerNorm;
  tensor::nn::Child<tensor::nn::Dropout> dropout;
};

class AlbertLayer : public tensor::nn::Module {
 public:
  explicit AlbertLayer(const PLBertConfig& config);
  tensor::Array feedForward(const tensor::Array& x);
  tensor::nn::Child<AlbertSelfAttention> attention;
  tensor::nn::Child<tensor::nn::LayerNorm> fullLayerNorm;
  tensor::nn::Child<tensor::nn::Linear> ffn, ffnOutput;
};

class AlbertLayerGroup : public tensor::nn::Module {
 public:
  explicit AlbertLayerGroup(const PLBertConfig& config);
  tensor::nn::List<AlbertLayer> albertLayers;
};

class AlbertEncoder : public tensor::nn::Module {
 public:
  explicit AlbertEncoder(const PLBertConfig& config);
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask);
  PLBertConfig config;
  tensor::nn::Child<tensor::nn::Linear> embeddingMapping;
  tensor::nn::List<AlbertLayerGroup> albertLayerGroups;
};

class Albert : public tensor::nn::Module {
 public:
  Albert(const PLBertConfig& config, int vocabSize);
  /// ids [B, L]; mask [B, L] with 1 for real tokens → (sequence [B, L, H], pooled [B, H]).
  std::pair<tensor::Array, tensor::Array> operator()(
      const tensor::Array& ids, const std::optional<tensor::Array>& mask = std::nullopt);
  PLBertConfig config;
  tensor::nn::Child<AlbertEmbeddings> embeddings;
  tensor::nn::Child<AlbertEncoder> encoder;
  tensor::nn::Child<tensor::nn::Linear> pooler;
};

// ---- iSTFTNet generators and decoders ------------------------------------------------------

/// The generator of both voices; Kitten's replaces the transforms by its own.
class KokoroGenerator : public tensor::nn::Module {
 public:
  KokoroGenerator(int styleDim, const ISTFTNetConfig& config);
  /// x [1, c0, T], s [1, styleDim], f0 [1, T] → waveform [1, 1, samples].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& s, const tensor::Array& f0);
  /// The excitation [1, L] the source makes from f0 [1, Tf].
  tensor::Array harmonicSource(const tensor::Array& f0);
  virtual std::pair<tensor::Array, tensor::Array> analyse(const tensor::Array& x) const;
  virtual tensor::Array synthesise(const tensor::Array& magnitude,
                                   const tensor::Array& phase) const;
  virtual ~KokoroGenerator() = default;

  int numKernels, numUpsamples, postNFft, hopSize;
  KokoroSTFT stftModule;
  /// Replaces the source's analysis when set (tests): a phase near ±π is 2π apart between two
  /// correct transforms, so a reference is compared on its own spectrum.
  std::function<std::pair<tensor::Array, tensor::Array>(const tensor::Array&)> spectrumOverride;
  tensor::nn::Child<SourceModule> mSource;
  tensor::nn::Child<tensor::nn::Upsample> f0Upsamp;
  tensor::nn::List<tensor::nn::Conv1d> noiseConvs;
  tensor::nn::List<AdaINResBlock1> noiseRes;
  tensor::nn::List<WeightNormedConv> ups;
  tensor::nn::List<AdaINResBlock1> resblocks;
  tensor::nn::Child<WeightNormedConv> convPost;
};

class KittenGenerator : public KokoroGenerator {
 public:
  KittenGenerator(int styleDim, const ISTFTNetConfig& config) : KokoroGenerator(styleDim, config) {}
  std::pair<tensor::Array, tensor::Array> transform(const tensor::Array& x) const;
  tensor::Array inverse(const tensor::Array& magnitude, const tensor::Array& phase) const;
  std::pair<tensor::Array, tensor::Array> analyse(const tensor::Array& x) const override {
    return transform(x);
  }
  tensor::Array synthesise(const tensor::Array& magnitude,
                           const tensor::Array& phase) const override {
    return inverse(magnitude, phase);
  }
};

/// Both decoders: Kokoro's widths are 2·C0 and C0, Kitten's `maxConvDim` and `decoderOutDim`.
class KokoroDecoder : public tensor::nn::Module {
 public:
  explicit KokoroDecoder(const KokoroConfig& config);
  /// asr [1, hiddenDim, T], f0Curve and nCurve [1, 2T], s [1, styleDim] → [1, 1, samples].
  tensor::Array operator()(const tensor::Array& asr, const tensor::Array& f0Curve,
                           const tensor::Array& nCurve, const tensor::Array& s);
  /// Everything before the generator: [1, C0, 2T].
  tensor::Array features(const tensor::Array& asr, const tensor::Array& f0Curve,
                         const tensor::Array& nCurve, const tensor::Array& s);

  tensor::nn::Child<AdainResBlock1d> encode;
  tensor::nn::List<AdainResBlock1d> decode;
  tensor::nn::Child<WeightNormedConv> f0Conv, nConv;
  tensor::nn::List<WeightNormedConv> asrRes;
  tensor::nn::Child<KokoroGenerator> generator;

 protected:
  KokoroDecoder(int hiddenDim, int styleDim, int asrResDim, int width, int lastWidth,
                std::shared_ptr<KokoroGenerator> generator);
};

class KittenDecoder : public KokoroDecoder {
 public:
  explicit KittenDecoder(const KittenTTSConfig& config);
};

// ---- text encoder, duration encoder, prosody predictor -------------------------------------

/// One text-encoder stage: the convolution under "0", its normalisation under "1".
class ConvNormStage : public tensor::nn::Module {
 public:
  ConvNormStage(int channels, int kernelSize);
  tensor::nn::Child<WeightNormedConv> conv;
  tensor::nn::Child<tensor::nn::LayerNorm> norm;
};

class KokoroTextEncoder : public tensor::nn::Module {
 public:
  KokoroTextEncoder(int channels, int kernelSize, int depth, int nSymbols);
  /// ids [1, T], mask [1, T] (true at padding) → [1, C, T].
  tensor::Array operator()(const tensor::Array& ids, const tensor::Array& mask);
  tensor::nn::Child<tensor::nn::Embedding> embedding;
  tensor::nn::List<ConvNormStage> cnn;
  tensor::nn::Child<BiLSTM> lstm;
};

class KokoroDurationEncoder : public tensor::nn::Module {
 public:
  KokoroDurationEncoder(int styleDim, int dModel, int nLayers);
  /// x [1, D, T], style [1, styleDim], mask [1, T] → [1, T, D + styleDim].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& style,
                           const tensor::Array& mask);
  int dModel, styDim, nLayers;
  tensor::nn::List<tensor::nn::Module> lstms;
};

class KokoroProsodyPredictor : public tensor::nn::Module {
 public:
  KokoroProsodyPredictor(int styleDim, int dHid, int nLayers, int maxDur, float dropout = 0.0f);
  /// x [1, D + styleDim, T'], s [1, styleDim] → (F0, N), each [1, 2T'].
  std::pair<tensor::Array, tensor::Array> predictF0AndN(const tensor::Array& x,
                                                        const tensor::Array& s);
  tensor::nn::Child<KokoroDurationEncoder> textEncoder;
  tensor::nn::Child<BiLSTM> lstm;
  tensor::nn::Child<LinearNorm> durationProj;
  tensor::nn::Child<BiLSTM> shared;
  tensor::nn::List<AdainResBlock1d> f0Blocks, nBlocks;
  tensor::nn::Child<tensor::nn::Conv1d> f0Proj, nProj;
};

// Kitten's networks are the same classes.
using KittenTextEncoder = KokoroTextEncoder;
using KittenDurationEncoder = KokoroDurationEncoder;
using KittenProsodyPredictor = KokoroProsodyPredictor;

/// The voice rows [R, 256] of a tensor as read from a file (a middle axis of 1 removed), or
/// invalidInput naming the voice.
tensor::Array voiceRows(const tensor::Array& tensor, const std::string& name);

/// Zero where `mask` (broadcastable) is true.
tensor::Array maskedFill(const tensor::Array& x, const tensor::Array& mask);

}  // namespace corvane
