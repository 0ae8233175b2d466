// libFuzzer main for the WordPiece tokenizer's reader of "tokenizer.json": the input is the file.
// Whatever it builds must encode only ids it holds, with or without the post-processor's special
// tokens, and decode any ids.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/Foundation/WordPieceTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (json.is_discarded()) return 0;
  for (const auto strictness : {kestro::Strictness::strict, kestro::Strictness::lenient}) {
    try {
      const auto t = kestro::WordPieceTokenizer::create({{"eos_token", "[SEP]"}}, json, strictness);
      const std::string text =
          "Hello [SEP] w\xC3\xB6rld, \xE4\xB8\xAD\xE6\x96\x87 it's\n\t x\xFF\x01 caf\xC3\xA9";
      const auto largest = t->largestId();
      for (const auto add : {kestro::AddSpecialTokens::no, kestro::AddSpecialTokens::yes})
        for (const int id : t->encode(text, add))
          if (id < 0 || !largest || id > *largest) __builtin_trap();
      std::vector<int> probe;
      for (int id = -2; id < 300; ++id) probe.push_back(id);
      (void)t->decode(probe);
      (void)t->decode(probe, kestro::SpecialTokens::skip);
      (void)t->eosTokenId();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
