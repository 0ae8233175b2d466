#include "CorvaneSTT/Parakeet/NemoUtilities.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <numbers>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneSTT/Registry/STTModelType.h"
#include "Tensor/OpsShape.h"

namespace corvane {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool isFloatingDtype(tensor::Dtype t) {
  using tensor::Dtype;
  return t == Dtype::Float16 || t == Dtype::BFloat16 || t == Dtype::Float32 || t == Dtype::Float64 ||
         t == Dtype::Complex64;
}

std::string readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "cannot read file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

tensor::Array makeNemoWindow(const std::string& name, int winLength, int nFft) {
  const std::string kind = unicodeLowercase(name);
  std::vector<float> w;
  const int L = winLength;
  const auto symmetric = [&](auto f) {
    if (L <= 1) {
      w = {1.0f};
      return;
    }
    w.resize(static_cast<size_t>(L));
    const double m = L - 1;
    for (int n = 0; n < L; ++n) w[static_cast<size_t>(n)] = static_cast<float>(f(n, m));
  };
  const double pi = std::numbers::pi;
  if (kind == "hamming") {
    symmetric([&](int n, double m) { return 0.54 - 0.46 * std::cos(2 * pi * n / m); });
  } else if (kind == "blackman") {
    symmetric([&](int n, double m) {
      return 0.42 - 0.5 * std::cos(2 * pi * n / m) + 0.08 * std::cos(4 * pi * n / m);
    });
  } else if (kind == "bartlett") {
    symmetric([&](int n, double m) { return 1 - std::abs((n - m / 2) / (m / 2)); });
  } else {
    w = hanningWindow(L, false).to_vector<float>();
  }
  std::vector<float> fitted(static_cast<size_t>(std::max(nFft, 0)), 0.0f);
  const int length = static_cast<int>(w.size());
  if (length < nFft) {
    const int before = (nFft - length) / 2;
    for (int i = 0; i < length; ++i) fitted[static_cast<size_t>(before + i)] = w[static_cast<size_t>(i)];
  } else {
    for (int i = 0; i < nFft; ++i) fitted[static_cast<size_t>(i)] = w[static_cast<size_t>(i)];
  }
  return tensor::Array(fitted);
}

namespace {

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

struct PreEncodeIndex {
  long n;
  std::string rest;
};

std::optional<PreEncodeIndex> preEncodeIndex(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() <= 4 || parts[0] != "encoder" || parts[1] != "pre_encode" || parts[2] != "conv")
    return std::nullopt;
  std::string digits = parts[3];
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  long n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      (parts[3][0] == '+' && !digits.empty() && digits[0] == '-'))
    return std::nullopt;
  std::string rest = parts[4];
  for (size_t i = 5; i < parts.size(); ++i) rest += "." + parts[i];
  return PreEncodeIndex{n, rest};
}

}  // namespace

std::string replacingNonFiniteJSONLiterals(const std::string& bytes) {
  if (!validUtf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  bool inString = false;
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < bytes.size()) {
        out += bytes[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    bool replaced = false;
    for (const std::string_view literal : {"-Infinity", "Infinity", "NaN"}) {
      if (bytes.compare(i, literal.size(), literal) == 0) {
        out += "null";
        i += literal.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += bytes[i++];
  }
  return out;
}

std::optional<std::string> remapPreEncodeConvKey(const std::string& key) {
  const auto index = preEncodeIndex(key);
  if (!index || index->n < 0 || index->n == 1) return std::nullopt;
  const long n = index->n;
  if (n == 0) return "encoder.pre_encode.conv0." + index->rest;
  const long layer = (n - 2) / 3;
  switch ((n - 2) % 3) {
    case 0: return "encoder.pre_encode.depthwise_layers." + std::to_string(layer) + "." + index->rest;
    case 1: return "encoder.pre_encode.pointwise_layers." + std::to_string(layer) + "." + index->rest;
    default: return std::nullopt;
  }
}

bool isPreEncodeActivationKey(const std::string& key) {
  const auto index = preEncodeIndex(key);
  return index && index->n > 1 && (index->n - 2) % 3 == 2;
}

STTModelPointer NemotronASRModel::fromPretrained(const std::string&, tensor::Dtype, const HubCache&) {
  throw STTModelError::unsupportedModelType(std::string("nemotron_asr"));
}
STTModelPointer NemotronASRModel::fromDirectory(const ModelFolder&, tensor::Dtype) {
  throw STTModelError::unsupportedModelType(std::string("nemotron_asr"));
}
STTModelPointer NemotronTranscribeModel::fromPretrained(const std::string&,
                                                        const std::optional<std::string>&,
                                                        const HubCache&) {
  throw STTModelError::unsupportedModelType(std::string("nemotron_transcribe"));
}
STTModelPointer NemotronTranscribeModel::fromModelDirectory(const ModelFolder&) {
  throw STTModelError::unsupportedModelType(std::string("nemotron_transcribe"));
}

}  // namespace corvane
