# Reference Spark voice in plain torch (float64) and numpy, written from the voice's equations:
# the mel front end with its reflect pad and the six-second segment, the ECAPA trunk (ReLU
# before batch norm), the perceiver, FSQ with its rounding, the factorized quantizer, ConvNeXt
# backbones with plain and adaptive norms, the DAC-style wave generator, wav2vec2 with pre-norm
# layers and its weight-normalised positional convolution, the Qwen2 language model with the
# repetition penalty, and the prompts. It writes a reduced Spark folder in the real checkpoint
# layout and the expected outputs.
#
#   spark_reference.py OUTDIR
import json
import math
import os
import re
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCodecs/tests/data", "CorvaneCore/tests/data", "Platform/Foundation/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
import speech_reference_io as sio  # noqa: E402
import vocos_reference as vr  # noqa: E402
from dac_fixtures import snake, wn  # noqa: E402
from lm_reference import qwen2  # noqa: E402
import make_bpe_tokenizer as bpe  # noqa: E402

OUT = sys.argv[1]
SR = 16000

# ---- sizes (the C++ tests build the same reduced model) ------------------------------------

DOC = {
    "mel_params": {"sample_rate": SR},
    "encoder": {"input_channels": 32, "vocos_dim": 24, "vocos_intermediate_dim": 40,
                "vocos_num_layers": 2, "out_channels": 40, "sample_ratios": [1, 1]},
    "decoder": {"input_channel": 48, "channels": 96, "rates": [4, 2], "kernel_sizes": [8, 4]},
    "quantizer": {"input_dim": 40, "codebook_size": 64, "codebook_dim": 8},
    "speaker_encoder": {"out_dim": 48, "latent_dim": 16, "token_num": 4, "fsq_levels": [4, 4]},
    "prenet": {"input_channels": 40, "vocos_dim": 24, "vocos_intermediate_dim": 40,
               "vocos_num_layers": 2, "out_channels": 48, "condition_dim": 48,
               "sample_ratios": [1, 1], "use_tanh_at_final": False},
}
SPK = {"channels": 32, "scale": 4, "se_bottleneck": 8, "context_dim": 96, "depth": 2, "heads": 2,
       "dim_head": 8, "ff_mult": 4}
W2V = {"conv_channels": 16, "conv_layers": [[10, 5], [3, 2], [3, 2], [3, 2], [3, 2], [2, 2], [2, 2]],
       "hidden": 32, "layers": 17, "heads": 2, "intermediate": 64, "pos_kernel": 128,
       "pos_groups": 16, "mixed": [11, 14, 16]}
LM = {"hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 64, "num_attention_heads": 4,
      "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 151680, "rope_theta": 10000.0,
      "tie_word_embeddings": True, "max_position_embeddings": 4096, "model_type": "qwen2"}
STOP = 151645
SEGMENT = 6 * SR // 320 * 320

# ---- weights --------------------------------------------------------------------------------


class Params:
    """Random weights kept in the network's layout ([out, k, in] kernels), float32-exact."""

    def __init__(self, seed):
        self.gen = torch.Generator().manual_seed(seed)
        self.p = {}

    def r(self, *shape, scale=1.0, shift=0.0):
        return (torch.randn(*shape, generator=self.gen) * scale + shift).float().double()

    def u(self, *shape, lo, hi):
        return (lo + (hi - lo) * torch.rand(*shape, generator=self.gen)).float().double()

    def linear(self, name, out, inp, bias=True):
        self.p[name + ".weight"] = self.r(out, inp, scale=1.0 / math.sqrt(inp))
        if bias:
            self.p[name + ".bias"] = self.r(out, scale=0.1)

    def conv(self, name, out, inp, k):
        self.p[name + ".weight"] = self.r(out, k, inp, scale=1.2 / math.sqrt(inp * k))
        self.p[name + ".bias"] = self.r(out, scale=0.1)

    def norm(self, name, c):
        self.p[name + ".weight"] = self.r(c, scale=0.1, shift=1.0)
        self.p[name + ".bias"] = self.r(c, scale=0.1)

    def bn(self, name, c):
        self.norm(name, c)
        self.p[name + ".running_mean"] = self.r(c, scale=0.1)
        self.p[name + ".running_var"] = self.u(c, lo=0.5, hi=1.5)

    def backbone(self, prefix, inp, dim, inner, layers, cond=None):
        p = self.p
        p[prefix + "embed.weight"] = self.r(dim, 7, inp, scale=1.0 / math.sqrt(7 * inp))
        p[prefix + "embed.bias"] = self.r(dim, scale=0.1)

        def add_norm(key):
            if cond:
                for part in ("scale", "shift"):
                    p[key + "." + part + ".weight"] = self.r(dim, cond, scale=0.3 / math.sqrt(cond))
                    p[key + "." + part + ".bias"] = self.r(dim, scale=0.1, shift=1.0 if part == "scale" else 0.0)
            else:
                self.norm(key, dim)

        add_norm(prefix + "norm")
        for i in range(layers):
            k = prefix + "convnext.%d" % i
            p[k + ".dwconv.weight"] = self.r(dim, 7, 1, scale=1.0 / math.sqrt(7))
            p[k + ".dwconv.bias"] = self.r(dim, scale=0.1)
            add_norm(k + ".norm")
            self.linear(k + ".pwconv1", inner, dim)
            self.linear(k + ".pwconv2", dim, inner)
            p[k + ".gamma"] = self.r(dim, scale=0.1, shift=0.5)
        self.norm(prefix + "final_layer_norm", dim)

    def wn_conv(self, name, out, inp, k, transposed=False):
        # Direction in the network's [out, k, in] layout; magnitudes per output channel, or per
        # input channel for a transposed convolution.
        self.p[name + ".weight_v"] = self.r(out, k, inp)
        self.p[name + ".weight_g"] = self.u(1, 1, inp, lo=0.5, hi=1.5) if transposed else \
            self.u(out, 1, 1, lo=0.5, hi=1.5)
        self.p[name + ".bias"] = self.r(out, scale=0.1)


