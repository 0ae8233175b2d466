#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Json.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using Error = NemotronVoiceChatCodecError;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

int toInt(int64_t v) { return static_cast<int>(v); }

}  // namespace

// ---- cache and layers

Array NemotronVoiceChatCodecCache::prependState(const Array& x, const std::string& key, int frames,
                                                bool flush) {
  if (frames <= 0) return x;
  const tensor::Shape want{x.shape(0), frames, x.shape(2)};
  Array state;
  auto it = states.find(key);
  if (it == states.end()) {
    state = tensor::zeros(want, x.dtype());
  } else {
    if (it->second.shape() != want) {
      throw Error::invalidInput("cached state \"" + key + "\" does not fit this stream");
    }
    state = it->second;
  }
  Array y = tensor::concatenate({state, x}, 1);
  if (flush) {
    states.erase(key);
  } else {
    const int t = y.shape(1);
    states[key] = tensor::copy(tensor::slice(y, {0, t - frames, 0}, {y.shape(0), t, y.shape(2)}));
  }
  return y;
}

NemotronCodecChannelNorm::NemotronCodecChannelNorm(int channels)
    : weight(tensor::ones({channels})), bias(tensor::zeros({channels})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array NemotronCodecChannelNorm::operator()(const Array& x) {
  Array mu = tensor::mean(x, -1, true);
  Array v = tensor::var(x, -1, true);
  return (x - mu) * tensor::rsqrt(v + 1e-6f) * weight + bias;
}

NemotronCodecConvNeXt::NemotronCodecConvNeXt(int channels, int kernel, int id)
    : kernelSize(kernel),
      layerID(id),
      dwconv(channels, channels, kernel, 1, 0, 1, channels),
      norm(channels),
      pwconv1(channels, 4 * channels, 1),
      pwconv2(4 * channels, channels, 1) {
  register_module("dwconv", dwconv);
  register_module("norm", norm);
  register_module("pwconv1", pwconv1);
  register_module("pwconv2", pwconv2);
}

Array NemotronCodecConvNeXt::apply(const Array& x, NemotronVoiceChatCodecCache* cache, bool flush) {
  Array h = cache ? cache->prependState(x, "conv." + std::to_string(layerID), kernelSize - 1, flush)
                  : tensor::pad(x, {{0, 0}, {kernelSize - 1, 0}, {0, 0}});
  Array y = pwconv2(tensor::nn::gelu(pwconv1(norm(dwconv(h)))));
  return x + y;
}

namespace {

std::vector<int> stageChannels(const NemotronVoiceChatCodecConfig& c) {
  std::vector<int> out;
  for (int64_t m : c.channelMultipliers) out.push_back(toInt(c.baseChannels * m));
  return out;
}

}  // namespace

NemotronCodecEncoder::NemotronCodecEncoder(const NemotronVoiceChatCodecConfig& c) {
  using tensor::nn::Conv1d;
  const auto ch = stageChannels(c);
  const int stft = toInt(c.stftChannels());
  layers.push_back(tensor::nn::make<Conv1d>(stft, ch[0], 1, 1, 0, 1, 1, Conv1d::Bias::No));
  int id = 0;
  for (size_t j = 0; j < c.downsampleRates.size(); ++j) {
    for (int64_t b = 0; b < c.blocksPerStage; ++b) {
      layers.push_back(tensor::nn::make<NemotronCodecConvNeXt>(ch[j], toInt(c.blockKernelSize), id++));
    }
    const int next = j + 1 < ch.size() ? ch[j + 1] : toInt(c.latentDim);
    const int r = toInt(c.downsampleRates[j]);
    layers.push_back(tensor::nn::make<Conv1d>(ch[j], next, r, r, 0, 1, 1, Conv1d::Bias::No));
  }
  register_module("layers", layers);
}

Array NemotronCodecEncoder::operator()(const Array& x) {
  Array h = x;
  for (const auto& layer : layers) h = (*layer)(h);
  return h;
}

NemotronCodecDecoder::NemotronCodecDecoder(const NemotronVoiceChatCodecConfig& c) {
  using tensor::nn::Conv1d;
  using tensor::nn::ConvTransposed1d;
  const auto ch = stageChannels(c);
  int previous = toInt(c.latentDim), id = 0;
  const size_t stages = std::min(ch.size(), c.downsampleRates.size());
  for (size_t s = 0; s < stages; ++s) {
    const int width = ch[ch.size() - 1 - s];
    const int r = toInt(c.downsampleRates[c.downsampleRates.size() - 1 - s]);
    layers.push_back(tensor::nn::make<ConvTransposed1d>(previous, width, r, r, 0, 0, 1, 1,
                                                        ConvTransposed1d::Bias::No));
    for (int64_t b = 0; b < c.blocksPerStage; ++b) {
      layers.push_back(tensor::nn::make<NemotronCodecConvNeXt>(width, toInt(c.blockKernelSize), id++));
    }
    previous = width;
  }
  layers.push_back(tensor::nn::make<Conv1d>(ch[0], toInt(c.stftChannels()), 1, 1, 0, 1, 1, Conv1d::Bias::No));
  register_module("layers", layers);
}

Array NemotronCodecDecoder::apply(const Array& x, NemotronVoiceChatCodecCache* cache, bool flush) {
  Array h = x;
  for (const auto& layer : layers) {
    if (auto* block = dynamic_cast<NemotronCodecConvNeXt*>(layer.get())) {
      h = block->apply(h, cache, flush);
    } else {
      h = (*layer)(h);
    }
  }
  return h;
}

NemotronCodecVariance::NemotronCodecVariance() : variance(1.0f) {
  register_parameter("variance", variance);
}

NemotronCodecPRVQ::NemotronCodecPRVQ(const NemotronVoiceChatCodecConfig& c) {
  for (int64_t i = 0; i < c.numQuantizers; ++i) {
    means.push_back(tensor::zeros({toInt(c.codebookSize), toInt(c.latentDim)}));
    variance_list.emplace_back();
  }
  register_module("variance_list", variance_list);
}

Array NemotronCodecPRVQ::quantize(const Array& x) const {
  if (x.ndim() != 3 || means.empty() || x.shape(2) != means[0].shape(1)) {
    throw Error::invalidInput("latents must be [batch, frames, latent width]");
  }
  Array residual = x;
  std::vector<Array> codes;
  for (const Array& m : means) {
    const int k = m.shape(0);
    Array distance = tensor::sum(tensor::square(residual), -1, true) -
                     2.0f * tensor::matmul(residual, tensor::transpose(m)) +
                     tensor::reshape(tensor::sum(tensor::square(m), -1), {1, 1, k});
    Array idx = tensor::argmin(distance, -1);
    codes.push_back(idx);
    residual = residual - tensor::take(m, idx, 0);
  }
  return tensor::stack(codes, 1);
}

Array NemotronCodecPRVQ::dequantize(const Array& codes) const {
  if (codes.ndim() != 3) throw Error::invalidInput("codes must be [batch, levels, frames]");
  if (!tensor::is_integral(codes.dtype()) || codes.dtype() == Dtype::Bool) throw Error::invalidInput("codes must be integers");
  const int levels = codes.shape(1);
  if (levels < 1 || levels > static_cast<int>(means.size())) {
    throw Error::invalidInput("codes have " + std::to_string(levels) + " levels, the codec " +
                              std::to_string(means.size()));
  }
  // Checked before the lookup: a negative code would otherwise wrap to the last row.
  const int b = codes.shape(0), t = codes.shape(2);
  const auto values = codes.to_vector<int64_t>();
  const int64_t size = means[0].shape(0);
  for (int bi = 0; bi < b; ++bi) {
    for (int l = 0; l < levels; ++l) {
      for (int ti = 0; ti < t; ++ti) {
        const int64_t v = values[(static_cast<size_t>(bi) * levels + l) * t + ti];
        if (v < 0 || v >= size) {
          throw Error::invalidInput("code " + std::to_string(v) + " at level " + std::to_string(l) +
                                    ", position " + std::to_string(ti) + " of item " + std::to_string(bi) +
                                    " is outside [0, " + std::to_string(size) + ")");
        }
      }
    }
  }
  Array out = tensor::zeros({b, t, means[0].shape(1)}, means[0].dtype());
  for (int l = 0; l < levels; ++l) {
    Array idx = tensor::slice(codes, {0, l, 0}, {b, l + 1, t});
    out = out + tensor::take(means[l], tensor::reshape(idx, {b, t}), 0);
  }
  return out;
}

// ---- the codec

NemotronVoiceChatCodec::NemotronVoiceChatCodec(const NemotronVoiceChatCodecConfig& c)
    : config((c.validate(), c)), encoder(c), decoder(c), prvq(c) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("prvq", prvq);
  const int n = toInt(c.nFFT);
  std::vector<float> w(n);
  for (int k = 0; k < n; ++k) w[k] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * k / n)));
  window_ = Array(w);
}

