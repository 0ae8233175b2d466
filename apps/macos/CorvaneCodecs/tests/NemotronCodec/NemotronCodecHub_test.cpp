#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"
#include "CorvaneCodecs/tests/MossNemotronTestSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using Kind = NemotronVoiceChatCodecError::Kind;
using Hub = NemotronCodecHub;
namespace fs = std::filesystem;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A safetensors file from a header object and a data section.
std::string shardBytes(const nlohmann::json& header, const std::string& data) {
  std::string h = header.dump();
  h.append((8 - h.size() % 8) % 8, ' ');
  return le64(h.size()) + h + data;
}

// ---- header table

TEST(NemotronCodecTensors, HeaderRules) {
  using nlohmann::json;
  auto entry = [](const char* dtype, json shape, json offsets) {
    return json{{"dtype", dtype}, {"shape", shape}, {"data_offsets", offsets}};
  };
  const std::string bad = "Invalid Nemotron VoiceChat codec artifact: invalid codec tensor header: ";
  struct Row {
    const char* name;
    json header;
    int64_t shardSize;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows{
      {"skips what is not the codec's", {{"__metadata__", "x"}, {"llm.w", 3}, {"tts_model.encoder.x", json::array()}}, 1100, ""},
      {"scalar", {{"prvq.v", entry("F32", json::array(), {100, 104})}}, 1200, ""},
      {"end at the shard's end", {{"encoder.a", entry("U8", {4}, {0, 4})}}, 1012, ""},
      {"end one byte further", {{"encoder.a", entry("U8", {5}, {0, 5})}}, 1012, bad + "encoder.a"},
      {"not an object", {{"encoder.a", 3}}, 2000, bad + "encoder.a"},
      {"empty object", {{"encoder.a", json::object()}}, 2000, bad + "encoder.a"},
      {"dtype not text", {{"encoder.a", {{"dtype", 4}, {"shape", {1}}, {"data_offsets", {0, 4}}}}}, 2000, bad + "encoder.a"},
      {"unsigned 16", {{"audio_codec.decoder.a", entry("U16", {1}, {0, 2})}}, 2000, bad + "audio_codec.decoder.a"},
      {"fp8", {{"encoder.a", entry("F8_E4M3", {1}, {0, 1})}}, 2000, bad + "encoder.a"},
      {"shape of text", {{"encoder.a", entry("F32", {"1"}, {0, 4})}}, 2000, bad + "encoder.a"},
      {"offsets reversed", {{"encoder.a", entry("U8", {4}, {8, 4})}}, 2000, bad + "encoder.a"},
      {"three offsets", {{"encoder.a", entry("U8", {4}, {0, 4, 8})}}, 2000, bad + "encoder.a"},
      {"negative begin", {{"encoder.a", entry("U8", {4}, {-4, 0})}}, 2000, bad + "encoder.a"},
      {"zero dimension", {{"encoder.a", entry("U8", {0}, {0, 0})}}, 2000, "Invalid Nemotron VoiceChat codec artifact: invalid codec tensor shape"},
      {"overflowing shape", {{"encoder.a", entry("F64", {1LL << 31, 1LL << 31, 4}, {0, 8})}}, 2000, "Invalid Nemotron VoiceChat codec artifact: invalid codec tensor shape"},
      {"count mismatch", {{"encoder.a", entry("F32", {2}, {0, 4})}}, 2000, "Invalid Nemotron VoiceChat codec artifact: codec tensor byte count does not match shape"},
      {"adjacent", {{"encoder.a", entry("U8", {8}, {0, 8})}, {"encoder.b", entry("U8", {8}, {8, 16})}}, 2000, ""},
      {"overlapping", {{"encoder.b", entry("U8", {8}, {7, 15})}, {"encoder.a", entry("U8", {8}, {0, 8})}}, 2000, "Invalid Nemotron VoiceChat codec artifact: overlapping codec tensor offsets"},
  };
  for (const auto& row : rows) {
    const auto message = messageOf([&] { Hub::codecTensors(row.header.dump(), "u", 1008, row.shardSize); });
    EXPECT_EQ(message, row.error.empty() ? "none" : row.error) << row.name;
  }
  EXPECT_EQ(messageOf([] { Hub::codecTensors("[1]", "u", 16, 100); }),
            "Invalid Nemotron VoiceChat codec artifact: invalid safetensors header");
  EXPECT_THROW(Hub::codecTensors("{", "u", 16, 100), nlohmann::json::parse_error);

  const json example = {{"tts_model.audio_codec.encoder.layers.1.dwconv.weight", entry("BF16", {384, 7, 1}, {0, 5376})},
                        {"tts_model.encoder.x", entry("BF16", {1}, {0, 2})}};
  const auto table = Hub::codecTensors(example.dump(), "https://h/x", 1008, 100000);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "tts_model.audio_codec.encoder.layers.1.dwconv.weight");
  EXPECT_EQ(table[0].start, 1008);
  EXPECT_EQ(table[0].end, 6384);
  EXPECT_EQ(table[0].shape, (std::vector<int64_t>{384, 7, 1}));
  EXPECT_EQ(table[0].url, "https://h/x");
  const json ordered = {{"prvq.b", entry("U8", {2}, {10, 12})}, {"audio_codec.prvq.a", entry("U8", {2}, {0, 2})}};
  const auto sorted = Hub::codecTensors(ordered.dump(), "u", 8, 100);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].name, "audio_codec.prvq.a");
}

