#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/tests/PocketTestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;
using ConditioningKind = VoiceConditioning::Kind;

class PocketTTSVoices : public PocketScratchTest {};

TEST_F(PocketTTSVoices, TheCatalogueAndItsFallbacks) {
  auto model = loadVoice("nested");
  const auto voices = PocketTTSModel::predefinedVoiceFiles(model->modelFolder);
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices.at("bob").parent_path().filename(), "embeddings");
  EXPECT_EQ(voices.at("default").filename(), "default-voice.safetensors");

  // "Bob" takes the embeddings file's speaker latents through the projection.
  const auto bob = model->voiceConditioning("Bob", std::nullopt);
  EXPECT_LT(maxDiff(bob.value, want("bob.conditioning")), 1e-4);
  EXPECT_EQ(model->voiceConditioning(std::nullopt, std::nullopt).value.shape(),
            (tensor::Shape{1, 6, 64}));
  EXPECT_EQ(model->loadPredefinedVoice("ALBA", model->modelFolder)->shape(),
            (tensor::Shape{1, 5, 64}));
  EXPECT_FALSE(model->loadPredefinedVoice("nobody", model->modelFolder));

  // A local voice file by path; a missing one is looked up as a name.
  const auto byPath = model->voiceConditioning(
      (model->modelFolder / "voices/alba.safetensors").string(), std::nullopt);
  EXPECT_EQ(byPath.value.shape(), (tensor::Shape{1, 5, 64}));
  EXPECT_EQ(pocketError([&] { model->voiceConditioning("/no/Such.safetensors", std::nullopt); }),
            "Unknown voice '/no/such.safetensors'. Available voices: alba, bob, default");

  // Without "default" and "alba" the first name; an empty catalogue names "alba".
  fs::create_directories(root_ / "voices");
  fs::copy_file(model->modelFolder / "voices/Bob.safetensors", root_ / "voices/zed.safetensors");
  fs::copy_file(model->modelFolder / "voices/alba.safetensors", root_ / "voices/carl.safetensors");
  model->modelFolder = root_;
  EXPECT_EQ(model->voiceConditioning(std::nullopt, std::nullopt).value.shape(),
            (tensor::Shape{1, 5, 64}));
  model->modelFolder = root_ / "empty";
  EXPECT_EQ(pocketError([&] { model->voiceConditioning(std::nullopt, std::nullopt); }),
            "Unknown voice 'alba'. Available voices: ");
}

