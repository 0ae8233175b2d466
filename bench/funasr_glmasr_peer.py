#!/usr/bin/python3
"""Times the plain-torch Fun-ASR-Nano and GLM-ASR references of
apps/macos/CorvaneSTT/tests/data/audio_lm_recogniser_fixtures.py at the configuration defaults,
the peers of bench/corvane_funasr_glmasr_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/funasr_glmasr_peer.py funasr
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/funasr_glmasr_peer.py glmasr --steps 8

The front ends (numpy), the encoders, the adaptors and the decoders with their key-value caches
are the reference's, with random weights in bfloat16; only the position tables and the rotary
angles are made in the activations' dtype (the reference computes in float64). The prompts have
the benchmark's lengths (59 and 143 positions, the stand-in tokenizer's), then 40 greedy steps
whose stop ids' rows are zero. With --steps below 40 the steps are timed as given and scaled to
40. Prints the phases' seconds and the real-time factor (median of the runs) as JSON.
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
import audio_lm_recogniser_fixtures as A  # noqa: E402

q3, sv, lm = A.q3, A.sv, A.lm
torch.set_num_threads(THREADS)  # after the generator's import, which sets one thread
torch.set_grad_enabled(False)

TOKENS, SECONDS = 40, 10.0
DTYPE = torch.bfloat16


def draw(shape, g, scale):
    return ((torch.rand(shape, generator=g) * 2 - 1) * scale).to(DTYPE)


def positions(T, d):
    half = d // 2
    inc = np.log(10000.0) / (half - 1)
    inv = torch.exp(-inc * torch.arange(half, dtype=torch.float64))
    ang = torch.arange(1, T + 1, dtype=torch.float64)[:, None] * inv[None]
    return torch.cat([ang.sin(), ang.cos()], 1).to(DTYPE)[None]


def rope_part(x, dims, traditional, base, offset=0):
    T = x.shape[-2]
    pos = torch.arange(T, dtype=torch.float64) + offset
    inv = base ** (-2.0 * torch.arange(dims // 2, dtype=torch.float64) / dims)
    ang = pos[:, None] * inv[None]
    cos, sin = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
    rot, rest = x[..., :dims], x[..., dims:]
    if traditional:
        a, b = rot[..., 0::2], rot[..., 1::2]
        rot = torch.stack([a * cos - b * sin, a * sin + b * cos], -1).reshape(rot.shape)
    else:
        a, b = rot[..., :dims // 2], rot[..., dims // 2:]
        rot = torch.cat([a * cos - b * sin, a * sin + b * cos], -1)
    return torch.cat([rot, rest], -1)


def rope(x, offset, base, scale):
    return rope_part(x, x.shape[-1], False, base, offset)


A.draw, A.f64, A.rope_part = draw, (lambda t: t.to(DTYPE)), rope_part
q3.draw, lm.rope, sv.positions = draw, rope, positions


def funasr_setup(g):
    (A.FUN_D, A.FUN_HEADS, A.FUN_UNITS, A.FUN_BLOCKS, A.FUN_TP, A.FUN_KERNEL, A.FUN_SHIFT) = \
        512, 4, 2048, 50, 20, 11, 0
    A.FUN_MELS, A.FUN_LFR_M, A.FUN_LFR_N = 80, 7, 6
    A.FUN_INPUT = 560
    A.FUN_DOWN, A.FUN_FFN, A.FUN_ADAPTOR_LAYERS, A.FUN_ADAPTOR_HEADS = 1, 2048, 2, 8
    q3.D, q3.I, q3.L, q3.H, q3.KV, q3.HD, q3.THETA, q3.EPS = 1024, 3072, 28, 16, 8, 128, 1e6, 1e-6
    sv.torch = torch
    enc = A.fun_encoder_weights(g)
    ada = A.fun_adaptor_weights(g)
    dec = q3.decoder_weights(g, 151936)
    keep = torch.ones(151936, 1, dtype=DTYPE)
    keep[[151643, 151645]] = 0
    dec["embed_tokens.weight"] = dec["embed_tokens.weight"] * keep
    return enc, ada, dec


def funasr_run(weights, samples, steps):
    enc, ada, dec = weights
    t0 = time.perf_counter()
    stacked = sv.lfr(A.fbank(samples, n_mels=80), 7, 6)
    A.fun_set_encoder_shape()
    x = torch.from_numpy(np.asarray(stacked, np.float32)).to(DTYPE)[None]
    adapted = A.fun_adapt(sv.encoder(x, enc), ada)
    t1 = time.perf_counter()
    n = (stacked.shape[0] - 1) // 8 + 1
    table = dec["embed_tokens.weight"]
    prefix = 59 - n - 5
    ids = [151644] + list(range(1, prefix)) + [0] * n + [151645, 3, 151644, 4, 3]
    emb = table[torch.tensor(ids)]
    m = min(adapted.shape[1], n)
    emb = torch.cat([emb[:prefix], adapted[0, :m], emb[prefix + m:]])[None]
    cache = []
    h = q3.decode_step(dec, emb, cache)
    logits = h[0, -1] @ table.T
    t2 = time.perf_counter()
    for _ in range(steps):
        t = int(torch.argmax(logits))
        h = q3.decode_step(dec, table[torch.tensor([t])][None], cache)
        logits = h[0, -1] @ table.T
    t3 = time.perf_counter()
    assert len(ids) == 59 and stacked.shape[0] == 167
    step = (t3 - t2) / steps
    return {"encoder_s": t1 - t0, "prefill_s": t2 - t1, "step_ms": step * 1e3, "total_s": (t2 - t0) + TOKENS * step}


def glmasr_setup(g):
    (A.GLM_D, A.GLM_LAYERS, A.GLM_HEADS, A.GLM_FFN, A.GLM_MELS, A.GLM_MAX_LEN, A.GLM_MERGE) = \
        1280, 32, 20, 5120, 128, 1500, 4
    A.GLM_SOURCE_POSITIONS = 1500
    A.LM_D, A.LM_LAYERS, A.LM_HEADS, A.LM_KV, A.LM_I, A.LM_THETA, A.LM_EPS = 2048, 28, 16, 4, 6144, 10000.0, 1e-5
    A.LM_HD = A.LM_D // A.LM_HEADS
    q3.M = 128
    eos = [59246, 59253, 59255]
    enc = A.glm_encoder_weights(g)
    dec = A.glm_lm_weights(g, 59264, [])
    keep = torch.ones(59264, 1, dtype=DTYPE)
    keep[eos] = 0
    dec["lm_head.weight"] = dec["lm_head.weight"] * keep
    return enc, dec


def glmasr_run(weights, samples, steps):
    enc, dec = weights
    t0 = time.perf_counter()
    feats = A.glm_features(samples).to(DTYPE)
    _, audio = A.glm_tower(feats, enc, True)
    t1 = time.perf_counter()
    n = audio.shape[1]
    ids = [59253, 1, 59261] + [0] * n + [59262] + list(range(2, 143 - n - 4)) + [59254, 1]
    emb = dec["model.embed_tokens.weight"][torch.tensor(ids)]
    emb = torch.cat([emb[:3], audio[0], emb[3 + n:]])[None]
    cache = []
    logits = A.glm_lm_step(dec, emb, cache)
    t2 = time.perf_counter()
    for _ in range(steps):
        t = int(torch.argmax(logits[0, -1]))
        logits = A.glm_lm_step(dec, dec["model.embed_tokens.weight"][t][None, None], cache)
    t3 = time.perf_counter()
    assert n == 125 and len(ids) == 143, (n, len(ids))
    step = (t3 - t2) / steps
    return {"encoder_s": t1 - t0, "prefill_s": t2 - t1, "step_ms": step * 1e3, "total_s": (t2 - t0) + TOKENS * step}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=["funasr", "glmasr"])
    ap.add_argument("--steps", type=int, default=TOKENS)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-warm", action="store_true", help="skip the untimed first run")
    args = ap.parse_args()
    g = torch.Generator().manual_seed(1)
    torch.manual_seed(1)
    samples = (0.1 * np.random.default_rng(1).standard_normal(int(SECONDS * 16000))).astype(np.float32)
    if args.model == "funasr":
        weights, name = funasr_setup(g), "FunASRNanoTranscribe10s"
        run = lambda: funasr_run(weights, samples, args.steps)  # noqa: E731
    else:
        weights, name = glmasr_setup(g), "GLMASRTranscribe10s"
        run = lambda: glmasr_run(weights, samples, args.steps)  # noqa: E731
    if not args.no_warm:
        run()
    runs = [run() for _ in range(args.runs)]
    out = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    out["real_time_factor"] = out["total_s"] / SECONDS
    out["runs"] = [r["total_s"] / SECONDS for r in runs]
    json.dump({"threads": THREADS, "steps_timed": args.steps, name: out}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
