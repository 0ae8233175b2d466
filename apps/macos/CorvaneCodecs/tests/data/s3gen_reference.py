# Reference S3Gen-family models in plain torch (float64), written from the models' equations: the
# ESPnet relative-position conformer encoder with its look-ahead and upsampling stages, the causal
# U-Net velocity estimator, guided Euler / meanflow sampling and the HiFT vocoder. Each mode writes
# a random-weight checkpoint in the model's own key naming and layout (Linear [out, in], Conv1d
# [out, kernel, in], float32) plus the inputs and expected outputs as safetensors.
#
#   s3gen_reference.py encoder OUTDIR     width-64 encoder
#   s3gen_reference.py estimator OUTDIR   channels [32] U-Net, CFM in both modes
#   s3gen_reference.py hift OUTDIR        the 24 kHz vocoder at its one size, both variants
#   s3gen_reference.py model OUTDIR       the whole model at its fixed sizes with width 64
#   s3gen_reference.py mel OUTDIR         log-mel front end cases
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from speech_reference_io import load_safetensors, save_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
# Test processes run side by side: one thread each avoids oversubscribing the cores.
torch.set_num_threads(1)
GEN = torch.Generator().manual_seed(1234)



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



# ---- U-Net estimator and flow matching ------------------------------------------------------

EST = dict(inc=320, outc=80, channels=[32], nb=1, nm=2, heads=2, hd=8)
EST2 = dict(inc=32, outc=8, channels=[16, 16], nb=1, nm=1, heads=2, hd=8)


def estimator_weights(c, W=None, prefix=""):
    W = W or Weights()
    p0 = prefix
    td = 4 * c["channels"][0]

    def causal_block(p, cin, cout):
        W.conv1d(p + "block.0.conv.conv", cout, cin, 3)
        W.norm(p + "block.1", cout)

    def resnet(p, cin, cout):
        causal_block(p + "block1.", cin, cout)
        causal_block(p + "block2.", cout, cout)
        W.linear(p + "mlp.0", cout, td)
        W.conv1d(p + "res_conv.conv", cout, cin, 1)

    def tblock(p, d):
        inner = c["heads"] * c["hd"]
        W.norm(p + "norm1", d)
        W.linear(p + "attn1.to_q", inner, d, bias=False)
        W.linear(p + "attn1.to_k", inner, d, bias=False)
        W.linear(p + "attn1.to_v", inner, d, bias=False)
        W.linear(p + "attn1.to_out.0", d, inner)
        W.norm(p + "norm3", d)
        W.linear(p + "ff.gelu_gate.proj", 4 * d, d)
        W.linear(p + "ff.out_proj", d, 4 * d)

    W.linear(p0 + "time_mlp.linear_1", td, c["inc"])
    W.linear(p0 + "time_mlp.linear_2", td, td)
    W.linear(p0 + "time_embed_mixer", td, 2 * td, bias=False)
    ch = c["channels"]
    n = len(ch)
    out = c["inc"]
    for i in range(n):
        cin, out = out, ch[i]
        p = p0 + "down_blocks.%d." % i
        resnet(p + "resnet.", cin, out)
        for b in range(c["nb"]):
            tblock(p + "transformer_blocks.%d." % b, out)
        W.conv1d(p + "downsample.conv.conv", out, out, 3)
    for i in range(c["nm"]):
        p = p0 + "mid_blocks.%d." % i
        resnet(p + "resnet.", ch[-1], ch[-1])
        for b in range(c["nb"]):
            tblock(p + "transformer_blocks.%d." % b, ch[-1])
    u = list(reversed(ch)) + [ch[0]]
    for i in range(n):
        p = p0 + "up_blocks.%d." % i
        resnet(p + "resnet.", 2 * u[i], u[i + 1])
        for b in range(c["nb"]):
            tblock(p + "transformer_blocks.%d." % b, u[i + 1])
        if i == n - 1:
            W.conv1d(p + "upsample.conv.conv", u[i + 1], u[i + 1], 3)
        else:
            W.convT1d(p + "upsample.conv.conv", u[i + 1], u[i + 1], 4)
    causal_block(p0 + "final_block.", ch[0], ch[0])
    W.conv1d(p0 + "final_proj.conv", c["outc"], ch[0], 1)
    return W


