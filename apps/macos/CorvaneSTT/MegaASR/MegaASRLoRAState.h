#pragma once

// Mega-ASR's prepared LoRA factors merged, once at load time, into whole adapted matrices kept
// beside the backbone's base matrices, so that a request switches weight sets by a plain
// parameter update.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "Tensor/NN/Module.h"

namespace corvane {

class MegaASRLoRAState {
 public:
  /// `factors`: target + ".lora_A" [r, in] and target + ".lora_B" [out, r]; a target starting
  /// with "layers." lives under "model.". Throws STTError::invalidInput for another key, an
  /// unpaired or empty set and a target that is no dense linear layer of matching shape. The
  /// backbone is not changed.
  MegaASRLoRAState(std::shared_ptr<tensor::nn::Module> model,
                   const std::map<std::string, tensor::Array>& factors);

  /// Loads the adapted (true) or the base (false) matrices; only the listed weights change.
  void swap(bool adaptedOn);
  /// The A and the B factors by target name. Throws STTError::invalidInput for a key with
  /// another suffix and for sets that are empty or name different targets.
  static std::pair<std::map<std::string, tensor::Array>, std::map<std::string, tensor::Array>>
  factorPairs(const std::map<std::string, tensor::Array>& factors);
  /// The backbone path of a sidecar target name.
  static std::string modulePath(const std::string& target);

  std::shared_ptr<tensor::nn::Module> model;
  std::map<std::string, tensor::Array> originals;
  std::map<std::string, tensor::Array> adapted;
  bool active = false;
};

}  // namespace corvane
