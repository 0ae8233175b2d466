#include "CorvaneTTS/PocketTTS/PocketTTSConditioners.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "CorvaneTTS/PocketTTS/PocketTTSError.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

namespace {

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file,
                               std::make_error_code(std::errc::io_error));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

SentencePieceTokenizer loadTokenizer(int nBins, const fs::path& folder,
                                     const std::optional<std::string>& tokenizerPath) {
  std::vector<std::string> candidates;
  if (tokenizerPath) candidates.push_back(*tokenizerPath);
  candidates.push_back("tokenizer.model");
  candidates.push_back("tokenizer.json");
  for (const auto& name : candidates) {
    if (name.find("://") != std::string::npos || !isSafeRelativePath(name)) continue;
    const fs::path file = folder / name;
    if (!fs::is_regular_file(file)) continue;
    const std::string bytes = readAll(file);
    auto tokenizer =
        file.extension() == ".json"
            ? SentencePieceTokenizer::fromTokenizerJSONData(bytes)
            : SentencePieceTokenizer::fromSentencePieceModelData(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (tokenizer.vocabularySize() != nBins)
      throw PocketTTSError("PocketTTSConditioners", 2,
                           "Tokenizer vocabulary does not match n_bins (" + std::to_string(nBins) + ")");
    return tokenizer;
  }
  throw PocketTTSError("PocketTTSConditioners", 1,
                       "Missing tokenizer.model or tokenizer.json in " + folder.string());
}

}  // namespace

PocketTTSSentencePieceTokenizer::PocketTTSSentencePieceTokenizer(
    int nBins, const fs::path& modelFolder, const std::optional<std::string>& tokenizerPath)
    : tokenizer(loadTokenizer(nBins, modelFolder, tokenizerPath)) {}

std::vector<int> PocketTTSSentencePieceTokenizer::encode(const std::string& text) {
  return tokenizer.encodeWithByteFallback(text);
}

TokenizedText PocketTTSSentencePieceTokenizer::operator()(const std::string& text) {
  const std::vector<int> ids = encode(text);
  std::vector<std::int32_t> ints(ids.begin(), ids.end());
  return {Array(ints, {1, static_cast<int>(ints.size())})};
}

LUTConditioner::LUTConditioner(int nBins, const fs::path& modelFolder, int dim, int outputDim,
                               const std::optional<std::string>& tokenizerPath)
    : tokenizer(std::make_shared<PocketTTSSentencePieceTokenizer>(nBins, modelFolder, tokenizerPath)),
      dim(dim),
      outputDim(outputDim),
      embed(tensor::nn::make<tensor::nn::Embedding>(tensor::zeros({nBins + 1, dim}))) {
  if (dim != outputDim)
    output_proj = tensor::nn::make<tensor::nn::Linear>(tensor::zeros({outputDim, dim}));
  register_module("embed", embed);
  register_module("output_proj", output_proj);
}

Array LUTConditioner::operator()(const TokenizedText& text) {
  Array y = embed(text.tokens);
  return output_proj ? output_proj(y) : y;
}

SpeakerCountConditioner::SpeakerCountConditioner(int nBins, int dim, int outputDim)
    : embed(tensor::nn::make<tensor::nn::Embedding>(tensor::zeros({nBins + 1, dim}))),
      output_proj(tensor::nn::make<tensor::nn::Linear>(tensor::zeros({outputDim, dim}))) {
  register_module("embed", embed);
  register_module("output_proj", output_proj);
}

Array SpeakerCountConditioner::operator()(const Array& ids) { return output_proj(embed(ids)); }

ContinuousConditioner::ContinuousConditioner(int dim, int outputDim, float scaleFactor,
                                             float maxPeriod)
    : scaleFactor(scaleFactor) {
  const int half = dim / 2;
  const float factor = -std::log(maxPeriod);
  _freqs = tensor::exp(tensor::arange(0, half, 1).astype(Dtype::Float32) * Array(factor) /
                       Array(static_cast<float>(half - 1)));
  if (dim != outputDim)
    output_proj = tensor::nn::make<tensor::nn::Linear>(tensor::zeros({outputDim, dim}));
  register_parameter("_freqs", _freqs);
  register_module("output_proj", output_proj);
}

Array ContinuousConditioner::operator()(const Array& x) {
  const Array a = tensor::expand_dims(x.astype(Dtype::Float32), -1) * Array(scaleFactor) * _freqs;
  Array e = tensor::concatenate({tensor::cos(a), tensor::sin(a)}, -1);
  if (!output_proj) return e;
  const Dtype w = output_proj->weight.dtype();
  return output_proj(e.astype(tensor::is_floating(w) ? w : Dtype::Float32));
}

}  // namespace corvane