def mish(x):
    return x * torch.tanh(F.softplus(x))


def timestep_embedding(t, dim, scale=1000.0):
    t = t.reshape(-1).double()
    half = dim // 2
    freq = torch.exp(torch.arange(half, dtype=torch.float32) * (-math.log(10000.0) / (half - 1)))
    e = scale * t[:, None] * freq.double()[None, :]
    return torch.cat([torch.sin(e), torch.cos(e)], -1)


class Estimator:
    def __init__(self, W, c, prefix="", meanflow=False):
        self.W, self.c, self.p, self.meanflow = W, c, prefix, meanflow

    def w(self, k):
        return self.W[self.p + k]

    def conv(self, x, k, **kw):
        return F.conv1d(x, self.w(k + ".weight"), self.w(k + ".bias"), **kw)

    def lin(self, x, k):
        return F.linear(x, self.w(k + ".weight"), self.W.w.get(self.p + k + ".bias"))

    def causal_block(self, x, mask, p):
        y = self.conv(F.pad(x * mask, (2, 0)), p + "block.0.conv.conv")
        y = F.layer_norm(y.transpose(1, 2), y.shape[1:2], self.w(p + "block.1.weight"),
                         self.w(p + "block.1.bias"), 1e-5).transpose(1, 2)
        return mish(y) * mask

    def resnet(self, x, mask, t, p):
        y = self.causal_block(x, mask, p + "block1.")
        y = y + self.lin(mish(t), p + "mlp.0")[:, :, None]
        y = self.causal_block(y, mask, p + "block2.")
        return y + self.conv(x * mask, p + "res_conv.conv")

    def tblock(self, x, m, p):
        B, T, d = x.shape
        h, hd = self.c["heads"], self.c["hd"]
        y = F.layer_norm(x, (d,), self.w(p + "norm1.weight"), self.w(p + "norm1.bias"), 1e-5)
        q = self.lin(y, p + "attn1.to_q").view(B, T, h, hd).transpose(1, 2)
        k = self.lin(y, p + "attn1.to_k").view(B, T, h, hd).transpose(1, 2)
        v = self.lin(y, p + "attn1.to_v").view(B, T, h, hd).transpose(1, 2)
        bias = torch.where(m[:, None, None, :] > 0, 0.0, -1e9)
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd) + bias, -1) @ v
        x = x + self.lin(a.transpose(1, 2).reshape(B, T, h * hd), p + "attn1.to_out.0")
        y = F.layer_norm(x, (d,), self.w(p + "norm3.weight"), self.w(p + "norm3.bias"), 1e-5)
        g = F.gelu(self.lin(y, p + "ff.gelu_gate.proj"))
        return x + self.lin(g, p + "ff.out_proj")

    def stage(self, x, mask, p):
        y = x.transpose(1, 2)
        for b in range(self.c["nb"]):
            y = self.tblock(y, mask[:, 0, :], p + "transformer_blocks.%d." % b)
        return y.transpose(1, 2)

    def temb(self, t):
        e = timestep_embedding(t, self.c["inc"])
        return self.lin(F.silu(self.lin(e, "time_mlp.linear_1")), "time_mlp.linear_2")

    def __call__(self, x, mask, mu, t, spks=None, cond=None, r=None):
        te = self.temb(t)
        if self.meanflow and r is not None:
            te = self.lin(torch.cat([te, self.temb(r)], -1), "time_embed_mixer")
        parts = [x, mu]
        if spks is not None:
            parts.append(spks[:, :, None].expand(-1, -1, x.shape[2]))
        if cond is not None:
            parts.append(cond)
        h = torch.cat(parts, 1)
        n = len(self.c["channels"])
        masks, skips = [mask], []
        for i in range(n):
            p = "down_blocks.%d." % i
            m = masks[-1]
            skip = self.stage(self.resnet(h, m, te, p + "resnet."), m, p)
            if i == n - 1:
                h = self.conv(F.pad(skip * m, (2, 0)), p + "downsample.conv.conv")
            else:
                h = self.conv(skip * m, p + "downsample.conv.conv", stride=2, padding=1)
            skips.append(skip)
            masks.append(m[:, :, ::2])
        masks.pop()
        for i in range(self.c["nm"]):
            p = "mid_blocks.%d." % i
            h = self.stage(self.resnet(h, masks[-1], te, p + "resnet."), masks[-1], p)
        for i in range(n):
            p = "up_blocks.%d." % i
            m, skip = masks.pop(), skips.pop()
            h = torch.cat([h[:, :, :skip.shape[2]], skip], 1)
            y = self.stage(self.resnet(h, m, te, p + "resnet."), m, p) * m
            if i == n - 1:
                h = self.conv(F.pad(y, (2, 0)), p + "upsample.conv.conv")
            else:
                h = F.conv_transpose1d(y, self.w(p + "upsample.conv.conv.weight"),
                                       self.w(p + "upsample.conv.conv.bias"), stride=2, padding=1)
        h = self.causal_block(h, mask, "final_block.")
        return self.conv(h * mask, "final_proj.conv") * mask