int64_t NemotronVoiceChatCodec::lookaheadFrames() const {
  const int64_t left = (config.nFFT - config.hopLength) / 2;
  return (left + config.hopLength - 1) / config.hopLength;
}

Array NemotronVoiceChatCodec::stftFeatures(const Array& audio) const {
  const int nfft = toInt(config.nFFT), hop = toInt(config.hopLength);
  const int left = (nfft - hop) / 2, right = (nfft - hop) - left;
  Array x = tensor::pad(tensor::astype(audio, Dtype::Float32), {{0, 0}, {left, right}});
  const int b = x.shape(0), tp = x.shape(1);
  if (tp < nfft) throw Error::invalidInput("audio shorter than one analysis frame");
  const int f = (tp - nfft) / hop + 1;
  Array frames = tensor::as_strided(x, {b, f, nfft}, {tp, hop, 1});
  Array spectrum = tensor::fft::rfft(frames * window_, std::nullopt, -1);
  return tensor::concatenate({tensor::real(spectrum), tensor::imag(spectrum)}, -1);
}

Array NemotronVoiceChatCodec::encodeLatents(const Array& audio) {
  Array x = audio;
  if (x.ndim() == 3 && x.shape(1) == 1) {
    x = tensor::reshape(x, {x.shape(0), x.shape(2)});
  } else if (x.ndim() != 2) {
    throw Error::invalidInput("audio must be [batch, samples] or [batch, 1, samples]");
  }
  if (x.shape(1) < waveformToTokenRatio()) {
    throw Error::invalidInput("audio needs at least " + std::to_string(waveformToTokenRatio()) + " samples");
  }
  return (*encoder)(stftFeatures(x));
}

