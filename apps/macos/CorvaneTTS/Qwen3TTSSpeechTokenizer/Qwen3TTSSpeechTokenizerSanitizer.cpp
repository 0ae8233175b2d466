// Maps a speech-tokenizer checkpoint onto the tokenizer's module keys: the decoder as published
// (kernels brought to [out, kernel, in]), the Mimi-style encoder with its flat SEANet numbering,
// fused or split attention projections, and codebook statistics turned into codebook modules.

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool contains(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

std::vector<std::string> splitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::string joinFrom(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) out += (i > from ? "." : "") + parts[i];
  return out;
}

std::optional<int> integer(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::stoi(s);
}

Array swapLast(const Array& v) { return tensor::transpose(v, {0, 2, 1}); }

std::optional<std::string> seanetTarget(int n) {
  switch (n) {
    case 0: return "encoder_model.encoder.init_conv1d";
    case 3: return "encoder_model.encoder.layers.0.downsample";
    case 6: return "encoder_model.encoder.layers.1.downsample";
    case 9: return "encoder_model.encoder.layers.2.downsample";
    case 12: return "encoder_model.encoder.layers.3.downsample";
    case 14: return "encoder_model.encoder.final_conv1d";
    default: return std::nullopt;
  }
}

std::optional<int> seanetResidualBlock(int n) {
  switch (n) {
    case 1: return 0;
    case 4: return 1;
    case 7: return 2;
    case 10: return 3;
    default: return std::nullopt;
  }
}

std::optional<int> blockConvolution(int j) {
  if (j == 1) return 0;
  if (j == 3) return 1;
  return std::nullopt;
}

std::optional<std::string> transformerSuffix(const std::string& rest) {
  static const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"self_attn.out_proj.weight", "self_attn.o_proj.weight"}, ".self_attn.out_proj.weight"},
      {{"mlp.fc1.weight"}, ".gating.linear1.weight"},
      {{"mlp.fc2.weight"}, ".gating.linear2.weight"},
      {{"input_layernorm.weight"}, ".norm1.weight"},
      {{"input_layernorm.bias"}, ".norm1.bias"},
      {{"post_attention_layernorm.weight"}, ".norm2.weight"},
      {{"post_attention_layernorm.bias"}, ".norm2.bias"},
      {{"self_attn_layer_scale.scale"}, ".layer_scale_1.scale"},
      {{"mlp_layer_scale.scale"}, ".layer_scale_2.scale"},
  };
  for (const auto& [needles, suffix] : table)
    for (const auto& needle : needles)
      if (contains(rest, needle)) return suffix;
  return std::nullopt;
}

struct Statistics {
  std::optional<Array> clusterUsage;
  std::optional<Array> embeddingSum;
};

struct Projections {
  std::optional<Array> q, k, v;
};

}  // namespace

namespace qwen3tts {

std::string stripTokenizerPrefixes(std::string key) {
  static const std::vector<std::string> prefixes = {"speech_tokenizer.", "encoder_model.",
                                                    "decoder_model."};
  for (bool again = true; again;) {
    again = false;
    for (const auto& p : prefixes)
      if (startsWith(key, p)) {
        key.erase(0, p.size());
        again = true;
      }
  }
  return key;
}

std::string prefixBeforeLastOccurrence(const std::string& name, const std::string& marker) {
  const auto at = name.rfind(marker);
  return at == std::string::npos ? name : name.substr(0, at);
}

std::string encoderQuantizerHalf(const std::string& rest) {
  return startsWith(rest, "semantic_residual_vector_quantizer.") || startsWith(rest, "rvq_first.")
             ? "encoder_model.quantizer.rvq_first"
             : "encoder_model.quantizer.rvq_rest";
}

std::optional<std::string> encoderQuantizerLayerKey(const std::string& rest) {
  if (contains(rest, "codebook.") || (!startsWith(rest, "layers.") && !contains(rest, ".layers.")))
    return std::nullopt;
  static const std::vector<std::pair<std::string, std::string>> halves = {
      {"rvq_first.", "encoder_model.quantizer.rvq_first.vq."},
      {"rvq_rest.", "encoder_model.quantizer.rvq_rest.vq."},
      {"semantic_residual_vector_quantizer.", "encoder_model.quantizer.rvq_first.vq."},
      {"acoustic_residual_vector_quantizer.", "encoder_model.quantizer.rvq_rest.vq."},
  };
  for (const auto& [prefix, target] : halves)
    if (startsWith(rest, prefix)) return target + rest.substr(prefix.size());
  if (startsWith(rest, "layers.")) return "encoder_model.quantizer.rvq_rest.vq." + rest;
  return std::nullopt;
}

std::optional<int> layerIndexAfterLayers(const std::string& name) {
  const std::vector<std::string> parts = splitDots(name);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "layers") return integer(parts[i + 1]);
  return std::nullopt;
}

