#include "CorvaneTTS/Echo/EchoTTSConfig.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {
namespace {

using decoding::childPath;
using decoding::optional;
using decoding::required;
using nlohmann::json;
using Int = std::int64_t;

constexpr Int kIntMax = std::numeric_limits<int>::max();

EchoDiTConfig decodeDiT(const json& o, const std::string& p) {
  EchoDiTConfig c;
  c.latentSize = required<Int>(o, "latent_size", p);
  c.modelSize = required<Int>(o, "model_size", p);
  c.numLayers = required<Int>(o, "num_layers", p);
  c.numHeads = required<Int>(o, "num_heads", p);
  c.intermediateSize = required<Int>(o, "intermediate_size", p);
  c.normEps = required<float>(o, "norm_eps", p);
  c.textVocabSize = required<Int>(o, "text_vocab_size", p);
  c.textModelSize = required<Int>(o, "text_model_size", p);
  c.textNumLayers = required<Int>(o, "text_num_layers", p);
  c.textNumHeads = required<Int>(o, "text_num_heads", p);
  c.textIntermediateSize = required<Int>(o, "text_intermediate_size", p);
  c.speakerPatchSize = required<Int>(o, "speaker_patch_size", p);
  c.speakerModelSize = required<Int>(o, "speaker_model_size", p);
  c.speakerNumLayers = required<Int>(o, "speaker_num_layers", p);
  c.speakerNumHeads = required<Int>(o, "speaker_num_heads", p);
  c.speakerIntermediateSize = required<Int>(o, "speaker_intermediate_size", p);
  c.timestepEmbedSize = required<Int>(o, "timestep_embed_size", p);
  c.adalnRank = required<Int>(o, "adaln_rank", p);
  return c;
}

EchoTTSSamplerConfig decodeSampler(const json& o, const std::string& p) {
  EchoTTSSamplerConfig c;
  c.numSteps = required<Int>(o, "num_steps", p);
  c.cfgScaleText = required<float>(o, "cfg_scale_text", p);
  c.cfgScaleSpeaker = required<float>(o, "cfg_scale_speaker", p);
  c.cfgMinT = required<float>(o, "cfg_min_t", p);
  c.cfgMaxT = required<float>(o, "cfg_max_t", p);
  c.truncationFactor = optional<float>(o, "truncation_factor", p);
  c.rescaleK = optional<float>(o, "rescale_k", p);
  c.rescaleSigma = optional<float>(o, "rescale_sigma", p);
  c.speakerKVScale = optional<float>(o, "speaker_kv_scale", p);
  c.speakerKVMaxLayers = optional<Int>(o, "speaker_kv_max_layers", p);
  c.speakerKVMinT = optional<float>(o, "speaker_kv_min_t", p);
  c.sequenceLength = required<Int>(o, "sequence_length", p);
  return c;
}

[[noreturn]] void refuse(const std::string& key) {
  throw AudioGenerationError::invalidInput("Invalid Echo configuration value: " + key);
}

void range(Int v, Int low, const std::string& key, Int high = kIntMax) {
  if (v < low || v > high) refuse(key);
}

void finite(float v, const std::string& key) {
  if (!std::isfinite(v)) refuse(key);
}

void finite(const std::optional<float>& v, const std::string& key) {
  if (v) finite(*v, key);
}

void heads(Int width, Int count, const std::string& widthKey, const std::string& countKey) {
  range(width, 1, widthKey);
  range(count, 1, countKey);
  if (width % count != 0 || (width / count) % 2 != 0) refuse(countKey);
}

void product(Int a, Int b, const std::string& key) {
  Int out = 0;
  if (__builtin_mul_overflow(a, b, &out) || out > kIntMax) refuse(key);
}

}  // namespace

EchoTTSConfig EchoTTSConfig::decode(const json& root) {
  decoding::expectObject(root, "");
  EchoTTSConfig c;
  c.modelType = required<std::string>(root, "model_type", "");
  c.sampleRate = required<Int>(root, "sample_rate", "");
  c.maxTextLength = required<Int>(root, "max_text_length", "");
  c.maxSpeakerLatentLength = required<Int>(root, "max_speaker_latent_length", "");
  c.audioDownsampleFactor = required<Int>(root, "audio_downsample_factor", "");
  c.normalizeText = required<bool>(root, "normalize_text", "");
  c.deleteBlockwiseModules = required<bool>(root, "delete_blockwise_modules", "");
  c.pcaFilename = required<std::string>(root, "pca_filename", "");
  c.fishCodecRepo = required<std::string>(root, "fish_codec_repo", "");
  c.modelPath = optional<std::string>(root, "model_path", "");
  c.dit = decodeDiT(decoding::requiredObject(root, "dit", ""), "dit");
  c.sampler = decodeSampler(decoding::requiredObject(root, "sampler", ""), "sampler");
  return c;
}

EchoTTSConfig EchoTTSConfig::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "Cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  return decode(json::parse(text.str()));
}

