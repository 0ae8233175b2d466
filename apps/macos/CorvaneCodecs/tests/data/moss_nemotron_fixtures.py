#!/usr/bin/python3
"""Reference checkpoints and outputs of the Nemotron voice-chat codec at a tiny shape.

Written from the codec's equations in plain torch: short-time Fourier features, a causal
ConvNeXt encoder and decoder, a residual quantizer over nearest codebook rows, a bounded
magnitude-and-phase head and an overlap-add inverse transform. Random weights are re-drawn until
every nearest-code choice wins by more than 1e-3, so codes compare exactly.

Usage: moss_nemotron_fixtures.py OUTDIR
Also the MOSS audio tokenizer: its residual quantizer (weight-normalised projections around
cosine-nearest codebook entries; OUTDIR/moss_quantizer.safetensors, moss_expected.safetensors),
one windowed transformer stage (moss_stage*.safetensors), and whole mono and interleaved-stereo
tokenizers (OUTDIR/moss_mono, moss_stereo and their *_expected.safetensors).

Writes OUTDIR/nemotron_nested (one shard of a whole voice-chat checkpoint, source layout),
OUTDIR/nemotron_sharded (an index and two codec shards plus one unrelated shard),
OUTDIR/nemotron_mlx (prepared layout) and OUTDIR/nemotron_expected.safetensors.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

DTYPES = {torch.float32: "F32", torch.bfloat16: "BF16", torch.int32: "I32", torch.int64: "I64",
          torch.uint8: "U8"}


def save(path, tensors, metadata=None):
    """A safetensors file: tensors back to back in key order, header padded to 8 bytes."""
    header, blobs, offset = {}, [], 0
    if metadata:
        header["__metadata__"] = metadata
    for k in sorted(tensors):
        t = torch.empty(tensors[k].shape, dtype=tensors[k].dtype).copy_(tensors[k]).reshape(-1)
        raw = t.view(torch.uint8).numpy().tobytes()
        header[k] = {"dtype": DTYPES[t.dtype], "shape": list(tensors[k].shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for b in blobs:
            f.write(b)

CFG = dict(sample_rate=16000, base_channels=8, channel_multipliers=[1, 2], downsample_rates=[2, 3],
           blocks_per_stage=1, block_kernel_size=3, latent_dim=8, n_fft=8, hop_length=2,
           num_quantizers=3, codebook_size=16)


def widths():
    return [CFG["base_channels"] * m for m in CFG["channel_multipliers"]]


def stft_channels():
    return (CFG["n_fft"] // 2) * 2 + 2


def draw(gen):
    """Source-layout (torch) weights under the codec's own keys."""
    w = {}
    def rnd(*shape, scale):
        return torch.randn(*shape, generator=gen) * scale
    def block(prefix, c, k):
        w[prefix + "dwconv.weight"] = rnd(c, 1, k, scale=0.5)
        w[prefix + "dwconv.bias"] = rnd(c, scale=0.1)
        w[prefix + "norm.weight"] = 1 + rnd(c, scale=0.1)
        w[prefix + "norm.bias"] = rnd(c, scale=0.1)
        w[prefix + "pwconv1.weight"] = rnd(4 * c, c, 1, scale=1 / math.sqrt(c))
        w[prefix + "pwconv1.bias"] = rnd(4 * c, scale=0.1)
        w[prefix + "pwconv2.weight"] = rnd(c, 4 * c, 1, scale=1 / math.sqrt(4 * c))
        w[prefix + "pwconv2.bias"] = rnd(c, scale=0.1)
    ch, rates, k = widths(), CFG["downsample_rates"], CFG["block_kernel_size"]
    n = 0
    w["encoder.layers.%d.weight" % n] = rnd(ch[0], stft_channels(), 1, scale=0.3)
    n += 1
    for j, r in enumerate(rates):
        for _ in range(CFG["blocks_per_stage"]):
            block("encoder.layers.%d." % n, ch[j], k)
            n += 1
        out = ch[j + 1] if j + 1 < len(ch) else CFG["latent_dim"]
        w["encoder.layers.%d.weight" % n] = rnd(out, ch[j], r, scale=1 / math.sqrt(ch[j] * r))
        n += 1
    n, prev = 0, CFG["latent_dim"]
    for c, r in zip(reversed(ch), reversed(rates)):
        w["decoder.layers.%d.weight" % n] = rnd(prev, c, r, scale=1 / math.sqrt(prev))  # [in, out, k]
        n += 1
        for _ in range(CFG["blocks_per_stage"]):
            block("decoder.layers.%d." % n, c, k)
            n += 1
        prev = c
    w["decoder.layers.%d.weight" % n] = rnd(stft_channels(), ch[0], 1, scale=0.5)
    for i in range(CFG["num_quantizers"]):
        w["prvq.mus_list.%d" % i] = rnd(CFG["codebook_size"], CFG["latent_dim"], scale=1.0 / (i + 1))
        w["prvq._variance_list.%d.variance" % i] = torch.tensor(1.0 + i)
    return w


