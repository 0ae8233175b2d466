#!/usr/bin/python3
"""Times Granite Speech and Granite Speech NAR at the release sizes in plain torch, the peers of
bench/corvane_granite_speech_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/granite_speech_peer.py granite --bits 16
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/granite_speech_peer.py granite --bits 4 --steps 4
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/granite_speech_peer.py nar

The front ends, the conformer encoder, both projectors and the NAR editor pass are the references
of apps/macos/CorvaneSTT/tests/data/make_granite_speech_fixtures.py and
make_granite_nar_fixtures.py at the configurations' defaults with random weights (float32 audio
side for Granite Speech, bfloat16 throughout for NAR); only the rotary angles are cast to the
activations' dtype. Granite Speech's language model runs here with a key-value cache: the prompt
of 10 s (14 text ids, 102 audio embeddings, 16 text ids) in one causal pass, then one position
per step, with an output bias that keeps the end token from winning. Its 4-bit copy is stored
packed (group 64, bfloat16 scales and offsets) and, torch having no 4-bit product, each matrix
is dequantized to float32 where it is used. With --steps below 40 the steps are timed as given
and scaled to 40. Prints the phases' seconds and the real-time factor (median of the runs) as
JSON.
"""

import argparse
import json
import math
import os
import statistics
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "apps", "macos", "CorvaneSTT", "tests", "data")
sys.path.insert(0, DATA)
import make_granite_speech_fixtures as gs  # noqa: E402
import make_granite_nar_fixtures as nar  # noqa: E402
import lm_reference as lm  # noqa: E402  (on the path the generators set)

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

SECONDS, TOKENS, END = 10.0, 40, 100257
DTYPE = torch.float32


def draw(shape, g, scale):
    return ((torch.rand(shape, generator=g) * 2 - 1) * scale).to(DTYPE)


gs.draw = draw

# Granite Speech's defaults (NAR's encoder differs in depth and CTC width, set in nar_weights).
(gs.IN, gs.ENC_L, gs.ENC_D, gs.ENC_H, gs.ENC_DH, gs.ENC_OUT, gs.CTX, gs.MAXPOS, gs.KERNEL, gs.FFM,
 gs.CEF) = 160, 10, 1024, 8, 128, 42, 200, 512, 15, 4, 2
gs.P_D, gs.P_L, gs.P_H, gs.P_I, gs.WINDOW, gs.DOWN = 1024, 2, 16, 4096, 15, 5
gs.NQ = gs.WINDOW // gs.DOWN
gs.V, gs.D, gs.I, gs.L, gs.H, gs.KV = 100353, 2048, 4096, 40, 16, 4
gs.HD = gs.D // gs.H
gs.ATT_MULT, gs.EMB_MULT, gs.RES_MULT, gs.LOGIT_SCALE = 0.0078125, 12.0, 0.22, 8.0
AUDIO_TOKEN = 100352


def rotate(x, periods, offset=0):
    half = x.shape[-1] // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float32) + offset
    ang = pos[:, None] / torch.from_numpy(np.asarray(periods, dtype=np.float32))[None, :]
    cos, sin = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


