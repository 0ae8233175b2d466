#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADAText.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

// Checks that `body` throws TADAError of the kind with exactly this message.
template <class F>
void tadaExpectError(F&& body, TADAError::Kind kind, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no error, expected \"" << message << "\"";
  } catch (const TADAError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.what(), message);
  }
}

TEST(TADAText, NormalizePromptText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello\u2014World (test).", "Hello, world test."},
      {"a:b", "A,b"},
      {"wait... what?!", "Wait... What?!"},
      {"x - y", "X, y"},
      {"\u201CQuoted\u201D \u2018single\u2019 \u00ABangle\u00BB", "Quoted single <<angle>>"},
      {"so\u2026 then; next", "So... Then. Next"},
      {"one  ,  two", "One, two"},       // two spaces become one, then the space before ","
      {"a    b", "A  b"},                // one pass: four spaces become two
      {"it's  'fine' ok", "It's fine ok"},
      {"stra\u00DFe. \u00DFtop", "Stra\u00DFe. SStop"},  // full upper-case mapping
      {"  hi. \u00E9t\u00E9", " Hi. \u00C9t\u00E9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizePromptText(c.in), c.out) << c.in;
}

TEST(TADAText, ResampleMatchesTheWindowedSincReference) {
  struct Case {
    int from, to, samples, expected;
  };
  const Case cases[] = {
      {48000, 24000, 37, 19},
      {24000, 16000, 599, 400},
      {44100, 24000, 300, 164},
      {16000, 24000, 50, 75},
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.samples);
    for (int i = 0; i < c.samples; ++i) x[i] = std::sin(0.37f * i) + 0.25f * std::cos(1.9f * i);
    const Array audio(x, {1, c.samples});
    const Array got = resample(audio, c.from, c.to);
    ASSERT_EQ(got.ndim(), 1);
    ASSERT_EQ(got.shape(0), c.expected) << c.from << " -> " << c.to;
    const auto oracle = tensor::testing::run_oracle(
        {{"x", audio}, {"rates", Array({c.from, c.to})}}, R"(
import math
src, dst = int(rates[0]), int(rates[1])
g = math.gcd(src, dst); orig, new = src // g, dst // g
base = np.float32(min(orig, new)) * np.float32(0.99)
width = int(math.ceil(6.0 * orig / float(base)))
j = np.arange(-width, width + orig, dtype=np.float64)
i = np.arange(new, dtype=np.float64)[:, None]
t = np.clip((j / orig - i / new) * float(base), -6.0, 6.0)
pi = 3.1415925
win = np.cos(t * pi / 12) ** 2
sinc = np.where(t == 0, 1.0, np.sin(t * pi) / np.where(t == 0, 1.0, t * pi))
kernel = float(base) * win * sinc / orig
flat = x.reshape(-1).astype(np.float64)
n = flat.size
padded = np.concatenate([np.zeros(width), flat, np.zeros(width + orig)])
frames = (padded.size - kernel.shape[1]) // orig + 1
y = np.stack([padded[f * orig:f * orig + kernel.shape[1]] @ kernel.T for f in range(frames)]).reshape(-1)
out = y[:int(math.ceil(dst * n / src))].astype(np.float32)
)",
        {"out"});
    const std::vector<float> want = oracle.at("out").to_vector<float>();
    const std::vector<float> have = got.to_vector<float>();
    ASSERT_EQ(want.size(), have.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_NEAR(have[k], want[k], 2e-5) << c.from << " -> " << c.to << " at " << k;
    }
  }
}

