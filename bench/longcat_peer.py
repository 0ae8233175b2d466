#!/usr/bin/python3
"""Times the plain-torch LongCat reference of apps/macos/CorvaneTTS/tests/data/longcat_reference.py
at the default sizes, the peer of bench/corvane_longcat_bench.cpp, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/longcat_peer.py --seconds 10 --dtype float32
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/longcat_peer.py --seconds 30 --dtype bfloat16 --steps 2

The encoder, the transformer, the CFG sampler and the VAE decoder are the reference's, with its
random weights drawn in float32 (then cast to the run's dtype) instead of float64, and computing
in the run's dtype: the rotary table and the time embedding's frequencies are made in float32 and
cast, the VAE's transposed convolutions run in float32 (torch 1.13 has no bfloat16 one on
the CPU), and the encoder runs without its mask (all ones here, which is the same). The texts, the
frame counts (117 and 351) and the one-id-per-word tokens are the C++ benchmark's. With --steps
below 15 only that many Euler steps are timed and scaled to 15 (every step is the same two
transformer calls). Prints, as JSON, the seconds of the encoder, the 15 steps, the whole decode and
the first 2 s chunk's decode (with its 0.5 s overlap), the sentence (encoder, steps, whole decode)
and the first audio of a stream (encoder, steps, first chunk).
"""

import argparse
import json
import math
import os
import sys
import tempfile
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
_argv = sys.argv
sys.argv = [_argv[0], tempfile.gettempdir()]  # the reference reads its output folder at import
import longcat_reference as ref  # noqa: E402
sys.argv = _argv

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)

TEN = ("The mitochondria is the powerhouse of the cell, and today we will see why that matters for "
       "every living thing we study in class and at home every day.")
THIRTY = ("The mitochondria is the powerhouse of the cell, and today we will see why that matters for "
          "every living thing we study in class. First we look at how the inner membrane folds into "
          "ridges, which gives the enzymes of respiration far more room to work. Then we follow one "
          "molecule of sugar from the moment it enters the cell until its energy is stored as a small "
          "charged carrier. Finally we compare plant and animal cells, and ask why muscles hold so many "
          "of these tiny engines.")

RELEASE = {
    "model_type": "longcat_audiodit",
    "dit_dim": 1536, "dit_depth": 24, "dit_heads": 24, "dit_text_dim": 768, "latent_dim": 64,
    "latent_hop": 2048, "sampling_rate": 24000, "max_wav_duration": 30.0, "repa_dit_layer": 8,
    "text_encoder_model": "google/umt5-base",
    "vae_config": {"channels": 128, "c_mults": [1, 2, 4, 8, 16], "strides": [2, 4, 4, 8, 8],
                   "latent_dim": 64, "encoder_latent_dim": 128, "downsampling_ratio": 2048,
                   "sample_rate": 24000},
    "text_encoder_config": {"vocab_size": 256384, "d_model": 768, "d_kv": 64, "d_ff": 2048,
                            "num_layers": 12, "num_heads": 12, "relative_attention_num_buckets": 32,
                            "relative_attention_max_distance": 128},
}
STEPS, CFG = 15, 4.0


def word_ids(text):
    words = sorted(set(ref.normalize_text(TEN).split()) | set(ref.normalize_text(THIRTY).split()))
    return [100 + words.index(w) for w in text.split()] + [1]


