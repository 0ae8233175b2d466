#!/usr/bin/python3
"""The peer of bench/corvane_spark_bench.cpp: the Spark voice in plain torch at the benchmark's
release shapes, on the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/spark_peer.py --mode controllable --dtype float32
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/spark_peer.py --mode clone --dtype bfloat16

The BiCodec (speaker encoder, perceiver, FSQ, feature encoder, quantizer, prenet, wave
generator), the mel front end and wav2vec2 are those of the voice's plain-torch reference
(apps/macos/CorvaneTTS/tests/data/spark_reference.py) with the built-in document's sizes, in
float32 (wav2vec2 stops after the last mixed state, as ours does). The language model is a
Qwen2 with per-layer key/value buffers at the benchmark's sizes (896 wide, 24 layers, 14 heads
of 64 on 2 key-value heads, inner 4864, a tied 166,000-row embedding), in the run's dtype, with
the repetition penalty of the voice's defaults; the head reads the last row only, and one
float32 row goes through torch.mv (twice as fast as F.linear on this torch build). The scripted
ids, the texts and the one-id-per-word tokens are the C++ benchmark's. Prints, as JSON, the
seconds of each stage and the real-time factor.
"""

import argparse
import json
import math
import os
import re
import sys
import tempfile
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
_argv = sys.argv
sys.argv = [_argv[0], tempfile.gettempdir()]  # the reference reads its output folder at import
import spark_reference as ref  # noqa: E402
sys.argv = _argv

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float32)

SR = 16000
TEXT = "The mitochondria is the powerhouse of the cell, and today we see why that matters."
TRANSCRIPT = ("Cells need energy to live, and most of it comes from small parts inside them, which we "
              "study in our class today.")
STOP, SEMANTIC, GLOBAL = 151645, 151700, 159900
GLOBALS, SEMANTICS = 32, 250

# The built-in BiCodec document, its default encoder section, and the fixed sizes.
ref.DOC = {
    "mel_params": {"sample_rate": SR},
    "encoder": {"input_channels": 1024, "vocos_dim": 384, "vocos_intermediate_dim": 2048,
                "vocos_num_layers": 12, "out_channels": 1024, "sample_ratios": [1, 1]},
    "decoder": {"input_channel": 1024, "channels": 1536, "rates": [8, 5, 4, 2], "kernel_sizes": [16, 11, 8, 4]},
    "quantizer": {"input_dim": 1024, "codebook_size": 8192, "codebook_dim": 8},
    "speaker_encoder": {"out_dim": 1024, "latent_dim": 128, "token_num": 32, "fsq_levels": [4] * 6},
    "prenet": {"input_channels": 1024, "vocos_dim": 384, "vocos_intermediate_dim": 2048,
               "vocos_num_layers": 12, "out_channels": 1024, "condition_dim": 1024,
               "sample_ratios": [1, 1], "use_tanh_at_final": False},
}
ref.SPK = {"channels": 512, "scale": 8, "se_bottleneck": 128, "context_dim": 1536, "depth": 2, "heads": 8,
           "dim_head": 64, "ff_mult": 4}
ref.W2V = {"conv_channels": 512, "conv_layers": [[10, 5], [3, 2], [3, 2], [3, 2], [3, 2], [2, 2], [2, 2]],
           "hidden": 1024, "layers": 24, "heads": 16, "intermediate": 4096, "pos_kernel": 128,
           "pos_groups": 16, "mixed": [11, 14, 16]}
ref.LEVELS = ref.DOC["speaker_encoder"]["fsq_levels"]
ref.BASIS = [int(np.prod(ref.LEVELS[:j])) for j in range(len(ref.LEVELS))]
D, LAYERS, HEADS, KV, HD, INNER, VOCAB = 896, 24, 14, 2, 64, 4864, 166000


def float32_params(make, seed):
    double = torch.Tensor.double
    torch.Tensor.double = lambda self: self  # draw and keep float32
    try:
        return make(seed)
    finally:
        torch.Tensor.double = double


