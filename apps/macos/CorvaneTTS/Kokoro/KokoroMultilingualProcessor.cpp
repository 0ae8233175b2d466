#include "CorvaneTTS/Kokoro/KokoroMultilingualProcessor.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneG2P/T5.h"
#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "CorvaneTTS/TextProcessing/MisakiTextProcessor.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"

namespace corvane {

namespace fs = std::filesystem;

LexiconError LexiconError::unsupportedLanguage(const std::string& code) {
  return {Kind::unsupportedLanguage, code,
          "Unsupported language: " + code +
              ". Available: es, fr, it, pt, de, ru, ar, cs, fa, nl, sv, sw, ja, hi, cmn"};
}

LexiconError LexiconError::lexiconNotFound(const std::string& file) {
  return {Kind::lexiconNotFound, file,
          "Lexicon file not found: " + file + ". Call prepare(for:) before processing text."};
}

LexiconError LexiconError::lexiconNotDownloaded(const std::string& repository) {
  return {
      Kind::lexiconNotDownloaded, repository,
      "Lexicons not downloaded. Call prepare(for:) before processing text. Repo: " + repository};
}

LexiconError LexiconError::neuralModelNotDownloaded(const std::string& repository) {
  return {Kind::neuralModelNotDownloaded, repository,
          "Neural G2P model not downloaded. Call prepare(for:) before processing text. Repo: " +
              repository};
}

LexiconError LexiconError::invalidRepo(const std::string& repository) {
  return {Kind::invalidRepo, repository, "Invalid HuggingFace repo: " + repository};
}

namespace {

constexpr int kNeuralMaxLength = 50;

fs::path cacheFolder(const std::string& repository, const HubCache& cache) {
  std::string name = repository;
  for (char& c : name)
    if (c == '/') c = '_';
  return cache.directory / "corvane" / name;
}

// A folder is a usable model only with its configuration and a checkpoint: a download cut off
// before "config.json" must be fetched again, not skipped forever.
bool holdsNeuralModel(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / "config.json", ec)) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it)
    if (entry.path().extension() == ".safetensors") return true;
  return false;
}

// Checked and created before the transfer, so a bad id fails without a request.
RepoID preparedDownload(const std::string& repository, const fs::path& folder) {
  const auto repo = RepoID::parse(repository);
  if (!repo) throw LexiconError::invalidRepo(repository);
  fs::create_directories(folder);
  return *repo;
}

// The blocking snapshot download as a task on the shared queue.
kestro::TaskHandle<void> download(RepoID repo, fs::path folder, std::vector<std::string> patterns,
                                  HubCache cache) {
  return kestro::runTask(kestro::ConcurrentQueue::global(), [=] {
    kestro::HubClient client(
        {cache.endpoint, PocketTTSModel::hubToken(), cache.directory, nullptr});
    client.downloadSnapshot(repo.text(), "main", folder, patterns, std::nullopt, 8);
  });
}

std::string readLexiconFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad())
    throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
  std::string text = std::move(bytes).str();
  if (!utf8::isValid(text))
    throw std::runtime_error("Lexicon file is not UTF-8 text: " + file.string());
  return text;
}

}  // namespace

KokoroMultilingualProcessor::KokoroMultilingualProcessor(std::string lexiconRepo,
                                                         std::string neuralG2PRepo, HubCache cache)
    : cache(std::move(cache)),
      lexiconRepo(std::move(lexiconRepo)),
      neuralG2PRepo(std::move(neuralG2PRepo)),
      englishProcessor_(std::make_shared<MisakiTextProcessor>(this->cache)) {}

KokoroMultilingualProcessor::~KokoroMultilingualProcessor() = default;

const std::map<char, std::string>& KokoroMultilingualProcessor::voiceLanguageMap() {
  static const std::map<char, std::string> table = {{'a', "en-us"}, {'b', "en-gb"}, {'e', "es"},
                                                    {'f', "fr"},    {'h', "hi"},    {'i', "it"},
                                                    {'j', "ja"},    {'p', "pt"},    {'z', "cmn"}};
  return table;
}

const std::map<std::string, std::string>& KokoroMultilingualProcessor::neuralLanguageCodes() {
  static const std::map<std::string, std::string> table = {
      {"ja", "jpn"}, {"hi", "hin"}, {"cmn", "zho-s"}, {"zh", "zho-s"}};
  return table;
}

const std::map<std::string, std::string>& KokoroMultilingualProcessor::lexiconFiles() {
  static const std::map<std::string, std::string> table = {
      {"es", "es_lexicon.tsv"}, {"fr", "fr_lexicon.tsv"},    {"it", "it_lexicon.tsv"},
      {"pt", "pt_lexicon.tsv"}, {"pt-br", "pt_lexicon.tsv"}, {"de", "de_lexicon.tsv"},
      {"ru", "ru_lexicon.tsv"}, {"ar", "ar_lexicon.tsv"},    {"cs", "cs_lexicon.tsv"},
      {"fa", "fa_lexicon.tsv"}, {"nl", "nl_lexicon.tsv"},    {"sv", "sv_lexicon.tsv"},
      {"sw", "sw_lexicon.tsv"}};
  return table;
}

