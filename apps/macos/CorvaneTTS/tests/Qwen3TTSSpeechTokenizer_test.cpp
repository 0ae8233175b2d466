// The Qwen3-TTS speech tokenizer against the plain-torch reference: each decoder stage, whole,
// chunked and streamed decoding, the encoder's codes, the published layout and its variants,
// the weight sanitiser's rules, and the refusals of outside input.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneTTS/tests/Qwen3TTSTestSupport.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/Random.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::qwen3TTSExpectNear;
using testing::qwen3TTSTokenizer;
using testing::qwen3TTSWant;
namespace q3 = qwen3tts;

Array qwen3TTSFrames(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

// [B, T, K] codes of the interface to the decoder's [B, K, T].
Array qwen3TTSInner(const Array& codes) { return tensor::swapaxes(codes, 1, 2); }

Array qwen3TTSCodes(std::vector<int> values, int B, int T, int K) {
  return Array(values, {B, T, K}, tensor::int32);
}

std::string qwen3TTSRefusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput);
    return e.message();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an AudioGenerationError: " << e.what();
    return "";
  }
  ADD_FAILURE() << "accepted";
  return "";
}

// ---- numbers against the reference -------------------------------------------------------

TEST(Qwen3TTSSpeechTokenizer, DecoderStagesMatchTheReference) {
  auto tokenizer = qwen3TTSTokenizer("published");
  auto& d = *tokenizer->decoder;
  const Array codes = qwen3TTSInner(qwen3TTSWant("codes"));
  const Array latent = d.quantizer->decode(codes);
  qwen3TTSExpectNear(latent, qwen3TTSWant("latent"), "latent");
  const Array pre = (*d.preConv)(latent);
  qwen3TTSExpectNear(pre, qwen3TTSWant("pre_conv"), "pre_conv");
  Array h = tensor::swapaxes((*d.preTransformer)(tensor::swapaxes(pre, 1, 2)), 1, 2);
  qwen3TTSExpectNear(h, qwen3TTSWant("transformer"), "transformer");
  for (const auto& layer : d.upsample) h = (*layer)(h);
  qwen3TTSExpectNear(h, qwen3TTSWant("upsampled"), "upsampled");
  qwen3TTSExpectNear(d(codes), qwen3TTSWant("wave"), "wave");
  // Only the semantic codebook: the acoustic half is skipped.
  qwen3TTSExpectNear(d(tensor::slice(codes, {0, 0, 0}, {2, 1, 6})), qwen3TTSWant("wave_semantic"),
                     "semantic only");
}

TEST(Qwen3TTSSpeechTokenizer, LayoutsAndDtypesDecodeAlike) {
  const Array codes = qwen3TTSInner(qwen3TTSWant("codes"));
  const Array want = qwen3TTSWant("wave");
  qwen3TTSExpectNear((*qwen3TTSTokenizer("variant")->decoder)(codes), want, "variant");
  qwen3TTSExpectNear((*qwen3TTSTokenizer("decoder_only")->decoder)(codes), want, "decoder only");
  auto bf16 = qwen3TTSTokenizer("published_bf16");
  EXPECT_EQ(bf16->decoder->preConv->conv->parameters().begin()->second.dtype(), tensor::bfloat16);
  qwen3TTSExpectNear((*bf16->decoder)(codes), want, "bfloat16", 0.05);
}

TEST(Qwen3TTSSpeechTokenizer, DecodeUsesTheRealChunkConstants) {
  auto tokenizer = qwen3TTSTokenizer("published");
  const auto [audio, lengths] = tokenizer->decode(qwen3TTSWant("codes310"));
  qwen3TTSExpectNear(audio, qwen3TTSWant("decode310"), "310 frames");
  EXPECT_EQ(lengths.to_vector<std::int32_t>(), std::vector<std::int32_t>{310 * 32});
  const Array codes8 = qwen3TTSInner(qwen3TTSWant("codes8"));
  qwen3TTSExpectNear(tokenizer->decoder->chunkedDecode(codes8, 3, 2), qwen3TTSWant("chunked8"),
                     "chunk 3, context 2");
}

