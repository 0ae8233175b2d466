#pragma once

// <regex> without GCC 12's false -Wmaybe-uninitialized (GCC bug 105616): at -O1 with the
// sanitizers, the move constructor of the automaton's _State is inlined into code that builds
// states of other opcodes, and GCC warns about the matcher it only moves for opcode "match". Our
// code includes <regex> only through this header, so the silenced region is exactly the
// library's own. Clang (the fuzz targets) has no such warning.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
