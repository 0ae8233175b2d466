// The packed-weight container: the generated container against the tensors its weights were
// drawn as, one malformed container per failure, the name mapping, and the record decoders'
// byte-level edge cases.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <unistd.h>

#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Sonark2/Sonark2Container.h"
#include "CorvaneSTT/fuzz/Sonark2FuzzTargets.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace Sonark2Container;
using namespace tensor;
const fs::path kContainers = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "container";

std::string containerCheckpointText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Sonark2Error& e) {
    EXPECT_EQ(e.kind(), Sonark2Error::Kind::invalidCheckpoint);
    return e.text();
  }
  return "(no error)";
}

TEST(Sonark2Container, GeneratedContainerDecodesToTheDrawnTensors) {
  const Contents c = readPackedContainer(kContainers / "tiny.tessolv");
  auto expected = load_safetensors((kContainers / "tiny_expected.safetensors").string()).arrays;
  ASSERT_EQ(c.modules.size(), 1u);
  EXPECT_EQ(c.modules[0].name, "encoder.layers.0.self_attn.linear_q");
  EXPECT_EQ(c.modules[0].shape, (std::vector<int64_t>{3, 256}));
  expected.erase("dense.encoder.layers.0.self_attn.linear_q");
  EXPECT_EQ(c.tensors.size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    const auto it = c.tensors.find(name);
    ASSERT_NE(it, c.tensors.end());
    EXPECT_EQ(it->second.shape(), want.shape());
    const bool packed = want.dtype() == uint32 || want.dtype() == float16;
    EXPECT_EQ(it->second.dtype(), packed ? want.dtype() : bfloat16);
    // Bit for bit: the packed codes and scales as drawn, the dense tensors as bfloat16 rounds them.
    EXPECT_TRUE(array_equal(packed ? it->second : astype(it->second, float32), want));
  }
  for (const char* skipped : {"encoder.layers.0.conv.batch_norm.num_batches_tracked",
                              "decoder.prediction.dec_rnn.lstm.1.bias"})
    EXPECT_EQ(c.tensors.count(skipped), 0u) << skipped;
}

TEST(Sonark2Container, EveryMalformedContainerFailsWithItsText) {
  const auto cases = nlohmann::json::parse(readFileText(kContainers / "cases.json"));
  ASSERT_GT(cases.size(), 30u);
  for (const auto& [name, text] : cases.items()) {
    SCOPED_TRACE(name);
    const fs::path file = kContainers / (name + ".tessolv");
    if (text.is_null())
      EXPECT_NO_THROW(readPackedContainer(file));
    else
      EXPECT_EQ(containerCheckpointText([&] { readPackedContainer(file); }), text.get<std::string>());
  }
  const Contents empty = readPackedContainer(kContainers / "empty_header_ok.tessolv");
  EXPECT_TRUE(empty.tensors.empty() && empty.modules.empty());
  EXPECT_THROW(readPackedContainer(kContainers / "absent.tessolv"), fs::filesystem_error);
}

TEST(Sonark2Container, TensorNames) {
  const std::pair<const char*, const char*> names[] = {
      {"encoder.subsampling.layers.0.weight", "encoder.pre_encode.conv.0.weight"},
      {"encoder.subsampling.linear.bias", "encoder.pre_encode.out.bias"},
      {"encoder.layers.1.conv.norm.running_var", "encoder.layers.1.conv.batch_norm.running_var"},
      {"encoder.layers.3.self_attn.q_proj.weight", "encoder.layers.3.self_attn.linear_q.weight"},
      {"encoder.layers.0.self_attn.k_proj", "encoder.layers.0.self_attn.linear_k"},
      {"encoder.layers.0.self_attn.v_proj", "encoder.layers.0.self_attn.linear_v"},
      {"encoder.layers.0.self_attn.o_proj", "encoder.layers.0.self_attn.linear_out"},
      {"encoder.layers.0.self_attn.relative_k_proj", "encoder.layers.0.self_attn.linear_pos"},
      {"encoder.layers.0.self_attn.bias_u", "encoder.layers.0.self_attn.pos_bias_u"},
      {"encoder.layers.0.self_attn.bias_v", "encoder.layers.0.self_attn.pos_bias_v"},
      {"encoder_projector.weight", "joint.enc.weight"},
      {"decoder.decoder_projector.bias", "joint.pred.bias"},
      {"joint.head.weight", "joint.joint_net.2.weight"},
      {"decoder.embedding.weight", "decoder.prediction.embed.weight"},
      // Substrings apply everywhere, prefixes once and only at the start.
      {"a.self_attn.q_proj.self_attn.q_proj", "a.self_attn.linear_q.self_attn.linear_q"},
      {"x.joint.head.weight", "x.joint.head.weight"},
      {"encoder_projector.encoder_projector.w", "joint.enc.encoder_projector.w"},
      {"encoder.layers.0.feed_forward1.linear1", "encoder.layers.0.feed_forward1.linear1"},
  };
  for (const auto& [from, to] : names) EXPECT_EQ(parakeetTensorName(from), to) << from;
}