def hann(n):
    k = torch.arange(n, dtype=torch.float64)
    return (0.5 * (1 - torch.cos(2 * math.pi * k / n))).float()


def features(audio):
    nfft, hop = CFG["n_fft"], CFG["hop_length"]
    left = (nfft - hop) // 2
    right = nfft - hop - left
    x = F.pad(audio, (left, right))
    frames = x.unfold(1, nfft, hop) * hann(nfft)
    spectrum = torch.fft.rfft(frames, dim=-1)
    return torch.cat([spectrum.real, spectrum.imag], dim=-1)  # [B, F, 2·bins]


def channel_norm(x, weight, bias):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-6) * weight + bias


def convnext(x, w, p, k):
    """x [B, T, C]; causal depthwise convolution, channel norm, two pointwise layers."""
    h = F.pad(x.transpose(1, 2), (k - 1, 0))
    c = x.shape[-1]
    h = F.conv1d(h, w[p + "dwconv.weight"], w[p + "dwconv.bias"], groups=c)
    h = channel_norm(h.transpose(1, 2), w[p + "norm.weight"], w[p + "norm.bias"])
    h = F.gelu(F.conv1d(h.transpose(1, 2), w[p + "pwconv1.weight"], w[p + "pwconv1.bias"]))
    h = F.conv1d(h, w[p + "pwconv2.weight"], w[p + "pwconv2.bias"]).transpose(1, 2)
    return x + h


def encoder(feat, w):
    k, rates = CFG["block_kernel_size"], CFG["downsample_rates"]
    x = F.conv1d(feat.transpose(1, 2), w["encoder.layers.0.weight"]).transpose(1, 2)
    n = 1
    for r in rates:
        for _ in range(CFG["blocks_per_stage"]):
            x = convnext(x, w, "encoder.layers.%d." % n, k)
            n += 1
        x = F.conv1d(x.transpose(1, 2), w["encoder.layers.%d.weight" % n], stride=r).transpose(1, 2)
        n += 1
    return x


def decoder(lat, w):
    k, rates = CFG["block_kernel_size"], CFG["downsample_rates"]
    x, n = lat, 0
    for r in reversed(rates):
        x = F.conv_transpose1d(x.transpose(1, 2), w["decoder.layers.%d.weight" % n], stride=r).transpose(1, 2)
        n += 1
        for _ in range(CFG["blocks_per_stage"]):
            x = convnext(x, w, "decoder.layers.%d." % n, k)
            n += 1
    return F.conv1d(x.transpose(1, 2), w["decoder.layers.%d.weight" % n]).transpose(1, 2)


def quantize(lat, w):
    residual, codes, margin = lat.clone(), [], float("inf")
    for i in range(CFG["num_quantizers"]):
        m = w["prvq.mus_list.%d" % i]
        d = ((residual[:, :, None, :] - m[None, None]) ** 2).sum(-1)  # explicit differences
        top = torch.topk(d, 2, dim=-1, largest=False).values
        margin = min(margin, float((top[..., 1] - top[..., 0]).min()))
        idx = d.argmin(-1)
        codes.append(idx)
        residual = residual - m[idx]
    return torch.stack(codes, 1), margin


def dequantize(codes, w):
    return sum(w["prvq.mus_list.%d" % i][codes[:, i]] for i in range(codes.shape[1]))


