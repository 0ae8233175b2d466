#include "CorvaneTTS/VoxtralTTS/VoxtralTTSConfiguration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

using nlohmann::json;

namespace {

void voxtralReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool voxtralParseSigned(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

const json* voxtralSection(const json* parent, std::string_view key, const std::string& path) {
  if (!parent) return nullptr;
  const auto it = parent->find(key);
  if (it == parent->end()) return nullptr;
  // A section key holding null or a non-object fails the decoding.
  decoding::expectObject(*it, decoding::childPath(path, key));
  return &*it;
}

template <class T>
void voxtralRead(const json& object, std::string_view key, const std::string& path, T& field) {
  if (const json* v = decoding::member(object, key, path)) decoding::decode(*v, decoding::childPath(path, key), field);
}

std::vector<std::int64_t> voxtralDecoderList(const json* value, const std::string& path,
                                             const std::vector<std::int64_t>& fallback,
                                             const std::string& sectionKey) {
  std::string text;
  if (value) {
    decoding::decode(*value, path, text);
  } else {
    for (std::size_t i = 0; i < fallback.size(); ++i)
      text += (i ? "," : "") + std::to_string(fallback[i]);
  }
  std::vector<std::int64_t> out;
  std::size_t pieces = 0, start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece = std::string_view(text).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    ++pieces;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    std::int64_t n = 0;
    if (!piece.empty() && voxtralParseSigned(piece, n)) out.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() != pieces)
    throw AudioGenerationError::invalidInput("Invalid Voxtral decoder list: " + sectionKey);
  return out;
}

[[noreturn]] void voxtralInvalidArchitecture() {
  throw AudioGenerationError::invalidInput("Invalid Voxtral TTS architecture configuration");
}

}  // namespace

std::string normalizeVoxtralWeightKey(const std::string& input) {
  std::string key = input;
  const auto starts = [&](std::string_view p) { return key.starts_with(p); };
  if (starts("language_model.model.model."))
    key = "backbone." + key.substr(27);
  else if (starts("language_model.model."))
    key = "backbone." + key.substr(21);
  if (starts("layers.") || key == "norm.weight") key = "backbone." + key;
  if (key == "mm_audio_embeddings.tok_embeddings.weight" || key == "tok_embeddings.weight")
    key = "backbone.embed_tokens.weight";
  if (starts("mm_audio_embeddings.audio_codebook_embeddings.embeddings."))
    key = "audio_embeddings." + key.substr(57);
  if (starts("audio_codebook_embeddings.embeddings.")) key = "audio_embeddings." + key.substr(37);
  if (starts("backbone.layers.")) {
    static const std::pair<std::string_view, std::string_view> pieces[] = {
        {"self_attn.", "attention."},
        {"mlp.", "feed_forward."},
        {"attention.q_proj.", "attention.wq."},
        {"attention.k_proj.", "attention.wk."},
        {"attention.v_proj.", "attention.wv."},
        {"attention.o_proj.", "attention.wo."},
        {"feed_forward.gate_proj.", "feed_forward.w1."},
        {"feed_forward.down_proj.", "feed_forward.w2."},
        {"feed_forward.up_proj.", "feed_forward.w3."},
        {"input_layernorm.", "attention_norm."},
        {"post_attention_layernorm.", "ffn_norm."}};
    for (const auto& [from, to] : pieces) voxtralReplaceAll(key, from, to);
  }
  voxtralReplaceAll(key, "audio_tokenizer.quantizer.semantic_codebook.", "audio_tokenizer.");
  if (starts("audio_tokenizer.decoder_blocks.")) {
    std::vector<std::string> parts;
    for (std::size_t s = 0;;) {
      const std::size_t dot = key.find('.', s);
      parts.push_back(key.substr(s, dot == std::string::npos ? std::string::npos : dot - s));
      if (dot == std::string::npos) break;
      s = dot + 1;
    }
    std::int64_t n = 0;
    if (parts.size() > 3 && voxtralParseSigned(parts[2], n)) {
      std::string rest;
      for (std::size_t i = 3; i < parts.size(); ++i) rest += (i > 3 ? "." : "") + parts[i];
      key = "audio_tokenizer.stages." + std::to_string(n / 2) + "." +
            (n % 2 != 0 ? "transformer." : "") + rest;
    }
  }
  voxtralReplaceAll(key, "audio_tokenizer.output_proj.conv.", "audio_tokenizer.output_proj.");
  return key;
}

