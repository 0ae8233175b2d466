#!/usr/bin/python3
"""Times a plain-torch KugelAudio voice at the sizes of bench/corvane_kugelaudio_bench.cpp, its
peer, with the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/kugelaudio_peer.py --dtype float32
    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/kugelaudio_peer.py --dtype bfloat16 --frames 5

Written from the voice's equations like apps/macos/CorvaneTTS/tests/data/kugelaudio_reference.py
(whose decoder, head and solver it mirrors), but over torch tensors in the run's dtype with
key-value caches: Qwen2 (28 layers of 1536, 12 heads, 2 key-value heads, feed-forward 8960,
vocabulary 151,936), the acoustic decoder at its defaults, the diffusion head with hidden 1536,
20 SDE DPM-Solver++ steps under guidance 3, a 60-token prompt and 75 frames; only the four
control rows of the output head are read. The transposed convolutions run in float32 (torch 1.13
has no bfloat16 one on the CPU). With --frames below 75 only that many frames are timed and
scaled to 75 (every frame is the same work). Prints, as JSON, the seconds of the prefill, one
frame, the decoder over 75 frames and the sentence.
"""

import argparse
import json
import math
import os
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

torch.set_num_threads(THREADS)
torch.manual_seed(0)

H, LAYERS, HEADS, KV, FF, VOCAB = 1536, 28, 12, 2, 8960, 151936
D = H // HEADS
VAE, FRAMES, STEPS, PROMPT = 64, 75, 20, 60
CONTROL = [151652, 151653, 151654, 151643]


def rand(*shape, dtype, scale=0.02):
    return (torch.randn(*shape) * scale).to(dtype)


def rms(x, w, eps):
    xf = x.float()
    n = xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps)
    return (n.to(x.dtype) * w) if w is not None else n.to(x.dtype)