def synthesize(spectrum):
    """Bounded magnitude and phase, inverse transform by explicit overlap-add."""
    nfft, hop = CFG["n_fft"], CFG["hop_length"]
    bins = nfft // 2 + 1
    left = (nfft - hop) // 2
    right = nfft - hop - left
    mag = 100 * torch.sigmoid(spectrum[..., :bins] - math.log(100))
    phase = spectrum[..., bins:]
    re, im = mag * torch.cos(phase), mag * torch.sin(phase)
    im[..., 0] = 0
    im[..., -1] = 0
    win = hann(nfft)
    frames = torch.fft.irfft(torch.complex(re, im), n=nfft, dim=-1)
    frames = torch.maximum(torch.minimum(frames, win), -win) * win
    b, f, _ = frames.shape
    length = (f - 1) * hop + nfft
    out = torch.zeros(b, length)
    env = torch.zeros(length)
    for i in range(f):
        out[:, i * hop:i * hop + nfft] += frames[:, i]
        env[i * hop:i * hop + nfft] += win ** 2
    out = out / torch.clamp(env, min=1e-10)
    return out[:, left:length - right]


def mlx_layout(w):
    """The module tree's layout: [out, kernel, in] convolutions."""
    out = {}
    period = CFG["blocks_per_stage"] + 1
    limit = period * len(CFG["downsample_rates"])
    for k, v in w.items():
        k = k.replace("prvq._variance_list.", "prvq.variance_list.")
        if k.endswith(".weight") and v.dim() == 3:
            parts = k.split(".")
            up = (k.startswith("decoder.layers.") and "dwconv" not in k and int(parts[2]) < limit
                  and int(parts[2]) % period == 0)
            v = v.permute(1, 2, 0) if up else v.permute(0, 2, 1)
        out[k] = v.contiguous()
    return out


QUANT = dict(input_dim=32, rvq_dim=16, output_dim=32, num_quantizers=4, codebook_size=16, codebook_dim=4)


def wn_conv(x, g, v, b):
    """Weight-normalised point-wise convolution of channel-first x [B, in, T]."""
    w = g * v / torch.sqrt((v ** 2).sum(dim=(1, 2), keepdim=True))
    return F.conv1d(x, w, b)


def moss_quantizer(gen):
    q, w = QUANT, {}
    def wn(prefix, cin, cout):
        w[prefix + "parametrizations.weight.original0"] = 0.5 + torch.rand(cout, 1, 1, generator=gen)
        w[prefix + "parametrizations.weight.original1"] = torch.randn(cout, cin, 1, generator=gen)
        w[prefix + "bias"] = torch.randn(cout, generator=gen) * 0.1
    wn("quantizer.input_proj.", q["input_dim"], q["rvq_dim"])
    wn("quantizer.output_proj.", q["rvq_dim"], q["output_dim"])
    for k in range(q["num_quantizers"]):
        wn("quantizer.quantizers.%d.in_proj." % k, q["rvq_dim"], q["codebook_dim"])
        wn("quantizer.quantizers.%d.out_proj." % k, q["codebook_dim"], q["rvq_dim"])
        w["quantizer.quantizers.%d.codebook.weight" % k] = torch.randn(q["codebook_size"], q["codebook_dim"], generator=gen)
    return w


