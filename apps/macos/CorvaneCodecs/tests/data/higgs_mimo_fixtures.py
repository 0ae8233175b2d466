#!/usr/bin/env python3
"""Small random-weight Higgs and MiMo audio tokenizers in their published layouts, with the
outputs a plain torch model of each network gives on them.

usage: higgs_mimo_fixtures.py higgs|mimo OUT_DIR
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)


def save(path, tensors):
    """A safetensors file (8-byte header length, JSON header, little-endian data)."""
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if t.dtype == torch.bfloat16:
            raw, code = t.view(torch.int16).numpy().tobytes(), "BF16"
        else:
            arr = t.numpy()
            code = {np.dtype("float32"): "F32", np.dtype("int32"): "I32", np.dtype("int64"): "I64",
                    np.dtype("bool"): "BOOL", np.dtype("uint8"): "U8"}[arr.dtype]
            raw = arr.tobytes()
        header[name] = {"dtype": code, "shape": list(t.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for b in blobs:
            f.write(b)


# ---------------------------------------------------------------- Higgs

HIGGS_WIDTHS = dict(enc=4, latent=16, dec=64, quant=64)
HIGGS_SEMANTIC = dict(hidden_size=48, num_hidden_layers=2, num_attention_heads=3, intermediate_size=32,
                      conv_dim=[8, 8, 8, 8], conv_kernel=[10, 4, 4, 4], conv_stride=[5, 4, 4, 4], kernel_size=3)
HIGGS_CONFIG = dict(model_type="higgs_audio_v2_tokenizer", sample_rate=24000, codebook_size=16, codebook_dim=8,
                    downsample_factor=320, dac_sample_rate=24000, dac_num_codebooks=3,
                    dac_encoder_ratios=[8, 5, 4, 2, 3], dac_encoder_hidden=64, dac_decoder_hidden=1024,
                    semantic_model_config=HIGGS_SEMANTIC, semantic_sample_rate=16000)
STRIDES = [8, 5, 4, 2, 3]


def sinc_resample(x, orig, new, zeros=6, rolloff=0.99):
    """Windowed-sinc resampling with a squared-cosine window, in float64 taps."""
    if orig == new:
        return x.astype(np.float32)
    g = math.gcd(orig, new)
    o, n = orig // g, new // g
    base = min(o, n) * rolloff
    width = math.ceil(zeros * o / base)
    idx = np.arange(-width, width + o, dtype=np.float64)[None, :] / o
    t = (idx - np.arange(n, dtype=np.float64)[:, None] / n) * base
    t = np.clip(t, -zeros, zeros) * math.pi
    window = np.cos(t / zeros / 2) ** 2
    sinc = np.where(t == 0, 1.0, np.sin(t) / np.where(t == 0, 1.0, t))
    kernels = (sinc * window * base / o).astype(np.float32)
    padded = np.concatenate([np.zeros(width, np.float32), x.astype(np.float32), np.zeros(width + o, np.float32)])
    frames = (len(padded) - kernels.shape[1]) // o + 1
    windows = np.stack([padded[f * o:f * o + kernels.shape[1]] for f in range(frames)])
    out = (windows @ kernels.T).reshape(-1)
    return out[: math.ceil(len(x) * n / o)].astype(np.float32)


def snake(x, alpha):
    return x + torch.sin(alpha * x) ** 2 / (alpha + 1e-9)


def res_unit(w, p, x, dilation):
    y = snake(x, w[p + "snake1.alpha"])
    y = F.conv1d(y, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=3 * dilation, dilation=dilation)
    y = snake(y, w[p + "snake2.alpha"])
    y = F.conv1d(y, w[p + "conv2.weight"], w[p + "conv2.bias"])
    cut = (x.shape[-1] - y.shape[-1]) // 2
    if cut > 0:
        x = x[..., cut:-cut]
    return x + y


def acoustic_encode(w, x):
    p = "acoustic_encoder."
    y = F.conv1d(x, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=3)
    for i, s in enumerate(STRIDES):
        b = f"{p}block.{i}."
        for j, d in enumerate([1, 3, 9]):
            y = res_unit(w, f"{b}res_unit{j + 1}.", y, d)
        y = snake(y, w[b + "snake1.alpha"])
        y = F.conv1d(y, w[b + "conv1.weight"], w[b + "conv1.bias"], stride=s, padding=math.ceil(s / 2))
    y = snake(y, w[p + "snake1.alpha"])
    return F.conv1d(y, w[p + "conv2.weight"], w[p + "conv2.bias"], padding=1)


def acoustic_decode(w, x):
    p = "acoustic_decoder."
    y = F.conv1d(x, w[p + "conv1.weight"], w[p + "conv1.bias"], padding=3)
    for i, s in enumerate(STRIDES):
        b = f"{p}block.{i}."
        t = y.shape[-1]
        y = snake(y, w[b + "snake1.alpha"])
        y = F.conv_transpose1d(y, w[b + "conv_t1.weight"], w[b + "conv_t1.bias"], stride=s, padding=s // 2)
        y = y[..., : t * s]
        for j, d in enumerate([1, 3, 9]):
            y = res_unit(w, f"{b}res_unit{j + 1}.", y, d)
    y = snake(y, w[p + "snake1.alpha"])
    return F.conv1d(y, w[p + "conv2.weight"], w[p + "conv2.bias"], padding=3)


def hubert_mean(w, cfg, x):
    p = "semantic_model."
    y = x[:, None, :]
    for i in range(len(cfg["conv_dim"])):
        c = f"{p}feature_extractor.conv_layers.{i}."
        y = F.conv1d(y, w[c + "conv.weight"], stride=cfg["conv_stride"][i])
        if i == 0:
            y = F.group_norm(y, y.shape[1], w[c + "layer_norm.weight"], w[c + "layer_norm.bias"], 1e-5)
        y = F.gelu(y)
    y = y.transpose(1, 2)
    fp = p + "feature_projection."
    y = F.layer_norm(y, y.shape[-1:], w[fp + "layer_norm.weight"], w[fp + "layer_norm.bias"], 1e-5)
    y = F.linear(y, w[fp + "projection.weight"], w[fp + "projection.bias"])
    e = p + "encoder."
    g = w[e + "pos_conv_embed.conv.parametrizations.weight.original0"]
    v = w[e + "pos_conv_embed.conv.parametrizations.weight.original1"]
    weight = g * v / v.norm(dim=(0, 1), keepdim=True)
    pos = F.conv1d(y.transpose(1, 2), weight, w[e + "pos_conv_embed.conv.bias"], padding=64, groups=16)
    pos = F.gelu(pos[..., :-1]).transpose(1, 2)
    h = F.layer_norm(y + pos, y.shape[-1:], w[e + "layer_norm.weight"], w[e + "layer_norm.bias"], 1e-5)
    states = [h]
    heads = cfg["num_attention_heads"]
    for i in range(cfg["num_hidden_layers"]):
        l = f"{e}layers.{i}."
        B, T, C = h.shape
        lin = lambda n, t: F.linear(t, w[l + n + ".weight"], w[l + n + ".bias"])
        split = lambda t: t.reshape(B, T, heads, C // heads).transpose(1, 2)
        q = split(lin("attention.q_proj", h)) * (C // heads) ** -0.5
        k, vv = split(lin("attention.k_proj", h)), split(lin("attention.v_proj", h))
        a = torch.softmax(q @ k.transpose(-1, -2), -1) @ vv
        a = lin("attention.out_proj", a.transpose(1, 2).reshape(B, T, C))
        b = F.layer_norm(h + a, (C,), w[l + "layer_norm.weight"], w[l + "layer_norm.bias"], 1e-5)
        f = lin("feed_forward.output_dense", F.gelu(lin("feed_forward.intermediate_dense", b)))
        h = F.layer_norm(b + f, (C,), w[l + "final_layer_norm.weight"], w[l + "final_layer_norm.bias"], 1e-5)
        states.append(h)
    return torch.stack(states).mean(0)


def semantic_encode(w, cfg, x):
    p = "encoder_semantic."
    k = cfg["kernel_size"]
    y = F.conv1d(x.transpose(1, 2), w[p + "conv.weight"], padding=(k - 1) // 2)
    for b in range(2):
        for u in range(2):
            r = f"{p}conv_blocks.{b}.res_units.{u}."
            z = F.conv1d(F.elu(y), w[r + "conv1.weight"], padding=(k - 1) // 2)
            y = y + F.conv1d(F.elu(z), w[r + "conv2.weight"])
        c = f"{p}conv_blocks.{b}.conv."
        y = F.conv1d(y, w[c + "weight"], w[c + "bias"], padding=(k - 1) // 2)
    return y.transpose(1, 2)


def rvq_encode(w, x, nq):
    r, codes, margins = x, [], []
    for i in range(nq):
        q = f"quantizer.quantizers.{i}."
        p = F.linear(r, w[q + "project_in.weight"], w[q + "project_in.bias"])
        c = w[q + "codebook.embed"]
        d = (p * p).sum(-1, keepdim=True) + (c * c).sum(-1) - 2 * p @ c.T
        top = torch.topk(-d, 2, -1).values
        margins.append((top[..., 0] - top[..., 1]).min().item())
        idx = d.argmin(-1)
        r = r - F.linear(c[idx], w[q + "project_out.weight"], w[q + "project_out.bias"])
        codes.append(idx)
    return torch.stack(codes, -1).to(torch.int32), min(margins)


def rvq_decode(w, codes, nq):
    out = 0
    for i in range(nq):
        q = f"quantizer.quantizers.{i}."
        out = out + F.linear(w[q + "codebook.embed"][codes[..., i].long()], w[q + "project_out.weight"],
                             w[q + "project_out.bias"])
    return out


def higgs_weights(gen):
    W, sem = HIGGS_WIDTHS, HIGGS_SEMANTIC
    w = {}

    def conv(name, out, inp, k, bias=True, gain=1.0):
        w[name + ".weight"] = gain * torch.randn(out, inp, k, generator=gen) / math.sqrt(inp * k)
        if bias:
            w[name + ".bias"] = torch.randn(out, generator=gen) * 0.1

    def alpha(name, c):
        w[name + ".alpha"] = 0.5 + torch.rand(1, c, 1, generator=gen)

    def lin(name, out, inp):
        w[name + ".weight"] = torch.randn(out, inp, generator=gen) / math.sqrt(inp)
        w[name + ".bias"] = torch.randn(out, generator=gen) * 0.1

    def norm(name, c):
        w[name + ".weight"] = 1 + 0.1 * torch.randn(c, generator=gen)
        w[name + ".bias"] = 0.1 * torch.randn(c, generator=gen)

    def units(prefix, c):
        for j in range(3):
            alpha(f"{prefix}res_unit{j + 1}.snake1", c)
            # Damped residual branches keep the decoded signal near unit size.
            conv(f"{prefix}res_unit{j + 1}.conv1", c, c, 7, gain=0.3)
            alpha(f"{prefix}res_unit{j + 1}.snake2", c)
            conv(f"{prefix}res_unit{j + 1}.conv2", c, c, 1, gain=0.3)

    e = W["enc"]
    conv("acoustic_encoder.conv1", e, 1, 7)
    for i, s in enumerate(STRIDES):
        units(f"acoustic_encoder.block.{i}.", e << i)
        alpha(f"acoustic_encoder.block.{i}.snake1", e << i)
        conv(f"acoustic_encoder.block.{i}.conv1", e << (i + 1), e << i, 2 * s)
    alpha("acoustic_encoder.snake1", e << 5)
    conv("acoustic_encoder.conv2", W["latent"], e << 5, 3)
    d = W["dec"]
    conv("acoustic_decoder.conv1", d, W["latent"], 7)
    for i, s in enumerate(STRIDES):
        alpha(f"acoustic_decoder.block.{i}.snake1", d >> i)
        w[f"acoustic_decoder.block.{i}.conv_t1.weight"] = torch.randn(d >> i, d >> (i + 1), 2 * s, generator=gen) / math.sqrt(
            (d >> i) * 2)
        w[f"acoustic_decoder.block.{i}.conv_t1.bias"] = torch.randn(d >> (i + 1), generator=gen) * 0.1
        units(f"acoustic_decoder.block.{i}.", d >> (i + 1))
    alpha("acoustic_decoder.snake1", d >> 5)
    conv("acoustic_decoder.conv2", 1, d >> 5, 7)
    for i in range(HIGGS_CONFIG["dac_num_codebooks"]):
        q = f"quantizer.quantizers.{i}."
        lin(q + "project_in", HIGGS_CONFIG["codebook_dim"], W["quant"])
        w[q + "codebook.embed"] = torch.randn(HIGGS_CONFIG["codebook_size"], HIGGS_CONFIG["codebook_dim"], generator=gen)
        w[q + "codebook.embed_avg"] = torch.randn(HIGGS_CONFIG["codebook_size"], HIGGS_CONFIG["codebook_dim"], generator=gen)
        w[q + "codebook.cluster_size"] = torch.rand(HIGGS_CONFIG["codebook_size"], generator=gen)
        w[q + "codebook.inited"] = torch.ones(1)
        lin(q + "project_out", W["quant"], HIGGS_CONFIG["codebook_dim"])
    lin("fc2", W["latent"], W["quant"])
    h = sem["hidden_size"]
    lin("fc", W["quant"], W["quant"])
    lin("fc1", h, W["quant"])
    conv("decoder_semantic.conv", h, h, 3)
    p = "semantic_model."
    for i, c in enumerate(sem["conv_dim"]):
        inp = 1 if i == 0 else sem["conv_dim"][i - 1]
        conv(f"{p}feature_extractor.conv_layers.{i}.conv", c, inp, sem["conv_kernel"][i], bias=False)
    norm(f"{p}feature_extractor.conv_layers.0.layer_norm", sem["conv_dim"][0])
    norm(f"{p}feature_projection.layer_norm", sem["conv_dim"][-1])
    lin(f"{p}feature_projection.projection", h, sem["conv_dim"][-1])
    w[f"{p}encoder.pos_conv_embed.conv.parametrizations.weight.original0"] = 0.5 + torch.rand(1, 1, 128, generator=gen)
    w[f"{p}encoder.pos_conv_embed.conv.parametrizations.weight.original1"] = torch.randn(h, h // 16, 128, generator=gen)
    w[f"{p}encoder.pos_conv_embed.conv.bias"] = 0.1 * torch.randn(h, generator=gen)
    w[f"{p}masked_spec_embed"] = torch.randn(h, generator=gen)
    norm(f"{p}encoder.layer_norm", h)
    for i in range(sem["num_hidden_layers"]):
        l = f"{p}encoder.layers.{i}."
        for n in ["q_proj", "k_proj", "v_proj", "out_proj"]:
            lin(l + "attention." + n, h, h)
        norm(l + "layer_norm", h)
        lin(l + "feed_forward.intermediate_dense", sem["intermediate_size"], h)
        lin(l + "feed_forward.output_dense", h, sem["intermediate_size"])
        norm(l + "final_layer_norm", h)
    k = sem["kernel_size"]
    conv("encoder_semantic.conv", h, h, k, bias=False)
    for b in range(2):
        for u in range(2):
            conv(f"encoder_semantic.conv_blocks.{b}.res_units.{u}.conv1", h, h, k, bias=False)
            conv(f"encoder_semantic.conv_blocks.{b}.res_units.{u}.conv2", h, h, 1, bias=False)
        conv(f"encoder_semantic.conv_blocks.{b}.conv", h, h, k)
    return w


def higgs(out):
    cfg = HIGGS_CONFIG
    sem = cfg["semantic_model_config"]
    wave_gen = torch.Generator().manual_seed(7)
    waveform = 0.3 * torch.randn(2, 1, 3840, generator=wave_gen)
    for seed in range(100):
        w = higgs_weights(torch.Generator().manual_seed(1000 + seed))
        rows = [sinc_resample(waveform[b, 0].numpy(), cfg["sample_rate"], cfg["semantic_sample_rate"]) for b in range(2)]
        half = cfg["downsample_factor"] // 2
        sem_in = torch.tensor(np.stack([np.pad(r, (half, half)) for r in rows]))
        mean = hubert_mean(w, sem, sem_in)
        ratio = round((cfg["semantic_sample_rate"] / cfg["downsample_factor"]) / (cfg["sample_rate"] / 960))
        kept = mean[:, ::ratio] if ratio >= 2 else mean
        sem_enc = semantic_encode(w, sem, kept)
        latent = acoustic_encode(w, waveform).transpose(1, 2)
        q = min(sem_enc.shape[1], latent.shape[1])
        fused = F.linear(torch.cat([latent[:, :q], sem_enc[:, :q]], -1), w["fc.weight"], w["fc.bias"])
        codes, margin = rvq_encode(w, fused, cfg["dac_num_codebooks"])
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no weights with clear nearest codes")
    decoded = acoustic_decode(w, F.linear(rvq_decode(w, codes, cfg["dac_num_codebooks"]), w["fc2.weight"],
                                          w["fc2.bias"]).transpose(1, 2))
    folder = os.path.join(out, "higgs_tiny")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    save(os.path.join(folder, "model.safetensors"), w)
    save(os.path.join(out, "higgs_expected.safetensors"), {
        "waveform": waveform.transpose(1, 2).contiguous(),
        "resampled": torch.tensor(rows[0]),
        "semantic_input": sem_in,
        "mean_hidden": mean,
        "semantic_encoded": sem_enc,
        "acoustic_latent": latent.contiguous(),
        "codes": codes,
        "decoded": decoded.transpose(1, 2).contiguous(),
        # 24 kHz to 16 kHz of a longer row, and a coprime pair, against numpy.
        "long_row": waveform[1, 0, :1000].contiguous(),
        "long_row_16k": torch.tensor(sinc_resample(waveform[1, 0, :1000].numpy(), 24000, 16000)),
        "long_row_22k": torch.tensor(sinc_resample(waveform[1, 0, :1000].numpy(), 24000, 22050)),
    })


# ---------------------------------------------------------------- MiMo

MIMO_CONFIG = dict(d_model=32, n_mels=16, sampling_rate=24000, nfft=64, hop_length=16, window_size=48,
                   kernel_size=3, stride_size=2, avg_pooler=2, encoder_layers=2, encoder_skip_layer_id=1,
                   encoder_attention_heads=2, encoder_ffn_dim=48, encoder_causal=False,
                   encoder_attn_window_size=[4, 2], decoder_layers=2, decoder_attention_heads=2,
                   decoder_ffn_dim=48, decoder_kernel_size=3, decoder_stride_size=2, decoder_causal=True,
                   decoder_attn_window_size=[-1, -1], vocoder_dim=32, vocoder_intermediate_dim=48,
                   vocoder_num_layers=2, vocoder_attention_heads=2, vocoder_attn_window_size=[4, 2],
                   num_quantizers=3, codebook_size=[16, 16, 8], rope_theta=10000.0, ln_type="LayerNorm",
                   weights_format="pytorch")


def mel_bank(cfg):
    mel = lambda f: 2595 * np.log10(1 + f / 700)
    bins = cfg["nfft"] // 2 + 1
    freqs = np.linspace(0, cfg["sampling_rate"] // 2, bins)
    m = np.linspace(mel(0.0), mel(cfg["sampling_rate"] / 2), cfg["n_mels"] + 2)
    edges = 700 * (10 ** (m / 2595) - 1)
    d = np.diff(edges)
    r = edges[None, :] - freqs[:, None]
    return np.maximum(0, np.minimum(-r[:, :-2] / d[:-1], r[:, 2:] / d[1:])).astype(np.float32)


def log_mel(cfg, audio):
    n, W = cfg["nfft"], cfg["window_size"]
    x = torch.tensor(audio, dtype=torch.float32)
    if len(x) <= n // 2:
        x = F.pad(x, (0, n // 2 + 1 - len(x)))
    i = np.arange(W)
    win = np.zeros(n, np.float32)
    win[(n - W) // 2:(n - W) // 2 + W] = 0.5 * (1 - np.cos(2 * np.pi * i / W))
    spectrum = torch.stft(x, n, cfg["hop_length"], n, torch.tensor(win), center=True, pad_mode="reflect",
                      return_complex=True).abs().T
    return torch.log(torch.clamp(spectrum @ torch.tensor(mel_bank(cfg)), min=1e-7))


def rotate(x, inv):
    t = torch.arange(x.shape[2], dtype=torch.float32)[:, None] * inv[None, :]
    c, s = torch.cos(t), torch.sin(t)
    h = x.shape[-1] // 2
    x1, x2 = x[..., :h], x[..., h:]
    return torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], -1)


def window_mask(T, window, causal):
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    d = j - i
    ok = torch.ones(T, T, dtype=torch.bool)
    if window[0] >= 0:
        ok &= d >= -window[0]
    if window[1] >= 0:
        ok &= d <= window[1]
    if causal:
        ok &= d <= 0
    return ok


def mimo_layer(w, p, x, heads, window, causal, inv):
    ln = lambda n, t: F.layer_norm(t, t.shape[-1:], w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)
    lin = lambda n, t: F.linear(t, w[p + n + ".weight"], w.get(p + n + ".bias"))
    B, T, D = x.shape
    hd = D // heads
    if inv is None:
        inv = 10000.0 ** (-torch.arange(0, hd, 2, dtype=torch.float32) / hd)
    y = ln("self_attn_layer_norm", x)
    split = lambda t: t.reshape(B, T, heads, hd).transpose(1, 2)
    q = rotate(split(lin("self_attn.q_proj", y)), inv)
    k = rotate(split(lin("self_attn.k_proj", y)), inv)
    v = split(lin("self_attn.v_proj", y))
    s = q @ k.transpose(-1, -2) / math.sqrt(hd)
    s = s.masked_fill(~window_mask(T, window, causal), float("-inf"))
    a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, T, D)
    h = x + lin("self_attn.out_proj", a)
    return h + lin("fc2", F.gelu(lin("fc1", ln("final_layer_norm", h))))


def mimo_encode_segment(w, cfg, mels, valid):
    k, s, p = cfg["kernel_size"], cfg["stride_size"], cfg["avg_pooler"]
    v = int(((valid - k + 3) - k + 2) / s) + 1
    x = mels.T[None]
    x = F.gelu(F.conv1d(x, w["encoder.conv1.weight"], w["encoder.conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["encoder.conv2.weight"], w["encoder.conv2.bias"], stride=s, padding=1))
    U = x.shape[-1]
    x = x[..., :v].transpose(1, 2)
    inv = w["position_embedding.inv_freq"]
    skip = None
    for i in range(cfg["encoder_layers"]):
        x = mimo_layer(w, f"encoder.layers.{i}.", x, cfg["encoder_attention_heads"], cfg["encoder_attn_window_size"],
                       cfg["encoder_causal"], inv)
        if i + 1 == cfg["encoder_skip_layer_id"]:
            skip = x
    if skip is not None:
        x = x + skip
    x = F.layer_norm(x, x.shape[-1:], w["encoder.layer_norm.weight"], w["encoder.layer_norm.bias"], 1e-5)
    x = torch.cat([x, x[:, v - 1:v].expand(1, U - v, x.shape[-1])], 1)
    x = F.pad(x, (0, 0, 0, (-x.shape[1]) % p))
    x = F.gelu(F.conv1d(x.transpose(1, 2), w["encoder.down_sample_layer.0.weight"], stride=p)).transpose(1, 2)
    x = F.layer_norm(x, x.shape[-1:], w["encoder.down_sample_norm.weight"], w["encoder.down_sample_norm.bias"], 1e-5)
    return x[0, : (v + p - 1) // p]


def mimo_quantize(w, cfg, x, levels):
    r, codes, margins = x, [], []
    for l in range(levels):
        c = w[f"encoder.quantizer.vq.layers.{l}._codebook.embed"]
        d = (c * c).sum(-1) - 2 * r @ c.T
        top = torch.topk(-d, 2, -1).values
        margins.append((top[:, 0] - top[:, 1]).min().item())
        idx = d.argmin(-1)
        r = r - c[idx]
        codes.append(idx)
    return torch.stack(codes).to(torch.int32), min(margins)


def upsample(w, p, x, stride, trim):
    y = F.conv_transpose1d(x, w[p + "conv.weight"], w[p + "conv.bias"], stride=stride)
    y = F.group_norm(y, 1, w[p + "norm.weight"], w[p + "norm.bias"], 1e-5)
    return y[..., : y.shape[-1] - trim] if trim else y


def istft_same(spectrum, n, h, window):
    frames = torch.fft.irfft(spectrum, n) * window
    B, T, _ = frames.shape
    E = n + h * (T - 1)
    out = torch.zeros(B, E)
    env = torch.zeros(E)
    for f in range(T):
        out[:, f * h:f * h + n] += frames[:, f]
        env[f * h:f * h + n] += window ** 2
    out = out / torch.where(env > 1e-10, env, torch.ones_like(env))
    p = (n - h) // 2
    return out[:, p:E - p]


def mimo_decode_segment(w, cfg, codes):
    x = sum(w[f"encoder.quantizer.vq.layers.{l}._codebook.embed"][codes[l].long()] for l in range(codes.shape[0]))
    x = upsample(w, "decoder.dconv1.", x.T[None], cfg["avg_pooler"], 0).transpose(1, 2)
    for i in range(cfg["decoder_layers"]):
        x = mimo_layer(w, f"decoder.layers.{i}.", x, cfg["decoder_attention_heads"], cfg["decoder_attn_window_size"],
                       cfg["decoder_causal"], None)
    x = F.layer_norm(x, x.shape[-1:], w["decoder.layer_norm.weight"], w["decoder.layer_norm.bias"], 1e-5)
    k, s = cfg["decoder_kernel_size"], cfg["decoder_stride_size"]
    x = upsample(w, "decoder.dconv2.", x.transpose(1, 2), s, max(k - s, 0)).transpose(1, 2)
    v = "decoder.vocoder."
    x = F.linear(x, w[v + "embeddings.weight"])
    for i in range(cfg["vocoder_num_layers"]):
        x = mimo_layer(w, f"{v}layers.{i}.", x, cfg["vocoder_attention_heads"], cfg["vocoder_attn_window_size"], False,
                       None)
    x = F.layer_norm(x, x.shape[-1:], w[v + "layer_norm.weight"], w[v + "layer_norm.bias"], 1e-5)
    y = F.linear(x, w[v + "head.out.weight"], w[v + "head.out.bias"])
    logmag, phase = y.chunk(2, -1)
    spectrum = torch.clamp(torch.exp(logmag), max=100) * torch.exp(1j * phase)
    return istft_same(spectrum, cfg["nfft"], cfg["hop_length"], w[v + "head.istft.window"])[0]


def mimo_weights(gen, cfg):
    w = {}
    d, m = cfg["d_model"], cfg["n_mels"]

    def lin(name, out, inp, bias=True):
        w[name + ".weight"] = torch.randn(out, inp, generator=gen) / math.sqrt(inp)
        if bias:
            w[name + ".bias"] = 0.1 * torch.randn(out, generator=gen)

    def norm(name, c):
        w[name + ".weight"] = 1 + 0.1 * torch.randn(c, generator=gen)
        w[name + ".bias"] = 0.1 * torch.randn(c, generator=gen)

    def conv(name, out, inp, k, bias=True, transposed=False):
        shape = (inp, out, k) if transposed else (out, inp, k)
        w[name + ".weight"] = torch.randn(*shape, generator=gen) / math.sqrt(inp * k)
        if bias:
            w[name + ".bias"] = 0.1 * torch.randn(out, generator=gen)

    def layer(p, dim, ffn):
        for n in ["q_proj", "k_proj", "v_proj", "out_proj"]:
            lin(f"{p}self_attn.{n}", dim, dim, bias=n != "k_proj")
        norm(p + "self_attn_layer_norm", dim)
        norm(p + "final_layer_norm", dim)
        lin(p + "fc1", ffn, dim)
        lin(p + "fc2", dim, ffn)

    conv("encoder.conv1", d, m, cfg["kernel_size"])
    conv("encoder.conv2", d, d, cfg["kernel_size"])
    for i in range(cfg["encoder_layers"]):
        layer(f"encoder.layers.{i}.", d, cfg["encoder_ffn_dim"])
    norm("encoder.layer_norm", d)
    conv("encoder.down_sample_layer.0", d, d, cfg["avg_pooler"], bias=False)
    norm("encoder.down_sample_norm", d)
    for l, size in enumerate(cfg["codebook_size"]):
        q = f"encoder.quantizer.vq.layers.{l}._codebook."
        # Entries of one length, so the nearest one follows the frame rather than the entry norms.
        entries = torch.randn(size, d, generator=gen)
        w[q + "embed"] = 3.0 * entries / entries.norm(dim=-1, keepdim=True)
        w[q + "embed_avg"] = torch.randn(size, d, generator=gen)
        w[q + "cluster_size"] = torch.rand(size, generator=gen)
        w[q + "inited"] = torch.ones(1)
    hd = d // cfg["encoder_attention_heads"]
    # Frequencies unlike the configured base, so that using them is visible.
    w["position_embedding.inv_freq"] = 500.0 ** (-torch.arange(0, hd, 2, dtype=torch.float32) / hd)
    w["encoder.position_embedding.inv_freq"] = w["position_embedding.inv_freq"].clone()
    conv("decoder.dconv1.conv", d, d, cfg["avg_pooler"], transposed=True)
    norm("decoder.dconv1.norm", d)
    for i in range(cfg["decoder_layers"]):
        layer(f"decoder.layers.{i}.", d, cfg["decoder_ffn_dim"])
    norm("decoder.layer_norm", d)
    conv("decoder.dconv2.conv", m, d, cfg["decoder_kernel_size"], transposed=True)
    norm("decoder.dconv2.norm", m)
    vd = cfg["vocoder_dim"]
    lin("decoder.vocoder.embeddings", vd, m, bias=False)
    for i in range(cfg["vocoder_num_layers"]):
        layer(f"decoder.vocoder.layers.{i}.", vd, cfg["vocoder_intermediate_dim"])
    norm("decoder.vocoder.layer_norm", vd)
    lin("decoder.vocoder.head.out", cfg["nfft"] + 2, vd)
    w["decoder.vocoder.head.out.weight"] *= 0.3
    i = torch.arange(cfg["nfft"], dtype=torch.float64)
    w["decoder.vocoder.head.istft.window"] = (0.5 * (1 - torch.cos(2 * math.pi * i / cfg["nfft"]))).float()
    return w


def to_mlx(w):
    """The module tree's own names and layouts."""
    out = {}
    for k, v in w.items():
        if "position_embedding." in k or k.endswith(("embed_avg", "cluster_size", "inited")):
            continue
        if k.endswith("_codebook.embed"):
            k = "encoder.quantizer.codebooks." + k.split(".")[4] + ".weight"
        elif v.dim() == 3 and k.endswith("weight"):
            v = v.permute(1, 2, 0) if ".dconv" in k else v.permute(0, 2, 1)
        out[k.replace("encoder.down_sample_layer.0.", "encoder.down_sample_layer.layers.0.")] = v.contiguous()
    return out