// ---- ranged reads

TEST(NemotronRangeValidator, AcceptsOnlyTheRequestedRange) {
  struct Row {
    int status;
    std::optional<std::string> contentRange;
    int64_t start, end;
    bool accepted;
  };
  const std::vector<Row> rows{{206, "bytes 0-7/123456", 0, 8, true},   {206, "bytes 0-7/*", 0, 8, true},
                              {206, "bytes 8-1023/5000", 8, 1000, false}, {200, "bytes 0-7/8", 0, 8, false},
                              {206, std::nullopt, 0, 8, false},          {206, "bytes 0-70/100", 0, 8, false}};
  for (const auto& row : rows) {
    kestro::HttpResponse response;
    response.status = row.status;
    if (row.contentRange) response.headers.emplace_back("content-range", *row.contentRange);
    EXPECT_EQ(NemotronCodecRangeValidator(row.start, row.end).accepts(response), row.accepted)
        << row.status << " " << row.contentRange.value_or("-");
  }
}

// Serves `bytes`. The test server cuts the requested range out of a reply's body itself and adds
// its own "Content-Range" after any the reply names, so misbehaviour is scripted around that.
enum class Misbehaviour { none, wholeFile, wrongRange, shortBody };

kestro::testing::Reply rangeReply(const kestro::testing::RecordedRequest& request, const std::string& bytes,
                                  Misbehaviour mode) {
  const auto range = request.header("Range");
  if (!range) return {200, {}, bytes};
  if (mode == Misbehaviour::wholeFile) return {200, {}, bytes};
  std::smatch m;
  const std::string text = *range;
  if (!std::regex_match(text, m, std::regex("bytes=(\\d+)-(\\d+)"))) return {400};
  const size_t a = std::stoull(m[1]), b = std::stoull(m[2]);
  if (mode == Misbehaviour::wrongRange) {
    return {206, {{"Content-Range", "bytes " + std::to_string(a + 1) + "-" + std::to_string(b) + "/*"}}, bytes};
  }
  if (mode == Misbehaviour::shortBody) {
    return {206, {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(bytes.size())}},
            bytes.substr(0, b)};
  }
  return {206, {}, bytes};
}

TEST(NemotronFetchRange, HeadersAndRefusals) {
  kestro::testing::LoopbackServer server;
  const std::string bytes = "0123456789abcdefghij";
  Misbehaviour mode = Misbehaviour::none;
  std::mutex m;
  server.on("GET", "/f", [&](const kestro::testing::RecordedRequest& r) {
    std::lock_guard lock(m);
    return rangeReply(r, bytes, mode);
  });
  EXPECT_EQ(Hub::fetchRange(server.url("/f"), 0, 8, std::nullopt), "01234567");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-7");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_EQ(Hub::fetchRange(server.url("/f"), 8, 12, std::string("hf_secret")), "89ab");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer hf_secret");
  EXPECT_EQ(Hub::fetchRange(server.url("/f"), 8, 12, std::string()), "89ab");
  EXPECT_EQ(server.requests().back().header("Authorization").value_or("-").substr(0, 6), "Bearer");
  const std::string refused = "The Hub did not return the requested codec tensor byte range.";
  for (Misbehaviour bad : {Misbehaviour::wholeFile, Misbehaviour::wrongRange, Misbehaviour::shortBody}) {
    {
      std::lock_guard lock(m);
      mode = bad;
    }
    EXPECT_EQ(messageOf([&] { Hub::fetchRange(server.url("/f"), 0, 8, std::nullopt); }), refused);
  }
}