Array NemotronVoiceChatCodec::encode(const Array& audio) { return prvq->quantize(encodeLatents(audio)); }

Array NemotronVoiceChatCodec::decode(const Array& codes) {
  return decodeLatents(prvq->dequantize(codes), nullptr, false);
}

Array NemotronVoiceChatCodec::decodeStep(const Array& codes, NemotronVoiceChatCodecCache& cache, bool flush) {
  return decodeLatents(prvq->dequantize(codes), &cache, flush);
}

Array NemotronVoiceChatCodec::decodeLatents(const Array& latents, NemotronVoiceChatCodecCache* cache,
                                            bool flush) {
  if (latents.ndim() != 3 || latents.shape(2) != config.latentDim) {
    throw Error::invalidInput("latents must be [batch, frames, " + std::to_string(config.latentDim) + "]");
  }
  const int b = latents.shape(0);
  if (latents.shape(1) < 1) {
    if (flush && cache) cache->reset();
    return tensor::zeros({b, 1, 0});
  }
  const int nfft = toInt(config.nFFT), hop = toInt(config.hopLength), bins = nfft / 2 + 1;
  const int left = (nfft - hop) / 2, right = (nfft - hop) - left;
  const int p = toInt(lookaheadFrames());
  Array spectrum = decoder->apply(latents, cache, flush);
  const int f = spectrum.shape(1);
  Array logMag = tensor::slice(spectrum, {0, 0, 0}, {b, f, bins});
  Array phase = tensor::slice(spectrum, {0, 0, bins}, {b, f, 2 * bins});
  Array mag = Array(100) * tensor::exp(-tensor::logaddexp(Array(4.6051702f) - logMag, Array(0.0f)));
  Array re = mag * tensor::cos(phase);
  Array im = mag * tensor::sin(phase);
  Array edge = tensor::zeros({b, f, 1}, im.dtype());
  im = tensor::concatenate({edge, tensor::slice(im, {0, 0, 1}, {b, f, nfft / 2}), edge}, -1);
  if (cache) {
    re = cache->prependState(re, "istft.real", 2 * p, flush);
    im = cache->prependState(im, "istft.imag", 2 * p, flush);
    if (flush) {
      Array tail = tensor::zeros({b, p, bins}, re.dtype());
      re = tensor::concatenate({re, tail}, 1);
      im = tensor::concatenate({im, tail}, 1);
    }
  }
  Array wave = inverseTransform(re, im);
  int length = wave.shape(1);
  wave = tensor::slice(wave, {0, left}, {b, length - right});
  if (cache && p * hop >= 1) {
    length = wave.shape(1);
    wave = tensor::slice(wave, {0, p * hop}, {b, length - p * hop});
  }
  return tensor::expand_dims(wave, 1);
}