def write_mimo(folder, cfg, shards):
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    for name, tensors in shards.items():
        save(os.path.join(folder, name), tensors)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a weights file\n")


def mimo(out):
    cfg = MIMO_CONFIG
    audio = (0.3 * torch.randn(400, generator=torch.Generator().manual_seed(3))).numpy()
    mels = log_mel(cfg, audio)
    segment = 16
    for seed in range(200):
        w = mimo_weights(torch.Generator().manual_seed(2000 + seed), cfg)
        encoded, codes, margin = [], [], 1e9
        F_ = mels.shape[0]
        for start in range(0, F_, segment):
            L = min(segment, F_ - start)
            seg = F.pad(mels[start:start + L], (0, 0, 0, min(segment, F_) - L))
            e = mimo_encode_segment(w, cfg, seg, L)
            c, mg = mimo_quantize(w, cfg, e, cfg["num_quantizers"])
            encoded.append(e)
            codes.append(c)
            margin = min(margin, mg)
        whole = mimo_encode_segment(w, cfg, mels, mels.shape[0])
        wc, mg = mimo_quantize(w, cfg, whole, cfg["num_quantizers"])
        margin = min(margin, mg)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no weights with clear nearest codes")
    codes = torch.cat(codes, 1)
    dec_codes = torch.randint(0, 8, (3, 7), generator=torch.Generator().manual_seed(5), dtype=torch.int32)
    decoded = torch.cat([mimo_decode_segment(w, cfg, dec_codes[:, s:s + 4]) for s in range(0, 7, 4)])
    keys = sorted(w)
    half = len(keys) // 2
    write_mimo(os.path.join(out, "mimo_pt"), cfg, {
        "model-00002-of-00002.safetensors": {k: w[k] for k in keys[half:]},
        "model-00001-of-00002.safetensors": {k: w[k] for k in keys[:half]}})
    write_mimo(os.path.join(out, "mimo_pt_bf16"), cfg, {"model.safetensors": {k: v.bfloat16() for k, v in w.items()}})
    write_mimo(os.path.join(out, "mimo_mlx"), dict(cfg, weights_format="mlx"), {"weights.safetensors": to_mlx(w)})
    enc_only = {}
    for k, v in to_mlx(w).items():
        if not k.startswith("encoder."):
            continue
        k = k[len("encoder."):].replace("down_sample_layer.layers.0.", "down_sample_layer.0.")
        if k.startswith("quantizer.codebooks."):
            k = "quantizer.vq.layers." + k.split(".")[2] + "._codebook.embed"
        enc_only[k] = v
    enc_only["position_embedding.inv_freq"] = w["position_embedding.inv_freq"]
    write_mimo(os.path.join(out, "mimo_encoder_only"), cfg, {"model.safetensors": enc_only})
    save(os.path.join(out, "mimo_expected.safetensors"), {
        "audio": torch.tensor(audio),
        "mel_bank": torch.tensor(mel_bank(cfg)),
        "mels": mels.contiguous(),
        "encoded_whole": whole.contiguous(),
        "codes_whole": wc,
        "encoded_segment0": encoded[0].contiguous(),
        "codes_segmented": codes.contiguous(),
        "decode_codes": dec_codes,
        "decoded": decoded.contiguous(),
    })


if __name__ == "__main__":
    mode, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    {"higgs": higgs, "mimo": mimo}[mode](out)