nlohmann::ordered_json EchoTTSConfig::encode() const {
  nlohmann::ordered_json d;
  d["latent_size"] = dit.latentSize;
  d["model_size"] = dit.modelSize;
  d["num_layers"] = dit.numLayers;
  d["num_heads"] = dit.numHeads;
  d["intermediate_size"] = dit.intermediateSize;
  d["norm_eps"] = dit.normEps;
  d["text_vocab_size"] = dit.textVocabSize;
  d["text_model_size"] = dit.textModelSize;
  d["text_num_layers"] = dit.textNumLayers;
  d["text_num_heads"] = dit.textNumHeads;
  d["text_intermediate_size"] = dit.textIntermediateSize;
  d["speaker_patch_size"] = dit.speakerPatchSize;
  d["speaker_model_size"] = dit.speakerModelSize;
  d["speaker_num_layers"] = dit.speakerNumLayers;
  d["speaker_num_heads"] = dit.speakerNumHeads;
  d["speaker_intermediate_size"] = dit.speakerIntermediateSize;
  d["timestep_embed_size"] = dit.timestepEmbedSize;
  d["adaln_rank"] = dit.adalnRank;
  nlohmann::ordered_json s;
  s["num_steps"] = sampler.numSteps;
  s["cfg_scale_text"] = sampler.cfgScaleText;
  s["cfg_scale_speaker"] = sampler.cfgScaleSpeaker;
  s["cfg_min_t"] = sampler.cfgMinT;
  s["cfg_max_t"] = sampler.cfgMaxT;
  if (sampler.truncationFactor) s["truncation_factor"] = *sampler.truncationFactor;
  if (sampler.rescaleK) s["rescale_k"] = *sampler.rescaleK;
  if (sampler.rescaleSigma) s["rescale_sigma"] = *sampler.rescaleSigma;
  if (sampler.speakerKVScale) s["speaker_kv_scale"] = *sampler.speakerKVScale;
  if (sampler.speakerKVMaxLayers) s["speaker_kv_max_layers"] = *sampler.speakerKVMaxLayers;
  if (sampler.speakerKVMinT) s["speaker_kv_min_t"] = *sampler.speakerKVMinT;
  s["sequence_length"] = sampler.sequenceLength;
  nlohmann::ordered_json o;
  o["model_type"] = modelType;
  o["sample_rate"] = sampleRate;
  o["max_text_length"] = maxTextLength;
  o["max_speaker_latent_length"] = maxSpeakerLatentLength;
  o["audio_downsample_factor"] = audioDownsampleFactor;
  o["normalize_text"] = normalizeText;
  o["delete_blockwise_modules"] = deleteBlockwiseModules;
  o["pca_filename"] = pcaFilename;
  o["fish_codec_repo"] = fishCodecRepo;
  if (modelPath) o["model_path"] = *modelPath;
  o["dit"] = d;
  o["sampler"] = s;
  return o;
}

void EchoTTSConfig::validate() const {
  range(sampleRate, 1, "sample_rate");
  range(maxTextLength, 1, "max_text_length");
  range(maxSpeakerLatentLength, 0, "max_speaker_latent_length");
  range(audioDownsampleFactor, 1, "audio_downsample_factor");
  product(maxSpeakerLatentLength, audioDownsampleFactor, "max_speaker_latent_length");
  product(audioDownsampleFactor, 640, "audio_downsample_factor");
  // A name inside the model folder, never a path out of it.
  if (pcaFilename.empty() || pcaFilename == "." || pcaFilename == ".." ||
      pcaFilename.find_first_of("/\\") != std::string::npos ||
      pcaFilename.find('\0') != std::string::npos)
    refuse("pca_filename");

  const auto& d = dit;
  range(d.latentSize, 1, "dit.latent_size");
  heads(d.modelSize, d.numHeads, "dit.model_size", "dit.num_heads");
  product(d.modelSize, 3, "dit.model_size");
  range(d.numLayers, 0, "dit.num_layers");
  range(d.intermediateSize, 1, "dit.intermediate_size");
  if (!std::isfinite(d.normEps) || d.normEps < 0) refuse("dit.norm_eps");
  range(d.textVocabSize, 256, "dit.text_vocab_size");
  heads(d.textModelSize, d.textNumHeads, "dit.text_model_size", "dit.text_num_heads");
  range(d.textNumLayers, 0, "dit.text_num_layers");
  range(d.textIntermediateSize, 1, "dit.text_intermediate_size");
  range(d.speakerPatchSize, 1, "dit.speaker_patch_size");
  product(d.speakerPatchSize, d.latentSize, "dit.speaker_patch_size");
  heads(d.speakerModelSize, d.speakerNumHeads, "dit.speaker_model_size", "dit.speaker_num_heads");
  range(d.speakerNumLayers, 0, "dit.speaker_num_layers");
  range(d.speakerIntermediateSize, 1, "dit.speaker_intermediate_size");
  range(d.timestepEmbedSize, 2, "dit.timestep_embed_size");
  if (d.timestepEmbedSize % 2 != 0) refuse("dit.timestep_embed_size");
  range(d.adalnRank, 1, "dit.adaln_rank");

  const auto& s = sampler;
  range(s.numSteps, 0, "sampler.num_steps");
  range(s.sequenceLength, 1, "sampler.sequence_length");
  finite(s.cfgScaleText, "sampler.cfg_scale_text");
  finite(s.cfgScaleSpeaker, "sampler.cfg_scale_speaker");
  finite(s.cfgMinT, "sampler.cfg_min_t");
  finite(s.cfgMaxT, "sampler.cfg_max_t");
  finite(s.truncationFactor, "sampler.truncation_factor");
  finite(s.rescaleK, "sampler.rescale_k");
  finite(s.rescaleSigma, "sampler.rescale_sigma");
  finite(s.speakerKVScale, "sampler.speaker_kv_scale");
  // The scale is undone by its reciprocal.
  if (s.speakerKVScale && *s.speakerKVScale == 0 && s.speakerKVMinT)
    refuse("sampler.speaker_kv_scale");
  finite(s.speakerKVMinT, "sampler.speaker_kv_min_t");
}

}  // namespace corvane
