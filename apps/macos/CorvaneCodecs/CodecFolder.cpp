#include "CorvaneCodecs/CodecFolder.h"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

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

void loadVerifiedWeights(tensor::nn::Module& model, const std::filesystem::path& file) {
  applyVerifiedWeights(model, tensor::load_safetensors(file.string()).arrays);
}

}  // namespace corvane