def flow_mel(est, z, mu, mask, n, spks, cond, meanflow):
    """Standard: cosine grid, guided Euler (rate 0.7). Meanflow: uniform grid with (t, r) pairs."""
    ts = torch.linspace(0, 1, n + 1, dtype=torch.float32).double()
    if meanflow:
        for i in range(n):
            t, r = ts[i:i + 1], ts[i + 1:i + 2]
            z = z + (r - t) * est(z, mask, mu, t, spks, cond, r)
        return z
    ts = 1 - torch.cos(ts * (math.pi / 2))
    x = z
    for i in range(n):
        vc = est(x, mask, mu, ts[i:i + 1], spks, cond)
        vu = est(x, mask, torch.zeros_like(mu), ts[i:i + 1], torch.zeros_like(spks),
                 torch.zeros_like(cond))
        x = x + (ts[i + 1] - ts[i]) * (1.7 * vc - 0.7 * vu)
    return x


def estimator_case(c, T, B=1):
    return dict(x=rnd(B, c["outc"], T), mu=rnd(B, c["outc"], T),
                spks=rnd(B, c["outc"]), cond=rnd(B, c["outc"], T),
                mask=(torch.arange(T)[None, None, :] < T - 1).double().expand(B, 1, T).clone(),
                t=torch.tensor([0.3] * B), r=torch.tensor([0.8] * B))


def mode_estimator(out):
    e = {}
    for name, c in (("", EST), ("two_", EST2)):
        W = estimator_weights(c)
        save_safetensors(out + "/%sestimator.safetensors" % name, W.saved())
        k = estimator_case(c, 6 if not name else 7, B=1 if not name else 2)
        for key, v in k.items():
            e[name + key] = v
        est = Estimator(W, c)
        e[name + "v"] = est(k["x"], k["mask"], k["mu"], k["t"], k["spks"], k["cond"])
        e[name + "v_mean"] = Estimator(W, c, meanflow=True)(k["x"], k["mask"], k["mu"], k["t"],
                                                             k["spks"], k["cond"], k["r"])
    e["embedding"] = timestep_embedding(torch.tensor([0.0, 0.25, 1.0]), 12, 1000.0)
    save_safetensors(out + "/expected.safetensors", e)



def saved_weights(path, conv_keys=()):
    """A checkpoint written above, back in torch layout for the reference."""
    W = Weights()
    for k, v in load_safetensors(path).items():
        t = torch.from_numpy(v.astype(np.float64))
        if t.ndim == 3 and k.endswith(".weight"):
            t = t.permute(2, 0, 1) if k in conv_keys else t.permute(0, 2, 1)
        W.w[k] = t
    return W


def run_flow(folder, z, mu, mask, spks, cond, n, meanflow, prefix=""):
    """Entry point for tests: the flow mel from noise our code drew."""
    W = saved_weights(folder + "/estimator.safetensors")
    est = Estimator(W, EST, meanflow=bool(meanflow))
    t = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float64))
    return flow_mel(est, t(z), t(mu), t(mask), int(n), t(spks), t(cond), bool(meanflow)).numpy()


# ---- HiFT vocoder ---------------------------------------------------------------------------

