# Reference Mimi codec in plain torch (float64) and numpy, written from the codec's equations:
# explicit paddings around conv1d / conv_transpose1d, ELU, layer norm, rotary embedding on
# adjacent pairs, a context-window causal mask, softmax attention and a numpy residual vector
# quantizer. It writes a random-weight checkpoint in the training code's naming and layout
# (float32 and float16 copies holding the same float16-representable values) and the expected
# outputs of the whole-signal passes.
#
#   mimi_reference.py tiny OUTDIR   small codec + expected.safetensors
#   mimi_reference.py full OUTDIR   preset-size float16 checkpoint, 32 codebooks (no outputs)
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

TINY = dict(dimension=32, nfilters=4, ratios=[8, 6, 5, 4], ksize=7, res_ksize=3, last_ksize=3,
            dilation_base=2, compress=2, d_model=32, heads=2, layers=2, context=16, ff=64,
            nq=4, bins=64, qdim=16, max_period=10000.0)
FULL = dict(dimension=512, nfilters=64, ratios=[8, 6, 5, 4], ksize=7, res_ksize=3, last_ksize=3,
            dilation_base=2, compress=2, d_model=512, heads=8, layers=8, context=250, ff=2048,
            nq=32, bins=2048, qdim=256, max_period=10000.0)