TEST(Qwen3TTSSpeechTokenizer, EncoderCodesMatchExactly) {
  const Array want = qwen3TTSWant("encoded");
  for (const char* folder : {"published", "variant"}) {
    auto tokenizer = qwen3TTSTokenizer(folder);
    const Array codes = tokenizer->encode(qwen3TTSWant("audio"));
    ASSERT_EQ(codes.shape(), (tensor::Shape{1, 4, 12})) << folder;
    EXPECT_EQ(tensor::astype(codes, tensor::int32).to_vector<std::int32_t>(),
              want.to_vector<std::int32_t>())
        << folder;
    // Every call starts from silence at position 0.
    EXPECT_TRUE(tensor::array_equal(tokenizer->encode(qwen3TTSWant("audio")), codes)) << folder;
  }
}

// Interleaved encodes on one encoder must not read each other's caches.
TEST(Qwen3TTSSpeechTokenizer, ConcurrentEncodesKeepTheirOwnCodes) {
  auto tokenizer = qwen3TTSTokenizer("published");
  const Array a = qwen3TTSWant("audio");
  const Array b = tensor::astype(a * Array(-0.5f), tensor::float32);
  const Array wantA = tokenizer->encode(a), wantB = tokenizer->encode(b);
  bool sameA = true, sameB = true;
  std::thread other([&] {
    for (int i = 0; i < 4; ++i) sameB = sameB && tensor::array_equal(tokenizer->encode(b), wantB);
  });
  for (int i = 0; i < 4; ++i) sameA = sameA && tensor::array_equal(tokenizer->encode(a), wantA);
  other.join();
  EXPECT_TRUE(sameA);
  EXPECT_TRUE(sameB);
}

// Code 0 is an ordinary entry; only trailing zero frames are padding.
TEST(Qwen3TTSSpeechTokenizer, LengthsCountUpToTheLastVoicedFrame) {
  auto tokenizer = qwen3TTSTokenizer("published");
  std::vector<int> v(3 * 4 * 4, 1);
  const int firsts[3][4] = {{5, 0, 7, 3}, {5, 7, 0, 0}, {0, 0, 0, 0}};
  for (int b = 0; b < 3; ++b)
    for (int t = 0; t < 4; ++t) v[(b * 4 + t) * 4] = firsts[b][t];
  const auto [audio, lengths] = tokenizer->decode(qwen3TTSCodes(v, 3, 4, 4));
  EXPECT_EQ(audio.shape(), (tensor::Shape{3, 128}));
  EXPECT_EQ(lengths.to_vector<std::int32_t>(), (std::vector<std::int32_t>{128, 64, 0}));
  const auto [empty, none] = tokenizer->decode(Array::allocate({2, 0, 4}, tensor::int32));
  EXPECT_EQ(empty.shape(), (tensor::Shape{2, 0}));
  EXPECT_EQ(none.to_vector<std::int32_t>(), (std::vector<std::int32_t>{0, 0}));
}

// ---- streaming equals the whole sequence ---------------------------------------------------

TEST(Qwen3TTSSpeechTokenizer, StreamingDecodeEqualsTheWholeSequence) {
  auto tokenizer = qwen3TTSTokenizer("published");
  const Array codes = tensor::slice(qwen3TTSWant("codes310"), {0, 0, 0}, {1, 10, 4});
  const Array whole = tensor::squeeze((*tokenizer->decoder)(qwen3TTSInner(codes)), 1);
  const auto waves = tokenizer->streamingDecode(codes, 4);
  ASSERT_EQ(waves.size(), 3u);
  EXPECT_EQ(waves[0].shape(1), 128);
  EXPECT_EQ(waves[1].shape(1), 128);
  EXPECT_EQ(waves[2].shape(1), 64);
  qwen3TTSExpectNear(tensor::concatenate(waves, 1), whole, "chunks of 4");
  const auto again = tokenizer->streamingDecode(codes, 4);
  for (std::size_t i = 0; i < waves.size(); ++i)
    EXPECT_TRUE(tensor::array_equal(again[i], waves[i])) << i;
  EXPECT_TRUE(tokenizer->streamingDecode(Array::allocate({1, 0, 4}, tensor::int32), 4).empty());
  EXPECT_FALSE(tokenizer->decoder->transformerCache);
}