def rotary(x):
    n, dh = x.shape[-2], x.shape[-1]
    k = torch.arange(dh // 2, dtype=torch.float32)
    inv = torch.pow(torch.tensor(100000.0), -2 * k / dh)
    a = torch.arange(n, dtype=torch.float32)[:, None] * inv[None]
    table = torch.cat([a, a], -1).to(x.dtype)
    rot = torch.cat([-x[..., dh // 2:], x[..., :dh // 2]], -1)
    return x * torch.cos(table) + rot * torch.sin(table)


def time_embedding(w, t):
    half = 128
    freqs = torch.exp(torch.arange(half, dtype=torch.float32) * (-9.2103405 / (half - 1)))
    args = (1000 * t.float())[:, None] * freqs[None]
    e = torch.cat([torch.sin(args), torch.cos(args)], -1).to(t.dtype)
    lin = ref.linear
    return lin(w, "transformer.time_embed.time_mlp.1",
               torch.nn.functional.silu(lin(w, "transformer.time_embed.time_mlp.0", e)))


def vae_conv(w, name, x, stride=1, padding=0, dilation=1, transposed=False):
    # The reference's convolution, except that torch 1.13 has no bfloat16 transposed convolution on
    # the CPU (it takes the kernel for a forward one): that runs in float32.
    b = w.get(name + ".bias")
    xt = x.transpose(1, 2)
    if transposed:
        wt = w[name + ".weight"].permute(2, 0, 1)
        y = torch.nn.functional.conv_transpose1d(xt.float(), wt.float(), None if b is None else b.float(),
                                                 stride=stride, padding=padding).to(x.dtype)
    else:
        y = torch.nn.functional.conv1d(xt, w[name + ".weight"].permute(0, 2, 1), b, stride=stride,
                                       padding=padding, dilation=dilation)
    return y.transpose(1, 2)


def encode_text(w, c, ids):
    h, e = ref.umt5(w, c, ids, None)
    return ref.normalize_features(h) + ref.normalize_features(e)


ref.rotary = rotary
ref.time_embedding = time_embedding
ref.encode_text = encode_text
ref.vae_conv = vae_conv
ref.tokenize = word_ids


def weights(dtype):
    double = torch.Tensor.double
    torch.Tensor.double = lambda self: self  # draw and keep float32
    try:
        w = ref.make_weights(RELEASE, 5)
    finally:
        torch.Tensor.double = double
    for k in list(w):
        w[k] = w[k].to(dtype)
    return w


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, choices=(10, 30), default=10)
    ap.add_argument("--dtype", choices=("float32", "bfloat16"), default="float32")
    ap.add_argument("--steps", type=int, default=STEPS)
    args = ap.parse_args()
    dtype = getattr(torch, args.dtype)
    torch.set_default_dtype(torch.float32)
    w = weights(dtype)
    torch.set_default_dtype(dtype)
    c = ref.resolved(RELEASE)
    text = TEN if args.seconds == 10 else THIRTY
    _, frames = ref.frame_plan(c, text, None, None)
    ids = torch.tensor([word_ids(ref.normalize_text(text))])

    start = time.perf_counter()
    ref.encode_text(w, c, ids)
    encoder = time.perf_counter() - start

    x0 = torch.randn(1, frames, 64, generator=torch.Generator().manual_seed(1)).to(dtype)
    start = time.perf_counter()
    latent, _, total = ref.sample(w, c, text, args.steps + 1, CFG, "cfg", x0)
    steps = (time.perf_counter() - start - encoder) * STEPS / args.steps
    assert total == frames and latent.shape == (1, frames, 64)

    start = time.perf_counter()
    audio = ref.decode(w, c, latent)
    whole = time.perf_counter() - start
    ratio, rate = c["vae"]["downsampling_ratio"], c["sampling_rate"]
    chunk, overlap = math.trunc(2.0 * rate / ratio), math.trunc(0.5 * rate / ratio)
    start = time.perf_counter()
    ref.decode(w, c, latent[:, :min(frames, chunk + overlap)])
    first = time.perf_counter() - start
    seconds = audio.numel() / rate
    sentence = encoder + steps + whole
    print(json.dumps({
        "dtype": args.dtype, "frames": frames, "text_tokens": ids.shape[1], "audio_s": seconds,
        "threads": THREADS, "timed_steps": args.steps, "encoder_s": encoder, "steps_s": steps,
        "decode_s": whole, "first_chunk_decode_s": first, "sentence_s": sentence,
        "real_time_factor": sentence / seconds, "first_audio_s": encoder + steps + first}))


if __name__ == "__main__":
    main()