gs.rotate = rotate
# The references bind the fixtures' kernel 5 as a default argument.
gs.conformer_block.__defaults__ = (False, gs.KERNEL)
PERIODS = 10000.0 ** (2.0 * np.arange(gs.HD // 2) / gs.HD)


# ---------------------------------------------------------------- 4-bit matrices

class Packed:
    """Affine 4-bit in groups of 64: two codes a byte, bfloat16 scales and offsets."""

    def __init__(self, w):
        rows, cols = w.shape
        g = w.to(torch.float32).view(rows, cols // 64, 64)
        lo, hi = g.amin(-1), g.amax(-1)
        scale = ((hi - lo) / 15).clamp(min=1e-8)
        q = torch.round((g - lo[..., None]) / scale[..., None]).clamp(0, 15).to(torch.uint8).view(rows, cols)
        self.codes = q[:, 0::2] | (q[:, 1::2] << 4)
        self.scales, self.offsets = scale.to(torch.bfloat16), lo.to(torch.bfloat16)
        self.shape = (rows, cols)

    def dense(self, rows=None):
        codes = self.codes if rows is None else self.codes[rows]
        n = codes.shape[0]
        q = torch.stack([codes & 15, codes >> 4], -1).view(n, -1, 64).to(torch.float32)
        scales = self.scales if rows is None else self.scales[rows]
        offsets = self.offsets if rows is None else self.offsets[rows]
        return (q * scales.float()[..., None] + offsets.float()[..., None]).view(n, -1)


def mm(x, w):
    return x @ (w.dense() if isinstance(w, Packed) else w).t()


def embed(table, ids):
    return table.dense(ids) if isinstance(table, Packed) else table[ids]


# ---------------------------------------------------------------- Granite Speech

def granite_weights(bits):
    global DTYPE
    g = torch.Generator().manual_seed(1)
    DTYPE = torch.float32
    w = gs.encoder_weights(g, kernel=gs.KERNEL)
    w.update(gs.projector_weights(g, gs.ENC_D))
    DTYPE = torch.bfloat16
    inner = "language_model.model.model."

    def matrix(out, inp, scale):
        m = draw((out, inp), g, scale)
        return Packed(m) if bits == 4 else m

    w[inner + "embed_tokens.weight"] = matrix(gs.V, gs.D, 0.15)
    for n in range(gs.L):
        p = f"{inner}layers.{n}."
        for norm in ("input_layernorm", "post_attention_layernorm"):
            w[p + norm + ".weight"] = 1 + draw((gs.D,), g, 0.2)
        for name, out, inp in (("self_attn.q_proj", gs.H * gs.HD, gs.D), ("self_attn.k_proj", gs.KV * gs.HD, gs.D),
                               ("self_attn.v_proj", gs.KV * gs.HD, gs.D), ("self_attn.o_proj", gs.D, gs.H * gs.HD),
                               ("mlp.gate_proj", gs.I, gs.D), ("mlp.up_proj", gs.I, gs.D),
                               ("mlp.down_proj", gs.D, gs.I)):
            w[p + name + ".weight"] = matrix(out, inp, 2.0 / math.sqrt(inp))
    w[inner + "norm.weight"] = 1 + draw((gs.D,), g, 0.2)
    w["language_model.lm_head.weight"] = matrix(gs.V, gs.D, 3.0 / math.sqrt(gs.D))
    bias = torch.zeros(gs.V)
    bias[END] = -1e4
    w["lm_head.bias"] = bias
    return w


def lm_pass(x, w, cache, dtype):
    """Logits [1, n, V] of n new positions after the cache's; x is before the multiplier."""
    inner = "language_model.model.model."
    offset = cache[0][0].shape[2] if cache[0] is not None else 0
    h = x.to(dtype) * gs.EMB_MULT
    n = h.shape[1]
    allowed = torch.ones(n, offset + n, dtype=torch.bool)
    allowed[:, offset:] = lm.causal(n)
    for layer in range(gs.L):
        p = f"{inner}layers.{layer}."
        a = lm.rms(h, w[p + "input_layernorm.weight"].to(dtype), 1e-5)
        q = rotate(lm.split_heads(mm(a, w[p + "self_attn.q_proj.weight"]), gs.H, gs.HD), PERIODS, offset)
        k = rotate(lm.split_heads(mm(a, w[p + "self_attn.k_proj.weight"]), gs.KV, gs.HD), PERIODS, offset)
        v = lm.split_heads(mm(a, w[p + "self_attn.v_proj.weight"]), gs.KV, gs.HD)
        if cache[layer] is not None:
            k, v = torch.cat([cache[layer][0], k], 2), torch.cat([cache[layer][1], v], 2)
        cache[layer] = (k, v)
        o = lm.merge_heads(lm.attend(q, k, v, gs.ATT_MULT, allowed))
        h = h + mm(o, w[p + "self_attn.o_proj.weight"]) * gs.RES_MULT
        m = lm.rms(h, w[p + "post_attention_layernorm.weight"].to(dtype), 1e-5)
        m = F.silu(mm(m, w[p + "mlp.gate_proj.weight"])) * mm(m, w[p + "mlp.up_proj.weight"])
        h = h + mm(m, w[p + "mlp.down_proj.weight"]) * gs.RES_MULT
    h = lm.rms(h, w[inner + "norm.weight"].to(dtype), 1e-5)
    return (mm(h, w["language_model.lm_head.weight"]) + w["lm_head.bias"].to(dtype)) / gs.LOGIT_SCALE


def granite_run(w, samples, bits, steps):
    dtype = torch.float32 if bits == 4 else torch.bfloat16
    t0 = time.perf_counter()
    feats = torch.from_numpy(gs.features(samples))
    audio = gs.project(gs.encode(feats, w), w)  # [1, 102, 2048] float32
    t1 = time.perf_counter()
    table = w["language_model.model.model.embed_tokens.weight"]
    ids = list(range(1000, 1014)) + [AUDIO_TOKEN] * audio.shape[1] + list(range(2000, 2016))
    text = embed(table, torch.tensor([0 if i == AUDIO_TOKEN else i for i in ids])).to(dtype)
    x = torch.cat([text[:14], audio[0].to(dtype), text[14 + audio.shape[1]:]], 0)[None]
    cache = [None] * gs.L
    logits = lm_pass(x, w, cache, dtype)
    t2 = time.perf_counter()
    tokens = []
    for _ in range(steps):
        t = int(logits[0, -1].argmax())
        tokens.append(t)
        logits = lm_pass(embed(table, torch.tensor([t]))[None], w, cache, dtype)
    t3 = time.perf_counter()
    assert len(ids) == 132 and END not in tokens
    step = (t3 - t2) / steps
    return {"audio_s": t1 - t0, "prefill_s": t2 - t1, "step_ms": step * 1e3,
            "total_s": (t2 - t0) + TOKENS * step}


# ---------------------------------------------------------------- Granite Speech NAR

def nar_weights():
    global DTYPE
    DTYPE = torch.bfloat16
    gs.ENC_L, gs.ENC_OUT = 16, 348
    nar.ENC_L, nar.ENC_D, nar.ENC_H, nar.ENC_DH, nar.ENC_OUT, nar.SELF_COND, nar.POOL = 16, 1024, 8, 128, 348, 8, 4
    nar.INDICES = [4, 8, 12, -1]
    nar.P_L, nar.P_D, nar.P_H, nar.BLOCK, nar.DOWN, nar.MLP_RATIO = 2, 2048, 32, 15, 5, 2
    nar.NQ = nar.BLOCK // nar.DOWN
    nar.V, nar.D, nar.BLANK, nar.MIN_EDIT = 100352, 2048, 100257, 8
    gs.V = nar.V
    g = torch.Generator().manual_seed(1)
    w = gs.encoder_weights(g, kernel=gs.KERNEL)
    gs.linear_pair(w, "encoder.out_bpe", nar.V, nar.ENC_D, g, gain=3.0)
    p = "projector."
    for i in range(len(nar.INDICES)):
        gs.norm_pair(w, f"{p}layer_norms.{i}", nar.ENC_D, g)
    gs.linear_pair(w, p + "layer_projector", nar.P_D, len(nar.INDICES) * nar.ENC_D, g)
    w[p + "query"] = draw((1, nar.NQ, nar.P_D), g, 0.5)
    w[p + "window_positions"] = draw((1, nar.BLOCK, nar.P_D), g, 0.5)
    for n in range(nar.P_L):
        q = f"{p}qformer.layers.{n}."
        gs.norm_pair(w, q + "attn_norm", nar.P_D, g)
        for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
            gs.linear_pair(w, q + "cross_attention." + name, nar.P_D, nar.P_D, g)
        gs.norm_pair(w, q + "mlp_norm", nar.P_D, g)
        gs.linear_pair(w, q + "mlp.fc1", nar.P_D * nar.MLP_RATIO, nar.P_D, g)
        gs.linear_pair(w, q + "mlp.fc2", nar.P_D, nar.P_D * nar.MLP_RATIO, g)
    gs.norm_pair(w, p + "out_norm", nar.P_D, g)
    gs.linear_pair(w, p + "out_linear", nar.D, nar.P_D, g)
    lmw = gs.lm_weights(g)
    del lmw["language_model.lm_head.weight"]
    w.update(lmw)
    return w


def nar_run(w, samples):
    t0 = time.perf_counter()
    feats = torch.from_numpy(nar.features(samples))[None].to(torch.bfloat16)
    _, _, bpe, _, states = nar.encode(feats, w)
    proposal = nar.collapse(bpe[0].argmax(-1).tolist(), nar.BLANK)
    t1 = time.perf_counter()
    audio = nar.project(states, w)
    hypothesis = [1000 + 37 * i for i in range(TOKENS)]
    out = nar.edit(audio, nar.edit_sequence(hypothesis), w)
    final = nar.collapse(out[0].argmax(-1).tolist(), nar.BLANK)
    t2 = time.perf_counter()
    assert audio.shape[1] + out.shape[1] == 183
    return {"encoder_s": t1 - t0, "projector_editor_s": t2 - t1, "total_s": t2 - t0,
            "proposal": len(proposal), "final": len(final)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", choices=["granite", "nar"])
    ap.add_argument("--bits", type=int, choices=[16, 4], default=16)
    ap.add_argument("--steps", type=int, default=TOKENS)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-warm", action="store_true", help="skip the untimed first run")
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    samples = 0.1 * rng.standard_normal(int(SECONDS * 16000))
    if args.model == "granite":
        w = granite_weights(args.bits)
        name = f"GraniteSpeechTranscribe10s/bits:{args.bits}"
        run = lambda: granite_run(w, samples, args.bits, args.steps)  # noqa: E731
    else:
        w = nar_weights()
        name = "GraniteSpeechNARTranscribe10s"
        run = lambda: nar_run(w, samples)  # noqa: E731
    if not args.no_warm:
        run()  # one-off costs
    runs = [run() for _ in range(args.runs)]
    out = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    out["real_time_factor"] = out["total_s"] / SECONDS
    out["runs"] = [r["total_s"] / SECONDS for r in runs]
    json.dump({"threads": THREADS, "steps_timed": args.steps, name: out}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
