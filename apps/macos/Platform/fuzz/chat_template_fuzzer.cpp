// libFuzzer main for the chat-template renderer: the input is a template, rendered over a short
// conversation within small bounds. Refusals are fine; crashes, hangs and output beyond the
// bound are not.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Platform/Foundation/ChatTemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  static const nlohmann::json variables = {
      {"messages",
       {{{"role", "system"}, {"content", "Be brief."}},
        {{"role", "user"}, {"content", "<|audio|> h\xC3\xA9llo \n"}},
        {{"role", "assistant"}, {"content", "Hi."}}}},
      {"add_generation_prompt", true},
      {"bos_token", "<s>"},
      {"eos_token", "</s>"}};
  kestro::ChatTemplateLimits limits;
  limits.maxOutputBytes = 1 << 16;
  limits.maxSteps = 100'000;
  try {
    const auto out = kestro::ChatTemplate::parse(source, limits).render(variables);
    if (out.size() > limits.maxOutputBytes) __builtin_trap();
  } catch (const kestro::ChatTemplateError&) {
  }
  return 0;
}
