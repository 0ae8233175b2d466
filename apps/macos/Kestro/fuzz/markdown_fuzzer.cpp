// libFuzzer main for the answer text reader: blocks, then the inline reader on every text the
// blocks hold. Run with -max_len=65536: answers are that long, and the readers must stay fast.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Kestro/Chat/MarkdownBlocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestro::inlineMarkdown(text);
  for (const auto& block : kestro::MarkdownBlock::parse(text)) (void)block;
  (void)kestro::MarkdownBlock::tableCells(text.substr(0, text.find('\n')));
  return 0;
}