TEST(NemotronFetchRange, WholeFileAnswerIsCutOffAtItsHead) {
  kestro::testing::LoopbackServer server;
  // A body that arrives slowly: reading it would take far longer than the test.
  auto stream = server.stream("GET", "/big", 200, {{"Content-Length", "100000000"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf([&] { Hub::fetchRange(server.url("/big"), 0, 8, std::nullopt); }),
            "The Hub did not return the requested codec tensor byte range.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  stream->drop();
}

TEST(NemotronFetchRange, CallerCancellationPassesOn) {
  kestro::testing::LoopbackServer server;
  auto stream = server.stream("GET", "/slow", 206, {{"Content-Range", "bytes 0-7/8"}});
  auto task = kestro::runTask(kestro::ConcurrentQueue::global(),
                              [&] { return Hub::fetchRange(server.url("/slow"), 0, 8, std::nullopt); });
  ASSERT_TRUE(stream->waitUntilOpened(std::chrono::seconds(10)));
  task.cancel();
  try {
    task.value();
    ADD_FAILURE() << "no error";
  } catch (const kestro::HttpError& e) {
    EXPECT_EQ(e.code(), kestro::kHttpCancelled);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  stream->drop();
}

// ---- the fetch against a fake hub

struct FakeHub {
  explicit FakeHub(std::map<std::string, std::string> files) : files(std::move(files)) {
    server.on("GET", "/api/models/owner/voice/revision/main", [this](const auto&) { return info(); });
    server.on("GET", "/api/models/owner/voice/revision/" + kCommit, [this](const auto&) { return info(); });
    for (const auto& [path, bytes] : this->files) {
      server.on("GET", "/owner/voice/resolve/" + kCommit + "/" + path, [this, path = path](const auto& r) {
        std::lock_guard lock(mutex);
        if (onRange && r.header("Range")) onRange(path, r);
        return rangeReply(r, this->files.at(path), misbehaviour);
      });
    }
  }

  kestro::testing::Reply info() {
    std::lock_guard lock(mutex);
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [path, bytes] : files) {
      nlohmann::json e = {{"rfilename", path}};
      if (withSizes) e["size"] = bytes.size();
      siblings.push_back(e);
    }
    for (const auto& extra : extraListing) siblings.push_back({{"rfilename", extra}, {"size", 10}});
    nlohmann::json body = {{"siblings", siblings}};
    if (sha) body["sha"] = *sha;
    return {200, {{"Content-Type", "application/json"}}, body.dump()};
  }

  std::vector<std::string> rangePaths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) if (r.header("Range")) out.push_back(r.path);
    return out;
  }

  std::map<std::string, std::string> files;
  std::optional<std::string> sha = kCommit;
  bool withSizes = true;
  std::vector<std::string> extraListing;
  Misbehaviour misbehaviour = Misbehaviour::none;
  std::function<void(const std::string&, const kestro::testing::RecordedRequest&)> onRange;
  std::mutex mutex;
  kestro::testing::LoopbackServer server;
};

struct FetchSetup {
  explicit FetchSetup(FakeHub& hub) {
    cache.directory = scratch.path / "hub";
    cache.endpoint = hub.server.url();
    kestro::HubClient::Options options;
    options.endpoint = hub.server.url();
    options.cacheDirectory = cache.directory;
    options.token = std::string("hf_test_token");
    client = std::make_unique<kestro::HubClient>(options);
  }
  fs::path repoFolder() const { return cache.directory / "corvane-codecs" / "nemotron-voicechat" / "owner--voice"; }
  fs::path prepare(std::optional<std::string> revision = std::nullopt) {
    return Hub::prepareCodecDirectory(*RepoID::parse("owner/voice"), revision, *client, cache);
  }
  // Entries of the repository folder besides "resolved-revision.txt".
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repoFolder(), ec)) {
      if (e.path().filename() != "resolved-revision.txt") out.push_back(e.path().filename().string());
    }
    return out;
  }

  ScratchFolder scratch;
  HubCache cache;
  std::unique_ptr<kestro::HubClient> client;
};

