#!/usr/bin/python3
"""Writes small random-weight FireRedASR2 folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_firered_fixtures.py
The fbank front end is numpy; the conformer encoder, the decoder and the beam search are plain
torch/numpy written from the model's equations, the decoder recomputing every position at each
step. Folders under firered/:
  untied    source checkpoint layout with an output projection of its own, cmvn.json and dict.txt
  tied      the same without "decoder.tgt_word_prj.weight": the embedding is the projection
Also config_defaults.json ("{}"), short.wav (1.5 s), long.wav (7 s), expected.json and
expected.safetensors.
"""

import json
import math
import os
import shutil
import sys

import numpy as np
import torch

torch.set_num_threads(1)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_canary_fixtures as cf  # noqa: E402  (the chunker)
import make_parakeet_fixtures as pk  # noqa: E402  (files, recordings, layer norm, linear)

OUT = os.path.join(HERE, "firered")
SR = 16000
IDIM, ODIM, SOS, EOS, PAD, BLANK = 80, 40, 3, 4, 2, 0
ENC_D, ENC_L, ENC_H, KERNEL, ENC_PE = 64, 2, 4, 5, 32
DEC_D, DEC_L, DEC_H, DEC_PE = 64, 2, 4, 32
CH = 32
MARGIN = 1e-3
LOWEST = float(np.finfo(np.float32).min)
DICT_PIECES = ["<blank>", "<unk>", "<pad>", "<sos>", "<eos>", "<space>", "<sil>", "\u2581THE", "\u2581CAT",
               "\u2581SAT", "\u2581ON", "\u2581A", "\u2581MAT", "\u2581DOG", "S", "ING", "ED", "\u2581RUN", "\u2581BIG",
               "\u2581RED", "\u4f60", "\u597d", "\u4e16", "\u754c", "\u4e2d", "\u6587", "\u8bed", "\u97f3", "\u8bc6",
               "\u522b", "\u6a21", "\u578b", "\u2581HELLO", "\u2581WORLD", "ER", "LY", "\u2581NO", "\u2581YES", "\u2581UP",
               "\u2581\u00c9T\u00c9"]
assert len(DICT_PIECES) == ODIM


class Tie(Exception):
    pass


# ---------------------------------------------------------------- front end (numpy)

def hz_to_mel(f):
    return 2595.0 * np.log10(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10.0 ** (np.asarray(m, dtype=np.float64) / 2595.0) - 1.0)


def mel_filters(sr, n_fft, n_mels, fmin):
    freqs = sr * np.arange(n_fft // 2 + 1) / n_fft
    hz = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(sr / 2), n_mels + 2))
    left, centre, right = hz[:-2], hz[1:-1], hz[2:]
    x = freqs[:, None]
    rising = (x - left) / (centre - left)
    falling = (right - x) / (right - centre)
    return np.where((x >= left) & (x < centre), rising, np.where((x >= centre) & (x <= right), falling, 0.0))


def fbank(samples, sr=SR, frame=400, hop=160, n_mels=80):
    x = np.asarray(samples, dtype=np.float64)
    if x.size < frame:
        return np.zeros((0, n_mels), np.float32)
    frames = (x.size - frame) // hop + 1
    f = x[np.arange(frame)[None, :] + hop * np.arange(frames)[:, None]]
    f = f - f.mean(1, keepdims=True)
    f = np.concatenate([f[:, :1] - 0.97 * f[:, :1], f[:, 1:] - 0.97 * f[:, :-1]], 1)
    n = np.arange(frame)
    f = f * (0.54 - 0.46 * np.cos(2 * np.pi * n / (frame - 1)))
    n_fft = 1
    while n_fft < frame:
        n_fft *= 2
    power = np.abs(np.fft.rfft(f, n=n_fft, axis=1)) ** 2
    return np.log(np.maximum(power @ mel_filters(sr, n_fft, n_mels, 20.0), 1e-10)).astype(np.float32)


def compute_fbank(audio):
    return fbank(np.asarray(audio, dtype=np.float32).astype(np.float64) * 32768.0)


