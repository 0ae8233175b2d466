#include "CorvaneCodecs/DACVAEDecoder/DACVAE.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/DACCheckpoint.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Conv.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

// ---- projections and the full decoder ------------------------------------------------------

DACVAEQuantizerProj::DACVAEQuantizerProj(int inDim, int outDim) {
  const float bound = static_cast<float>(std::sqrt(1.0 / inDim));
  const Array v = tensor::random::uniform(Array(-bound), Array(bound), {outDim, 1, inDim});
  weightG = normExceptAxis(v, 0);
  weightV = v / (weightG + Array(1e-12f));
  biasParam = tensor::zeros({outDim});
  register_parameter("weight_g", weightG);
  register_parameter("weight_v", weightV);
  register_parameter("bias", biasParam);
}

Array DACVAEQuantizerProj::operator()(const Array& x) {
  const Array g = tensor::astype(weightG, tensor::Dtype::Float32), v = tensor::astype(weightV, tensor::Dtype::Float32);
  // The epsilon keeps an all-zero direction channel at zero instead of 0 / 0.
  const Array w = g * v / (normExceptAxis(v, 0) + Array(1e-12f));
  return tensor::conv1d(x, w) + biasParam;
}

namespace {
const std::vector<int> kWatermarkRates = {8, 5, 4, 2};
}

DACVAEFullDecoder::DACVAEFullDecoder(int inputChannel, int channels, const std::vector<int>& rates,
                                     const std::optional<std::vector<int>>& wmRates, int wmChannels, int nbits,
                                     int dOut, int dWmOut)
    : alpha(static_cast<float>(wmChannels) / static_cast<float>(dWmOut)) {
  const std::vector<int> strides = wmRates.value_or(kWatermarkRates);
  convIn = nn::make<DACVAEWNConv1d>(inputChannel, channels, 7, 1, 1, true, false, "none", "weight_norm");
  const size_t n = std::min(rates.size(), strides.size());
  for (size_t i = 0; i < n; ++i) {
    blocks.push_back(nn::make<DACVAEDecoderBlock>(channels >> i, channels >> (i + 1), rates[i], strides[i], 3));
  }
  const int last = channels >> n;
  snakeOut = nn::make<DACVAESnake1d>(last);
  convOut = nn::make<DACVAEWNConv1d>(last, dOut, 7, 1, 1, true, false, "none", "weight_norm");
  wmModel = nn::make<DACVAEWatermarker>(dOut, dWmOut, wmChannels, 512, nbits, 2);
  register_module("conv_in", convIn);
  register_module("blocks", blocks);
  register_module("snake_out", snakeOut);
  register_module("conv_out", convOut);
  register_module("wm_model", wmModel);
  wmModel->setSharedLayers(snakeOut.shared(), convOut.shared());
}

Array DACVAEFullDecoder::operator()(const Array& x, const std::optional<Array>&) {
  Array h = convIn(x);
  for (auto& block : blocks) h = (*block)(h);
  return h;
}

Array DACVAEFullDecoder::decodeWithWatermark(const Array& h, const std::optional<Array>& message) {
  if (message && alpha > 0) return applyWatermark(h, *message);
  return tensor::tanh(convOut(snakeOut(h)));
}

Array DACVAEFullDecoder::applyWatermark(const Array& h, const Array& message) {
  if (!missingWatermarkKeys.empty()) {
    throw std::logic_error("The watermark network was not loaded (missing " + missingWatermarkKeys.front() + ")");
  }
  dac::requireRank(h, 3, "The decoder features [batch, time, channels]");
  wmModel->msgProcessor->checkMessage(message, h.shape()[0]);
  std::int64_t product = 1;
  for (auto& block : blocks) product *= block->strideWM;
  if (h.shape()[1] % product != 0) {
    throw std::invalid_argument("The watermark needs a length that is a multiple of " + std::to_string(product) +
                                ", got " + std::to_string(h.shape()[1]));
  }
  Array w = (*wmModel->encoderBlock)(h);
  for (size_t i = blocks.size(); i-- > 0;) w = blocks[i].downsampleGroup(w);
  w = wmModel->encoderBlock->postProcess(w);
  w = tensor::swapaxes((*wmModel->msgProcessor)(tensor::swapaxes(w, 1, 2), message), 1, 2);
  w = (*wmModel->decoderBlock)(w);
  for (auto& block : blocks) w = block->upsampleGroup(w);
  w = wmModel->decoderBlock->postProcess(w);
  return wmModel->encoderBlock->forwardNoWMConv(h) + Array(alpha) * w;
}

