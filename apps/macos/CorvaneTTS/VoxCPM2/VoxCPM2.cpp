#include "CorvaneTTS/VoxCPM2/VoxCPM2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

Array voxcpm2Last(const Array& h) {
  const int B = h.shape(0), L = h.shape(1), H = h.shape(2);
  return tensor::reshape(tensor::slice(h, {0, L - 1, 0}, {B, L, H}), {B, H});
}

// The scalars of UTF-8 text; an invalid sequence gives U+FFFD.
std::vector<char32_t> voxcpm2Scalars(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t v = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d >> 6) != 2) ok = false;
      v = (v << 6) | (d & 0x3F);
    }
    out.push_back(ok ? v : 0xFFFD);
    i += ok ? static_cast<std::size_t>(len) : 1;
  }
  return out;
}

std::string voxcpm2Utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

const VoxCPM2Configuration& VoxCPM2Model::checked(const VoxCPM2Configuration& c) {
  c.validate();
  return c;
}

VoxCPM2Model::VoxCPM2Model(const VoxCPM2Configuration& c, std::shared_ptr<VoxCPMTokenizer> t)
    : config(checked(c)),
      patchSize(c.patchSize),
      featDim(c.featDim),
      baseLM(c.lmConfig),
      residualLM(c.residualConfig()),
      featEncoder(c.encoderLMConfig(), c.featDim),
      featDecoder(c.featDim,
                  nn::make<VoxCPMLocDiT>(c.ditLMConfig(), c.featDim, VoxCPMDiTConditioning::tokens),
                  c.ditConfig.cfmConfig, c.ditConfig.ditMeanMode),
      fsqLayer(c.lmConfig.hiddenSize, c.scalarQuantizationLatentDim, c.scalarQuantizationScale),
      encToLmProj(c.encoderConfig.hiddenDim, c.lmConfig.hiddenSize),
      lmToDitProj(c.lmConfig.hiddenSize, c.ditConfig.hiddenDim),
      resToDitProj(c.lmConfig.hiddenSize, c.ditConfig.hiddenDim),
      fusionConcatProj(2 * c.lmConfig.hiddenSize, c.lmConfig.hiddenSize),
      stopProj(c.lmConfig.hiddenSize, c.lmConfig.hiddenSize),
      stopHead(c.lmConfig.hiddenSize, 2, nn::Linear::Bias::No),
      audioVAE(c.audioVaeConfig, false),
      tokenizer(std::move(t)) {
  register_module("base_lm", baseLM);
  register_module("residual_lm", residualLM);
  register_module("feat_encoder", featEncoder);
  register_module("feat_decoder", featDecoder);
  register_module("fsq_layer", fsqLayer);
  register_module("enc_to_lm_proj", encToLmProj);
  register_module("lm_to_dit_proj", lmToDitProj);
  register_module("res_to_dit_proj", resToDitProj);
  register_module("fusion_concat_proj", fusionConcatProj);
  register_module("stop_proj", stopProj);
  register_module("stop_head", stopHead);
  register_module("audio_vae", audioVAE);
}

GenerateParameters VoxCPM2Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 1.0f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

std::vector<int> VoxCPM2Model::splitCJKToken(int id) const {
  if (!tokenizer) return {id};
  const auto text = tokenizer->idToToken(id);
  if (!text) return {id};
  std::string cleaned;
  for (std::size_t at = 0; at < text->size();) {
    if (text->compare(at, 3, "\xE2\x96\x81") == 0) {
      at += 3;
      continue;
    }
    cleaned += (*text)[at++];
  }
  const std::vector<char32_t> scalars = voxcpm2Scalars(cleaned);
  if (scalars.size() < 2) return {id};
  for (char32_t c : scalars)
    if (c < 0x4E00 || c > 0x9FFF) return {id};
  const auto unk = tokenizer->unknownTokenId();
  const auto whole = tokenizer->tokenToId(cleaned);
  if (!whole || (unk && *whole == *unk)) return {id};
  std::vector<int> out;
  for (char32_t c : scalars) {
    const auto one = tokenizer->tokenToId(voxcpm2Utf8(c));
    if (!one || (unk && *one == *unk)) return {id};
    out.push_back(*one);
  }
  return out;
}