TEST_F(PocketTTSVoices, VoiceTensorsAreShapeChecked) {
  auto model = loadVoice("nested");
  struct Case {
    const char* name;
    std::map<std::string, Array> tensors;
    std::string message;
  } cases[] = {
      {"latents of the wrong width",
       {{"speaker_wavs", tensor::zeros({1, 7, 3})}},
       "Speaker latents must have shape [1, 32, T]"},
      {"latents of rank four",
       {{"speaker_wavs", tensor::zeros({1, 1, 32, 3})}},
       "Speaker latents must have shape [1, 32, T]"},
      {"no voice tensor",
       {{"other", tensor::zeros({1})}},
       "Voice file must contain speaker_wavs, emb, or audio_prompt"},
      {"embedding of the wrong width",
       {{"emb", tensor::zeros({1, 3, 5})}},
       "Voice embedding must have shape [1, T, 64]"},
      {"embedding with a batch of two",
       {{"audio_prompt", tensor::zeros({2, 3, 64})}},
       "Voice embedding must have shape [1, T, 64]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "voice.safetensors";
    tensor::save_safetensors(file.string(), c.tensors);
    EXPECT_EQ(pocketError(
                  [&] { model->makeState(model->voiceConditioning(file.string(), std::nullopt)); }),
              c.message);
  }
  // Two-dimensional latents and embeddings gain the batch axis.
  tensor::save_safetensors((root_ / "flat.safetensors").string(),
                           {{"emb", tensor::zeros({3, 64})}});
  const auto state = model->makeState(
      model->voiceConditioning((root_ / "flat.safetensors").string(), std::nullopt));
  EXPECT_EQ(PocketTTSModel::conditionedLength(state), 3);
  EXPECT_EQ(PocketTTSModel::conditionedLength(
                model->makeState({ConditioningKind::embedding, tensor::zeros({1, 0, 64})})),
            0);
}

TEST_F(PocketTTSVoices, AudioPromptsPassTheEncoder) {
  auto model = loadVoice("nested");
  const Array audio = want("prompt.audio");
  const auto c = model->voiceConditioning(std::nullopt, audio);
  ASSERT_EQ(c.kind, ConditioningKind::audio);
  EXPECT_EQ(c.value.shape(2), 2400);  // cut to the 0.1 s maximum
  EXPECT_LT(maxDiff(model->encodeAudioPrompt(c.value), want("prompt.conditioning")), 1e-3);

  const Array mono = audio.reshape({3000});
  EXPECT_EQ(model->voiceConditioning(std::nullopt, mono).value.shape(),
            (tensor::Shape{1, 1, 2400}));
  const Array stereo = tensor::concatenate({audio.reshape({1, 3000}), tensor::zeros({1, 3000})}, 0);
  EXPECT_LT(maxDiff(model->voiceConditioning(std::nullopt, stereo).value,
                    tensor::slice(audio * Array(0.5f), {0, 0, 0}, {1, 1, 2400})),
            1e-6);
  struct Case {
    const char* name;
    Array prompt;
    std::string message;
  } cases[] = {
      {"two channels", tensor::zeros({1, 2, 3000}), "Audio prompt must have shape [1, 1, T]"},
      {"rank four", tensor::zeros({1, 1, 1, 3000}), "Audio prompt must have shape [1, 1, T]"},
      {"too short", tensor::zeros({1199}), "Audio prompt must be at least 0.05 seconds"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(pocketError([&] { model->voiceConditioning(std::nullopt, k.prompt); }), k.message);
  }
  // Prompts are padded to whole frames: exactly one frame stays one, a sample more makes two, and
  // an empty prompt becomes one frame of zeros.
  const std::pair<int, int> padding[] = {{1920, 1}, {1921, 2}, {0, 1}};
  for (const auto& [samples, frames] : padding)
    EXPECT_EQ(model->mimi->encodeToLatent(tensor::zeros({1, 1, samples})).shape(2), frames)
        << samples;
  // A huge maximum keeps the whole prompt instead of overflowing the sample count.
  model->config.audioPromptMaxDuration = 1e300;
  EXPECT_EQ(model->voiceConditioning(std::nullopt, audio).value.shape(2), 3000);
  EXPECT_EQ(pocketError([&] { loadVoice("noeos")->voiceConditioning("alba", audio); }),
            "This checkpoint omits the speaker encoder; use a bundled voice embedding");
}

TEST_F(PocketTTSVoices, HubVoiceURLs) {
  auto model = loadVoice("nested");
  kestro::testing::LoopbackServer server;
  FakeHub hub(server);
  std::ifstream in(model->modelFolder / "voices/alba.safetensors", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  hub.addFile("voices/alba.safetensors", bytes.str());
  kestro::testing::Reply reply;
  reply.headers = {{"X-Repo-Commit", kCommit}, {"ETag", "\"v2\""}};
  reply.body = bytes.str();
  server.on("GET", "/acme/voice/resolve/v2/voices/alba.safetensors", reply);
  model->voiceHub.endpoint = server.url();
  model->voiceHub.cacheDirectory = root_ / "hub";

  for (const char* url :
       {"hf://acme/voice/voices/alba.safetensors", "hf://acme/voice/voices/alba.safetensors@v2"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(model->voiceConditioning(url, std::nullopt).value.shape(), (tensor::Shape{1, 5, 64}));
  }
  EXPECT_EQ(hub.count("/resolve/v2/"), 1);
  const std::pair<std::string, std::string> refused[] = {
      {"hf://acme/voice", "Invalid Hugging Face voice URL: hf://acme/voice"},
      {"hf://acme/voice/voice.wav", "Voice URL must reference a safetensors file"},
  };
  for (const auto& [url, message] : refused)
    EXPECT_EQ(pocketError([&] { model->resolveVoiceURL(url); }), message) << url;
  const auto before = server.requests().size();
  for (const char* unsafe :
       {"hf://acme/voice/../x.safetensors", "hf://acme/voice/x.safetensors@../main"}) {
    try {
      model->resolveVoiceURL(unsafe);
      ADD_FAILURE() << unsafe;
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("Invalid file path") != std::string::npos ||
                  what.find("Invalid revision") != std::string::npos)
          << what;
    }
  }
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace corvane
