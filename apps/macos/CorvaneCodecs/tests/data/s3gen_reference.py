# Reference S3Gen-family models in plain torch (float64), written from the models' equations: the
# ESPnet relative-position conformer encoder with its look-ahead and upsampling stages, the causal
# U-Net velocity estimator, guided Euler / meanflow sampling and the HiFT vocoder. Each mode writes
# a random-weight checkpoint in the model's own key naming and layout (Linear [out, in], Conv1d
# [out, kernel, in], float32) plus the inputs and expected outputs as safetensors.
#
#   s3gen_reference.py encoder OUTDIR     width-64 encoder
#   s3gen_reference.py estimator OUTDIR   channels [32] U-Net, CFM in both modes
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
GEN = torch.Generator().manual_seed(1234)


def save_safetensors(path, tensors):
    code = {np.dtype("float32"): "F32", np.dtype("int32"): "I32", np.dtype("bool"): "BOOL",
            np.dtype("int64"): "I64"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = tensors[name]
        if isinstance(a, torch.Tensor):
            a = a.detach().numpy()
        a = np.ascontiguousarray(a)
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        raw = a.tobytes()
        header[name] = {"dtype": code[a.dtype], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def rnd(*shape, scale=1.0):
    # Values rounded to float32, so the checkpoint holds exactly what the reference uses.
    return (torch.randn(*shape, generator=GEN) * scale).float().double()


class Weights:
    """Torch-layout weights; saved under their keys with convolutions moved to [out, k, in]."""

    def __init__(self):
        self.w, self.conv = {}, set()

    def linear(self, name, cout, cin, bias=True):
        self.w[name + ".weight"] = rnd(cout, cin, scale=1 / math.sqrt(cin))
        if bias:
            self.w[name + ".bias"] = rnd(cout, scale=0.1)

    def norm(self, name, c):
        self.w[name + ".weight"] = 1 + rnd(c, scale=0.1)
        self.w[name + ".bias"] = rnd(c, scale=0.1)

    def conv1d(self, name, cout, cin, k, bias=True):
        self.w[name + ".weight"] = rnd(cout, cin, k, scale=1 / math.sqrt(cin * k))
        self.conv.add(name + ".weight")
        if bias:
            self.w[name + ".bias"] = rnd(cout, scale=0.1)

    def convT1d(self, name, cin, cout, k):
        # torch transposed layout [in, out, k]
        self.w[name + ".weight"] = rnd(cin, cout, k, scale=1 / math.sqrt(cin * k))
        self.conv.add(name + ".weightT")
        self.w[name + ".bias"] = rnd(cout, scale=0.1)

    def __getitem__(self, k):
        return self.w[k]

    def saved(self, prefix=""):
        out = {}
        for k, v in self.w.items():
            if k in self.conv:
                v = v.permute(0, 2, 1)
            elif k + "T" in self.conv:
                v = v.permute(1, 2, 0)
            out[prefix + k] = v
        return out


# ---- conformer encoder ---------------------------------------------------------------------

def espnet_table(max_len, d):
    # Row i is relative position (max_len - 1 - i).
    rel = torch.arange(max_len - 1, -max_len, -1, dtype=torch.float32)
    freq = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    ang = rel[:, None] * freq[None, :]
    table = torch.zeros(2 * max_len - 1, d, dtype=torch.float32)
    table[:, 0::2] = torch.sin(ang)
    table[:, 1::2] = torch.cos(ang)
    return table[None].double()


def layer_norm(x, W, name, eps):
    return F.layer_norm(x, x.shape[-1:], W[name + ".weight"], W[name + ".bias"], eps)


def lin(x, W, name):
    return F.linear(x, W[name + ".weight"], W.w.get(name + ".bias"))


def masked_softmax(scores, valid):
    # valid: boolean broadcastable to scores; fully masked rows give zero weights.
    scores = scores.masked_fill(~valid, -1e9)
    return torch.softmax(scores, -1).masked_fill(~valid, 0.0)


def rel_attention(x, W, p, mask, heads):
    """Relative-position attention by explicit relative indices (no shift trick).
    x [B, T, d], pos_emb rows are relative positions T-1 .. -(T-1), mask [B, 1, T] bool."""
    B, T, d = x.shape
    dk = d // heads
    q = lin(x, W, p + "linear_q").view(B, T, heads, dk)
    k = lin(x, W, p + "linear_k").view(B, T, heads, dk)
    v = lin(x, W, p + "linear_v").view(B, T, heads, dk)
    pos = F.linear(W.pos_emb, W[p + "linear_pos.weight"]).view(2 * T - 1, heads, dk)
    qu = q + W[p + "pos_bias_u"]
    qv = q + W[p + "pos_bias_v"]
    ac = torch.einsum("bihd,bjhd->bhij", qu, k)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    rows = (T - 1) - (i - j)                      # row of relative position i - j
    bd = torch.einsum("bihd,ijhd->bhij", qv, pos[rows])
    scores = (ac + bd) / math.sqrt(dk)
    attn = masked_softmax(scores, mask[:, None, :, :])
    out = torch.einsum("bhij,bjhd->bihd", attn, v).reshape(B, T, d)
    return lin(out, W, p + "linear_out")


def conformer_layer(x, W, p, mask, heads):
    x = x + rel_attention(layer_norm(x, W, p + "norm_mha", 1e-12), W, p + "self_attn.", mask, heads)
    y = layer_norm(x, W, p + "norm_ff", 1e-12)
    return x + lin(F.silu(lin(y, W, p + "feed_forward.w_1")), W, p + "feed_forward.w_2")


def encoder_weights(d, ff=2048):
    W = Weights()

    def layer(p):
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            W.linear(p + "self_attn." + n, d, d)
        W.linear(p + "self_attn.linear_pos", d, d, bias=False)
        b = math.sqrt(6 / (8 + d // 8))
        W.w[p + "self_attn.pos_bias_u"] = rnd(8, d // 8, scale=b / 2)
        W.w[p + "self_attn.pos_bias_v"] = rnd(8, d // 8, scale=b / 2)
        W.linear(p + "feed_forward.w_1", ff, d)
        W.linear(p + "feed_forward.w_2", d, ff)
        W.norm(p + "norm_ff", d)
        W.norm(p + "norm_mha", d)

    for e in ("embed", "up_embed"):
        W.linear(e + ".linear", d, d)
        W.norm(e + ".norm", d)
        W.w[e + ".pos_enc.pe"] = espnet_table(5000, d)
    W.conv1d("pre_lookahead_layer.conv1", d, d, 4)
    W.conv1d("pre_lookahead_layer.conv2", d, d, 3)
    for i in range(6):
        layer("encoders.%d." % i)
    W.conv1d("up_layer.conv", d, d, 5)
    for i in range(4):
        layer("up_encoders.%d." % i)
    W.norm("after_norm", d)
    return W


def embed(x, W, name, d):
    x = layer_norm(lin(x, W, name + ".linear"), W, name + ".norm", 1e-5) * math.sqrt(d)
    T = x.shape[1]
    c = 4999
    W.pos_emb = W[name + ".pos_enc.pe"][0, c - T + 1:c + T]
    return x


def pre_lookahead(x, W, context=None):
    y = torch.cat([x, context], 1) if context is not None else F.pad(x, (0, 0, 0, 3))
    y = F.conv1d(y.transpose(1, 2), W["pre_lookahead_layer.conv1.weight"],
                 W["pre_lookahead_layer.conv1.bias"])
    y = F.leaky_relu(y, 0.01)
    y = F.conv1d(F.pad(y, (2, 0)), W["pre_lookahead_layer.conv2.weight"],
                 W["pre_lookahead_layer.conv2.bias"])
    return y.transpose(1, 2) + x


def encoder_forward(xs, lengths, W, d, context=None):
    B, T, _ = xs.shape
    mask = (torch.arange(T)[None, :] < lengths[:, None])[:, None, :]
    x = embed(xs, W, "embed", d)
    pos = W.pos_emb
    ctx = None
    if context is not None:
        ctx = embed(context, W, "embed", d)
        W.pos_emb = pos
    x = pre_lookahead(x, W, ctx)
    for i in range(6):
        x = conformer_layer(x, W, "encoders.%d." % i, mask, 8)
    up = x.transpose(1, 2).repeat_interleave(2, dim=2)
    up = F.conv1d(F.pad(up, (4, 0)), W["up_layer.conv.weight"], W["up_layer.conv.bias"])
    x = up.transpose(1, 2)
    T2 = x.shape[1]
    mask2 = (torch.arange(T2)[None, :] < 2 * lengths[:, None])[:, None, :]
    x = embed(x, W, "up_embed", d)
    for i in range(4):
        x = conformer_layer(x, W, "up_encoders.%d." % i, mask2, 8)
    return layer_norm(x, W, "after_norm", 1e-5), mask2


def mode_encoder(out):
    d = 64
    W = encoder_weights(d)
    save_safetensors(out + "/encoder.safetensors", W.saved())
    e = {}
    e["small_table"] = espnet_table(6, 8)
    # One conformer layer on two items, the second padded after 5 frames.
    x = rnd(2, 7, d)
    mask = (torch.arange(7)[None, :] < torch.tensor([7, 5])[:, None])[:, None, :]
    W.pos_emb = W["embed.pos_enc.pe"][0, 4999 - 6:4999 + 7]
    e["layer_in"], e["layer_mask"] = x, mask
    e["layer_pos"] = W.pos_emb[None]
    e["layer_out"] = conformer_layer(x, W, "encoders.0.", mask, 8)
    # The whole encoder, with and without a look-ahead context.
    xs = rnd(2, 6, d)
    lengths = torch.tensor([6, 4], dtype=torch.int32)
    ys, m2 = encoder_forward(xs, lengths, W, d)
    e["enc_in"], e["enc_lengths"], e["enc_out"], e["enc_mask"] = xs, lengths, ys, m2
    xc, ctx = rnd(1, 5, d), rnd(1, 3, d)
    e["ctx_in"], e["ctx_context"] = xc, ctx
    e["ctx_out"] = encoder_forward(xc, torch.tensor([5]), W, d, ctx)[0]
    save_safetensors(out + "/expected.safetensors", e)


if __name__ == "__main__":
    {"encoder": mode_encoder}[sys.argv[1]](sys.argv[2])