// ---- the codec -----------------------------------------------------------------------------

namespace {

std::vector<int> dims(const std::vector<std::int64_t>& values, const std::string& field) {
  std::vector<int> out;
  for (std::int64_t v : values) out.push_back(dac::dimension(v, field));
  return out;
}

}  // namespace

DACVAE::DACVAE(const DACVAEConfig& config_)
    : config((config_.validate(), config_)), sampleRate(config.sampleRate), hopLength(config.hopLength()) {
  encoder = nn::make<DACVAEEncoder>(static_cast<int>(config.encoderDim), dims(config.encoderRates, "encoder_rates"),
                                    static_cast<int>(config.latentDim));
  quantizerInProj = nn::make<DACVAEQuantizerInProj>(static_cast<int>(config.latentDim), static_cast<int>(config.codebookDim));
  quantizerOutProj = nn::make<DACVAEQuantizerOutProj>(static_cast<int>(config.codebookDim), static_cast<int>(config.latentDim));
  decoder = nn::make<DACVAEFullDecoder>(static_cast<int>(config.latentDim), static_cast<int>(config.decoderDim),
                                        dims(config.decoderRates, "decoder_rates"), std::nullopt, 32, 16, 1, 128);
  register_module("encoder", encoder);
  register_module("quantizer_in_proj", quantizerInProj);
  register_module("quantizer_out_proj", quantizerOutProj);
  register_module("decoder", decoder);
}

Array DACVAE::padToHopLength(const Array& audio) const {
  dac::requireRank(audio, 3, "Audio [batch, samples, channels]");
  const std::int64_t r = audio.shape()[1] % hopLength;
  if (r == 0) return audio;
  return tensor::pad(audio, {1}, {0}, {static_cast<int>(hopLength - r)});
}

Array DACVAE::encode(const Array& audio) {
  dac::requireRank(audio, 3, "Audio [batch, samples, 1]");
  const Array projected = quantizerInProj(encoder(padToHopLength(audio)));
  const Array latent = tensor::split(projected, 2, 2)[0];
  return tensor::swapaxes(latent, 1, 2);
}

Array DACVAE::operator()(const Array& audio) {
  dac::requireRank(audio, 3, "Audio [batch, 1, samples]");
  return encode(tensor::swapaxes(audio, 1, 2));
}

Array DACVAE::decodeLatents(const Array& latents) {
  dac::requireRank(latents, 3, "Latents [batch, frames, codebookDim]");
  if (latents.shape()[2] != config.codebookDim) {
    throw std::invalid_argument("Latents must have " + std::to_string(config.codebookDim) + " channels, got " +
                                dac::shapeText(latents.shape()));
  }
  const Array h = (*decoder)(quantizerOutProj(latents));
  return tensor::tanh(decoder->convOut(decoder->snakeOut(h)));
}

Array DACVAE::decode(const Array& latents, std::optional<std::int64_t> chunkSize) {
  dac::requireRank(latents, 3, "Latents [batch, codebookDim, frames]");
  if (chunkSize) return decodeChunked(latents, *chunkSize, 4);
  return decodeLatents(tensor::swapaxes(latents, 1, 2));
}

// ---- chunked and streaming decoding --------------------------------------------------------

namespace {

// The linear ramp of n points from a to b, both ends included, shaped [1, n, 1].
Array ramp(std::int64_t n, float a, float b) {
  std::vector<float> v(static_cast<size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t j = 0; j < n; ++j) {
    v[static_cast<size_t>(j)] = n == 1 ? a : a + (b - a) * (static_cast<float>(j) / static_cast<float>(n - 1));
  }
  return Array(v, {1, static_cast<int>(v.size()), 1});
}

Array samples(const Array& audio, std::int64_t start, std::int64_t stop) {
  return tensor::slice(audio, {0, static_cast<int>(start), 0},
                       {audio.shape()[0], static_cast<int>(stop), audio.shape()[2]});
}

Array frames(const Array& timeMajor, std::int64_t start, std::int64_t stop) {
  return tensor::slice(timeMajor, {0, static_cast<int>(start), 0},
                       {timeMajor.shape()[0], static_cast<int>(stop), timeMajor.shape()[2]});
}

}  // namespace