VoxtralTTSConfiguration VoxtralTTSConfiguration::decode(std::string_view jsonText) {
  json object;
  try {
    object = json::parse(jsonText);
  } catch (const json::parse_error& e) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", e.what());
  }
  return decode(object);
}

VoxtralTTSConfiguration VoxtralTTSConfiguration::decode(const json& top) {
  decoding::expectObject(top, "");
  VoxtralTTSConfiguration c;
  const std::string root;
  voxtralRead(top, "dim", root, c.dim);
  voxtralRead(top, "n_layers", root, c.layers);
  voxtralRead(top, "head_dim", root, c.headDim);
  voxtralRead(top, "hidden_dim", root, c.hiddenDim);
  voxtralRead(top, "n_heads", root, c.heads);
  voxtralRead(top, "n_kv_heads", root, c.kvHeads);
  voxtralRead(top, "vocab_size", root, c.vocabularySize);
  voxtralRead(top, "rope_theta", root, c.ropeTheta);
  voxtralRead(top, "norm_eps", root, c.normEps);
  voxtralRead(top, "use_biases", root, c.useBiases);
  voxtralRead(top, "tied_embeddings", root, c.tiedEmbeddings);
  voxtralRead(top, "max_position_embeddings", root, c.maxPositionEmbeddings);

  const json* multimodal = voxtralSection(&top, "multimodal", root);
  const std::string mmPath = "multimodal";
  const json* model = voxtralSection(multimodal, "audio_model_args", mmPath);
  const std::string modelPath = mmPath + ".audio_model_args";
  const json* encoding = voxtralSection(model, "audio_encoding_args", modelPath);
  const json* acoustic = voxtralSection(model, "acoustic_transformer_args", modelPath);
  const json* tokenizer = voxtralSection(multimodal, "audio_tokenizer_args", mmPath);
  const std::string encodingPath = modelPath + ".audio_encoding_args";
  const std::string acousticPath = modelPath + ".acoustic_transformer_args";
  const std::string tokenizerPath = mmPath + ".audio_tokenizer_args";

  // The section's key when the section exists, else the flat key at the top level.
  const auto field = [&](const json* section, const std::string& sectionPath,
                         std::string_view sectionKey, std::string_view flatKey, auto& out) {
    if (section)
      voxtralRead(*section, sectionKey, sectionPath, out);
    else
      voxtralRead(top, flatKey, root, out);
  };
  field(encoding, encodingPath, "sampling_rate", "sample_rate", c.sampleRate);
  field(encoding, encodingPath, "frame_rate", "frame_rate", c.frameRate);
  field(model, modelPath, "semantic_codebook_size", "semantic_codebook_size", c.semanticSize);
  field(model, modelPath, "acoustic_codebook_size", "acoustic_codebook_size", c.acousticSize);
  field(model, modelPath, "n_acoustic_codebook", "n_acoustic_codebook", c.acousticCodebooks);
  field(acoustic, acousticPath, "dim", "acoustic_dim", c.acousticDim);
  field(acoustic, acousticPath, "n_layers", "acoustic_n_layers", c.acousticLayers);
  field(acoustic, acousticPath, "head_dim", "acoustic_head_dim", c.acousticHeadDim);
  field(acoustic, acousticPath, "hidden_dim", "acoustic_hidden_dim", c.acousticHiddenDim);
  field(acoustic, acousticPath, "n_heads", "acoustic_n_heads", c.acousticHeads);
  field(acoustic, acousticPath, "n_kv_heads", "acoustic_n_kv_heads", c.acousticKVHeads);
  field(acoustic, acousticPath, "sigma_max", "acoustic_sigma_max", c.sigmaMax);
  field(tokenizer, tokenizerPath, "dim", "tokenizer_dim", c.tokenizerDim);
  field(tokenizer, tokenizerPath, "hidden_dim", "tokenizer_hidden_dim", c.tokenizerHiddenDim);
  field(tokenizer, tokenizerPath, "n_heads", "tokenizer_n_heads", c.tokenizerHeads);
  field(tokenizer, tokenizerPath, "n_kv_heads", "tokenizer_n_kv_heads", c.tokenizerKVHeads);
  field(tokenizer, tokenizerPath, "head_dim", "tokenizer_head_dim", c.tokenizerHeadDim);
  field(tokenizer, tokenizerPath, "pretransform_patch_size", "tokenizer_patch_size", c.patchSize);
  field(tokenizer, tokenizerPath, "patch_proj_kernel_size", "tokenizer_patch_proj_kernel_size",
        c.patchKernel);
  field(tokenizer, tokenizerPath, "semantic_dim", "tokenizer_semantic_dim", c.semanticDim);
  field(tokenizer, tokenizerPath, "acoustic_dim", "tokenizer_acoustic_dim",
        c.tokenizerAcousticDim);
  field(tokenizer, tokenizerPath, "norm_eps", "tokenizer_norm_eps", c.tokenizerNormEps);
  field(tokenizer, tokenizerPath, "qk_norm_eps", "tokenizer_qk_norm_eps", c.qkNormEps);
  field(tokenizer, tokenizerPath, "qk_norm", "tokenizer_qk_norm", c.qkNorm);
  field(tokenizer, tokenizerPath, "layer_scale", "tokenizer_layer_scale", c.layerScale);
  field(tokenizer, tokenizerPath, "layer_scale_init", "tokenizer_layer_scale_init",
        c.layerScaleInit);
  const auto list = [&](const std::string& sectionKey, std::vector<std::int64_t>& out) {
    const std::string flatKey = "tokenizer_" + sectionKey;
    const json* value = tokenizer ? decoding::member(*tokenizer, sectionKey, tokenizerPath)
                                  : decoding::member(top, flatKey, root);
    const std::string path = tokenizer ? decoding::childPath(tokenizerPath, sectionKey) : flatKey;
    out = voxtralDecoderList(value, path, out, sectionKey);
  };
  list("decoder_transformer_lengths_str", c.decoderLengths);
  list("decoder_convs_kernels_str", c.decoderKernels);
  list("decoder_convs_strides_str", c.decoderStrides);
  field(multimodal, mmPath, "bos_token_id", "bos_token_id", c.bosID);
  field(model, modelPath, "audio_token_id", "audio_token_id", c.audioID);
  field(model, modelPath, "begin_audio_token_id", "begin_audio_token_id", c.beginAudioID);

  const BaseConfiguration base = BaseConfiguration::decode(top);
  if (auto perLayer = base.perLayerQuantization()) {
    BaseConfiguration::PerLayerQuantization q;
    q.quantization = perLayer->quantization;
    for (const auto& [path, option] : perLayer->perLayerQuantization) {
      std::string key = normalizeVoxtralWeightKey(path + ".weight");
      key.resize(key.size() >= 7 ? key.size() - 7 : 0);
      // Two entries for one module would leave the layer's settings to the map's order.
      if (!q.perLayerQuantization.emplace(key, option).second) voxtralInvalidArchitecture();
    }
    c.quantization = std::move(q);
  }
  return c;
}

