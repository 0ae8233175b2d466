#!/usr/bin/python3
"""Writes Cohere Transcribe's front-end, tokenizer and network fixtures and their expected outputs.

Run with Debian's python3 (numpy) and sentencepiece tools:  /usr/bin/python3 make_cohere_fixtures.py
The features are plain numpy written from the front end's equations: pre-emphasis, a 400-point
symmetric Hann window centred in 512 points, a zero-padded transform every 160 samples, the
slaney mel filterbank (make_parakeet_fixtures.py's), the natural log with a 2^-24 floor and a
per-band normalisation with the population variance. The conformer encoder (fractional length
masks, relative-position attention with its shift) and the transformer decoder are plain torch from
their equations, on small random weights in the modules' own layout.

Whole model folders (config.json, tokenizer files, weights) come in three forms: the published
training layout (split q/k/v projections, PyTorch convolution layouts, the featurizer's buffers),
the modules' own layout, and that layout with affine 4-bit decoder layers (one layer skipped by a
per-layer entry). For each recording the expected output is the bridged encoder output, the logits
of every greedy decision (prompt pass, then one causal pass per generated id), the ids and the text
spm_decode gives; the weights are redrawn until every decision wins by more than 1e-3.
"""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402

OUT = os.path.join(HERE, "cohere")
CORPUS = os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data", "sentencepiece", "corpus.txt")
SPECIALS = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
            "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|timestamp|>", "<|nodiarize|>"]
N_MELS = 64


def features(samples):
    x = samples.astype(np.float64)
    x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)
    window = np.concatenate([np.zeros(56), w, np.zeros(56)])
    padded = np.pad(x, (256, 256))
    frames = 1 + (padded.size - 512) // 160
    spectrum = np.stack([np.fft.rfft(padded[i * 160:i * 160 + 512] * window) for i in range(frames)])
    mel = (np.abs(spectrum) ** 2) @ pk.mel_filters(512, N_MELS)
    logmel = np.log(mel + 2.0 ** -24).T[None]
    mean = logmel.mean(2, keepdims=True)
    std = np.sqrt(((logmel - mean) ** 2).mean(2, keepdims=True))
    return ((logmel - mean) / (std + 1e-5)).astype(np.float32)


# ---------------------------------------------------------------- networks (torch, module layout)

D, HEADS, KERNEL, CH, FEAT, FFX, LAYERS, PMAX = 48, 2, 5, 16, 64, 4, 2, 32
HD, DH, DINNER, DLAYERS, DMAXLEN, VOCAB = 64, 4, 128, 2, 64, 96


def draw(shape, g, scale=None):
    return pk.draw(shape, g, scale)