def bicodec_params(seed):
    P = Params(seed)
    p = P.p
    e, q, s, pr, d = DOC["encoder"], DOC["quantizer"], DOC["speaker_encoder"], DOC["prenet"], DOC["decoder"]
    P.backbone("encoder.encoder.", e["input_channels"], e["vocos_dim"], e["vocos_intermediate_dim"], e["vocos_num_layers"])
    for i in range(len(e["sample_ratios"])):
        P.backbone("encoder.downsample.%d.1." % i, e["vocos_dim"], e["vocos_dim"], e["vocos_intermediate_dim"], 2)
    P.linear("encoder.project", e["out_channels"], e["vocos_dim"])
    for name, out, inp in (("in_project", q["codebook_dim"], q["input_dim"]), ("out_project", q["input_dim"], q["codebook_dim"])):
        p["quantizer.%s.weight_v" % name] = P.r(out, 1, inp)
        p["quantizer.%s.weight_g" % name] = P.u(out, 1, 1, lo=0.5, hi=1.5)
        p["quantizer.%s.bias" % name] = P.r(out, scale=0.1)
    p["quantizer.codebook.weight"] = P.r(q["codebook_size"], q["codebook_dim"])
    C, sc, se = SPK["channels"], SPK["scale"], "speaker_encoder.speaker_encoder."
    P.conv(se + "layer1.conv", C, 128, 5)
    P.bn(se + "layer1.bn", C)
    for layer in (2, 3, 4):
        b = se + "layer%d.se_res2block." % layer
        for j in (0, 2):
            P.conv(b + "%d.conv" % j, C, C, 1)
            P.bn(b + "%d.bn" % j, C)
        for j in range(sc - 1):
            P.conv(b + "1.convs.%d" % j, C // sc, C // sc, 3)
            P.bn(b + "1.bns.%d" % j, C // sc)
        P.linear(b + "3.linear1", SPK["se_bottleneck"], C)
        P.linear(b + "3.linear2", C, SPK["se_bottleneck"])
    P.conv(se + "conv", 3 * C, 3 * C, 1)
    ps, dim, inner = "speaker_encoder.perceiver_sampler.", s["latent_dim"], SPK["heads"] * SPK["dim_head"]
    P.linear(ps + "proj_context", dim, SPK["context_dim"])
    p[ps + "latents"] = P.r(s["token_num"], dim)
    ff = int(dim * SPK["ff_mult"] * 2 / 3)
    for i in range(SPK["depth"]):
        P.linear(ps + "layers.%d.attn.to_q" % i, inner, dim, bias=False)
        P.linear(ps + "layers.%d.attn.to_kv" % i, 2 * inner, dim, bias=False)
        P.linear(ps + "layers.%d.attn.to_out" % i, dim, inner, bias=False)
        P.linear(ps + "layers.%d.ff.lin_in" % i, 2 * ff, dim)
        P.linear(ps + "layers.%d.ff.lin_out" % i, dim, ff)
    p[ps + "norm.gamma"] = P.r(dim, scale=0.1, shift=1.0)
    k = len(s["fsq_levels"])
    P.linear("speaker_encoder.quantizer.project_in", k, dim)
    p["speaker_encoder.quantizer.project_in.weight"] *= 3.0
    P.linear("speaker_encoder.quantizer.project_out", dim, k)
    P.linear("speaker_encoder.project", s["out_dim"], dim * s["token_num"])
    P.linear("prenet.linear_pre", pr["vocos_dim"], pr["input_channels"])
    for i in range(len(pr["sample_ratios"])):
        P.backbone("prenet.downsample.%d.1." % i, pr["vocos_dim"], pr["vocos_dim"], pr["vocos_intermediate_dim"], 2)
    P.backbone("prenet.vocos_backbone.", pr["vocos_dim"], pr["vocos_dim"], pr["vocos_intermediate_dim"],
               pr["vocos_num_layers"], cond=pr["condition_dim"])
    P.linear("prenet.linear", pr["out_channels"], pr["vocos_dim"])
    ch = d["channels"]
    P.wn_conv("decoder.model.0", ch, d["input_channel"], 7)
    for i, (rate, kern) in enumerate(zip(d["rates"], d["kernel_sizes"])):
        a, b, blk = ch >> i, ch >> (i + 1), "decoder.model.%d.block." % (i + 1)
        p[blk + "0.alpha"] = P.u(1, 1, a, lo=0.5, hi=1.5)
        P.wn_conv(blk + "1", b, a, kern, transposed=True)
        for j in (2, 3, 4):
            u = blk + "%d.block." % j
            p[u + "0.alpha"] = P.u(1, 1, b, lo=0.5, hi=1.5)
            P.wn_conv(u + "1", b, b, 7)
            p[u + "2.alpha"] = P.u(1, 1, b, lo=0.5, hi=1.5)
            P.wn_conv(u + "3", b, b, 1)
    n = len(d["rates"])
    last = ch >> n
    p["decoder.model.%d.alpha" % (n + 1)] = P.u(1, 1, last, lo=0.5, hi=1.5)
    P.wn_conv("decoder.model.%d" % (n + 2), 1, last, 7)
    return p


def w2v_params(seed):
    P = Params(seed)
    p = P.p
    cin = 1
    for i, (k, _) in enumerate(W2V["conv_layers"]):
        P.conv("feature_extractor.conv_layers.%d.conv" % i, W2V["conv_channels"], cin, k)
        P.norm("feature_extractor.conv_layers.%d.layer_norm" % i, W2V["conv_channels"])
        cin = W2V["conv_channels"]
    H = W2V["hidden"]
    P.norm("feature_projection.layer_norm", W2V["conv_channels"])
    P.linear("feature_projection.projection", H, W2V["conv_channels"])
    k, g = W2V["pos_kernel"], W2V["pos_groups"]
    p["encoder.pos_conv_embed.conv.weight_g"] = P.u(1, k, 1, lo=0.5, hi=1.5)
    p["encoder.pos_conv_embed.conv.weight_v"] = P.r(H, k, H // g)
    p["encoder.pos_conv_embed.conv.bias"] = P.r(H, scale=0.1)
    P.norm("encoder.layer_norm", H)
    for i in range(W2V["layers"]):
        b = "encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            P.linear(b + "attention." + proj, H, H)
        P.norm(b + "layer_norm", H)
        P.norm(b + "final_layer_norm", H)
        P.linear(b + "feed_forward.intermediate_dense", W2V["intermediate"], H)
        P.linear(b + "feed_forward.output_dense", H, W2V["intermediate"])
    return p


# ---- forwards (channels first, torch layouts built from the network layout) -----------------

def tconv(w):
    """[out, k, in] -> torch's [out, in, k]."""
    return w.permute(0, 2, 1)


def gelu(x):
    return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))


def layer_norm(x, w, b, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * w + b


def sub(p, prefix):
    return {k[len(prefix):]: v for k, v in p.items() if k.startswith(prefix)}


def vocos(x, p, prefix, dim, layers, cond=None):
    """ConvNeXt backbone of vocos_reference on [B, T, C] with its sizes set for this call."""
    vr.DIM, vr.LAYERS = dim, layers
    return vr.backbone(x, sub(p, prefix), cond)


def feat_encoder(p, x):
    e = DOC["encoder"]
    h = vocos(x.transpose(1, 2), p, "encoder.encoder.", e["vocos_dim"], e["vocos_num_layers"])
    for i in range(len(e["sample_ratios"])):
        h = vocos(3 * h, p, "encoder.downsample.%d.1." % i, e["vocos_dim"], 2)
    h = h @ p["encoder.project.weight"].T + p["encoder.project.bias"]
    return h.transpose(1, 2)


def wn_plain(p, name):
    """The quantizer's projections: g · v / (‖v‖ + 1e-7), norm over every axis but the first."""
    v, g = p[name + ".weight_v"], p[name + ".weight_g"]
    return v / (torch.sqrt((v * v).sum((1, 2), keepdim=True)) + 1e-7) * g


def nearest(p, e):
    B, T, D = e.shape
    rows = e.reshape(B * T, D)
    rows = rows / torch.clamp(rows.norm(dim=1, keepdim=True), min=1e-12)
    c = p["quantizer.codebook.weight"]
    c = c / torch.clamp(c.norm(dim=1, keepdim=True), min=1e-12)
    d = (rows * rows).sum(1, keepdim=True) - 2 * rows @ c.T + (c * c).sum(1)[None, :]
    top = torch.sort(d, dim=1).values
    margin = float((top[:, 1] - top[:, 0]).min())
    return d.argmin(1).reshape(B, T), margin


def tokenize_semantic(p, features):
    z = feat_encoder(p, features.transpose(1, 2)).transpose(1, 2)
    w = wn_plain(p, "quantizer.in_project")  # [out, 1, in]
    e = z @ w[:, 0, :].T + p["quantizer.in_project.bias"]
    return nearest(p, e)


def conv_relu_bn(p, name, x, padding, dilation):
    y = F.conv1d(x, tconv(p[name + ".conv.weight"]), p[name + ".conv.bias"], padding=padding, dilation=dilation)
    return batch_norm(p, name + ".bn", F.relu(y))


def batch_norm(p, name, x):
    return F.batch_norm(x, p[name + ".running_mean"], p[name + ".running_var"], p[name + ".weight"],
                        p[name + ".bias"], False, 0.0, 1e-5)


def se_res2(p, b, x, padding, dilation):
    y = conv_relu_bn(p, b + "0", x, 0, 1)
    parts = torch.chunk(y, SPK["scale"], 1)
    kept, sp = [], None
    for i in range(SPK["scale"] - 1):
        sp = parts[0] if i == 0 else sp + parts[i]
        c = F.conv1d(sp, tconv(p[b + "1.convs.%d.weight" % i]), p[b + "1.convs.%d.bias" % i],
                     padding=padding, dilation=dilation)
        sp = batch_norm(p, b + "1.bns.%d" % i, F.relu(c))
        kept.append(sp)
    kept.append(parts[SPK["scale"] - 1])
    y = torch.cat(kept, 1)
    y = conv_relu_bn(p, b + "2", y, 0, 1)
    s = y.mean(2)
    s = F.relu(s @ p[b + "3.linear1.weight"].T + p[b + "3.linear1.bias"])
    s = torch.sigmoid(s @ p[b + "3.linear2.weight"].T + p[b + "3.linear2.bias"])
    return y * s[:, :, None] + x


def ecapa(p, mels):
    se = "speaker_encoder.speaker_encoder."
    x = conv_relu_bn(p, se + "layer1", mels.transpose(1, 2), 2, 1)
    o2 = se_res2(p, se + "layer2.se_res2block.", x, 2, 2)
    o3 = se_res2(p, se + "layer3.se_res2block.", o2, 3, 3)
    o4 = se_res2(p, se + "layer4.se_res2block.", o3, 4, 4)
    h = torch.cat([o2, o3, o4], 1)
    return F.relu(F.conv1d(h, tconv(p[se + "conv.weight"]), p[se + "conv.bias"]))


def perceiver(p, ctx):
    ps = "speaker_encoder.perceiver_sampler."
    lin = lambda x, n: x @ p[ps + n + ".weight"].T + (p[ps + n + ".bias"] if ps + n + ".bias" in p else 0)
    ctx = lin(ctx, "proj_context")
    B = ctx.shape[0]
    lat = p[ps + "latents"][None].expand(B, -1, -1)
    H, Dh = SPK["heads"], SPK["dim_head"]
    heads = lambda t: t.reshape(B, t.shape[1], H, Dh).transpose(1, 2)
    for i in range(SPK["depth"]):
        a = "layers.%d.attn." % i
        kv_in = torch.cat([lat, ctx], 1)
        q = heads(lin(lat, a + "to_q"))
        k, v = lin(kv_in, a + "to_kv").chunk(2, -1)
        s = torch.softmax(q @ heads(k).transpose(-1, -2) * Dh ** -0.5, -1)
        o = (s @ heads(v)).transpose(1, 2).reshape(B, lat.shape[1], H * Dh)
        lat = lin(o, a + "to_out") + lat
        f = "layers.%d.ff." % i
        h = lin(lat, f + "lin_in")
        x, g = h.chunk(2, -1)
        lat = lin(gelu(g) * x, f + "lin_out") + lat
    n = torch.clamp(lat.norm(dim=-1, keepdim=True), min=1e-12)
    return lat / n * math.sqrt(lat.shape[-1]) * p[ps + "norm.gamma"]


LEVELS = DOC["speaker_encoder"]["fsq_levels"]
BASIS = [int(np.prod(LEVELS[:j])) for j in range(len(LEVELS))]


def fsq_tokenize(p, z):
    u = z.transpose(1, 2) @ p["speaker_encoder.quantizer.project_in.weight"].T + \
        p["speaker_encoder.quantizer.project_in.bias"]
    half_l = (LEVELS[0] - 1) * 1.001 * 0.5
    shift = math.atanh(0.5 / half_l)
    b = torch.tanh(u + shift) * half_l - 0.5
    margin = float((b - torch.floor(b) - 0.5).abs().min())
    q = torch.round(b) + LEVELS[0] // 2
    ids = (q * torch.tensor(BASIS, dtype=torch.float64)).sum(-1).long()
    return ids[:, None, :], margin


def indices_to_codes(ids):
    digits = (ids[..., None] // torch.tensor(BASIS)) % LEVELS[0]
    half = LEVELS[0] // 2
    return (digits.double() - half) / half


def speaker_tokenize(p, mels):
    h = ecapa(p, mels)
    lat = perceiver(p, h.transpose(1, 2))
    return fsq_tokenize(p, lat.transpose(1, 2))


def speaker_detokenize(p, ids):
    codes = indices_to_codes(ids.transpose(1, 2)[..., 0])
    lat = codes @ p["speaker_encoder.quantizer.project_out.weight"].T + p["speaker_encoder.quantizer.project_out.bias"]
    flat = lat.transpose(1, 2).reshape(lat.shape[0], -1)
    return flat @ p["speaker_encoder.project.weight"].T + p["speaker_encoder.project.bias"]


def wave_generator(p, x):
    d = DOC["decoder"]

    def conv(name, h, padding=0, dilation=1):
        w = wn(p[name + ".weight_g"], tconv(p[name + ".weight_v"]), (1, 2))
        return F.conv1d(h, w, p[name + ".bias"], padding=padding, dilation=dilation)

    def snk(name, h):
        a = p[name + ".alpha"].reshape(-1)
        return snake(h, a, a)

    h = conv("decoder.model.0", x, 3)
    for i, (rate, kern) in enumerate(zip(d["rates"], d["kernel_sizes"])):
        blk = "decoder.model.%d.block." % (i + 1)
        h = snk(blk + "0", h)
        v = p[blk + "1.weight_v"].permute(2, 0, 1)  # [in, out, k]
        g = p[blk + "1.weight_g"].reshape(-1, 1, 1)
        h = F.conv_transpose1d(h, wn(g, v, (1, 2)), p[blk + "1.bias"], stride=rate, padding=(kern - rate) // 2)
        for j, dil in zip((2, 3, 4), (1, 3, 9)):
            u = blk + "%d.block." % j
            y = conv(u + "1", snk(u + "0", h), 3 * dil, dil)
            y = conv(u + "3", snk(u + "2", y))
            h = h + y
    n = len(d["rates"])
    h = snk("decoder.model.%d" % (n + 1), h)
    return torch.tanh(conv("decoder.model.%d" % (n + 2), h, 3))


def prenet(p, latent, cond):
    pr = DOC["prenet"]
    h = latent.transpose(1, 2) @ p["prenet.linear_pre.weight"].T + p["prenet.linear_pre.bias"]
    for i in range(len(pr["sample_ratios"])):
        h = vocos(3 * h, p, "prenet.downsample.%d.1." % i, pr["vocos_dim"], 2)
    h = vocos(h, p, "prenet.vocos_backbone.", pr["vocos_dim"], pr["vocos_num_layers"], cond)
    return (h @ p["prenet.linear.weight"].T + p["prenet.linear.bias"]).transpose(1, 2)


def detokenize(p, semantic, globals_):
    codes = p["quantizer.codebook.weight"][semantic]
    w = wn_plain(p, "quantizer.out_project")
    latent = (codes @ w[:, 0, :].T + p["quantizer.out_project.bias"]).transpose(1, 2)
    d = speaker_detokenize(p, globals_[:, None, :])
    pre = prenet(p, latent, d)
    return pre, wave_generator(p, pre + d[:, :, None])[0, 0]


# ---- front ends ------------------------------------------------------------------------------

def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000.0, f / (200.0 / 3.0),
                    15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15.0, m * (200.0 / 3.0), 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)))


def mel_filters(sr, n_fft, n_mels, fmin):
    freqs = sr * np.arange(n_fft // 2 + 1) / n_fft
    hz = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(sr / 2), n_mels + 2))
    left, centre, right = hz[:-2], hz[1:-1], hz[2:]
    x = freqs[:, None]
    w = np.maximum(0, np.minimum((x - left) / (centre - left), (right - x) / (right - centre)))
    return w * (2.0 / (right - left))


