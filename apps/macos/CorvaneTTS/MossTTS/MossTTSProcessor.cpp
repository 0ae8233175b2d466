#include "CorvaneTTS/MossTTS/MossTTSProcessor.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/MossTTS/MossSampling.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace t = tensor;
using tensor::Array;
using tensor::Dtype;

namespace {

std::optional<nlohmann::json> mossProcessorReadJSON(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::size_t mossCountPlaceholders(const std::string& content) {
  std::size_t count = 0;
  const std::string p = mossTTSAudioPlaceholder;
  for (std::size_t at = content.find(p); at != std::string::npos; at = content.find(p, at + p.size()))
    ++count;
  return count;
}

std::string mossRepeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Consecutive placeholders with only white space between them become one, their grids joined.
void mossMergePlaceholders(std::string& content, std::vector<Array>& grids) {
  const std::string p = mossTTSAudioPlaceholder;
  std::vector<std::string> segments;
  std::size_t from = 0;
  for (std::size_t at = content.find(p); at != std::string::npos; at = content.find(p, from)) {
    segments.push_back(content.substr(from, at - from));
    from = at + p.size();
  }
  segments.push_back(content.substr(from));
  const std::size_t count = segments.size() - 1;
  if (count != grids.size() || count < 2) return;
  std::string out = segments[0] + p;
  std::vector<Array> merged{grids[0]};
  for (std::size_t i = 1; i < count; ++i) {
    if (kestro::trimmingWhitespaceAndNewlines(segments[i]).empty()) {
      merged.back() = t::concatenate({merged.back(), grids[i]}, 0);
    } else {
      out += segments[i] + p;
      merged.push_back(grids[i]);
    }
  }
  out += segments[count];
  content = std::move(out);
  grids = std::move(merged);
}

}  // namespace

MossTTSTokenizerAdapter::MossTTSTokenizerAdapter(std::shared_ptr<kestro::PretrainedTokenizer> t,
                                                 std::map<int, std::string> strings)
    : tokenizer(std::move(t)), tokenStringsByID(std::move(strings)) {}

std::vector<int> MossTTSTokenizerAdapter::encode(const std::string& text) const {
  return tokenizer->encode(text, kestro::AddSpecialTokens::no);
}

std::string MossTTSTokenizerAdapter::decode(const std::vector<int>& ids) const {
  return tokenizer->decode(ids, kestro::SpecialTokens::keep);
}

std::optional<std::string> MossTTSTokenizerAdapter::tokenString(int id) const {
  const auto it = tokenStringsByID.find(id);
  if (it == tokenStringsByID.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<MossTTSTokenizerAdapter> MossTTSTokenizerAdapter::fromModelDirectory(const fs::path& folder) {
  std::shared_ptr<kestro::PretrainedTokenizer> pretrained = loadTokenizer(folder);
  return std::make_shared<MossTTSTokenizerAdapter>(std::move(pretrained), loadAddedTokenStrings(folder));
}

std::map<int, std::string> MossTTSTokenizerAdapter::loadAddedTokenStrings(const fs::path& folder) {
  std::map<int, std::string> out;
  if (const auto config = mossProcessorReadJSON(folder / "tokenizer_config.json");
      config && config->is_object()) {
    const auto decoder = config->find("added_tokens_decoder");
    if (decoder != config->end() && decoder->is_object()) {
      for (const auto& [key, value] : decoder->items()) {
        int id = 0;
        const char* end = key.data() + key.size();
        const auto parsed = std::from_chars(key.data(), end, id);
        if (key.empty() || parsed.ec != std::errc() || parsed.ptr != end) continue;
        if (!value.is_object()) continue;
        const auto content = value.find("content");
        if (content == value.end() || !content->is_string()) continue;
        out[id] = content->get<std::string>();
      }
      if (!out.empty()) return out;
    }
  }
  if (const auto added = mossProcessorReadJSON(folder / "added_tokens.json"); added && added->is_object()) {
    std::map<int, std::string> inverted;
    bool valid = true;
    for (const auto& [key, value] : added->items()) {
      if (!value.is_number_integer() || value.get<std::int64_t>() < std::numeric_limits<int>::min() ||
          value.get<std::int64_t>() > std::numeric_limits<int>::max()) {
        valid = false;
        break;
      }
      // Keys come in byte order; of two texts with one id the first stays.
      inverted.emplace(static_cast<int>(value.get<std::int64_t>()), key);
    }
    if (valid) return inverted;
  }
  return {};
}

MossTTSDelayProcessor::MossTTSDelayProcessor(std::shared_ptr<const MossTTSTextTokenizing> tok,
                                             MossTTSConfig c, bool delay, bool appendStart)
    : tokenizer(std::move(tok)),
      config(std::move(c)),
      useDelayPattern(delay),
      appendAudioStartForGeneration(appendStart) {
  const auto resolve = [&](int id) {
    if (const auto s = tokenizer->tokenString(id); s && !s->empty()) return *s;
    if (auto s = tokenizer->decode({id}); !s.empty()) return s;
    throw AudioGenerationError::invalidInput("Tokenizer cannot resolve MOSS special token id " +
                                             std::to_string(id));
  };
  audioUserSlotToken = resolve(config.audioUserSlotTokenID);
  audioAssistantGenSlotToken = resolve(config.audioAssistantGenSlotTokenID);
  audioAssistantDelaySlotToken = resolve(config.audioAssistantDelaySlotTokenID);
  audioStartToken = resolve(config.audioStartTokenID);
  audioEndToken = resolve(config.audioEndTokenID);
}

MossTTSConversationMessage MossTTSDelayProcessor::buildUserMessage(
    const std::optional<std::string>& text,
    const std::optional<std::vector<std::optional<Array>>>& reference,
    const std::optional<std::string>& instruction, std::optional<int> tokens,
    const std::optional<std::string>& quality, const std::optional<std::string>& soundEvent,
    const std::optional<std::string>& ambientSound, const std::optional<std::string>& language,
    const std::optional<std::string>& scene) const {
  std::string referenceValue = "None";
  std::vector<Array> codes;
  if (reference) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < reference->size(); ++i) {
      const std::string n = std::to_string(i + 1);
      if (const auto& grid = (*reference)[i]) {
        lines.push_back("[S" + n + "]:\n" + mossTTSAudioPlaceholder);
        codes.push_back(*grid);
      } else {
        lines.push_back("[S" + n + "]: None");
      }
    }
    referenceValue.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) referenceValue += (i ? "\n" : "") + lines[i];
  }
  const auto orNone = [](const std::optional<std::string>& v) { return v.value_or("None"); };
  std::vector<std::pair<std::string, std::string>> entries{
      {"Reference(s)", referenceValue},
      {"Instruction", orNone(instruction)},
      {"Tokens", tokens ? std::to_string(*tokens) : "None"},
      {"Quality", orNone(quality)},
      {"Sound Event", orNone(soundEvent)},
      {"Ambient Sound", orNone(ambientSound)},
      {"Language", orNone(language)}};
  if (config.usesDialogueScenePrompt()) entries.emplace_back("Scene", orNone(scene));
  entries.emplace_back("Text", orNone(text));
  std::string content = "<user_inst>\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    content += (i ? "\n" : "") + ("- " + entries[i].first + ":\n" + entries[i].second);
  content += "\n</user_inst>";
  return {"user", content, std::move(codes)};
}