def encoder_weights(g):
    w = {}
    p = "encoder.subsampling."
    w[p + "conv0.weight"], w[p + "conv0.bias"] = draw((CH, 3, 3, 1), g, 1.0), draw((CH,), g, 0.1)
    for dw, pw in [("conv2", "conv3"), ("conv5", "conv6")]:
        w[p + dw + ".weight"], w[p + dw + ".bias"] = draw((CH, 3, 3, 1), g, 1.0), draw((CH,), g, 0.1)
        w[p + pw + ".weight"] = draw((CH, 1, 1, CH), g, 2.0 / CH ** 0.5)
        w[p + pw + ".bias"] = draw((CH,), g, 0.1)
    w[p + "out.weight"] = draw((D, CH * (FEAT // 8)), g, 4.0 / (CH * FEAT // 8) ** 0.5)
    w[p + "out.bias"] = draw((D,), g, 0.1)
    for n in range(LAYERS):
        q = f"encoder.layers.{n}."
        for norm in ["norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"]:
            w[q + norm + ".weight"], w[q + norm + ".bias"] = 1 + draw((D,), g, 0.2), draw((D,), g, 0.1)
        for ff in ["feed_forward1", "feed_forward2"]:
            w[q + ff + ".linear1.weight"], w[q + ff + ".linear1.bias"] = draw((D * FFX, D), g), draw((D * FFX,), g, 0.1)
            w[q + ff + ".linear2.weight"], w[q + ff + ".linear2.bias"] = draw((D, D * FFX), g), draw((D,), g, 0.1)
        a = q + "self_attn."
        w[a + "qkv_proj.weight"], w[a + "qkv_proj.bias"] = draw((3 * D, D), g, 2.0 / D ** 0.5), draw((3 * D,), g, 0.1)
        w[a + "pos_proj.weight"] = draw((D, D), g)
        w[a + "out_proj.weight"], w[a + "out_proj.bias"] = draw((D, D), g), draw((D,), g, 0.1)
        w[a + "pos_bias_u"], w[a + "pos_bias_v"] = draw((HEADS, D // HEADS), g, 0.2), draw((HEADS, D // HEADS), g, 0.2)
        c = q + "conv."
        w[c + "pointwise_conv1.weight"], w[c + "pointwise_conv1.bias"] = draw((2 * D, 1, D), g), draw((2 * D,), g, 0.1)
        w[c + "depthwise_conv.weight"], w[c + "depthwise_conv.bias"] = draw((D, KERNEL, 1), g, 0.4), draw((D,), g, 0.1)
        w[c + "batch_norm.weight"], w[c + "batch_norm.bias"] = 1 + draw((D,), g, 0.2), draw((D,), g, 0.1)
        w[c + "batch_norm.running_mean"] = draw((D,), g, 0.2)
        w[c + "batch_norm.running_var"] = 1 + draw((D,), g, 0.5).abs()
        w[c + "pointwise_conv2.weight"], w[c + "pointwise_conv2.bias"] = draw((D, 1, D), g), draw((D,), g, 0.1)
    return w


def frame_mask(frames, lengths):
    return (torch.arange(frames, dtype=torch.float32).view(1, -1) < lengths.view(-1, 1)).float()


def subsample(feats, lengths, w):
    """feats [B, FEAT, T], lengths float [B] -> ([B, T', D], int lengths)."""
    p = "encoder.subsampling."
    x = feats.transpose(1, 2).unsqueeze(1)  # [B, 1, T, F]: time is the height

    def mask(y, l):
        return y * frame_mask(y.shape[2], l).view(y.shape[0], 1, -1, 1)

    l = lengths.float()
    x = mask(x, l)
    l = (l + 2 - 3) / 2 + 1
    x = mask(torch.relu(pk.conv2d(x, w[p + "conv0.weight"], w[p + "conv0.bias"], 2, 1, 1)), l)
    l = (l + 2 - 3) / 2 + 1
    y = pk.conv2d(x, w[p + "conv2.weight"], w[p + "conv2.bias"], 2, 1, CH)
    x = mask(torch.relu(pk.conv2d(y, w[p + "conv3.weight"], w[p + "conv3.bias"], 1, 0, 1)), l)
    l = torch.trunc((l + 2 - 3) / 2 + 1)
    y = pk.conv2d(x, w[p + "conv5.weight"], w[p + "conv5.bias"], 2, 1, CH)
    x = mask(torch.relu(pk.conv2d(y, w[p + "conv6.weight"], w[p + "conv6.bias"], 1, 0, 1)), l)
    B, C, T, W = x.shape
    x = x.permute(0, 2, 1, 3).reshape(B, T, C * W)  # channel-major
    return pk.linear(x, w[p + "out.weight"], w[p + "out.bias"]), l.to(torch.int32)


def rel_table(T):
    M = max(T, PMAX)
    pos = torch.arange(M - 1, -M, -1, dtype=torch.float32).view(-1, 1)
    table = torch.zeros(2 * M - 1, D)
    for k in range(0, D, 2):
        f = torch.exp(torch.tensor(k * (-9.2103405 / D), dtype=torch.float32))
        table[:, k] = torch.sin(pos[:, 0] * f)
        table[:, k + 1] = torch.cos(pos[:, 0] * f)
    c = table.shape[0] // 2
    return table[c + 1 - T:c + T].unsqueeze(0)


def rel_shift(x):
    b, h, t, p = x.shape
    x = torch.nn.functional.pad(x, (1, 0))
    return x.view(b, h, p + 1, t)[:, :, 1:].reshape(b, h, t, p)


def rel_mha(x, pos, w, a, mask):
    B, T, _ = x.shape
    dk = D // HEADS
    qkv = pk.linear(x, w[a + "qkv_proj.weight"], w[a + "qkv_proj.bias"])
    q, k, v = [t.reshape(B, T, HEADS, dk).transpose(1, 2) for t in qkv.chunk(3, -1)]
    p = pk.linear(pos.expand(B, -1, -1), w[a + "pos_proj.weight"]).reshape(B, 2 * T - 1, HEADS, dk).transpose(1, 2)
    qu = q + w[a + "pos_bias_u"].view(1, HEADS, 1, dk)
    qv = q + w[a + "pos_bias_v"].view(1, HEADS, 1, dk)
    ac = qu @ k.transpose(-1, -2)
    bd = rel_shift(qv @ p.transpose(-1, -2))[..., :T]
    scores = (ac + bd) * dk ** -0.5
    if mask is not None:
        scores = scores + torch.where(mask.unsqueeze(1), -1e9, 0.0)
    weights = torch.softmax(scores, -1)
    if mask is not None:
        weights = weights.masked_fill(mask.unsqueeze(1), 0.0)
    out = (weights @ v).transpose(1, 2).reshape(B, T, D)
    return pk.linear(out, w[a + "out_proj.weight"], w[a + "out_proj.bias"])


def conformer_layer(x, pos, w, n, att_mask, pad_mask):
    q = f"encoder.layers.{n}."

    def norm(name, y):
        return pk.layer_norm(y, w[q + name + ".weight"], w[q + name + ".bias"])

    def ff(name, y):
        h = pk.linear(y, w[q + name + ".linear1.weight"], w[q + name + ".linear1.bias"])
        return pk.linear(h * torch.sigmoid(h), w[q + name + ".linear2.weight"], w[q + name + ".linear2.bias"])

    x = x + 0.5 * ff("feed_forward1", norm("norm_feed_forward1", x))
    x = x + rel_mha(norm("norm_self_att", x), pos, w, q + "self_attn.", att_mask)
    c = q + "conv."
    y = pk.conv1d(norm("norm_conv", x), w[c + "pointwise_conv1.weight"], w[c + "pointwise_conv1.bias"], 0, 1)
    y = y[..., :D] * torch.sigmoid(y[..., D:])
    if pad_mask is not None:
        y = y * (1 - pad_mask.float()).unsqueeze(-1)
    y = pk.conv1d(y, w[c + "depthwise_conv.weight"], w[c + "depthwise_conv.bias"], (KERNEL - 1) // 2, D)
    y = (y - w[c + "batch_norm.running_mean"]) / torch.sqrt(w[c + "batch_norm.running_var"] + 1e-5)
    y = y * w[c + "batch_norm.weight"] + w[c + "batch_norm.bias"]
    y = y * torch.sigmoid(y)
    x = x + pk.conv1d(y, w[c + "pointwise_conv2.weight"], w[c + "pointwise_conv2.bias"], 0, 1)
    x = x + 0.5 * ff("feed_forward2", norm("norm_feed_forward2", x))
    return norm("norm_out", x)


def encode(feats, lengths, w, layers=LAYERS):
    x, L = subsample(feats, lengths, w)
    T = x.shape[1]
    pos = rel_table(T)
    valid = frame_mask(T, L.float()).bool()
    pad = ~valid
    att = ~(valid.unsqueeze(2) & valid.unsqueeze(1))
    for n in range(layers):
        x = conformer_layer(x, pos, w, n, att, pad)
    return x, L


def decoder_weights(g):
    w = {"decoder.embedding.token_embedding.weight": draw((VOCAB, HD), g, 1.0)}
    for name in ["decoder.embedding.layer_norm", "decoder.core.final_layer_norm"]:
        w[name + ".weight"], w[name + ".bias"] = 1 + draw((HD,), g, 0.2), draw((HD,), g, 0.1)
    for n in range(DLAYERS):
        q = f"decoder.core.layers.{n}."
        for norm in ["layer_norm_1", "layer_norm_2", "layer_norm_3"]:
            w[q + norm + ".weight"], w[q + norm + ".bias"] = 1 + draw((HD,), g, 0.2), draw((HD,), g, 0.1)
        for sub in ["first_sub_layer", "second_sub_layer"]:
            w[q + sub + ".qkv_proj.weight"] = draw((3 * HD, HD), g, 2.0 / HD ** 0.5)
            w[q + sub + ".qkv_proj.bias"] = draw((3 * HD,), g, 0.1)
            w[q + sub + ".out_proj.weight"], w[q + sub + ".out_proj.bias"] = draw((HD, HD), g), draw((HD,), g, 0.1)
        t = q + "third_sub_layer."
        w[t + "dense_in.weight"], w[t + "dense_in.bias"] = draw((DINNER, HD), g), draw((DINNER,), g, 0.1)
        w[t + "dense_out.weight"], w[t + "dense_out.bias"] = draw((HD, DINNER), g), draw((HD,), g, 0.1)
    return w


def fixed_table():
    pos = torch.arange(DMAXLEN, dtype=torch.float32).view(-1, 1)
    freq = torch.exp(torch.arange(0, HD, 2, dtype=torch.float32) * (-9.2103405 / HD)).view(1, -1)
    ang = pos * freq
    return torch.stack([torch.sin(ang), torch.cos(ang)], -1).reshape(DMAXLEN, HD) / HD ** 0.5


def decoder_hidden(tokens, enc, w):
    """One causal pass over tokens [n] with the encoder states enc [1, s, 64]: final-norm states [n, 64]."""
    n = len(tokens)
    x = w["decoder.embedding.token_embedding.weight"][torch.tensor(tokens)] + fixed_table()[:n]
    x = pk.layer_norm(x.unsqueeze(0), w["decoder.embedding.layer_norm.weight"], w["decoder.embedding.layer_norm.bias"])
    causal = torch.triu(torch.full((n, n), -1e9), diagonal=1)
    dk = HD // DH

    def attention(y, ctx, p, mask):
        qkv_w, qkv_b = w[p + "qkv_proj.weight"], w[p + "qkv_proj.bias"]
        q = pk.linear(y, qkv_w[:HD], qkv_b[:HD])
        k = pk.linear(ctx, qkv_w[HD:2 * HD], qkv_b[HD:2 * HD])
        v = pk.linear(ctx, qkv_w[2 * HD:], qkv_b[2 * HD:])
        heads = lambda t: t.reshape(t.shape[0], t.shape[1], DH, dk).transpose(1, 2)  # noqa: E731
        s = heads(q) @ heads(k).transpose(-1, -2) * dk ** -0.5
        if mask is not None:
            s = s + mask
        o = (torch.softmax(s, -1) @ heads(v)).transpose(1, 2).reshape(y.shape[0], y.shape[1], HD)
        return pk.linear(o, w[p + "out_proj.weight"], w[p + "out_proj.bias"])

    for i in range(DLAYERS):
        q = f"decoder.core.layers.{i}."
        norm = lambda name, y: pk.layer_norm(y, w[q + name + ".weight"], w[q + name + ".bias"])  # noqa: E731
        h = norm("layer_norm_1", x)
        x = x + attention(h, h, q + "first_sub_layer.", causal)
        h = norm("layer_norm_2", x)
        x = x + attention(h, enc, q + "second_sub_layer.", None)
        h = norm("layer_norm_3", x)
        t = q + "third_sub_layer."
        x = x + pk.linear(torch.relu(pk.linear(h, w[t + "dense_in.weight"], w[t + "dense_in.bias"])),
                          w[t + "dense_out.weight"], w[t + "dense_out.bias"])
    x = pk.layer_norm(x, w["decoder.core.final_layer_norm.weight"], w["decoder.core.final_layer_norm.bias"])
    return x[0]


def networks(short_feats):
    g = torch.Generator().manual_seed(5)
    ew = encoder_weights(g)
    dw = decoder_weights(g)
    t = {}
    feats = torch.randn(2, FEAT, 120, generator=g)
    lengths = torch.tensor([100.0, 120.0])
    sub, L = subsample(feats, lengths, ew)
    t["batch.features"] = feats
    t["batch.subsampled"] = sub
    t["batch.lengths"] = L
    T = sub.shape[1]
    valid = frame_mask(T, L.float()).bool()
    att = ~(valid.unsqueeze(2) & valid.unsqueeze(1))
    t["batch.layer0"] = conformer_layer(sub, rel_table(T), ew, 0, att, ~valid)
    t["batch.encoded"] = encode(feats, lengths, ew)[0]
    x = short_feats.unsqueeze(0)
    t["short.encoded"] = encode(x, torch.tensor([float(x.shape[2])]), ew)[0][0]
    long_feats = torch.randn(1, FEAT, 400, generator=g)  # 50 frames: the table grows past 2 * 32 - 1 rows
    t["wide.features"] = long_feats[0]
    t["wide.encoded"] = encode(long_feats, torch.tensor([400.0]), ew)[0][0]
    tokens = [4, 5, 6, 7, 7, 9, 11, 12, 14, 40, 41, 42]
    # The decoder is 64 wide; the model's bridge from the 48-wide encoder is not part of it.
    t["decoder.states"] = torch.randn(1, 19, HD, generator=g)
    t["decoder.hidden"] = decoder_hidden(tokens, t["decoder.states"], dw)
    t["decoder.tokens"] = torch.tensor(tokens, dtype=torch.int32)
    return dict(ew, **dw), t


# ---------------------------------------------------------------- whole model folders

PROMPT = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|en|>", "<|pnc|>",
          "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
MARGIN = 1e-3
QUANTIZED_SKIP = "decoder.core.layers.1.third_sub_layer.dense_out"


def model_config(vocab, quantization=None):
    c = {"model_type": "cohere_asr", "vocab_size": vocab, "sample_rate": 16000, "max_audio_clip_s": 35,
         "encoder": {"d_model": D, "ff_expansion_factor": FFX, "n_heads": HEADS, "conv_kernel_size": KERNEL,
                     "n_layers": LAYERS, "pos_emb_max_len": PMAX, "subsampling_conv_channels": CH,
                     "subsampling_factor": 8, "feat_in": FEAT},
         "transf_decoder": {"config_dict": {"hidden_size": HD, "inner_size": DINNER, "num_attention_heads": DH,
                                            "num_layers": DLAYERS, "max_sequence_length": DMAXLEN}},
         "head": {"num_classes": vocab}}
    if quantization:
        c["quantization"] = quantization
    return c


def model_weights(g, vocab, ids):
    w = dict(encoder_weights(g), **decoder_weights(g))
    w["decoder.embedding.token_embedding.weight"] = draw((vocab, HD), g, 1.0)
    w["bridge_proj.weight"], w["bridge_proj.bias"] = draw((HD, D), g), draw((HD,), g, 0.1)
    w["lm_head.weight"] = draw((vocab, HD), g, 3.0 / HD ** 0.5)
    bias = draw((vocab,), g, 0.1)
    # Unknown, control and prompt pieces never win; the end of text wins after some ids.
    for k in [0, 1, 2] + [i for name, i in ids.items() if name != "<|endoftext|>"]:
        bias[k] = -30.0
    bias[ids["<|endoftext|>"]] = 0.8
    w["lm_head.bias"] = bias
    return w


def transcribe(feats, w, ids, vocab):
    """Greedy decoding of one piece: (bridged encoder output, logits of each decision, ids)."""
    enc, _ = encode(feats.unsqueeze(0), torch.tensor([float(feats.shape[1])]), w)
    adapter = pk.linear(enc, w["bridge_proj.weight"], w["bridge_proj.bias"])
    tokens = [ids[p] for p in PROMPT]
    out, logits = [], []
    while len(tokens) < DMAXLEN:
        h = decoder_hidden(tokens, adapter, w)[-1]
        l = pk.linear(h, w["lm_head.weight"], w["lm_head.bias"])
        top = torch.topk(l, 2).values
        if float(top[0] - top[1]) <= MARGIN:
            raise pk.Tie()
        logits.append(l)
        t = int(torch.argmax(l))
        out.append(t)
        if t == ids["<|endoftext|>"]:
            break
        tokens.append(t)
    return adapter[0], torch.stack(logits), out


def text_of(ids, special):
    kept = [str(i) for i in ids if i not in special]
    r = subprocess.run(["/usr/bin/spm_decode", f"--model={os.path.join(OUT, 'tokenizer.model')}", "--input_format=id"],
                       input=" ".join(kept) + "\n", check=True, capture_output=True, text=True)
    return r.stdout.rstrip("\n").strip()


def published_layout(w, vocab):
    """The training layout of the same weights: PyTorch convolutions, split projections, NeMo names."""
    out = {}
    for key, t in w.items():
        if key.startswith("encoder.subsampling.conv") and key.endswith(".weight"):
            n = key[len("encoder.subsampling.conv"):-len(".weight")]
            out[f"encoder.pre_encode.conv.{n}.weight"] = t.permute(0, 3, 1, 2)
        elif key.startswith("encoder.subsampling.conv"):
            n = key[len("encoder.subsampling.conv"):-len(".bias")]
            out[f"encoder.pre_encode.conv.{n}.bias"] = t
        elif key.startswith("encoder.subsampling."):
            out["encoder.pre_encode." + key[len("encoder.subsampling."):]] = t
        elif ".qkv_proj." in key:
            stem, name = key.split(".qkv_proj.")
            if stem.startswith("encoder."):
                names = ["linear_q", "linear_k", "linear_v"]
            else:
                names = ["query_net", "key_net", "value_net"]
                stem = stem.replace("decoder.core.", "transf_decoder._decoder.", 1)
            for part, chunk in zip(names, t.chunk(3, 0)):
                out[f"{stem}.{part}.{name}"] = chunk.clone()
        elif key.startswith("encoder.layers.") and (".pointwise_conv" in key or ".depthwise_conv" in key) \
                and key.endswith(".weight"):
            out[key] = t.permute(0, 2, 1)
        elif key.startswith("encoder.layers."):
            k = key.replace("self_attn.out_proj.", "self_attn.linear_out.").replace("self_attn.pos_proj.",
                                                                                   "self_attn.linear_pos.")
            out[k] = t
            if k.endswith("batch_norm.running_var"):
                out[k.replace("running_var", "num_batches_tracked")] = torch.tensor(1000, dtype=torch.int64)
        elif key.startswith("decoder.embedding."):
            out["transf_decoder._embedding." + key[len("decoder.embedding."):]] = t
        elif key.startswith("decoder.core."):
            k = "transf_decoder._decoder." + key[len("decoder.core."):]
            out[k.replace("_sub_layer.out_proj.", "_sub_layer.out_projection.")] = t
        elif key.startswith("bridge_proj."):
            out["encoder_decoder_proj." + key[len("bridge_proj."):]] = t
        elif key.startswith("lm_head."):
            out["log_softmax.mlp.layer0." + key[len("lm_head."):]] = t
        else:
            raise KeyError(key)
    out["transf_decoder._embedding.position_embedding.pos_enc"] = fixed_table()
    out["preprocessor.featurizer.fb"] = torch.from_numpy(pk.mel_filters(512, N_MELS).T[None].astype(np.float32))
    out["preprocessor.featurizer.window"] = torch.hann_window(400, periodic=False)
    return out


def quantized_layout(w):
    """Decoder linear layers affine 4-bit in groups of 32, one left float: (stored, dequantized)."""
    stored, effective, packed = {}, dict(w), []
    for key, t in w.items():
        base = key[:-len(".weight")]
        if key.startswith("decoder.core.layers.") and key.endswith(".weight") and t.dim() == 2 \
                and base != QUANTIZED_SKIP:
            q, scales, biases, deq = pk.quantize_affine(t)
            stored[key], stored[base + ".scales"], stored[base + ".biases"] = q, scales, biases
            effective[key] = deq
            packed.append(key)
        else:
            stored[key] = t
    return stored, effective, packed


def write_folder(name, config, tensors, packed=()):
    folder = os.path.join(OUT, name)
    os.makedirs(folder)
    for f in ["tokenizer.model", "tokenizer_config.json"]:
        shutil.copy(os.path.join(OUT, f), folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    if name == "published":
        # Two files, read in name order.
        first = {k: v for k, v in tensors.items() if k.startswith("encoder.")}
        pk.save_safetensors(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
        pk.save_safetensors(os.path.join(folder, "model-00002-of-00002.safetensors"),
                            {k: v for k, v in tensors.items() if k not in first})
    else:
        pk.save_safetensors(os.path.join(folder, "model.safetensors"), tensors, packed)


def recording_with_pauses():
    """7 s of the swept tone with noise, silent from 2.6 to 3.4 s and from 5.2 to 5.6 s."""
    rng = np.random.default_rng(31)
    x = pk.recording(7.0, 30) + 0.2 * rng.standard_normal(7 * pk.SR)
    for a, b in [(2.6, 3.4), (5.2, 5.6)]:
        x[int(a * pk.SR):int(b * pk.SR)] = 0.0
    return x


def models(ids, vocab, recordings):
    special = set(ids.values())
    quantization = {"group_size": 32, "bits": 4, QUANTIZED_SKIP: False}
    for seed in range(100, 200):
        g = torch.Generator().manual_seed(seed)
        w = model_weights(g, vocab, ids)
        stored, effective, packed = quantized_layout(w)
        try:
            results = {name: transcribe(f, w, ids, vocab) for name, f in recordings.items()}
            results["quantized.short"] = transcribe(recordings["short"], effective, ids, vocab)
        except pk.Tie:
            continue
        # The short recording ends by its end token, well inside the budget.
        if results["short"][2][-1] != ids["<|endoftext|>"] or len(results["short"][2]) < 4:
            continue
        break
    else:
        raise RuntimeError("no weights with clear decisions")
    write_folder("published", model_config(vocab), published_layout(w, vocab))
    write_folder("module", model_config(vocab), w)
    write_folder("quantized", model_config(vocab, quantization), stored, packed)
    tensors, info = {}, {"seed": seed}
    for name, (adapter, logits, out) in results.items():
        tensors[name + ".adapter"] = adapter
        tensors[name + ".logits"] = logits
        info[name] = {"ids": out, "text": text_of(out, special)}
    return tensors, info


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    prefix = os.path.join(OUT, "tokenizer")
    subprocess.run(["/usr/bin/spm_train", f"--input={CORPUS}", f"--model_prefix={prefix}", "--model_type=unigram",
                    "--vocab_size=96", "--hard_vocab_limit=false", "--character_coverage=0.98", "--num_threads=1",
                    "--random_seed=7", "--minloglevel=2", "--normalization_rule_name=identity",
                    "--user_defined_symbols=" + ",".join(SPECIALS)], check=True)
    os.remove(prefix + ".vocab")
    vocab = subprocess.run(["/usr/bin/spm_export_vocab", f"--model={prefix}.model"], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    pieces = [line.split("\t")[0] for line in vocab]
    added = {str(pieces.index(s)): {"content": s, "special": True} for s in SPECIALS}
    with open(os.path.join(OUT, "tokenizer_config.json"), "w") as f:
        json.dump({"added_tokens_decoder": added, "model_max_length": 64}, f, indent=1)
    # Broadband noise keeps every band well above the float32 transform's rounding.
    rng = np.random.default_rng(22)
    short = pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 21) + 0.2 * rng.standard_normal(24000))
    tensors = {"short.features": torch.from_numpy(features(short)[0])}
    weights, outputs = networks(tensors["short.features"])
    tensors.update(outputs)
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    pk.save_safetensors(os.path.join(OUT, "networks.safetensors"), weights)
    ids = {s: pieces.index(s) for s in SPECIALS}
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"ids": ids, "vocab_size": len(pieces)}, f, indent=1)

    paused = pk.write_wav(os.path.join(OUT, "paused.wav"), recording_with_pauses())
    recordings = {"short": tensors["short.features"], "paused": torch.from_numpy(features(paused)[0])}
    model_tensors, info = models(ids, len(pieces), recordings)
    model_tensors["paused.features"] = recordings["paused"]
    pk.save_safetensors(os.path.join(OUT, "model_expected.safetensors"), model_tensors)
    with open(os.path.join(OUT, "model_expected.json"), "w") as f:
        json.dump(info, f, indent=1)


if __name__ == "__main__":
    main()