Array NemotronVoiceChatCodec::inverseTransform(const Array& re, const Array& im) const {
  const int nfft = toInt(config.nFFT), hop = toInt(config.hopLength);
  const int b = re.shape(0), f = re.shape(1);
  Array spectrum = tensor::astype(re, Dtype::Complex64) +
               Array(tensor::complex64_t(0.0f, 1.0f)) * tensor::astype(im, Dtype::Complex64);
  Array frames = tensor::fft::irfft(spectrum, std::nullopt, -1);
  frames = tensor::clip(frames, -window_, window_) * window_;
  const int length = (f - 1) * hop + nfft;
  std::vector<int32_t> idx(static_cast<size_t>(f) * nfft), batched(static_cast<size_t>(b) * f * nfft);
  for (int i = 0; i < f; ++i)
    for (int k = 0; k < nfft; ++k) idx[static_cast<size_t>(i) * nfft + k] = i * hop + k;
  for (int bi = 0; bi < b; ++bi)
    for (size_t j = 0; j < idx.size(); ++j) batched[bi * idx.size() + j] = bi * length + idx[j];
  Array envelope = tensor::scatter_add(tensor::zeros({length}), Array(idx),
                                       tensor::tile(tensor::square(window_), {f}), 0);
  envelope = tensor::maximum(envelope, Array(1e-10f));
  Array signal = tensor::scatter_add(tensor::zeros({b * length}), Array(batched),
                                     tensor::reshape(frames, {b * f * nfft}), 0);
  return tensor::reshape(signal, {b, length}) / envelope;
}

NemotronVoiceChatEncodedAudio NemotronVoiceChatCodec::encodeAudio(const Array& audio) {
  if (audio.ndim() != 3 || audio.shape(2) != 1 || audio.shape(1) < 1) {
    throw Error::invalidInput("audio must be [batch, samples, 1] with at least one sample");
  }
  const int64_t t = audio.shape(1), ratio = waveformToTokenRatio();
  const int pad = toInt((ratio - t % ratio) % ratio);
  Array padded = tensor::pad(audio, {{0, 0}, {0, pad}, {0, 0}});
  return {encode(tensor::transpose(padded, {0, 2, 1})), t};
}

Array NemotronVoiceChatCodec::decodeAudio(const NemotronVoiceChatEncodedAudio& encoded) {
  if (encoded.originalLength < 0) throw Error::invalidInput("negative original length");
  Array wave = tensor::transpose(decode(encoded.codes), {0, 2, 1});
  const int64_t keep = std::min<int64_t>(wave.shape(1), encoded.originalLength);
  return tensor::slice(wave, {0, 0, 0}, {wave.shape(0), toInt(keep), 1});
}

// ---- loading

std::map<std::string, Array> NemotronVoiceChatCodec::sanitize(const std::map<std::string, Array>& weights,
                                                             bool sourceLayout) const {
  std::map<std::string, Array> out;
  const int64_t period = config.blocksPerStage + 1;
  const int64_t limit = period * static_cast<int64_t>(config.downsampleRates.size());
  for (const auto& [key, value] : weights) {
    std::string k = normalizeCodecKey(key);
    for (size_t at; (at = k.find("prvq._variance_list.")) != std::string::npos;) {
      k.replace(at, 20, "prvq.variance_list.");
    }
    if (!isCodecTensorKey(k)) continue;
    if (out.count(k)) throw Error::invalidWeights("duplicate normalized tensor " + k);
    Array v = value;
    const bool isWeight = k.size() >= 7 && k.compare(k.size() - 7, 7, ".weight") == 0;
    if (sourceLayout && isWeight && v.ndim() == 3) {
      bool upsample = false;
      if (startsWith(k, "decoder.layers.") && k.find("dwconv") == std::string::npos) {
        const size_t from = 15, to = k.find('.', from);
        const std::string part = k.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (!part.empty() && part.size() < 10 &&
            std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
          const int64_t i = std::stoll(part);
          upsample = i < limit && i % period == 0;
        }
      }
      v = tensor::transpose(v, upsample ? std::vector<int>{1, 2, 0} : std::vector<int>{0, 2, 1});
    }
    out.emplace(k, v);
  }
  return out;
}