MossTTSConversationMessage MossTTSDelayProcessor::buildAssistantMessage(std::vector<Array> audioCodesList,
                                                                        const std::string& content) const {
  return {"assistant", content, std::move(audioCodesList)};
}

std::string MossTTSDelayProcessor::applyChatTemplate(const std::string& role, const std::string& content,
                                                     bool addGenerationPrompt) {
  std::string s = "<|im_start|>" + role + "\n" + content + "<|im_end|>\n";
  if (addGenerationPrompt) s += "<|im_start|>assistant\n";
  return s;
}

Array MossTTSDelayProcessor::makeUnifiedCodes(const std::string& role, const std::string& contentIn,
                                              const std::vector<Array>& audioCodesList,
                                              bool truncation) const {
  const bool user = role == "user";
  const std::string& genSlot = user ? audioUserSlotToken : audioAssistantGenSlotToken;
  const std::string& delaySlot = user ? audioUserSlotToken : audioAssistantDelaySlotToken;
  if (user) truncation = false;
  const int n = config.nVQ;
  std::vector<Array> grids;
  for (Array grid : audioCodesList) {
    if (grid.ndim() != 2)
      throw AudioGenerationError::invalidInput("Expected audio codes shape [frames, n_vq], got " +
                                               mossShapeText(grid));
    // A negative channel count is refused below; it never cuts columns.
    if (n >= 1) {
      if (grid.shape(1) < n && grid.shape(0) >= n) grid = t::transpose(grid);
      if (grid.shape(1) < n)
        throw AudioGenerationError::invalidInput("audio_codes channels (" + std::to_string(grid.shape(1)) +
                                                 ") < model n_vq (" + std::to_string(n) + ")");
      grid = t::astype(t::slice(grid, {0, 0}, {grid.shape(0), n}), Dtype::Int32);
    }
    grids.push_back(grid);
  }
  std::string content = contentIn;
  if (grids.size() >= 2 && content.find(mossTTSAudioPlaceholder) != std::string::npos)
    mossMergePlaceholders(content, grids);
  if (n < 1) throw AudioGenerationError::invalidInput("n_vq must be >= 1, got " + std::to_string(n));
  if (mossCountPlaceholders(content) != grids.size())
    throw AudioGenerationError::invalidInput("Audio placeholders do not match audio code lengths");
  const std::string p = mossTTSAudioPlaceholder;
  for (const Array& grid : grids) {
    const int frames = grid.shape(0);
    std::string replacement = audioStartToken;
    if (frames > 0) {
      replacement += mossRepeated(genSlot, frames);
      if (useDelayPattern) replacement += mossRepeated(delaySlot, n - 1);
    }
    replacement += audioEndToken;
    content.replace(content.find(p), p.size(), replacement);
  }
  const std::vector<int> text = tokenizer->encode(content);
  const int length = static_cast<int>(text.size());
  std::vector<int> starts, ends;
  for (int i = 0; i < length; ++i) {
    if (text[i] == config.audioStartTokenID) starts.push_back(i);
    if (text[i] == config.audioEndTokenID) ends.push_back(i);
  }
  if (starts.size() != grids.size() || ends.size() != grids.size())
    throw AudioGenerationError::invalidInput("Audio placeholders do not match the provided audio codes list");
  const auto padRows = [&](int rows) {
    return t::full({std::max(rows, 0), n}, Array(config.audioPadCode), Dtype::Int32);
  };
  std::vector<Array> blocks;
  if (grids.empty()) {
    blocks.push_back(padRows(length));
  } else {
    int prefix = 0;
    for (std::size_t i = 0; i < grids.size(); ++i) {
      blocks.push_back(padRows(starts[i] - prefix + 1));
      blocks.push_back(useDelayPattern ? mossTTSApplyDelayPattern(grids[i], config.audioPadCode)
                                       : grids[i]);
      prefix = ends[i];
    }
    if (truncation) {
      if (useDelayPattern && n != 1) {
        Array& last = blocks.back();
        last = t::slice(last, {0, 0}, {std::max(last.shape(0) - (n - 1), 0), n});
      }
    } else {
      blocks.push_back(padRows(length - prefix));
    }
  }
  const Array audio = t::concatenate(blocks, 0);
  const int rows = std::min(audio.shape(0), length);
  const Array textColumn =
      t::reshape(Array(std::vector<int>(text.begin(), text.begin() + rows), {rows}, Dtype::Int32), {rows, 1});
  return t::concatenate({textColumn, t::astype(t::slice(audio, {0, 0}, {rows, n}), Dtype::Int32)}, 1);
}