TEST(Qwen3TTSSpeechTokenizer, ResetMakesTheNextStreamIndependent) {
  auto tokenizer = qwen3TTSTokenizer("published");
  auto& d = *tokenizer->decoder;
  const Array codes = qwen3TTSInner(qwen3TTSWant("codes8"));
  d.resetStreamingState();
  const Array fresh = d.streamingStep(qwen3TTSFrames(codes, 4, 8));
  d.resetStreamingState();
  (void)d.streamingStep(qwen3TTSFrames(codes, 0, 4));
  EXPECT_EQ((*d.transformerCache)[0]->offset(), 4);
  d.resetStreamingState();
  EXPECT_FALSE(d.transformerCache);
  EXPECT_TRUE(tensor::array_equal(d.streamingStep(qwen3TTSFrames(codes, 4, 8)), fresh));
  d.resetStreamingState();
}

TEST(Qwen3TTSSpeechTokenizer, TransformerContinuesAcrossChunks) {
  auto tokenizer = qwen3TTSTokenizer("published");
  auto& t = *tokenizer->decoder->preTransformer;
  const Array x = tensor::random::normal({1, 9, 96}, tensor::float32, 0.0f, 1.0f, tensor::random::key(3));
  const Array whole = t(x);
  KVCacheList caches = t.makeCache();
  std::vector<Array> parts;
  for (auto [start, stop] : {std::pair{0, 3}, {3, 7}, {7, 9}}) {
    parts.push_back(t(tensor::slice(x, {0, start, 0}, {1, stop, 96}), std::nullopt, &caches));
    if (stop == 7) {
      EXPECT_EQ(caches[0]->offset(), 7);
    }
  }
  qwen3TTSExpectNear(tensor::concatenate(parts, 1), whole, "chunks of 3, 4 and 2");
  // The causal kind equals the explicit additive mask the layers would otherwise build.
  const Array mask = tensor::nn::create_additive_causal_mask(9, 0);
  qwen3TTSExpectNear(t(x, mask), whole, "additive mask", 1e-5);
  KVCacheList ten = t.makeCache();
  (void)t(tensor::slice(x, {0, 0, 0}, {1, 7, 96}), std::nullopt, &ten);
  const Array rows = tensor::nn::create_additive_causal_mask(2, 7);
  KVCacheList ten2 = t.makeCache();
  (void)t(tensor::slice(x, {0, 0, 0}, {1, 7, 96}), std::nullopt, &ten2);
  qwen3TTSExpectNear(t(tensor::slice(x, {0, 7, 0}, {1, 9, 96}), rows, &ten),
                     t(tensor::slice(x, {0, 7, 0}, {1, 9, 96}), std::nullopt, &ten2), "offset rows",
                     1e-5);
  // A one-frame input without a cache attends to itself only.
  const Array one = tensor::slice(x, {0, 0, 0}, {1, 1, 96});
  qwen3TTSExpectNear(t(one), tensor::slice(whole, {0, 0, 0}, {1, 1, 96}), "one frame");
}