std::int64_t DACVAE::chunkOverlap(std::int64_t chunkSize, std::int64_t overlap) const {
  if (chunkSize < 1) throw std::invalid_argument("chunkSize must be at least 1, got " + std::to_string(chunkSize));
  if (overlap < 0) throw std::invalid_argument("overlap must not be negative, got " + std::to_string(overlap));
  // The cross-fades assume hopLength samples per frame: even decoder rates whose product is the hop.
  std::int64_t product = 1;
  for (std::int64_t r : config.decoderRates) {
    if (r % 2 != 0) throw std::invalid_argument("Chunked decoding needs even decoder_rates");
    product = dac::checkedMul(product, r, "The product of decoder_rates");
  }
  if (product != hopLength) {
    throw std::invalid_argument("Chunked decoding needs decoder_rates whose product is the hop length " +
                                std::to_string(hopLength));
  }
  // A chunk can blend on both sides only when it is longer than twice the overlap; otherwise the
  // walk would stall or corrupt the joins, so the overlap is lowered.
  if (overlap > 0 && overlap >= chunkSize - overlap) overlap = (chunkSize - 1) / 2;
  dac::checkedMul(overlap, hopLength, "overlap × hopLength");
  return overlap;
}

Array DACVAE::decodeChunked(const Array& latents, std::int64_t chunkSize, std::int64_t overlap) {
  dac::requireRank(latents, 3, "Latents [batch, codebookDim, frames]");
  overlap = chunkOverlap(chunkSize, overlap);
  const std::int64_t total = latents.shape()[2];
  if (total == 0) return tensor::zeros({latents.shape()[0], 0, 1});
  const Array timeMajor = tensor::swapaxes(latents, 1, 2);
  const std::int64_t c = overlap * hopLength;
  std::vector<Array> chunks;
  for (std::int64_t start = 0; start < total;) {
    const std::int64_t end = dac::checkedAdd(start, chunkSize, "chunk start + chunkSize");
    chunks.push_back(decodeLatents(frames(timeMajor, start, std::min(total, end))));
    if (end >= total) break;
    start = std::min(total, end) - overlap;
    tensor::clear_cache();
  }
  if (chunks.size() == 1) return chunks.front();
  const Array fadeIn = ramp(c, 0.0f, 1.0f), fadeOut = ramp(c, 1.0f, 0.0f);
  std::vector<Array> pieces;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Array& chunk = chunks[i];
    const std::int64_t e = chunk.shape()[1];
    const bool first = i == 0, last = i + 1 == chunks.size();
    if (c < 1) {
      pieces.push_back(chunk);
      continue;
    }
    if (!first) pieces.back() = pieces.back() + samples(chunk, 0, c) * fadeIn;
    const std::int64_t head = first ? 0 : c;
    if (last) {
      pieces.push_back(samples(chunk, head, e));
    } else {
      pieces.push_back(samples(chunk, head, e - c));
      pieces.push_back(samples(chunk, e - c, e) * fadeOut);
    }
  }
  return tensor::concatenate(pieces, 1);
}

DACVAEStreamingDecoder::DACVAEStreamingDecoder(std::shared_ptr<DACVAE> codec, const Array& latents,
                                               std::int64_t chunkSize, std::int64_t overlap)
    : codec_(std::move(codec)), chunkSize_(chunkSize) {
  dac::requireRank(latents, 3, "Latents [batch, codebookDim, frames]");
  overlap_ = codec_->chunkOverlap(chunkSize, overlap);
  frames_ = latents.shape()[2];
  if (frames_ == 0) {
    finished_ = true;
    return;
  }
  timeMajor_ = tensor::contiguous(tensor::swapaxes(latents, 1, 2));
  fadeLength_ = overlap_ * codec_->hopLength;
}

std::optional<DACVAEStreamingDecoder::Piece> DACVAEStreamingDecoder::next() {
  if (finished_ || position_ >= frames_) return std::nullopt;
  const std::int64_t s = position_;
  const std::int64_t e = dac::checkedAdd(s, chunkSize_, "chunk start + chunkSize");
  const std::int64_t end = std::min(frames_, e);
  const Array audio = codec_->decodeLatents(frames(*timeMajor_, s, end));
  const std::int64_t o = audio.shape()[1], c = fadeLength_;
  auto advance = [&] {
    position_ = end - overlap_;
    ++chunkIndex_;
    tensor::clear_cache();
  };
  if (e >= frames_) {
    finished_ = true;
    if (chunkIndex_ > 0 && c >= 1 && pendingTail_ && o >= c) {
      const Array blended = *pendingTail_ + samples(audio, 0, c) * ramp(c, 0.0f, 1.0f);
      return Piece{tensor::concatenate({blended, samples(audio, c, o)}, 1), true};
    }
    return Piece{audio, true};
  }
  if (c < 1) {
    advance();
    return Piece{audio, false};
  }
  // The overlap is below half a chunk, so every chunk but the last blends on both sides.
  Array piece = chunkIndex_ == 0 ? samples(audio, 0, o - c)
                                 : tensor::concatenate({*pendingTail_ + samples(audio, 0, c) * ramp(c, 0.0f, 1.0f),
                                                        samples(audio, c, o - c)},
                                                       1);
  pendingTail_ = samples(audio, o - c, o) * ramp(c, 1.0f, 0.0f);
  advance();
  return Piece{piece, false};
}