MossTTSProcessorBatch MossTTSDelayProcessor::operator()(
    const std::vector<std::vector<MossTTSConversationMessage>>& conversations, const std::string& mode,
    bool applyTemplate) const {
  if (mode != "generation" && mode != "continuation")
    throw AudioGenerationError::invalidInput("mode must be generation or continuation");
  const bool generation = mode == "generation";
  const bool truncation = !generation;
  std::vector<Array> grids;
  for (const auto& conversation : conversations) {
    if (conversation.empty()) throw AudioGenerationError::invalidInput("Conversation must not be empty");
    if ((conversation.size() % 2 == 1) != generation)
      throw AudioGenerationError::invalidInput("Invalid conversation length for mode");
    if ((conversation.back().role == "user") != generation)
      throw AudioGenerationError::invalidInput("Invalid final role for mode");
    std::vector<Array> parts;
    for (std::size_t i = 0; i < conversation.size(); ++i) {
      const auto& message = conversation[i];
      const std::string content =
          applyTemplate ? applyChatTemplate(message.role, message.content,
                                            generation && i + 1 == conversation.size())
                        : message.content;
      parts.push_back(makeUnifiedCodes(message.role, content, message.audioCodesList, truncation));
    }
    if (appendAudioStartForGeneration && generation) {
      std::vector<int> row(static_cast<std::size_t>(config.nVQ) + 1, config.audioPadCode);
      row[0] = config.audioStartTokenID;
      parts.push_back(Array(row, {1, config.nVQ + 1}, Dtype::Int32));
    }
    grids.push_back(t::concatenate(parts, 0));
  }
  return padBatch(grids);
}

MossTTSProcessorBatch MossTTSDelayProcessor::padBatch(const std::vector<Array>& grids) const {
  if (grids.empty()) throw AudioGenerationError::invalidInput("Conversation list must not be empty");
  int longest = 0;
  for (const Array& g : grids) longest = std::max(longest, g.shape(0));
  std::vector<Array> padded;
  std::vector<bool> mask;
  for (const Array& g : grids) {
    const int d = longest - g.shape(0);
    const int width = g.shape(1);
    Array grid = t::astype(g, Dtype::Int32);
    if (d > 0) {
      std::vector<int> row(static_cast<std::size_t>(width), config.audioPadCode);
      row[0] = config.padTokenID;
      const Array pad = t::broadcast_to(Array(row, {1, width}, Dtype::Int32), {d, width});
      grid = t::concatenate({pad, grid}, 0);
    }
    padded.push_back(grid);
    for (int i = 0; i < longest; ++i) mask.push_back(i >= d);
  }
  return {t::stack(padded, 0), Array(mask, {static_cast<int>(grids.size()), longest})};
}

}  // namespace corvane
