#!/usr/bin/python3
"""Times the plain-torch Qwen3-ASR and forced-aligner references of make_qwen3asr_fixtures.py at
the release sizes, the peers of bench/corvane_qwen3asr_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3asr_peer.py asr --bits 16
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3asr_peer.py asr --bits 4 --steps 4
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3asr_peer.py aligner

The numpy log-mel, the windowed audio encoder and the Qwen3 decoder with its key-value cache are
the reference's, at the shapes of the C++ benchmark with random weights in bfloat16; only the
sinusoid table and the rotary angles are made in the activations' dtype (the reference computes
in float64). The recogniser's prompt is 15 text ids around the 130 audio rows of 10 s, then 40
greedy steps on the tied head, whose end ids' rows are zero. Its 4-bit copy keeps the decoder's
matrices packed (group 64, bfloat16 scales and offsets, bench/granite_speech_peer.py's Packed)
and, torch having no 4-bit product, dequantizes each to float32 where it is used; that decoder
computes in float32. The aligner runs one pass over the 1,232 positions of a minute and 150
words and takes the arg-max class of every position. With --steps below 40 the steps are timed
as given and scaled to 40. Prints the phases' seconds and the real-time factor (median of the
runs) as JSON.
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
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data"))
import make_qwen3asr_fixtures as q  # noqa: E402
from granite_speech_peer import Packed  # noqa: E402

lm = q.lm
torch.set_num_threads(THREADS)  # after the generator's import, which sets one thread
torch.set_grad_enabled(False)

TOKENS, END_IDS, AUDIO_PAD, TIMESTAMP = 40, (151643, 151645), 151676, 151705
DTYPE = torch.bfloat16

# The encoder's defaults; the decoder is set per model below.
(q.M, q.ENC_D, q.ENC_L, q.ENC_H, q.ENC_FFN, q.DOWN, q.N_WINDOW, q.N_WINDOW_INFER, q.MAX_POS) = \
    128, 1024, 24, 16, 4096, 480, 50, 800, 1500
q.V, q.L, q.H, q.KV, q.HD, q.THETA = 151936, 28, 16, 8, 128, 1000000.0


def draw(shape, g, scale):
    return ((torch.rand(shape, generator=g) * 2 - 1) * scale).to(DTYPE)


def sinusoids(length, channels):
    inc = np.log(10000.0) / (channels // 2 - 1)
    inv = torch.exp(-inc * torch.arange(channels // 2, dtype=torch.float64))
    scaled = torch.arange(length, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], 1).to(DTYPE)


def rope(x, offset, base, scale):
    d = x.shape[-1]
    half = d // 2
    pos = (torch.arange(x.shape[-2], dtype=torch.float64) + offset) * scale
    inv = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    cos, sin = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


q.draw, q.sinusoids, lm.rope = draw, sinusoids, rope


class Matrix(Packed):
    """A packed matrix that the reference's `x @ w.T` and row lookups can use."""

    @property
    def T(self):
        return self.dense().t()

    def __getitem__(self, rows):
        return self.dense(rows)


def decoder(g, bits):
    w = q.decoder_weights(g, q.V)
    keep = torch.ones(q.V, 1, dtype=DTYPE)
    keep[list(END_IDS)] = 0
    w["embed_tokens.weight"] = w["embed_tokens.weight"] * keep
    if bits == 4:
        w = {k: (Matrix(v) if v.dim() == 2 else v.float()) for k, v in w.items()}
    return w


def features(samples, aligner=False):
    return torch.from_numpy(q.log_mel(samples, aligner).T.copy())[None].to(DTYPE)


def merged(dec, ids, audio, dtype):
    first = ids.index(AUDIO_PAD)
    emb = dec["embed_tokens.weight"][torch.tensor(ids)].to(dtype)
    return torch.cat([emb[:first], audio.to(dtype), emb[first + audio.shape[0]:]])[None]


def transcribe(enc, dec, samples, bits, steps):
    dtype = torch.float32 if bits == 4 else DTYPE
    t0 = time.perf_counter()
    feats = features(samples)
    audio = q.encode(feats, [feats.shape[2]], enc)
    t1 = time.perf_counter()
    n = audio.shape[0]
    ids = [151644, 1, 2, 151645, 3, 151644, 4, 3, 151669] + [AUDIO_PAD] * n + \
        [151670, 151645, 3, 151644, 5, 3]
    cache = []
    h = q.decode_step(dec, merged(dec, ids, audio, dtype), cache)
    table = dec["embed_tokens.weight"]
    logits = h[0, -1] @ table.T
    t2 = time.perf_counter()
    tokens = []
    for _ in range(steps):
        t = int(torch.argmax(logits))
        tokens.append(t)
        h = q.decode_step(dec, table[torch.tensor([t])].to(dtype)[None], cache)
        logits = h[0, -1] @ table.T
    t3 = time.perf_counter()
    assert len(ids) == 145 and n == 130 and not set(tokens) & set(END_IDS)
    step = (t3 - t2) / steps
    return {"encoder_s": t1 - t0, "prefill_s": t2 - t1, "step_ms": step * 1e3,
            "total_s": (t2 - t0) + TOKENS * step}


def align(enc, dec, head, samples, words):
    t0 = time.perf_counter()
    feats = features(samples, aligner=True)
    audio = q.encode(feats, [feats.shape[2]], enc)
    t1 = time.perf_counter()
    ids = [151669] + [AUDIO_PAD] * audio.shape[0] + [151670]
    for k in range(words):
        ids += [1000 + k % 10, TIMESTAMP, TIMESTAMP]
    scores = q.decode_step(dec, merged(dec, ids, audio, DTYPE), [])[0] @ head.T
    classes = torch.argmax(scores, -1)
    times = [80 * int(classes[i]) for i, t in enumerate(ids) if t == TIMESTAMP]
    t2 = time.perf_counter()
    assert len(ids) == 1232 and len(times) == 2 * words
    return {"encoder_s": t1 - t0, "forward_s": t2 - t1, "total_s": t2 - t0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=["asr", "aligner"])
    ap.add_argument("--bits", type=int, choices=[16, 4], default=16)
    ap.add_argument("--steps", type=int, default=TOKENS)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-warm", action="store_true", help="skip the untimed first run")
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    g = torch.Generator().manual_seed(1)
    if args.model == "asr":
        q.OUT_DIM, q.D, q.I = 2048, 2048, 6144
        enc, dec = q.encoder_weights(g), decoder(g, args.bits)
        seconds, name = 10.0, f"Qwen3ASRTranscribe10s/bits:{args.bits}"
        samples = 0.1 * rng.standard_normal(int(seconds * 16000))
        run = lambda: transcribe(enc, dec, samples, args.bits, args.steps)  # noqa: E731
    else:
        q.OUT_DIM, q.D, q.I = 1024, 1024, 3072
        enc, dec = q.encoder_weights(g), decoder(g, 16)
        head = draw((5000, q.D), g, 1.0)
        seconds, name = 60.0, "Qwen3AlignerAlign60s"
        samples = 0.1 * rng.standard_normal(int(seconds * 16000))
        run = lambda: align(enc, dec, head, samples, 150)  # noqa: E731
    if not args.no_warm:
        run()  # one-off costs
    runs = [run() for _ in range(args.runs)]
    out = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    out["real_time_factor"] = out["total_s"] / seconds
    out["runs"] = [r["total_s"] / seconds for r in runs]
    json.dump({"threads": THREADS, "steps_timed": args.steps, name: out}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
