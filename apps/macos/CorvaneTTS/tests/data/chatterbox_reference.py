# Reference Chatterbox parts in plain torch (float64) and numpy, written from the models'
# equations: the T3 conditioning encoder with its perceiver, the T3 Llama backbone with its
# scaled rotary positions and guidance, the T3 GPT-2 backbone, the token filters, the LSTM voice
# encoder with its partial windows and mel front end, and the host signal routines (loudness,
# polyphase resampling, silence trimming). Random-weight checkpoints are written in the
# published naming (Linear [out, in]); inputs and expected outputs go to expected.safetensors.
#
#   chatterbox_reference.py OUTDIR
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
from speech_reference_io import save_safetensors  # noqa: E402
import s3gen_reference as S3  # noqa: E402
import s3tokenizer_reference as S3T  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
GEN = torch.Generator().manual_seed(2024)

LLAMA = dict(hidden=64, layers=2, heads=4, kv=2, head_dim=16, inter=128, eps=1e-5, theta=500000.0,
             factor=8.0, lo=1.0, hi=4.0, orig=8192)
GPT2 = dict(hidden=64, layers=2, heads=4, n_ctx=512, vocab=50276, eps=1e-5)
PERCEIVER = dict(queries=8, heads=2)
ENGLISH = dict(text=704, speech=8194, max_text=2048, max_speech=4096, start_speech=6561, stop_speech=6562,
               spk=256, perceiver=True, emotion=True, learned=True)
TURBO = dict(text=50276, speech=6563, max_text=2048, max_speech=4096, start_speech=6561, stop_speech=6562,
             spk=256, perceiver=False, emotion=False, learned=False)


def rnd(*shape, scale=1.0):
    return torch.randn(*shape, generator=GEN) * scale


class W(dict):
    def linear(self, name, cout, cin, bias=True):
        self[name + ".weight"] = rnd(cout, cin, scale=1 / math.sqrt(cin))
        if bias:
            self[name + ".bias"] = rnd(cout, scale=0.1)

    def norm(self, name, c, bias=True):
        self[name + ".weight"] = 1 + rnd(c, scale=0.1)
        if bias:
            self[name + ".bias"] = rnd(c, scale=0.1)


def lin(x, w, name):
    b = w.get(name + ".bias")
    return F.linear(x, w[name + ".weight"], b)


def layer_norm(x, w, name, eps):
    return F.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], eps)