std::vector<int> VoxCPM2Model::tokenizeText(const std::string& text) const {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  std::vector<int> ids = tokenizer->encode(text);
  if (!ids.empty() && tokenizer->bosTokenId() && ids.front() == *tokenizer->bosTokenId())
    ids.erase(ids.begin());
  if (!ids.empty() && tokenizer->eosTokenId() && ids.back() == *tokenizer->eosTokenId())
    ids.pop_back();
  std::vector<int> out;
  for (int id : ids)
    for (int piece : splitCJKToken(id)) out.push_back(piece);
  return out;
}

Array VoxCPM2Model::encodeReferenceAudio(const Array& audio) {
  const bool mono = audio.ndim() == 1 || (audio.ndim() == 2 && audio.shape(0) == 1);
  bool usable = mono && audio.size() > 0;
  if (usable) {
    const Array finite = tensor::any(tensor::isfinite(tensor::astype(audio, tensor::float32)));
    usable = finite.item<bool>();
  }
  if (!usable)
    throw AudioGenerationError::invalidInput(
        "VoxCPM2 reference audio must be a nonempty mono waveform");
  Array w = tensor::reshape(tensor::astype(audio, tensor::float32), {-1});
  if (sampleRate() != config.audioVaeConfig.sampleRate)
    w = resampleAudio(w, sampleRate(), config.audioVaeConfig.sampleRate);
  w = tensor::reshape(w, {1, 1, -1});
  const int F = patchSize * audioVAE->chunkSize;
  const int n = w.shape(2);
  const int pad = (F - n % F) % F;
  if (pad > 0) w = tensor::pad(w, {{0, 0}, {0, 0}, {0, pad}});
  const Array frames = tensor::squeeze(audioVAE->encode(tensor::swapaxes(w, 1, 2)), 0);
  const int patches = frames.shape(0) / patchSize;
  const Array kept = tensor::slice(frames, {0, 0}, {patches * patchSize, frames.shape(1)});
  return tensor::reshape(kept, {patches, patchSize, frames.shape(1)});
}

VoxCPM2Model::ReferenceSegment VoxCPM2Model::makeReferenceSegment(const Array& patches) const {
  const int T = patches.shape(0);
  ReferenceSegment seg;
  seg.tokens.push_back(refAudioStartToken);
  seg.tokens.insert(seg.tokens.end(), static_cast<std::size_t>(T), 0);
  seg.tokens.push_back(refAudioEndToken);
  const Array zero = tensor::zeros({1, patchSize, featDim});
  seg.features = tensor::concatenate({zero, tensor::astype(patches, tensor::float32), zero}, 0);
  seg.textMask.push_back(1.0f);
  seg.textMask.insert(seg.textMask.end(), static_cast<std::size_t>(T), 0.0f);
  seg.textMask.push_back(1.0f);
  for (float m : seg.textMask) seg.audioMask.push_back(1.0f - m);
  return seg;
}

