#pragma once

// The 24 kHz SNAC codec's release configuration (hop 512; four latent frames of 7 codes make
// one 85.3 ms voice frame), shared by the codec and voice benchmarks.

#include "CorvaneCodecs/SNAC/Layers.h"

namespace corvane::bench {

inline corvane::snac::SNACConfig snac24kConfig() {
  corvane::snac::SNACConfig c;
  c.samplingRate = 24000;
  c.encoderDim = 48;
  c.encoderRates = {2, 4, 8, 8};
  c.decoderDim = 1024;
  c.decoderRates = {8, 8, 4, 2};
  c.codebookSize = 4096;
  c.codebookDim = 8;
  c.vqStrides = {4, 2, 1};
  c.noise = true;
  c.depthwise = true;
  return c;
}

}  // namespace corvane::bench