// Every stateful layer streamed in chunks of 1, 2 and 5 frames from a reset gives the frames of
// its whole-sequence forward.
TEST(Qwen3TTSSpeechTokenizer, StatefulLayersStreamLikeTheWholeSequence) {
  auto tokenizer = qwen3TTSTokenizer("published");
  auto& d = *tokenizer->decoder;
  auto& block = static_cast<q3::DecoderBlock&>(d.decoder[1]);
  auto& unit9 = static_cast<q3::DecoderResidualUnit&>(block.block[4]);
  auto& upsampler = static_cast<q3::DecoderBlockUpsample&>(block.block[1]);
  auto& initial = static_cast<q3::DecoderInitialConv&>(d.decoder[0]);
  auto& output = static_cast<q3::DecoderOutputConv&>(d.decoder[d.decoder.size() - 1]);
  struct Layer {
    const char* name;
    int channels;
    std::function<Array(const Array&)> whole, step;
    std::function<void()> reset;
  } layers[] = {
      {"pre_conv", 160, [&](const Array& x) { return (*d.preConv)(x); },
       [&](const Array& x) { return d.preConv->step(x); }, [&] { d.preConv->resetState(); }},
      {"convnext", 96, [&](const Array& x) { return d.upsample[0].convNeXt()(x); },
       [&](const Array& x) { return d.upsample[0].convNeXt().step(x); },
       [&] { d.upsample[0].convNeXt().resetState(); }},
      {"upsample layer", 96, [&](const Array& x) { return d.upsample[0](x); },
       [&](const Array& x) { return d.upsample[0].step(x); }, [&] { d.upsample[0].resetState(); }},
      {"initial conv", 96, [&](const Array& x) { return initial(x); },
       [&](const Array& x) { return initial.step(x); }, [&] { initial.resetState(); }},
      {"block upsample", 288, [&](const Array& x) { return upsampler(x); },
       [&](const Array& x) { return upsampler.step(x); }, [&] { upsampler.resetState(); }},
      {"residual unit 9", 144, [&](const Array& x) { return unit9(x); },
       [&](const Array& x) { return unit9.step(x); }, [&] { unit9.resetState(); }},
      {"decoder block", 288, [&](const Array& x) { return block(x); },
       [&](const Array& x) { return block.step(x); }, [&] { block.resetState(); }},
      {"output conv", 72, [&](const Array& x) { return output(x); },
       [&](const Array& x) { return output.step(x); }, [&] { output.resetState(); }},
  };
  for (auto& layer : layers) {
    const Array x = tensor::random::normal({1, layer.channels, 64}, tensor::float32, 0.0f, 0.5f,
                                           tensor::random::key(7));
    const Array whole = layer.whole(x);
    for (int chunk : {1, 2, 5}) {
      layer.reset();
      std::vector<Array> parts;
      for (int start = 0; start < 64; start += chunk)
        parts.push_back(layer.step(qwen3TTSFrames(x, start, std::min(start + chunk, 64))));
      qwen3TTSExpectNear(tensor::concatenate(parts, 2), whole,
                         std::string(layer.name) + " in chunks of " + std::to_string(chunk));
    }
    layer.reset();
  }
  // The dilation-9 unit's first chunk is shorter than its 54 frames of context.
  unit9.resetState();
  const Array x = tensor::random::normal({1, 144, 70}, tensor::float32, 0.0f, 0.5f, tensor::random::key(8));
  const Array first = unit9.step(qwen3TTSFrames(x, 0, 10));
  EXPECT_EQ(unit9.conv1->streamBuffer->shape(), (tensor::Shape{1, 144, 54}));
  const Array rest = unit9.step(qwen3TTSFrames(x, 10, 70));
  qwen3TTSExpectNear(tensor::concatenate({first, rest}, 2), unit9(x), "short first chunk");
  unit9.resetState();
}

TEST(Qwen3TTSSpeechTokenizer, CausalBuffersHoldTheLastInputFrames) {
  q3::CausalConv1d conv(1, 1, 3);
  const Array x0 = tensor::full({1, 1, 1}, Array(2.0f)), x1 = tensor::full({1, 1, 1}, Array(5.0f));
  (void)conv.step(x0);
  EXPECT_EQ(conv.streamBuffer->to_vector<float>(), (std::vector<float>{0, 2}));
  (void)conv.step(x1);
  EXPECT_EQ(conv.streamBuffer->to_vector<float>(), (std::vector<float>{2, 5}));
  conv.resetState();
  EXPECT_FALSE(conv.streamBuffer);
  // Rate 8 on chunks of 1, 2 and 5 frames gives 8, 16 and 40 frames.
  q3::DecoderBlockUpsample up(4, 3, 8);
  up.conv->weight = tensor::random::normal({3, 16, 4}, tensor::float32, 0, 1, tensor::random::key(1));
  up.conv->bias = tensor::random::normal({3}, tensor::float32, 0, 1, tensor::random::key(2));
  const Array x = tensor::random::normal({1, 4, 8}, tensor::float32, 0, 1, tensor::random::key(4));
  std::vector<Array> parts;
  for (auto [start, stop] : {std::pair{0, 1}, {1, 3}, {3, 8}}) {
    parts.push_back(up.step(qwen3TTSFrames(x, start, stop)));
    EXPECT_EQ(parts.back().shape(2), 8 * (stop - start));
  }
  qwen3TTSExpectNear(tensor::concatenate(parts, 2), up(x), "rate 8");
  // With zero log-parameters the snake is x + sin(x)².
  q3::SnakeBeta snake(2);
  const Array y = snake(Array(std::vector<float>{0.5f, -1.0f}, {1, 2, 1}, tensor::float32));
  EXPECT_NEAR(y.to_vector<float>()[0], 0.5f + std::pow(std::sin(0.5f), 2.0f), 1e-6);
  EXPECT_NEAR(y.to_vector<float>()[1], -1.0f + std::pow(std::sin(-1.0f), 2.0f), 1e-6);
  // A fresh ConvNeXt block (gamma 1e-6) is almost the identity; an all-zero row normalises to 0.
  q3::ConvNeXtBlock block(8);
  const Array z = tensor::random::normal({1, 8, 5}, tensor::float32, 0, 1, tensor::random::key(5));
  EXPECT_LT(tensor::testing::max_abs_diff(block(z), z), 1e-3);
  q3::DecoderRMSNorm norm(4, 1e-5f);
  EXPECT_EQ(norm(tensor::zeros({1, 4})).to_vector<float>(), std::vector<float>(4, 0.0f));
}