def segment(x):
    if len(x) >= SEGMENT:
        return x[:SEGMENT]
    return np.tile(x, SEGMENT // len(x) + 1)[:SEGMENT]


def speaker_mels(seg):
    window = np.concatenate([0.5 * (1 - np.cos(2 * np.pi * np.arange(640) / 640)), np.zeros(384)])
    padded = np.pad(seg.astype(np.float64), 512, mode="reflect")
    frames = (len(padded) - 1024) // 320 + 1
    idx = np.arange(1024)[None, :] + 320 * np.arange(frames)[:, None]
    mag = np.abs(np.fft.rfft(padded[idx] * window, axis=-1))
    return (mag @ mel_filters(16000, 1024, 128, 10.0))[None]


def w2v_features(p, samples):
    x = torch.tensor(samples, dtype=torch.float64)
    x = (x - x.mean()) / torch.sqrt(((x - x.mean()) ** 2).mean() + 1e-7)
    h = x[None, None, :]
    for i, (k, s) in enumerate(W2V["conv_layers"]):
        n = "feature_extractor.conv_layers.%d." % i
        h = F.conv1d(h, tconv(p[n + "conv.weight"]), p[n + "conv.bias"], stride=s)
        h = gelu(layer_norm(h.transpose(1, 2), p[n + "layer_norm.weight"], p[n + "layer_norm.bias"], 1e-5).transpose(1, 2))
    h = layer_norm(h.transpose(1, 2), p["feature_projection.layer_norm.weight"], p["feature_projection.layer_norm.bias"], 1e-5)
    h = h @ p["feature_projection.projection.weight"].T + p["feature_projection.projection.bias"]
    v, g = tconv(p["encoder.pos_conv_embed.conv.weight_v"]), p["encoder.pos_conv_embed.conv.weight_g"].permute(0, 2, 1)
    w = g * v / torch.sqrt((v * v).sum((0, 1), keepdim=True))
    k = W2V["pos_kernel"]
    y = F.conv1d(h.transpose(1, 2), w, p["encoder.pos_conv_embed.conv.bias"], padding=k // 2, groups=W2V["pos_groups"])
    if k % 2 == 0:
        y = y[:, :, :-1]
    h = h + gelu(y).transpose(1, 2)
    H, nh = W2V["hidden"], W2V["heads"]
    states = []
    lin = lambda x, n: x @ p[n + ".weight"].T + p[n + ".bias"]
    for i in range(W2V["layers"]):
        states.append(h)
        b = "encoder.layers.%d." % i
        a = layer_norm(h, p[b + "layer_norm.weight"], p[b + "layer_norm.bias"], 1e-5)
        B, T, _ = a.shape
        heads = lambda t: t.reshape(B, T, nh, H // nh).transpose(1, 2)
        q = heads(lin(a, b + "attention.q_proj") * (H // nh) ** -0.5)
        s = torch.softmax(q @ heads(lin(a, b + "attention.k_proj")).transpose(-1, -2), -1)
        o = (s @ heads(lin(a, b + "attention.v_proj"))).transpose(1, 2).reshape(B, T, H)
        h = h + lin(o, b + "attention.out_proj")
        f = layer_norm(h, p[b + "final_layer_norm.weight"], p[b + "final_layer_norm.bias"], 1e-5)
        h = h + lin(gelu(lin(f, b + "feed_forward.intermediate_dense")), b + "feed_forward.output_dense")
    states.append(layer_norm(h, p["encoder.layer_norm.weight"], p["encoder.layer_norm.bias"], 1e-5))
    return sum(states[i] for i in W2V["mixed"]) / len(W2V["mixed"])


# ---- checkpoints in the training layout -----------------------------------------------------

def bicodec_checkpoint(p):
    out = {}
    for k, v in p.items():
        key = k
        m = re.match(r"(speaker_encoder\.perceiver_sampler\.layers\.\d+\.)(attn|ff)\.(to_q|to_kv|to_out|lin_in|lin_out)\.(.*)", k)
        if m:
            part = {"to_q": "0.to_q", "to_kv": "0.to_kv", "to_out": "0.to_out", "lin_in": "1.0", "lin_out": "1.2"}[m.group(3)]
            key = m.group(1) + part + "." + m.group(4)
        if v.ndim == 3:
            if re.search(r"block\.1\.weight_[gv]$", k) and re.match(r"decoder\.model\.\d+\.block\.1\.", k):
                v = v.permute(2, 0, 1)  # transposed convolution: [in, out, k] and [in, 1, 1]
            else:
                v = v.permute(0, 2, 1)  # [out, in, k], alphas [1, C, 1]
        out[key] = v
    se = "speaker_encoder.speaker_encoder."
    for name in ("layer1.bn", "layer2.se_res2block.1.bns.0"):
        out[se + name + ".num_batches_tracked"] = torch.tensor(7, dtype=torch.int64)
    # Training-time parts the codec has no module for.
    out[se + "pool.x"] = torch.ones(3)
    out[se + "bn.weight"] = torch.ones(3)
    out["postnet.x"] = torch.ones(2, 2, 2)
    out["quantizer.cluster_size"] = torch.ones(64)
    return out


def w2v_checkpoint(p):
    out = {}
    for k, v in p.items():
        if k.endswith(".conv.weight"):
            out["wav2vec2." + k] = v.permute(0, 2, 1)
        elif k == "encoder.pos_conv_embed.conv.weight_g":
            out["wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0"] = v.permute(0, 2, 1)
        elif k == "encoder.pos_conv_embed.conv.weight_v":
            out["wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1"] = v.permute(0, 2, 1)
        else:
            out["wav2vec2." + k] = v
    out["lm_head.weight"] = torch.ones(4, W2V["hidden"])
    out["quantizer.x"] = torch.ones(2)
    out["project_q.weight"] = torch.ones(2, 2)
    out["wav2vec2.masked_spec_embed"] = torch.ones(W2V["hidden"])
    out["wav2vec2.encoder.layers.0.adapter_layer.x"] = torch.ones(2)
    return out


def lm_weights(seed):
    P = Params(seed)
    c = LM
    d, V = c["hidden_size"], c["vocab_size"]
    hd = d // c["num_attention_heads"]
    w = {"model.embed_tokens.weight": P.r(V, d, scale=0.5), "model.norm.weight": P.r(d, scale=0.1, shift=1.0)}
    for i in range(c["num_hidden_layers"]):
        b = "model.layers.%d." % i
        P.p = w
        P.linear(b + "self_attn.q_proj", d, d)
        P.linear(b + "self_attn.k_proj", c["num_key_value_heads"] * hd, d)
        P.linear(b + "self_attn.v_proj", c["num_key_value_heads"] * hd, d)
        P.linear(b + "self_attn.o_proj", d, d, bias=False)
        P.linear(b + "mlp.gate_proj", c["intermediate_size"], d, bias=False)
        P.linear(b + "mlp.up_proj", c["intermediate_size"], d, bias=False)
        P.linear(b + "mlp.down_proj", d, c["intermediate_size"], bias=False)
        w[b + "input_layernorm.weight"] = P.r(d, scale=0.1, shift=1.0)
        w[b + "post_attention_layernorm.weight"] = P.r(d, scale=0.1, shift=1.0)
    return w


# ---- tokenizer and prompts ------------------------------------------------------------------

FIXED = ["<|task_controllable_tts|>", "<|task_tts|>", "<|start_content|>", "<|end_content|>",
         "<|start_style_label|>", "<|end_style_label|>", "<|start_global_token|>",
         "<|end_global_token|>", "<|start_semantic_token|>"]


def tokenizer_files():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    texts = FIXED + ["<|gender_%d|>" % i for i in range(2)] + ["<|pitch_label_%d|>" % i for i in range(5)] + \
        ["<|speed_label_%d|>" % i for i in range(5)] + ["<|bicodec_semantic_%d|>" % i for i in range(8192)] + \
        ["<|bicodec_global_%d|>" % i for i in range(4096)]
    added = [{"id": 138000 + i, "content": t, "special": True} for i, t in enumerate(texts)]
    added += [{"id": 128258, "content": "<|reserved_128258|>", "special": True},
              {"id": 151643, "content": "<|endoftext|>", "special": True},
              {"id": STOP, "content": "<|im_end|>", "special": True}]
    data = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|im_end|>"}
    return data, config


class Encoder:
    """Special-token texts by lookup, the text between them through the reference BPE."""

    def __init__(self, data):
        self.ref = bpe.Reference(data)
        self.added = {t["content"]: t["id"] for t in data["added_tokens"]}

    def encode(self, text):
        ids, at = [], 0
        for m in re.finditer(r"<\|[^|<>]*\|>", text):
            if m.group(0) not in self.added:
                continue
            ids += self.ref.encode_text(text[at:m.start()])
            ids.append(self.added[m.group(0)])
            at = m.end()
        return ids + self.ref.encode_text(text[at:])


def tokens(kind, ids):
    return "".join("<|bicodec_%s_%d|>" % (kind, i) for i in ids)


def controllable(text, gender):
    return ("<|task_controllable_tts|><|start_content|>" + text + "<|end_content|><|start_style_label|>"
            "<|gender_%d|><|pitch_label_2|><|speed_label_2|><|end_style_label|>" % gender)


def clone(text, ref_text, g, s):
    head = "<|task_tts|><|start_content|>"
    if ref_text is not None and s is not None:
        return head + ref_text + text + "<|end_content|><|start_global_token|>" + tokens("global", g) + \
            "<|end_global_token|><|start_semantic_token|>" + tokens("semantic", s)
    return head + text + "<|end_content|><|start_global_token|>" + tokens("global", g) + "<|end_global_token|>"


def penalised(logits, context, penalty=1.3, size=20):
    out = logits.copy()
    for t in set(context[-size:]):
        out[t] = out[t] * penalty if out[t] < 0 else out[t] / penalty
    return out


def lm_cfg():
    return {"heads": LM["num_attention_heads"], "kv_heads": LM["num_key_value_heads"],
            "layers": LM["num_hidden_layers"], "eps": LM["rms_norm_eps"], "theta": LM["rope_theta"],
            "rope_scale": 1.0}


def scripted_logits(W, prompt_ids, script):
    """The penalised last-row logits the sampler sees before each scripted sample."""
    seq = prompt_ids + script[:-1]
    all_logits = qwen2(W, lm_cfg(), np.array([seq]))[0]
    rows = []
    for step in range(len(script)):
        pos = len(prompt_ids) - 1 + step
        rows.append(penalised(all_logits[pos], prompt_ids + script[:step]))
    return np.stack(rows)


# ---- main -----------------------------------------------------------------------------------

def clip(n, seed):
    g = np.random.default_rng(seed)
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * 180 * t) + 0.2 * np.sin(2 * np.pi * 440 * t + 1.0) + 0.05 * g.standard_normal(n)
    return (x * (1 + 0.5 * np.sin(2 * np.pi * 3 * t))).astype(np.float32)


def main():
    folder = os.path.join(OUT, "spark")
    os.makedirs(os.path.join(folder, "BiCodec"), exist_ok=True)
    os.makedirs(os.path.join(folder, "wav2vec2-large-xlsr-53"), exist_ok=True)
    short, long_ = clip(24000, 1), clip(int(2.5 * SEGMENT), 2)

    # Seeds whose FSQ values and nearest codes keep clear of ties, so ids compare exactly.
    for seed in range(100, 200):
        p, w = bicodec_params(seed), w2v_params(seed + 1000)
        margins, res = [], {}
        for name, x in (("short", short), ("long", long_)):
            mels = torch.tensor(speaker_mels(segment(x)))
            g, mg = speaker_tokenize(p, mels)
            feats = w2v_features(w, x)
            s, ms = tokenize_semantic(p, feats)
            margins += [mg, ms]
            res[name] = (mels, g, feats, s)
        if min(margins) > 2e-3:
            break
    else:
        raise SystemExit("no seed keeps the ids clear of ties")

    W = lm_weights(7)
    data, config = tokenizer_files()
    enc = Encoder(data)
    g_short = res["short"][1][0, 0].tolist()
    s_short = res["short"][3][0].tolist()
    text, ref_text = "Hello there, Spark.", "the theme of the speech"

    prompts = {
        "controllable_male": controllable(text, 1),
        "controllable_female": controllable(text, 0),
        "clone_transcript": clone(text, ref_text, g_short, s_short),
        "clone_plain": clone(text, None, g_short, None),
    }
    ids = {k: enc.encode(v) for k, v in prompts.items()}
    script_g, script_s = [3, 14, 0, 9], [5, 63, 17, 17, 40, 2]
    tid = lambda kind, i: enc.added["<|bicodec_%s_%d|>" % (kind, i)]
    script_ctrl = [tid("global", i) for i in script_g] + [tid("semantic", i) for i in script_s] + [STOP]
    script_clone = [tid("semantic", i) for i in script_s] + [STOP]

    expected = {}
    for name, (mels, g, feats, s) in res.items():
        expected["mel_" + name] = mels[0:1]
        expected["globals_" + name] = g[0, 0].int()
        expected["features_" + name] = feats
        expected["semantic_" + name] = s[0].int()
    expected["clip_short"], expected["clip_long"] = short, long_
    expected["speaker_short"] = speaker_detokenize(p, res["short"][1])
    pre, wave = detokenize(p, torch.tensor([script_s]), torch.tensor([script_g]))
    expected["prenet_ctrl"], expected["wave_ctrl"] = pre, wave
    expected["wave_clone"] = detokenize(p, torch.tensor([script_s]), torch.tensor([g_short]))[1]
    expected["logits_ctrl"] = scripted_logits(W, ids["controllable_male"], script_ctrl)
    expected["logits_female"] = scripted_logits(W, ids["controllable_female"], script_ctrl[:1])[0]
    expected["logits_clone"] = scripted_logits(W, ids["clone_transcript"], script_clone)
    arrays = {}
    for k, v in expected.items():
        a = v.detach().numpy() if hasattr(v, "detach") else np.asarray(v)
        arrays[k] = a.astype(np.int32 if np.issubdtype(a.dtype, np.integer) else np.float32)
    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), arrays)

    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(LM, f)
    lm = dict(W)
    lm["model.layers.0.self_attn.rotary_emb.inv_freq"] = torch.ones(4)
    sio.save_safetensors(os.path.join(folder, "model.safetensors"), {k: v.numpy() for k, v in lm.items()})
    sio.save_safetensors(os.path.join(folder, "BiCodec", "model.safetensors"),
                         {k: v.numpy() for k, v in bicodec_checkpoint(p).items()})
    sio.save_safetensors(os.path.join(folder, "wav2vec2-large-xlsr-53", "model.safetensors"),
                         {k: v.numpy() for k, v in w2v_checkpoint(w).items()})
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(OUT, "expected.json"), "w", encoding="utf-8") as f:
        json.dump({"bicodec": DOC, "prompts": prompts, "ids": ids, "text": text, "ref_text": ref_text,
                   "script_ctrl": script_ctrl, "script_clone": script_clone, "script_g": script_g,
                   "script_s": script_s, "stop": STOP, "seed": seed,
                   "semantic_64": tid("semantic", 64), "global_16": tid("global", 16)}, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