# ---------------------------------------------------------------- encoder (torch)

def swish(x):
    return x * torch.sigmoid(x)


def rel_table(T, d):
    """Rows of distances T - 1 down to 1 - T."""
    dist = torch.arange(T - 1, -T, -1, dtype=torch.float32)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-9.2103405 / d))
    pe = torch.zeros(2 * T - 1, d)
    pe[:, 0::2] = torch.sin(dist * div)
    pe[:, 1::2] = torch.cos(dist * div)
    return pe[None]


def rel_shift(s):
    B, H, T, P = s.shape
    s = torch.cat([torch.zeros(B, H, T, 1), s], -1).view(B, H, P + 1, T)[:, :, 1:]
    return s.reshape(B, H, T, P)[..., : P // 2 + 1]


def ln(x, w, p):
    return pk.layer_norm(x, w[p + ".weight"], w[p + ".bias"])


def rel_attention(x, pos, w, p):
    B, T, d = x.shape
    dk = d // ENC_H
    q = pk.linear(ln(x, w, p + "layer_norm_q"), w[p + "w_qs.weight"]).view(B, T, ENC_H, dk)
    k = pk.linear(ln(x, w, p + "layer_norm_k"), w[p + "w_ks.weight"]).view(B, T, ENC_H, dk).transpose(1, 2)
    v = pk.linear(ln(x, w, p + "layer_norm_v"), w[p + "w_vs.weight"]).view(B, T, ENC_H, dk).transpose(1, 2)
    pp = pk.linear(pos, w[p + "linear_pos.weight"]).view(1, -1, ENC_H, dk).transpose(1, 2)
    qu = (q + w[p + "pos_bias_u"]).transpose(1, 2)
    qv = (q + w[p + "pos_bias_v"]).transpose(1, 2)
    scores = (qu @ k.transpose(-1, -2) + rel_shift(qv @ pp.transpose(-1, -2))) / math.sqrt(dk)
    o = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(B, T, ENC_H * dk)
    return pk.linear(o, w[p + "fc.weight"]) + x


def feed_forward(x, w, p):
    y = ln(x, w, p + "net.0")
    y = swish(pk.linear(y, w[p + "net.1.weight"], w[p + "net.1.bias"]))
    return x + pk.linear(y, w[p + "net.4.weight"], w[p + "net.4.bias"])


def convolution(x, w, p):
    y = ln(x, w, p + "pre_layer_norm").transpose(1, 2)  # [B, d, T]
    y = torch.nn.functional.conv1d(y, w[p + "pointwise_conv1.weight"])
    a, b = y.chunk(2, dim=1)
    y = a * torch.sigmoid(b)
    y = torch.nn.functional.conv1d(y, w[p + "depthwise_conv.weight"], padding=(KERNEL - 1) // 2, groups=2 * ENC_D)
    y = swish(ln(y.transpose(1, 2), w, p + "batch_norm")).transpose(1, 2)
    y = torch.nn.functional.conv1d(y, w[p + "pointwise_conv2.weight"]).transpose(1, 2)
    return x + y


def encoder(feats, w):
    """feats [T, IDIM] float32 -> states [T', ENC_D]."""
    x = torch.cat([torch.from_numpy(feats), torch.zeros(6, IDIM)], 0)[None, None]
    p = "encoder.input_preprocessor."
    x = torch.relu(torch.nn.functional.conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], stride=2))
    x = torch.relu(torch.nn.functional.conv2d(x, w[p + "conv.2.weight"], w[p + "conv.2.bias"], stride=2))
    B, C, T, F = x.shape
    x = pk.linear(x.permute(0, 2, 1, 3).reshape(B, T, C * F), w[p + "out.weight"], w[p + "out.bias"])
    pos = rel_table(T, ENC_D)
    for i in range(ENC_L):
        b = f"encoder.layer_stack.{i}."
        x = 0.5 * x + 0.5 * feed_forward(x, w, b + "ffn1.")
        x = rel_attention(x, pos, w, b + "mhsa.")
        x = convolution(x, w, b + "conv.")
        x = 0.5 * x + 0.5 * feed_forward(x, w, b + "ffn2.")
        x = ln(x, w, b + "layer_norm")
    return x[0]


