#include "CorvaneTTS/Bark/BarkConfig.h"

#include <limits>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

namespace {

constexpr const char* kShapeMessage = "Bark requires eight codebooks and 24 kHz audio";

// The first of two keys that holds a value; a mistyped primary key fails even when the
// alternate holds a good one.
int either(const nlohmann::json& object, const char* key, const char* alternate, int fallback,
           const std::string& path) {
  if (auto v = decoding::optional<int>(object, key, path)) return *v;
  if (alternate)
    if (auto v = decoding::optional<int>(object, alternate, path)) return *v;
  return fallback;
}

}  // namespace

BarkStageConfig::BarkStageConfig(int inputVocabSize, int outputVocabSize, int blockSize, int layers,
                                 int heads, int width, bool bias, int codebooks, int givenCodebooks)
    : blockSize(blockSize),
      inputVocabSize(inputVocabSize),
      outputVocabSize(outputVocabSize),
      layers(layers),
      heads(heads),
      width(width),
      bias(bias),
      codebooks(codebooks),
      givenCodebooks(givenCodebooks) {}

BarkStageConfig BarkStageConfig::decode(const nlohmann::json& object, const std::string& path) {
  decoding::expectObject(object, path);
  BarkStageConfig c;
  c.inputVocabSize = decoding::required<int>(object, "input_vocab_size", path);
  c.outputVocabSize = decoding::required<int>(object, "output_vocab_size", path);
  c.blockSize = either(object, "block_size", nullptr, 1024, path);
  c.layers = either(object, "n_layer", "num_layers", 12, path);
  c.heads = either(object, "n_head", "num_heads", 12, path);
  c.width = either(object, "n_embd", "hidden_size", 768, path);
  c.bias = decoding::optional<bool>(object, "bias", path).value_or(false);
  c.codebooks = either(object, "n_codes_total", nullptr, 8, path);
  c.givenCodebooks = either(object, "n_codes_given", nullptr, 1, path);
  return c;
}

nlohmann::ordered_json BarkStageConfig::encode() const {
  nlohmann::ordered_json j;
  j["block_size"] = blockSize;
  j["input_vocab_size"] = inputVocabSize;
  j["output_vocab_size"] = outputVocabSize;
  j["n_layer"] = layers;
  j["n_head"] = heads;
  j["n_embd"] = width;
  j["bias"] = bias;
  j["n_codes_total"] = codebooks;
  j["n_codes_given"] = givenCodebooks;
  return j;
}

BarkConfig BarkConfig::decode(const nlohmann::json& document) {
  decoding::expectObject(document, "");
  BarkConfig c;
  c.semantic = BarkStageConfig::decode(decoding::requiredObject(document, "semantic_config", ""),
                                       "semantic_config");
  c.coarse = BarkStageConfig::decode(
      decoding::requiredObject(document, "coarse_acoustics_config", ""), "coarse_acoustics_config");
  c.fine = BarkStageConfig::decode(decoding::requiredObject(document, "fine_acoustics_config", ""),
                                   "fine_acoustics_config");
  if (auto v = decoding::optional<std::string>(document, "codec_path", "")) c.codecPath = *v;
  if (auto v = decoding::optional<int>(document, "sample_rate", "")) c.sampleRate = *v;
  if (const auto* q = decoding::member(document, "quantization", ""))
    c.quantization = BaseConfiguration::Quantization::decode(*q, "quantization");
  return c;
}

void BarkConfig::validate() const {
  const auto fail = [] { throw AudioGenerationError::invalidInput(kShapeMessage); };
  if (sampleRate != 24000 || fine.codebooks != 8 || fine.givenCodebooks != 1) fail();
  for (const BarkStageConfig* s : {&semantic, &coarse, &fine})
    if (s->blockSize != 1024 || s->width < 1 || s->heads < 1 || s->width % s->heads != 0 ||
        s->layers < 0)
      fail();
  if (semantic.inputVocabSize < 129600 || semantic.outputVocabSize < 10001 ||
      coarse.inputVocabSize < 12051 || coarse.outputVocabSize < 12048 ||
      fine.inputVocabSize < 1025 || fine.outputVocabSize < 1024)
    fail();
  // The shape rules bound sizes only from below; a table whose element count overflows the
  // array dimensions, or that could never be allocated, is refused before anything is built.
  constexpr long long kMaxWidth = 16384, kMaxVocab = 1 << 20, kMaxLayers = 1024;
  const long long kMaxElements = std::numeric_limits<int>::max();
  const auto refuse = [](const std::string& key, long long value) {
    throw AudioGenerationError::invalidInput("Bark " + key + " of " + std::to_string(value) +
                                             " is too large");
  };
  const std::pair<const char*, const BarkStageConfig*> stages[] = {
      {"semantic_config", &semantic},
      {"coarse_acoustics_config", &coarse},
      {"fine_acoustics_config", &fine}};
  for (const auto& [name, s] : stages) {
    const std::string at = std::string(name) + ".";
    if (s->width > kMaxWidth) refuse(at + "n_embd", s->width);
    if (s->layers > kMaxLayers) refuse(at + "n_layer", s->layers);
    if (s->inputVocabSize > kMaxVocab ||
        static_cast<long long>(s->inputVocabSize) * s->width > kMaxElements)
      refuse(at + "input_vocab_size", s->inputVocabSize);
    if (s->outputVocabSize > kMaxVocab ||
        static_cast<long long>(s->outputVocabSize) * s->width > kMaxElements)
      refuse(at + "output_vocab_size", s->outputVocabSize);
  }
}

void BarkGenerationOptions::validate() const {
  if (maxCoarseHistory < 60 || maxCoarseHistory > 630 || coarseWindow < 1 ||
      static_cast<long long>(maxCoarseHistory) + coarseWindow > 768)
    throw AudioGenerationError::invalidInput("Bark coarse history/window exceeds its context");
}

}  // namespace corvane
