#include "CorvaneCore/Configuration/CheckpointFiles.h"

#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/Runtime.h"

namespace corvane {

namespace fs = std::filesystem;

void decodeJSONFile(const fs::path& file, const std::function<void(const nlohmann::json&)>& decode) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot read the configuration", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string name = file.filename().string();
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", name + " is not valid JSON");
  }
  try {
    decode(document);
  } catch (const DecodingError& error) {
    throw DecodingError(error.kind(), error.codingPath(), name + ": " + error.description());
  }
}

namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

std::string shapeText(const tensor::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

std::vector<std::string> applyWeightsStrictly(tensor::nn::Module& module,
                                              const std::map<std::string, tensor::Array>& weights,
                                              const std::function<bool(const std::string&)>& mayLack) {
  using tensor::nn::UpdateError;
  const auto parameters = module.parameters();
  std::set<std::string> known;
  std::vector<std::string> missing, lacking, mismatched, unknown;
  for (const auto& [key, array] : parameters) {
    known.insert(key);
    auto it = weights.find(key);
    if (it == weights.end()) {
      (mayLack && mayLack(key) ? lacking : missing).push_back(key);
    } else if (it->second.shape() != array.shape()) {
      mismatched.push_back(key + " " + shapeText(it->second.shape()) + " where " + shapeText(array.shape()) +
                           " is expected");
    }
  }
  for (const auto& [key, array] : weights) {
    if (!known.count(key)) unknown.push_back(key);
  }
  if (!unknown.empty()) {
    throw UpdateError(UpdateError::Kind::UnhandledKeys,
                      "Keys that name no parameter of " + module.type_name() + ": " + joined(unknown));
  }
  if (!missing.empty()) {
    throw UpdateError(UpdateError::Kind::KeyNotFound,
                      "Parameters missing from the checkpoint of " + module.type_name() + ": " + joined(missing));
  }
  if (!mismatched.empty()) {
    throw UpdateError(UpdateError::Kind::MismatchedShape,
                      "Shape mismatch in the checkpoint of " + module.type_name() + ": " + joined(mismatched));
  }
  module.update(weights, tensor::nn::Verify::NoUnusedKeys | tensor::nn::Verify::ShapeMismatch);
  module.train(false);
  std::vector<tensor::Array> arrays;
  for (const auto& [key, array] : module.parameters()) arrays.push_back(array);
  tensor::eval(arrays);
  return lacking;
}

}  // namespace corvane
