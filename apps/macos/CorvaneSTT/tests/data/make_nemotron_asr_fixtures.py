#!/usr/bin/python3
"""Writes small random-weight NemotronASR folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy):  python3 make_nemotron_asr_fixtures.py
Every number comes from plain torch/numpy code written from the model's equations: the NeMo
log-mel front end, the causal striding subsampling, conformer blocks with a left-padded
convolution and chunk-limited Transformer-XL attention, the language prompt kernel, the LSTM
prediction network, the joint network and the greedy RNN-T rule; the cache-aware chunk loop is
run chunk by chunk with its mel, attention and convolution caches. Weights are stored under NeMo's
names in MLX's layouts (convolutions channels-last).
"""

import copy
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from make_parakeet_fixtures import (CHANNELS, D_MODEL, KERNEL, N_HEADS, N_LAYERS, SR, V, Tie, check_margin,
                                    conv1d, conv2d, encoder_weights, joint_logits, layer_norm, linear,
                                    mel_filters, merge_contiguous, positions, predict, quantize_affine,
                                    recording, rel_attention, save_safetensors, transducer_weights, write_wav,
                                    zero_state)

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "nemotron_asr")
FEAT, STAGES, FACTOR, HOP, N_FFT, WIN = 80, 3, 8, 160, 512, 400
PROMPTS, PROMPT_HIDDEN, PRED = 4, 32, 32
FRAME_SECONDS = FACTOR * HOP / SR
VOCAB = ["<unk>", "<pad>", "\u2581the", "\u2581a", "\u2581cat", "s", "ed", "\u2581NaN", ".", ",", "?",
         "<|en|>", "\u2581dog", "ing", "\u2581is", "<en-US>", "\u2581on", "\u2581mat", "er", "\u2581sat",
         "\u2581run", "ly", "\u2581big", "\u2581red", "e", "o", "i", "n", "\u2581to", "\u2581of", "!", "3"]
assert len(VOCAB) == V


# ---------------------------------------------------------------- front end (numpy)

