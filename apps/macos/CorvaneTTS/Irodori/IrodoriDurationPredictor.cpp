#include "CorvaneTTS/Irodori/IrodoriDurationPredictor.h"

#include <algorithm>
#include <cmath>

#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Bias = nn::Linear::Bias;

namespace {

constexpr const char* kSingle = "token_sum_adarn_zero_no_aux";
constexpr const char* kDual = "token_sum_dual_adarn_zero_no_aux";

[[noreturn]] void failDuration(const std::string& message) {
  throw IrodoriTTSError::generation(message);
}

const std::string& checkedArchitecture(const std::string& architecture) {
  if (architecture != kSingle && architecture != kDual)
    failDuration("Unsupported duration architecture: " + architecture + ". " +
         "Only token-sum architectures are ported.");
  return architecture;
}

// Each entry one extended grapheme; the stable sort by character count keeps the table's order.
const std::vector<std::string>& listedEmoji() {
  static const auto* list = [] {
    const char32_t* const entries[] = {
        U"\u23E9",     U"\u23F1\uFE0F",     U"\u23F8\uFE0F", U"\U0001F32C\uFE0F",
        U"\U0001F36D", U"\U0001F39B\uFE0F", U"\U0001F3AD",   U"\U0001F3B5",
        U"\U0001F422", U"\U0001F431",       U"\U0001F442",   U"\U0001F443",
        U"\U0001F445", U"\U0001F44C",       U"\U0001F44F",   U"\U0001F48B",
        U"\U0001F4A5", U"\U0001F4A6",       U"\U0001F4AA",   U"\U0001F4C4",
        U"\U0001F4DE", U"\U0001F4E2",       U"\U0001F4E3",   U"\U0001F606",
        U"\U0001F60A", U"\U0001F60C",       U"\U0001F60E",   U"\U0001F60F",
        U"\U0001F612", U"\U0001F616",       U"\U0001F61F",   U"\U0001F620",
        U"\U0001F62A", U"\U0001F62D",       U"\U0001F62E",   U"\U0001F62E\u200D\U0001F4A8",
        U"\U0001F630", U"\U0001F631",       U"\U0001F632",   U"\U0001F634",
        U"\U0001F644", U"\U0001F64F",       U"\U0001F910",   U"\U0001F914",
        U"\U0001F922", U"\U0001F927",       U"\U0001F92D",   U"\U0001F964",
        U"\U0001F971", U"\U0001F974",       U"\U0001F975",   U"\U0001F979",
        U"\U0001F97A", U"\U0001FAE3",       U"\U0001FAF6",   U"\U0001F4D6"};
    auto* out = new std::vector<std::string>;
    for (const char32_t* e : entries) {
      std::string s;
      for (const char32_t* c = e; *c; ++c) {
        const char32_t v = *c;
        if (v < 0x80) {
          s.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
          s.push_back(static_cast<char>(0xC0 | (v >> 6)));
          s.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
          s.push_back(static_cast<char>(0xE0 | (v >> 12)));
          s.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
          s.push_back(static_cast<char>(0xF0 | (v >> 18)));
          s.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
          s.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
      }
      out->push_back(std::move(s));
    }
    std::stable_sort(out->begin(), out->end(), [](const std::string& a, const std::string& b) {
      return kestro::graphemeClusterRanges(a).size() > kestro::graphemeClusterRanges(b).size();
    });
    return out;
  }();
  return *list;
}

std::u32string scalarsOf(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

float logRatio(int count, int cap) {
  return std::log1p(static_cast<float>(std::min(count, cap))) / std::log1p(static_cast<float>(cap));
}

}  // namespace

std::string irodoriShapeString(const tensor::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

IrodoriDurationSwiGLUBlock::IrodoriDurationSwiGLUBlock(int hidden, std::optional<int> speakerDim,
                                                       std::optional<int> captionDim, float eps)
    : norm(tensor::Shape{hidden}, eps), mlp(hidden, hidden) {
  if (speakerDim) modulation = nn::make<nn::Linear>(*speakerDim, 3 * hidden, Bias::Yes);
  if (captionDim) captionModulation = nn::make<nn::Linear>(*captionDim, 3 * hidden, Bias::Yes);
  register_module("norm", norm);
  register_module("mlp", mlp);
  register_module("modulation", modulation);
  register_module("captionModulation", captionModulation);
}

Array IrodoriDurationSwiGLUBlock::operator()(const Array& x, const std::optional<Array>& cond,
                                             const std::optional<Array>& captionCond) {
  const Array n = norm(x);
  if (!modulation && !captionModulation) return x + mlp(n);
  Array shift = tensor::zeros_like(n), scale = tensor::zeros_like(n), gate = tensor::zeros_like(n);
  const auto add = [&](nn::Linear& layer, const Array& c) {
    auto parts = tensor::split(layer(nn::silu(c)), 3, -1);
    if (x.ndim() == 3 && parts[0].ndim() == 2)
      for (auto& p : parts) p = tensor::expand_dims(p, 1);
    shift = shift + parts[0];
    scale = scale + parts[1];
    gate = gate + parts[2];
  };
  if (modulation) {
    if (!cond) failDuration("cond is required for AdaRN-Zero duration blocks.");
    add(*modulation, *cond);
  }
  if (captionModulation) {
    if (!captionCond) failDuration("captionCond is required for caption AdaRN-Zero blocks.");
    add(*captionModulation, *captionCond);
  }
  return x + tensor::tanh(gate) * mlp(n * (Array(1.0f) + scale) + shift);
}

IrodoriDurationPredictor::IrodoriDurationPredictor(int textDim, int auxDim, int hiddenDim,
                                                   int numLayers, const std::string& arch,
                                                   std::optional<int> speakerDim,
                                                   std::optional<int> captionDim, float eps)
    : textDim(textDim),
      auxDim(auxDim),
      speakerDim(speakerDim),
      captionDim(captionDim),
      architecture(checkedArchitecture(arch)),
      tokenInputProj(textDim, hiddenDim, Bias::Yes),
      tokenOutNorm(tensor::Shape{hiddenDim}, eps),
      tokenOutProj(hiddenDim, 1, Bias::Yes) {
  if (numLayers < 0) failDuration("Duration layers must not be negative");
  if (speakerDim) nullSpeaker = tensor::zeros({*speakerDim});
  if (captionDim) nullCaption = tensor::zeros({*captionDim});
  const std::optional<int> blockCaption = architecture == kDual ? captionDim : std::nullopt;
  for (int i = 0; i < numLayers; ++i)
    tokenBlocks.emplace_back(hiddenDim, speakerDim, blockCaption, eps);
  register_parameter("nullSpeaker", nullSpeaker);
  register_parameter("nullCaption", nullCaption);
  register_module("tokenInputProj", tokenInputProj);
  register_module("tokenBlocks", tokenBlocks);
  register_module("tokenOutNorm", tokenOutNorm);
  register_module("tokenOutProj", tokenOutProj);
}

std::pair<Array, Array> ensureNonEmptyPoolingMask(const Array& x, const Array& mask) {
  if (mask.ndim() != 2 || x.ndim() < 2 || mask.shape(0) != x.shape(0) ||
      mask.shape(1) != x.shape(1))
    failDuration("mask must have shape (B, S) matching x, got x=" + irodoriShapeString(x.shape()) +
         " mask=" + irodoriShapeString(mask.shape()));
  const Array m = mask.astype(Dtype::Bool);
  const Array any = tensor::any(m, 1);
  if (tensor::all(any).item<bool>()) return {x, m};
  const int S = x.shape(1);
  if (S < 1) failDuration("Cannot attention-pool an empty sequence.");
  tensor::Shape rowShape(x.ndim(), 1);
  rowShape[0] = x.shape(0);
  const Array keepRow = any.reshape(rowShape);
  const Array zeroed = tensor::where(keepRow, x, tensor::zeros_like(x));
  const Array first = tensor::expand_dims(tensor::equal(tensor::arange(S), Array(0)), 0);
  const Array fixed = tensor::where(tensor::expand_dims(any, 1), m, tensor::logical_or(m, first));
  return {zeroed, fixed};
}

Array IrodoriDurationPredictor::speakerCondition(int B, Dtype dtype, const std::optional<Array>& s,
                                                 const Array& hasSpeaker) {
  if (!nullSpeaker || !speakerDim) failDuration("Duration speaker modules are missing.");
  const Array null = tensor::broadcast_to(nullSpeaker->astype(dtype), {B, *speakerDim});
  if (!s) return null;
  const Array first =
      tensor::squeeze(tensor::slice(*s, {0, 0, 0}, {s->shape(0), 1, s->shape(2)}), 1).astype(dtype);
  return tensor::where(tensor::expand_dims(hasSpeaker.astype(Dtype::Bool), 1), first, null);
}

Array IrodoriDurationPredictor::operator()(const Array& textState, const Array& textMask,
                                           const Array& auxFeatures,
                                           const std::optional<Array>& speakerState,
                                           const std::optional<Array>& hasSpeaker,
                                           const std::optional<Array>& captionState,
                                           const std::optional<Array>& captionMask,
                                           const std::optional<Array>& hasCaption) {
  if (textState.ndim() != 3 || textState.shape(2) != textDim)
    failDuration("textState must have shape (B, S, " + std::to_string(textDim) + "), got " +
         irodoriShapeString(textState.shape()));
  if (auxFeatures.ndim() != 2 || auxFeatures.shape(1) != auxDim)
    failDuration("auxFeatures must have shape (B, " + std::to_string(auxDim) + "), got " +
         irodoriShapeString(auxFeatures.shape()));
  const auto [x, m] = ensureNonEmptyPoolingMask(textState, textMask);
  const int B = x.shape(0);
  if (!speakerDim) failDuration("Token-sum duration architecture requires speaker modules.");
  if (!hasSpeaker) failDuration("hasSpeaker is required for speaker-conditioned duration prediction.");
  const Array sc = speakerCondition(B, x.dtype(), speakerState, *hasSpeaker);

  std::optional<Array> cc;
  if (architecture == kDual) {
    if (!captionDim) failDuration("Dual token-sum architecture requires both speaker and caption modules.");
    if (!hasCaption) failDuration("hasCaption is required for dual duration prediction.");
    if (!nullCaption) failDuration("Duration caption modules are missing.");
    const Array null = tensor::broadcast_to(nullCaption->astype(x.dtype()), {B, *captionDim});
    cc = null;
    if (captionState) {
      const Array c = captionState->astype(x.dtype());
      Array pooled = tensor::mean(c, 1);
      if (captionMask) {
        const Array w = tensor::expand_dims(*captionMask, -1).astype(x.dtype());
        pooled = tensor::sum(c * w, 1) /
                 tensor::maximum(tensor::sum(w, 1), Array(1.0f).astype(x.dtype()));
      }
      cc = tensor::where(tensor::expand_dims(hasCaption->astype(Dtype::Bool), 1), pooled, null);
    }
  }
  Array h = tokenInputProj(x);
  for (const auto& block : tokenBlocks) h = (*block)(h, sc, cc);
  const Array r = tensor::squeeze(tokenOutProj(tokenOutNorm(h)), -1).astype(Dtype::Float32);
  const Array total = tensor::sum(tensor::softplus(r) * m.astype(Dtype::Float32), -1);
  return tensor::log1p(tensor::maximum(total, Array(0.0f)));
}

int countListedEmoji(const std::string& text) {
  if (text.empty()) return 0;
  const auto& entries = listedEmoji();
  const auto clusters = kestro::graphemeClusterRanges(text);
  int count = 0;
  for (std::size_t i = 0; i < clusters.size();) {
    bool matched = false;
    for (const auto& entry : entries) {
      const std::size_t n = kestro::graphemeClusterRanges(entry).size();
      if (i + n > clusters.size()) continue;
      const std::size_t begin = clusters[i].begin, end = clusters[i + n - 1].end;
      if (std::string_view(text).substr(begin, end - begin) == entry) {
        ++count;
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) ++i;
  }
  return count;
}

Array irodoriDurationFeatures(const std::vector<std::string>& texts,
                              const std::vector<int>& tokenCounts, int maxTokenCount,
                              const std::vector<bool>& hasReference) {
  if (texts.size() != tokenCounts.size() || texts.size() != hasReference.size())
    failDuration("Duration features need one token count and one reference flag per text");
  std::vector<float> rows;
  for (std::size_t b = 0; b < texts.size(); ++b) {
    const std::string& text = texts[b];
    const std::u32string scalars = scalarsOf(text);
    const float c = static_cast<float>(std::max<std::size_t>(scalars.size(), 1));
    int kana = 0, kanji = 0, ascii = 0;
    for (char32_t s : scalars) {
      kana += s >= 0x3040 && s <= 0x30FF;
      kanji += (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) ||
               (s >= 0xF900 && s <= 0xFAFF) || (s >= 0x20000 && s <= 0x2FA1F);
      ascii += (s >= '0' && s <= '9') || (s >= 'A' && s <= 'Z') || (s >= 'a' && s <= 'z');
    }
    int ends = 0, commas = 0, longs = 0, ellipses = 0, bangs = 0, questions = 0;
    for (const auto& r : kestro::graphemeClusterRanges(text)) {
      const std::string_view ch = std::string_view(text).substr(r.begin, r.size());
      ends += ch == "。" || ch == ".";
      commas += ch == "、" || ch == ",";
      longs += ch == "ー";
      ellipses += ch == "…";
      bangs += ch == "！" || ch == "!";
      questions += ch == "？" || ch == "?";
    }
    const int n = tokenCounts[b];
    const float row[14] = {
        static_cast<float>(std::min(std::max(n, 0), maxTokenCount)) /
            static_cast<float>(maxTokenCount),
        std::log1p(std::min(c, 512.0f)) / std::log1p(512.0f),
        static_cast<float>(n) / c,
        logRatio(ends, 8),
        logRatio(commas, 16),
        logRatio(longs, 8),
        logRatio(ellipses, 8),
        logRatio(bangs, 8),
        logRatio(questions, 8),
        logRatio(countListedEmoji(text), 8),
        static_cast<float>(kana) / c,
        static_cast<float>(kanji) / c,
        static_cast<float>(ascii) / c,
        hasReference[b] ? 1.0f : 0.0f,
    };
    rows.insert(rows.end(), row, row + 14);
  }
  return Array(rows, {static_cast<int>(texts.size()), 14});
}

}  // namespace corvane