def indices_to_codes(ids):
    digits = (ids[..., None] // torch.tensor(ref.BASIS)) % ref.LEVELS[0]
    half = ref.LEVELS[0] // 2
    return (digits.float() - half) / half


ref.indices_to_codes = indices_to_codes


def w2v_features(p, samples):
    """The reference's wav2vec2 in float32, stopping after the last mixed state."""
    W = ref.W2V
    x = torch.from_numpy(samples).float()
    x = (x - x.mean()) / torch.sqrt(((x - x.mean()) ** 2).mean() + 1e-7)
    h = x[None, None, :]
    for i, (k, s) in enumerate(W["conv_layers"]):
        n = "feature_extractor.conv_layers.%d." % i
        h = F.conv1d(h, ref.tconv(p[n + "conv.weight"]), p[n + "conv.bias"], stride=s)
        h = ref.gelu(F.layer_norm(h.transpose(1, 2), (h.shape[1],), p[n + "layer_norm.weight"],
                                  p[n + "layer_norm.bias"], 1e-5).transpose(1, 2))
    C, H = W["conv_channels"], W["hidden"]
    h = F.layer_norm(h.transpose(1, 2), (C,), p["feature_projection.layer_norm.weight"],
                     p["feature_projection.layer_norm.bias"], 1e-5)
    h = F.linear(h, p["feature_projection.projection.weight"], p["feature_projection.projection.bias"])
    v, g = ref.tconv(p["encoder.pos_conv_embed.conv.weight_v"]), p["encoder.pos_conv_embed.conv.weight_g"].permute(0, 2, 1)
    w = g * v / torch.sqrt((v * v).sum((0, 1), keepdim=True))
    k = W["pos_kernel"]
    y = F.conv1d(h.transpose(1, 2), w, p["encoder.pos_conv_embed.conv.bias"], padding=k // 2, groups=W["pos_groups"])
    if k % 2 == 0:
        y = y[:, :, :-1]
    h = h + ref.gelu(y).transpose(1, 2)
    nh, mixed = W["heads"], W["mixed"]
    states = []
    for i in range(max(mixed)):
        states.append(h)
        b = "encoder.layers.%d." % i
        lin = lambda x, n: F.linear(x, p[b + n + ".weight"], p[b + n + ".bias"])
        a = F.layer_norm(h, (H,), p[b + "layer_norm.weight"], p[b + "layer_norm.bias"], 1e-5)
        B, T, _ = a.shape
        heads = lambda t: t.reshape(B, T, nh, H // nh).transpose(1, 2)
        q = heads(lin(a, "attention.q_proj") * (H // nh) ** -0.5)
        s = torch.softmax(q @ heads(lin(a, "attention.k_proj")).transpose(-1, -2), -1)
        o = (s @ heads(lin(a, "attention.v_proj"))).transpose(1, 2).reshape(B, T, H)
        h = h + lin(o, "attention.out_proj")
        f = F.layer_norm(h, (H,), p[b + "final_layer_norm.weight"], p[b + "final_layer_norm.bias"], 1e-5)
        h = h + lin(ref.gelu(lin(f, "feed_forward.intermediate_dense")), "feed_forward.output_dense")
    states.append(h)
    return sum(states[i] for i in mixed) / len(mixed)


# ---- the language model ---------------------------------------------------------------------

def lm_weights(dtype):
    gen = torch.Generator().manual_seed(3)
    r = lambda *shape: (torch.randn(*shape, generator=gen) * 0.02).to(dtype)
    layers = []
    for _ in range(LAYERS):
        layers.append({"q": (r(D, D), r(D)), "k": (r(KV * HD, D), r(KV * HD)), "v": (r(KV * HD, D), r(KV * HD)),
                       "o": r(D, D), "gate": r(INNER, D), "up": r(INNER, D), "down": r(D, INNER),
                       "n1": torch.ones(D, dtype=dtype), "n2": torch.ones(D, dtype=dtype)})
    return layers, r(VOCAB, D), torch.ones(D, dtype=dtype)


def rms(x, w):
    xf = x.float()
    return (xf * torch.rsqrt((xf * xf).mean(-1, keepdim=True) + 1e-6)).to(x.dtype) * w


def rope(x, at):
    half = HD // 2
    inv = 1000000.0 ** (-torch.arange(half, dtype=torch.float32) * 2 / HD)
    a = torch.arange(at, at + x.shape[-2], dtype=torch.float32)[:, None] * inv[None]
    cos, sin = torch.cos(a).to(x.dtype), torch.sin(a).to(x.dtype)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


def lin(x, w, b=None):
    """F.linear, except that one float32 row goes through torch.mv, which this torch build (its
    BLAS is the generic one) runs about twice as fast."""
    if x.shape[-2] == 1 and x.dtype == torch.float32:
        y = torch.mv(w, x.reshape(-1))
        return (y if b is None else y + b).view(*x.shape[:-1], -1)
    return F.linear(x, w, b)


def forward(lm, ids, keys, values, at):
    """ids [L] at positions at ... at + L - 1; returns the last row's logits."""
    layers, emb, norm = lm
    L = len(ids)
    x = emb[torch.tensor(ids)][None]
    group = HEADS // KV
    for i, b in enumerate(layers):
        h = rms(x, b["n1"])
        q = rope(lin(h, *b["q"]).view(1, L, HEADS, HD).transpose(1, 2), at)
        k = rope(lin(h, *b["k"]).view(1, L, KV, HD).transpose(1, 2), at)
        keys[i][:, :, at:at + L] = k
        values[i][:, :, at:at + L] = lin(h, *b["v"]).view(1, L, KV, HD).transpose(1, 2)
        # Each key-value head serves its group of query heads by broadcasting.
        kk = keys[i][:, :, None, :at + L]
        vv = values[i][:, :, None, :at + L]
        s = q.reshape(1, KV, group, L, HD) @ kk.transpose(-1, -2) / math.sqrt(HD)
        if L > 1:
            s = s + torch.full((L, at + L), -math.inf, dtype=s.dtype).triu(at + 1)
        a = (torch.softmax(s.float(), -1).to(q.dtype) @ vv).reshape(1, HEADS, L, HD)
        x = x + lin(a.transpose(1, 2).reshape(1, L, D), b["o"])
        h = rms(x, b["n2"])
        x = x + lin(F.silu(lin(h, b["gate"])) * lin(h, b["up"]), b["down"])
    return lin(rms(x[:, -1:], norm), emb)[0, 0].float()


def penalise(logits, context):
    ids = torch.tensor(sorted(set(context[-20:])))
    g = logits[ids]
    logits[ids] = torch.where(g < 0, g * 1.3, g / 1.3)
    return logits


def generate(lm, prompt, script):
    """The prompt pass, then one step per scripted id until the stop id is sampled."""
    total = len(prompt) + len(script) + 1
    keys = [torch.zeros(1, KV, total, HD, dtype=lm[1].dtype) for _ in range(LAYERS)]
    values = [torch.zeros(1, KV, total, HD, dtype=lm[1].dtype) for _ in range(LAYERS)]
    start = time.perf_counter()
    logits = forward(lm, prompt, keys, values, 0)
    context = list(prompt)
    penalise(logits, context)
    after_prompt = time.perf_counter()
    at = len(prompt)
    for t in script:
        if t == STOP:
            break
        context.append(t)
        logits = penalise(forward(lm, [t], keys, values, at), context)
        at += 1
    return after_prompt - start, time.perf_counter() - after_prompt


def encode(text):
    """The C++ benchmark's tokenizer: a special-token text, a word with its leading space, or a
    byte, one id each."""
    return [hash(m) % 100000 for m in re.findall(r"<\|[a-z_0-9]+\|>| ?[A-Za-z]+|.", text, re.S)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=("controllable", "clone"), default="controllable")
    ap.add_argument("--dtype", choices=("float32", "bfloat16"), default="float32")
    args = ap.parse_args()
    dtype = getattr(torch, args.dtype)
    p = float32_params(ref.bicodec_params, 5)
    lm = lm_weights(dtype)
    semantic_script = [SEMANTIC + (37 * i + 5) % 8192 for i in range(SEMANTICS)]
    out = {"mode": args.mode, "dtype": args.dtype, "threads": THREADS}

    if args.mode == "clone":
        w = float32_params(ref.w2v_params, 6)
        gen = np.random.default_rng(1)
        audio = (gen.standard_normal(10 * SR) * 0.1).astype(np.float32)
        start = time.perf_counter()
        mels = torch.from_numpy(ref.speaker_mels(ref.segment(audio))).float()
        g, _ = ref.speaker_tokenize(p, mels)
        globals_ = g[0, 0].tolist()
        s, _ = ref.tokenize_semantic(p, w2v_features(w, audio))
        out["reference_s"] = time.perf_counter() - start
        prompt = encode(ref.clone(TEXT, TRANSCRIPT, globals_, s[0].tolist()))
        script = semantic_script + [STOP]
        out["transcript_tokens"] = len(encode(TRANSCRIPT))
    else:
        out["reference_s"] = 0.0
        prompt = encode(ref.controllable(TEXT, 0))
        globals_ = [(7 * i) % 4096 for i in range(GLOBALS)]
        script = [GLOBAL + i for i in globals_] + semantic_script + [STOP]
    out["prompt_tokens"] = len(prompt)
    out["prompt_pass_s"], out["steps_s"] = generate(lm, prompt, script)

    start = time.perf_counter()
    semantic = torch.tensor([[t - SEMANTIC for t in semantic_script]])
    _, wave = ref.detokenize(p, semantic, torch.tensor([globals_]))
    out["decode_s"] = time.perf_counter() - start
    out["audio_s"] = wave.numel() / SR
    out["first_audio_s"] = out["reference_s"] + out["prompt_pass_s"] + out["steps_s"] + out["decode_s"]
    out["real_time_factor"] = out["first_audio_s"] / out["audio_s"]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
