#!/usr/bin/python3
"""Writes small random-weight NeMo Parakeet folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):  python3 make_parakeet_fixtures.py
Every number here comes from plain torch/numpy code written from the model's equations: the
NeMo log-mel front end, the FastConformer encoder with Transformer-XL relative attention, the
LSTM prediction network, the joint network and the greedy TDT, RNN-T and CTC rules. Weights are
stored under NeMo's module names in MLX's array layouts (convolutions channels-last).
"""

import json
import math
import os
import struct
import wave

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "parakeet")
SR = 16000
D_MODEL, N_LAYERS, N_HEADS, FF, FEAT, CHANNELS, KERNEL = 64, 2, 2, 4, 80, 16, 5
PRED, JOINT, LSTM_LAYERS = 32, 32, 2
DURATIONS = [0, 1, 2, 3, 4]
VOCAB = ["<unk>", "\u2581the", "\u2581a", "\u2581cat", "s", "ed", "\u2581NaN", ".", ",", "?",
         "\u2581dog", "ing", "\u2581is", "\u2581on", "\u2581mat", "er", "<|nospeech|>", "\u2581sat",
         "\u2581run", "ly", "\u2581big", "\u2581red", "e", "o", "i", "n", "\u2581to", "\u2581of",
         "\u2581and", "!", "\u2581in", "3"]
V = len(VOCAB)
RNNT_CLASS = "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel"
HYBRID_CLASS = "nemo.collections.asr.models.hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel"
CTC_CLASS = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE"
MARGIN = 1e-3


class Tie(Exception):
    pass


# ---------------------------------------------------------------- files

def save_safetensors(path, tensors, packed=()):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if t.dtype == torch.bfloat16:
            data, code = t.view(torch.int16).numpy().tobytes(), "BF16"
        else:
            code = {torch.float32: "F32", torch.int32: "I32", torch.int64: "I64"}[t.dtype]
            if name in packed:
                data, code = t.numpy().astype(np.uint32).tobytes(), "U32"
            else:
                data = t.numpy().tobytes()
        header[name] = {"dtype": code, "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":"))
    text += " " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text.encode())
        for b in blobs:
            f.write(b)


def write_wav(path, samples):
    pcm = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / 32768.0


def recording(seconds, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SR)) / SR
    f = 200 + 900 * (0.5 + 0.5 * np.sin(2 * np.pi * 0.4 * t))
    x = 0.3 * np.sin(2 * np.pi * np.cumsum(f) / SR) * (0.6 + 0.4 * np.sin(2 * np.pi * 1.3 * t))
    return x + 0.05 * rng.standard_normal(t.size)


# ---------------------------------------------------------------- front end (numpy)

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    mel = f / (200.0 / 3)
    log_region = f >= 1000.0
    mel = np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)
    return mel


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f = m * (200.0 / 3)
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)


def mel_filters(n_fft, n_mels):
    freqs = np.arange(n_fft // 2 + 1) * SR / n_fft
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SR / 2), n_mels + 2))
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        lo, mid, hi = edges[j], edges[j + 1], edges[j + 2]
        rise = (freqs - lo) / (mid - lo)
        fall = (hi - freqs) / (hi - mid)
        fb[:, j] = np.maximum(0, np.minimum(rise, fall)) * (2.0 / (hi - lo))
    return fb


