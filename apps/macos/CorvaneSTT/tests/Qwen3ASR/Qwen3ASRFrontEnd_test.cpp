// The log-mel front ends of Qwen3-ASR (slaney scale, periodic window) and of the forced aligner
// (HTK scale, symmetric window) against the numpy front end of
// tests/data/make_qwen3asr_fixtures.py, at the release's 128 bins.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRModel.h"
#include "CorvaneSTT/Qwen3ForcedAligner/Qwen3ForcedAlignerModel.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

using tensor::Array;

TEST(Qwen3ASRFrontEnd, LogMelMatchesTheNumpyFrontEnd) {
  // The release sizes: construction draws no weights.
  const Qwen3ASRModel asr(Qwen3ASRConfig::decode(nlohmann::json::object()));
  const Qwen3ForcedAlignerModel aligner(
      Qwen3ASRConfig::decode({{"thinker_config", {{"model_type", "qwen3_forced_aligner"}}}}));
  // One oracle run for both recordings: importing the generator loads torch.
  const std::string script = "sys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
                             "')\n"
                             "import make_qwen3asr_fixtures as q\n"
                             "q.M = 128\n"
                             "def mels(a):\n"
                             "    x = np.pad(a.astype(np.float64), (0, max(0, 201 - a.size)))\n"
                             "    return q.log_mel(x).T[None], q.log_mel(x, aligner=True).T[None]\n"
                             "asr0, aligner0 = mels(audio0)\n"
                             "asr1, aligner1 = mels(audio1)\n";
  // Whole frames and a remainder; a piece shorter than the window's reflection, zero-padded; a
  // tone over noise whose loud frames set the clamp 8 decades below the peak.
  tensor::random::seed(7);
  const Array t = tensor::arange(0, 24037, 1, tensor::Dtype::Float32) * Array(1.0f / 16000);
  const Array tone = tensor::sin(t * Array(2 * 3.14159265f * 440)) * Array(0.5f) +
                     tensor::random::normal({24037}) * Array(0.01f);
  const std::vector<Array> audio = {tone, tensor::random::normal({150}) * Array(0.1f)};
  const auto want = tensor::testing::run_oracle({{"audio0", audio[0]}, {"audio1", audio[1]}},
                                                script, {"asr0", "aligner0", "asr1", "aligner1"});
  ASSERT_EQ(want.size(), 4u);
  for (size_t i = 0; i < audio.size(); ++i) {
    const std::string n = std::to_string(i);
    const Array a = asr.preprocessAudio(audio[i]).features;
    const Array b = aligner.preprocessAudio(audio[i]).features;
    EXPECT_LT(tensor::testing::max_abs_diff(a, want.at("asr" + n)), 1e-4) << i;
    EXPECT_LT(tensor::testing::max_abs_diff(b, want.at("aligner" + n)), 1e-4) << i;
    // The two scales give different features.
    EXPECT_GT(tensor::testing::max_abs_diff(a, b), 1e-2) << i;
  }
}

}  // namespace
}  // namespace corvane
