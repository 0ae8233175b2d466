#!/usr/bin/python3
"""Times a plain-torch Fish Speech S2 voice at the sizes of bench/corvane_fish_speech_bench.cpp,
its peer, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/fish_speech_peer.py --frames 3

Written from the voice's equations like apps/macos/CorvaneTTS/tests/data/fish_speech_reference.py
(whose block, rotation and embedding it mirrors), but over float32 activations with key-value
caches: the slow transformer of 36 layers of 2560 (32 heads, 8 key-value heads of 128,
feed-forward 9728, q/k norms, text vocabulary 155,776, tied head), the fast one of 4 layers of
2560 over 10 codebooks of 4096. Every linear and embedding layer holds 8-bit affine codes in
groups of 64 with bfloat16 scales and offsets and is dequantized to float32 where it is used
(torch has no 8-bit affine matmul), as a plain torch user would run such a checkpoint. The
Fish S1 DAC decode is the codec reference's (CorvaneCodecs/tests/data/fish_s1_reference.py) at
its default build with codebooks of 4096 codes, in float32, weight norms folded once. A
57-token prompt as ours, the end marker closed, top-k 30, top-p 0.7, temperature 0.7. With
--frames below 100 only that many frames are timed and scaled to 100 (every frame is nearly
the same work). --weights bfloat16 holds dense bfloat16 weights drawn as such instead (torch's
bfloat16 linear); --slow-layers N builds N of the 36 slow layers and scales their measured time
to 36 (the layers are alike). Prints, as JSON, the seconds of the prefill, one frame, the
decode of 100 frames and the sentence.
"""

import argparse
import json
import math
import os
import sys
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneCodecs", "tests", "data"))
import fish_s1_reference as fr  # noqa: E402

# The codec reference sets float64 and one thread for its tiny shapes.
torch.set_default_dtype(torch.float32)
torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)
torch.manual_seed(0)

DIM, LAYERS, HEADS, KV, HD, FF, VOCAB = 2560, 36, 32, 8, 128, 9728, 155776
FAST_LAYERS, CODES, NCB = 4, 4096, 10
SEM_START, SEM_END, END = 151678, 155773, 151645
PROMPT, FRAMES, FRAME_SAMPLES = 57, 100, 2048
GROUP = 64


class Dense:
    """bfloat16 weights [out, in] drawn directly, for the --weights bfloat16 run."""

    def __init__(self, out, inp):
        self.weight = (torch.randn(out, inp, dtype=torch.bfloat16) * 0.02)
        self.shape = (out, inp)

    def dense(self, rows=None):
        return self.weight if rows is None else self.weight[rows]

    def __call__(self, x):
        return F.linear(x.to(torch.bfloat16), self.weight).float()