std::map<std::string, std::string> nestedFiles() {
  const fs::path nested = mossNemotronFixtures() / "nemotron_nested";
  return {{"config.json", readBytes(nested / "config.json")},
          {"model.safetensors", readBytes(nested / "model.safetensors")}};
}

std::map<std::string, std::string> shardedFiles() {
  const fs::path dir = mossNemotronFixtures() / "nemotron_sharded";
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = readBytes(e.path());
  return files;
}

TEST(NemotronFetch, FirstFetchWritesTheCodecFolderAndLaterOnesAskNothing) {
  FakeHub hub(nestedFiles());
  FetchSetup setup(hub);
  const fs::path folder = setup.prepare();
  EXPECT_EQ(folder, setup.repoFolder() / kCommit);
  EXPECT_EQ(readBytes(setup.repoFolder() / "resolved-revision.txt"), kCommit);
  EXPECT_EQ(readBytes(folder / "config.json"), hub.files.at("config.json"));
  EXPECT_EQ(setup.leftovers(), std::vector<std::string>{kCommit});
  for (const auto& r : hub.server.requests()) {
    if (r.header("Range")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer hf_test_token");
    }
  }

  // The written file holds the source's codec tensors, names, dtypes and bytes unchanged.
  const std::string written = readBytes(folder / "model.safetensors");
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | static_cast<unsigned char>(written[i]);
  EXPECT_EQ(h % 8, 0u);
  const auto source = tensor::load_safetensors((mossNemotronFixtures() / "nemotron_nested" / "model.safetensors").string()).arrays;
  const auto copy = tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  size_t codec = 0;
  for (const auto& [k, v] : source) {
    if (!isCodecTensorKey(normalizeCodecKey(k))) {
      EXPECT_FALSE(copy.count(k)) << k;
      continue;
    }
    ++codec;
    ASSERT_TRUE(copy.count(k)) << k;
    EXPECT_EQ(copy.at(k).dtype(), v.dtype());
    EXPECT_EQ(copy.at(k).shape(), v.shape());
    EXPECT_EQ(std::memcmp(copy.at(k).raw_data(), v.raw_data(), v.nbytes()), 0) << k;
  }
  EXPECT_EQ(copy.size(), codec);
  // Two header reads, then one per codec tensor.
  EXPECT_EQ(hub.rangePaths().size(), 2 + codec);

  // And it loads as a codec that matches the reference.
  auto model = NemotronVoiceChatCodec::fromModelDirectory(folder);
  EXPECT_EQ(tensor::astype(model->encode(nemotronExpected("audio")), tensor::Dtype::Int32).to_vector<int32_t>(),
            nemotronExpected("codes").to_vector<int32_t>());

  const size_t before = hub.server.requests().size();
  EXPECT_EQ(setup.prepare(), folder);
  std::string upper = kCommit;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  fs::rename(folder, setup.repoFolder() / upper);
  EXPECT_EQ(setup.prepare(upper), setup.repoFolder() / upper);
  EXPECT_EQ(hub.server.requests().size(), before);
  EXPECT_EQ(readBytes(setup.repoFolder() / "resolved-revision.txt"), kCommit);
  fs::rename(setup.repoFolder() / upper, folder);
  // "main" always asks; the complete folder is returned as it is.
  EXPECT_EQ(setup.prepare(std::string("main")), folder);
  EXPECT_EQ(hub.server.requests().size(), before + 1);
}

TEST(NemotronFetch, IndexedShardsReadOnlyTheCodecShards) {
  FakeHub hub(shardedFiles());
  hub.extraListing = {"sub/model.safetensors.index.json"};
  FetchSetup setup(hub);
  const fs::path folder = setup.prepare(kCommit);
  EXPECT_FALSE(fs::exists(setup.repoFolder() / "resolved-revision.txt"));
  EXPECT_FALSE(fs::exists(folder / "model.safetensors.index.json"));
  for (const auto& p : hub.rangePaths()) EXPECT_EQ(p.find("model-00003"), std::string::npos) << p;
  auto model = NemotronVoiceChatCodec::fromModelDirectory(folder);
  EXPECT_EQ(tensor::astype(model->encode(nemotronExpected("audio")), tensor::Dtype::Int32).to_vector<int32_t>(),
            nemotronExpected("codes").to_vector<int32_t>());
}

