#include "CorvaneTTS/TADA/TADAText.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "CorvaneTTS/TADA/TADAError.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

// One left-to-right pass; replaced text is not searched again.
std::string tadaReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t hit = s.find(from, i);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(i, hit - i));
    out.append(to);
    i = hit + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// Byte length of the UTF-8 sequence starting with b (1 for a stray byte).
std::size_t tadaSequenceLength(unsigned char b) {
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string normalizePromptText(std::string_view text) {
  struct Pair {
    std::string_view from, to;
  };
  static constexpr Pair kTypographic[] = {
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u201E", "\""}, {"\u201F", "\""},
      {"\u2018", "'"},  {"\u2019", "'"},  {"\u201A", "'"},  {"\u201B", "'"},
      {"\u2013", "-"},  {"\u2014", "-"},  {"\u2015", "-"},  {"\u2010", "-"},
      {"\u2011", "-"},  {"\u2026", "..."}, {"\u2039", "<"}, {"\u203A", ">"},
      {"\u00AB", "<<"}, {"\u00BB", ">>"},
  };
  static constexpr Pair kPunctuation[] = {
      {"; ", ". "}, {"\"", ""}, {":", ","},  {"(", ""},  {")", ""},  {"--", "-"},
      {"-", ", "},  {",,", ","}, {" '", " "}, {"' ", " "}, {"  ", " "},
  };
  std::string s(text);
  for (const Pair& p : kTypographic) s = tadaReplaceAll(s, p.from, p.to);
  for (const Pair& p : kPunctuation) s = tadaReplaceAll(s, p.from, p.to);
  static const kestro::Regex spaceBeforeMark = [] {
    auto r = kestro::Regex::create(R"(\s+([.,?!]))");
    return std::move(r.value());
  }();
  if (auto replaced = spaceBeforeMark.replaceAll(s, "$1")) s = std::move(*replaced);
  s = kestro::lowercased(s);

  std::string out;
  out.reserve(s.size());
  bool capitalise = true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::min(tadaSequenceLength(static_cast<unsigned char>(s[i])),
                                   s.size() - i);
    const std::string_view ch(s.data() + i, n);
    i += n;
    if (ch == "." || ch == "!" || ch == "?") {
      capitalise = true;
      out.append(ch);
    } else if (!capitalise || kestro::isWhiteSpace(ch)) {
      out.append(ch);
    } else {
      out.append(kestro::uppercased(ch));
      capitalise = false;
    }
  }
  return out;
}

Array resample(const Array& audio, int from, int to) {
  if (from < 1 || to < 1) throw TADAError::invalidInput("Sample rates must be positive");
  if (from == to) return tensor::flatten(audio);
  const int g = std::gcd(from, to);
  const int orig = from / g;
  const int next = to / g;
  // The kernel holds next · (2·width + orig) taps; co-prime rates would ask for billions.
  if (orig > 1000 || next > 1000) {
    throw TADAError::invalidInput("Cannot resample from " + std::to_string(from) + " Hz to " +
                                  std::to_string(to) + " Hz");
  }
  const float base = static_cast<float>(std::min(orig, next)) * 0.99f;
  const int width = static_cast<int>(std::ceil(6.0f * static_cast<float>(orig) / base));
  const int taps = 2 * width + orig;
  constexpr float kPi = 3.1415925f;
  std::vector<float> kernel(static_cast<std::size_t>(next) * taps);
  for (int i = 0; i < next; ++i) {
    for (int j = -width; j < width + orig; ++j) {
      float t = (static_cast<float>(j) / static_cast<float>(orig) -
                 static_cast<float>(i) / static_cast<float>(next)) *
                base;
      t = std::clamp(t, -6.0f, 6.0f);
      const float c = std::cos(t * kPi / 12.0f);
      const float sinc = t == 0.0f ? 1.0f : std::sin(t * kPi) / (t * kPi);
      kernel[static_cast<std::size_t>(i) * taps + (j + width)] =
          base * c * c * sinc / static_cast<float>(orig);
    }
  }
  const std::int64_t count = audio.size();
  if (count > std::numeric_limits<int>::max() - 2 * taps) {
    throw TADAError::invalidInput("Reference audio is too long to resample");
  }
  Array x = tensor::reshape(tensor::astype(audio, tensor::Dtype::Float32),
                            {1, static_cast<int>(count), 1});
  x = tensor::pad(x, {{0, 0}, {width, width + orig}, {0, 0}});
  const Array w(kernel, {next, taps, 1});
  Array y = tensor::flatten(tensor::conv1d(x, w, orig));
  const double wanted = std::ceil(static_cast<double>(to) * static_cast<double>(count) /
                                  static_cast<double>(from));
  const int keep = static_cast<int>(std::min<double>(wanted, static_cast<double>(y.size())));
  return tensor::slice(y, {0}, {keep});
}