HIFT_UPS = [(8, 16), (5, 11), (3, 7)]
HIFT_DOWN = [15, 3, 1]
HIFT_SRC_K = [7, 7, 11]
HIFT_RES_K = [3, 7, 11]


def hift_weights(W=None, prefix=""):
    W = W or Weights()
    p = prefix

    def resblock(name, c, k):
        for j in range(3):
            W.conv1d(name + ".convs1.%d.conv" % j, c, c, k)
            W.conv1d(name + ".convs2.%d.conv" % j, c, c, k)
            W.w[name + ".activations1.%d.alpha" % j] = 1 + rnd(c, scale=0.2)
            W.w[name + ".activations2.%d.alpha" % j] = 1 + rnd(c, scale=0.2)

    W.linear(p + "m_source.l_linear", 1, 9)
    W.conv1d(p + "conv_pre.conv", 512, 80, 7)
    for i, (u, k) in enumerate(HIFT_UPS):
        W.convT1d(p + "ups.%d.conv" % i, 512 >> i, 256 >> i, k)
    for i, r in enumerate(HIFT_DOWN):
        c = 256 >> i
        W.conv1d(p + "source_downs.%d.conv" % i, c, 18, 1 if r == 1 else 2 * r)
        resblock(p + "source_resblocks.%d" % i, c, HIFT_SRC_K[i])
        for j in range(3):
            resblock(p + "resblocks.%d" % (3 * i + j), c, HIFT_RES_K[j])
    W.conv1d(p + "conv_post.conv", 18, 64, 7)
    W.w[p + "conv_post.conv.weight"] *= 0.3
    W.conv1d(p + "f0_predictor.condnet.0.conv", 512, 80, 3)
    for i in range(1, 5):
        W.conv1d(p + "f0_predictor.condnet.%d.conv" % i, 512, 512, 3)
    W.linear(p + "f0_predictor.classifier", 1, 512)
    # A plausible pitch: the classifier's bias puts F0 around 150 Hz.
    W.w[p + "f0_predictor.classifier.weight"] *= 20
    W.w[p + "f0_predictor.classifier.bias"][:] = 150.0
    return W


def hann_periodic(n):
    return torch.from_numpy(0.5 * (1 - np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)).double()


def snake(x, alpha):
    a = alpha[None, :, None]
    s = torch.sign(a) * torch.clamp(a.abs(), min=1e-4)
    s = torch.where(a.abs() < 1e-9, torch.full_like(s, 1e-4), s)
    return x + torch.sin(s * x) ** 2 / s