def log_mel(samples, pre):
    hop = int(np.float32(pre["window_stride"]) * np.float32(SR))
    win = int(np.float32(pre["window_size"]) * np.float32(SR))
    n_fft = pre["n_fft"]
    nvf = pre.get("normalize_valid_frames", False)
    x = samples.astype(np.float64)
    n = x.size
    valid = n // hop
    x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / (win - 1))
    window = np.zeros(n_fft)
    window[(n_fft - win) // 2:(n_fft - win) // 2 + win] = w
    padded = np.pad(x, (n_fft // 2, n_fft // 2))
    frames = 1 + (padded.size - n_fft) // hop
    spectrum = np.stack([np.fft.rfft(padded[i * hop:i * hop + n_fft] * window) for i in range(frames)])
    mel = (np.abs(spectrum) ** 2) @ mel_filters(n_fft, pre["features"])
    feats = np.log(mel + 2.0 ** -24)
    stats = feats[:valid] if nvf else feats
    mean = stats.mean(0, keepdims=True)
    var = ((stats - mean) ** 2).sum(0, keepdims=True) / max(stats.shape[0] - 1, 1)
    feats = (feats - mean) / (np.sqrt(var) + 1e-5)
    if nvf:
        feats[valid:] = 0
    return feats.astype(np.float32)


def extract(samples, pre):
    hop = int(np.float32(pre["window_stride"]) * np.float32(SR))
    if pre.get("normalize_valid_frames", False) and samples.size < 2 * hop:
        samples = np.pad(samples, (0, 2 * hop - samples.size))
    return log_mel(samples, pre)


# ---------------------------------------------------------------- weights

def draw(shape, g, scale=None):
    fan_in = shape[-1] if len(shape) > 1 else shape[0]
    s = scale if scale is not None else 1.0 / math.sqrt(fan_in)
    return (torch.rand(shape, generator=g) * 2 - 1) * s


def subsampled(f, stages):
    for _ in range(stages):
        f = max(1, (f + 2 - 3) // 2 + 1)
    return f


def encoder_weights(g, stages):
    w = {}
    p = "encoder.pre_encode."
    w[p + "conv.0.weight"] = draw((CHANNELS, 3, 3, 1), g, 1.0)
    w[p + "conv.0.bias"] = draw((CHANNELS,), g, 0.1)
    for i in range(stages - 1):
        dw, pw = 2 + 3 * i, 3 + 3 * i
        w[p + f"conv.{dw}.weight"] = draw((CHANNELS, 3, 3, 1), g, 1.0)
        w[p + f"conv.{dw}.bias"] = draw((CHANNELS,), g, 0.1)
        w[p + f"conv.{pw}.weight"] = draw((CHANNELS, 1, 1, CHANNELS), g, 2.0 / math.sqrt(CHANNELS))
        w[p + f"conv.{pw}.bias"] = draw((CHANNELS,), g, 0.1)
    fo = subsampled(FEAT, stages)
    w[p + "out.weight"] = draw((D_MODEL, CHANNELS * fo), g, 4.0 / math.sqrt(CHANNELS * fo))
    w[p + "out.bias"] = draw((D_MODEL,), g, 0.1)
    d, hd = D_MODEL, D_MODEL // N_HEADS
    for n in range(N_LAYERS):
        q = f"encoder.layers.{n}."
        for norm in ["norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"]:
            w[q + norm + ".weight"] = 1 + draw((d,), g, 0.2)
            w[q + norm + ".bias"] = draw((d,), g, 0.1)
        for ff in ["feed_forward1", "feed_forward2"]:
            w[q + ff + ".linear1.weight"] = draw((d * FF, d), g)
            w[q + ff + ".linear1.bias"] = draw((d * FF,), g, 0.1)
            w[q + ff + ".linear2.weight"] = draw((d, d * FF), g)
            w[q + ff + ".linear2.bias"] = draw((d,), g, 0.1)
        for lin in ["linear_q", "linear_k", "linear_v", "linear_out"]:
            w[q + "self_attn." + lin + ".weight"] = draw((d, d), g)
            w[q + "self_attn." + lin + ".bias"] = draw((d,), g, 0.1)
        w[q + "self_attn.linear_pos.weight"] = draw((d, d), g)
        w[q + "self_attn.pos_bias_u"] = draw((N_HEADS, hd), g, 0.2)
        w[q + "self_attn.pos_bias_v"] = draw((N_HEADS, hd), g, 0.2)
        c = q + "conv."
        w[c + "pointwise_conv1.weight"] = draw((2 * d, 1, d), g)
        w[c + "pointwise_conv1.bias"] = draw((2 * d,), g, 0.1)
        w[c + "depthwise_conv.weight"] = draw((d, KERNEL, 1), g, 0.4)
        w[c + "depthwise_conv.bias"] = draw((d,), g, 0.1)
        w[c + "batch_norm.weight"] = 1 + draw((d,), g, 0.2)
        w[c + "batch_norm.bias"] = draw((d,), g, 0.1)
        w[c + "batch_norm.running_mean"] = draw((d,), g, 0.2)
        w[c + "batch_norm.running_var"] = 1 + draw((d,), g, 0.5).abs()
        w[c + "pointwise_conv2.weight"] = draw((d, 1, d), g)
        w[c + "pointwise_conv2.bias"] = draw((d,), g, 0.1)
    return w


def transducer_weights(g, blank_as_pad, outputs):
    w = {"decoder.prediction.embed.weight": draw((V + 1 if blank_as_pad else V, PRED), g, 1.0)}
    for i in range(LSTM_LAYERS):
        p = f"decoder.prediction.dec_rnn.lstm.{i}."
        w[p + "Wx"] = draw((4 * PRED, PRED), g)
        w[p + "Wh"] = draw((4 * PRED, PRED), g)
        w[p + "bias"] = draw((4 * PRED,), g, 0.2)
    w["joint.pred.weight"] = draw((JOINT, PRED), g, 3.0 / math.sqrt(PRED))
    w["joint.pred.bias"] = draw((JOINT,), g, 0.1)
    w["joint.enc.weight"] = draw((JOINT, D_MODEL), g, 3.0 / math.sqrt(D_MODEL))
    w["joint.enc.bias"] = draw((JOINT,), g, 0.1)
    w["joint.joint_net.2.weight"] = draw((outputs, JOINT), g, 1.5)
    w["joint.joint_net.2.bias"] = draw((outputs,), g, 0.2)
    if outputs == V + 1:
        w["joint.joint_net.2.bias"][V] += 2.0  # some blanks, so the RNN-T rules move on
    return w


def ctc_weights(g, prefix):
    return {prefix + "decoder_layers.0.weight": draw((V + 1, 1, D_MODEL), g, 3.0),
            prefix + "decoder_layers.0.bias": draw((V + 1,), g, 0.3)}


# ---------------------------------------------------------------- model equations (torch)

def layer_norm(x, w, b):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * w + b


def linear(x, w, b=None):
    y = x @ w.t()
    return y + b if b is not None else y


def conv2d(x, w, b, stride, pad, groups):
    # x [B, C, H, W]; w in MLX layout [out, kh, kw, in/groups]
    return torch.nn.functional.conv2d(x, w.permute(0, 3, 1, 2), b, stride=stride, padding=pad, groups=groups)


def conv1d(x, w, b, pad, groups):
    # x [B, T, C] channels-last; w [out, k, in/groups]
    y = torch.nn.functional.conv1d(x.transpose(1, 2), w.permute(0, 2, 1), b, padding=pad, groups=groups)
    return y.transpose(1, 2)


def positions(length, d):
    """Rows for distances length-1 down to -(length-1), as the table builds them in float32."""
    k = np.float32(9.2103405) / np.float32(d)
    rows = 2 * length - 1
    pe = np.zeros((rows, d), dtype=np.float32)
    for r in range(rows):
        p = np.float32(length - 1 - r)
        for c in range(0, d, 2):
            angle = np.float32(np.exp(np.float32(-(np.float32(c) * k)))) * p
            pe[r, c] = np.sin(angle)
            if c + 1 < d:
                pe[r, c + 1] = np.cos(angle)
    return torch.from_numpy(pe)


def rel_attention(x, w, p, mask):
    B, T, d = x.shape
    H, hd = N_HEADS, d // N_HEADS
    q = linear(x, w[p + "linear_q.weight"], w[p + "linear_q.bias"]).view(B, T, H, hd)
    k = linear(x, w[p + "linear_k.weight"], w[p + "linear_k.bias"]).view(B, T, H, hd).transpose(1, 2)
    v = linear(x, w[p + "linear_v.weight"], w[p + "linear_v.bias"]).view(B, T, H, hd).transpose(1, 2)
    pos = linear(positions(T, d), w[p + "linear_pos.weight"]).view(2 * T - 1, H, hd).transpose(0, 1)
    qu = (q + w[p + "pos_bias_u"]).transpose(1, 2)
    qv = (q + w[p + "pos_bias_v"]).transpose(1, 2)
    ac = qu @ k.transpose(-1, -2)
    full = qv @ pos.transpose(-1, -2).unsqueeze(0)  # [B, H, T, 2T-1]
    # Query i against key j reads the embedding of distance i - j, row (T - 1) - (i - j).
    i = torch.arange(T).view(T, 1)
    j = torch.arange(T).view(1, T)
    index = (T - 1 - i + j).expand(B, H, T, T)
    bd = torch.gather(full, 3, index)
    scores = (ac + bd) / math.sqrt(hd)
    if mask is not None:
        scores = scores + mask
    out = torch.softmax(scores, -1) @ v
    out = out.transpose(1, 2).reshape(B, T, d)
    return linear(out, w[p + "linear_out.weight"], w[p + "linear_out.bias"])


def conformer_block(x, w, n, mask, valid):
    q = f"encoder.layers.{n}."

    def ff(name, y):
        h = linear(y, w[q + name + ".linear1.weight"], w[q + name + ".linear1.bias"])
        return linear(h * torch.sigmoid(h), w[q + name + ".linear2.weight"], w[q + name + ".linear2.bias"])

    def norm(name, y):
        return layer_norm(y, w[q + name + ".weight"], w[q + name + ".bias"])

    x = x + 0.5 * ff("feed_forward1", norm("norm_feed_forward1", x))
    x = x + rel_attention(norm("norm_self_att", x), w, q + "self_attn.", mask)
    c = q + "conv."
    y = conv1d(norm("norm_conv", x), w[c + "pointwise_conv1.weight"], w[c + "pointwise_conv1.bias"], 0, 1)
    y = y[..., :D_MODEL] * torch.sigmoid(y[..., D_MODEL:])
    if valid is not None:
        y = y * valid.unsqueeze(-1)
    y = conv1d(y, w[c + "depthwise_conv.weight"], w[c + "depthwise_conv.bias"], (KERNEL - 1) // 2, D_MODEL)
    y = (y - w[c + "batch_norm.running_mean"]) / torch.sqrt(w[c + "batch_norm.running_var"] + 1e-5)
    y = y * w[c + "batch_norm.weight"] + w[c + "batch_norm.bias"]
    y = y * torch.sigmoid(y)
    x = x + conv1d(y, w[c + "pointwise_conv2.weight"], w[c + "pointwise_conv2.bias"], 0, 1)
    x = x + 0.5 * ff("feed_forward2", norm("norm_feed_forward2", x))
    return norm("norm_out", x)


def pre_encode(feats, w, stages, mask_padding, length):
    x = feats.unsqueeze(1)  # [B, 1, T, F]
    p = "encoder.pre_encode."
    carried = length

    def masked(y):
        nonlocal carried
        if not mask_padding:
            return y
        carried = (carried + 1) // 2
        y = y.clone()
        y[:, :, carried:, :] = 0
        return y

    x = torch.relu(masked(conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], 2, 1, 1)))
    for i in range(stages - 1):
        dw, pw = 2 + 3 * i, 3 + 3 * i
        y = masked(conv2d(x, w[p + f"conv.{dw}.weight"], w[p + f"conv.{dw}.bias"], 2, 1, CHANNELS))
        x = torch.relu(conv2d(y, w[p + f"conv.{pw}.weight"], w[p + f"conv.{pw}.bias"], 1, 0, 1))
    B, C, T, F = x.shape
    x = x.permute(0, 2, 1, 3).reshape(B, T, C * F)
    out_len = length
    for _ in range(stages):
        out_len = (out_len - 1) // 2 + 1
    return linear(x, w[p + "out.weight"], w[p + "out.bias"]), (carried if mask_padding else out_len)


def encode(feats, w, enc):
    stages = int(math.log2(enc["subsampling_factor"]))
    mask_padding = enc.get("mask_padding", False)
    T = feats.shape[0]
    length = T - 1 if mask_padding else T
    x, length = pre_encode(torch.from_numpy(feats).unsqueeze(0), w, stages, mask_padding, length)
    pre = x
    if enc.get("xscaling", False):
        x = x * math.sqrt(D_MODEL)
    mask = valid = None
    if mask_padding:
        valid = (torch.arange(x.shape[1]) < length).float().unsqueeze(0)
        mask = torch.where(valid.bool(), 0.0, float("-inf")).view(1, 1, 1, -1)
    blocks = []
    for n in range(N_LAYERS):
        x = conformer_block(x, w, n, mask, valid)
        blocks.append(x)
    return pre, length, blocks, x


def lstm_step(x, state, w):
    hs, cs = [], []
    for i in range(LSTM_LAYERS):
        p = f"decoder.prediction.dec_rnn.lstm.{i}."
        h, c = state[0][i], state[1][i]
        z = x @ w[p + "Wx"].t() + h @ w[p + "Wh"].t() + w[p + "bias"]
        gi, gf, gg, go = z.chunk(4, -1)
        c = torch.sigmoid(gf) * c + torch.sigmoid(gi) * torch.tanh(gg)
        h = torch.sigmoid(go) * torch.tanh(c)
        hs.append(h)
        cs.append(c)
        x = h
    return x, (hs, cs)


def zero_state():
    return ([torch.zeros(1, PRED)] * LSTM_LAYERS, [torch.zeros(1, PRED)] * LSTM_LAYERS)


def predict(token, state, w):
    e = torch.zeros(1, PRED) if token == V else w["decoder.prediction.embed.weight"][token].view(1, PRED)
    return lstm_step(e, state, w)


def joint_logits(frame, pred, w):
    f = linear(frame, w["joint.enc.weight"], w["joint.enc.bias"])
    g = linear(pred, w["joint.pred.weight"], w["joint.pred.bias"])
    return linear(torch.tanh(f + g), w["joint.joint_net.2.weight"], w["joint.joint_net.2.bias"])


def check_margin(logits):
    top = torch.topk(logits.flatten(), 2).values
    if float(top[0] - top[1]) <= MARGIN:
        raise Tie()


def survives_noise(decode, enc_out, trace):
    """The same decisions with the encoder output disturbed by noise of about a bfloat16 run's
    error; decode maps an encoder output to its trace."""
    global MARGIN
    g = torch.Generator().manual_seed(0)
    scale = 0.01 * float(enc_out.abs().max())
    margin, MARGIN = MARGIN, 0.0
    try:
        return all(decode(enc_out + torch.randn(enc_out.shape, generator=g) * scale) == trace for _ in range(6))
    finally:
        MARGIN = margin


def special(k):
    return k < V and (VOCAB[k] in ("<unk>", "<pad>") or (VOCAB[k].startswith("<|") and VOCAB[k].endswith("|>")))


def seconds(frames):
    return frames * 8 * 160 / SR


def text_of(k):
    return VOCAB[k].replace("\u2581", " ")


def decode_tdt(enc_out, length, w, max_symbols):
    state, last, t, symbols, trace, tokens = zero_state(), V, 0, 0, [], []
    while t < length:
        out, new_state = predict(last, state, w)
        logits = joint_logits(enc_out[t].view(1, -1), out, w).flatten()
        check_margin(logits[:V + 1])
        check_margin(logits[V + 1:])
        k = int(torch.argmax(logits[:V + 1]))
        i = int(torch.argmax(logits[V + 1:]))
        d = DURATIONS[i]
        new_t, a, before = t + d, d, symbols
        if d != 0:
            symbols = 0
        else:
            symbols += 1
            if max_symbols is not None and symbols >= max_symbols:
                new_t, symbols = t + 1, 0
        trace.append([t, before, k, i, int(k != V)])
        if k != V:
            state, last = new_state, k
            if not special(k):
                tokens.append({"id": k, "text": text_of(k), "start": seconds(t), "duration": seconds(a)})
        t = new_t
    return trace, tokens


def decode_rnnt(enc_out, length, w, max_symbols):
    state, last, t, symbols, tokens = zero_state(), V, 0, 0, []
    while t < length:
        out, new_state = predict(last, state, w)
        logits = joint_logits(enc_out[t].view(1, -1), out, w).flatten()
        check_margin(logits)
        k = int(torch.argmax(logits))
        if k == V:
            t, symbols = t + 1, 0
            continue
        state, last = new_state, k
        if not special(k):
            tokens.append({"id": k, "text": text_of(k), "start": seconds(t), "duration": seconds(1)})
        symbols += 1
        if max_symbols is not None and symbols >= max_symbols:
            t, symbols = t + 1, 0
    return tokens


def decode_ctc(enc_out, length, w, prefix):
    logits = linear(enc_out, w[prefix + "decoder_layers.0.weight"][:, 0, :], w[prefix + "decoder_layers.0.bias"])
    logp = torch.log_softmax(logits, -1)[:length]
    for row in logp:
        check_margin(row)
    ids = [int(i) for i in torch.argmax(logp, -1)]
    tokens, current, start = [], None, 0

    def close(end):
        if not special(current):
            tokens.append({"id": current, "text": text_of(current), "start": seconds(start),
                           "duration": seconds(end) - seconds(start)})

    for i, x in enumerate(ids):
        if x == V:
            if current is not None:
                close(i)
            current = None
        elif x != current:
            if current is not None:
                close(i)
            current, start = x, i
    if current is not None:
        close(len(ids))
    return ids, tokens


# ---------------------------------------------------------------- chunk merging

def merge_contiguous(a, b, overlap):
    if not a:
        return b
    if not b:
        return a
    a_end = a[-1]["start"] + a[-1]["duration"]
    b_start = b[0]["start"]
    if b_start >= a_end:
        return a + b
    oa = [i for i, t in enumerate(a) if t["start"] + t["duration"] > b_start - overlap]
    ob = [j for j, t in enumerate(b) if t["start"] < a_end + overlap]
    if len(oa) < 2 or len(ob) < 2:
        cut = (a_end + b_start) / 2
        return [t for t in a if t["start"] + t["duration"] <= cut] + [t for t in b if t["start"] >= cut]

    def match(x, y):
        return x["id"] == y["id"] and abs(x["start"] - y["start"]) < overlap / 2

    best = []
    for i in range(len(oa)):
        for j in range(len(ob)):
            run, k = [], 0
            while i + k < len(oa) and j + k < len(ob) and match(a[oa[i + k]], b[ob[j + k]]):
                run.append((oa[i + k], ob[j + k]))
                k += 1
            if len(run) > len(best):
                best = run
    if not best or len(best) < len(oa) // 2:
        # The longest common subsequence of the overlaps instead.
        table = [[0] * (len(ob) + 1) for _ in range(len(oa) + 1)]
        for i in range(1, len(oa) + 1):
            for j in range(1, len(ob) + 1):
                if match(a[oa[i - 1]], b[ob[j - 1]]):
                    table[i][j] = table[i - 1][j - 1] + 1
                else:
                    table[i][j] = max(table[i - 1][j], table[i][j - 1])
        best, i, j = [], len(oa), len(ob)
        while i > 0 and j > 0:
            if match(a[oa[i - 1]], b[ob[j - 1]]):
                best.append((oa[i - 1], ob[j - 1]))
                i, j = i - 1, j - 1
            elif table[i - 1][j] > table[i][j - 1]:
                i -= 1
            else:
                j -= 1
        best.reverse()
        if not best:
            cut = (a_end + b_start) / 2
            return [t for t in a if t["start"] + t["duration"] <= cut] + [t for t in b if t["start"] >= cut]
    out = a[:best[0][0]]
    for n, (ia, ib) in enumerate(best):
        out.append(a[ia])
        if n + 1 < len(best):
            na, nb = best[n + 1]
            gap_a, gap_b = a[ia + 1:na], b[ib + 1:nb]
            out += gap_b if len(gap_b) > len(gap_a) else gap_a
    return out + b[best[-1][1] + 1:]


# ---------------------------------------------------------------- folders

def config(variant, enc_extra, pre_extra, blank_as_pad=True, greedy=None):
    pre = {"sample_rate": SR, "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01,
           "window": "hann", "features": FEAT, "n_fft": 512, "dither": 1e-5, "frame_splicing": 1}
    pre.update(pre_extra)
    enc = {"feat_in": FEAT, "n_layers": N_LAYERS, "d_model": D_MODEL, "n_heads": N_HEADS,
           "ff_expansion_factor": FF, "subsampling_factor": 8, "self_attention_model": "rel_pos",
           "subsampling": "dw_striding", "conv_kernel_size": KERNEL, "subsampling_conv_channels": CHANNELS,
           "pos_emb_max_len": 16, "_target_": "nemo.collections.asr.modules.ConformerEncoder"}
    enc.update(enc_extra)
    c = {"preprocessor": pre, "encoder": enc, "optim": {"lr": "NAN_MARK", "max": "INF_MARK", "min": "NEGINF_MARK"}}
    transducer = {"blank_as_pad": blank_as_pad, "vocab_size": V,
                  "prednet": {"pred_hidden": PRED, "pred_rnn_layers": LSTM_LAYERS, "dropout": 0.2}}
    joint = {"num_classes": V, "vocabulary": VOCAB,
             "jointnet": {"joint_hidden": JOINT, "activation": "tanh", "encoder_hidden": D_MODEL, "pred_hidden": PRED}}
    ctc = {"feat_in": None, "num_classes": V, "vocabulary": VOCAB}
    if variant in ("tdt", "hybrid"):
        c["target"] = RNNT_CLASS if variant == "tdt" else HYBRID_CLASS
        c["model_defaults"] = {"tdt_durations": DURATIONS, "enc_hidden": D_MODEL}
        c["decoder"] = transducer
        c["joint"] = dict(joint, num_extra_outputs=len(DURATIONS))
        c["decoding"] = {"model_type": "tdt", "durations": DURATIONS, "strategy": "greedy_batch",
                         "greedy": greedy or {"max_symbols": 10}}
        if variant == "hybrid":
            c["aux_ctc"] = {"decoder": ctc, "decoding": {"strategy": "greedy"}}
    elif variant == "rnnt":
        c["target"] = RNNT_CLASS
        c["decoder"] = transducer
        c["joint"] = dict(joint, num_extra_outputs=None)
        c["decoding"] = {"greedy": greedy or {"max_symbols": 5}}
    else:
        c["target"] = CTC_CLASS
        c["decoder"] = ctc
        c["decoding"] = {"greedy": {}}
    return c


def write_config(folder, c):
    text = json.dumps(c, indent=1, ensure_ascii=False)
    text = text.replace('"NAN_MARK"', "NaN").replace('"INF_MARK"', "Infinity").replace('"NEGINF_MARK"', "-Infinity")
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        f.write(text)


def quantize_affine(w, group=32, bits=4):
    rows, cols = w.shape
    g = w.view(rows, cols // group, group)
    lo, hi = g.min(-1, keepdim=True).values, g.max(-1, keepdim=True).values
    scale = torch.clamp((hi - lo) / (2 ** bits - 1), min=1e-8)
    q = torch.clamp(torch.round((g - lo) / scale), 0, 2 ** bits - 1).to(torch.int64)
    deq = (q * scale + lo).view(rows, cols)
    q = q.view(rows, cols)
    per_word = 32 // bits
    packed = torch.zeros(rows, cols // per_word, dtype=torch.int64)
    for k in range(per_word):
        packed |= q[:, k::per_word] << (bits * k)
    return packed, scale.view(rows, -1), lo.view(rows, -1), deq


def quantized_folder(weights):
    stored, effective = {}, dict(weights)
    for name, w in weights.items():
        quantizable = name.endswith(".weight") and w.dim() == 2 and w.shape[1] % 32 == 0 and "embed" not in name \
            and "pos_bias" not in name
        if quantizable:
            base = name[:-len(".weight")]
            packed, scales, biases, deq = quantize_affine(w)
            stored[name] = packed
            stored[base + ".scales"] = scales
            stored[base + ".biases"] = biases
            effective[name] = deq
        else:
            stored[name] = w
    return stored, effective


def main():
    os.makedirs(OUT, exist_ok=True)
    short = write_wav(os.path.join(OUT, "short.wav"), recording(1.5, 1))
    long = write_wav(os.path.join(OUT, "long.wav"), recording(7.0, 2))
    configs = {
        "tdt": config("tdt", {"xscaling": True}, {}),
        "rnnt": config("rnnt", {"mask_padding": True}, {}, blank_as_pad=False),
        "ctc": config("ctc", {}, {"normalize_valid_frames": True}),
        "hybrid": config("hybrid", {}, {}, blank_as_pad=False),
    }
    for seed in range(1, 500):
        g = torch.Generator().manual_seed(seed)
        try:
            expected = {}
            weights = {}
            for name in ["tdt", "rnnt", "ctc", "hybrid"]:
                c = configs[name]
                w = encoder_weights(g, 3)
                if name in ("tdt", "hybrid", "rnnt"):
                    outputs = V + 1 + (len(DURATIONS) if name != "rnnt" else 0)
                    w.update(transducer_weights(g, c["decoder"]["blank_as_pad"], outputs))
                if name == "ctc":
                    w.update(ctc_weights(g, "decoder."))
                if name == "hybrid":
                    w.update(ctc_weights(g, "ctc_decoder."))
                weights[name] = w
            tensors, results = {}, {}
            for rec_name, samples in [("short", short), ("long", long)]:
                for name in ["tdt", "rnnt", "ctc", "hybrid"]:
                    c, w = configs[name], weights[name]
                    feats = extract(samples, c["preprocessor"])
                    pre, length, blocks, out = encode(feats, w, c["encoder"])
                    key = f"{name}.{rec_name}"
                    if name == "tdt":
                        tensors[key + ".features"] = torch.from_numpy(feats)
                        tensors[key + ".pre_encode"] = pre[0]
                        tensors[key + ".block0"] = blocks[0][0]
                        tensors[key + ".encoded"] = out[0]
                    if name == "ctc":
                        tensors[key + ".features"] = torch.from_numpy(feats)
                    results[key + ".length"] = int(length)
                    if name in ("tdt", "hybrid"):
                        trace, tokens = decode_tdt(out[0], int(length), w, 10)
                        results[key + ".trace"] = trace
                        results[key + ".tokens"] = tokens
                    elif name == "rnnt":
                        results[key + ".tokens"] = decode_rnnt(out[0], int(length), w, 5)
                    else:
                        ids, tokens = decode_ctc(out[0], int(length), w, "decoder.")
                        results[key + ".tokens"] = tokens
            # Joint logits of given frame and token pairs, from the zero state.
            out = tensors["tdt.short.encoded"]
            pairs = [[0, V], [3, 5], [7, 17]]
            rows = []
            for t, k in pairs:
                pred, _ = predict(k, zero_state(), weights["tdt"])
                rows.append(joint_logits(out[t].view(1, -1), pred, weights["tdt"]).flatten())
            tensors["tdt.joint_pairs"] = torch.stack(rows)
            results["tdt.joint_pairs"] = pairs
            # Chunked transcription at 5 s: 80000-sample chunks every 48000 samples.
            merged = []
            for start in range(0, long.size, 48000):
                chunk = long[start:start + 80000]
                feats = extract(chunk, configs["tdt"]["preprocessor"])
                _, length, _, o = encode(feats, weights["tdt"], configs["tdt"]["encoder"])
                _, tokens = decode_tdt(o[0], int(length), weights["tdt"], 10)
                for t in tokens:
                    t["start"] += start / SR
                merged = merge_contiguous(merged, tokens, 2.0) if merged else tokens
            results["tdt.long.chunked5"] = merged
            # The quantized folders decode on their dequantized weights.
            stored, effective = quantized_folder(weights["tdt"])
            for rec_name, samples in [("short", short), ("long", long)]:
                feats = extract(samples, configs["tdt"]["preprocessor"])
                _, length, _, o = encode(feats, effective, configs["tdt"]["encoder"])
                results[f"tdt_q4.{rec_name}.trace"] = decode_tdt(o[0], int(length), effective, 10)[0]
            # The bfloat16 folder: its encoder on the rounded weights, in float32.
            bf16 = {k: v.to(torch.bfloat16) for k, v in weights["tdt"].items()}
            rounded = {k: v.float() for k, v in bf16.items()}
            feats = extract(short, configs["tdt"]["preprocessor"])
            tensors["tdt_bf16.short.encoded"] = encode(feats, rounded, configs["tdt"]["encoder"])[3][0]
        except Tie:
            continue
        print("seed", seed)
        break
    else:
        raise SystemExit("no seed without near ties")

    for name, c in configs.items():
        folder = os.path.join(OUT, name)
        os.makedirs(folder, exist_ok=True)
        write_config(folder, c)
        save_safetensors(os.path.join(folder, "model.safetensors"), weights[name])
    folder = os.path.join(OUT, "tdt_bf16")
    os.makedirs(folder, exist_ok=True)
    write_config(folder, configs["tdt"])
    save_safetensors(os.path.join(folder, "model.safetensors"), bf16)
    for name, quant in [("tdt_q4", {"group_size": 32, "bits": 4}), ("tdt_q4_flat", {"group_size": 32, "bits": 4})]:
        folder = os.path.join(OUT, name)
        os.makedirs(folder, exist_ok=True)
        c = dict(configs["tdt"])
        if name == "tdt_q4":
            c["model_type"] = "parakeet_tdt"
            c["quantization"] = {"group_size": 32, "bits": 4, "mode": "affine"}
        else:
            c["quantization"] = quant
        write_config(folder, c)
        save_safetensors(os.path.join(folder, "model.safetensors"), stored,
                         packed={k for k, v in stored.items() if v.dtype == torch.int64})
    save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
