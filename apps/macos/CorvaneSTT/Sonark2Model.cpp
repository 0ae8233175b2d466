#include "CorvaneSTT/Sonark2Model.h"

#include <stdexcept>

namespace corvane {

namespace {

[[noreturn]] void notBuilt() {
  throw std::runtime_error("Sonark-2 is not part of this build");
}

}  // namespace

bool Sonark2Model::isBuilt() {
  return false;
}

std::shared_ptr<Sonark2Model> Sonark2Model::fromDirectory(const std::filesystem::path&,
                                                          tensor::Dtype, const HubCache&) {
  notBuilt();
}

std::shared_ptr<STTGenerationModel> Sonark2Model::fromPretrained(const std::string&, tensor::Dtype,
                                                                 const HubCache&) {
  notBuilt();
}

STTGenerateParameters Sonark2Model::defaultGenerationParameters() {
  STTGenerateParameters p;
  p.maxTokens = 8192;
  p.temperature = 0;
  p.topP = 0.95f;
  p.topK = 0;
  p.verbose = false;
  p.language = "en";
  p.chunkDuration = 1200;
  p.minChunkDuration = 1;
  p.repetitionPenalty = 1;
  p.repetitionContextSize = 32;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.task = "transcribe";
  return p;
}

STTOutput Sonark2Model::generate(const tensor::Array&, const STTGenerateParameters&) {
  notBuilt();
}

}  // namespace corvane