DACVAEStreamingDecoder DACVAE::decodeStreaming(const Array& latents, std::int64_t chunkSize, std::int64_t overlap) {
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("decodeStreaming needs a codec owned by a shared_ptr");
  return DACVAEStreamingDecoder(self, latents, chunkSize, overlap);
}

std::int64_t DACVAE::decodeStream(const Array& latents,
                                  const std::function<void(const Array&, std::int64_t, bool)>& callback,
                                  std::int64_t chunkSize, std::int64_t overlap) {
  auto stream = decodeStreaming(latents, chunkSize, overlap);
  std::int64_t index = 0, total = 0;
  while (auto piece = stream.next()) {
    callback(piece->audio, index, piece->isLast);
    total += piece->audio.shape()[1];
    ++index;
  }
  return total;
}

// ---- index conversions ---------------------------------------------------------------------

namespace {
std::int64_t toInteger(float v, const char* what) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18f) throw std::overflow_error(std::string(what) + " is out of range");
  return static_cast<std::int64_t>(v);
}
std::int64_t rateOf(std::optional<std::int64_t> rate, std::int64_t own) {
  const std::int64_t sr = rate.value_or(own);
  if (sr < 1) throw std::invalid_argument("The sample rate must be at least 1, got " + std::to_string(sr));
  return sr;
}
}  // namespace

std::int64_t DACVAE::wavIdxToFeatureIdx(std::int64_t index, std::optional<std::int64_t> rate) const {
  const std::int64_t sr = rateOf(rate, sampleRate);
  const float scaled = static_cast<float>(dac::checkedMul(index, sampleRate, "index × sample rate"));
  const std::int64_t a = toInteger(std::ceil(scaled / static_cast<float>(sr)), "The sample index");
  return toInteger(std::ceil(static_cast<float>(a) / static_cast<float>(hopLength)), "The frame index");
}

std::int64_t DACVAE::featureIdxToWavIdx(std::int64_t index, std::optional<std::int64_t> rate) const {
  const std::int64_t sr = rateOf(rate, sampleRate);
  const float samplesAtOwnRate = static_cast<float>(dac::checkedMul(index, hopLength, "index × hop length"));
  return toInteger(std::trunc(static_cast<float>(sr) / static_cast<float>(sampleRate) * samplesAtOwnRate),
                   "The sample index");
}

// ---- loading -------------------------------------------------------------------------------

bool isDACVAEWatermarkKey(const std::string& key) {
  static const std::regex stage(R"(^decoder\.blocks\.\d+\.block_(3|6|7|11)\..*)");
  return key.rfind("decoder.wm_model.", 0) == 0 || std::regex_match(key, stage);
}

std::shared_ptr<DACVAE> DACVAE::fromModelDirectory(const std::filesystem::path& directory) {
  DACVAEConfig config;
  decodeJSONFile(directory / "config.json", [&](const nlohmann::json& json) { config = DACVAEConfig::decode(json); });
  auto codec = std::make_shared<DACVAE>(config);
  const auto weights = tensor::load_safetensors((directory / "model.safetensors").string()).arrays;
  codec->decoder->missingWatermarkKeys = applyWeightsStrictly(*codec, weights, isDACVAEWatermarkKey);
  codec->train(false);
  return codec;
}

kestro::Future<std::shared_ptr<DACVAE>> DACVAE::fromPretrained(const std::string& repoID, const HubCache& cache) {
  const std::optional<RepoID> repo = RepoID::parse(repoID);
  if (!repo) {
    return kestro::makeFailedFuture<std::shared_ptr<DACVAE>>(
        std::make_exception_ptr(DACVAEError(1, "Invalid repository ID: " + repoID)));
  }
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo = *repo, cache] {
           return fromModelDirectory(ModelUtils::resolveOrDownloadModel(repo, "safetensors", {}, std::nullopt, cache));
         })
      .result();
}

}  // namespace corvane
