#!/usr/bin/python3
"""Times a plain-torch Audio8 voice at the sizes of bench/corvane_audio8_bench.cpp, its peer,
with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/audio8_peer.py --frames 20

Written from the voice's equations like apps/macos/CorvaneTTS/tests/data/audio8_reference.py,
over torch tensors in bfloat16 with key-value caches: the slow transformer of 24 layers of 896
(14 heads, 2 key-value heads of 64, feed-forward 4864, q/k/v biases, vocabulary 155,776, tied
head), the fast one of 4 layers of 896 over 10 codebooks of 4096, and the Falcon-H1 slow stack
at its defaults (one Mamba-2 step per frame, vectorised over heads). The codec is the
reference's own encoder, quantizer and decoder (imported, its widths set to the published
ones: 64 doubled over strides 2, 4, 8, 8, four encoder layers in 512-latent windows, decoder
1536, eight pre and post layers in 128-frame windows) in float32, as torch 1.13 has no
bfloat16 transposed convolution on the CPU. A 26-token prompt, top-k 50, top-p 0.9,
temperature 0.7 and the repetition-aware second draw, 200 frames; with --frames below 200 only
that many are timed and scaled. Prints, as JSON, the seconds of the prefill, one frame (at
offset 300 after a 300-column prompt, and for Falcon-H1), the codec's encode and decode of
10 s and the sentence.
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
DATA = os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data")
sys.path.insert(0, DATA)
_argv, sys.argv = sys.argv, [sys.argv[0], "/nonexistent"]
import audio8_reference as ar  # noqa: E402
sys.argv = _argv

# The reference sets float64 and one thread for its tiny shapes.
torch.set_default_dtype(torch.float32)
torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)
torch.manual_seed(0)

BF = torch.bfloat16
DIM, LAYERS, HEADS, KV, HD, FF, VOCAB = 896, 24, 14, 2, 64, 4864, 155776
FAST_LAYERS, CODES, NCB = 4, 4096, 10
SEM_BEGIN, SEM_END, END = 151678, 155773, 151645
FRAMES, PROMPT, OFFSET = 200, 26, 300
TOP_K, TOP_P, TEMP, RAS_P = 50, 0.9, 0.7, 0.9
MAMBA = dict(d_ssm=768, d_state=64, groups=1, heads=24, d_head=32, d_conv=4)


def rand(*shape, scale=0.02, dtype=BF):
    return (torch.randn(*shape) * scale).to(dtype)


def rms(x, w, eps=1e-6):
    f = x.float()
    return (f * torch.rsqrt(f.pow(2).mean(-1, keepdim=True) + eps)).to(x.dtype) * w


def tables(length):
    inv = 1.0 / torch.pow(torch.tensor(1000000.0), torch.arange(0, HD, 2, dtype=torch.float32) / HD)
    ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
    return torch.cos(ang).to(BF), torch.sin(ang).to(BF)


def rotate(x, cos, sin, offset):
    # x [B, H, L, D], interleaved pairs
    L = x.shape[2]
    c, s = cos[offset:offset + L][None, None], sin[offset:offset + L][None, None]
    a, b = x[..., 0::2], x[..., 1::2]
    return torch.stack([a * c - b * s, b * c + a * s], -1).reshape(x.shape)


def attend(q, k, v, L):
    kk, vv = k.repeat_interleave(q.shape[1] // k.shape[1], 1), v.repeat_interleave(q.shape[1] // k.shape[1], 1)
    s = (q @ kk.transpose(-1, -2)).float() * HD ** -0.5
    if L > 1:
        S = k.shape[2]
        s = s + torch.triu(torch.full((L, S), float("-inf")), S - L + 1)
    return torch.softmax(s, -1).to(q.dtype) @ vv


class Block:
    def __init__(self, bias):
        self.wqkv = rand((HEADS + 2 * KV) * HD, DIM)
        self.bqkv = rand((HEADS + 2 * KV) * HD) if bias else None
        self.wo = rand(DIM, HEADS * HD)
        self.w1, self.w3, self.w2 = rand(FF, DIM), rand(FF, DIM), rand(DIM, FF)
        self.n1, self.n2 = torch.ones(DIM, dtype=BF), torch.ones(DIM, dtype=BF)

    def __call__(self, x, cache, cos, sin):
        B, L, _ = x.shape
        offset = 0 if cache[0] is None else cache[0].shape[2]
        y = F.linear(rms(x, self.n1), self.wqkv, self.bqkv)
        q = y[..., :HEADS * HD].reshape(B, L, HEADS, HD).transpose(1, 2)
        k = y[..., HEADS * HD:(HEADS + KV) * HD].reshape(B, L, KV, HD).transpose(1, 2)
        v = y[..., (HEADS + KV) * HD:].reshape(B, L, KV, HD).transpose(1, 2)
        q, k = rotate(q, cos, sin, offset), rotate(k, cos, sin, offset)
        if cache[0] is not None:
            k, v = torch.cat([cache[0], k], 2), torch.cat([cache[1], v], 2)
        cache[0], cache[1] = k, v
        o = attend(q, k, v, L).transpose(1, 2).reshape(B, L, HEADS * HD)
        h = x + F.linear(o, self.wo)
        f = rms(h, self.n2)
        return h + F.linear(F.silu(F.linear(f, self.w1)) * F.linear(f, self.w3), self.w2)


class FalconLayer:
    """Mamba-2 mixer beside rotate-half attention and the MLP, one step at a time after the
    prompt (the recurrence over the prompt as a loop over positions)."""

    def __init__(self):
        m = MAMBA
        self.conv_dim = m["d_ssm"] + 2 * m["groups"] * m["d_state"]
        self.n1, self.n2 = torch.ones(DIM, dtype=BF), torch.ones(DIM, dtype=BF)
        self.in_proj = rand(m["d_ssm"] + self.conv_dim + m["heads"], DIM)
        self.conv = rand(self.conv_dim, 1, m["d_conv"], scale=0.3)
        self.conv_b = rand(self.conv_dim)
        self.A = -torch.exp(torch.zeros(m["heads"]))
        self.D, self.dt_bias = torch.ones(m["heads"]), torch.zeros(m["heads"])
        self.out_proj = rand(DIM, m["d_ssm"])
        self.q, self.k, self.v = rand(HEADS * HD, DIM), rand(KV * HD, DIM), rand(KV * HD, DIM)
        self.o = rand(DIM, HEADS * HD)
        self.gate, self.up, self.down = rand(FF, DIM), rand(FF, DIM), rand(DIM, FF)
        self.inv = 1.0 / 1000000.0 ** (torch.arange(0, HD, 2, dtype=torch.float32) / HD)

    def rope(self, x, offset):
        L = x.shape[2]
        ang = torch.outer(torch.arange(offset, offset + L, dtype=torch.float32), self.inv)
        c, s = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
        a, b = x[..., :HD // 2], x[..., HD // 2:]
        return torch.cat([a * c - b * s, b * c + a * s], -1)

    def __call__(self, x, st):
        m = MAMBA
        B, L, _ = x.shape
        n = rms(x, self.n1)
        proj = F.linear(n, self.in_proj)
        inner = m["d_ssm"]
        z, xBC, dt = proj[..., :inner], proj[..., inner:inner + self.conv_dim], proj[..., inner + self.conv_dim:]
        rows = st.get("rows")
        if rows is None:
            rows = torch.zeros(B, m["d_conv"] - 1, self.conv_dim, dtype=x.dtype)
        c = torch.cat([rows, xBC], 1)
        st["rows"] = c[:, L:]
        u = F.silu(F.conv1d(c.transpose(1, 2).float(), self.conv.float(), self.conv_b.float(),
                            groups=self.conv_dim).transpose(1, 2))
        H, P, S, G = m["heads"], m["d_head"], m["d_state"], m["groups"]
        xs = u[..., :inner].reshape(B, L, H, P)
        Bm = u[..., inner:inner + G * S].reshape(B, L, G, S).repeat_interleave(H // G, 2)
        Cm = u[..., inner + G * S:].reshape(B, L, G, S).repeat_interleave(H // G, 2)
        h = st.get("ssm")
        if h is None:
            h = torch.zeros(B, H, P, S)
        ys = []
        for t in range(L):
            delta = F.softplus(dt[:, t].float() + self.dt_bias)  # [B, H]
            decay = torch.exp(self.A * delta)[..., None, None]
            h = h * decay + (delta[..., None] * xs[:, t])[..., None] * Bm[:, t, :, None, :]
            ys.append((h * Cm[:, t, :, None, :]).sum(-1) + self.D[:, None] * xs[:, t])
        st["ssm"] = h
        y = torch.stack(ys, 1).reshape(B, L, inner).to(x.dtype)
        mix = F.linear(F.silu(z) * y, self.out_proj)
        offset = st.get("offset", 0)
        q = F.linear(n, self.q).reshape(B, L, HEADS, HD).transpose(1, 2)
        k = F.linear(n, self.k).reshape(B, L, KV, HD).transpose(1, 2)
        v = F.linear(n, self.v).reshape(B, L, KV, HD).transpose(1, 2)
        q, k = self.rope(q, offset), self.rope(k, offset)
        if "k" in st:
            k, v = torch.cat([st["k"], k], 2), torch.cat([st["v"], v], 2)
        st["k"], st["v"], st["offset"] = k, v, offset + L
        a = F.linear(attend(q, k, v, L).transpose(1, 2).reshape(B, L, HEADS * HD), self.o)
        r = x + mix + a
        f = rms(r, self.n2)
        return r + F.linear(F.silu(F.linear(f, self.gate)) * F.linear(f, self.up), self.down)


class Voice:
    def __init__(self, falcon=False):
        self.falcon = falcon
        self.emb = rand(VOCAB, DIM)
        self.emb[END] = 0  # the end marker never wins, as in ours
        self.cb = rand(CODES * NCB, DIM)
        if falcon:
            self.layers = [FalconLayer() for _ in range(LAYERS)]
            self.semantic_output = rand(CODES + 1, DIM)
            self.semantic_output[CODES] = 0
        else:
            self.layers = [Block(True) for _ in range(LAYERS)]
        self.norm = torch.ones(DIM, dtype=BF)
        self.fast_emb = rand(CODES, DIM)
        self.fast = [Block(False) for _ in range(FAST_LAYERS)]
        self.fast_norm = torch.ones(DIM, dtype=BF)
        self.fast_out = rand(CODES, DIM)
        self.cos, self.sin = tables(2048)
        self.fcos, self.fsin = tables(NCB)
        self.keep = torch.zeros(VOCAB, dtype=torch.bool)
        self.keep[SEM_BEGIN:SEM_END + 1] = True
        self.keep[END] = True

    def embed(self, grid):
        tokens = grid[0, 0]
        t = self.emb[tokens]
        semantic = (tokens >= SEM_BEGIN) & (tokens <= SEM_END)
        if bool(semantic.any()):
            offsets = (torch.arange(NCB) * CODES)[:, None]
            s = self.cb[grid[0, 1:] + offsets].sum(0)
            t = t + torch.where(semantic[:, None], s, torch.zeros_like(s))
        return t[None]

    def slow(self, grid, caches):
        h = self.embed(grid)
        if self.falcon:
            for layer, st in zip(self.layers, caches):
                h = layer(h, st)
            n = rms(h[:, -1], self.norm)
            return F.linear(n, self.semantic_output).float(), n
        for layer, cache in zip(self.layers, caches):
            h = layer(h, cache, self.cos, self.sin)
        n = rms(h[:, -1], self.norm)
        return F.linear(n, self.emb).float(), n

    def fast_step(self, x, caches):
        h = x[:, None]
        for layer, cache in zip(self.fast, caches):
            h = layer(h, cache, self.fcos, self.fsin)
        return F.linear(rms(h[:, -1], self.fast_norm), self.fast_out).float()

    def caches(self):
        return [{} if self.falcon else [None, None] for _ in self.layers]


def filtered(logits, top_k, top_p, temperature):
    order = torch.argsort(logits, -1, descending=True)
    s = logits.gather(-1, order)
    running = torch.cumsum(torch.softmax(s, -1), -1)
    rank = torch.arange(logits.shape[-1])
    remove = ((running > top_p) | (rank >= top_k)) & (rank > 0)
    out = torch.full_like(logits, float("-inf"))
    out.scatter_(-1, order, torch.where(remove, torch.tensor(float("-inf")), s))
    return out / max(temperature, 1e-5)


def draw(f):
    u = torch.rand(f.shape)
    return int(torch.argmax(torch.softmax(f, -1) / -torch.log(u), -1))


def frame(voice, logits, hidden, caches, window):
    masked = logits[0] if voice.falcon else torch.where(voice.keep, logits[0], torch.tensor(float("-inf")))
    t = draw(filtered(masked, TOP_K, TOP_P, TEMP))
    ras = draw(filtered(masked, TOP_K, RAS_P, 1.0))
    if t in window:
        t = ras
    window.append(t)
    first = t if voice.falcon else t - SEM_BEGIN
    codes = [min(max(first, 0), CODES - 1)]
    fast = [[None, None] for _ in voice.fast]
    voice.fast_step(hidden, fast)
    x = voice.fast_emb[codes]
    for _ in range(1, NCB):
        codes.append(draw(filtered(voice.fast_step(x, fast)[0], TOP_K, TOP_P, TEMP)))
        x = voice.fast_emb[codes[-1:]]
    token = t + SEM_BEGIN if voice.falcon else t
    column = torch.tensor([token] + codes).reshape(1, 1 + NCB, 1)
    logits, hidden = voice.slow(column, caches)
    return codes, logits, hidden


def codec():
    ar.CODEC.update({"enc": 64, "strides": [2, 4, 8, 8], "enc_layers": 4, "enc_window": 512, "head": 64,
                     "dec": 1536, "rates": [8, 8, 4, 2], "cb_dim": 8, "sem_size": 4096, "res": 9,
                     "res_size": 1024, "pre_layers": 8, "pre_heads": 16, "pre_kv": 16, "pre_hidden": 3072,
                     "q_window": 128})
    ar.LATENT = ar.CODEC["enc"] << len(ar.CODEC["strides"])
    cfg = {"codec_post_n_layer": 8, "codec_post_n_head": 16, "codec_post_n_local_heads": 8,
           "codec_post_intermediate_size": 1216}

    # float32 in place of the reference's float64 arithmetic
    def rms32(x, w, eps):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * w

    def tables32(length, d, base):
        inv = 1.0 / torch.pow(torch.tensor(base, dtype=torch.float32), torch.arange(0, d, 2, dtype=torch.float32) / d)
        ang = torch.outer(torch.arange(length, dtype=torch.float32), inv)
        return torch.cos(ang).bfloat16().float(), torch.sin(ang).bfloat16().float()

    ar.rms, ar.tables = rms32, tables32
    W = ar.codec_weights(cfg, torch.Generator().manual_seed(3))
    return (lambda audio: ar.quantizer_encode(W, cfg, ar.encoder(W, audio), []),
            lambda codes: ar.decoder(W, ar.quantizer_decode(W, cfg, codes)).reshape(-1))


def frame_at_offset(falcon):
    voice = Voice(falcon)
    grid = torch.zeros(1, 1 + NCB, OFFSET, dtype=torch.long)
    grid[0, 0] = torch.arange(1000, 1000 + 37 * OFFSET, 37)
    caches = voice.caches()
    logits, hidden = voice.slow(grid, caches)
    window = []
    frame(voice, logits, hidden, caches, window)  # warm
    start = time.perf_counter()
    for _ in range(5):
        _, logits, hidden = frame(voice, logits, hidden, caches, window)
    return (time.perf_counter() - start) / 5


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=FRAMES)
    ap.add_argument("--skip-falcon", action="store_true")
    args = ap.parse_args()
    out = {"threads": THREADS, "frames_timed": args.frames}
    encode, decode = codec()
    audio = torch.randn(1, 441000, 1) * 0.1
    pad = (-audio.shape[1]) % 2048
    start = time.perf_counter()
    codes = encode(F.pad(audio, (0, 0, 0, pad)))
    out["encode10s_s"] = time.perf_counter() - start
    codes = torch.cat([torch.randint(0, 4096, (1, 1, 216)), torch.randint(0, 1024, (1, 9, 216))], 1)
    start = time.perf_counter()
    wave = decode(codes)
    out["decode10s_s"] = time.perf_counter() - start
    out["decode10s_samples"] = int(wave.numel())

    voice = Voice()
    prompt = torch.zeros(1, 1 + NCB, PROMPT, dtype=torch.long)
    prompt[0, 0] = torch.arange(1000, 1000 + 37 * PROMPT, 37)
    caches = voice.caches()
    start = time.perf_counter()
    logits, hidden = voice.slow(prompt, caches)
    out["prefill_s"] = time.perf_counter() - start
    frames, window = [], []
    start = time.perf_counter()
    for _ in range(args.frames):
        c, logits, hidden = frame(voice, logits, hidden, caches, window)
        frames.append(c)
    out["sentence_frame_s"] = (time.perf_counter() - start) / args.frames
    grid = torch.tensor((frames * (FRAMES // len(frames) + 1))[:FRAMES]).T[None]
    grid[:, 1:] %= 1024
    start = time.perf_counter()
    decode(grid)
    out["sentence_decode_s"] = time.perf_counter() - start
    out["sentence_s"] = out["prefill_s"] + FRAMES * out["sentence_frame_s"] + out["sentence_decode_s"]
    del voice, caches
    out["frame_s"] = frame_at_offset(False)
    if not args.skip_falcon:
        out["falcon_frame_s"] = frame_at_offset(True)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