std::string encoderCodebookHalf(const std::string& group) {
  if (contains(group, "rvq_first.")) return "encoder_model.quantizer.rvq_first";
  if (contains(group, "rvq_rest.")) return "encoder_model.quantizer.rvq_rest";
  if (contains(group, "semantic_residual_vector_quantizer")) return "encoder_model.quantizer.rvq_first";
  return "encoder_model.quantizer.rvq_rest";
}

}  // namespace qwen3tts

namespace {

// Every "upsample.<a>.<b>" becomes "upsample.<a>.layers.<b>" (the stage's sequential list).
std::string withUpsampleLayers(const std::string& key) {
  static const std::string marker = "upsample.";
  const auto digits = [&](std::size_t at) {
    std::size_t end = at;
    while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
    return end;
  };
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = key.find(marker); at != std::string::npos; at = key.find(marker, from)) {
    const std::size_t a = at + marker.size(), aEnd = digits(a);
    const std::size_t bEnd = aEnd < key.size() && key[aEnd] == '.' ? digits(aEnd + 1) : aEnd;
    if (aEnd == a || bEnd <= aEnd + 1) {
      out += key.substr(from, a - from);
      from = a;
      continue;
    }
    out += key.substr(from, aEnd + 1 - from) + "layers." + key.substr(aEnd + 1, bEnd - aEnd - 1);
    from = bEnd;
  }
  return out + key.substr(from);
}

}  // namespace