// ---- refusals -------------------------------------------------------------------------------

TEST(Qwen3TTSSpeechTokenizer, RefusesCodesItCannotDecode) {
  auto tokenizer = qwen3TTSTokenizer("published");
  auto& d = *tokenizer->decoder;
  std::vector<int> ok(2 * 4, 1);
  std::vector<int> high = ok, negative = ok;
  high[1 * 4 + 2] = 64;     // frame 1, codebook 2
  negative[0 * 4 + 3] = -1;  // frame 0, codebook 3
  struct Case {
    std::function<void()> call;
    std::vector<const char*> named;
  } cases[] = {
      {[&] { tokenizer->decode(tensor::ones({1, 2, 4})); }, {"integer"}},
      {[&] { tokenizer->decode(Array(ok, {2, 4}, tensor::int32)); }, {"(2,4)"}},
      {[&] { tokenizer->decode(qwen3TTSCodes(std::vector<int>(6, 1), 1, 3, 2)); }, {"1 or 4 codebooks"}},
      {[&] { tokenizer->decode(qwen3TTSCodes(high, 1, 2, 4)); }, {"codebook 2", "frame 1", "64"}},
      {[&] { tokenizer->decode(qwen3TTSCodes(negative, 1, 2, 4)); }, {"codebook 3", "frame 0", "-1"}},
      {[&] { tokenizer->streamingDecode(qwen3TTSCodes(ok, 1, 2, 4), 0); }, {"at least 1 frame"}},
      {[&] { d.chunkedDecode(qwen3TTSInner(qwen3TTSCodes(ok, 1, 2, 4)), 0, 2); }, {"chunk"}},
      {[&] { d.streamingStep(Array::allocate({1, 4, 0}, tensor::int32)); }, {"at least one frame"}},
      {[&] { d(qwen3TTSCodes(high, 1, 2, 4)); }, {"codebook"}},
      {[&] {
         KVCacheList one{std::make_shared<KVCacheSimple>()};
         (*d.preTransformer)(tensor::zeros({1, 2, 96}), std::nullopt, &one);
       },
       {"2 layers but 1 caches"}},
      {[&] { tokenizer->encode(tensor::zeros({1, 384})); }, {"(1,384)"}},
      {[&] { tokenizer->encode(tensor::zeros({1, 2, 384})); }, {"(1,2,384)"}},
      {[&] { tokenizer->encode(tensor::zeros({1, 1, 0})); }, {"no samples"}},
      {[&] { tokenizer->encode(tensor::zeros({1, 1, 8}, tensor::int32)); }, {"floating"}},
      {[&] {
         tokenizer->encode(tensor::full({1, 1, 64}, Array(std::numeric_limits<float>::quiet_NaN())));
       },
       {"not finite"}},
      {[&] { qwen3TTSTokenizer("decoder_only")->encode(qwen3TTSWant("audio")); },
       {"Encoder not available for this speech tokenizer"}},
  };
  for (const auto& c : cases) {
    const std::string message = qwen3TTSRefusal(c.call);
    for (const char* n : c.named) EXPECT_NE(message.find(n), std::string::npos) << message;
  }
  EXPECT_FALSE(d.transformerCache);
}

// ---- weight sanitiser -----------------------------------------------------------------------

