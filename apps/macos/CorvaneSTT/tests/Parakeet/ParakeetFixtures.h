#pragma once

// The random-weight NeMo folders written by data/make_parakeet_fixtures.py.

#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"

namespace corvane::testing {

inline const std::filesystem::path kParakeetData = std::filesystem::path(KESTRO_TEST_DATA_DIR) / "parakeet";

/// The error text of running f, or "" when it succeeds.
template <class F>
std::string errorOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// A fixture folder's "config.json" with its non-finite literals read as null.
inline nlohmann::json fixtureConfig(const std::string& folder) {
  return nlohmann::json::parse(replaceNonFiniteJSONNumbers(readFileText(kParakeetData / folder / "config.json")));
}

/// The model a configuration describes, parsed by its variant's parser, with initial weights.
inline std::shared_ptr<ParakeetModel> modelOfConfig(const nlohmann::json& config) {
  const auto raw = ParakeetRawConfig::decode(config);
  switch (ParakeetVariantResolver::resolve(raw)) {
    case ParakeetVariant::tdt: return ParakeetModel::make(ParakeetConfigParser::parseTDT(raw));
    case ParakeetVariant::tdtCtc: return ParakeetModel::make(ParakeetConfigParser::parseTDTCTC(raw));
    case ParakeetVariant::rnnt: return ParakeetModel::make(ParakeetConfigParser::parseRNNT(raw));
    case ParakeetVariant::ctc: return ParakeetModel::make(ParakeetConfigParser::parseCTC(raw));
  }
  return nullptr;
}

}  // namespace corvane::testing