std::map<std::string, Array> Qwen3TTSSpeechTokenizer::sanitize(const std::map<std::string, Array>& weights) {
  using namespace std::string_literals;
  std::map<std::string, Array> out;
  std::map<int, Projections> attention;
  std::map<std::string, Statistics> encoderBooks, decoderBooks;

  for (const auto& [original, value] : weights) {
    const std::string k = qwen3tts::stripTokenizerPrefixes(original);
    Array v = value;
    if (k.empty() || k == "encoder_model" || k == "decoder_model" || k == "speech_tokenizer") continue;
    {
      const std::vector<std::string> parts = splitDots(k);
      bool speaker = false;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "speaker_encoder") speaker = true;
      if (speaker) continue;
    }
    if (contains(k, "_codebook.cluster_usage") || contains(k, "_codebook.embedding_sum")) {
      auto& book = decoderBooks[qwen3tts::prefixBeforeLastOccurrence(k, "._codebook.")];
      (contains(k, "cluster_usage") ? book.clusterUsage : book.embeddingSum) = v;
      continue;
    }
    if (contains(k, "_codebook.initialized") || contains(k, ".codebook.initialized")) continue;

    if (!startsWith(k, "encoder.")) {
      std::string key = k;
      const bool transposed = (contains(k, "upsample") && contains(k, ".0.conv.weight")) ||
                              (contains(k, "decoder.decoder") && contains(k, "block.1.conv.weight"));
      if (transposed && v.ndim() == 3) {
        if (!isChannelsLastConvKernel(v)) v = tensor::transpose(v, {1, 2, 0});
      } else if ((contains(k, "conv.weight") || contains(k, "_proj.weight")) && v.ndim() == 3) {
        if (!isChannelsLastConvKernel(v)) v = swapLast(v);
      }
      if (contains(key, "upsample.")) key = withUpsampleLayers(key);
      out.insert_or_assign(key, v);
      continue;
    }

    if (startsWith(k, "encoder.encoder.layers.")) {
      const std::vector<std::string> parts = splitDots(k);
      if (parts.size() < 4) continue;
      const auto n = integer(parts[3]);
      if (!n) continue;
      std::string key, rest;
      if (contains(k, ".block.")) {
        const auto r = seanetResidualBlock(*n);
        if (parts.size() < 6) continue;
        const auto j = integer(parts[5]);
        const auto c = j ? blockConvolution(*j) : std::nullopt;
        if (!r || !c) continue;
        rest = joinFrom(parts, 6);
        key = "encoder_model.encoder.layers." + std::to_string(*r) + ".residuals.0.block." +
              std::to_string(*c) + ".conv." + rest;
      } else {
        const auto target = seanetTarget(*n);
        if (!target) continue;
        rest = joinFrom(parts, 4);
        key = *target + ".conv." + rest;
      }
      if (endsWith(rest, "weight") && v.ndim() == 3) v = swapLast(v);
      out.insert_or_assign(key, v);
      continue;
    }

    if (startsWith(k, "encoder.encoder_transformer.layers.") ||
        startsWith(k, "encoder.encoder_transformer.transformer.layers.")) {
      const std::vector<std::string> parts = splitDots(k);
      if (parts.size() < 4) continue;
      const bool nested = parts[2] == "transformer" && parts[3] == "layers";
      const std::size_t at = nested ? 4 : 3;
      if (parts.size() <= at) continue;
      const auto n = integer(parts[at]);
      if (!n) continue;
      const std::string rest = joinFrom(parts, at + 1);
      if (contains(rest, "self_attn.q_proj.weight")) {
        attention[*n].q = v;
      } else if (contains(rest, "self_attn.k_proj.weight")) {
        attention[*n].k = v;
      } else if (contains(rest, "self_attn.v_proj.weight")) {
        attention[*n].v = v;
      } else if (contains(rest, "self_attn.qkv.weight")) {
        if (v.ndim() != 2) continue;
        const int rows = v.shape(0);
        if (rows < 3 || rows % 3 != 0) continue;
        const int third = rows / 3, cols = v.shape(1);
        attention[*n].q = tensor::slice(v, {0, 0}, {third, cols});
        attention[*n].k = tensor::slice(v, {third, 0}, {2 * third, cols});
        attention[*n].v = tensor::slice(v, {2 * third, 0}, {rows, cols});
      } else if (const auto suffix = transformerSuffix(rest)) {
        out.insert_or_assign("encoder_model.encoder_transformer.transformer.layers." +
                                 std::to_string(*n) + *suffix,
                             v);
      }
      continue;
    }

    if (startsWith(k, "encoder.downsample.")) {
      const std::string rest = k.substr("encoder.downsample."s.size());
      if (endsWith(rest, "weight") && v.ndim() == 3) v = swapLast(v);
      out.insert_or_assign("encoder_model.downsample.conv.conv." + rest, v);
      continue;
    }

    if (startsWith(k, "encoder.quantizer.")) {
      const std::string rest = k.substr("encoder.quantizer."s.size());
      if (contains(rest, ".codebook.embed.weight") || endsWith(rest, ".codebook.embed") ||
          endsWith(rest, "codebook.embed"))
        continue;
      if (contains(rest, "codebook.cluster_usage") || contains(rest, "codebook.embed_sum") ||
          contains(rest, "codebook.embedding_sum")) {
        auto& book = encoderBooks[qwen3tts::prefixBeforeLastOccurrence(rest, ".codebook.")];
        (contains(rest, "cluster_usage") ? book.clusterUsage : book.embeddingSum) = v;
        continue;
      }
      if (contains(rest, "codebook.initialized")) continue;
      if (contains(rest, "input_proj.weight") || contains(rest, "output_proj.weight")) {
        if (endsWith(rest, "weight") && v.ndim() == 3) v = swapLast(v);
        out.insert_or_assign(qwen3tts::encoderQuantizerHalf(rest) + "." +
                                 (contains(rest, "input_proj") ? "input_proj" : "output_proj") +
                                 ".weight",
                             v);
      }
      if (const auto layerKey = qwen3tts::encoderQuantizerLayerKey(rest))
        out.insert_or_assign(*layerKey, v);
      continue;
    }
    // Any other encoder tensor has no module.
  }

  for (const auto& [n, p] : attention)
    if (p.q && p.k && p.v)
      out.insert_or_assign("encoder_model.encoder_transformer.transformer.layers." + std::to_string(n) +
                               ".self_attn.in_proj.weight",
                           tensor::concatenate({*p.q, *p.k, *p.v}, 0));
  for (const auto& [group, book] : encoderBooks) {
    if (!book.clusterUsage || !book.embeddingSum) continue;
    const auto i = qwen3tts::layerIndexAfterLayers(group);
    if (!i) continue;
    const std::string base =
        qwen3tts::encoderCodebookHalf(group) + ".vq.layers." + std::to_string(*i) + ".codebook";
    out.insert_or_assign(base + ".initialized", tensor::zeros({1}, tensor::float32));
    out.insert_or_assign(base + ".cluster_usage", *book.clusterUsage);
    out.insert_or_assign(base + ".embedding_sum", *book.embeddingSum);
  }
  for (const auto& [group, book] : decoderBooks) {
    if (!book.clusterUsage || !book.embeddingSum) continue;
    out.insert_or_assign(group + ".codebook.initialized", tensor::zeros({1}, tensor::float32));
    out.insert_or_assign(group + ".codebook.cluster_usage", *book.clusterUsage);
    out.insert_or_assign(group + ".codebook.embedding_sum", *book.embeddingSum);
  }
  return out;
}

}  // namespace corvane