TEST(Qwen3TTSSpeechTokenizerSanitize, MapsEveryKeyByItsRule) {
  struct Case {
    const char* key;
    tensor::Shape shape;
    const char* target;  // "" when dropped
    tensor::Shape stored;
  } cases[] = {
      {"encoder.encoder.layers.0.conv.weight", {64, 1, 7}, "encoder_model.encoder.init_conv1d.conv.conv.weight", {64, 7, 1}},
      {"encoder.encoder.layers.1.block.1.conv.weight", {4, 8, 3},
       "encoder_model.encoder.layers.0.residuals.0.block.0.conv.conv.weight", {4, 3, 8}},
      {"encoder.encoder.layers.10.block.3.conv.bias", {8},
       "encoder_model.encoder.layers.3.residuals.0.block.1.conv.conv.bias", {8}},
      {"encoder.encoder.layers.4.block.2.conv.weight", {4, 8, 3}, "", {}},
      {"encoder.encoder.layers.13.conv.weight", {4, 8, 3}, "", {}},
      {"encoder.encoder.layers.x.conv.weight", {4, 8, 3}, "", {}},
      {"encoder.encoder.layers.2.conv.weight", {4, 8, 3}, "", {}},
      {"encoder.encoder.layers.12.conv.weight", {64, 32, 4}, "encoder_model.encoder.layers.3.downsample.conv.conv.weight", {64, 4, 32}},
      {"encoder.encoder.layers.14.conv.bias", {32}, "encoder_model.encoder.final_conv1d.conv.conv.bias", {32}},
      {"decoder.upsample.0.0.conv.weight", {96, 96, 2}, "decoder.upsample.0.layers.0.conv.weight", {96, 2, 96}},
      {"decoder.upsample.1.1.dwconv.conv.weight", {96, 1, 7}, "decoder.upsample.1.layers.1.dwconv.conv.weight", {96, 7, 1}},
      {"decoder.upsample.0.1.gamma", {96}, "decoder.upsample.0.layers.1.gamma", {96}},
      {"decoder.decoder.0.conv.weight", {1536, 7, 1024}, "decoder.decoder.0.conv.weight", {1536, 7, 1024}},
      {"decoder.decoder.6.conv.weight", {1536, 1024, 7}, "decoder.decoder.6.conv.weight", {1536, 7, 1024}},
      {"decoder.decoder.1.block.1.conv.weight", {1536, 768, 16}, "decoder.decoder.1.block.1.conv.weight", {768, 16, 1536}},
      {"decoder.quantizer.rvq_rest.output_proj.weight", {160, 80, 1}, "decoder.quantizer.rvq_rest.output_proj.weight", {160, 1, 80}},
      {"speech_tokenizer.decoder.pre_conv.conv.weight", {96, 160, 3}, "decoder.pre_conv.conv.weight", {96, 3, 160}},
      {"speech_tokenizer.encoder_model.decoder_model.decoder.norm.weight", {4}, "decoder.norm.weight", {4}},
      {"speech_tokenizer", {1}, "", {}},
      {"encoder_model", {1}, "", {}},
      {"talker.speaker_encoder.fc.weight", {4, 8, 1}, "", {}},
      {"decoder.quantizer.rvq_first.vq.layers.0._codebook.initialized", {1}, "", {}},
      {"encoder.downsample.conv.weight", {32, 32, 4}, "encoder_model.downsample.conv.conv.conv.weight", {32, 4, 32}},
      {"encoder.quantizer.semantic_residual_vector_quantizer.input_proj.weight", {16, 32, 1},
       "encoder_model.quantizer.rvq_first.input_proj.weight", {16, 1, 32}},
      {"encoder.quantizer.acoustic_residual_vector_quantizer.output_proj.weight", {32, 16, 1},
       "encoder_model.quantizer.rvq_rest.output_proj.weight", {32, 1, 16}},
      {"encoder.quantizer.rvq_first.output_proj.weight", {32, 16, 1}, "encoder_model.quantizer.rvq_first.output_proj.weight", {32, 1, 16}},
      {"encoder.quantizer.rvq_rest.layers.2.scale", {4}, "encoder_model.quantizer.rvq_rest.vq.layers.2.scale", {4}},
      {"encoder.quantizer.layers.1.scale", {4}, "encoder_model.quantizer.rvq_rest.vq.layers.1.scale", {4}},
      {"encoder.quantizer.semantic_residual_vector_quantizer.layers.0.scale", {4},
       "encoder_model.quantizer.rvq_first.vq.layers.0.scale", {4}},
      {"encoder.quantizer.acoustic_residual_vector_quantizer.layers.3.codebook.embed", {64, 16}, "", {}},
      {"encoder.quantizer.x.codebook.embed.weight", {64, 16}, "", {}},
      {"encoder.quantizer.x.codebook.initialized", {1}, "", {}},
      {"encoder.something.else", {1}, "", {}},
      {"encoder.encoder_transformer.layers.0.self_attn.o_proj.weight", {4, 4},
       "encoder_model.encoder_transformer.transformer.layers.0.self_attn.out_proj.weight", {4, 4}},
      {"encoder.encoder_transformer.layers.0.self_attn.out_proj.weight", {4, 4},
       "encoder_model.encoder_transformer.transformer.layers.0.self_attn.out_proj.weight", {4, 4}},
      {"encoder.encoder_transformer.transformer.layers.1.mlp.fc1.weight", {8, 4},
       "encoder_model.encoder_transformer.transformer.layers.1.gating.linear1.weight", {8, 4}},
      {"encoder.encoder_transformer.layers.1.mlp.fc2.weight", {4, 8},
       "encoder_model.encoder_transformer.transformer.layers.1.gating.linear2.weight", {4, 8}},
      {"encoder.encoder_transformer.layers.0.input_layernorm.weight", {4}, "encoder_model.encoder_transformer.transformer.layers.0.norm1.weight", {4}},
      {"encoder.encoder_transformer.layers.0.input_layernorm.bias", {4}, "encoder_model.encoder_transformer.transformer.layers.0.norm1.bias", {4}},
      {"encoder.encoder_transformer.layers.0.post_attention_layernorm.weight", {4}, "encoder_model.encoder_transformer.transformer.layers.0.norm2.weight", {4}},
      {"encoder.encoder_transformer.layers.0.post_attention_layernorm.bias", {4}, "encoder_model.encoder_transformer.transformer.layers.0.norm2.bias", {4}},
      {"encoder.encoder_transformer.layers.0.self_attn_layer_scale.scale", {4},
       "encoder_model.encoder_transformer.transformer.layers.0.layer_scale_1.scale", {4}},
      {"encoder.encoder_transformer.layers.0.mlp_layer_scale.scale", {4},
       "encoder_model.encoder_transformer.transformer.layers.0.layer_scale_2.scale", {4}},
      {"encoder.encoder_transformer.layers.0.self_attn.rotary.inv_freq", {4}, "", {}},
      {"encoder.encoder_transformer.layers.z.mlp.fc1.weight", {8, 4}, "", {}},
  };
  for (const auto& c : cases) {
    const auto out = Qwen3TTSSpeechTokenizer::sanitize({{c.key, tensor::zeros(c.shape)}});
    if (std::string(c.target).empty()) {
      EXPECT_TRUE(out.empty()) << c.key << " -> " << (out.empty() ? "" : out.begin()->first);
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.key;
    EXPECT_EQ(out.begin()->first, c.target) << c.key;
    EXPECT_EQ(out.begin()->second.shape(), c.stored) << c.key;
  }
}

TEST(Qwen3TTSSpeechTokenizerSanitize, GathersProjectionsAndCodebookStatistics) {
  const std::string layer = "encoder.encoder_transformer.layers.0.self_attn.";
  const std::string inProj = "encoder_model.encoder_transformer.transformer.layers.0.self_attn.in_proj.weight";
  const Array fused = tensor::reshape(tensor::arange(0, 1536 * 2), {1536, 2});
  auto out = Qwen3TTSSpeechTokenizer::sanitize({{layer + "qkv.weight", fused}});
  ASSERT_EQ(out.count(inProj), 1u);
  EXPECT_TRUE(tensor::array_equal(out.at(inProj), fused));
  EXPECT_TRUE(Qwen3TTSSpeechTokenizer::sanitize({{layer + "qkv.weight", tensor::zeros({1537, 2})}}).empty());
  const Array q = tensor::full({2, 3}, Array(1.0f)), k = tensor::full({2, 3}, Array(2.0f)),
              v = tensor::full({2, 3}, Array(3.0f));
  out = Qwen3TTSSpeechTokenizer::sanitize(
      {{layer + "v_proj.weight", v}, {layer + "q_proj.weight", q}, {layer + "k_proj.weight", k}});
  EXPECT_TRUE(tensor::array_equal(out.at(inProj), tensor::concatenate({q, k, v}, 0)));
  EXPECT_TRUE(Qwen3TTSSpeechTokenizer::sanitize({{layer + "q_proj.weight", q}, {layer + "k_proj.weight", k}}).empty());

  const std::string dec = "decoder.quantizer.rvq_first.vq.layers.0._codebook.";
  out = Qwen3TTSSpeechTokenizer::sanitize({{dec + "embedding_sum", tensor::ones({4, 2})},
                                           {dec + "cluster_usage", tensor::ones({4})},
                                           {dec + "initialized", tensor::ones({1})}});
  const std::string base = "decoder.quantizer.rvq_first.vq.layers.0.codebook.";
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at(base + "initialized").to_vector<float>(), std::vector<float>{0.0f});
  EXPECT_EQ(out.at(base + "embedding_sum").shape(), (tensor::Shape{4, 2}));
  EXPECT_EQ(out.at(base + "cluster_usage").shape(), (tensor::Shape{4}));
  EXPECT_TRUE(Qwen3TTSSpeechTokenizer::sanitize({{dec + "embedding_sum", tensor::ones({4, 2})}}).empty());

  for (auto [half, target] : {std::pair{"acoustic_residual_vector_quantizer.layers.3", "rvq_rest.vq.layers.3"},
                              {"semantic_residual_vector_quantizer.layers.0", "rvq_first.vq.layers.0"},
                              {"rvq_first.layers.0", "rvq_first.vq.layers.0"}}) {
    const std::string p = std::string("encoder.quantizer.") + half + ".codebook.";
    out = Qwen3TTSSpeechTokenizer::sanitize({{p + "embed_sum", tensor::ones({4, 2})},
                                             {p + "cluster_usage", tensor::ones({4})},
                                             {p + "embed", tensor::ones({4, 2})}});
    const std::string b = std::string("encoder_model.quantizer.") + target + ".codebook.";
    ASSERT_EQ(out.size(), 3u) << half;
    EXPECT_EQ(out.count(b + "embedding_sum"), 1u) << half;
    EXPECT_EQ(out.count(b + "cluster_usage"), 1u) << half;
    EXPECT_EQ(out.count(b + "initialized"), 1u) << half;
  }
}