Array VoxCPM2Model::generateAudio(const std::string& text, const std::optional<Array>& refAudio,
                                  const GenerateParameters& parameters) {
  if (parameters.maxTokens && *parameters.maxTokens < 0)
    throw AudioGenerationError::invalidInput("VoxCPM2 maxTokens must not be negative");
  const int N = parameters.maxTokens.value_or(config.maxLength);
  const auto& lm = config.lmConfig;
  const float s = lm.useMup ? static_cast<float>(lm.scaleEmb) : 1.0f;
  const int K = config.inferenceTimesteps;
  const float g = config.cfgScale;
  const int P = patchSize, D = featDim;

  std::vector<int> tokens = tokenizeText(text);
  tokens.push_back(audioStartToken);
  const int M = static_cast<int>(tokens.size());
  for (int id : tokens)
    if (id < 0 || id >= lm.vocabSize)
      throw AudioGenerationError::invalidInput("VoxCPM2 token " + std::to_string(id) +
                                               " is outside the vocabulary");
  Array features = tensor::zeros({M, P, audioVAE->latentDim});
  std::vector<float> textMask(static_cast<std::size_t>(M), 1.0f),
      audioMask(static_cast<std::size_t>(M), 0.0f);
  if (refAudio) {
    const ReferenceSegment seg = makeReferenceSegment(encodeReferenceAudio(*refAudio));
    tokens.insert(tokens.begin(), seg.tokens.begin(), seg.tokens.end());
    features = tensor::concatenate({seg.features, features}, 0);
    textMask.insert(textMask.begin(), seg.textMask.begin(), seg.textMask.end());
    audioMask.insert(audioMask.begin(), seg.audioMask.begin(), seg.audioMask.end());
  }
  const int S = static_cast<int>(tokens.size());
  const Array tok(tokens, {1, S}, tensor::int32);
  const Array feats = tensor::expand_dims(features, 0);
  const Array tm(textMask, {1, S, 1}), am(audioMask, {1, S, 1});
  const Array featEmb = encToLmProj((*featEncoder)(feats));
  const Array input = tm * ((*baseLM->embedTokens)(tok)*s) + am * featEmb;
  Array condPatch =
      tensor::reshape(tensor::slice(feats, {0, S - 1, 0, 0}, {1, S, P, D}), {1, P, D});
  auto base = (*baseLM)(input, nullptr, true);
  VoxKeyValueMemory baseMemory = std::move(base.memory);
  const Array mixed = (*fsqLayer)(base.hidden) * am + base.hidden * tm;
  Array b = voxcpm2Last(mixed);
  auto residual = (*residualLM)(fusionConcatProj(tensor::concatenate({mixed, am * featEmb}, -1)),
                                nullptr, true);
  VoxKeyValueMemory residualMemory = std::move(residual.memory);
  Array r = voxcpm2Last(residual.hidden);

  std::vector<Array> patches;
  patches.reserve(static_cast<std::size_t>(std::min(N, 4096)));
  for (int i = 0; i < N; ++i) {
    kestro::checkCancellation();
    const Array mu = tensor::concatenate({lmToDitProj(b), resToDitProj(r)}, -1);
    const Array cond = tensor::swapaxes(condPatch, 1, 2);
    const std::optional<Array> noise = patchNoise ? patchNoise(patches.size()) : std::nullopt;
    const Array patch = tensor::swapaxes(featDecoder->sample(mu, P, cond, K, g, noise), 1, 2);
    const Array inserted = tensor::expand_dims(patch, 1);
    patches.push_back(inserted);
    const Array e = encToLmProj((*featEncoder)(inserted));
    const int flag = tensor::argmax(stopHead(nn::silu(stopProj(b))), -1).item<int>();
    if (i >= 3 && flag == 1) break;
    auto stepBase = (*baseLM)(e, &baseMemory, true);
    baseMemory = std::move(stepBase.memory);
    b = (*fsqLayer)(voxcpm2Last(stepBase.hidden));
    auto stepResidual =
        (*residualLM)(fusionConcatProj(tensor::concatenate({tensor::expand_dims(b, 1), e}, -1)),
                      &residualMemory, true);
    residualMemory = std::move(stepResidual.memory);
    r = voxcpm2Last(stepResidual.hidden);
    tensor::eval({b, r, patch});
    condPatch = patch;
  }
  if (patches.empty()) throw AudioGenerationError::invalidInput("Model generated no audio patches");
  const int count = static_cast<int>(patches.size());
  const Array latents = tensor::reshape(tensor::concatenate(patches, 1), {1, count * P, D});
  Array audio = tensor::astype(tensor::reshape(audioVAE->decode(latents), {-1}), tensor::float32);
  tensor::eval(audio);
  return audio;
}

kestro::Async<Array> VoxCPM2Model::generate(const std::string& text,
                                            const std::optional<std::string>&,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>&,
                                            const std::optional<std::string>&,
                                            const GenerateParameters& parameters) {
  co_return generateAudio(text, refAudio, parameters);
}

