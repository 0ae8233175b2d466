#pragma once

// Word timestamps of Nemotron Transcribe: the auxiliary CTC head, the alignment tokenizer, and
// the speaker-aware forced aligner that cuts the transcript into speaker streams, matches each
// stream to a diarization channel and searches its CTC path over that channel's active frames.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribePerception.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

class SentencePieceTokenizer;

class NemotronTimestampDecoder : public tensor::nn::Module {
 public:
  explicit NemotronTimestampDecoder(const NemotronTimestampConfiguration& config);
  /// [B, T, width] -> logits [B, T * factor, classes + 1].
  tensor::Array operator()(const tensor::Array& x);

  tensor::nn::Child<tensor::nn::ConvTransposed1d> upsample;
  tensor::nn::Child<NemotronSpeechEncoder> transformer;
  tensor::Array residualScale;
  tensor::nn::List<tensor::nn::Linear> projections;
  int64_t factor;
};

class NemotronCTCTimestamp : public tensor::nn::Module {
 public:
  explicit NemotronCTCTimestamp(std::shared_ptr<NemotronTimestampDecoder> decoder);
  /// Log-softmax over every class, read at `columns`, window by window: (frames * factor) rows
  /// of columns.size() values, row-major.
  std::vector<float> logProbabilities(const tensor::Array& states, const std::vector<int64_t>& columns,
                                      const NemotronTranscribeConfiguration& configuration);
  tensor::nn::Child<NemotronTimestampDecoder> decoder;
};

/// The alignment tokenizer: a tokenizer-library tokenizer or a SentencePiece model. Copies share
/// the payload; SentencePiece encoding caches, so it runs under the shared mutex.
class NemotronAlignmentTokenizer {
 public:
  static NemotronAlignmentTokenizer library(std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer,
                                            std::optional<int64_t> unknownID);
  static NemotronAlignmentTokenizer sentencePiece(std::shared_ptr<SentencePieceTokenizer> tokenizer);

  std::optional<int64_t> tokenID(const std::string& piece) const;
  std::optional<int64_t> unknownTokenID() const;
  std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens) const;
  bool isSentencePiece() const { return sentencePiece_ != nullptr; }

 private:
  std::shared_ptr<const kestro::PretrainedTokenizer> library_;
  std::optional<int64_t> libraryUnknown_;
  std::shared_ptr<SentencePieceTokenizer> sentencePiece_;
  std::shared_ptr<std::mutex> mutex_;
};

/// The word aligner.
struct NemotronWordAlignment {
  struct Word {
    std::string text;
    std::vector<int64_t> ids;
    bool operator==(const Word&) const = default;
  };
  struct Stream {
    std::optional<int64_t> speaker;
    std::vector<Word> words;
    bool operator==(const Stream&) const = default;
  };
  enum class Failure { unsupportedLanguage, unrepresentableText, insufficientFrames, noPath, unmatchedSpeaker };
  /// The thrown form of a Failure.
  struct Error : std::exception {
    explicit Error(Failure f) : failure(f) {}
    const char* what() const noexcept override;
    Failure failure;
  };
  struct Trigram {
    int64_t a, b, c;
    auto operator<=>(const Trigram&) const = default;
  };
  using TrigramIndex = std::map<Trigram, std::vector<int64_t>>;
  /// A record: "text", "start", "end" (seconds) and "speaker" (an integer or null).
  using Record = STTSegment;

  static std::vector<Record> align(const std::string& text, const NemotronAlignmentTokenizer& tokenizer,
                                   NemotronCTCTimestamp& timestamp, const tensor::Array& states,
                                   const tensor::Array& speakerActivity,
                                   const NemotronTranscribeConfiguration& configuration,
                                   const std::optional<std::string>& language, double duration);
  static std::vector<Record> wordTimes(const std::vector<Stream>& streams, const std::vector<float>& logProbabilities,
                                       int64_t columns, const tensor::Array& speakerActivity,
                                       const NemotronTranscribeConfiguration& configuration, int64_t factor,
                                       double duration);
  static std::vector<Stream> streams(const std::string& text, const NemotronAlignmentTokenizer& tokenizer,
                                     int64_t vocabularySize, const std::optional<std::string>& language);
  /// One distinct channel per stream.
  static std::vector<int64_t> assignChannels(const std::vector<float>& logProbabilities, int64_t columns,
                                             const std::vector<Stream>& streams,
                                             const std::vector<std::vector<float>>& activity);
  struct Path {
    std::vector<int64_t> frames;
    std::vector<int64_t> states;
  };
  static Path forcedAlign(const std::vector<float>& logProbabilities, int64_t columns,
                          const std::vector<int64_t>& tokens, const std::vector<float>& activity);
  static std::vector<int64_t> bandStarts(const std::vector<int64_t>& greedy, const std::vector<int64_t>& tokens,
                                         int64_t states, int64_t width);
  static TrigramIndex trigramIndex(const std::vector<int64_t>& values);
};

}  // namespace corvane
