// libFuzzer main for the byte-level BPE tokenizer's reader of "tokenizer.json": the input is the
// file. Whatever it builds must encode only ids it can name, with or without the post-processor's
// special tokens, and decode any ids.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Foundation/BPETokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  const nlohmann::json config = {{"eos_token", "<|end_of_text|>"},
                                 {"chat_template", "{{ messages[0]['content'] }}"}};
  for (const auto strictness : {kestro::Strictness::strict, kestro::Strictness::lenient}) {
    try {
      const auto t = kestro::BPETokenizer::create(config, json, strictness);
      const std::string text = "Hello <|audio|> w\xC3\xB6rld 123 it's\n\n  x\xFF <|end_of_text|>";
      const auto ids = t->encode(text);
      for (const int id : ids)
        if (!t->idToToken(id)) __builtin_trap();
      // The post-processor's tokens frame the same ids and must be nameable too.
      const auto framed = t->encode(text, kestro::AddSpecialTokens::yes);
      if (framed.size() < ids.size()) __builtin_trap();
      for (const int id : framed)
        if (!t->idToToken(id)) __builtin_trap();
      std::vector<int> probe = ids;
      for (int id = -2; id < 300; ++id) probe.push_back(id);
      (void)t->decode(probe);
      (void)t->decode(probe, kestro::SpecialTokens::skip);
      (void)t->eosTokenId();
      (void)t->applyChatTemplate({{{"role", "user"}, {"content", text}}},
                                 kestro::GenerationPrompt::add);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