AudioGenerationStream VoxCPM2Model::generateStream(const std::string& text,
                                                   const std::optional<std::string>&,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&,
                                                   const GenerateParameters& parameters) {
  auto self = std::dynamic_pointer_cast<VoxCPM2Model>(shared_from_this());
  return makeModelStream<VoxCPM2Model>(
      self,
      [text, refAudio, parameters](
          std::shared_ptr<VoxCPM2Model> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = std::chrono::steady_clock::now();
        const Array audio = model->generateAudio(text, refAudio, parameters);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.yield(AudioGeneration::audio(audio));
        AudioGenerationInfo info;
        info.generationTokenCount = audio.shape(-1);
        info.generateTime = elapsed;
        info.tokensPerSecond = static_cast<double>(audio.shape(-1)) / std::max(elapsed, 0.001);
        out.yield(AudioGeneration::info(info));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

std::map<std::string, Array> VoxCPM2Model::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> main, audio;
  for (const auto& [name, value] : weights) {
    if (name.starts_with("audio_vae."))
      audio.insert_or_assign(name.substr(10), value);
    else
      main.insert_or_assign(name, value);
  }
  if (!audio.empty())
    for (auto& [name, value] : audioVAE->sanitize(audio))
      main.insert_or_assign("audio_vae." + name, value);
  for (const char* key : {"audio_vae.decoder.srBoundaries", "audio_vae.decoder._sr_boundaries"}) {
    const auto it = main.find(key);
    if (it == main.end()) continue;
    const Array value = it->second;
    main.erase(it);
    // Only as many boundaries as the decoder has conditioning tables for.
    const std::size_t configured =
        audioVAE->decoder->srCondLayers.empty() || !audioVAE->decoder->srBoundaries
            ? 0
            : static_cast<std::size_t>(audioVAE->decoder->srBoundaries->size());
    if (configured == 0 || value.ndim() != 1 ||
        static_cast<std::size_t>(value.size()) != configured)
      throw AudioGenerationError::invalidInput(
          "Checkpoint tensor audio_vae.decoder.srBoundaries holds " + std::to_string(value.size()) +
          " boundaries; the decoder has " + std::to_string(configured));
    audioVAE->decoder->srBoundaries = tensor::astype(value, tensor::int32);
  }
  std::map<std::string, Array> out;
  for (const auto& [name, value] : main) {
    std::string n = name;
    if (n.ends_with(".special_token"))
      n = n.substr(0, n.size() - 13) + "specialToken";
    else if (n == "special_token")
      n = "specialToken";
    out.insert_or_assign(n, value);
  }
  std::map<std::string, Array> current;
  for (const auto& [name, value] : parameters()) current.insert_or_assign(name, value);
  for (const auto& [name, value] : current)
    if (!out.count(name) &&
        (name.find("rope") != std::string::npos || name.ends_with("time_embeddings.freqs")))
      out.emplace(name, value);
  std::vector<std::string> unmapped;
  for (const auto& [name, value] : out)
    if (!current.count(name) && !name.ends_with(".scales") && !name.ends_with(".biases"))
      unmapped.push_back(name);
  if (!unmapped.empty()) {
    std::string line = "[VoxCPM2] " + std::to_string(unmapped.size()) +
                       " weight key(s) not mapped to model parameters: [";
    for (std::size_t i = 0; i < unmapped.size() && i < 10; ++i)
      line += (i ? ", \"" : "\"") + unmapped[i] + "\"";
    std::cout << line << "]" << std::endl;
  }
  return out;
}

std::shared_ptr<VoxCPM2Model> VoxCPM2Model::load(const fs::path& folder) {
  VoxCPM2Configuration c;
  if (fs::exists(folder / "config.json"))
    c = VoxCPM2Configuration::decode(
        std::string_view(kestro::readFileContents(folder / "config.json")));
  c.validate();
  std::shared_ptr<VoxCPMTokenizer> tok;
  try {
    tok = VoxCPMTokenizer::load(folder);
  } catch (const std::exception& e) {
    std::cout << "[VoxCPM2] Warning: Could not load tokenizer: " << e.what() << std::endl;
  }
  auto model = std::make_shared<VoxCPM2Model>(c, tok);
  auto weights = model->sanitize(loadVoxCPMWeights(folder));
  quantizeVoxCPMModel(*model, weights, c.quantization, c.perLayerQuantization);
  // Unmapped names were reported; every parameter must still arrive with its shape.
  std::map<std::string, Array> current;
  for (const auto& [name, value] : model->parameters()) current.insert_or_assign(name, value);
  for (auto it = weights.begin(); it != weights.end();)
    it = current.count(it->first) ? std::next(it) : weights.erase(it);
  if (model->audioVAE->decoder->srBoundaries)
    weights.insert_or_assign("audio_vae.decoder.srBoundaries",
                             *model->audioVAE->decoder->srBoundaries);
  applyWeightsStrictly(*model, weights);
  tensor::eval(model->parameters());
  return model;
}

kestro::Async<std::shared_ptr<VoxCPM2Model>> VoxCPM2Model::fromModelDirectory(
    const fs::path& folder, const std::optional<std::string>&) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<VoxCPM2Model>> VoxCPM2Model::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto token = voxCPMHubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, token, cache);
  co_return load(folder);
}

}  // namespace corvane