def rms_norm(x, w, name, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w[name + ".weight"]


def attention(q, k, v, scale, causal_from=None):
    s = (q @ k.transpose(-1, -2)) * scale
    if causal_from is not None:
        lq, lk = s.shape[-2], s.shape[-1]
        i = torch.arange(lq)[:, None] + (lk - lq)
        j = torch.arange(lk)[None, :]
        s = s.masked_fill(j > i, float("-inf"))
    return torch.softmax(s, -1) @ v


# ---- conditioning encoder --------------------------------------------------------------------

def cond_weights(w, hp, c):
    w.linear("cond_enc.spkr_enc", c, hp["spk"])
    if hp["emotion"]:
        w["cond_enc.emotion_adv_fc.weight"] = rnd(c, 1)
    if hp["perceiver"]:
        q = PERCEIVER["queries"]
        b = math.sqrt(2 / (2 * q)) * math.sqrt(3)
        w["cond_enc.perceiver.pre_attention_query"] = (torch.rand(1, q, c, generator=GEN) * 2 - 1) * b
        w.norm("cond_enc.perceiver.attn.norm", c)
        for n in ("to_q", "to_k", "to_v", "proj_out"):
            w.linear("cond_enc.perceiver.attn." + n, c, c)


def attn_block(w, x1, x2, c, heads):
    p = "cond_enc.perceiver.attn."
    n1, n2 = layer_norm(x1, w, p + "norm", 1e-5), layer_norm(x2, w, p + "norm", 1e-5)
    hd = c // heads
    split = lambda t: t.reshape(t.shape[0], t.shape[1], heads, hd).transpose(1, 2)
    o = attention(split(lin(n1, w, p + "to_q")), split(lin(n2, w, p + "to_k")), split(lin(n2, w, p + "to_v")),
                  hd ** -0.5)
    o = o.transpose(1, 2).reshape(x1.shape[0], x1.shape[1], c)
    return x1 + lin(o, w, p + "proj_out")


def cond_prefix(w, hp, c, speaker, prompt_emb, emotion):
    b = speaker.shape[0]
    parts = [lin(speaker.reshape(b, hp["spk"]), w, "cond_enc.spkr_enc")[:, None]]
    if prompt_emb is not None:
        if hp["perceiver"]:
            q = w["cond_enc.perceiver.pre_attention_query"].expand(b, -1, -1)
            a = attn_block(w, q, prompt_emb, c, PERCEIVER["heads"])
            parts.append(attn_block(w, a, a, c, PERCEIVER["heads"]))
        else:
            parts.append(prompt_emb)
    if hp["emotion"]:
        parts.append(F.linear(torch.full((b, 1, 1), emotion), w["cond_enc.emotion_adv_fc.weight"]))
    return torch.cat(parts, 1)


# ---- token filters ---------------------------------------------------------------------------

def penalise(logits, history, penalty):
    if penalty == 1 or not history:
        return logits
    out = logits.clone()
    for t in sorted(set(history)):
        if 0 <= t < logits.shape[-1]:
            g = out[0, t]
            out[0, t] = g * penalty if g < 0 else g / penalty
    return out


def filtered(logits, top_k, temperature, top_p, min_p):
    x = logits.clone()
    if temperature > 0 and temperature != 1:
        x = x / temperature
    v = x.shape[-1]
    if 0 < top_k < v:
        kth = torch.topk(x, top_k, -1).values[..., -1:]
        # Ties at the k-th value are broken by position, as a partition would keep exactly k.
        order = torch.sort(-x, dim=-1, stable=True).indices
        keep = torch.zeros_like(x, dtype=torch.bool).scatter(-1, order[..., :top_k], True)
        x = x.masked_fill(~keep, float("-inf"))
        del kth
    if min_p > 0:
        p = torch.softmax(x, -1)
        x = x.masked_fill(p < p.max(-1, keepdim=True).values * min_p, float("-inf"))
    if top_p < 1:
        order = torch.sort(-x, dim=-1, stable=True).indices
        s = torch.gather(x, -1, order)
        c = torch.cumsum(torch.softmax(s, -1), -1)
        remove = c > top_p
        remove = torch.cat([torch.zeros_like(remove[..., :1]), remove[..., :-1]], -1)
        s = s.masked_fill(remove, float("-inf"))
        x = torch.empty_like(x).scatter(-1, order, s)
    return x


def mode_filters(e):
    g = torch.Generator().manual_seed(5)
    logits = torch.randn(1, 50, generator=g) * 2
    e["filter_logits"] = logits.float()
    cases = [(0, 1.0, 1.0, 0.0), (1, 1.0, 1.0, 0.0), (50, 1.0, 1.0, 0.0), (7, 0.7, 1.0, 0.0),
             (0, 1.0, 1.0, 1.0), (0, 0.7, 1.0, 0.05), (0, 1.0, 0.0, 0.0), (0, 0.7, 0.9, 0.0),
             (0, 0.0, 1.0, 0.0), (10, 0.7, 0.8, 0.1)]
    for i, (k, t, p, m) in enumerate(cases):
        e["filter_case%d" % i] = torch.tensor([k, t, p, m], dtype=torch.float32)
        # Float32 throughout, as the model computes.
        e["filter_out%d" % i] = filtered(logits.float(), k, t, p, m)
    hist = [3, 3, 3, 3, 3, 7, 60, -1]
    e["penalty_out"] = penalise(logits.float(), hist, 1.3)


# ---- T3 Llama --------------------------------------------------------------------------------

def llama_freqs(d):
    c = LLAMA
    lo_wave, hi_wave = c["orig"] / c["lo"], c["orig"] / c["hi"]
    out = []
    for i in range(0, d, 2):
        f = np.float32(c["theta"]) ** np.float32(np.float32(i) / np.float32(d))
        wl = np.float32(6.2831855) * f
        if wl > lo_wave:
            f = f * np.float32(c["factor"])
        smooth = (np.float32(c["orig"]) / wl - np.float32(c["lo"])) / np.float32(c["hi"] - c["lo"])
        sm = f / ((1 - smooth) / np.float32(c["factor"]) + smooth)
        if hi_wave < wl < lo_wave:
            f = sm
        out.append(float(f))
    return torch.tensor(out)


def rope(x, offset, freqs):
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / freqs[None, :]
    cos, sin = torch.cos(ang), torch.sin(ang)
    a, b = x[..., :d // 2], x[..., d // 2:]
    return torch.cat([a * cos - b * sin, a * sin + b * cos], -1)


class LlamaT3:
    def __init__(self, w, hp):
        self.w, self.hp = w, hp
        self.freqs = llama_freqs(LLAMA["head_dim"])

    def backbone(self, e, cache):
        c = LLAMA
        w = self.w
        h = e
        b, l, _ = e.shape
        for i in range(c["layers"]):
            p = "tfmr.model.layers.%d." % i
            x = rms_norm(h, w, p + "input_layernorm", c["eps"])
            q = lin(x, w, p + "self_attn.q_proj").reshape(b, l, c["heads"], c["head_dim"]).transpose(1, 2)
            k = lin(x, w, p + "self_attn.k_proj").reshape(b, l, c["kv"], c["head_dim"]).transpose(1, 2)
            v = lin(x, w, p + "self_attn.v_proj").reshape(b, l, c["kv"], c["head_dim"]).transpose(1, 2)
            off = cache[i][0].shape[2] if cache[i] else 0
            q, k = rope(q, off, self.freqs), rope(k, off, self.freqs)
            if cache[i]:
                k = torch.cat([cache[i][0], k], 2)
                v = torch.cat([cache[i][1], v], 2)
            cache[i] = (k, v)
            rep = c["heads"] // c["kv"]
            o = attention(q, k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1), c["head_dim"] ** -0.5,
                          causal_from=0 if l > 1 else None)
            h = h + lin(o.transpose(1, 2).reshape(b, l, -1), w, p + "self_attn.o_proj")
            x = rms_norm(h, w, p + "post_attention_layernorm", c["eps"])
            m = lin(F.silu(lin(x, w, p + "mlp.gate_proj")) * lin(x, w, p + "mlp.up_proj"), w, p + "mlp.down_proj")
            h = h + m
        return rms_norm(h, w, "tfmr.model.norm", c["eps"])

    def prefix(self, speaker, prompt, emotion):
        w = self.w
        emb = None
        if prompt is not None:
            emb = w["speech_emb.weight"][prompt] + w["speech_pos_emb.emb.weight"][:prompt.shape[1]][None]
        return cond_prefix(w, self.hp, LLAMA["hidden"], speaker, emb, emotion)

    def generate(self, speaker, prompt, emotion, text, steps, cfg, temperature, min_p, penalty):
        w, hp = self.w, self.hp
        cond = self.prefix(speaker, prompt, emotion)
        t = w["text_emb.weight"][text] + w["text_pos_emb.emb.weight"][:text.shape[1]][None]
        guided = cfg > 0
        if guided:
            t = torch.cat([t[:1], torch.zeros_like(t[:1])], 0)
            cond = cond[:1].expand(2, -1, -1)
        start = w["speech_emb.weight"][hp["start_speech"]][None, None] + w["speech_pos_emb.emb.weight"][0][None, None]
        if guided:
            start = torch.cat([start, start], 0)
        cache = [None] * LLAMA["layers"]
        hidden = self.backbone(torch.cat([cond, t, start], 1), cache)
        tokens, logits_seen = [hp["start_speech"]], []
        for i in range(steps):
            lg = F.linear(hidden[:, -1], w["speech_head.weight"])
            lg = lg[:1] + cfg * (lg[:1] - lg[1:2]) if guided else lg[:1]
            logits_seen.append(lg)
            lg = penalise(lg, tokens, penalty)
            nxt = int(torch.argmax(filtered(lg, 0, temperature, 1.0, min_p), -1))
            tokens.append(nxt)
            if nxt == hp["stop_speech"]:
                break
            e = w["speech_emb.weight"][nxt][None, None] + w["speech_pos_emb.emb.weight"][i + 1][None, None]
            if guided:
                e = torch.cat([e, e], 0)
            hidden = self.backbone(e, cache)
        return torch.cat(logits_seen, 0), torch.tensor(tokens, dtype=torch.int32)


def llama_weights(hp):
    c, d = LLAMA, LLAMA["hidden"]
    w = W()
    w["tfmr.model.embed_tokens.weight"] = rnd(4000, d)
    for i in range(c["layers"]):
        p = "tfmr.model.layers.%d." % i
        w.linear(p + "self_attn.q_proj", c["heads"] * c["head_dim"], d, bias=False)
        w.linear(p + "self_attn.k_proj", c["kv"] * c["head_dim"], d, bias=False)
        w.linear(p + "self_attn.v_proj", c["kv"] * c["head_dim"], d, bias=False)
        w.linear(p + "self_attn.o_proj", d, c["heads"] * c["head_dim"], bias=False)
        w.linear(p + "mlp.gate_proj", c["inter"], d, bias=False)
        w.linear(p + "mlp.up_proj", c["inter"], d, bias=False)
        w.linear(p + "mlp.down_proj", d, c["inter"], bias=False)
        w.norm(p + "input_layernorm", d, bias=False)
        w.norm(p + "post_attention_layernorm", d, bias=False)
    w.norm("tfmr.model.norm", d, bias=False)
    w["tfmr.lm_head.weight"] = rnd(4000, d)
    cond_weights(w, hp, d)
    w["text_emb.weight"] = rnd(hp["text"], d)
    w["speech_emb.weight"] = rnd(hp["speech"], d)
    w["text_pos_emb.emb.weight"] = rnd(hp["max_text"] + 2, d, scale=0.1)
    w["speech_pos_emb.emb.weight"] = rnd(hp["max_speech"] + 4, d, scale=0.1)
    w.linear("text_head", hp["text"], d, bias=False)
    w.linear("speech_head", hp["speech"], d, bias=False)
    return w


# ---- T3 GPT-2 --------------------------------------------------------------------------------

class GPT2T3:
    def __init__(self, w, hp):
        self.w, self.hp = w, hp

    def backbone(self, x, cache):
        c, w = GPT2, self.w
        b, l, d = x.shape
        off = cache[0][0].shape[2] if cache[0] else 0
        h = x + w["tfmr.wpe.weight"][off:off + l][None]
        hd = d // c["heads"]
        for i in range(c["layers"]):
            p = "tfmr.h.%d." % i
            qkv = lin(layer_norm(h, w, p + "ln_1", c["eps"]), w, p + "attn.c_attn")
            q, k, v = [t.reshape(b, l, c["heads"], hd).transpose(1, 2) for t in qkv.split(d, -1)]
            if cache[i]:
                k = torch.cat([cache[i][0], k], 2)
                v = torch.cat([cache[i][1], v], 2)
            cache[i] = (k, v)
            o = attention(q, k, v, hd ** -0.5, causal_from=0 if l > 1 else None)
            h = h + lin(o.transpose(1, 2).reshape(b, l, d), w, p + "attn.c_proj")
            m = lin(h.new_tensor(0) + layer_norm(h, w, p + "ln_2", c["eps"]), w, p + "mlp.c_fc")
            m = 0.5 * m * (1 + torch.tanh(math.sqrt(2 / math.pi) * (m + 0.044715 * m ** 3)))
            h = h + lin(m, w, p + "mlp.c_proj")
        return layer_norm(h, w, "tfmr.ln_f", c["eps"])

    def prefix(self, speaker, prompt, emotion):
        emb = self.w["speech_emb.weight"][prompt] if prompt is not None else None
        return cond_prefix(self.w, self.hp, GPT2["hidden"], speaker, emb, emotion)

    def generate(self, speaker, prompt, emotion, text, steps, temperature, top_k, top_p, penalty):
        w, hp = self.w, self.hp
        cond = self.prefix(speaker, prompt, emotion)
        t = w["text_emb.weight"][text]
        start = w["speech_emb.weight"][hp["start_speech"]][None, None]
        cache = [None] * GPT2["layers"]
        hidden = self.backbone(torch.cat([cond, t, start], 1), cache)
        lg = lin(hidden[:, -1], w, "speech_head")
        tokens, seen = [], []
        for i in range(steps):
            seen.append(lg)
            l2 = penalise(lg, tokens, penalty) if tokens else lg
            nxt = int(torch.argmax(filtered(l2, top_k, temperature, top_p, 0.0), -1))
            if nxt == hp["stop_speech"]:
                break
            tokens.append(nxt)
            hidden = self.backbone(w["speech_emb.weight"][nxt][None, None], cache)
            lg = lin(hidden[:, -1], w, "speech_head")
        return torch.cat(seen, 0), torch.tensor(tokens, dtype=torch.int32)


def gpt2_weights(hp):
    c, d = GPT2, GPT2["hidden"]
    w = W()
    w["tfmr.wte.weight"] = rnd(c["vocab"], d, scale=0.02)
    w["tfmr.wpe.weight"] = rnd(c["n_ctx"], d, scale=0.1)
    for i in range(c["layers"]):
        p = "tfmr.h.%d." % i
        w.norm(p + "ln_1", d)
        w.linear(p + "attn.c_attn", 3 * d, d)
        w.linear(p + "attn.c_proj", d, d)
        w.norm(p + "ln_2", d)
        w.linear(p + "mlp.c_fc", 4 * d, d)
        w.linear(p + "mlp.c_proj", d, 4 * d)
    w.norm("tfmr.ln_f", d)
    cond_weights(w, hp, d)
    w["text_emb.weight"] = rnd(hp["text"], d)
    w["speech_emb.weight"] = rnd(hp["speech"], d)
    w["speech_pos_emb.emb.weight"] = rnd(hp["max_speech"] + 4, d, scale=0.1)
    w.linear("text_head", hp["text"], d, bias=False)
    w.linear("speech_head", hp["speech"], d)
    return w


def mode_t3(out, e):
    g = torch.Generator().manual_seed(9)
    speaker = torch.randn(1, 256, generator=g)
    prompt = torch.randint(0, 6561, (1, 12), generator=g)
    text = torch.tensor([[255, 17, 400, 3, 99, 250, 7, 12, 0]])
    e["t3_speaker"], e["t3_prompt"], e["t3_text"] = speaker, prompt.int(), text.int()
    lw = llama_weights(ENGLISH)
    save_safetensors(out + "/t3_llama.safetensors", lw)
    ll = LlamaT3(lw, ENGLISH)
    e["llama_prefix_prompt"] = ll.prefix(speaker, prompt, 0.5)
    e["llama_prefix_plain"] = ll.prefix(speaker, None, 0.3)
    for name, cfg in (("cfg05", 0.5), ("cfg0", 0.0)):
        lg, tok = ll.generate(speaker, prompt, 0.5, text, 5, cfg, 0.8, 0.05, 1.2)
        e["llama_logits_" + name], e["llama_tokens_" + name] = lg, tok
    gw = gpt2_weights(TURBO)
    save_safetensors(out + "/t3_gpt2.safetensors", gw)
    gg = GPT2T3(gw, TURBO)
    gprompt = prompt[:, :6]
    gtext = torch.tensor([[17, 400, 3, 99, 250, 7, 12]])
    e["gpt2_prompt"], e["gpt2_text"] = gprompt.int(), gtext.int()
    e["gpt2_prefix"] = gg.prefix(speaker, gprompt, 0.5)
    lg, tok = gg.generate(speaker, gprompt, 0.5, gtext, 5, 0.8, 1000, 1.0, 1.2)
    e["gpt2_logits"], e["gpt2_tokens"] = lg, tok


# ---- voice encoder ---------------------------------------------------------------------------

def ve_weights():
    w = W()
    for n in range(3):
        cin = 40 if n == 0 else 256
        w["lstm.weight_ih_l%d" % n] = rnd(1024, cin, scale=1 / 16)
        w["lstm.weight_hh_l%d" % n] = rnd(1024, 256, scale=1 / 16)
        w["lstm.bias_ih_l%d" % n] = rnd(1024, scale=0.1)
        w["lstm.bias_hh_l%d" % n] = rnd(1024, scale=0.1)
    w.linear("proj", 256, 256)
    w["similarity_weight"] = torch.tensor([10.0])
    w["similarity_bias"] = torch.tensor([-5.0])
    return w


def ve_embed(w, mels):
    x = mels
    for n in range(3):
        b, t, _ = x.shape
        h = torch.zeros(b, 256)
        c = torch.zeros(b, 256)
        outs = []
        for s in range(t):
            z = x[:, s] @ w["lstm.weight_ih_l%d" % n].T + h @ w["lstm.weight_hh_l%d" % n].T + \
                w["lstm.bias_ih_l%d" % n] + w["lstm.bias_hh_l%d" % n]
            i, f, gg, o = z.chunk(4, -1)
            c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(gg)
            h = torch.sigmoid(o) * torch.tanh(c)
            outs.append(h)
        x = torch.stack(outs, 1)
    e = torch.relu(lin(x[:, -1], w, "proj"))
    return e / (e.norm(dim=1, keepdim=True) + 1e-10)


def ve_inference(w, mels, lens, overlap=0.5, min_cov=0.8):
    W_ = 160
    step = int(np.floor(np.float32(1 - overlap) * np.float32(W_) + np.float32(0.5)))
    counts = []
    for n in lens:
        r = max(n - W_ + step, 0)
        cnt, rest = r // step, r % step
        if cnt == 0 or np.float32(rest + W_ - step) / np.float32(W_) >= np.float32(min_cov):
            cnt += 1
        counts.append(cnt)
    need = max(W_ + step * (c - 1) for c in counts)
    if need > mels.shape[1]:
        mels = torch.cat([mels, torch.zeros(mels.shape[0], need - mels.shape[1], mels.shape[2])], 1)
    rows = []
    for i, c in enumerate(counts):
        wins = torch.stack([mels[i, step * j:step * j + W_] for j in range(c)])
        rows.append(ve_embed(w, wins).mean(0))
    e = torch.stack(rows)
    return e / (e.norm(dim=1, keepdim=True) + 1e-10)


def htk_filters(sr, n_fft, n_mels, fmin, fmax):
    mel = lambda f: 2595 * np.log10(1 + f / 700)
    hz = lambda m: 700 * (10 ** (m / 2595) - 1)
    corners = hz(np.linspace(mel(fmin), mel(fmax), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        lo, mid, hi = corners[j:j + 3]
        fb[:, j] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
    return fb


def ve_mel(y, turbo):
    y = np.pad(y.astype(np.float64), (200, 200), mode="reflect")
    win = np.hanning(400)
    frames = (len(y) - 400) // 160 + 1
    seg = np.stack([y[i * 160:i * 160 + 400] for i in range(frames)])
    power = np.abs(np.fft.rfft(seg * win, axis=-1)) ** 2
    fb = htk_filters(16000, 400, 40, 0, 8000) if turbo else S3.slaney_filters(16000, 400, 40, 0, 8000)
    return (power @ fb).T


def speech_like(n, sr, seed):
    r = np.random.default_rng(seed)
    t = np.arange(n) / sr
    return (0.3 * np.sin(2 * np.pi * 150 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + 0.05 * r.standard_normal(n)).astype(np.float32)


def mode_ve(out, e):
    w = ve_weights()
    save_safetensors(out + "/ve.safetensors", w)
    g = torch.Generator().manual_seed(11)
    mels = torch.rand(2, 300, 40, generator=g)
    e["ve_mels"] = mels
    e["ve_pair"] = ve_inference(w, mels, [300, 239])
    e["ve_short"] = ve_inference(w, mels[:1, :100], [100])
    e["ve_250"] = ve_inference(w, mels[1:, :250], [250])
    wav = speech_like(8000, 16000, 3)
    e["ve_wav"] = wav
    e["ve_mel"] = ve_mel(wav, False)
    e["ve_mel_turbo"] = ve_mel(wav, True)


# ---- signal routines -------------------------------------------------------------------------

def i0(x):
    s, k, fact = np.float32(0), 0, np.float32(1)
    half, power = np.float32(x / 2), np.float32(1)
    while True:
        if k > 0:
            power = np.float32(power * half)
            fact = np.float32(fact * k)
        term = np.float32((power / fact) ** 2)
        s = np.float32(s + term)
        if (k > 0 and term < 1e-10 * s) or k >= 25:
            return s
        k += 1


def resample(x, sr_from, sr_to):
    g = math.gcd(sr_from, sr_to)
    up, down = sr_to // g, sr_from // g
    m = max(up, down)
    half = 10 * m
    n_taps = 2 * half + 1
    c = np.float32(1 / m)
    pi = np.float32(3.1415925)
    h = np.zeros(n_taps, np.float32)
    for j in range(n_taps):
        d = np.float32(j - half)
        s = c if j == half else np.float32(c * np.sin(pi * c * d) / (pi * c * d))
        r = np.float32(2 * j / (2 * half) - 1)
        h[j] = s * np.float32(i0(np.float32(5 * np.sqrt(max(0.0, 1 - r * r)))) / i0(5.0))
    h = h * np.float32(up / h.sum())
    n = len(x)
    out_len = -(-n * up // down)
    off = half // up
    xp = np.concatenate([np.zeros(n_taps, np.float64), x.astype(np.float64), np.zeros(n_taps, np.float64)])
    y = np.zeros(out_len)
    for k in range(out_len):
        q, p = k * down // up, (k * down) % up
        taps = h[p::up].astype(np.float64)
        idx = q - off + np.arange(len(taps)) + n_taps
        y[k] = (xp[idx] * taps).sum()
    return y


def loudness(x, target):
    rms = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    return x * (10 ** ((target - 20 * np.log10(rms)) / 20))


def trim(x, frame, hop, top_db):
    n = len(x)
    fr = (n - frame) // hop + 1
    rms = np.array([np.sqrt(np.mean(x[i * hop:i * hop + frame].astype(np.float64) ** 2)) for i in range(fr)])
    level = 20 * np.log10(np.maximum(rms, 1e-10))
    loud = np.nonzero(level >= level.max() - top_db)[0]
    return np.array([loud[0] * hop, min(n, (loud[-1] + 1) * hop + frame)], dtype=np.int32)


def mode_signal(e):
    x24 = speech_like(7200, 24000, 4)
    e["sig_x24"] = x24
    e["sig_24to16"] = resample(x24, 24000, 16000)
    x441 = speech_like(4410, 44100, 5)
    e["sig_x441"] = x441
    e["sig_441to24"] = resample(x441, 44100, 24000)
    e["sig_loud"] = loudness(x24, -27)
    clip = np.concatenate([np.zeros(6000, np.float32) + 1e-4, speech_like(10000, 16000, 6), np.zeros(3000, np.float32)])
    e["sig_clip"] = clip
    e["sig_trim"] = trim(clip, 2048, 512, 20)


# ---- model folders ---------------------------------------------------------------------------

def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\xa1"), ord("\xac") + 1)) + \
        list(range(ord("\xae"), ord("\xff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def train_bpe(corpus, size):
    """Vocabulary of `size` entries: the 256 byte symbols, merges learned from letters only (digits
    never merge), then filler entries."""
    table = bytes_to_unicode()
    vocab = {table[b]: b for b in range(256)}
    vocab = {s: i for i, s in enumerate(sorted(vocab, key=lambda s: vocab[s]))}
    words = [[table[b] for b in (" " + w).encode()] for w in corpus.split()]
    merges = []
    while len(vocab) < size - 40:
        counts = {}
        for w in words:
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + 1
        if not counts:
            break
        (a, b), n = max(counts.items(), key=lambda kv: (kv[1], kv[0]))
        if n < 2:
            break
        merges.append(a + " " + b)
        vocab[a + b] = len(vocab)
        for w in words:
            i = 0
            while i < len(w) - 1:
                if w[i] == a and w[i + 1] == b:
                    w[i:i + 2] = [a + b]
                i += 1
    k = 0
    while len(vocab) < size:
        vocab["<fill%d>" % k] = len(vocab)
        k += 1
    return vocab, merges


CORPUS = ("the quick brown fox jumps over the lazy dog while the voice speaks softly and the study "
          "tutor reads every line aloud so that the listener hears each word clearly ") * 3


def s3gen_weights(original_naming):
    import campplus_reference as C
    d = 64
    W = S3.Weights()
    W.w["input_embedding.weight"] = S3.rnd(6561, d)
    W.linear("spk_embed_affine_layer", 80, 192)
    W.linear("encoder_proj", 80, d)
    saved = W.saved()
    saved.update(S3.encoder_weights(d).saved("encoder."))
    saved.update(S3.estimator_weights(S3.EST_FULL).saved("decoder.estimator."))
    saved.update(S3.hift_weights().saved("mel2wav."))
    out = {}
    for k, v in saved.items():
        out["s3gen.flow." + (invert_s3gen(k) if original_naming else k)] = v
    spk = C.Net(dict(feat=80, emb=192, growth=32, bn=4, init=128, m=32), False)
    for k, v in spk.w.items():
        out["s3gen.speaker_encoder." + k] = v
    out["s3gen.tokenizer.unused"] = torch.zeros(3)
    return out


def invert_s3gen(k):
    """The published "chatterbox" naming of a converted S3Gen key."""
    import re
    k = re.sub(r"(down|mid|up)_blocks\.(\d+)\.", r"\1_blocks_\2.", k)
    k = re.sub(r"\.transformer_blocks\.(\d+)\.", r".transformer_\1.", k)
    for a, b in ((".attn1.to_q.", ".attn.query_proj."), (".attn1.to_k.", ".attn.key_proj."),
                 (".attn1.to_v.", ".attn.value_proj."), (".attn1.to_out.0.", ".attn.out_proj."),
                 (".ff.gelu_gate.proj.", ".ff.net.0.proj."), (".ff.out_proj.", ".ff.net.1."),
                 (".block.0.conv.conv.", ".conv.conv."), (".block.1.", ".norm."),
                 (".mlp.0.", ".mlp_linear.")):
        k = k.replace(a, b)
    k = re.sub(r"\.(res_conv|final_proj)\.conv\.(weight|bias)", r".\1.\2", k)
    k = re.sub(r"\.(downsample|upsample)\.conv\.conv\.(weight|bias)$", r".\1.conv.\2", k)
    if k.startswith("mel2wav."):
        r = k[8:]
        r = re.sub(r"^(conv_pre|conv_post)\.conv\.(weight|bias)$", r"\1.\2", r)
        r = re.sub(r"^(ups|source_downs)\.(\d+)\.conv\.(weight|bias)$", r"\1.\2.\3", r)
        r = re.sub(r"^((?:source_)?resblocks\.\d+\.convs[12]\.\d+)\.conv\.(weight|bias)$", r"\1.\2", r)
        r = re.sub(r"^(f0_predictor\.condnet\.\d+)\.conv\.(weight|bias)$", r"\1.\2", r)
        k = "mel2wav." + r
    return k


def t3_config(hp, name):
    return {"text_tokens_dict_size": hp["text"], "start_text_token": 255, "stop_text_token": 0,
            "max_text_tokens": hp["max_text"], "speech_tokens_dict_size": hp["speech"],
            "start_speech_token": 6561, "stop_speech_token": 6562, "max_speech_tokens": hp["max_speech"],
            "llama_config_name": name, "input_pos_emb": "learned" if hp["learned"] else None,
            "speech_cond_prompt_len": 150 if name == "Llama_520M" else 375, "encoder_type": "voice_encoder",
            "speaker_embed_size": 256, "use_perceiver_resampler": hp["perceiver"], "emotion_adv": hp["emotion"]}


def write_conds(path, g, full=True):
    c = {"t3.speaker_emb": torch.randn(1, 256, generator=g)}
    if full:
        c["t3.cond_prompt_speech_tokens"] = torch.randint(0, 6561, (1, 4), generator=g).int()
        c["t3.emotion_adv"] = torch.full((1, 1, 1), 0.5)
        c["gen.embedding"] = torch.randn(1, 192, generator=g)
        c["gen.prompt_token"] = torch.randint(0, 6561, (1, 4), generator=g).int()
        c["gen.prompt_token_len"] = torch.tensor([4], dtype=torch.int32)
        c["gen.prompt_feat"] = torch.randn(1, 8, 80, generator=g) - 4
    save_safetensors(path, c)


def mode_folders(out, e):
    g = torch.Generator().manual_seed(21)
    ve = {"ve." + k: v for k, v in ve_weights().items()}
    # The Llama voice in the published "chatterbox" naming, one weights file, tokenizer as
    # vocab.json and merges.txt (a version comment and CRLF line ends).
    english = dict(ENGLISH, max_speech=16)
    d = out + "/chatterbox"
    os.makedirs(d, exist_ok=True)
    weights = dict(ve)
    weights.update({"t3." + k: v for k, v in llama_weights(english).items()})
    weights.update(s3gen_weights(True))
    save_safetensors(d + "/model.safetensors", weights)
    write_conds(d + "/conds.safetensors", g)
    vocab, merges = train_bpe(CORPUS, 704)
    with open(d + "/vocab.json", "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(d + "/merges.txt", "w", encoding="utf-8", newline="") as f:
        f.write("#version: 0.2\r\n" + "".join(m + "\r\n" for m in merges))
    with open(d + "/config.json", "w") as f:
        json.dump({"model_type": "chatterbox", "meanflow": True, "t3_config": t3_config(english, "Llama_520M")}, f)
    # The turbo voice in its own naming, two shards beside a conditioning file that holds only the
    # speaker embedding, tokenizer as tokenizer.json with its configuration.
    d = out + "/chatterbox_turbo"
    os.makedirs(d, exist_ok=True)
    weights = dict(ve)
    weights.update({"t3." + k: v for k, v in gpt2_weights(TURBO).items()})
    weights.update(s3gen_weights(False))
    keys = sorted(weights)
    save_safetensors(d + "/model-00001-of-00002.safetensors", {k: weights[k] for k in keys[::2]})
    save_safetensors(d + "/model-00002-of-00002.safetensors", {k: weights[k] for k in keys[1::2]})
    write_conds(d + "/conds.safetensors", g, full=False)
    tvocab = dict(vocab)
    tvocab.update({"<pad%d>" % i: 704 + i for i in range(8)})
    doc = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
           "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
           "post_processor": None,
           "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
           "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                     "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                     "vocab": tvocab, "merges": merges}}
    with open(d + "/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False)
    with open(d + "/tokenizer_config.json", "w") as f:
        json.dump({"tokenizer_class": "GPT2Tokenizer"}, f)
    with open(d + "/config.json", "w") as f:
        json.dump({"model_type": "chatterbox_turbo", "t3_config": t3_config(TURBO, "GPT2_medium"),
                   "gpt2": {"activation_function": "gelu_new", "n_ctx": GPT2["n_ctx"], "hidden_size": 64,
                            "n_head": 4, "n_layer": 2, "vocab_size": GPT2["vocab"], "layer_norm_epsilon": 1e-5}}, f)
    # A reduced speech tokenizer under its published file name, for a Hub to serve.
    d = out + "/s3tokenizer"
    os.makedirs(d, exist_ok=True)
    save_safetensors(d + "/speech_tokenizer_v2_25hz.safetensors", S3T.checkpoint(S3T.TINY, torch.Generator().manual_seed(5)))
    # A reference clip at 24 kHz, stereo, with leading silence.
    for seconds in (3,):
        n = 24000 * seconds
        left = np.concatenate([np.zeros(12000, np.float32), speech_like(n - 12000, 24000, seconds)])
        e["clip%ds" % seconds] = np.stack([left, 0.8 * left])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    e = {}
    mode_filters(e)
    mode_t3(out, e)
    mode_ve(out, e)
    mode_signal(e)
    mode_folders(out, e)
    save_safetensors(out + "/expected.safetensors", e)


if __name__ == "__main__":
    main()
