// libFuzzer main for the tokenizer files of an Irodori voice: patching any bytes fails cleanly or
// gives an object with the patched keys, and the word-marker tokenizer built from them (strict
// and lenient) either refuses them or encodes and decodes a text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneCore/Tokenizers/SentencePieceErrors.h"
#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    try {
      const auto patched = nlohmann::json::parse(corvane::irodoriPatchTokenizerFile(bytes, name));
      if (!patched.is_object()) std::abort();
      if (std::string(name) == "tokenizer.json" &&
          (!patched["post_processor"].is_null() || !patched["decoder"].is_null()))
        std::abort();
      if (std::string(name) != "tokenizer.json" &&
          patched["tokenizer_class"] != "XLMRobertaTokenizer")
        std::abort();
    } catch (const nlohmann::json::exception&) {
    } catch (const corvane::IrodoriTTSError& e) {
      if (e.kind() != corvane::IrodoriTTSError::Kind::tokenizer) std::abort();
    }
  }
  const auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) return 0;
  for (const bool strict : {true, false}) {
    try {
      const auto tokenizer = corvane::makeMetaspaceTokenizer(
          nlohmann::json{{"bos_token", "<s>"}, {"eos_token", "</s>"}}, parsed, strict);
      const auto ids = tokenizer->encode("こんにちは world");
      (void)tokenizer->decode(ids);
    } catch (const kestro::TokenizerError&) {
    } catch (const corvane::TokenizerError&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
