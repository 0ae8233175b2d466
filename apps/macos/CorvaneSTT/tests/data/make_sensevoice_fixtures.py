#!/usr/bin/python3
"""Writes a small random-weight SenseVoice folder and its expected outputs.

Run with Debian's python3 (torch 1.13, numpy):
    /usr/bin/python3 make_sensevoice_fixtures.py
The fbank, the low-frame-rate stacking and the normalisation are numpy; the SANM encoder, the
CTC head and the greedy decoding are plain torch written from the model's equations. Under
sensevoice/:
  model/    config.json (every key, the shift under the misspelt "sanm_shfit", and CMVN vectors
            that "am.mvn" overrides), am.mvn in the Kaldi text form, tokenizer.json, tokens.json,
            and the checkpoint in its source layout in two files, the later one replacing a
            stale duplicate key
  short.wav (1.5 s), long.wav (7 s), expected.json and expected.safetensors.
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
import make_parakeet_fixtures as pk  # noqa: E402  (files, recordings, layer norm, linear)

OUT = os.path.join(HERE, "sensevoice")
SR = 16000
D, HEADS, UNITS, BLOCKS, TP_BLOCKS, KERNEL, SHIFT = 64, 4, 128, 3, 2, 5, 1
N_MELS, LFR_M, LFR_N = 16, 7, 6
INPUT = LFR_M * N_MELS
VOCAB = 64
MARGIN = 1e-3
PIECES = (["<unk>"] +
          ["\u2581" + w for w in ("the", "a", "cat", "dog", "sat", "on", "mat", "big", "red", "run", "is",
                                   "it", "we", "you", "he", "she", "to", "of", "and", "in", "up", "no",
                                   "yes", "hello", "world", "caf\u00e9", "\u4f60\u597d", "\u4e16\u754c")] +
          ["s", "ed", "ing", "er", "ly", "t", "n", "e", "o", "i", "a", "r", "l", "m", "k", "p", "!", "?", ",",
           ".", "x", "y", "z", "q", "\u00e9", "\u4e2d", "\u6587", "\u8bed", "\u97f3", "\u8bc6", "\u522b",
           "b", "c", "d", "\u2581"])
assert len(PIECES) == VOCAB, len(PIECES)


class Tie(Exception):
    pass


# ---------------------------------------------------------------- front end (numpy)

def hz_to_mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_to_hz(m):
    return 700.0 * (np.exp(np.asarray(m, dtype=np.float64) / 1127.0) - 1.0)


def mel_filters(sr, n_fft, n_mels, fmin, fmax):
    """HTK scale, no area normalisation: [n_fft / 2 + 1, n_mels]."""
    freqs = sr * np.arange(n_fft // 2 + 1) / n_fft
    corners = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    lower, centre, upper = corners[:-2], corners[1:-1], corners[2:]
    f = freqs[:, None]
    rising = (f - lower) / (centre - lower)
    falling = (upper - f) / (upper - centre)
    return np.maximum(0.0, np.minimum(rising, falling))


def fbank(x, sr, n_mels, length, shift, window):
    x = np.asarray(x, dtype=np.float64)
    if length < 1 or shift < 1 or x.size < length:
        return np.zeros((0, n_mels), np.float32)
    frames = 1 + (x.size - length) // shift
    f = np.stack([x[i * shift:i * shift + length] for i in range(frames)])
    f = f - f.mean(1, keepdims=True)
    prev = np.concatenate([f[:, :1], f[:, :-1]], 1)
    f = f - 0.97 * prev
    n = np.arange(length)
    if "hann" in window.lower():
        w = 0.5 - 0.5 * np.cos(2 * np.pi * n / (length - 1))
    else:
        w = 0.54 - 0.46 * np.cos(2 * np.pi * n / (length - 1))
    f = f * w
    k = 1
    while k < length:
        k *= 2
    power = np.abs(np.fft.rfft(f, n=k, axis=1)) ** 2
    mel = power @ mel_filters(sr, k, n_mels, 20.0, sr / 2)
    return np.log(np.maximum(mel, 1e-10)).astype(np.float32)


def lfr(feats, m, n):
    T, Dw = feats.shape
    out_rows = -(-T // n)
    if T == 0:
        return np.zeros((0, m * Dw), feats.dtype)
    p = (m - 1) // 2
    padded = np.concatenate([np.repeat(feats[:1], p, 0), feats], 0) if p >= 1 else feats
    tp = padded.shape[0]
    rows = []
    for i in range(out_rows):
        start, end = i * n, i * n + m
        if end <= tp:
            block = padded[start:end]
        else:
            block = np.concatenate([padded[start:tp], np.repeat(padded[-1:], end - tp, 0)], 0)
        rows.append(block.reshape(-1))
    return np.stack(rows).astype(feats.dtype)


def front_end(audio, shift_vec, scale_vec):
    bank = fbank(np.asarray(audio, np.float32).astype(np.float64) * 32768.0, SR, N_MELS, 400, 160, "hamming")
    stacked = lfr(bank, LFR_M, LFR_N)
    return bank, stacked, ((stacked + shift_vec) * scale_vec).astype(np.float32)


# ---------------------------------------------------------------- encoder (torch)

def positions(T, d):
    half = max(d // 2, 1)
    inc = math.log(10000.0) / max(half - 1, 1)
    inv = torch.exp(-inc * torch.arange(half, dtype=torch.float32))
    ang = torch.arange(1, T + 1, dtype=torch.float32)[:, None] * inv[None]
    table = torch.cat([torch.sin(ang), torch.cos(ang)], 1)
    if 2 * half > d:
        table = table[:, :d]
    elif 2 * half < d:
        table = torch.cat([table, torch.zeros(T, d - 2 * half)], 1)
    return table[None]


def sanm_attention(x, w, p):
    B, T, _ = x.shape
    qkv = pk.linear(x, w[p + "linear_q_k_v.weight"], w[p + "linear_q_k_v.bias"])
    q, k, v = qkv.split(D, dim=-1)
    left = (KERNEL - 1) // 2 + max(SHIFT, 0)
    right = KERNEL - 1 - left
    # FSMN memory: a depthwise convolution of the zero-padded values, plus the values.
    vt = torch.nn.functional.pad(v.transpose(1, 2), (left, right))
    memory = torch.nn.functional.conv1d(vt, w[p + "fsmn_block.weight"], groups=D).transpose(1, 2) + v
    dk = D // HEADS
    heads = [t.view(B, T, HEADS, dk).transpose(1, 2) for t in (q, k, v)]
    scores = heads[0] @ heads[1].transpose(-1, -2) / math.sqrt(dk)
    o = (torch.softmax(scores, -1) @ heads[2]).transpose(1, 2).reshape(B, T, D)
    return pk.linear(o, w[p + "linear_out.weight"], w[p + "linear_out.bias"]) + memory


def sanm_layer(x, w, p, in_size):
    y = pk.layer_norm(x, w[p + "norm1.weight"], w[p + "norm1.bias"])
    a = sanm_attention(y, w, p + "self_attn.")
    x1 = x + a if in_size == D else a
    z = pk.layer_norm(x1, w[p + "norm2.weight"], w[p + "norm2.bias"])
    h = torch.relu(pk.linear(z, w[p + "feed_forward.w_1.weight"], w[p + "feed_forward.w_1.bias"]))
    return x1 + pk.linear(h, w[p + "feed_forward.w_2.weight"], w[p + "feed_forward.w_2.bias"])


def encoder(x, w):
    """x [B, T, INPUT] -> [B, T, D]."""
    x = x * np.float32(math.sqrt(D))
    x = x + positions(x.shape[1], x.shape[2])
    x = sanm_layer(x, w, "encoder.encoders0.0.", INPUT)
    for i in range(BLOCKS - 1):
        x = sanm_layer(x, w, f"encoder.encoders.{i}.", D)
    x = pk.layer_norm(x, w["encoder.after_norm.weight"], w["encoder.after_norm.bias"])
    for i in range(TP_BLOCKS):
        x = sanm_layer(x, w, f"encoder.tp_encoders.{i}.", D)
    return pk.layer_norm(x, w["encoder.tp_norm.weight"], w["encoder.tp_norm.bias"])


def log_probs(features, w, language_row=0, itn_row=15):
    """features [T, INPUT] -> (encoder states, log-probabilities), both [T + 4, ...]."""
    emb = w["embed.weight"]
    queries = torch.stack([emb[language_row], emb[1], emb[2], emb[itn_row]])
    x = torch.cat([queries, torch.from_numpy(features)], 0)[None]
    h = encoder(x, w)
    logits = pk.linear(h, w["ctc.ctc_lo.weight"], w["ctc.ctc_lo.bias"])
    return h[0], torch.log_softmax(logits, -1)[0]


def check_margin(lp):
    top = torch.topk(lp, 2, dim=-1).values
    if float((top[:, 0] - top[:, 1]).min()) <= MARGIN:
        raise Tie()


def collapse(frame_ids):
    out, prev = [], None
    for i in frame_ids:
        if i != prev and i != 0:
            out.append(i)
        prev = i
    return out


def decode_text(ids):
    text = "".join(PIECES[i] for i in ids if 0 <= i < VOCAB).replace("\u2581", " ")
    return text.strip(" \t")


# ---------------------------------------------------------------- weights (source layout)

def draw(shape, g, scale=None):
    fan_in = shape[-1] if len(shape) == 2 else int(np.prod(shape[1:]))
    return torch.randn(*shape, generator=g) * (scale if scale is not None else 1 / math.sqrt(fan_in))


def norm_weights(w, g, p, d):
    w[p + ".weight"] = 1 + 0.1 * torch.randn(d, generator=g)
    w[p + ".bias"] = 0.1 * torch.randn(d, generator=g)


def layer_weights(w, g, p, in_size):
    a = p + "self_attn."
    w[a + "linear_q_k_v.weight"] = draw((3 * D, in_size), g)
    w[a + "linear_q_k_v.bias"] = 0.1 * torch.randn(3 * D, generator=g)
    w[a + "linear_out.weight"] = draw((D, D), g)
    w[a + "linear_out.bias"] = 0.1 * torch.randn(D, generator=g)
    w[a + "fsmn_block.weight"] = draw((D, 1, KERNEL), g, 0.4)
    f = p + "feed_forward."
    w[f + "w_1.weight"] = draw((UNITS, D), g)
    w[f + "w_1.bias"] = 0.1 * torch.randn(UNITS, generator=g)
    w[f + "w_2.weight"] = draw((D, UNITS), g)
    w[f + "w_2.bias"] = 0.1 * torch.randn(D, generator=g)
    norm_weights(w, g, p + "norm1", in_size)
    norm_weights(w, g, p + "norm2", D)


def weights(g):
    w = {}
    layer_weights(w, g, "encoder.encoders0.0.", INPUT)
    for i in range(BLOCKS - 1):
        layer_weights(w, g, f"encoder.encoders.{i}.", D)
    for i in range(TP_BLOCKS):
        layer_weights(w, g, f"encoder.tp_encoders.{i}.", D)
    norm_weights(w, g, "encoder.after_norm", D)
    norm_weights(w, g, "encoder.tp_norm", D)
    w["ctc.ctc_lo.weight"] = draw((VOCAB, D), g, 0.6)
    w["ctc.ctc_lo.bias"] = 0.1 * torch.randn(VOCAB, generator=g)
    w["embed.weight"] = torch.randn(16, INPUT, generator=g)
    return w


# ---------------------------------------------------------------- files

def config_json(config_shift, config_scale):
    return {"model_type": "sensevoice", "vocab_size": VOCAB, "input_size": INPUT,
            "encoder_conf": {"output_size": D, "attention_heads": HEADS, "linear_units": UNITS,
                             "num_blocks": BLOCKS, "tp_blocks": TP_BLOCKS, "dropout_rate": 0.1,
                             "positional_dropout_rate": 0.1, "attention_dropout_rate": 0.1,
                             "kernel_size": KERNEL, "sanm_shfit": SHIFT, "normalize_before": True},
            "frontend_conf": {"fs": SR, "window": "hamming", "n_mels": N_MELS, "frame_length": 25,
                              "frame_shift": 10, "lfr_m": LFR_M, "lfr_n": LFR_N},
            "cmvn_means": [float(v) for v in config_shift], "cmvn_istd": [float(v) for v in config_scale]}


def kaldi_vector(values):
    # Eight values a line: the section spans line breaks, as the Kaldi writer's files do.
    lines = [" ".join(repr(float(v)) for v in values[i:i + 8]) for i in range(0, len(values), 8)]
    return "[ " + "\n  ".join(lines) + " ]"


def am_mvn(shift, scale):
    return ("<Nnet>\n"
            f"<Splice> {INPUT} {INPUT}\n[ 0 ]\n"
            f"<AddShift> {INPUT} {INPUT}\n<LearnRateCoef> 0 {kaldi_vector(shift)}\n"
            f"<Rescale> {INPUT} {INPUT}\n<LearnRateCoef> 0 {kaldi_vector(scale)}\n"
            "</Nnet>\n")


def tokenizer_json():
    return {"version": "1.0", "model": {"type": "Unigram", "unk_id": 0,
                                        "vocab": [[p, 0.0 if i == 0 else -float(i)] for i, p in enumerate(PIECES)]}}


def write_folder(w, shift, scale, config_shift, config_scale):
    folder = os.path.join(OUT, "model")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_json(config_shift, config_scale), f, indent=1)
    with open(os.path.join(folder, "am.mvn"), "w") as f:
        f.write(am_mvn(shift, scale))
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False)
    with open(os.path.join(folder, "tokens.json"), "w") as f:
        json.dump(PIECES, f, ensure_ascii=False)
    enc = {k: v for k, v in w.items() if k.startswith("encoder.")}
    rest = {k: v for k, v in w.items() if not k.startswith("encoder.")}
    stale = dict(enc)
    stale["ctc.ctc_lo.bias"] = torch.zeros(VOCAB)
    pk.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), stale)
    pk.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"), rest)


def main():
    os.makedirs(OUT, exist_ok=True)
    audio = {"short": pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 21)),
             "long": pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 22))}
    banks = {k: fbank(v.astype(np.float64) * 32768.0, SR, N_MELS, 400, 160, "hamming") for k, v in audio.items()}
    stacked_all = np.concatenate([lfr(b, LFR_M, LFR_N) for b in banks.values()], 0)
    g = torch.Generator().manual_seed(7)
    # Kaldi's shift is the negated mean, its scale the inverse deviation.
    shift = (-stacked_all.mean(0) + 0.05 * torch.randn(INPUT, generator=g).numpy()).astype(np.float32)
    scale = (1.0 / (stacked_all.std(0) + 1e-3)).astype(np.float32)
    config_shift = (shift + 0.5).astype(np.float32)
    config_scale = (scale * 0.5).astype(np.float32)

    fronts = {k: front_end(v, shift, scale) for k, v in audio.items()}
    found = None
    for seed in range(100, 400):
        w = weights(torch.Generator().manual_seed(seed))
        try:
            results = {}
            for name in ("short", "long"):
                h, lp = log_probs(fronts[name][2], w)
                check_margin(lp)
                results[name] = (h, lp)
            # Row 4 ("en") and the text-normalisation row 14 too: the queries reach the output.
            h, lp = log_probs(fronts["short"][2], w, 4, 14)
            check_margin(lp)
            results["short.en_itn"] = (h, lp)
        except Tie:
            print("seed", seed, "tie", flush=True)
            continue
        ids = {k: collapse(torch.argmax(v[1][4:], -1).tolist()) for k, v in results.items()}
        if min(len(v) for v in ids.values()) < 3 or ids["short"] == ids["short.en_itn"]:
            continue
        found = (seed, w, results)
        break
    seed, w, results = found
    print("weights seed", seed)
    write_folder(w, shift, scale, config_shift, config_scale)

    arrays, expected = {}, {"pieces": PIECES}
    for name in ("short", "long"):
        bank, stacked, feats = fronts[name]
        arrays[name + ".fbank"] = torch.from_numpy(bank)
        arrays[name + ".lfr"] = torch.from_numpy(stacked)
        arrays[name + ".features"] = torch.from_numpy(feats)
        arrays[name + ".features_config"] = torch.from_numpy(
            ((stacked + config_shift) * config_scale).astype(np.float32))
    for key, (h, lp) in results.items():
        arrays[key + ".encoded"] = h.contiguous()
        arrays[key + ".log_probs"] = lp.contiguous()
        frame_ids = torch.argmax(lp, -1).tolist()
        ids = collapse(frame_ids[4:])
        expected[key] = {"frame_ids": frame_ids, "ids": ids, "text": decode_text(ids),
                         "decimal_text": " ".join(str(i) for i in ids)}
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), arrays)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