class Q8:
    """8-bit affine codes [out, in] in groups of 64, dequantized where used."""

    def __init__(self, out, inp):
        self.codes = torch.randint(0, 256, (out, inp), dtype=torch.uint8)
        self.scale = torch.full((out, inp // GROUP, 1), 0.04 / 255, dtype=torch.bfloat16)
        self.bias = torch.full((out, inp // GROUP, 1), -0.02, dtype=torch.bfloat16)
        self.shape = (out, inp)

    def dense(self, rows=None):
        c, s, b = (self.codes, self.scale, self.bias) if rows is None else \
            (self.codes[rows], self.scale[rows], self.bias[rows])
        w = c.view(c.shape[0], -1, GROUP).float() * s.float() + b.float()
        return w.view(c.shape[0], -1)

    def __call__(self, x):
        return F.linear(x, self.dense())


def rms(x, w, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w


def tables(length):
    inv = 1.0 / torch.pow(torch.tensor(1000000.0), torch.arange(0, HD, 2, dtype=torch.float32) / HD)
    ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
    return torch.cos(ang).bfloat16().float(), torch.sin(ang).bfloat16().float()


def rotate(x, cos, sin, offset):
    L = x.shape[2]
    c, s = cos[offset:offset + L][None, None], sin[offset:offset + L][None, None]
    a, b = x[..., 0::2], x[..., 1::2]
    return torch.stack([a * c - b * s, b * c + a * s], -1).reshape(x.shape)


Layer = Q8
SLOW_LAYER_SECONDS = [0.0]


class Block:
    def __init__(self, qk_norm):
        self.wqkv, self.wo = Layer((HEADS + 2 * KV) * HD, DIM), Layer(DIM, HEADS * HD)
        self.w1, self.w3, self.w2 = Layer(FF, DIM), Layer(FF, DIM), Layer(DIM, FF)
        self.n1, self.n2 = torch.ones(DIM), torch.ones(DIM)
        self.qn = torch.ones(HD) if qk_norm else None
        self.kn = torch.ones(HD) if qk_norm else None

    def __call__(self, x, cache, cos, sin):
        B, L, _ = x.shape
        offset = 0 if cache[0] is None else cache[0].shape[2]
        y = self.wqkv(rms(x, self.n1))
        q = y[..., :HEADS * HD].reshape(B, L, HEADS, HD).transpose(1, 2)
        k = y[..., HEADS * HD:(HEADS + KV) * HD].reshape(B, L, KV, HD).transpose(1, 2)
        v = y[..., (HEADS + KV) * HD:].reshape(B, L, KV, HD).transpose(1, 2)
        if self.qn is not None:
            q, k = rms(q, self.qn), rms(k, self.kn)
        q, k = rotate(q, cos, sin, offset), rotate(k, cos, sin, offset)
        if cache[0] is not None:
            k, v = torch.cat([cache[0], k], 2), torch.cat([cache[1], v], 2)
        cache[0], cache[1] = k, v
        kk, vv = k.repeat_interleave(HEADS // KV, 1), v.repeat_interleave(HEADS // KV, 1)
        s = q @ kk.transpose(-1, -2) * HD ** -0.5
        if L > 1:
            s = s + torch.triu(torch.full((L, L), float("-inf")), 1)
        o = (torch.softmax(s, -1) @ vv).transpose(1, 2).reshape(B, L, HEADS * HD)
        h = x + self.wo(o)
        f = rms(h, self.n2)
        return h + self.w2(F.silu(self.w1(f)) * self.w3(f))


class Voice:
    def __init__(self, slow_layers):
        self.emb = Layer(VOCAB, DIM)
        self.cb = Layer(CODES * NCB, DIM)
        self.layers = [Block(True) for _ in range(slow_layers)]
        self.norm = torch.ones(DIM)
        self.fast_emb = Layer(CODES, DIM)
        self.fast = [Block(False) for _ in range(FAST_LAYERS)]
        self.fast_norm = torch.ones(DIM)
        self.fast_out = Layer(CODES, DIM)
        self.cos, self.sin = tables(32768)
        self.fcos, self.fsin = tables(NCB + 1)
        self.bias = torch.full((VOCAB,), -1e9)
        self.bias[SEM_START:SEM_END + 1] = 0

    def embed(self, grid):
        tokens = grid[0, 0]
        t = self.emb.dense(tokens)
        semantic = (tokens >= SEM_START) & (tokens <= SEM_END)
        if bool(semantic.any()):
            s = sum(self.cb.dense(grid[0, 1 + i] + i * CODES) for i in range(NCB))
            t = torch.where(semantic[:, None], (t + s) / math.sqrt(NCB + 1), t)
        return t[None]

    def slow(self, grid, caches):
        h = self.embed(grid).float()
        start = time.perf_counter()
        for layer, cache in zip(self.layers, caches):
            h = layer(h, cache, self.cos, self.sin)
        SLOW_LAYER_SECONDS[0] += time.perf_counter() - start
        n = rms(h[:, -1], self.norm)
        return F.linear(n.to(self.emb.dense().dtype), self.emb.dense()).float(), n

    def fast_step(self, x, caches):
        h = x[:, None].float()
        for layer, cache in zip(self.fast, caches):
            h = layer(h, cache, self.fcos, self.fsin)
        return self.fast_out(rms(h[:, -1], self.fast_norm))


def sample(logits, top_k=30, top_p=0.7, temperature=0.7):
    order = torch.argsort(logits, -1, descending=True)
    sorted_logits = logits.gather(-1, order)
    running = torch.cumsum(torch.softmax(sorted_logits, -1), -1)
    rank = torch.arange(logits.shape[-1])
    remove = ((running > top_p) | (rank >= top_k)) & (rank > 0)
    kept = torch.where(remove, torch.tensor(float("-inf")), sorted_logits)
    pick = torch.multinomial(torch.softmax(kept / temperature, -1), 1)
    return int(order.gather(-1, pick))


def frame(voice, logits, hidden, caches):
    t = sample(logits[0] + voice.bias)
    codes = [t - SEM_START]
    fast = [[None, None] for _ in voice.fast]
    voice.fast_step(hidden, fast)
    x = voice.fast_emb.dense(torch.tensor(codes))
    for _ in range(1, NCB):
        codes.append(sample(voice.fast_step(x, fast)[0]))
        x = voice.fast_emb.dense(torch.tensor(codes[-1:]))
    column = torch.tensor([t] + codes).reshape(1, 1 + NCB, 1)
    logits, hidden = voice.slow(column, caches)
    return codes, logits, hidden


def codec():
    c = dict(fr.BASE, encoder_dim=64, encoder_rates=[2, 4, 8, 8], latent_dim=1024, decoder_dim=1536,
             decoder_rates=[8, 8, 4, 2], n_codebooks=9, codebook_size=4096, codebook_dim=8,
             semantic_codebook_size=4096, downsample_factor=[2, 2], sample_rate=44100,
             encoder_transformer_layers=[0, 0, 0, 4], decoder_transformer_layers=[4, 0, 0, 0],
             quantizer_transformer_block_size=4096, quantizer_transformer_layers=8,
             quantizer_transformer_heads=16, quantizer_transformer_dim=1024,
             quantizer_transformer_intermediate_size=3072, quantizer_transformer_head_dim=64,
             quantizer_window_size=128, transformer_block_size=16384, transformer_head_dim=64)
    p = {k: v.float() for k, v in fr.make_params(c, torch.Generator().manual_seed(3)).items()}
    folded = {}
    plain_wn = fr.wn

    def wn(params, key):
        if key not in folded:
            folded[key] = plain_wn(params, key)
        return folded[key]

    def rope(x, base):
        B, T, H, D = x.shape
        freqs = 1.0 / torch.tensor(base, dtype=torch.float32) ** (torch.arange(0, D, 2, dtype=torch.float32) / D)
        ang = torch.outer(torch.arange(T, dtype=torch.float32), freqs)
        c_, s_ = ang.cos()[None, :, None, :], ang.sin()[None, :, None, :]
        a, b = x[..., 0::2], x[..., 1::2]
        return torch.stack([a * c_ - b * s_, b * c_ + a * s_], -1).reshape(x.shape)

    fr.wn, fr.rope = wn, rope

    def decode(codes):
        latent = fr.from_codes(codes[:, :1], p, "quantizer.semantic_quantizer") + \
            fr.from_codes(codes[:, 1:], p, "quantizer.quantizer")
        audio = fr.decoder(fr.upsample(latent, p, c), p, c)
        return audio[..., : codes.shape[-1] * FRAME_SAMPLES]

    decode(torch.zeros(1, NCB, 2, dtype=torch.long))  # folds the weight norms
    return decode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=FRAMES)
    ap.add_argument("--weights", default="q8", choices=["q8", "bfloat16"])
    ap.add_argument("--slow-layers", type=int, default=LAYERS)
    args = ap.parse_args()
    global Layer
    Layer = Q8 if args.weights == "q8" else Dense
    voice = Voice(args.slow_layers)
    # With fewer slow layers, their time is scaled to the full stack.
    scale = LAYERS / args.slow_layers - 1
    decode = codec()
    prompt = torch.zeros(1, 1 + NCB, PROMPT, dtype=torch.long)
    prompt[0, 0] = torch.arange(1000, 1000 + 37 * PROMPT, 37)
    caches = [[None, None] for _ in voice.layers]
    start = time.perf_counter()
    logits, hidden = voice.slow(prompt, caches)
    prefill = time.perf_counter() - start + scale * SLOW_LAYER_SECONDS[0]
    frames = []
    SLOW_LAYER_SECONDS[0] = 0.0
    start = time.perf_counter()
    for _ in range(args.frames):
        codes, logits, hidden = frame(voice, logits, hidden, caches)
        frames.append(codes)
    per_frame = (time.perf_counter() - start + scale * SLOW_LAYER_SECONDS[0]) / args.frames
    grid = torch.tensor((frames * (FRAMES // len(frames) + 1))[:FRAMES]).T[None]
    start = time.perf_counter()
    wave = decode(grid)
    decode_s = time.perf_counter() - start
    print(json.dumps({"threads": THREADS, "weights": args.weights, "slow_layers_built": args.slow_layers,
                      "frames_timed": args.frames, "prefill_s": prefill,
                      "frame_s": per_frame, "decode_s": decode_s, "samples": int(wave.numel()),
                      "sentence_s": prefill + FRAMES * per_frame + decode_s}))


if __name__ == "__main__":
    main()