TADAAlignment alignTokens(const Array& scores, std::int64_t sampleCount, int sampleRate) {
  if (scores.ndim() != 2) throw std::invalid_argument("[alignTokens] scores must be [tokens, frames]");
  if (sampleRate < 1) throw TADAError::invalidInput("Sample rates must be positive");
  if (sampleCount < 0) throw TADAError::invalidInput("Reference audio must be a nonempty mono waveform");
  const int tokens = scores.shape(0);
  const int n = scores.shape(1);
  const double frames =
      std::ceil(static_cast<double>(sampleCount) / static_cast<double>(sampleRate) * 50.0);
  // Markers are allocated per frame: an absurd count must not decide the allocation.
  if (frames > static_cast<double>(std::numeric_limits<int>::max())) {
    throw TADAError::invalidInput("Reference audio is too long for alignment");
  }
  const auto frameCount = static_cast<std::int64_t>(frames);
  TADAAlignment result;
  result.markers.assign(static_cast<std::size_t>(frameCount), 0);
  if (tokens == 0) return result;
  if (n < tokens || frameCount < n) {
    throw TADAError::invalidInput("Reference audio is too short for its transcript");
  }
  const std::vector<float> s = scores.to_vector<float>();
  const auto at = [&](int r, int j) { return s[static_cast<std::size_t>(r) * n + j]; };
  constexpr float kNone = -std::numeric_limits<float>::infinity();

  std::vector<float> prev(n), cur(n);
  std::vector<int> first(n);
  for (int j = 0; j < n; ++j) {
    if (j == 0 || at(0, j) > prev[j - 1]) {
      prev[j] = at(0, j);
      first[j] = j;
    } else {
      prev[j] = prev[j - 1];
      first[j] = first[j - 1];
    }
  }
  std::vector<std::uint8_t> take(static_cast<std::size_t>(tokens) * n, 0);
  for (int r = 1; r < tokens; ++r) {
    std::fill(cur.begin(), cur.end(), kNone);
    for (int j = r; j < n; ++j) {
      const float left = cur[j - 1];
      const float candidate = prev[j - 1] + at(r, j);
      if (candidate >= left) {
        cur[j] = candidate;
        take[static_cast<std::size_t>(r) * n + j] = 1;
      } else {
        cur[j] = left;
      }
    }
    std::swap(prev, cur);
  }
  std::vector<int> position(tokens);
  int f = n - 1;
  for (int r = tokens - 1; r >= 1; --r) {
    while (f >= r + 1 && !take[static_cast<std::size_t>(r) * n + f]) --f;
    position[r] = f;
    --f;
  }
  position[0] = first[f];
  result.positions.reserve(tokens);
  for (int r = 0; r < tokens; ++r) {
    result.markers[position[r]] = 1;
    result.positions.push_back(position[r] + 1);
  }
  return result;
}

std::int64_t decodeGrayBits(const Array& bits) {
  const std::vector<float> v = bits.to_vector<float>();
  std::uint64_t code = 0;
  for (float x : v) code = (code << 1) | (x > 0 ? 1u : 0u);
  for (std::uint64_t s = code >> 1; s >= 1; s >>= 1) code ^= s;
  return static_cast<std::int64_t>(code);
}

std::vector<std::int64_t> tadaSpeedDurations(const std::vector<std::int64_t>& durations,
                                             float speed, int classes) {
  std::vector<std::int64_t> out;
  out.reserve(durations.size());
  for (std::int64_t x : durations) {
    const float scaled = std::nearbyint(static_cast<float>(x) / speed);
    const float top = static_cast<float>(classes - 1);
    // Compared as floats first: a huge quotient must not be converted to an integer.
    out.push_back(scaled <= 0 ? 0 : scaled >= top ? classes - 1 : static_cast<std::int64_t>(scaled));
  }
  return out;
}

std::int64_t tadaStreamingFrameInterval(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    throw TADAError::invalidInput("Streaming interval must be positive");
  }
  // 1e300 · 50 has no integer value; 2^62 frames is already "never".
  const double frames = std::min(seconds * 50.0, 4611686018427387904.0);
  return static_cast<std::int64_t>(frames);
}

}  // namespace corvane