def save_safetensors(path, tensors, dtype):
    code = {np.float32: "F32", np.float16: "F16", np.int32: "I32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        a = a.astype(dtype) if a.dtype.kind == "f" else a
        raw = a.tobytes()
        header[name] = {"dtype": code[a.dtype.type], "shape": list(a.shape),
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


# ---- weights in the training naming --------------------------------------------------------

def checkpoint_shapes(c):
    """(name, shape, fan_in) of every tensor, torch layouts: conv [out, in, k],
    transposed conv [in, out, k], linear [out, in]."""
    s = []
    nf, dim = c["nfilters"], c["dimension"]

    def conv(name, cout, cin, k, bias=True):
        s.append((name + ".weight", (cout, cin, k), cin * k))
        if bias:
            s.append((name + ".bias", (cout,), 0))

    def resblock(prefix, d):
        h = d // c["compress"]
        conv(prefix + ".block.1.conv.conv", h, d, c["res_ksize"])
        conv(prefix + ".block.3.conv.conv", d, h, 1)

    conv("encoder.model.0.conv.conv", nf, 1, c["ksize"])
    mult = 1
    for i, r in enumerate(reversed(c["ratios"])):
        d = mult * nf
        resblock("encoder.model.%d" % (1 + 3 * i), d)
        conv("encoder.model.%d.conv.conv" % (3 + 3 * i), 2 * d, d, 2 * r)
        mult *= 2
    conv("encoder.model.14.conv.conv", dim, mult * nf, c["last_ksize"])

    conv("decoder.model.0.conv.conv", mult * nf, dim, c["ksize"])
    for i, r in enumerate(c["ratios"]):
        d = mult * nf
        s.append(("decoder.model.%d.convtr.convtr.weight" % (2 + 3 * i), (d, d // 2, 2 * r), d))
        s.append(("decoder.model.%d.convtr.convtr.bias" % (2 + 3 * i), (d // 2,), 0))
        resblock("decoder.model.%d" % (3 + 3 * i), d // 2)
        mult //= 2
    conv("decoder.model.14.conv.conv", 1, nf, c["last_ksize"])

    D, ff = c["d_model"], c["ff"]
    for side in ("encoder_transformer", "decoder_transformer"):
        for i in range(c["layers"]):
            p = "%s.transformer.layers.%d." % (side, i)
            s.append((p + "self_attn.in_proj_weight", (3 * D, D), D))
            s.append((p + "self_attn.out_proj.weight", (D, D), D))
            for n in ("norm1", "norm2"):
                s.append((p + n + ".weight", (D,), -1))
                s.append((p + n + ".bias", (D,), 0))
            s.append((p + "linear1.weight", (ff, D), D))
            s.append((p + "linear2.weight", (D, ff), ff))
            s.append((p + "layer_scale_1.scale", (D,), -2))
            s.append((p + "layer_scale_2.scale", (D,), -2))
    s.append(("downsample.conv.conv.conv.weight", (dim, dim, 4), dim * 4))
    s.append(("upsample.convtr.convtr.convtr.weight", (dim, 1, 4), 2))
    for half, n in (("rvq_first", 1), ("rvq_rest", c["nq"] - 1)):
        s.append(("quantizer.%s.input_proj.weight" % half, (c["qdim"], dim, 1), dim))
        s.append(("quantizer.%s.output_proj.weight" % half, (dim, c["qdim"], 1), c["qdim"]))
        for i in range(n):
            p = "quantizer.%s.vq.layers.%d._codebook." % (half, i)
            s.append((p + "embedding_sum", (c["bins"], c["qdim"]), -3))
            s.append((p + "cluster_usage", (c["bins"],), -4))
            s.append((p + "initialized", (1,), -5))
    return s


def random_weights(c, rng):
    w = {}
    for name, shape, fan in checkpoint_shapes(c):
        if fan > 0:
            a = rng.standard_normal(shape, dtype=np.float32) / np.float32(math.sqrt(fan))
        elif fan == 0:
            a = 0.1 * rng.standard_normal(shape, dtype=np.float32)
        elif fan == -1:
            a = 1.0 + 0.2 * rng.standard_normal(shape, dtype=np.float32)
        elif fan == -2:
            a = rng.uniform(0.2, 1.0, shape).astype(np.float32)
        elif fan == -3:
            a = rng.standard_normal(shape, dtype=np.float32)
        elif fan == -4:
            # Powers of two keep sum / usage exact in float16; one unused entry (usage 0 and a
            # zero sum) must fall back to the epsilon instead of dividing by zero.
            a = (2.0 ** rng.integers(-1, 3, shape)).astype(np.float32)
            a[3] = 0.0
        else:
            a = np.ones(shape, np.float32)
        w[name] = a.astype(np.float16).astype(np.float32)
    return w


# ---- the codec's equations -----------------------------------------------------------------

def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def conv_stream(x, w, b, stride=1, dilation=1, causal=True, mode="constant"):
    k = (w.shape[-1] - 1) * dilation + 1
    pad = k - stride
    length = x.shape[-1]
    frames = math.ceil(max(0, length + pad - k) / stride + 1)
    extra = max(0, (frames - 1) * stride + k - pad - length)
    if causal:
        left, right = pad, extra
    else:
        right = pad // 2
        left = pad - right
        right += extra
    x = F.pad(x, (left, right), mode="constant" if mode == "constant" else "replicate")
    return F.conv1d(x, w, b, stride=stride, dilation=dilation)


def convtr_stream(x, w, b, stride, causal=True, groups=1):
    y = F.conv_transpose1d(x, w, b, stride=stride, groups=groups)
    k = w.shape[-1]
    pad = max(0, k - stride)
    n = y.shape[-1]
    if causal:
        return y[..., : n - pad]
    right = pad // 2
    left = pad - right
    return y[..., left: n - right]


def resblock(W, prefix, x, c, dilation):
    y = conv_stream(F.elu(x), W[prefix + ".block.1.conv.conv.weight"],
                    W[prefix + ".block.1.conv.conv.bias"], dilation=dilation)
    y = conv_stream(F.elu(y), W[prefix + ".block.3.conv.conv.weight"],
                    W[prefix + ".block.3.conv.conv.bias"])
    return y + x


def seanet_encode(W, x, c):
    cw = lambda n: (W[n + ".conv.conv.weight"], W[n + ".conv.conv.bias"])
    x = conv_stream(x, *cw("encoder.model.0"))
    for i, r in enumerate(reversed(c["ratios"])):
        x = resblock(W, "encoder.model.%d" % (1 + 3 * i), x, c, 1)
        x = conv_stream(F.elu(x), *cw("encoder.model.%d" % (3 + 3 * i)), stride=r)
    return conv_stream(F.elu(x), *cw("encoder.model.14"))


def seanet_decode(W, x, c):
    cw = lambda n: (W[n + ".conv.conv.weight"], W[n + ".conv.conv.bias"])
    x = conv_stream(x, *cw("decoder.model.0"))
    for i, r in enumerate(c["ratios"]):
        p = "decoder.model.%d.convtr.convtr" % (2 + 3 * i)
        x = convtr_stream(F.elu(x), W[p + ".weight"], W[p + ".bias"], r)
        x = resblock(W, "decoder.model.%d" % (3 + 3 * i), x, c, 1)
    return conv_stream(F.elu(x), *cw("decoder.model.14"))


def rope_pairs(x, base):
    # Element pairs (2i, 2i+1) turn by position · base^(-2i/d).
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64)
    freq = base ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = pos[:, None] * freq[None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = x0 * ang.cos() - x1 * ang.sin()
    out[..., 1::2] = x0 * ang.sin() + x1 * ang.cos()
    return out


def transformer(W, prefix, x, c):
    """x [B, C, T] channels-first, one call on empty caches."""
    D, H = c["d_model"], c["heads"]
    hd = D // H
    x = x.transpose(1, 2)
    B, L, _ = x.shape
    t = torch.arange(L)
    allowed = (t[None, :] <= t[:, None]) & (t[:, None] - t[None, :] < c["context"])
    for i in range(c["layers"]):
        p = "%s.transformer.layers.%d." % (prefix, i)
        h = F.layer_norm(x, (D,), W[p + "norm1.weight"], W[p + "norm1.bias"], 1e-5)
        qkv = (h @ W[p + "self_attn.in_proj_weight"].T).reshape(B, L, 3, H, hd)
        q, k, v = (qkv[:, :, j].transpose(1, 2) for j in range(3))
        q, k = rope_pairs(q, c["max_period"]), rope_pairs(k, c["max_period"])
        s = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        s = s.masked_fill(~allowed, float("-inf"))
        o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, L, D)
        x = x + (o @ W[p + "self_attn.out_proj.weight"].T) * W[p + "layer_scale_1.scale"]
        h = F.layer_norm(x, (D,), W[p + "norm2.weight"], W[p + "norm2.bias"], 1e-5)
        f = F.gelu(h @ W[p + "linear1.weight"].T) @ W[p + "linear2.weight"].T
        x = x + f * W[p + "layer_scale_2.scale"]
    return x.transpose(1, 2)


def codebook(Wn, prefix):
    usage = np.maximum(Wn[prefix + "cluster_usage"].astype(np.float64), 1e-5)
    e = Wn[prefix + "embedding_sum"].astype(np.float64) / usage[:, None]
    return e, (e * e).sum(-1) / 2


def rvq_encode(Wn, half, x, n, margins):
    """x [B, C, T] numpy -> codes [B, n, T]."""
    win = Wn["quantizer.%s.input_proj.weight" % half][:, :, 0].astype(np.float64)
    r = np.einsum("oc,bct->bto", win, x)
    codes = []
    for i in range(n):
        e, c2 = codebook(Wn, "quantizer.%s.vq.layers.%d._codebook." % (half, i))
        d = c2[None, None, :] - r @ e.T
        idx = d.argmin(-1)
        srt = np.sort(d, -1)
        margins.append((srt[..., 1] - srt[..., 0]).min())
        r = r - e[idx]
        codes.append(idx)
    return np.stack(codes, 1)


def rvq_decode(Wn, half, codes):
    q = 0
    for i in range(codes.shape[1]):
        e, _ = codebook(Wn, "quantizer.%s.vq.layers.%d._codebook." % (half, i))
        q = q + e[codes[:, i]]
    wout = Wn["quantizer.%s.output_proj.weight" % half][:, :, 0].astype(np.float64)
    return np.einsum("oc,btc->bot", wout, q)


def tiny(outdir):
    c = TINY
    rng = np.random.default_rng(20240712)
    Wn = random_weights(c, rng)
    W = {k: T(v) for k, v in Wn.items()}
    n = 19200  # ten code frames, twenty latent frames: above the transformer's context
    for attempt in range(50):
        t = np.arange(n) / 24000.0
        wave = (0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * rng.standard_normal(n)).astype(np.float32)
        x = T(wave).reshape(1, 1, n)
        with torch.no_grad():
            lat = seanet_encode(W, x, c)
            enc_tr = transformer(W, "encoder_transformer", lat, c)
            down = conv_stream(enc_tr, W["downsample.conv.conv.conv.weight"], None, stride=2,
                               mode="edge")
        margins = []
        dn = down.numpy()
        codes = np.concatenate([rvq_encode(Wn, "rvq_first", dn, 1, margins),
                                rvq_encode(Wn, "rvq_rest", dn, c["nq"] - 1, margins)], 1)
        if min(margins) > 1e-3:
            break
    else:
        raise SystemExit("no signal with well-separated codes")
    q = rvq_decode(Wn, "rvq_first", codes[:, :1]) + rvq_decode(Wn, "rvq_rest", codes[:, 1:])
    with torch.no_grad():
        up = convtr_stream(T(q), W["upsample.convtr.convtr.convtr.weight"], None, 2,
                           groups=c["dimension"])
        dec_tr = transformer(W, "decoder_transformer", up, c)
        out = seanet_decode(W, dec_tr, c)
        short_in = T(rng.standard_normal((1, c["d_model"], 8)).astype(np.float32))
        short_out = transformer(W, "encoder_transformer", short_in, c)
    f32 = lambda a: np.asarray(a, dtype=np.float32)
    expected = {
        "waveform": wave.reshape(1, 1, n), "latent": f32(lat), "encoder_transformer": f32(enc_tr),
        "downsampled": f32(down), "codes": codes.astype(np.int32), "quantized": f32(q),
        "upsampled": f32(up), "decoder_transformer": f32(dec_tr), "decoded": f32(out),
        "short_input": f32(short_in), "short_output": f32(short_out),
    }
    save_safetensors(outdir + "/expected.safetensors", expected, np.float32)
    save_safetensors(outdir + "/mimi_f32.safetensors", Wn, np.float32)
    save_safetensors(outdir + "/mimi_f16.safetensors", Wn, np.float16)


def full(outdir):
    rng = np.random.default_rng(7)
    w = {}
    for name, shape, fan in checkpoint_shapes(FULL):
        a = rng.standard_normal(shape, dtype=np.float32)
        a *= 1.0 / math.sqrt(fan) if fan > 0 else 0.1
        if name.endswith("cluster_usage"):
            a = np.ones(shape, np.float32)
        w[name] = a
    save_safetensors(outdir + "/model.safetensors", w, np.float16)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] in ("tiny", "full"):
    {"tiny": tiny, "full": full}[sys.argv[1]](sys.argv[2])