void VoxtralTTSConfiguration::validate() const {
  for (const std::int64_t v :
       {dim, layers, headDim, hiddenDim, heads, kvHeads, vocabularySize, maxPositionEmbeddings,
        sampleRate, semanticSize, acousticCodebooks, acousticDim, acousticLayers, acousticHeadDim,
        acousticHiddenDim, acousticHeads, acousticKVHeads, tokenizerDim, tokenizerHiddenDim,
        tokenizerHeads, tokenizerKVHeads, tokenizerHeadDim, patchSize, patchKernel, semanticDim})
    if (v <= 0) voxtralInvalidArchitecture();
  if (acousticSize < 2) voxtralInvalidArchitecture();
  if (heads % kvHeads || acousticHeads % acousticKVHeads || tokenizerHeads % tokenizerKVHeads)
    voxtralInvalidArchitecture();
  if (tokenizerAcousticDim != acousticCodebooks) voxtralInvalidArchitecture();
  if (acousticDim % 2 || headDim % 2) voxtralInvalidArchitecture();
  for (const float v : {frameRate, sigmaMax})
    if (!std::isfinite(v) || !(v > 0)) voxtralInvalidArchitecture();
  for (const float v : {normEps, tokenizerNormEps, qkNormEps})
    if (!(v > 0)) voxtralInvalidArchitecture();
  if (decoderLengths.empty() || decoderLengths.size() != decoderKernels.size() ||
      decoderLengths.size() != decoderStrides.size())
    voxtralInvalidArchitecture();
  for (std::size_t i = 0; i < decoderLengths.size(); ++i)
    if (decoderLengths[i] < 1 || decoderStrides[i] < 1 || decoderKernels[i] < decoderStrides[i])
      voxtralInvalidArchitecture();
  for (const std::int64_t id : {bosID, audioID, beginAudioID})
    if (id < 0 || id >= vocabularySize) voxtralInvalidArchitecture();
}