class HiFT:
    def __init__(self, W, prefix="", step_audio2=False):
        self.W, self.p, self.sa2 = W, prefix, step_audio2

    def w(self, k):
        return self.W[self.p + k]

    def conv(self, x, name, **kw):
        return F.conv1d(x, self.w(name + ".weight"), self.w(name + ".bias"), **kw)

    def resblock(self, x, name, k):
        for j, d in enumerate((1, 3, 5)):
            t = self.conv(snake(x, self.w(name + ".activations1.%d.alpha" % j)),
                          name + ".convs1.%d.conv" % j, padding=(k * d - d) // 2, dilation=d)
            t = self.conv(snake(t, self.w(name + ".activations2.%d.alpha" % j)),
                          name + ".convs2.%d.conv" % j, padding=(k - 1) // 2)
            x = t + x
        return x

    def f0(self, mel):
        x = mel
        for i in range(5):
            x = F.elu(self.conv(x, "f0_predictor.condnet.%d.conv" % i, padding=1))
        y = F.linear(x.transpose(1, 2), self.w("f0_predictor.classifier.weight"),
                     self.w("f0_predictor.classifier.bias"))
        return y.squeeze(-1).abs()

    def source(self, f0, phases, noise, r0=None):
        """f0 [B, 1, N]; phases [B, 9, 1] (or r0 [B, 9] with interpolation); noise [B, 9, N]."""
        h = torch.arange(1, 10, dtype=torch.float64)
        if self.sa2:
            fn = f0.transpose(1, 2) * h
            sines = 0.1 * self.f0_to_sine(fn, r0).transpose(1, 2)
        else:
            Fr = f0 * h[None, :, None] / 24000
            # The model sums the phase increments one after another in float32, and over thousands
            # of samples that rounding is part of the result.
            run = np.cumsum(Fr.numpy().astype(np.float32), -1, dtype=np.float32)
            theta = 2 * math.pi * (torch.from_numpy(run).double() % 1.0)
            mask = (torch.arange(9) > 0).double()[None, :, None]
            sines = 0.1 * torch.sin(theta + phases * mask)
        uv = (f0 > 10.0).double()
        amp = uv * 0.003 + (1 - uv) * 0.1 / 3
        sines = sines * uv + amp * noise
        merged = torch.tanh(F.linear(sines.transpose(1, 2), self.w("m_source.l_linear.weight"),
                                     self.w("m_source.l_linear.bias"))).transpose(1, 2)
        return merged, uv

    def f0_to_sine(self, fn, r0):
        B, N, H = fn.shape
        rad = (fn / 24000) % 1
        r = r0.clone()
        r[:, 0] = 0
        rad = rad.clone()
        rad[:, 0, :] += r
        n = max(N // 480, 1)
        down = F.interpolate(rad.transpose(1, 2), size=n, mode="linear", align_corners=True)
        phase = torch.cumsum(down.transpose(1, 2), 1) * 2 * math.pi
        up = F.interpolate(phase.transpose(1, 2) * 480, size=N, mode="linear", align_corners=True)
        return torch.sin(up.transpose(1, 2))

    def decode(self, mel, s):
        win = hann_periodic(16)
        spec = torch.stft(s[:, 0, :], 16, hop_length=4, win_length=16, window=win, center=True,
                          pad_mode="reflect", return_complex=True)
        sstft = torch.cat([spec.real, spec.imag], 1)
        x = self.conv(mel, "conv_pre.conv", padding=3)
        for i, (u, k) in enumerate(HIFT_UPS):
            x = F.leaky_relu(x, 0.1)
            x = F.conv_transpose1d(x, self.w("ups.%d.conv.weight" % i), self.w("ups.%d.conv.bias" % i),
                                   stride=u, padding=(k - u) // 2)
            if i == 2:
                x = torch.cat([x[:, :, 1:2], x], 2) if self.sa2 else F.pad(x, (1, 0))
            r = HIFT_DOWN[i]
            si = self.conv(sstft, "source_downs.%d.conv" % i, stride=r, padding=r // 2 if r > 1 else 0)
            si = self.resblock(si, "source_resblocks.%d" % i, HIFT_SRC_K[i])
            if not self.sa2:
                n = min(x.shape[2], si.shape[2])
                x, si = x[:, :, :n], si[:, :, :n]
            x = x + si
            x = sum(self.resblock(x, "resblocks.%d" % (3 * i + j), HIFT_RES_K[j]) for j in range(3)) / 3
        x = F.leaky_relu(x, 0.01 if self.sa2 else 0.1)
        x = self.conv(x, "conv_post.conv", padding=3)
        mag = torch.exp(x[:, :9]).clamp(max=100.0)
        ph = torch.sin(x[:, 9:])
        y = torch.istft(torch.complex(mag * torch.cos(ph), mag * torch.sin(ph)), 16, hop_length=4,
                        win_length=16, window=win, center=True)
        return y.clamp(-0.99, 0.99)

    def forward(self, mel, phases, noise, r0=None):
        f0 = self.f0(mel)
        sf0 = f0[:, None, :].repeat_interleave(480, 2)
        s, _ = self.source(sf0, phases, noise, r0)
        return self.decode(mel, s), s


def hift_case(e, name, T, W, sa2):
    g = HiFT(W, step_audio2=sa2)
    mel = rnd(1, 80, T, scale=1.0) - 4.0
    N = 480 * T
    phases = (torch.rand(1, 9, 1, generator=GEN) * 2 - 1).float().double() * 3.1415925
    r0 = torch.rand(1, 9, generator=GEN).float().double()
    noise = rnd(1, 9, N)
    wave, s = g.forward(mel, phases, noise, r0)
    e[name + "mel"], e[name + "phases"], e[name + "r0"], e[name + "noise"] = mel, phases, r0, noise
    e[name + "wave"], e[name + "source"], e[name + "f0"] = wave, s, g.f0(mel)
    fixed = rnd(1, 1, N, scale=0.1)
    e[name + "fixed_source"], e[name + "fixed_wave"] = fixed, g.decode(mel, fixed)


def mode_hift(out):
    W = hift_weights()
    save_safetensors(out + "/hift.safetensors", W.saved())
    e = {}
    hift_case(e, "", 2, W, False)
    hift_case(e, "sa2_", 2, W, True)
    # Voiced and unvoiced stretches through the source module alone.
    f0 = torch.cat([torch.full((1, 1, 300), 220.0), torch.zeros(1, 1, 100),
                    torch.linspace(80, 300, 200)[None, None]], 2)
    noise = rnd(1, 9, 600)
    phases = (torch.rand(1, 9, 1, generator=GEN) * 2 - 1).float().double() * 3.1415925
    e["src_f0"], e["src_noise"], e["src_phases"] = f0, noise, phases
    e["src_merged"], e["src_uv"] = HiFT(W).source(f0, phases, noise)
    # The transforms on their own.
    x = rnd(2, 100)
    win = hann_periodic(16)
    spec = torch.stft(x, 16, hop_length=4, win_length=16, window=win, center=True,
                      pad_mode="reflect", return_complex=True)
    e["stft_in"], e["stft_re"], e["stft_im"] = x, spec.real, spec.imag
    mag, ph = torch.exp(rnd(2, 9, 12)), rnd(2, 9, 12, scale=3.0)
    mag[0, 3, 4] = 500.0
    e["istft_mag"], e["istft_phase"] = mag, ph
    e["istft_out"] = torch.istft(torch.complex(mag.clamp(max=100) * torch.cos(ph),
                                               mag.clamp(max=100) * torch.sin(ph)),
                                 16, hop_length=4, win_length=16, window=win, center=True)
    save_safetensors(out + "/expected.safetensors", e)


# ---- the token-to-waveform model ------------------------------------------------------------

EST_FULL = dict(inc=320, outc=80, channels=[256], nb=4, nm=12, heads=8, hd=64)
MODEL = dict(d=64, vocab=64, spk=192)


def sub_weights(W, prefix):
    S = Weights()
    S.w = {k[len(prefix):]: v for k, v in W.w.items() if k.startswith(prefix)}
    S.conv = {k[len(prefix):] for k in W.conv if k.startswith(prefix)}
    return S


def mode_model(out):
    import campplus_reference as C
    d = MODEL["d"]
    W = Weights()
    W.w["input_embedding.weight"] = rnd(MODEL["vocab"], d)
    W.linear("spk_embed_affine_layer", 80, MODEL["spk"])
    enc = encoder_weights(d)
    W.linear("encoder_proj", 80, d)
    est = estimator_weights(EST_FULL)
    hift = hift_weights()
    saved = W.saved()
    saved.update(enc.saved("encoder."))
    saved.update(est.saved("decoder.estimator."))
    saved.update(hift.saved("mel2wav."))
    spk = C.Net(dict(feat=80, emb=192, growth=32, bn=4, init=128, m=32), False)
    for k, v in C.module_layout(spk).items():
        saved["speaker_encoder." + k] = v
    save_safetensors(out + "/model.safetensors", saved)
    save_safetensors(out + "/expected.safetensors", {"vocab": torch.tensor([MODEL["vocab"]], dtype=torch.int32)})


def run_model(folder, z, token, prompt_token, prompt_feat, embedding, n, meanflow):
    """Entry point for tests: S3Gen inference from noise our code drew (batch 1, full lengths)."""
    t = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float64))
    W = saved_weights(folder + "/model.safetensors")
    d = MODEL["d"]
    emb = t(embedding)
    e = emb / (torch.sqrt((emb ** 2).sum(1, keepdim=True)) + 1e-8)
    spks = F.linear(e, W["spk_embed_affine_layer.weight"], W["spk_embed_affine_layer.bias"])
    tokens = torch.cat([torch.from_numpy(np.asarray(prompt_token)), torch.from_numpy(np.asarray(token))], 1).long()
    tokens = tokens.clamp(0, MODEL["vocab"] - 1)
    x = W["input_embedding.weight"][tokens]
    h, _ = encoder_forward(x, torch.tensor([tokens.shape[1]]), sub_weights(W, "encoder."), d)
    h = F.linear(h, W["encoder_proj.weight"], W["encoder_proj.bias"])
    T2 = h.shape[1]
    pf = t(prompt_feat)
    Tm = pf.shape[1]
    cond = torch.zeros(1, T2, 80)
    cond[:, :min(T2, Tm)] = pf[:, :min(T2, Tm)]
    est = Estimator(sub_weights(W, "decoder.estimator."), EST_FULL, meanflow=bool(meanflow))
    mel = flow_mel(est, t(z), h.transpose(1, 2), torch.ones(1, 1, T2), int(n), spks,
                   cond.transpose(1, 2), bool(meanflow))
    return (mel[:, :, Tm:] if 0 < Tm < T2 else mel).numpy()


def run_vocoder(folder, mel, phases, noise):
    """Entry point for tests: the model's vocoder on a mel, with the source's draws given."""
    t = lambda a: torch.from_numpy(np.asarray(a, dtype=np.float64))
    W = saved_weights(folder + "/model.safetensors", {"mel2wav.ups.%d.conv.weight" % i for i in range(3)})
    wave, _ = HiFT(sub_weights(W, "mel2wav.")).forward(t(mel), t(phases), t(noise))
    return wave.numpy()


# ---- log-mel front end ----------------------------------------------------------------------

def slaney_filters(sr, n_fft, n_mels, fmin, fmax):
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    logstep = math.log(6.4) / 27.0
    min_log_mel = min_log_hz / f_sp

    def mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + math.log(f / min_log_hz) / logstep

    def hz(m):
        return m * f_sp if m < min_log_mel else min_log_hz * math.exp(logstep * (m - min_log_mel))

    corners = np.array([hz(m) for m in np.linspace(mel(fmin), mel(fmax), n_mels + 2)])
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        lo, mid, hi = corners[j:j + 3]
        fb[:, j] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
        fb[:, j] *= 2.0 / (hi - lo)
    return fb


def log_mel(y, n_fft, n_mels, sr, hop, fmin, fmax):
    y = np.atleast_2d(y).astype(np.float64)
    N = y.shape[1]
    p = (n_fft - hop) // 2
    if p > 0:
        left = y[:, 1:min(N, p + 1)][:, ::-1]
        right = y[:, (N - p - 1 if p < N else 0):N - 1][:, ::-1]
        y = np.concatenate([left, y, right], 1)
    y = np.pad(y, ((0, 0), (n_fft // 2, n_fft // 2)), mode="reflect")
    win = np.hanning(n_fft)
    frames = (y.shape[1] - n_fft) // hop + 1
    seg = np.stack([y[:, i * hop:i * hop + n_fft] for i in range(frames)], 1)
    mag = np.abs(np.fft.rfft(seg * win, axis=-1))
    mel = mag @ slaney_filters(sr, n_fft, n_mels, fmin, fmax)
    return np.log(np.maximum(mel, 1e-5)).transpose(0, 2, 1)


def mode_mel(out):
    rng = np.random.default_rng(5)
    e = {}
    t = np.arange(24000) / 24000
    speech = (0.3 * np.sin(2 * np.pi * 140 * t) * (1 + np.sin(2 * np.pi * 3 * t)) +
              0.02 * rng.standard_normal(24000)).astype(np.float32)
    cases = {"speech": (speech, 1920, 480), "short": (speech[:500], 1920, 480),
             "batch": (np.stack([speech[:4000], speech[4000:8000]]), 1920, 480),
             "equal_hop": (speech[:4800], 480, 480)}
    for name, (y, n_fft, hop) in cases.items():
        e[name + "_in"] = y
        e[name + "_out"] = log_mel(y, n_fft, 80, 24000, hop, 0, 8000)
    save_safetensors(out + "/expected.safetensors", e)

if __name__ == "__main__":
    {"encoder": mode_encoder, "estimator": mode_estimator, "hift": mode_hift, "model": mode_model, "mel": mode_mel}[sys.argv[1]](sys.argv[2])