def moss_stage(x, w, k):
    p = "quantizer.quantizers.%d." % k
    z = wn_conv(x, *(w[p + "in_proj." + n] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    zn = F.normalize(z.transpose(1, 2), dim=-1, eps=1e-12)  # [B, T, D]
    cn = F.normalize(w[p + "codebook.weight"], dim=-1, eps=1e-12)
    sim = zn @ cn.t()  # cosine similarity: the nearest direction wins
    top = torch.topk(sim, 2, dim=-1).values
    idx = sim.argmax(-1)
    q = w[p + "codebook.weight"][idx].transpose(1, 2)
    out = wn_conv(q, *(w[p + "out_proj." + n] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    # A unit-vector distance gap of 2·(cosine gap).
    return out, idx, float(2 * (top[..., 0] - top[..., 1]).min())


def moss_reference(out, gen):
    proj = lambda w, name, x: wn_conv(x, *(w["quantizer.%s.%s" % (name, n)] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    latent = torch.randn(2, QUANT["input_dim"], 6, generator=gen)
    lengths = torch.tensor([6, 4], dtype=torch.int32)
    mask = (torch.arange(6)[None, None, :] < lengths[:, None, None]).float()
    for _ in range(500):
        w = moss_quantizer(gen)
        residual, codes, margin = proj(w, "input_proj", latent), [], float("inf")
        for k in range(QUANT["num_quantizers"]):
            r, idx, m = moss_stage(residual * mask, w, k)
            margin = min(margin, m)
            residual = residual - r * mask
            codes.append(idx)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no quantizer weights with clear code choices")
    codes = torch.stack(codes, 0)
    acc = torch.zeros(2, QUANT["rvq_dim"], 6)
    for k in range(QUANT["num_quantizers"]):
        p = "quantizer.quantizers.%d.out_proj." % k
        entries = w["quantizer.quantizers.%d.codebook.weight" % k][codes[k]].transpose(1, 2)
        acc = acc + wn_conv(entries, *(w[p + n] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    save(os.path.join(out, "moss_quantizer.safetensors"), w)
    save(os.path.join(out, "moss_expected.safetensors"),
         {"latent": latent, "lengths": lengths, "codes": codes.to(torch.int32),
          "decoded": proj(w, "output_proj", acc)})


STAGE = dict(input_dimension=6, output_dimension=10, d_model=8, num_heads=2, num_layers=2, dim_feedforward=16,
             layer_scale=0.1)


def stage_options(o):
    """A transformer entry with the defaults of its options filled in."""
    d = o["d_model"]
    return dict(dict(num_heads=1, num_layers=1, dim_feedforward=4 * d, causal=True, positional_embedding="rope",
                     max_period=10000.0, positional_scale=1.0, layer_scale=None), **o)


def stage_weights(gen, prefix, o):
    """One transformer stage under the published names (in_projs.0, out_projs.0, linear1, linear2)."""
    o = stage_options(o)
    d, ff = o["d_model"], o["dim_feedforward"]
    w = {}
    if o["input_dimension"] != d:
        w[prefix + "input_proj.weight"] = torch.randn(d, o["input_dimension"], generator=gen) * 0.4
    if o["output_dimension"] != d:
        w[prefix + "output_proj.weight"] = torch.randn(o["output_dimension"], d, generator=gen) * 0.4
    for i in range(o["num_layers"]):
        p = prefix + "transformer.layers.%d." % i
        w[p + "self_attn.in_projs.0.weight"] = torch.randn(3 * d, d, generator=gen) * 0.4
        w[p + "self_attn.out_projs.0.weight"] = torch.randn(d, d, generator=gen) * 0.4
        w[p + "linear1.weight"] = torch.randn(ff, d, generator=gen) * 0.4
        w[p + "linear2.weight"] = torch.randn(d, ff, generator=gen) * 0.4
        for n in ("norm1", "norm2"):
            w[p + n + ".weight"] = 1 + torch.randn(d, generator=gen) * 0.1
            w[p + n + ".bias"] = torch.randn(d, generator=gen) * 0.1
        if o["layer_scale"] is not None:
            w[p + "layer_scale_1.scale"] = torch.rand(d, generator=gen)
            w[p + "layer_scale_2.scale"] = torch.rand(d, generator=gen)
    return w


def rotate(x, base):
    """Adjacent pairs (2i, 2i+1) turned by position times base^(-2i/Dh)."""
    b, h, t, dh = x.shape
    inv = base ** (-torch.arange(0, dh, 2, dtype=torch.float32) / dh)
    ang = torch.arange(t, dtype=torch.float32)[:, None] * inv[None, :]
    pairs = x.reshape(b, h, t, dh // 2, 2)
    r, m = pairs[..., 0], pairs[..., 1]
    return torch.stack([r * ang.cos() - m * ang.sin(), r * ang.sin() + m * ang.cos()], -1).reshape(x.shape)


def stage_forward(x, lengths, w, prefix, o, context):
    """x [B, C, T] channel-first; lengths may be fractional and count in whole steps."""
    o = stage_options(o)
    d, heads, positional = o["d_model"], o["num_heads"], o["positional_embedding"]
    dh = d // heads
    h = x.transpose(1, 2)
    if prefix + "input_proj.weight" in w:
        h = h @ w[prefix + "input_proj.weight"].t()
    b, t, _ = h.shape
    if positional in ("sin", "sin_rope"):
        half = d // 2
        n = half - 1 if d >= 6 else 1
        period = o["max_period"] ** (torch.arange(half, dtype=torch.float32) / n)
        phase = torch.arange(t, dtype=torch.float32)[:, None] / period[None, :]
        h = h + o["positional_scale"] * torch.cat([phase.cos(), phase.sin()], -1)[None]
    steps = torch.arange(t)
    valid = steps[None, :] < lengths.long()[:, None]  # [B, T]
    delta = steps[:, None] - steps[None, :]
    allowed = valid[:, None, None, :] & (delta < context)[None, None]
    if o["causal"]:
        allowed = allowed & (delta >= 0)[None, None]
    for i in range(o["num_layers"]):
        p = prefix + "transformer.layers.%d." % i
        y = F.layer_norm(h, (d,), w[p + "norm1.weight"], w[p + "norm1.bias"], 1e-5)
        qkv = (y @ w[p + "self_attn.in_projs.0.weight"].t()).reshape(b, t, 3, heads, dh)
        q, k, v = (qkv[:, :, j].transpose(1, 2) for j in range(3))
        if positional in ("rope", "sin_rope"):
            q, k = rotate(q, o["max_period"]), rotate(k, o["max_period"])
        scores = (q @ k.transpose(-1, -2)) / math.sqrt(dh)
        scores = scores.masked_fill(~allowed, float("-inf"))
        att = torch.nan_to_num(torch.softmax(scores, -1)) @ v
        att = att * valid[:, None, :, None]
        a = att.transpose(1, 2).reshape(b, t, d) @ w[p + "self_attn.out_projs.0.weight"].t()
        if o["layer_scale"] is not None:
            a = a * w[p + "layer_scale_1.scale"]
        h = h + a
        f = F.layer_norm(h, (d,), w[p + "norm2.weight"], w[p + "norm2.bias"], 1e-5) @ w[p + "linear1.weight"].t()
        f = F.gelu(f) @ w[p + "linear2.weight"].t()
        if o["layer_scale"] is not None:
            f = f * w[p + "layer_scale_2.scale"]
        h = h + f
    if prefix + "output_proj.weight" in w:
        h = h @ w[prefix + "output_proj.weight"].t()
    return h.transpose(1, 2)


def stage_reference(out, gen):
    x = torch.randn(2, STAGE["input_dimension"], 7, generator=gen)
    lengths = torch.tensor([7, 5], dtype=torch.int32)
    w = stage_weights(gen, "encoder.1.", STAGE)
    expected = {"x": x, "lengths": lengths}
    for name, causal, positional in (("causal_sin_rope", True, "sin_rope"), ("bidirectional_rope", False, "rope"),
                                     ("causal_sin", True, "sin")):
        o = dict(STAGE, causal=causal, positional_embedding=positional)
        expected[name] = stage_forward(x, lengths, w, "encoder.1.", o, 3)
    save(os.path.join(out, "moss_stage.safetensors"), w)
    save(os.path.join(out, "moss_stage_expected.safetensors"), expected)


# A whole tokenizer at 16 values per second: patches 4 and 2 each way, four transformer stages
# with both position schemes, layer scales, identity projections, explicit and default windows.
TOKENIZER = dict(
    sampling_rate=16, downsample_rate=8, causal_transformer_context_duration=2.0, enable_channel_interleave=True,
    encoder_kwargs=[
        dict(module_type="PatchedPretransform", patch_size=4),
        dict(module_type="Transformer", input_dimension=4, output_dimension=8, d_model=8, num_heads=2, num_layers=2,
             dim_feedforward=16, positional_embedding="sin_rope", layer_scale=0.1, context_duration=0.75),
        dict(module_type="PatchedPretransform", patch_size=2),
        dict(module_type="Transformer", input_dimension=16, output_dimension=32, d_model=16, num_heads=2,
             positional_embedding="rope")],
    decoder_kwargs=[
        dict(module_type="Transformer", input_dimension=32, output_dimension=16, d_model=16, num_heads=4,
             causal=False, positional_embedding="rope", context_duration=1.5, layer_scale=0.5),
        dict(module_type="PatchedPretransform", patch_size=2),
        dict(module_type="Transformer", input_dimension=8, output_dimension=4, d_model=8, num_heads=2,
             positional_embedding="sin_rope", context_duration=1.0, max_period=100.0, positional_scale=0.5),
        dict(module_type="PatchedPretransform", patch_size=4)],
    quantizer_kwargs=dict(QUANT, quantizer_type="random_prefix_rlfq"))


def patch_down(x, lengths, p):
    """Output channel c·p + j of frame f is channel c at step f·p + j; lengths divide exactly."""
    b, c, t = x.shape
    return x.unfold(2, p, p).permute(0, 1, 3, 2).reshape(b, c * p, t // p), lengths / p


def patch_up(x, lengths, p):
    """Output channel c at step t·p + j is channel c·p + j at step t."""
    b, c, t = x.shape
    return x.reshape(b, c // p, p, t).permute(0, 1, 3, 2).reshape(b, c // p, t * p), lengths * p


def rlfq_encode(z, lengths, w, n):
    proj = lambda name, x: wn_conv(x, *(w["quantizer.%s.%s" % (name, k)] for k in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    residual = proj("input_proj", z)
    mask = (torch.arange(z.shape[2])[None, None, :] < lengths.long()[:, None, None]).float()
    codes, margin = [], float("inf")
    for k in range(n):
        r, idx, m = moss_stage(residual * mask, w, k)
        margin = min(margin, m)
        residual = residual - r * mask
        codes.append(idx)
    return torch.stack(codes, 0), margin


def rlfq_decode(codes, w):
    acc = 0
    for k in range(codes.shape[0]):
        p = "quantizer.quantizers.%d.out_proj." % k
        entries = w["quantizer.quantizers.%d.codebook.weight" % k][codes[k]].transpose(1, 2)
        acc = acc + wn_conv(entries, *(w[p + n] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))
    p = "quantizer.output_proj."
    return wn_conv(acc, *(w[p + n] for n in ("parametrizations.weight.original0", "parametrizations.weight.original1", "bias")))


def run_stages(x, lengths, stages, kind, rate, w, down, seen=None):
    """Applies a chain; the running rate sets each window: round(rate · duration) steps."""
    for i, o in enumerate(stages):
        if o["module_type"] == "PatchedPretransform":
            p = o["patch_size"]
            x, lengths = patch_down(x, lengths, p) if down else patch_up(x, lengths, p)
            rate = rate / p if down else rate * p
        else:
            duration = o.get("context_duration", TOKENIZER["causal_transformer_context_duration"])
            context = int(math.floor(rate * duration + 0.5))
            x = stage_forward(x, lengths, w, "%s.%d." % (kind, i), o, context)
        if seen is not None:
            seen.append(x)
    return x, lengths, rate


def tokenizer_reference(out, gen, name, channels, audio):
    """Writes OUTDIR/<name> (config.json, two shards repeating one key) and the expected outputs."""
    cfg = dict(TOKENIZER, number_channels=channels)
    interleave = channels >= 2
    wave = audio.t() if audio.dim() == 2 else audio[None]  # [C, S]
    s = wave.shape[1]
    pad = (-s) % cfg["downsample_rate"]
    x = F.pad(wave, (0, pad))[None]
    lengths = torch.tensor([float(s)])
    rate = float(cfg["sampling_rate"])
    if interleave:
        x = x.transpose(1, 2).reshape(1, 1, -1)
        lengths, rate = lengths * channels, rate * channels
    for _ in range(500):
        w = {}
        for kind, stages in (("encoder", cfg["encoder_kwargs"]), ("decoder", cfg["decoder_kwargs"])):
            for i, o in enumerate(stages):
                if o["module_type"] == "Transformer":
                    w.update(stage_weights(gen, "%s.%d." % (kind, i), o))
        w.update(moss_quantizer(gen))
        seen = []
        latent, frame_lengths, enc_rate = run_stages(x, lengths, cfg["encoder_kwargs"], "encoder", rate, w, True, seen)
        codes, margin = rlfq_encode(latent, frame_lengths, w, QUANT["num_quantizers"])
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no tokenizer weights with clear code choices")
    frames = int(frame_lengths[0])
    kept = codes[:, :, :frames]  # [q, 1, frames]
    expected = {"audio": audio, "codes": kept[:, 0].t().to(torch.int32)}
    for i, y in enumerate(seen):
        expected["encoder_%d" % i] = y
    for q in (QUANT["num_quantizers"], 2):
        y, out_lengths, _ = run_stages(rlfq_decode(kept[:q], w), torch.tensor([frames]), cfg["decoder_kwargs"],
                                       "decoder", enc_rate, w, False)
        if interleave:
            y = y[:, 0].reshape(1, -1, channels).transpose(1, 2)
            out_lengths = out_lengths / channels
        expected["waveform_q%d" % q] = y[0, :, :int(out_lengths[0])].t()
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    keys = sorted(w)
    repeated = keys[0]
    first = {k: w[k] for k in keys[: len(keys) // 2]}
    first[repeated] = torch.full_like(w[repeated], 7.0)  # stale: the later shard's copy must win
    second = {k: w[k] for k in keys[len(keys) // 2:]}
    second[repeated] = w[repeated]
    save(os.path.join(folder, "model-00001-of-00002.safetensors"), first)
    save(os.path.join(folder, "model-00002-of-00002.safetensors"), second)
    save(os.path.join(out, name + "_expected.safetensors"), expected)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    moss_reference(out, torch.Generator().manual_seed(11))
    stage_reference(out, torch.Generator().manual_seed(12))
    gen = torch.Generator().manual_seed(13)
    tokenizer_reference(out, gen, "moss_mono", 1, torch.randn(45, generator=gen) * 0.5)
    tokenizer_reference(out, gen, "moss_stereo", 2, torch.randn(45, 2, generator=gen) * 0.5)
    gen = torch.Generator().manual_seed(7)
    ratio = CFG["hop_length"] * int(np.prod(CFG["downsample_rates"]))
    audio = torch.randn(2, ratio * 5, generator=gen) * 0.5
    for attempt in range(500):
        w = draw(gen)
        feat = features(audio)
        lat = encoder(feat, w)
        codes, margin = quantize(lat, w)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no weights with clear code choices")
    wave = synthesize(decoder(dequantize(codes, w), w))
    latent_for_decode = lat
    expected = {
        "audio": audio, "features": feat, "latents": lat, "codes": codes.to(torch.int32),
        "waveform": wave, "latent_waveform": synthesize(decoder(latent_for_decode, w)),
    }
    save(os.path.join(out, "nemotron_expected.safetensors"), expected)

    voice = {"llm.embed_tokens.weight": torch.randn(4, 4, generator=gen),
             "llm.layers.0.mlp.weight": torch.randint(0, 255, (4, 2), dtype=torch.uint8)}
    nested = dict(voice)
    nested.update({"tts_model.audio_codec." + k: v for k, v in w.items()})
    folder = os.path.join(out, "nemotron_nested")
    os.makedirs(folder, exist_ok=True)
    save(os.path.join(folder, "model.safetensors"), nested, metadata={"format": "pt"})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model": {"speech_generation": {"model": {"codec_config": {k: v for k, v in CFG.items()}}}},
                   "data": {"target_sample_rate": 16000}}, f)

    folder = os.path.join(out, "nemotron_sharded")
    os.makedirs(folder, exist_ok=True)
    keys = sorted(w)
    first = {("audio_codec." + k): w[k] for k in keys[: len(keys) // 2]}
    second = {("audio_codec." + k): w[k] for k in keys[len(keys) // 2:]}
    save(os.path.join(folder, "model-00001-of-00003.safetensors"), first)
    save(os.path.join(folder, "model-00002-of-00003.safetensors"), second)
    save(os.path.join(folder, "model-00003-of-00003.safetensors"), voice)
    index = {k: "model-00001-of-00003.safetensors" for k in first}
    index.update({k: "model-00002-of-00003.safetensors" for k in second})
    index.update({k: "model-00003-of-00003.safetensors" for k in voice})
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": index}, f)
    flat = dict(CFG)
    flat["base_hidden_size"] = flat.pop("base_channels")
    flat["rates"] = flat.pop("downsample_rates")
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"codec_config": flat, "model": {}}, f)

    folder = os.path.join(out, "nemotron_mlx")
    os.makedirs(folder, exist_ok=True)
    save(os.path.join(folder, "weights.safetensors"), mlx_layout(w))
    standalone = dict(CFG)
    standalone["weights_format"] = "mlx"
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(standalone, f)


if __name__ == "__main__":
    main()