TEST(TADAText, ResampleEdgesAndRefusals) {
  const Array audio({1.0f, -2.0f, 3.0f, 4.0f}, {2, 2});
  const Array same = resample(audio, 24000, 24000);
  EXPECT_EQ(same.shape(), tensor::Shape{4});
  EXPECT_EQ(same.to_vector<float>(), (std::vector<float>{1, -2, 3, 4}));
  EXPECT_EQ(resample(Array(std::vector<float>{}, {0}), 48000, 24000).shape(), tensor::Shape{0});
  for (auto [from, to] : {std::pair{0, 24000}, {24000, 0}, {-1, 16000}}) {
    tadaExpectError([&] { resample(audio, from, to); }, TADAError::Kind::invalidInput,
                    "Sample rates must be positive");
  }
  // A co-prime pair would need a kernel of 24000 × 44125 taps: refused, naming both rates.
  try {
    resample(audio, 44101, 24000);
    ADD_FAILURE() << "co-prime rates accepted";
  } catch (const TADAError& e) {
    EXPECT_EQ(e.kind(), TADAError::Kind::invalidInput);
    EXPECT_NE(std::string(e.what()).find("44101"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("24000"), std::string::npos);
  }
  EXPECT_EQ(resample(audio, 22050, 16000).shape(0), 3);  // 441/320 is allowed
}

TEST(TADAText, AlignTokensMatchesTheMonotonicReference) {
  struct Case {
    int tokens, frames;
    std::int64_t samples;
    int rate;
  };
  const Case cases[] = {{1, 6, 24000 * 6 / 50, 24000}, {3, 9, 16000 * 10 / 50, 16000},
                        {5, 12, 24000 * 12 / 50 - 7, 24000}, {4, 4, 24000 * 4 / 50, 24000}};
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    std::vector<float> s(static_cast<std::size_t>(c.tokens) * c.frames);
    for (float& v : s) v = static_cast<float>((seed = seed * 1103515245 + 12345) >> 16 & 0xFF) / 32;
    const Array scores(s, {c.tokens, c.frames});
    const TADAAlignment got = alignTokens(scores, c.samples, c.rate);
    const auto oracle = tensor::testing::run_oracle(
        {{"s", scores}, {"meta", Array({static_cast<int>(c.samples), c.rate})}}, R"(
import math
T, n = s.shape
count = int(math.ceil(int(meta[0]) / int(meta[1]) * 50))
sc = s.astype(np.float32)
best = np.maximum.accumulate(sc[0])
first = np.array([int(np.argmax(sc[0, :j + 1])) for j in range(n)])
prev = best.copy()
take = np.zeros((T, n), dtype=bool)
for r in range(1, T):
    cur = np.full(n, -np.inf, dtype=np.float32)
    for j in range(r, n):
        cand = np.float32(prev[j - 1] + sc[r, j])
        if cand >= cur[j - 1]:
            cur[j] = cand; take[r, j] = True
        else:
            cur[j] = cur[j - 1]
    prev = cur
pos = [0] * T
f = n - 1
for r in range(T - 1, 0, -1):
    while f >= r + 1 and not take[r, f]:
        f -= 1
    pos[r] = f
    f -= 1
pos[0] = first[f]
markers = np.zeros(count, dtype=np.int32)
markers[pos] = 1
positions = (np.array(pos) + 1).astype(np.int32)
)",
        {"positions", "markers"});
    const std::vector<int> wantPositions = oracle.at("positions").to_vector<int>();
    ASSERT_EQ(got.positions.size(), wantPositions.size());
    for (std::size_t k = 0; k < wantPositions.size(); ++k) {
      EXPECT_EQ(got.positions[k], wantPositions[k]) << c.tokens << " tokens, token " << k;
    }
    EXPECT_EQ(got.markers, oracle.at("markers").to_vector<std::int32_t>()) << c.tokens;
  }
}

TEST(TADAText, AlignTokensEdges) {
  // One token goes to the first frame of maximal score.
  const TADAAlignment one = alignTokens(Array({0.5f, 2.0f, 1.0f, 2.0f}, {1, 4}), 1920, 24000);
  EXPECT_EQ(one.positions, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(one.markers, (std::vector<std::int32_t>{0, 1, 0, 0}));
  // No tokens: no positions, zero markers over ceil(samples / rate · 50) frames.
  const TADAAlignment none = alignTokens(Array(std::vector<float>{}, {0, 3}), 1000, 24000);
  EXPECT_TRUE(none.positions.empty());
  EXPECT_EQ(none.markers, (std::vector<std::int32_t>{0, 0, 0}));
  struct Refusal {
    int tokens, frames;
    std::int64_t samples;
    int rate;
    const char* message;
  };
  const Refusal refusals[] = {
      {3, 2, 24000, 24000, "Reference audio is too short for its transcript"},
      {2, 5, 480 * 4, 24000, "Reference audio is too short for its transcript"},
      {1, 2, 480, 0, "Sample rates must be positive"},
      {1, 2, -1, 24000, "Reference audio must be a nonempty mono waveform"},
      {1, 2, std::int64_t{1} << 62, 1, "Reference audio is too long for alignment"},
  };
  for (const Refusal& r : refusals) {
    const Array scores = tensor::zeros({r.tokens, r.frames});
    tadaExpectError([&] { alignTokens(scores, r.samples, r.rate); },
                    TADAError::Kind::invalidInput, r.message);
  }
}

TEST(TADAText, DecodeGrayBits) {
  struct Case {
    std::vector<float> bits;
    std::int64_t value;
  };
  const Case cases[] = {
      {{1, 1}, 2}, {{1, 0}, 3}, {{}, 0}, {{-1, -1, -1}, 0}, {{0.5f, -1, 1, 1}, 13},
      {{-1, -1, 1, 0}, 3},
  };
  for (const Case& c : cases) {
    const Array bits = c.bits.empty() ? Array(std::vector<float>{}, {0})
                                      : Array(c.bits, {1, static_cast<int>(c.bits.size())});
    EXPECT_EQ(decodeGrayBits(bits), c.value);
  }
}

TEST(TADAText, SpeedDurationsAndStreamingInterval) {
  // Speed 2 halves the durations, rounding half to even, clamped to the classes.
  EXPECT_EQ(tadaSpeedDurations({0, 1, 2, 3, 5, 7, 40, -3}, 2.0f, 16),
            (std::vector<std::int64_t>{0, 0, 1, 2, 2, 4, 15, 0}));
  EXPECT_EQ(tadaSpeedDurations({3}, 1e-30f, 256), (std::vector<std::int64_t>{255}));
  EXPECT_EQ(tadaStreamingFrameInterval(2.0), 100);
  EXPECT_EQ(tadaStreamingFrameInterval(0.019), 0);
  EXPECT_EQ(tadaStreamingFrameInterval(1e300), std::int64_t{1} << 62);
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    tadaExpectError([&] { tadaStreamingFrameInterval(bad); }, TADAError::Kind::invalidInput,
                    "Streaming interval must be positive");
  }
}

}  // namespace
}  // namespace corvane