bool KokoroMultilingualProcessor::isCharacterLevel(const std::string& code) {
  return code == "ja" || code == "cmn" || code == "zh";
}

std::optional<std::string> KokoroMultilingualProcessor::languageForVoice(const std::string& voice) {
  if (voice.empty()) return std::nullopt;
  const auto& table = voiceLanguageMap();
  const auto it = table.find(voice.front());
  if (it == table.end()) return std::nullopt;
  return it->second;
}

KokoroMultilingualProcessor::Engine KokoroMultilingualProcessor::engineFor(
    const std::string& lowerCode) {
  if (lowerCode.rfind("en", 0) == 0) return Engine::english;
  if (neuralLanguageCodes().count(lowerCode)) return Engine::neural;
  return Engine::lexicon;
}

fs::path KokoroMultilingualProcessor::lexiconFolder() const {
  return cacheFolder(lexiconRepo, cache);
}

fs::path KokoroMultilingualProcessor::neuralModelFolder() const {
  return cacheFolder(neuralG2PRepo, cache);
}

std::optional<fs::path> KokoroMultilingualProcessor::lexiconDirectory() const {
  std::lock_guard guard(lock_);
  return lexiconDirectory_;
}

kestro::Async<void> KokoroMultilingualProcessor::prepareFor(std::string language) {
  const std::string code = kestro::lowercased(language);
  const Engine engine = engineFor(code);
  if (engine == Engine::english) {
    kestro::Async<void> english = englishProcessor_->prepare();
    co_await std::move(english);
    co_return;
  }
  if (engine == Engine::neural) {
    const fs::path folder = neuralModelFolder();
    if (holdsNeuralModel(folder)) co_return;
    const RepoID repo = preparedDownload(neuralG2PRepo, folder);
    const kestro::TaskHandle<void> task =
        download(repo, folder, {"*.safetensors", "*.json"}, cache);
    co_await task;
    co_return;
  }
  const auto file = lexiconFiles().find(code);
  if (file == lexiconFiles().end()) co_return;
  const fs::path folder = lexiconFolder();
  std::error_code ec;
  if (!fs::exists(folder / file->second, ec)) {
    const RepoID repo = preparedDownload(lexiconRepo, folder);
    const kestro::TaskHandle<void> task = download(repo, folder, {file->second}, cache);
    co_await task;
  }
  {
    std::lock_guard guard(lock_);
    lexiconDirectory_ = folder;
  }
  (void)loadLexicon(code);
}

std::shared_ptr<const KokoroLexicon> KokoroMultilingualProcessor::loadLexicon(
    const std::string& code) {
  std::optional<fs::path> directory;
  {
    std::lock_guard guard(lock_);
    if (const auto it = lexiconCache_.find(code); it != lexiconCache_.end()) return it->second;
    directory = lexiconDirectory_;
  }
  const auto file = lexiconFiles().find(code);
  if (file == lexiconFiles().end()) throw LexiconError::unsupportedLanguage(code);
  // Without a prepareFor() in this run, a file fetched by an earlier run is still found.
  const fs::path path = directory.value_or(lexiconFolder()) / file->second;
  std::error_code ec;
  if (!fs::exists(path, ec)) throw LexiconError::lexiconNotFound(file->second);
  auto lexicon = std::make_shared<const KokoroLexicon>(parseKokoroLexicon(readLexiconFile(path)));
  std::lock_guard guard(lock_);
  lexiconCache_[code] = lexicon;
  return lexicon;
}

std::shared_ptr<const G2P> KokoroMultilingualProcessor::loadNeuralG2P() {
  {
    std::lock_guard guard(lock_);
    if (neuralG2P_) return neuralG2P_;
  }
  const fs::path folder = neuralModelFolder();
  std::error_code ec;
  if (!fs::exists(folder, ec)) throw LexiconError::neuralModelNotDownloaded(neuralG2PRepo);
  auto model = std::make_shared<const G2P>(folder, kNeuralMaxLength);
  std::lock_guard guard(lock_);
  neuralG2P_ = model;
  return model;
}

std::string KokoroMultilingualProcessor::processWithNeuralG2P(const std::string& text,
                                                              const std::string& code,
                                                              const std::string& tag) {
  const auto model = loadNeuralG2P();
  std::string out;
  for (const std::string& token : splitForNeuralG2P(text, isCharacterLevel(code))) {
    const std::string piece =
        hasSpokenCharacter(token) ? model->convert(token, tag) : keptPunctuation(token);
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string KokoroMultilingualProcessor::process(const std::string& text,
                                                 const std::optional<std::string>& language) {
  const std::string code = kestro::lowercased(language.value_or("en-us"));
  switch (engineFor(code)) {
    case Engine::english:
      return englishProcessor_->process(text, language);
    case Engine::neural:
      return processWithNeuralG2P(text, code, neuralLanguageCodes().at(code));
    case Engine::lexicon:
      break;
  }
  return processWithLexicon(text, *loadLexicon(code));
}

}  // namespace corvane
