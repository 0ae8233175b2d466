#!/usr/bin/python3
"""Times the plain-torch Wav2Vec2 of CorvaneSTT/tests/data/make_wav2vec2_fixtures.py at the
default sizes of bench/corvane_wav2vec2_bench.cpp (float32, random weights), as its peer.

    /usr/bin/python3 bench/corvane_wav2vec2_peer.py [--threads 2]

Prints the real-time factor and the wall time of each run; each figure is the median of three.
"""

import argparse
import os
import statistics
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--threads", type=int, default=2)
args = parser.parse_args()
os.environ["OMP_NUM_THREADS"] = str(args.threads)

import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data"))
import make_wav2vec2_fixtures as ref  # noqa: E402

torch.set_num_threads(args.threads)
ref.D, ref.LAYERS, ref.HEADS, ref.INNER = 768, 12, 12, 3072
ref.CONV_DIM, ref.KERNELS, ref.STRIDES = [512] * 7, [10, 3, 3, 3, 3, 2, 2], [5, 2, 2, 2, 2, 2, 2]
ref.POS_K, ref.POS_G = 128, 16

g = torch.Generator().manual_seed(1)
w = {k: v.float() for k, v in ref.base_weights(g, layer_norms=False, conv_bias=False, adapters=False).items()}
w["lm_head.weight"], w["lm_head.bias"] = w["lm_head.weight"][:32], w["lm_head.bias"][:32]
pos = ref.folded_positional_weight(w)
w["wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0"] = torch.ones(1, 1, ref.POS_K)
w["wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1"] = pos.contiguous()


def transcribe(samples):
    with torch.no_grad():
        x = ref.normalised(samples)
        f = ref.feature_extractor(x, w, False).transpose(1, 2)
        hidden = ref.lin(ref.ln(f, w, "wav2vec2.feature_projection.layer_norm"), w,
                         "wav2vec2.feature_projection.projection")
        logits = ref.lin(ref.encoder(hidden, w, False, False), w, "lm_head")
        return ref.collapse(torch.argmax(logits[0], -1).tolist())


for seconds in (10, 60):
    audio = torch.randn(seconds * 16000, generator=g) * 0.1
    transcribe(audio[:16000])
    times = []
    for _ in range(3):
        start = time.perf_counter()
        transcribe(audio)
        times.append(time.perf_counter() - start)
    t = statistics.median(times)
    print(f"torch Wav2Vec2Transcribe{seconds}s: {t:.2f} s, real_time_factor {t / seconds:.4f}")