TEST(Sonark2Container, RecordDecoderEdgeCases) {
  // An all-zero row: 26 bytes of five digits 1, no residual byte, then lo and hi.
  std::vector<uint8_t> zero(26, 121);
  const uint16_t halves[] = {0x3800, 0x3C00};  // 0.5, 1.0
  zero.insert(zero.end(), reinterpret_cast<const uint8_t*>(halves), reinterpret_cast<const uint8_t*>(halves) + 4);
  const auto z = decodeFiveValueRecord(zero, {1, 128});
  EXPECT_TRUE(array_equal(z.at("base_q"), full({1, 8}, Array(0x55555555u, uint32))));
  EXPECT_TRUE(array_equal(z.at("residual_q"), z.at("base_q")));
  EXPECT_EQ(astype(z.at("row_hi"), float32).item<float>(), 1.0f);

  // +lo, -hi, 0, 0, 0: code byte 119, residual bits 0 then 1.
  std::vector<uint8_t> first(zero.begin(), zero.begin() + 26);
  first[0] = 119;
  first.push_back(0b10);
  first.insert(first.end(), zero.begin() + 26, zero.end());
  const auto f = decodeFiveValueRecord(first, {1, 128});
  const auto word = [](const Array& a) { return slice(a, {0, 0}, {1, 1}).item<uint32_t>(); };
  EXPECT_EQ(word(f.at("base_q")), 0x55555550u | 2u);  // codes 2, 0, 1, 1, ...
  EXPECT_EQ(word(f.at("residual_q")), 0x55555550u | 1u);  // only the -hi weight keeps its code

  // int6 of 5 elements: two groups; the unused values of the second group are ignored.
  const std::vector<uint8_t> int6 = {0xE1, 0x7F, 0x08, 0xFF, 0xFF, 0xFF, 0x00, 0x40};  // scale 2.0
  // word 0x087FE1 holds 1, 31, -25, -30; word 0xFFFFFF holds 31 first
  const Array t = decodeIntegerTable(int6, {1, 5}, 5, 6);
  EXPECT_TRUE(array_equal(t, Array({2.0f, 62.0f, -50.0f, -60.0f, 62.0f}, {1, 5})));

  EXPECT_EQ(recordElementCount({}), 1);
  EXPECT_EQ(recordElementCount({46341, 46340}), 2147441940);
  EXPECT_EQ(containerCheckpointText([] { recordElementCount({65536, 32768}); }), "Oversized tensor");
  EXPECT_EQ(containerCheckpointText([] { recordElementCount({2147483647, 2147483647, 0}); }), "Oversized tensor");
}

// Seeded mutations of the generated container: the reader must return or refuse, never crash
// or allocate by a size it has not checked.
TEST(Sonark2Container, FuzzTargetSurvivesMutations) {
  const std::string text = readFileText(kContainers / "tiny.tessolv");
  const std::vector<uint8_t> seed(text.begin(), text.end());
  const fs::path scratch = fs::temp_directory_path() / ("sonark2-container-" + std::to_string(::getpid()));
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    const auto b = testing::mutated(seed, rng, [&](std::vector<uint8_t>& bytes, size_t at) {
      if (rng() % 2)
        bytes[at] = "0123456789-e,]\"\xff"[rng() % 16];  // digits and JSON structure
      else
        bytes[at % 8] = static_cast<uint8_t>(rng());  // the header length
    });
    accepted += fuzz::sonark2ContainerTarget(b.data(), b.size(), scratch);
  }
  EXPECT_EQ(fuzz::sonark2ContainerTarget(seed.data(), seed.size(), scratch), 1);
  EXPECT_LT(accepted, 300);
  fs::remove(scratch);
}

}  // namespace
}  // namespace corvane
