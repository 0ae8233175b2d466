#!/usr/bin/python3
"""Times Granite Speech 5 CTC's encoder at the release sizes in plain torch, the peer of
bench/corvane_granite5ctc_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/granite5ctc_peer.py [--seconds 10 60]

The network is the reference of apps/macos/CorvaneSTT/tests/data/make_granite5ctc_fixtures.py
at the configuration's defaults with random weights; only its position scores are one einsum
instead of the reference's loop over row pairs. Prints the real-time factor per length (median
of the runs) as JSON.
"""

import argparse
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
import make_granite5ctc_fixtures as ref  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

# The configuration's defaults.
ref.H, ref.A, ref.E, ref.I, ref.L, ref.M, ref.V = 1024, 8, 128, 4096, 16, 80, 16384
ref.C, ref.P, ref.K, ref.EXP = 128, 512, 7, 2
ref.D = ref.H * ref.EXP


def attention(x, w, p, mask):
    B, T, _ = x.shape
    C, A, E = ref.C, ref.A, ref.E
    pad = (C - T % C) % C
    if pad:
        x = torch.cat([x, torch.zeros(B, pad, ref.H)], 1)
        base = mask if mask is not None else torch.ones(B, T, dtype=torch.bool)
        mask = torch.cat([base, torch.zeros(B, pad, dtype=torch.bool)], 1)
    N = x.shape[1] // C

    def heads(y):
        return y.view(B, N, C, A, E).permute(0, 1, 3, 2, 4)

    q = heads(ref.linear(x, w[p + "q_proj.weight"]))
    k = heads(ref.linear(x, w[p + "k_proj.weight"]))
    v = heads(ref.linear(x, w[p + "v_proj.weight"]))
    scale = E ** -0.5
    i = torch.arange(C)[:, None]
    j = torch.arange(C)[None, :]
    rel = w[p + "rel_pos_emb.weight"][i - j + ref.P] * scale
    pos = torch.einsum("bmhcd,crd->bmhcr", q, rel)
    if mask is not None:
        pos = torch.where(mask.view(B, N, 1, 1, C), pos, torch.tensor(-3.4028235e38))
    o = torch.softmax((q @ k.transpose(-1, -2)) * scale + pos, -1) @ v
    o = o.permute(0, 1, 3, 2, 4).reshape(B, N * C, A * E)[:, :T]
    return ref.linear(o, w[p + "o_proj.weight"], w[p + "o_proj.bias"])


ref.attention = attention


def run(w, samples):
    feats = torch.from_numpy(ref.features(samples, ref.M)).float()
    states, _ = ref.encode(feats[None], w)
    return torch.argmax(ref.logits(states, w)[0], -1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, nargs="+", default=[10.0, 60.0])
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    w = ref.weights(torch.Generator().manual_seed(1))
    rng = np.random.default_rng(1)
    run(w, 0.1 * rng.standard_normal(16000))
    out = {}
    for seconds in args.seconds:
        samples = 0.1 * rng.standard_normal(int(seconds * 16000))
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            frames = run(w, samples)
            times.append(time.perf_counter() - start)
        out[f"GraniteSpeech5CTCTranscribe{int(seconds)}s"] = {
            "real_time_factor": statistics.median(times) / seconds, "frames": int(frames.shape[0])}
    json.dump({"threads": THREADS, **out}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