void NemotronVoiceChatCodec::loadWeights(const std::map<std::string, Array>& weights) {
  using tensor::nn::UpdateError;
  static const std::string prefix = "prvq.mus_list.";
  std::map<std::string, Array> rest;
  std::vector<std::optional<Array>> codebooks(prvq->means.size());
  for (const auto& [k, v] : weights) {
    if (!startsWith(k, prefix)) {
      rest.emplace(k, v);
      continue;
    }
    const std::string index = k.substr(prefix.size());
    const bool numeric = !index.empty() && index.size() < 6 &&
                         std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
    const size_t i = numeric ? std::stoul(index) : codebooks.size();
    if (i >= codebooks.size()) {
      throw UpdateError(UpdateError::Kind::UnhandledKeys, "Unhandled keys [\"" + k + "\"] in NemotronVoiceChatCodec");
    }
    if (v.shape() != prvq->means[i].shape()) {
      throw UpdateError(UpdateError::Kind::MismatchedShape, "Mismatched parameter " + k + " shape. Actual " +
                            std::to_string(v.ndim()) + "-d " + std::to_string(v.size()) + " elements");
    }
    codebooks[i] = v;
  }
  for (size_t i = 0; i < codebooks.size(); ++i) {
    if (!codebooks[i]) {
      throw UpdateError(UpdateError::Kind::KeyNotFound, "Missing parameter " + prefix + std::to_string(i));
    }
  }
  update(rest, tensor::nn::Verify::Strict);
  for (size_t i = 0; i < codebooks.size(); ++i) prvq->means[i] = tensor::contiguous(*codebooks[i]);
  train(false);
}

std::shared_ptr<NemotronVoiceChatCodec> NemotronVoiceChatCodec::fromModelDirectory(
    const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const nlohmann::json root = readJSONObject(folder / "config.json");
  auto codec = std::make_shared<NemotronVoiceChatCodec>(codecConfig(root));
  bool sourceLayout = true;
  if (auto it = root.find("weights_format"); it != root.end() && it->is_string() && *it == "mlx") {
    sourceLayout = false;
  } else if (auto c = root.find("corvane"); c != root.end() && c->is_object()) {
    auto p = c->find("prepared_weights");
    if (p != c->end() && p->is_boolean() && p->get<bool>()) sourceLayout = false;
  }
  std::vector<std::string> shards;
  if (fs::exists(folder / "model.safetensors.index.json")) {
    const nlohmann::json index = readJSONObject(folder / "model.safetensors.index.json");
    auto map = index.find("weight_map");
    if (map == index.end() || !map->is_object()) throw Error::invalidArtifact("invalid safetensors index");
    std::map<std::string, std::string> entries;
    for (const auto& [k, v] : map->items()) {
      if (!v.is_string()) throw Error::invalidArtifact("invalid safetensors index");
      entries.emplace(k, v.get<std::string>());
    }
    std::set<std::string> names;
    for (const auto& [k, file] : codecWeightMap(entries)) names.insert(file);
    shards.assign(names.begin(), names.end());
  } else {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0) shards.push_back(name);
    }
    std::sort(shards.begin(), shards.end());
  }
  if (shards.empty()) throw Error::invalidWeights("no codec safetensors");
  std::map<std::string, Array> taken;
  for (const std::string& name : shards) {
    validateWeightPath(name);
    auto contents = tensor::load_safetensors((folder / name).string());
    for (auto& [key, value] : contents.arrays) {
      if (!isCodecTensorKey(normalizeCodecKey(key))) continue;
      if (!taken.emplace(key, value).second) throw Error::invalidWeights("duplicate tensor " + key);
    }
  }
  codec->loadWeights(codec->sanitize(taken, sourceLayout));
  return codec;
}

std::shared_ptr<NemotronVoiceChatCodec> NemotronVoiceChatCodec::fromPretrained(
    const std::string& text, const std::optional<std::string>& revision,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  namespace fs = std::filesystem;
  fs::path path = text;
  if (!text.empty() && text[0] == '~') {
    const char* home = std::getenv("HOME");
    path = fs::path(home ? home : "") / fs::path(text.substr(text.size() > 1 && text[1] == '/' ? 2 : 1));
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fromModelDirectory(path);
  const auto notFound = [&] { return Error::invalidArtifact("directory or repository not found: " + text); };
  if (text.empty() || text[0] == '/' || text[0] == '.' || text[0] == '~') throw notFound();
  const auto repo = RepoID::parse(text);
  if (!repo) throw notFound();
  kestro::HubClient::Options options;
  options.endpoint = cache.endpoint;
  options.cacheDirectory = cache.directory;
  if (hfToken && !hfToken->empty()) options.token = *hfToken;
  kestro::HubClient client(options);
  return fromModelDirectory(NemotronCodecHub::prepareCodecDirectory(*repo, revision, client, cache));
}

}  // namespace corvane
