#!/usr/bin/env python3
"""The IndexTTS benchmark's peer: the GPT-2 core of the voice's plain-torch reference at the
benchmark's release shapes (1280 wide, 24 layers of 20 heads, 8194 mel codes) in float32 on two
threads, with per-layer key/value buffers: one cached step at position 600 (IndexTTSStep) and the
605 greedy steps of IndexTTSSentence after the prompt of 32 latents and 42 text tokens. The
conformer, perceiver and vocoder (a few per cent of the sentence by their limits) are not part of
the peer.

usage: indextts_peer.py
"""
import math
import time

import torch
import torch.nn.functional as F

torch.set_num_threads(2)
torch.set_grad_enabled(False)

D, H, LAYERS, V = 1280, 20, 24, 8194
PROMPT = 32 + 42 + 1
CODES = 605


def weights(gen):
    def r(*shape):
        return torch.randn(*shape, generator=gen) * 0.02

    w = []
    for _ in range(LAYERS):
        w.append({"ln1": (torch.ones(D), torch.zeros(D)), "ln2": (torch.ones(D), torch.zeros(D)),
                  "attn": (r(3 * D, D), r(3 * D)), "proj": (r(D, D), r(D)),
                  "fc": (r(4 * D, D), r(4 * D)), "out": (r(D, 4 * D), r(D))})
    head = (r(V, D), torch.zeros(V))
    head[1][V - 1] = -1e9  # the stop row never wins
    return w, head, r(V, D), r(CODES + 3, D)


def step(x, w, head, keys, values, at):
    """x [1, L, D] at positions at ... at + L - 1; the buffers hold the positions before."""
    L = x.shape[1]
    hd = D // H
    for i, b in enumerate(w):
        h = F.layer_norm(x, (D,), *b["ln1"], 1e-5)
        q, k, v = F.linear(h, *b["attn"]).split(D, -1)
        keys[i][:, :, at:at + L] = k.view(1, L, H, hd).transpose(1, 2)
        values[i][:, :, at:at + L] = v.view(1, L, H, hd).transpose(1, 2)
        kk, vv = keys[i][:, :, :at + L], values[i][:, :, :at + L]
        s = q.view(1, L, H, hd).transpose(1, 2) @ kk.transpose(-1, -2) / math.sqrt(hd)
        if L > 1:
            s = s + torch.full((L, at + L), -math.inf).triu(at + 1)
        a = (torch.softmax(s, -1) @ vv).transpose(1, 2).reshape(1, L, D)
        x = x + F.linear(a, *b["proj"])
        m = F.linear(F.layer_norm(x, (D,), *b["ln2"], 1e-5), *b["fc"])
        x = x + F.linear(0.5 * m * (1 + torch.tanh(0.7978846 * (m + 0.044715 * m ** 3))), *b["out"])
    y = F.layer_norm(F.layer_norm(x[:, -1:], (D,), None, None, 1e-5), (D,), None, None, 1e-5)
    return int(torch.argmax(F.linear(y, *head)))


def main():
    gen = torch.Generator().manual_seed(0)
    w, head, emb, pos = weights(gen)
    total = PROMPT + CODES + 1
    keys = [torch.zeros(1, H, total, D // H) for _ in range(LAYERS)]
    values = [torch.zeros(1, H, total, D // H) for _ in range(LAYERS)]

    start = time.perf_counter()
    code = step(torch.randn(1, PROMPT, D, generator=gen), w, head, keys, values, 0)
    for i in range(CODES - 1):
        code = step((emb[code] + pos[i + 2])[None, None], w, head, keys, values, PROMPT + i)
    sentence = time.perf_counter() - start

    x = (emb[7] + pos[600])[None, None]
    times = []
    for _ in range(10):
        start = time.perf_counter()
        step(x, w, head, keys, values, PROMPT + 599)
        times.append(time.perf_counter() - start)
    print(f"IndexTTSSentence GPT part, torch float32, 2 threads: {sentence:.2f} s for {CODES} codes")
    print(f"IndexTTSStep torch float32, 2 threads: {1000 * sum(times) / len(times):.1f} ms")


if __name__ == "__main__":
    main()