TEST(NemotronFetch, LayoutOfTheWrittenFile) {
  using nlohmann::json;
  const json header = {{"audio_codec.encoder.b", {{"dtype", "U8"}, {"shape", {4}}, {"data_offsets", {6, 10}}}},
                       {"audio_codec.encoder.a", {{"dtype", "F16"}, {"shape", {3}}, {"data_offsets", {0, 6}}}},
                       {"__metadata__", {{"format", "pt"}}}};
  FakeHub hub({{"config.json", R"({"base_channels": 8})"}, {"model.safetensors", shardBytes(header, "aaaaaabbbb")}});
  FetchSetup setup(hub);
  const std::string written = readBytes(setup.prepare() / "model.safetensors");
  uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | static_cast<unsigned char>(written[i]);
  EXPECT_EQ(h % 8, 0u);
  ASSERT_EQ(written.size(), 8 + h + 10);
  EXPECT_EQ(written.substr(8 + h), "aaaaaabbbb");
  const auto parsed = json::parse(written.substr(8, h));
  EXPECT_EQ(parsed["audio_codec.encoder.a"]["data_offsets"], json({0, 6}));
  EXPECT_EQ(parsed["audio_codec.encoder.b"]["data_offsets"], json({6, 10}));
  EXPECT_FALSE(parsed.contains("__metadata__"));
  EXPECT_EQ(written.substr(8, h).find(' '), written.substr(8, h).find_last_not_of(' ') + 1);
}

TEST(NemotronFetch, IncompleteFoldersAreRebuiltWithoutFollowingLinks) {
  FakeHub hub(nestedFiles());
  FetchSetup setup(hub);
  const fs::path prepared = setup.repoFolder() / kCommit;
  fs::create_directories(prepared);
  writeBytes(prepared / "model.safetensors", "12345678");
  writeBytes(prepared / "config.json", "{}");
  writeBytes(setup.repoFolder() / "resolved-revision.txt", kCommit);
  EXPECT_FALSE(Hub::isCompleteDirectory(prepared));
  EXPECT_TRUE(Hub::isCompleteDirectory(setup.prepare()));
  // A link where the folder should be is replaced; what it points at stays.
  const fs::path elsewhere = setup.scratch.path / "elsewhere";
  fs::create_directories(elsewhere);
  writeBytes(elsewhere / "keep.txt", "keep");
  fs::remove_all(prepared);
  fs::create_directory_symlink(elsewhere, prepared);
  writeBytes(setup.repoFolder() / "resolved-revision.txt", "not a commit");
  EXPECT_TRUE(Hub::isCompleteDirectory(setup.prepare()));
  EXPECT_FALSE(fs::is_symlink(prepared));
  EXPECT_EQ(readBytes(elsewhere / "keep.txt"), "keep");
}

