// Dia's configuration and its checks, text encoding, masks, the delay loop, its reversal and the
// logit filter.

#include <gtest/gtest.h>

#include <cmath>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Dia/DiaTTSModel.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

json diaMinimal() {
  return json{
      {"model",
       {{"encoder",
         {{"n_layer", 2}, {"n_embd", 32}, {"n_hidden", 64}, {"n_head", 2}, {"head_dim", 16}}},
        {"decoder",
         {{"n_layer", 2},
          {"n_embd", 64},
          {"n_hidden", 128},
          {"gqa_query_heads", 4},
          {"kv_heads", 2},
          {"gqa_head_dim", 16},
          {"cross_query_heads", 4},
          {"cross_head_dim", 16}}}}},
      {"data", {{"text_length", 64}, {"audio_length", 96}}}};
}

std::string diaMessage(const std::function<void()>& body) {
  try {
    body();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return std::string("<other>: ") + e.what();
  }
  return "<none>";
}

TEST(DiaConfig, DefaultsRoundTripAndDecodingErrors) {
  const auto c = DiaConfig::decode(diaMinimal());
  EXPECT_EQ(c.model.srcVocabSize, 256);
  EXPECT_EQ(c.model.tgtVocabSize, 1028);
  EXPECT_FLOAT_EQ(c.model.normalizationLayerEpsilon, 1e-5f);
  EXPECT_EQ(c.model.ropeMinTimescale, 1);
  EXPECT_EQ(c.model.ropeMaxTimescale, 10000);
  EXPECT_EQ(c.model.sampleRate, 44100);
  EXPECT_EQ(c.data.channels, 9);
  EXPECT_EQ(c.data.textPadValue, 0);
  EXPECT_EQ(c.data.audioEosValue, 1024);
  EXPECT_EQ(c.data.audioPadValue, 1025);
  EXPECT_EQ(c.data.audioBosValue, 1026);
  EXPECT_EQ(c.data.delayPattern, (std::vector<std::int64_t>{0, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(c.model.encoder.mlpActivations, (std::vector<std::string>{"silu", "linear"}));
  EXPECT_EQ(c.maxDelay(), 15);
  json nulled = diaMinimal();
  nulled["model"]["decoder"]["mlp_activations"] = nullptr;
  nulled["model"]["encoder"]["use_pre_norm"] = true;
  nulled["data"]["delay_pattern"] = {0, 1};
  const auto n = DiaConfig::decode(nulled);
  EXPECT_EQ(n.model.decoder.mlpActivations, (std::vector<std::string>{"silu", "linear"}));
  EXPECT_TRUE(n.model.encoder.usePreNorm);
  EXPECT_EQ(n.data.delayPattern.size(), 2u);  // decodes; the load refuses it
  EXPECT_EQ(DiaConfig::decode(json::parse(n.encode().dump())), n);
  EXPECT_EQ(DiaConfig::decode(json::parse(c.encode().dump())), c);
  const std::pair<std::function<void(json&)>, std::string> failures[] = {
      {[](json& d) { d["data"].erase("text_length"); }, "text_length"},
      {[](json& d) { d.erase("model"); }, "model"},
      {[](json& d) { d["model"]["decoder"].erase("kv_heads"); }, "kv_heads"},
      {[](json& d) { d["model"]["tgt_vocab_size"] = "big"; }, "tgt_vocab_size"},
      {[](json& d) {
         d["data"]["delay_pattern"] = {0, "x"};
       },
       "delay_pattern"},
      {[](json& d) { d["model"]["encoder"]["use_pre_norm"] = 1; }, "use_pre_norm"},
  };
  for (const auto& [edit, key] : failures) {
    json d = diaMinimal();
    edit(d);
    try {
      DiaConfig::decode(d);
      ADD_FAILURE() << key;
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
}

TEST(DiaConfig, LoadChecksNameTheField) {
  const std::pair<std::function<void(json&)>, std::string> cases[] = {
      {[](json&) {}, "<none>"},
      {[](json& d) {
         d["data"]["delay_pattern"] = {0, 8, 9};
       },
       "Dia config data.delay_pattern must hold one delay per channel"},
      {[](json& d) { d["data"]["delay_pattern"] = {0, -1, 9, 10, 11, 12, 13, 14, 15}; },
       "Dia config data.delay_pattern entries must lie in 0 ... audio_length"},
      {[](json& d) { d["data"]["text_pad_value"] = 256; },
       "Dia config data.text_pad_value must be a row of the text embedding"},
      {[](json& d) { d["data"]["audio_bos_value"] = 1028; },
       "Dia config data.audio_bos_value must be a row of the audio embeddings"},
      {[](json& d) { d["data"]["audio_eos_value"] = -1; },
       "Dia config data.audio_eos_value must be a row of the audio embeddings"},
      {[](json& d) { d["model"]["decoder"]["kv_heads"] = 0; },
       "Dia config model.decoder.kv_heads must lie in 1 ... 1024, not 0"},
      {[](json& d) { d["model"]["decoder"]["kv_heads"] = 3; },
       "Dia config model.decoder.gqa_query_heads must be a multiple of model.decoder.kv_heads"},
      {[](json& d) { d["model"]["encoder"]["mlp_activations"] = {"silu"}; },
       "Dia config model.encoder.mlp_activations needs two names"},
      {[](json& d) { d["model"]["decoder"]["cross_head_dim"] = 15; },
       "Dia config model.decoder.cross_head_dim must be even"},
      {[](json& d) { d["model"]["src_vocab_size"] = 200; },
       "Dia config model.src_vocab_size must hold the 256 byte values"},
      {[](json& d) {
         d["data"]["channels"] = 0;
         d["data"]["delay_pattern"] = json::array();
       },
       "Dia config data.channels must lie in 1 ... 1024, not 0"},
      {[](json& d) { d["model"]["encoder"]["n_embd"] = 0; },
       "Dia config model.encoder.n_embd must lie in 1 ... 65536, not 0"},
      {[](json& d) {
         d["model"]["decoder"]["n_embd"] = 65536;
         d["model"]["tgt_vocab_size"] = 1 << 20;
       },
       "Dia config model.tgt_vocab_size gives a table too large to hold"},
      {[](json& d) { d["data"]["text_length"] = 1 << 30; },
       "Dia config data.text_length must lie in 1 ... 16384, not 1073741824"},
  };
  for (const auto& [edit, message] : cases) {
    json d = diaMinimal();
    edit(d);
    EXPECT_EQ(diaMessage([&] { DiaConfig::decode(d).validate(); }), message) << d.dump();
  }
}

TEST(DiaText, EncodingAndMasks) {
  const auto c = DiaConfig::decode(diaMinimal());
  const auto e = encodeDiaText("[S1] Hi [S2]x[s1]", c);
  const auto t = e.tokens.to_vector<int>();
  ASSERT_EQ(t.size(), 64u);
  const std::vector<int> head{1, 32, 'H', 'i', 32, 2, 'x', '[', 's', '1', ']', 0};
  EXPECT_EQ(std::vector<int>(t.begin(), t.begin() + 12), head);
  EXPECT_EQ(t[63], 0);
  EXPECT_EQ(e.positions.to_vector<int>()[63], 63);
  EXPECT_EQ(e.encoderMask.shape(), (tensor::Shape{1, 1, 64, 64}));
  const std::string longText(100, 'a');
  const auto cut = encodeDiaText(longText + "\xC3\xA9", c).tokens.to_vector<int>();
  EXPECT_EQ(cut.size(), 64u);
  EXPECT_EQ(cut[63], 'a');
  // Query and key meet when both are real or both padding; causal adds j <= i.
  const Array q(std::vector<bool>{true, true, false}, {1, 3});
  const Array k(std::vector<bool>{true, false, false}, {1, 3});
  EXPECT_EQ(tensor::astype(makeDiaAttentionMask(q, k, false), Dtype::Int32).to_vector<int>(),
            (std::vector<int>{1, 0, 0, 1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(tensor::astype(makeDiaAttentionMask(q, k, true), Dtype::Int32).to_vector<int>(),
            (std::vector<int>{1, 0, 0, 1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(tensor::astype(makeDiaAttentionMask(q, q, true), Dtype::Int32).to_vector<int>(),
            (std::vector<int>{1, 0, 0, 1, 1, 0, 0, 0, 1}));
  EXPECT_EQ(makeDiaAttentionMask(q, k, false).shape(), (tensor::Shape{1, 1, 3, 3}));
  EXPECT_TRUE(diaActivation("linear", Array(-2.0f)).item<float>() == -2.0f);
  EXPECT_TRUE(diaActivation("relu", Array(-2.0f)).item<float>() == 0.0f);
  EXPECT_NEAR(diaActivation("swish", Array(1.0f)).item<float>(), 1.0f / (1.0f + std::exp(-1.0f)),
              1e-6);
  EXPECT_NEAR(diaActivation("gelu", Array(1.0f)).item<float>(), 0.841192f, 1e-5);
}

TEST(DiaDelays, CountdownOnAScriptedStep) {
  const auto c = DiaConfig::decode(diaMinimal());
  int calls = 0;
  const auto frames = runDiaDelayLoop(c, 100, [&](const std::vector<int>&, int step) {
    ++calls;
    std::vector<int> next(9, 5);
    if (step == 20) next[0] = 1024;
    if (step == 21) next[3] = 1024;  // another channel's 1024 stays a sample
    return next;
  });
  const auto at = [&](int step) { return frames[step + 1]; };
  EXPECT_EQ(at(0), (std::vector<int>{5, 1026, 1026, 1026, 1026, 1026, 1026, 1026, 1026}));
  EXPECT_EQ(at(7)[1], 1026);
  EXPECT_EQ(at(8)[1], 5);
  EXPECT_EQ(at(14)[8], 1026);
  EXPECT_EQ(at(15)[8], 5);
  EXPECT_EQ(at(20)[0], 1024);
  EXPECT_EQ(at(21)[3], 1024);
  EXPECT_EQ(at(28), (std::vector<int>{1025, 1024, 5, 5, 5, 5, 5, 5, 5}));
  EXPECT_EQ(at(35), (std::vector<int>{1025, 1025, 1025, 1025, 1025, 1025, 1025, 1025, 1024}));
  EXPECT_EQ(calls, 36);
  EXPECT_EQ(frames.size(), 37u);
  // Without an end the loop runs to its limit; an end at step 0 leaves no audio.
  EXPECT_EQ(
      runDiaDelayLoop(c, 30, [](const std::vector<int>&, int) { return std::vector<int>(9, 7); })
          .size(),
      31u);
  const auto early = runDiaDelayLoop(
      c, 50, [](const std::vector<int>&, int) { return std::vector<int>(9, 1024); });
  std::vector<std::int32_t> grid;
  for (int ch = 0; ch < 9; ++ch)
    for (const auto& f : early) grid.push_back(f[ch]);
  const Array g(grid, {9, static_cast<int>(early.size())}, Dtype::Int32);
  EXPECT_THROW(revertDiaDelays(g, c.data.delayPattern, 96, 9, 1024), DiaError);
}

TEST(DiaDelays, Reversal) {
  const std::vector<std::int64_t> delays{0, 1, 2};
  // Frames: BOS, then values 10 t + c; channel 0 ends at frame 4.
  const auto grid = [](int frames, int eosAt) {
    std::vector<std::int32_t> g(3 * frames);
    for (int c = 0; c < 3; ++c)
      for (int f = 0; f < frames; ++f)
        g[c * frames + f] = f == 0 ? 1026 : (c == 0 && f - 1 == eosAt ? 1024 : 10 * (f - 1) + c);
    return Array(g, {3, frames}, Dtype::Int32);
  };
  const auto values = [](const Array& a) { return a.to_vector<int>(); };
  // No end: T = 6, limit 4.
  const Array plain = revertDiaDelays(grid(7, -1), delays, 96, 3, 1024);
  EXPECT_EQ(plain.shape(), (tensor::Shape{1, 3, 4}));
  EXPECT_EQ(values(plain), (std::vector<int>{0, 10, 20, 30, 11, 21, 31, 41, 22, 32, 42, 52}));
  // End at frame 2: N = 2.
  EXPECT_EQ(values(revertDiaDelays(grid(7, 2), delays, 96, 3, 1024)),
            (std::vector<int>{0, 10, 11, 21, 22, 32}));
  // The frame limit cuts first.
  EXPECT_EQ(revertDiaDelays(grid(7, -1), delays, 4, 3, 1024).shape(), (tensor::Shape{1, 3, 2}));
  // Values outside the codebook become 0.
  std::vector<std::int32_t> g{1026, 1025, 5, 1026, 1026, 7};
  EXPECT_EQ(values(revertDiaDelays(Array(g, {1, 6}, Dtype::Int32), {0}, 96, 1, 1024)),
            (std::vector<int>{0, 5, 0, 0, 7}));
  const std::pair<Array, int> empty[] = {{grid(3, -1), 96}, {grid(7, 0), 96}, {grid(7, -1), 2}};
  for (const auto& [codes, limit] : empty) {
    try {
      revertDiaDelays(codes, delays, limit, 3, 1024);
      ADD_FAILURE();
    } catch (const DiaError& e) {
      EXPECT_EQ(e.kind(), DiaError::Kind::noAudio);
    }
  }
}

TEST(DiaSampling, FilteredLogProbabilitiesMatchTheReference) {
  const auto expected =
      tensor::load_safetensors(
          (testing::generatedFixtures("dia_reference") / "filter_expected.safetensors").string())
          .arrays;
  const Array logits = tensor::astype(expected.at("logits"), Dtype::Float32);
  for (int i = 0; i < 6; ++i) {
    const auto params = expected.at("params_" + std::to_string(i)).to_vector<float>();
    const auto ours =
        filterDiaLogits(logits, static_cast<int>(params[0]), params[1]).to_vector<float>();
    const auto ref = tensor::astype(expected.at("filtered_" + std::to_string(i)), Dtype::Float32)
                         .to_vector<float>();
    ASSERT_EQ(ours.size(), ref.size());
    int kept = 0;
    double worst = 0;
    for (std::size_t j = 0; j < ours.size(); ++j) {
      ASSERT_EQ(std::isinf(ours[j]), std::isinf(ref[j])) << i << " at " << j;
      if (!std::isinf(ref[j])) {
        ++kept;
        worst = std::max(worst, static_cast<double>(std::abs(ours[j] - ref[j])));
      }
    }
    EXPECT_LT(worst, 1e-4) << i;
    EXPECT_GT(kept, 0) << i;
  }
  // Temperature 0 takes the arg-max per channel without filtering.
  const auto greedy = sampleDiaToken(logits, 35, 0.0f, 0.95f);
  const auto argmax = tensor::astype(tensor::argmax(logits, -1), Dtype::Int32).to_vector<int>();
  EXPECT_EQ(greedy, argmax);
  // Draws come from the global generator and stay inside the filtered set.
  tensor::random::seed(7);
  const auto a = sampleDiaToken(logits, 1, 1.3f, 0.95f);
  EXPECT_EQ(a, argmax);  // top-1 leaves only the arg-max
  tensor::random::seed(7);
  const auto b = sampleDiaToken(logits, 35, 1.3f, 0.95f);
  tensor::random::seed(7);
  EXPECT_EQ(sampleDiaToken(logits, 35, 1.3f, 0.95f), b);
  const auto filtered = filterDiaLogits(logits, 35, 0.95f).to_vector<float>();
  for (int c = 0; c < 9; ++c) EXPECT_FALSE(std::isinf(filtered[c * 1028 + b[c]])) << c;
}

}  // namespace
}  // namespace corvane