void VoxtralTTSConfiguration::validateBuildable() const {
  validate();
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  const auto product = [&](std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || r > limit) voxtralInvalidArchitecture();
    return r;
  };
  const auto sum = [&](std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r) || r > limit) voxtralInvalidArchitecture();
    return r;
  };
  for (const std::int64_t v :
       {dim, layers, hiddenDim, vocabularySize, semanticSize, acousticSize, acousticCodebooks,
        acousticDim, acousticLayers, acousticHiddenDim, tokenizerDim, tokenizerHiddenDim,
        patchSize, patchKernel, semanticDim})
    (void)product(v, 1);
  (void)product(heads, headDim);
  (void)product(kvHeads, headDim);
  (void)product(acousticHeads, acousticHeadDim);
  (void)product(acousticKVHeads, acousticHeadDim);
  (void)product(tokenizerHeads, tokenizerHeadDim);
  (void)product(tokenizerKVHeads, tokenizerHeadDim);
  (void)sum(semanticDim, acousticCodebooks);
  (void)sum(acousticCodebooks, 1);
  for (const std::int64_t v : decoderLengths) (void)product(v, 1);
  for (const std::int64_t v : decoderKernels) (void)product(v, 1);
  std::int64_t samples = patchSize;
  for (const std::int64_t s : decoderStrides) samples = product(samples, s);
  (void)product(semanticSize / 128 + 1, 128);
  const std::int64_t acousticRows = product(acousticSize, acousticCodebooks);
  (void)sum(product(semanticSize / 128 + 1, 128), product(acousticRows / 128 + 1, 128));
  // The last acoustic codebook's highest offset row must lie inside the audio embedding table,
  // which the row count rounds from the codebook sizes alone.
  const std::int64_t lastRow =
      sum(sum(semanticSize, 1), product(acousticCodebooks, sum(acousticSize, 2)));
  if (lastRow >= audioEmbeddingRows()) voxtralInvalidArchitecture();
}

std::int64_t VoxtralTTSConfiguration::semanticLogitCount() const {
  return 128 * (semanticSize / 128 + 1);
}

std::int64_t VoxtralTTSConfiguration::audioEmbeddingRows() const {
  return semanticSize / 128 * 128 + 128 + (acousticSize * acousticCodebooks + 127) / 128 * 128;
}

std::int64_t VoxtralTTSConfiguration::samplesPerFrame() const {
  std::int64_t n = patchSize;
  for (const std::int64_t s : decoderStrides) n *= s;
  return n;
}

}  // namespace corvane