# ---------------------------------------------------------------- decoder (torch)

def abs_table(L, d):
    pos = torch.arange(L, dtype=torch.float32)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-9.2103405 / d))
    pe = torch.zeros(L, d)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe[None]


def mha(q, k, v, w, p, mask):
    B, Lq, d = q.shape
    dk = d // DEC_H
    Q = pk.linear(q, w[p + "w_qs.weight"], w[p + "w_qs.bias"]).view(B, Lq, DEC_H, dk).transpose(1, 2)
    K = pk.linear(k, w[p + "w_ks.weight"]).view(B, -1, DEC_H, dk).transpose(1, 2)
    V = pk.linear(v, w[p + "w_vs.weight"], w[p + "w_vs.bias"]).view(B, -1, DEC_H, dk).transpose(1, 2)
    s = Q @ K.transpose(-1, -2) / math.sqrt(dk)
    if mask is not None:
        s = s + mask
    o = (torch.softmax(s, -1) @ V).transpose(1, 2).reshape(B, Lq, d)
    return pk.linear(o, w[p + "fc.weight"], w[p + "fc.bias"])


def decoder_logits(tokens, enc, w, prj):
    """tokens [B, L] ints, enc [T', d] -> logits [B, L, ODIM]."""
    t = torch.tensor(tokens)
    B, L = t.shape
    e = enc[None].expand(B, -1, -1)
    x = w["decoder.tgt_word_emb.weight"][t] * math.sqrt(DEC_D) + abs_table(L, DEC_D)
    causal = torch.tril(torch.ones(L, L, dtype=torch.bool))
    mask = torch.where(causal, 0.0, -1e9)[None, None]
    for i in range(DEC_L):
        p = f"decoder.layer_stack.{i}."
        n = ln(x, w, p + "self_attn_norm")
        y = x + mha(n, n, n, w, p + "self_attn.", mask)
        y = y + mha(ln(y, w, p + "cross_attn_norm"), e, e, w, p + "cross_attn.", None)
        h = ln(y, w, p + "mlp_norm")
        h = torch.nn.functional.gelu(pk.linear(h, w[p + "mlp.w_1.weight"], w[p + "mlp.w_1.bias"]))
        x = y + pk.linear(h, w[p + "mlp.w_2.weight"], w[p + "mlp.w_2.bias"])
    x = ln(x, w, "decoder.layer_norm_out")
    return x @ prj.t()


# ---------------------------------------------------------------- beam search (numpy)

def final_value(score, n, length_penalty):
    return score / ((n + 5) / 6) ** length_penalty if length_penalty > 0 else score


def beam_search(enc, w, prj, beam=3, max_len=0, smoothing=1.25, length_penalty=0.6, eos_penalty=1.0, check=True):
    B = max(beam, 1)
    if max_len < 1:
        max_len = enc.shape[0]
    max_len = min(max_len, DEC_PE - 1)
    rows = [[SOS] for _ in range(B)]
    scores = [0.0] + [LOWEST] * (B - 1)
    finished = [False] * B
    probs = [[] for _ in range(B)]
    for _ in range(max_len):
        logits = decoder_logits(rows, enc, w, prj)[:, -1]
        logp = torch.log(torch.softmax(logits / smoothing, -1) + 1e-10)
        if eos_penalty != 1.0:
            logp[:, EOS] = logp[:, EOS] * eos_penalty
        logp = logp.numpy().astype(np.float32)
        cands, wide = [], []
        for r in range(B):
            order = np.argsort(-logp[r], kind="stable")
            if finished[r]:
                cands.append((scores[r], r, EOS, 0.0))
                cands += [(LOWEST, r, EOS, LOWEST)] * (B - 1)
                wide.append(scores[r])
            else:
                for n in range(B):
                    cands.append((float(np.float32(scores[r]) + logp[r, order[n]]), r, int(order[n]),
                                  float(logp[r, order[n]])))
                wide += [float(np.float32(scores[r]) + logp[r, order[n]]) for n in range(B + 1)]
        if check:
            # The kept set depends on the gap at its boundary; the order within it only numbers
            # the rows.
            top = sorted((s for s in wide if s > LOWEST / 2), reverse=True)
            if len(top) > B and top[B - 1] - top[B] <= MARGIN:
                raise Tie()
        cands = sorted(cands, key=lambda c: -c[0])[:B]  # Python's sort is stable
        rows = [rows[c[1]] + [c[2]] for c in cands]
        probs = [probs[c[1]] + [float(np.exp(np.float32(c[3])))] for c in cands]
        scores = [c[0] for c in cands]
        finished = [c[2] == EOS for c in cands]
        if all(finished):
            break
    values = [final_value(scores[r], sum(1 for t in rows[r] if t != EOS), length_penalty) for r in range(B)]
    if check and B > 1:
        top = sorted(values, reverse=True)
        if top[0] - top[1] <= MARGIN:
            raise Tie()
    best = int(np.argmax(values))
    return rows[best][1:], probs[best]