TEST(Qwen3TTSSpeechTokenizerSanitize, HelperRules) {
  EXPECT_EQ(q3::stripTokenizerPrefixes("speech_tokenizer.decoder_model.encoder_model.x.y"), "x.y");
  EXPECT_EQ(q3::stripTokenizerPrefixes("decoder.encoder_model.x"), "decoder.encoder_model.x");
  EXPECT_EQ(q3::prefixBeforeLastOccurrence("a._codebook.b._codebook.c", "._codebook."), "a._codebook.b");
  EXPECT_EQ(q3::prefixBeforeLastOccurrence("abc", "._codebook."), "abc");
  EXPECT_EQ(q3::layerIndexAfterLayers("x.layers.3.codebook"), 3);
  EXPECT_EQ(q3::layerIndexAfterLayers("x.layers.y"), std::nullopt);
  EXPECT_EQ(q3::layerIndexAfterLayers("x.layers"), std::nullopt);
  EXPECT_EQ(q3::encoderQuantizerHalf("rvq_first.input_proj.weight"), "encoder_model.quantizer.rvq_first");
  EXPECT_EQ(q3::encoderQuantizerHalf("other.input_proj.weight"), "encoder_model.quantizer.rvq_rest");
  EXPECT_EQ(q3::encoderCodebookHalf("semantic_residual_vector_quantizer.layers.0"), "encoder_model.quantizer.rvq_first");
  EXPECT_EQ(q3::encoderCodebookHalf("layers.0"), "encoder_model.quantizer.rvq_rest");
  EXPECT_EQ(q3::encoderQuantizerLayerKey("rvq_first.layers.0.codebook.x"), std::nullopt);
  EXPECT_EQ(q3::encoderQuantizerLayerKey("input_proj.weight"), std::nullopt);
}

}  // namespace
}  // namespace corvane