def log_mel(samples, normalize):
    x = samples.astype(np.float64)
    x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))
    window = np.zeros(N_FFT)
    window[(N_FFT - WIN) // 2:(N_FFT - WIN) // 2 + WIN] = w
    padded = np.pad(x, (N_FFT // 2, N_FFT // 2))
    frames = 1 + (padded.size - N_FFT) // HOP
    spectrum = np.stack([np.fft.rfft(padded[i * HOP:i * HOP + N_FFT] * window) for i in range(frames)])
    feats = np.log((np.abs(spectrum) ** 2) @ mel_filters(N_FFT, FEAT) + 2.0 ** -24)
    if normalize == "per_feature":
        mean = feats.mean(0, keepdims=True)
        var = ((feats - mean) ** 2).sum(0, keepdims=True) / max(feats.shape[0] - 1, 1)
        feats = (feats - mean) / (np.sqrt(var) + 1e-5)
    return feats.astype(np.float32)


# ---------------------------------------------------------------- encoder (torch)

def pre_encode(feats, w):
    """Causal striding subsampling of [T, F]: two zero frames before and one after each stage."""
    p = "encoder.pre_encode."
    x = F.pad(feats.unsqueeze(0).unsqueeze(0), (2, 1, 2, 1))
    x = torch.relu(conv2d(x, w[p + "conv.0.weight"], w[p + "conv.0.bias"], 2, 0, 1))
    for i in range(STAGES - 1):
        dw, pw = 2 + 3 * i, 3 + 3 * i
        x = conv2d(F.pad(x, (2, 1, 2, 1)), w[p + f"conv.{dw}.weight"], w[p + f"conv.{dw}.bias"], 2, 0, CHANNELS)
        x = torch.relu(conv2d(x, w[p + f"conv.{pw}.weight"], w[p + f"conv.{pw}.bias"], 1, 0, 1))
    B, C, T, Fo = x.shape
    x = x.permute(0, 2, 1, 3).reshape(B, T, C * Fo)
    length = feats.shape[0]
    for _ in range(STAGES):
        length = length // 2 + 1
    return linear(x, w[p + "out.weight"], w[p + "out.bias"]), length


def chunk_mask(T, left, right):
    chunk = max(right + 1, 1)
    left_chunks = 1000000 if left < 0 else left // chunk
    c = torch.arange(T) // chunk
    d = c.view(T, 1) - c.view(1, T)
    return torch.where((d >= 0) & (d <= left_chunks), 0.0, -1e9).view(1, 1, T, T)


def ff(w, q, name, y):
    h = linear(y, w[q + name + ".linear1.weight"], w[q + name + ".linear1.bias"])
    return linear(h * torch.sigmoid(h), w[q + name + ".linear2.weight"], w[q + name + ".linear2.bias"])


def norm(w, q, name, y):
    return layer_norm(y, w[q + name + ".weight"], w[q + name + ".bias"])


def gated(w, c, y):
    y = conv1d(y, w[c + "pointwise_conv1.weight"], w[c + "pointwise_conv1.bias"], 0, 1)
    return y[..., :D_MODEL] * torch.sigmoid(y[..., D_MODEL:])


def conv_tail(w, c, padded):
    y = conv1d(padded, w[c + "depthwise_conv.weight"], w[c + "depthwise_conv.bias"], 0, D_MODEL)
    y = layer_norm(y, w[c + "batch_norm.weight"], w[c + "batch_norm.bias"])
    return conv1d(y * torch.sigmoid(y), w[c + "pointwise_conv2.weight"], w[c + "pointwise_conv2.bias"], 0, 1)


def block(x, w, n, mask):
    q = f"encoder.layers.{n}."
    x = x + 0.5 * ff(w, q, "feed_forward1", norm(w, q, "norm_feed_forward1", x))
    x = x + rel_attention(norm(w, q, "norm_self_att", x), w, q + "self_attn.", mask)
    c = q + "conv."
    g = gated(w, c, norm(w, q, "norm_conv", x))
    x = x + conv_tail(w, c, F.pad(g, (0, 0, KERNEL - 1, 0)))
    x = x + 0.5 * ff(w, q, "feed_forward2", norm(w, q, "norm_feed_forward2", x))
    return norm(w, q, "norm_out", x)


def encode(feats, w, context):
    x, length = pre_encode(torch.from_numpy(feats), w)
    pre = x
    mask = chunk_mask(x.shape[1], *context)
    blocks = []
    for n in range(N_LAYERS):
        x = block(x, w, n, mask)
        blocks.append(x)
    return pre, length, blocks, x


def prompt(x, w, index):
    one_hot = torch.zeros(x.shape[0], x.shape[1], PROMPTS)
    if index < PROMPTS:
        one_hot[..., index] = 1.0
    h = torch.relu(linear(torch.cat([x, one_hot], -1), w["prompt_kernel.0.weight"], w["prompt_kernel.0.bias"]))
    return linear(h, w["prompt_kernel.2.weight"], w["prompt_kernel.2.bias"])


# ---------------------------------------------------------------- streaming (torch)

def cached_attention(h, kv, w, p):
    """The T new queries at the last T of the L key positions."""
    B, T, d = h.shape
    L = kv.shape[1]
    H, hd = N_HEADS, d // N_HEADS
    q = linear(h, w[p + "linear_q.weight"], w[p + "linear_q.bias"]).view(B, T, H, hd)
    k = linear(kv, w[p + "linear_k.weight"], w[p + "linear_k.bias"]).view(B, L, H, hd).transpose(1, 2)
    v = linear(kv, w[p + "linear_v.weight"], w[p + "linear_v.bias"]).view(B, L, H, hd).transpose(1, 2)
    pos = linear(positions(L, d), w[p + "linear_pos.weight"]).view(2 * L - 1, H, hd).transpose(0, 1)
    ac = (q + w[p + "pos_bias_u"]).transpose(1, 2) @ k.transpose(-1, -2)
    full = (q + w[p + "pos_bias_v"]).transpose(1, 2) @ pos.transpose(-1, -2).unsqueeze(0)
    i = torch.arange(T).view(T, 1) + (L - T)
    j = torch.arange(L).view(1, L)
    bd = torch.gather(full, 3, (L - 1 - i + j).expand(B, H, T, L))
    out = torch.softmax((ac + bd) / math.sqrt(hd), -1) @ v
    out = out.transpose(1, 2).reshape(B, T, d)
    return linear(out, w[p + "linear_out.weight"], w[p + "linear_out.bias"])


def stream_block(x, w, n, attn_cache, conv_cache, left):
    q = f"encoder.layers.{n}."
    x1 = x + 0.5 * ff(w, q, "feed_forward1", norm(w, q, "norm_feed_forward1", x))
    h = norm(w, q, "norm_self_att", x1)
    kv = h if attn_cache is None else torch.cat([attn_cache, h], 1)
    x2 = x1 + cached_attention(h, kv, w, q + "self_attn.")
    new_attn = kv[:, max(kv.shape[1] - left, 0):]
    c = q + "conv."
    g = gated(w, c, norm(w, q, "norm_conv", x2))
    before = torch.zeros(1, KERNEL - 1, D_MODEL) if conv_cache is None else conv_cache
    padded = torch.cat([before, g], 1)
    new_conv = padded[:, padded.shape[1] - (KERNEL - 1):]
    x3 = x2 + conv_tail(w, c, padded)
    x4 = x3 + 0.5 * ff(w, q, "feed_forward2", norm(w, q, "norm_feed_forward2", x3))
    return norm(w, q, "norm_out", x4), new_attn, new_conv


def stream_encode(feats, w, left, right, prompt_index):
    """Chunks of right + 1 encoder frames with a 16-frame mel cache; returns each chunk's frames."""
    x_all = torch.from_numpy(feats)
    E, M = x_all.shape[0], (right + 1) * FACTOR
    consumed = emitted = 0
    mel_cache, attn, conv, chunks = None, [None] * N_LAYERS, [None] * N_LAYERS, []
    while consumed < E:
        start, end = consumed, min(E, consumed + M)
        piece = x_all[start:end]
        C = 0 if mel_cache is None else mel_cache.shape[0]
        inp = piece if mel_cache is None else torch.cat([mel_cache, piece], 0)
        X, _ = pre_encode(inp, w)
        first = (start - C) // FACTOR
        skip = emitted - first
        keep = X.shape[1] if start + M >= E else end // FACTOR - first
        consumed, mel_cache = end, inp[-16:]
        if skip < keep:
            done, emitted = emitted, first + keep
            fresh = X[:, skip:keep]
            # A last chunk a frame longer than a chunk runs as whole chunks, as the one-shot mask
            # groups its frames.
            at, chunk = 0, right + 1
            while at < fresh.shape[1]:
                to = min(fresh.shape[1], ((done + at) // chunk + 1) * chunk - done)
                Y, at = fresh[:, at:to], to
                for n in range(N_LAYERS):
                    Y, attn[n], conv[n] = stream_block(Y, w, n, attn[n], conv[n], left)
                chunks.append(prompt(Y, w, prompt_index))
    return chunks


# ---------------------------------------------------------------- greedy RNN-T (torch)

def special(k):
    if k < 0 or k >= V:
        return False
    p = VOCAB[k]
    return (p.startswith("<") and p.endswith(">") and "-" in p) or (p.startswith("<|") and p.endswith("|>")) \
        or p in ("<unk>", "<pad>")


class Greedy:
    def __init__(self, w, max_symbols):
        self.w, self.limit = w, max_symbols
        self.state, self.last, self.cached, self.tokens, self.trace, self.time = zero_state(), V, None, [], [], 0

    def run(self, frames):
        """Frames [T, d] of one chunk (or a whole recording)."""
        t, symbols, T = 0, 0, frames.shape[0]
        while t < T:
            if self.cached is None:
                self.cached = predict(self.last, self.state, self.w)
            logits = joint_logits(frames[t:t + 1], self.cached[0], self.w).flatten()
            check_margin(logits)
            k = int(torch.argmax(logits))
            self.trace.append([self.time + t, k])
            if k == V:
                symbols, t = 0, t + 1
                continue
            self.state, self.last, self.cached = self.cached[1], k, None
            frame = t
            if symbols + 1 < self.limit:
                symbols += 1
            else:
                symbols, t = 0, t + 1
            if not special(k):
                self.tokens.append({"id": k, "text": VOCAB[k].replace("\u2581", " "),
                                    "start": FRAME_SECONDS * (self.time + frame), "duration": FRAME_SECONDS})
        self.time += T
        return self


def decode(feats, w, context, index, max_symbols):
    _, length, _, out = encode(feats, w, context)
    return Greedy(w, max_symbols).run(prompt(out, w, index)[0, :length])


# ---------------------------------------------------------------- folders

def weights(g):
    w = encoder_weights(g, STAGES)
    for n in range(N_LAYERS):
        c = f"encoder.layers.{n}.conv.batch_norm."
        del w[c + "running_mean"], w[c + "running_var"]
    fo = FEAT
    for _ in range(STAGES):
        fo = max(1, fo // 2 + 1)  # 80 -> 41 -> 21 -> 11 with the causal padding
    w["encoder.pre_encode.out.weight"] = (torch.rand((D_MODEL, CHANNELS * fo), generator=g) * 2 - 1) * (
        4.0 / math.sqrt(CHANNELS * fo))
    w.update(transducer_weights(g, True, V + 1))
    w["joint.enc.weight"] *= 3.0  # decisions that follow the frames
    w["joint.joint_net.2.bias"][V] += 3.5  # blanks between the tokens, so frames move on
    w["prompt_kernel.0.weight"] = (torch.rand((PROMPT_HIDDEN, D_MODEL + PROMPTS), generator=g) * 2 - 1) * 0.5
    w["prompt_kernel.0.bias"] = (torch.rand((PROMPT_HIDDEN,), generator=g) * 2 - 1) * 0.1
    w["prompt_kernel.2.weight"] = (torch.rand((D_MODEL, PROMPT_HIDDEN), generator=g) * 2 - 1) * 0.5
    w["prompt_kernel.2.bias"] = (torch.rand((D_MODEL,), generator=g) * 2 - 1) * 0.1
    return w


def config(context, normalize, max_symbols, flat_decoder, language=None):
    c = {
        "model_type": "nemotron_asr",
        "target": "nemo.collections.asr.models.rnnt_bpe_models_prompt.EncDecRNNTBPEModelWithPrompt",
        "preprocessor": {"sample_rate": SR, "features": FEAT, "n_fft": N_FFT, "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "preemph": 0.97, "dither": "NAN_MARK",
                         "normalize": normalize, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"feat_in": FEAT, "n_layers": N_LAYERS, "d_model": D_MODEL, "n_heads": N_HEADS,
                    "ff_expansion_factor": 4, "subsampling_factor": FACTOR, "subsampling_conv_channels": CHANNELS,
                    "conv_kernel_size": KERNEL, "conv_context_size": "Causal", "att_context_style": "chunked_limited",
                    "att_context_size": [context], "use_bias": True, "xscaling": False},
        "prompt": {"num_prompts": PROMPTS, "prompt_hidden": PROMPT_HIDDEN,
                   "prompt_dictionary": {"en-US": 1, "de-DE": 2}},
        "optim": {"lr": "NAN_MARK", "min_lr": "NEGINF_MARK"},
    }
    if flat_decoder:
        c["decoder"] = {"pred_hidden": PRED, "pred_rnn_layers": 2, "vocab_size": V, "blank_as_pad": True}
        c["joint"] = {"jointnet": {"joint_hidden": 32, "activation": "Tanh", "encoder_hidden": D_MODEL,
                                   "pred_hidden": PRED}, "num_classes": V, "vocabulary": VOCAB}
    else:
        c["decoder"] = {"prednet": {"pred_hidden": PRED, "pred_rnn_layers": 2}, "vocab_size": V}
        c["joint"] = {"joint_hidden": 32, "activation": "tanh", "encoder_hidden": D_MODEL, "pred_hidden": PRED,
                      "num_classes": V}
        c["vocabulary"] = VOCAB
    if max_symbols is not None:
        c["max_symbols"] = max_symbols
    if language is not None:
        c["default_language"] = language
    return c


def write_config(folder, c):
    text = json.dumps(c, indent=1, ensure_ascii=False)
    text = text.replace('"NAN_MARK"', "NaN").replace('"NEGINF_MARK"', "-Infinity")
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        f.write(text)


def quantized_folder(w):
    """Linear layers whose width is a multiple of 32, and the pointwise convolutions as 2-D words."""
    stored, effective = {}, dict(w)
    for name, t in w.items():
        pointwise = ".conv.pointwise_conv" in name and name.endswith(".weight")
        matrix = t.squeeze(1) if pointwise else t
        if name.endswith(".weight") and matrix.dim() == 2 and matrix.shape[1] % 32 == 0 and "embed" not in name:
            base = name[:-len(".weight")]
            packed, scales, biases, deq = quantize_affine(matrix)
            stored[name], stored[base + ".scales"], stored[base + ".biases"] = packed, scales, biases
            effective[name] = deq.unsqueeze(1) if pointwise else deq
        else:
            stored[name] = t
    return stored, effective


def main():
    os.makedirs(OUT, exist_ok=True)
    short = write_wav(os.path.join(OUT, "short.wav"), recording(3.0, 3))
    long = write_wav(os.path.join(OUT, "long.wav"), recording(7.0, 4))
    ctx8, ctx6 = [8, 3], [6, 3]
    for seed in range(1, 500):
        g = torch.Generator().manual_seed(seed)
        try:
            w8, w6 = weights(g), weights(g)
            tensors, results = {}, {}
            for rec, samples in [("short", short), ("long", long)]:
                feats = log_mel(samples, "NA")
                pre, length, blocks, out = encode(feats, w8, ctx8)
                k = f"ctx8.{rec}"
                tensors[k + ".features"] = torch.from_numpy(feats)
                tensors[k + ".pre_encode"] = pre[0]
                tensors[k + ".block0"] = blocks[0][0]
                tensors[k + ".encoded"] = out[0]
                tensors[k + ".prompted1"] = prompt(out, w8, 1)[0]
                tensors[k + ".prompted0"] = prompt(out, w8, 0)[0]
                results[k + ".length"] = length
                run = Greedy(w8, 10).run(prompt(out, w8, 1)[0, :length])
                blanks = sum(1 for _, t in run.trace if t == V)
                frames = len({t["start"] for t in run.tokens})
                if frames < 3 or blanks < len(run.trace) // 3:
                    raise Tie()
                results[k + ".tokens"], results[k + ".trace"] = run.tokens, run.trace
                # The other folder: per-feature normalisation, at most two symbols a frame.
                feats6 = log_mel(samples, "per_feature")
                if rec == "short":
                    tensors["ctx6.short.features"] = torch.from_numpy(feats6)
                results[f"ctx6.{rec}.tokens"] = decode(feats6, w6, ctx6, 2, 2).tokens
                # Its chunk loop with the caches, over the same features.
                chunks = stream_encode(log_mel(samples, "per_feature"), w6, *ctx6, 2)
                tensors[f"ctx6.{rec}.stream"] = torch.cat(chunks, 1)[0]
                greedy = Greedy(w6, 2)
                for c in chunks:
                    greedy.run(c[0])
                results[f"ctx6.{rec}.stream_tokens"] = greedy.tokens
            # Chunks of 3 s every 1.5 s on the long recording, merged as the chunks overlap.
            merged = []
            for start in range(0, long.size, 24000):
                tokens = decode(log_mel(long[start:start + 48000], "NA"), w8, ctx8, 1, 10).tokens
                for t in tokens:
                    t["start"] += start / SR
                merged = merge_contiguous(merged, tokens, 2.0) if merged else tokens
            results["ctx8.long.chunked3"] = merged
            stored, effective = quantized_folder(w8)
            for rec, samples in [("short", short), ("long", long)]:
                results[f"ctx8_q4.{rec}.tokens"] = decode(log_mel(samples, "NA"), effective, ctx8, 1, 10).tokens
                if not results[f"ctx8_q4.{rec}.tokens"]:
                    raise Tie()
            bf16 = {k: v.to(torch.bfloat16) for k, v in w8.items()}
            rounded = {k: v.float() for k, v in bf16.items()}
            tensors["ctx8_bf16.short.encoded"] = encode(log_mel(short, "NA"), rounded, ctx8)[3][0]
        except Tie:
            continue
        print("seed", seed)
        break
    else:
        raise SystemExit("no seed without near ties")

    folders = {
        "ctx8": (config(ctx8, "NA", None, False), w8, ()),
        "ctx6": (config(ctx6, "per_feature", 2, True, "de-DE"), w6, ()),
        "ctx8_bf16": (config(ctx8, "NA", None, False), bf16, ()),
    }
    q4 = config(ctx8, "NA", None, False)
    q4["quantization"] = {"group_size": 32, "bits": 4, "mode": "affine"}
    flat = copy.deepcopy(q4)
    del flat["model_type"]  # the base configuration needs it, so the flat member is read instead
    flat["quantization"] = {"group_size": 32, "bits": 4}
    packed = {k for k, v in stored.items() if v.dtype == torch.int64}
    folders["ctx8_q4"] = (q4, stored, packed)
    folders["ctx8_q4_flat"] = (flat, stored, packed)
    for name, (c, w, words) in folders.items():
        folder = os.path.join(OUT, name)
        os.makedirs(folder, exist_ok=True)
        write_config(folder, c)
        save_safetensors(os.path.join(folder, "model.safetensors"), w, packed=words)
    save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(results, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