class LM:
    def __init__(self, dtype):
        self.emb = rand(VOCAB, H, dtype=dtype)
        self.control = rand(4, H, dtype=dtype)
        self.layers = []
        for _ in range(LAYERS):
            self.layers.append({
                "q": rand(H, H, dtype=dtype), "qb": rand(H, dtype=dtype),
                "k": rand(KV * D, H, dtype=dtype), "kb": rand(KV * D, dtype=dtype),
                "v": rand(KV * D, H, dtype=dtype), "vb": rand(KV * D, dtype=dtype),
                "o": rand(H, H, dtype=dtype), "g": rand(FF, H, dtype=dtype),
                "u": rand(FF, H, dtype=dtype), "d": rand(H, FF, dtype=dtype),
                "n1": torch.ones(H, dtype=dtype), "n2": torch.ones(H, dtype=dtype)})
        self.norm = torch.ones(H, dtype=dtype)
        inv = 1000000.0 ** (-torch.arange(0, D, 2, dtype=torch.float32) / D)
        self.inv = inv

    def rope(self, x, offset):
        n = x.shape[-2]
        ang = (torch.arange(n, dtype=torch.float32) + offset)[:, None] * self.inv[None]
        c, s = ang.cos().to(x.dtype), ang.sin().to(x.dtype)
        x1, x2 = x[..., : D // 2], x[..., D // 2:]
        return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], -1)

    def forward(self, x, cache):
        # x [1, T, H]; cache: per layer (keys, values) or None
        t = x.shape[1]
        offset = cache[0][0].shape[2] if cache[0] is not None else 0
        for i, p in enumerate(self.layers):
            h = rms(x, p["n1"], 1e-6)
            q = F.linear(h, p["q"], p["qb"]).view(1, t, HEADS, D).transpose(1, 2)
            k = F.linear(h, p["k"], p["kb"]).view(1, t, KV, D).transpose(1, 2)
            v = F.linear(h, p["v"], p["vb"]).view(1, t, KV, D).transpose(1, 2)
            q, k = self.rope(q, offset), self.rope(k, offset)
            if cache[i] is not None:
                k = torch.cat([cache[i][0], k], 2)
                v = torch.cat([cache[i][1], v], 2)
            cache[i] = (k, v)
            kk = k.repeat_interleave(HEADS // KV, 1)
            vv = v.repeat_interleave(HEADS // KV, 1)
            s = (q @ kk.transpose(-1, -2)) * D ** -0.5
            if t > 1:
                s = s + torch.triu(torch.full((t, t), float("-inf")), 1).to(s.dtype)
            a = (torch.softmax(s.float(), -1).to(x.dtype) @ vv).transpose(1, 2).reshape(1, t, H)
            x = x + F.linear(a, p["o"])
            h = rms(x, p["n2"], 1e-6)
            x = x + F.linear(F.silu(F.linear(h, p["g"])) * F.linear(h, p["u"]), p["d"])
        return rms(x, self.norm, 1e-6)


class Head:
    def __init__(self, dtype):
        ff = int(3.0 * H)
        self.noisy = rand(H, VAE, dtype=dtype)
        self.cond = rand(H, H, dtype=dtype)
        self.t1, self.t2 = rand(H, 256, dtype=dtype), rand(H, H, dtype=dtype)
        self.layers = [{"n": torch.ones(H, dtype=dtype), "g": rand(ff, H, dtype=dtype),
                        "u": rand(ff, H, dtype=dtype), "d": rand(H, ff, dtype=dtype),
                        "m": rand(3 * H, H, dtype=dtype)} for _ in range(4)]
        self.final, self.fm = rand(VAE, H, dtype=dtype), rand(2 * H, H, dtype=dtype)
        self.c1, self.c1b = rand(H, VAE, dtype=dtype), rand(H, dtype=dtype)
        self.cn, self.c2, self.c2b = torch.ones(H, dtype=dtype), rand(H, H, dtype=dtype), rand(H, dtype=dtype)

    def embed(self, t, dtype):
        freqs = torch.exp(torch.arange(128, dtype=torch.float32) * (-math.log(10000) / 128))
        a = t.float()[:, None] * freqs[None]
        e = torch.cat([a.cos(), a.sin()], -1).to(dtype)
        return F.linear(F.silu(F.linear(e, self.t1)), self.t2)

    def forward(self, x, c):
        h = F.linear(x, self.noisy)
        for p in self.layers:
            shift, scale, gate = F.linear(F.silu(c), p["m"]).chunk(3, -1)
            n = rms(h, p["n"], 1e-5) * (1 + scale) + shift
            h = h + gate * F.linear(F.silu(F.linear(n, p["g"])) * F.linear(n, p["u"]), p["d"])
        shift, scale = F.linear(F.silu(c), self.fm).chunk(2, -1)
        return F.linear(rms(h, None, 1e-5) * (1 + scale) + shift, self.final)

    def connector(self, x):
        return F.linear(rms(F.linear(x, self.c1, self.c1b), self.cn, 1e-6), self.c2, self.c2b)


def tables(n):
    ab = lambda u: math.cos((u + 0.008) / 1.008 * math.pi / 2) ** 2
    betas = torch.tensor([min(1 - ab((i + 1) / 1000) / ab(i / 1000), 0.999) for i in range(1000)], dtype=torch.float32)
    ta = torch.sqrt(torch.cumprod(1 - betas, 0))
    ts = [round((1 - i / n) * 999) for i in range(n)]
    al, si, la = [], [], []
    for t in ts:
        a = float(ta[t])
        f = math.sqrt((1 - a * a) / (a * a))
        g = 1 / math.sqrt(f * f + 1)
        al.append(g), si.append(f * g), la.append(math.log(g) - math.log(f * g))
    return ts, al + [1.0], si + [0.0], la + [math.inf]


def sample(head, tb, cond, neg, dtype):
    ts, al, si, la = tb
    P = F.linear(torch.cat([cond, neg], 0).float().to(dtype), head.cond)
    x = torch.randn(1, VAE)
    prev = None
    for i, t in enumerate(ts):
        X = torch.cat([x, x], 0).to(dtype)
        K = P + head.embed(torch.full((2,), float(t)), dtype)
        O = head.forward(X, K).float()
        O = O[1:] + 3.0 * (O[:1] - O[1:])
        x0 = al[i] * x - si[i] * O
        h = la[i + 1] - la[i]
        e = math.exp(-h)
        nx = (si[i + 1] / si[i]) * e * x + al[i + 1] * (1 - e * e) * x0
        if 0 < i < len(ts) - 1:
            r = (la[i] - la[i - 1]) / h
            nx = nx + (0.5 * al[i + 1] * (1 - e * e) / r) * (x0 - prev)
        x = nx + si[i + 1] * math.sqrt(1 - e * e) * torch.randn(1, VAE)
        prev = x0
    return x


class Decoder:
    def __init__(self, dtype):
        ratios, depths, nf = [8, 5, 5, 4, 2, 2], [8, 3, 3, 3, 3, 3, 3], 32
        widths = [nf * 2 ** (len(depths) - 1)]
        for i in range(len(ratios)):
            widths.append(nf if i == len(ratios) - 1 else widths[-1] // 2)
        self.ratios, self.dtype = ratios, dtype
        self.stem = (rand(widths[0], VAE, 7, dtype=dtype), rand(widths[0], dtype=dtype))
        self.stages, self.ups = [], []
        for s, (d, c) in enumerate(zip(depths, widths)):
            self.stages.append([{"n": torch.ones(c, dtype=dtype), "fn": torch.ones(c, dtype=dtype),
                                 "m": rand(c, 1, 7, dtype=dtype), "mb": rand(c, dtype=dtype),
                                 "l1": rand(4 * c, c, dtype=dtype), "l1b": rand(4 * c, dtype=dtype),
                                 "l2": rand(c, 4 * c, dtype=dtype), "l2b": rand(c, dtype=dtype),
                                 "g": torch.full((c,), 1e-6, dtype=dtype), "fg": torch.full((c,), 1e-6, dtype=dtype)}
                                for _ in range(d)])
            if s < len(ratios):
                self.ups.append((rand(c, widths[s + 1], 2 * ratios[s], dtype=torch.float32),
                                 rand(widths[s + 1], dtype=torch.float32)))
        self.head = (rand(1, nf, 7, dtype=dtype), rand(1, dtype=dtype))

    @staticmethod
    def conv(x, w, b, groups=1):
        # x [1, C, T], causal
        return F.conv1d(F.pad(x, (w.shape[-1] - 1, 0)), w, b, groups=groups)

    def forward(self, lat):
        x = self.conv(lat.transpose(1, 2).to(self.dtype), *self.stem)
        for s, blocks in enumerate(self.stages):
            for p in blocks:
                h = rms(x.transpose(1, 2), p["n"], 1e-5).transpose(1, 2)
                h = self.conv(h.float(), p["m"].float(), p["mb"].float(), groups=x.shape[1]).to(self.dtype)
                x = x + h * p["g"][:, None]
                f = rms(x.transpose(1, 2), p["fn"], 1e-5)
                f = F.linear(F.gelu(F.linear(f, p["l1"], p["l1b"])), p["l2"], p["l2b"])
                x = x + (f * p["fg"]).transpose(1, 2)
            if s < len(self.ratios):
                w, b = self.ups[s]
                r = self.ratios[s]
                y = F.conv_transpose1d(x.float(), w, b, stride=r)
                x = y[..., : y.shape[-1] - r].to(self.dtype)
        return self.conv(x, *self.head).reshape(-1).float()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    ap.add_argument("--frames", type=int, default=FRAMES)
    args = ap.parse_args()
    dtype = getattr(torch, args.dtype)
    lm, head, dec = LM(dtype), Head(dtype), Decoder(dtype)
    tb = tables(STEPS)
    prompt = torch.arange(1000, 1000 + 37 * (PROMPT - 1), 37).tolist() + [CONTROL[0]]
    with torch.no_grad():
        start = time.perf_counter()
        cc, uc = [None] * LAYERS, [None] * LAYERS
        hid = lm.forward(lm.emb[prompt][None], cc)
        neg = lm.forward(lm.emb[[CONTROL[0]]][None], uc)
        prefill = time.perf_counter() - start
        frames = []
        start = time.perf_counter()
        for _ in range(args.frames):
            cond = hid[:, -1]
            logits = (cond @ lm.control.T).float()
            _ = int(logits.argmax())
            f = sample(head, tb, cond, neg[:, -1], dtype)
            frames.append(f)
            e = head.connector(f[None].to(dtype))
            hid = lm.forward(e, cc)
            neg = lm.forward(e, uc)
        frame = (time.perf_counter() - start) / args.frames
        lat = torch.cat([f[None] for f in frames] * (FRAMES // len(frames) + 1), 1)[:, :FRAMES]
        start = time.perf_counter()
        wave = dec.forward(lat)
        decode = time.perf_counter() - start
    print(json.dumps({"dtype": args.dtype, "threads": THREADS, "prefill_s": prefill, "frame_s": frame,
                      "decode_s": decode, "samples": int(wave.numel()),
                      "sentence_s": prefill + FRAMES * frame + decode}))


if __name__ == "__main__":
    main()
