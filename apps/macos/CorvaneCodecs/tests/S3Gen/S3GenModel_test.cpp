#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneCodecs/S3Gen/S3Gen.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;

std::filesystem::path modelFolder() { return testing::referenceFolder("s3gen_reference.py", "model"); }

std::shared_ptr<CausalMaskedDiffWithXvec> loadedModel() {
  // The settings maps are accepted and change nothing.
  auto m = nn::make<CausalMaskedDiffWithXvec>(64, 80, 192, 64, 320, CausalMaskedDiffWithXvec::Settings{{"a", "b"}},
                                              std::nullopt, false);
  m->update(testing::loadFile(modelFolder() / "model.safetensors"), nn::Verify::All);
  m->eval();
  return m;
}

std::string importReference() {
  return "import sys\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
         "')\nimport s3gen_reference as R\nF = '" + modelFolder().string() + "'\n";
}

// The whole model at its fixed sizes (width 64, 64 tokens): 3 prompt and 4 new tokens, two flow
// steps, both modes, then the vocoder with its draws handed to the reference.
TEST(S3GenModel, InferenceAndVocoderMatchTheReference) {
  tensor::random::seed(3);
  const Array prompt = Array({5, 17, 40}, {1, 3});
  const Array token = Array({1, 63, 22, 9}, {1, 4});
  const Array promptFeat = tensor::random::normal({1, 6, 80});
  const Array embedding = tensor::random::normal({1, 192});
  const Array three = Array({3}), four = Array({4});

  auto standard = loadedModel();
  const Array melStd = standard->inference(token, four, prompt, three, promptFeat, embedding, 2);
  EXPECT_EQ(melStd.shape(), (tensor::Shape{1, 80, 8}));
  const Array zStd = tensor::slice(*standard->decoder->randNoise, {0, 0, 0}, {1, 80, 14});

  // The same weights in the meanflow mode: the flag is the model's, its sampler's and its
  // estimator's (building a second full-size model would only repeat the load).
  standard->meanflow = standard->decoder->meanflow = standard->decoder->estimator->meanflow = true;
  tensor::random::seed(12);
  const Array noised = tensor::random::normal({1, 80, 8});
  const Array fresh = tensor::random::normal({1, 80, 14});
  const Array zMean = tensor::concatenate({tensor::slice(fresh, {0, 0, 0}, {1, 80, 6}), noised}, 2);
  tensor::random::seed(12);
  const Array melMean = standard->inference(token, four, prompt, three, promptFeat, embedding, 2);
  standard->meanflow = standard->decoder->meanflow = standard->decoder->estimator->meanflow = false;

  // The vocoder is the HiFT generator's forward, drawing from the global generator.
  tensor::random::seed(31);
  auto [wave, source] = standard->vocoder(melStd);
  tensor::random::seed(31);
  EXPECT_TRUE(tensor::array_equal(wave, (*standard->mel2wav)(melStd).first));
  EXPECT_EQ(wave.shape(), (tensor::Shape{1, 3840}));
  EXPECT_EQ(source.shape(), (tensor::Shape{1, 1, 3840}));
  // With its draws handed to the reference, the waveform of the generated mel.
  const Array phases = tensor::random::uniform(Array(-3.1415925f), Array(3.1415925f), {1, 9, 1});
  const Array noise = tensor::random::normal({1, 9, 3840});
  const auto own = standard->mel2wav->m_source->l_sin_gen.shared();
  standard->mel2wav->m_source->l_sin_gen = nn::make<testing::GivenDraws>(*own, std::vector<Array>{phases, noise});
  const Array given = standard->vocoder(melStd).first;
  standard->mel2wav->m_source->l_sin_gen = own;

  // The reference at these sizes takes minutes; its outputs are kept for these inputs.
  auto out = testing::cachedOracle(
      "s3gen_model", {"s3gen_reference.py", "campplus_reference.py", "speech_reference_io.py"},
      {{"zs", zStd}, {"zm", zMean}, {"token", token}, {"prompt", prompt}, {"pf", promptFeat}, {"emb", embedding},
       {"mel", melStd}, {"phases", phases}, {"noise", noise}},
      importReference() +
          "std = R.run_model(F, zs, token, prompt, pf, emb, 2, 0)\n"
          "mf = R.run_model(F, zm, token, prompt, pf, emb, 2, 1)\n"
          "wave = R.run_vocoder(F, mel, phases, noise)\n",
      {"std", "mf", "wave"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_LT(relativeError(melStd, out.at("std")), 5e-4);
  EXPECT_LT(relativeError(melMean, out.at("mf")), 5e-4);
  EXPECT_LT(relativeError(given, out.at("wave")), 1e-4);

  // Edge cases of the prompt and the token ids, on the standard model (no randomness).
  struct Case {
    const char* name;
    Array promptToken, promptLen, feat;
    int frames;
  };
  const std::vector<Case> cases = {
      {"empty prompt", tensor::zeros({1, 0}, tensor::Dtype::Int32), Array({0}), tensor::zeros({1, 0, 80}), 8},
      {"prompt mel longer than the sequence", prompt, three, tensor::random::normal({1, 20, 80}), 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standard->inference(token, four, c.promptToken, c.promptLen, c.feat, embedding, 1).shape(2), c.frames)
        << c.name;
  }
  const Array clipped = standard->inference(Array({-5, 70}, {1, 2}), Array({2}), prompt, three, promptFeat, embedding, 1);
  const Array edges = standard->inference(Array({0, 63}, {1, 2}), Array({2}), prompt, three, promptFeat, embedding, 1, true);
  EXPECT_TRUE(tensor::array_equal(clipped, edges));

  struct Refusal {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Refusal> refusals = {
      {"more than 2500 tokens",
       [&] {
         standard->inference(tensor::zeros({1, 2499}, tensor::Dtype::Int32), Array({2499}), prompt, three, promptFeat,
                             embedding, 1);
       },
       "[S3Gen] inference takes 1 to 2500 prompt and new tokens, got 2502."},
      {"batch of two",
       [&] {
         standard->inference(tensor::zeros({2, 4}, tensor::Dtype::Int32), Array({4, 4}), prompt, three, promptFeat,
                             embedding, 1);
       },
       "[S3Gen] inference takes a batch of 1."},
      {"no flow steps", [&] { standard->inference(token, four, prompt, three, promptFeat, embedding, 0); },
       "[S3Gen] The number of flow steps must be at least 1, got 0."},
  };
  for (const auto& r : refusals) EXPECT_EQ(testing::failureOf(r.call), r.message) << r.name;
}

TEST(S3GenMel, MatchesNumpyAndRefusesWhatItCannotFrame) {
  const auto e = testing::loadFile(testing::referenceFolder("s3gen_reference.py", "mel") / "expected.safetensors");
  struct Case {
    const char* name;
    int nFft, hop, frames;
  };
  for (const Case c : {Case{"speech", 1920, 480, (24000 + 1440) / 480 + 1}, Case{"short", 1920, 480, 4},
                       Case{"batch", 1920, 480, (4000 + 1440) / 480 + 1}, Case{"equal_hop", 480, 480, 11}}) {
    SCOPED_TRACE(c.name);
    const Array mel = s3genMelSpectrogram(e.at(std::string(c.name) + "_in"), c.nFft, 80, 24000, c.hop, c.nFft, 0, 8000);
    EXPECT_EQ(mel.shape(2), c.frames);
    EXPECT_LT(tensor::testing::max_abs_diff(mel, e.at(std::string(c.name) + "_out")), 2e-3);
  }
  const Array speech = e.at("speech_in");
  const Array one = s3genMelSpectrogram(speech, 1920, 80, 24000, 480, 1920, 0, 8000);
  EXPECT_TRUE(tensor::array_equal(one, s3genMelSpectrogram(tensor::expand_dims(speech, 0), 1920, 80, 24000, 480, 1920, 0, 8000)));
  const Array silence = s3genMelSpectrogram(tensor::zeros({4800}), 1920, 80, 24000, 480, 1920, 0, 8000);
  EXPECT_LT(tensor::testing::max_abs_diff(silence, tensor::full(silence.shape(), Array(std::log(1e-5f)))), 1e-6);
  EXPECT_EQ(testing::failureOf([] { s3genMelSpectrogram(tensor::zeros({4800}), 1920, 80, 24000, 480, 1024, 0, 8000); }),
            "[S3Gen] The window size must equal nFft (1920), got 1024.");
  EXPECT_EQ(testing::failureOf([] { s3genMelSpectrogram(tensor::zeros({320}), 1920, 80, 24000, 480, 1920, 0, 8000); }),
            "[S3Gen] The audio needs at least 321 samples, got 320.");
  EXPECT_EQ(s3genMelSpectrogram(tensor::zeros({321}), 1920, 80, 24000, 480, 1920, 0, 8000).shape(2), 3);
  EXPECT_EQ(stepAudio2SampleRate, 24000);
}

}  // namespace
}  // namespace corvane