def decode_text(ids):
    text = "".join(DICT_PIECES[i] if DICT_PIECES[i] != "<space>" else " " for i in ids if 0 <= i < ODIM)
    text = text.replace("\u2581", " ").replace("<blank>", "").replace("<sil>", "")
    return text.strip().lower()


def recognise(audio, w, prj, cmvn, beam=3, max_len=0, eos_penalty=1.0):
    feats = compute_fbank(audio)
    feats = (feats - cmvn[0]) * cmvn[1]
    enc = encoder(feats.astype(np.float32), w)
    ids, probs = beam_search(enc, w, prj, beam=beam, max_len=max_len, eos_penalty=eos_penalty)
    if EOS in ids:
        ids = ids[: ids.index(EOS)]
    n = min(len(probs), len(ids))
    confidence = math.floor(1000 * (sum(probs[:n]) / max(n, 1)) + 0.5) / 1000
    return ids, probs, decode_text(ids), confidence


# ---------------------------------------------------------------- weights (source layout)

def draw(shape, g, scale=None):
    fan_in = shape[-1] if len(shape) == 2 else int(np.prod(shape[1:]))
    return torch.randn(*shape, generator=g) * (scale if scale is not None else 1 / math.sqrt(fan_in))


def norm_weights(w, g, p, d):
    w[p + ".weight"] = 1 + 0.1 * torch.randn(d, generator=g)
    w[p + ".bias"] = 0.1 * torch.randn(d, generator=g)


