#!/usr/bin/python3
"""Times the plain-torch NemotronASR reference of make_nemotron_asr_fixtures.py at the release
sizes, the peer of bench/corvane_nemotron_asr_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/nemotron_asr_peer.py [--runs 3]

The reference at the configuration's defaults (width 1024, 24 blocks, 8 heads, 128 mel bins,
subsampling 8 with 256 channels, kernel 9, context (56, 13), 128 prompts of 2048), prediction
and joint width 640 over 2 LSTM layers and 1024 pieces, random float32 weights (the reference
mixes float32 constants into every product, and float32 is torch's fastest CPU path). The joint
bias makes every decision a token and one symbol is allowed a frame, as in the C++ benchmark.
Offline: numpy log-mel, the encoder under the dense chunked mask, the prompt and the greedy
transducer over 10 s and 60 s. Stream: the reference's cache-aware chunk loop (chunks of 14
frames with the mel, attention and convolution caches) and the transducer chunk by chunk over
60 s. Only the sinusoid table is computed vectorised (the reference builds it element by element,
the same values). Prints the phases' seconds and real-time factors (median of the runs) as JSON.
"""

import argparse
import functools
import json
import os
import statistics
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data"))
import make_parakeet_fixtures as pk  # noqa: E402
import make_nemotron_asr_fixtures as nem  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

PIECES, TOKEN, CONTEXT, PROMPT = 1024, 17, (56, 13), 1
VOCAB = ["\u2581w%d" % i for i in range(PIECES)]

# The release sizes, in both modules (the generator imported the shared names by value).
for module in (pk, nem):
    (module.D_MODEL, module.N_LAYERS, module.N_HEADS, module.KERNEL, module.CHANNELS, module.V,
     module.PRED) = 1024, 24, 8, 9, 256, PIECES, 640
pk.FF, pk.FEAT, pk.JOINT, pk.LSTM_LAYERS, pk.VOCAB = 4, 128, 640, 2, VOCAB
nem.FEAT, nem.PROMPTS, nem.PROMPT_HIDDEN, nem.VOCAB = 128, 128, 2048, VOCAB


@functools.lru_cache(maxsize=None)
def positions(length, d):
    """The reference's table, rows for distances length-1 down to -(length-1), in float32."""
    k = np.float32(9.2103405) / np.float32(d)
    inv = np.exp(-(np.arange(0, d, 2, dtype=np.float32) * k)).astype(np.float32)
    p = (length - 1 - np.arange(2 * length - 1)).astype(np.float32)
    angle = p[:, None] * inv[None, :]
    pe = np.zeros((2 * length - 1, d), dtype=np.float32)
    pe[:, 0::2], pe[:, 1::2] = np.sin(angle), np.cos(angle)
    return torch.from_numpy(pe)


pk.positions = nem.positions = positions


def weights():
    w = nem.weights(torch.Generator().manual_seed(1))
    bias = torch.zeros(PIECES + 1)
    bias[TOKEN] = 50.0
    w["joint.joint_net.2.bias"] = bias
    return w


def offline(w, samples):
    t0 = time.perf_counter()
    feats = nem.log_mel(samples, "NA")
    t1 = time.perf_counter()
    _, length, _, out = nem.encode(feats, w, CONTEXT)
    prompted = nem.prompt(out, w, PROMPT)[0, :length]
    t2 = time.perf_counter()
    tokens = nem.Greedy(w, 1).run(prompted).tokens
    t3 = time.perf_counter()
    return {"mel_s": t1 - t0, "encoder_s": t2 - t1, "decode_s": t3 - t2, "total_s": t3 - t0,
            "tokens": len(tokens)}


def stream(w, samples):
    t0 = time.perf_counter()
    feats = nem.log_mel(samples, "NA")
    t1 = time.perf_counter()
    chunks = nem.stream_encode(feats, w, *CONTEXT, PROMPT)
    t2 = time.perf_counter()
    greedy = nem.Greedy(w, 1)
    for c in chunks:
        greedy.run(c[0])
    t3 = time.perf_counter()
    return {"mel_s": t1 - t0, "encoder_s": t2 - t1, "decode_s": t3 - t2, "total_s": t3 - t0,
            "tokens": len(greedy.tokens), "chunks": len(chunks)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    w = weights()
    rng = np.random.default_rng(1)
    cases = [("NemotronASRTranscribe10s", 10.0, offline, 126),
             ("NemotronASRTranscribe60s", 60.0, offline, 751),
             ("NemotronASRStream60s", 60.0, stream, 751)]
    result = {"threads": THREADS}
    offline(w, 0.1 * rng.standard_normal(16000))  # one-off costs
    for name, seconds, run, frames in cases:
        samples = 0.1 * rng.standard_normal(int(seconds * 16000))
        runs = [run(w, samples) for _ in range(args.runs if seconds <= 10 else 1)]
        assert all(r["tokens"] == frames for r in runs), [r["tokens"] for r in runs]
        out = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        out["real_time_factor"] = out["total_s"] / seconds
        result[name] = out
        print(json.dumps({name: out}), file=sys.stderr, flush=True)  # progress of a long run
    json.dump(result, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
