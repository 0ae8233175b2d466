#include "CorvaneCodecs/Common/CodecFolder.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

nlohmann::json readJSONFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "Cannot read the file", file, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

void applyVerifiedWeights(tensor::nn::Module& model,
                          const std::map<std::string, tensor::Array>& weights) {
  model.update(weights, tensor::nn::Verify::Strict);
  model.train(false);
  std::vector<tensor::Array> arrays;
  for (auto& [key, a] : model.state()) arrays.push_back(a);
  tensor::eval(arrays);
}

void refuseConfigValue(const std::string& key, const std::string& why) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, key, why);
}

void checkConfigRange(int64_t value, int64_t low, int64_t high, const std::string& key) {
  if (value < low || value > high) {
    refuseConfigValue(key, "Expected a value in [" + std::to_string(low) + ", " + std::to_string(high) +
                               "], got " + std::to_string(value));
  }
}

int64_t checkedRateProduct(const std::vector<int>& rates, const std::string& key) {
  if (rates.size() > 12) refuseConfigValue(key, "Too many entries");
  int64_t product = 1;
  for (int r : rates) {
    checkConfigRange(r, 1, 1024, key);
    product *= r;
    if (product > (1 << 20)) refuseConfigValue(key, "The product of the entries is too large");
  }
  return product;
}

void loadVerifiedWeights(tensor::nn::Module& model, const std::filesystem::path& file) {
  applyVerifiedWeights(model, tensor::load_safetensors(file.string()).arrays);
}

}  // namespace corvane