def encoder_weights(g):
    w = {}
    p = "encoder.input_preprocessor."
    w[p + "conv.0.weight"] = draw((CH, 1, 3, 3), g)
    w[p + "conv.0.bias"] = 0.1 * torch.randn(CH, generator=g)
    w[p + "conv.2.weight"] = draw((CH, CH, 3, 3), g)
    w[p + "conv.2.bias"] = 0.1 * torch.randn(CH, generator=g)
    F = ((IDIM - 1) // 2 - 1) // 2
    w[p + "out.weight"] = draw((ENC_D, CH * F), g)
    w[p + "out.bias"] = 0.1 * torch.randn(ENC_D, generator=g)
    d, dk = ENC_D, ENC_D // ENC_H
    for i in range(ENC_L):
        b = f"encoder.layer_stack.{i}."
        for f in ("ffn1.", "ffn2."):
            norm_weights(w, g, b + f + "net.0", d)
            w[b + f + "net.1.weight"] = draw((4 * d, d), g)
            w[b + f + "net.1.bias"] = 0.1 * torch.randn(4 * d, generator=g)
            w[b + f + "net.4.weight"] = draw((d, 4 * d), g)
            w[b + f + "net.4.bias"] = 0.1 * torch.randn(d, generator=g)
        m = b + "mhsa."
        for name in ("w_qs", "w_ks", "w_vs", "fc", "linear_pos"):
            w[m + name + ".weight"] = draw((d, d), g)
        for name in ("layer_norm_q", "layer_norm_k", "layer_norm_v"):
            norm_weights(w, g, m + name, d)
        w[m + "pos_bias_u"] = 0.3 * torch.randn(ENC_H, dk, generator=g)
        w[m + "pos_bias_v"] = 0.3 * torch.randn(ENC_H, dk, generator=g)
        c = b + "conv."
        norm_weights(w, g, c + "pre_layer_norm", d)
        w[c + "pointwise_conv1.weight"] = draw((4 * d, d, 1), g)
        w[c + "depthwise_conv.weight"] = draw((2 * d, 1, KERNEL), g)
        norm_weights(w, g, c + "batch_norm", 2 * d)
        w[c + "pointwise_conv2.weight"] = draw((d, 2 * d, 1), g)
        norm_weights(w, g, b + "layer_norm", d)
    return w


def decoder_weights(g):
    w = {}
    d = DEC_D
    # A small embedding and a strong cross-attention, so that the transcript follows the audio.
    w["decoder.tgt_word_emb.weight"] = draw((ODIM, d), g, 0.05)
    for i in range(DEC_L):
        p = f"decoder.layer_stack.{i}."
        for name in ("self_attn_norm", "cross_attn_norm", "mlp_norm"):
            norm_weights(w, g, p + name, d)
        for a in ("self_attn.", "cross_attn."):
            for name in ("w_qs", "w_ks", "w_vs", "fc"):
                w[p + a + name + ".weight"] = draw((d, d), g, (3.0 if a == "cross_attn." else 1.0) / math.sqrt(d))
                if name != "w_ks":
                    w[p + a + name + ".bias"] = 0.1 * torch.randn(d, generator=g)
        w[p + "mlp.w_1.weight"] = draw((4 * d, d), g)
        w[p + "mlp.w_1.bias"] = 0.1 * torch.randn(4 * d, generator=g)
        w[p + "mlp.w_2.weight"] = draw((d, 4 * d), g)
        w[p + "mlp.w_2.bias"] = 0.1 * torch.randn(d, generator=g)
    norm_weights(w, g, "decoder.layer_norm_out", d)
    return w


# ---------------------------------------------------------------- files

def config_json():
    return {"model_type": "fireredasr2", "idim": IDIM, "odim": ODIM, "d_model": ENC_D, "sos_id": SOS,
            "eos_id": EOS, "pad_id": PAD, "blank_id": BLANK,
            "encoder": {"n_layers": ENC_L, "n_head": ENC_H, "d_model": ENC_D, "kernel_size": KERNEL,
                        "pe_maxlen": ENC_PE},
            "decoder": {"n_layers": DEC_L, "n_head": DEC_H, "d_model": DEC_D, "pe_maxlen": DEC_PE}}


def dict_text():
    # An id column, an empty line, CRLF and lone CR breaks: none of them changes an id.
    lines = [f"{p} {i}" for i, p in enumerate(DICT_PIECES)]
    return "\n".join(lines[:10]) + "\n\n" + "\r\n".join(lines[10:20]) + "\r\n" + "\r".join(lines[20:]) + "\n"


def write_folder(name, weights, cmvn):
    folder = os.path.join(OUT, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_json(), f, indent=1)
    with open(os.path.join(folder, "cmvn.json"), "w") as f:
        json.dump({"means": [float(v) for v in cmvn[0]], "istd": [float(v) for v in cmvn[1]]}, f)
    with open(os.path.join(folder, "dict.txt"), "w", newline="") as f:
        f.write(dict_text())
    # Two files, the later one replacing a duplicated key.
    enc = {k: v for k, v in weights.items() if k.startswith("encoder.")}
    dec = {k: v for k, v in weights.items() if not k.startswith("encoder.")}
    stale = dict(enc)
    stale["decoder.layer_norm_out.bias"] = torch.zeros(DEC_D)
    pk.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), stale)
    pk.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), dec)