TEST(NemotronFetch, FailuresLeaveNoFolderBehind) {
  using nlohmann::json;
  const auto nested = nestedFiles();
  const auto sharded = shardedFiles();
  auto with = [](std::map<std::string, std::string> files, const std::string& path, const std::string& bytes) {
    files[path] = bytes;
    return files;
  };
  auto without = [](std::map<std::string, std::string> files, const std::string& path) {
    files.erase(path);
    return files;
  };
  const std::string config = nested.at("config.json");
  const json tensor = {{"dtype", "U8"}, {"shape", {4}}, {"data_offsets", {0, 4}}};
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;
    std::function<void(FakeHub&)> tweak;
    std::string error;
  };
  const std::string art = "Invalid Nemotron VoiceChat codec artifact: ", wts = "Invalid Nemotron VoiceChat codec weights: ";
  const std::vector<Row> rows{
      {"no commit", nested, [](FakeHub& h) { h.sha.reset(); }, art + "Hub did not supply a pinned file listing"},
      {"short commit", nested, [](FakeHub& h) { h.sha = "abc"; }, art + "Hub did not supply a pinned file listing"},
      {"no sizes", nested, [](FakeHub& h) { h.withSizes = false; }, art + "codec shard absent from file listing"},
      {"bad config", with(nested, "config.json", "{}"), {}, art + "missing codec configuration"},
      {"no weight map", with(sharded, "model.safetensors.index.json", R"({"metadata": {}})"), {}, art + "missing weight map"},
      {"weight map of numbers", with(sharded, "model.safetensors.index.json", R"({"weight_map": {"encoder.a": 1}})"), {}, art + "missing weight map"},
      {"index without codec", with(sharded, "model.safetensors.index.json", R"({"weight_map": {"llm.a": "x.safetensors"}})"), {}, wts + "no codec shards"},
      {"index naming an unsafe shard", with(sharded, "model.safetensors.index.json", R"({"weight_map": {"encoder.a": "../x.safetensors"}})"), {}, art + "unsafe weight path"},
      {"index naming an unlisted shard", with(sharded, "model.safetensors.index.json", R"({"weight_map": {"encoder.a": "gone.safetensors"}})"), {}, art + "codec shard absent from file listing"},
      {"no shards listed", without(nested, "model.safetensors"), {}, wts + "no codec shards"},
      {"header size 0", with(nested, "model.safetensors", le64(0) + std::string(64, ' ')), {}, art + "invalid safetensors header size"},
      {"header size above 64 MiB", with(nested, "model.safetensors", le64(67108865) + std::string(64, ' ')), {}, art + "invalid safetensors header size"},
      {"header reaching the end", with(nested, "model.safetensors", le64(56) + std::string(56, ' ')), {}, art + "invalid safetensors header size"},
      {"no codec tensor", with(nested, "model.safetensors", shardBytes({{"llm.a", tensor}}, "abcd")), {}, wts + "missing or duplicate codec tensors"},
      {"same tensor in two shards", with(with(nested, "model.safetensors", shardBytes({{"encoder.a", tensor}}, "abcd")), "b.safetensors", shardBytes({{"encoder.a", tensor}}, "abcd")), {}, wts + "missing or duplicate codec tensors"},
      {"bad tensor entry", with(nested, "model.safetensors", shardBytes({{"encoder.a", {{"dtype", "U16"}}}}, "abcd")), {}, art + "invalid codec tensor header: encoder.a"},
      {"whole file for a range", nested, [](FakeHub& h) { h.misbehaviour = Misbehaviour::wholeFile; }, "The Hub did not return the requested codec tensor byte range."},
      {"wrong content range", nested, [](FakeHub& h) { h.misbehaviour = Misbehaviour::wrongRange; }, "The Hub did not return the requested codec tensor byte range."},
      {"short body", nested, [](FakeHub& h) { h.misbehaviour = Misbehaviour::shortBody; }, "The Hub did not return the requested codec tensor byte range."},
      {"short body after the headers", nested,
       [](FakeHub& h) {
         auto count = std::make_shared<int>(0);
         h.onRange = [&h, count](const std::string&, const auto&) {
           if (++*count == 3) h.misbehaviour = Misbehaviour::shortBody;
         };
       },
       "The Hub did not return the requested codec tensor byte range."},
  };
  for (const auto& row : rows) {
    FakeHub hub(row.files);
    if (row.tweak) row.tweak(hub);
    FetchSetup setup(hub);
    EXPECT_EQ(messageOf([&] { setup.prepare(); }), row.error) << row.name;
    EXPECT_TRUE(setup.leftovers().empty()) << row.name;
    EXPECT_FALSE(fs::exists(setup.repoFolder() / "resolved-revision.txt")) << row.name;
  }
}

TEST(NemotronFetch, CancelledFetchRemovesItsWorkingFolder) {
  FakeHub hub(nestedFiles());
  FetchSetup setup(hub);
  kestro::Promise<std::shared_ptr<kestro::TaskContext>> context;
  auto started = std::make_shared<std::atomic<int>>(0);
  hub.onRange = [&, started](const std::string&, const auto&) {
    // The first tensor read (after the two header reads) cancels the fetch.
    if (++*started == 3) context.future().get()->cancel();
  };
  auto task = kestro::runTask(kestro::ConcurrentQueue::global(), [&] {
    context.setValue(kestro::currentTask());
    return setup.prepare();
  });
  bool cancelled = false;
  try {
    task.value();
  } catch (const kestro::CancellationError&) {
    cancelled = true;
  } catch (const kestro::HttpError& e) {
    cancelled = e.code() == kestro::kHttpCancelled;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(setup.leftovers().empty());
}

}  // namespace
}  // namespace corvane