def main():
    os.makedirs(OUT, exist_ok=True)
    short = pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 11))
    long = pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 12))
    with open(os.path.join(OUT, "config_defaults.json"), "w") as f:
        f.write("{}\n")
    feats = {"short": compute_fbank(short), "long": compute_fbank(long)}
    both = np.concatenate([feats["short"], feats["long"]], 0)
    g = torch.Generator().manual_seed(5)
    means = (both.mean(0) + 0.05 * torch.randn(IDIM, generator=g).numpy()).astype(np.float32)
    istd = (1.0 / (both.std(0) + 1e-3)).astype(np.float32)
    cmvn = (means, istd)
    enc_w = encoder_weights(g)
    audio = {"short": short, "long": long}
    normed = {k: ((v - means) * istd).astype(np.float32) for k, v in feats.items()}
    encoded = {k: encoder(v, enc_w) for k, v in normed.items()}
    chunks = cf.split_chunks(long, SR, 2.0, 1.0)

    found = None
    for seed in range(101, 400):
        g = torch.Generator().manual_seed(seed)
        dec_w = decoder_weights(g)
        w = {**enc_w, **dec_w}
        prj = w["decoder.tgt_word_emb.weight"]
        own_prj = draw((ODIM, DEC_D), g, 0.6)
        try:
            rows = [beam_search(encoded[n], w, own_prj)[0] for n in ("short", "long")]
            lens = [r.index(EOS) if EOS in r else len(r) for r in rows]
            print("seed", seed, "tokens", lens, flush=True)
            # These random decoders rarely end: the searches run to the position table.
            if min(lens) < 2:
                continue
            results = {}
            for name in ("short", "long"):
                results[name] = recognise(audio[name], w, own_prj, cmvn)
            results["beam1.short"] = recognise(audio["short"], w, own_prj, cmvn, beam=1)
            results["eos2.short"] = recognise(audio["short"], w, own_prj, cmvn, eos_penalty=2.0)
            results["max3.short"] = recognise(audio["short"], w, own_prj, cmvn, max_len=3)
            chunked = []
            for start, end in chunks:
                piece = long[start:end]
                if piece.size < SR:  # the chunker pads pieces below the minimum duration
                    piece = np.concatenate([piece, np.zeros(SR - piece.size, np.float32)])
                chunked.append(recognise(piece, w, own_prj, cmvn))
        except Tie:
            print("seed", seed, "tie", flush=True)
            continue
        if not all(results[n][2] for n in ("short", "long")) or results["short"][0] == results["long"][0]:
            continue
        found = (seed, dec_w, prj, own_prj, results, chunked)
        break
    seed, dec_w, prj, own_prj, results, chunked = found
    lens = [len(results[n][0]) for n in ("short", "long")]
    print("decoder seed", seed, "tokens", lens)

    weights = {**enc_w, **dec_w}
    write_folder("tied", weights, cmvn)
    write_folder("untied", {**weights, "decoder.tgt_word_prj.weight": own_prj}, cmvn)

    tokens = [[SOS, 7, 8, 9, 20, 5], [SOS, 12, 31, 4, 4, 4]]
    arrays = {}
    expected = {"tokens": tokens, "chunks": [[int(s), int(e)] for s, e in chunks]}
    for name in ("short", "long"):
        arrays[name + ".fbank"] = torch.from_numpy(feats[name])
        arrays[name + ".normed"] = torch.from_numpy(normed[name])
        arrays[name + ".encoded"] = encoded[name].contiguous()
        arrays[name + ".logits"] = decoder_logits(tokens, encoded[name], weights, own_prj).contiguous()
        arrays[name + ".tied_logits"] = decoder_logits(tokens, encoded[name], weights, prj).contiguous()
    for key, (ids, probs, text, confidence) in results.items():
        expected[key + ".ids"] = ids
        expected[key + ".probs"] = probs
        expected[key + ".text"] = text
        expected[key + ".confidence"] = confidence
    expected["chunked"] = [{"ids": r[0], "probs": r[1], "text": r[2], "confidence": r[3]} for r in chunked]
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), arrays)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
