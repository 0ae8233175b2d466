# Reference Kokoro and Kitten voices in plain torch (float64) and numpy, written from the voices'
# equations: the shared-layer ALBERT encoder, torch's bidirectional LSTM on the checkpoint's own
# weights, explicit weight normalisation with its 1e-7, conv1d/conv_transpose1d with the layers'
# paddings, the harmonic source with the random draws written out, and numpy transforms with the
# overlap-add. It writes small model folders in the real layouts and the expected outputs.
#
#   kokoro_reference.py OUTDIR
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)
torch.set_default_dtype(torch.float64)

PI = float(np.float32(3.1415925))
TWO_PI = float(np.float32(6.283185))

VOCAB_SYMBOLS = list("$;:,.!? abdehiklmnorstuwzɑəɛɪʊˈˌː")
N_TOKEN = len(VOCAB_SYMBOLS) + 2
PLBERT_A = dict(num_hidden_layers=4, num_attention_heads=4, hidden_size=32, intermediate_size=48,
                max_position_embeddings=40, embedding_size=16, inner_group_num=2, num_hidden_groups=2,
                dropout=0.1)
PLBERT_B = dict(num_hidden_layers=4, num_attention_heads=4, hidden_size=32, intermediate_size=48,
                max_position_embeddings=40, embedding_size=16)
ISTFT = dict(resblock_kernel_sizes=[3, 5], upsample_rates=[2, 3], upsample_initial_channel=32,
             resblock_dilation_sizes=[[1, 3, 5], [1, 3, 5]], upsample_kernel_sizes=[4, 5],
             gen_istft_n_fft=8, gen_istft_hop_size=2)
HIDDEN, STYLE = 32, 128
PHONEMES = "həlˈoʊ wˈɜːld"  # ɜ is not in the vocabulary: dropped
VOICE_ROWS = 12


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        if a.dtype.kind == "f":
            raw, code = a.astype(np.float32).tobytes(), "F32"
        elif a.dtype == np.uint32:
            raw, code = a.tobytes(), "U32"
        else:
            raw, code = a.astype(np.int32).tobytes(), "I32"
        header[name] = {"dtype": code, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def f32(t):
    return np.asarray(t.detach().numpy() if torch.is_tensor(t) else t, dtype=np.float32)


# ---- weights in the training framework's layout ----------------------------------------------

class Weights:
    def __init__(self, rng):
        self.rng, self.w = rng, {}

    def put(self, name, shape, scale=0.2, offset=0.0):
        a = (self.rng.standard_normal(shape) * scale + offset).astype(np.float32)
        self.w[name] = a
        return a

    def T(self, name):
        return torch.tensor(self.w[name].astype(np.float64))

    def linear(self, p, i, o, scale=None):
        self.put(p + ".weight", (o, i), scale or 1.0 / math.sqrt(i))
        self.put(p + ".bias", (o,), 0.1)

    def layer_norm(self, p, d, gamma="weight", beta="bias"):
        self.put(p + "." + gamma, (d,), 0.1, 1.0)
        self.put(p + "." + beta, (d,), 0.1)

    def wn_conv(self, p, o, i, k, bias=True, scale=None):
        self.put(p + ".weight_g", (o, 1, 1), 0.1, 1.0)
        self.put(p + ".weight_v", (o, i, k), 1.0)
        if bias:
            self.put(p + ".bias", (o,), 0.1)

    def wn_convT(self, p, i, o_per_group, k):
        self.put(p + ".weight_g", (i, 1, 1), 0.1, 1.0)
        self.put(p + ".weight_v", (i, o_per_group, k), 1.0)
        self.put(p + ".bias", (o_per_group if o_per_group > 1 else i,), 0.1)

    def lstm(self, p, i, h):
        k = 1.0 / math.sqrt(h)
        for suffix in ["", "_reverse"]:
            self.w[p + ".weight_ih_l0" + suffix] = self.rng.uniform(-k, k, (4 * h, i)).astype(np.float32)
            self.w[p + ".weight_hh_l0" + suffix] = self.rng.uniform(-k, k, (4 * h, h)).astype(np.float32)
            self.w[p + ".bias_ih_l0" + suffix] = self.rng.uniform(-k, k, (4 * h,)).astype(np.float32)
            self.w[p + ".bias_hh_l0" + suffix] = self.rng.uniform(-k, k, (4 * h,)).astype(np.float32)


def make_weights(rng, plbert, hidden, style, n_layer, max_dur, asr, kernel, istft=ISTFT, widths=None):
    W = Weights(rng)
    E, H, I = plbert["embedding_size"], plbert["hidden_size"], plbert["intermediate_size"]
    b = "bert."
    W.put(b + "embeddings.word_embeddings.weight", (N_TOKEN, E), 0.5)
    W.put(b + "embeddings.position_embeddings.weight", (plbert["max_position_embeddings"], E), 0.5)
    W.put(b + "embeddings.token_type_embeddings.weight", (2, E), 0.5)
    W.layer_norm(b + "embeddings.LayerNorm", E)
    W.w[b + "embeddings.position_ids"] = np.arange(plbert["max_position_embeddings"], dtype=np.int32)[None]
    W.linear(b + "encoder.embedding_hidden_mapping_in", E, H)
    for g in range(plbert.get("num_hidden_groups", 1)):
        for l in range(plbert.get("inner_group_num", 1)):
            p = b + "encoder.albert_layer_groups.%d.albert_layers.%d." % (g, l)
            for n in ["query", "key", "value", "dense"]:
                W.linear(p + "attention." + n, H, H)
            W.layer_norm(p + "attention.LayerNorm", H)
            W.layer_norm(p + "full_layer_layer_norm", H)
            W.linear(p + "ffn", H, I)
            W.linear(p + "ffn_output", I, H)
    W.linear(b + "pooler", H, H)
    W.linear("bert_encoder", H, hidden)
    for l in range(n_layer):
        W.lstm("predictor.text_encoder.lstms.%d" % (2 * l), hidden + style, hidden // 2)
        W.linear("predictor.text_encoder.lstms.%d.fc" % (2 * l + 1), style, 2 * hidden, 0.05)
    W.lstm("predictor.lstm", hidden + style, hidden // 2)
    W.linear("predictor.duration_proj.linear_layer", hidden, max_dur, 1.0)
    # About three frames a token, so the fixtures stay short.
    W.w["predictor.duration_proj.linear_layer.bias"] += np.float32(math.log(3.0 / (max_dur - 3.0)))
    W.lstm("predictor.shared", hidden + style, hidden // 2)
    for branch in ["F0", "N"]:
        res_block(W, "predictor.%s.0" % branch, hidden, hidden, style, False)
        res_block(W, "predictor.%s.1" % branch, hidden, hidden // 2, style, True)
        res_block(W, "predictor.%s.2" % branch, hidden // 2, hidden // 2, style, False)
        W.put("predictor.%s_proj.weight" % branch, (1, hidden // 2, 1), 0.3)
        W.put("predictor.%s_proj.bias" % branch, (1,), 1.0, 120.0 if branch == "F0" else 0.0)
    W.put("text_encoder.embedding.weight", (N_TOKEN, hidden), 0.5)
    for i in range(n_layer):
        W.wn_conv("text_encoder.cnn.%d.0" % i, hidden, hidden, kernel)
        W.layer_norm("text_encoder.cnn.%d.1" % i, hidden, "gamma", "beta")
    W.lstm("text_encoder.lstm", hidden, hidden // 2)
    width, last = widths or (istft["upsample_initial_channel"] * 2, istft["upsample_initial_channel"])
    decoder_weights(W, hidden, style, asr, width, last, istft)
    return W


def res_block(W, p, din, dout, style, upsample):
    W.wn_conv(p + ".conv1", dout, din, 3)
    W.wn_conv(p + ".conv2", dout, dout, 3)
    W.linear(p + ".norm1.fc", style, 2 * din, 0.05)
    W.linear(p + ".norm2.fc", style, 2 * dout, 0.05)
    if din != dout:
        W.wn_conv(p + ".conv1x1", dout, din, 1, bias=False)
    if upsample:
        W.wn_convT(p + ".pool", din, 1, 3)


def snake_block(W, p, c, k, style):
    for j in range(3):
        W.wn_conv(p + ".convs1.%d" % j, c, c, k)
        W.wn_conv(p + ".convs2.%d" % j, c, c, k)
        W.linear(p + ".adain1.%d.fc" % j, style, 2 * c, 0.05)
        W.linear(p + ".adain2.%d.fc" % j, style, 2 * c, 0.05)
        W.put(p + ".alpha1.%d" % j, (1, c, 1), 0.1, 1.0)
        W.put(p + ".alpha2.%d" % j, (1, c, 1), 0.1, 1.0)


def decoder_weights(W, hidden, style, asr, width, last, ISTFT=ISTFT):
    d = "decoder."
    res_block(W, d + "encode", hidden + 2, width, style, False)
    for i in range(3):
        res_block(W, d + "decode.%d" % i, width + asr + 2, width, style, False)
    res_block(W, d + "decode.3", width + asr + 2, last, style, True)
    W.wn_conv(d + "F0_conv", 1, 1, 3)
    W.wn_conv(d + "N_conv", 1, 1, 3)
    W.wn_conv(d + "asr_res.0", asr, hidden, 1)
    g = d + "generator."
    c0, rates, kernels = ISTFT["upsample_initial_channel"], ISTFT["upsample_rates"], ISTFT["upsample_kernel_sizes"]
    n = ISTFT["gen_istft_n_fft"]
    W.linear(g + "m_source.l_linear", 9, 1, 0.5)
    W.w[g + "m_source.l_linear.bias"] = np.array([0.5], np.float32)
    for i, (u, k) in enumerate(zip(rates, kernels)):
        ci, cn = c0 >> i, c0 >> (i + 1)
        W.put(g + "ups.%d.weight_g" % i, (ci, 1, 1), 0.1, 1.0)
        W.put(g + "ups.%d.weight_v" % i, (ci, cn, k), 1.0)
        W.put(g + "ups.%d.bias" % i, (cn,), 0.1)
        if i + 1 < len(rates):
            s = int(np.prod(rates[i + 1:]))
            W.put(g + "noise_convs.%d.weight" % i, (cn, n + 2, 2 * s), 0.1)
        else:
            W.put(g + "noise_convs.%d.weight" % i, (cn, n + 2, 1), 0.1)
        W.put(g + "noise_convs.%d.bias" % i, (cn,), 0.1)
        snake_block(W, g + "noise_res.%d" % i, cn, 7 if i + 1 < len(rates) else 11, style)
        for j, rk in enumerate(ISTFT["resblock_kernel_sizes"]):
            snake_block(W, g + "resblocks.%d" % (i * len(ISTFT["resblock_kernel_sizes"]) + j), cn, rk, style)
    W.wn_conv(g + "conv_post", n + 2, c0 >> len(rates), 7)
    # Small log-magnitudes, so the waveform stays near unit scale.
    W.w[g + "conv_post.weight_g"] *= np.float32(0.02)


# ---- the equations ---------------------------------------------------------------------------

def wn(W, p):
    v, g = W.T(p + ".weight_v"), W.T(p + ".weight_g")
    n = v.pow(2).sum(dim=(1, 2), keepdim=True).sqrt()
    return v / (n + 1e-7) * g


def opt(W, name):
    return W.T(name) if name in W.w else None


def conv(W, p, x, stride=1, padding=0, dilation=1):
    return F.conv1d(x, wn(W, p), opt(W, p + ".bias"), stride, padding, dilation)


def linear(W, p, x):
    return x @ W.T(p + ".weight").T + W.T(p + ".bias")


def layer_norm(W, p, x, eps, gamma="weight", beta="bias"):
    return F.layer_norm(x, (x.shape[-1],), W.T(p + "." + gamma), W.T(p + "." + beta), eps)


def albert(W, cfg, ids, mask=None):
    b = "bert."
    L = ids.shape[1]
    e = (W.T(b + "embeddings.word_embeddings.weight")[ids] + W.T(b + "embeddings.position_embeddings.weight")[:L][None]
         + W.T(b + "embeddings.token_type_embeddings.weight")[0])
    e = layer_norm(W, b + "embeddings.LayerNorm", e, float(np.float32(1e-12)))
    h = linear(W, b + "encoder.embedding_hidden_mapping_in", e)
    heads, H = cfg["num_attention_heads"], cfg["hidden_size"]
    D = H // heads
    add = None if mask is None else (1.0 - mask.double())[:, None, None, :] * -10000.0
    groups, inner = cfg.get("num_hidden_groups", 1), cfg.get("inner_group_num", 1)
    per_group = cfg["num_hidden_layers"] // groups
    for i in range(cfg["num_hidden_layers"]):
        for l in range(inner):
            p = b + "encoder.albert_layer_groups.%d.albert_layers.%d." % (i // per_group, l)
            split = lambda t: t.reshape(t.shape[0], t.shape[1], heads, D).permute(0, 2, 1, 3)
            q, k, v = (split(linear(W, p + "attention." + n, h)) for n in ["query", "key", "value"])
            scores = q @ k.transpose(-1, -2) / math.sqrt(D)
            if add is not None:
                scores = scores + add
            ctx = (scores.softmax(-1) @ v).permute(0, 2, 1, 3).reshape(h.shape)
            a = layer_norm(W, p + "attention.LayerNorm", linear(W, p + "attention.dense", ctx) + h, 1e-12)
            y = linear(W, p + "ffn", a)
            y = 0.5 * y * (1 + torch.tanh(math.sqrt(2 / math.pi) * (y + 0.044715 * y ** 3)))
            f = linear(W, p + "ffn_output", y)
            h = layer_norm(W, p + "full_layer_layer_norm", f + a, 1e-12)
    pooled = torch.tanh(linear(W, b + "pooler", h[:, 0]))
    return h, pooled


def bilstm(W, p, x):
    i, h = x.shape[-1], W.w[p + ".weight_hh_l0"].shape[1]
    m = torch.nn.LSTM(i, h, batch_first=True, bidirectional=True).double()
    with torch.no_grad():
        for n in ["weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"]:
            getattr(m, n).copy_(W.T(p + "." + n))
            getattr(m, n + "_reverse").copy_(W.T(p + "." + n + "_reverse"))
    return m(x)[0].detach()


def inorm(x, eps=1e-5):
    return (x - x.mean(-1, keepdim=True)) / (x.var(-1, unbiased=False, keepdim=True) + eps).sqrt()


def adain(W, p, x, s):
    h = linear(W, p + ".fc", s)
    c = x.shape[1]
    return (1 + h[:, :c, None]) * inorm(x) + h[:, c:, None]


def ada_layer_norm(W, p, x, s):
    h = linear(W, p + ".fc", s)
    c = x.shape[-1]
    xn = (x - x.mean(-1, keepdim=True)) / (x.var(-1, unbiased=False, keepdim=True) + 1e-5).sqrt()
    return (1 + h[:, :c]) * xn + h[:, c:]


def res_block_fwd(W, p, x, s, upsample):
    y = F.leaky_relu(adain(W, p + ".norm1", x, s), 0.2)
    if upsample:
        c = x.shape[1]
        y = F.conv_transpose1d(y, wn(W, p + ".pool"), W.T(p + ".pool.bias"), 2, 1, groups=c)
        y = F.pad(y, (0, 1))
    y = conv(W, p + ".conv1", y, padding=1)
    y = F.leaky_relu(adain(W, p + ".norm2", y, s), 0.2)
    y = conv(W, p + ".conv2", y, padding=1)
    sc = x.repeat_interleave(2, dim=2) if upsample else x
    if p + ".conv1x1.weight_v" in W.w:
        sc = conv(W, p + ".conv1x1", sc)
    return (y + sc) / float(np.float32(1.4142135))


def snake_fwd(W, p, x, s, k, dilations=(1, 3, 5)):
    for j in range(3):
        a1, a2 = W.T(p + ".alpha1.%d" % j), W.T(p + ".alpha2.%d" % j)
        xt = adain(W, p + ".adain1.%d" % j, x, s)
        xt = xt + (1 / a1) * torch.sin(a1 * xt) ** 2
        d = dilations[j]
        xt = conv(W, p + ".convs1.%d" % j, xt, padding=(k * d - d) // 2, dilation=d)
        xt = adain(W, p + ".adain2.%d" % j, xt, s)
        xt = xt + (1 / a2) * torch.sin(a2 * xt) ** 2
        xt = conv(W, p + ".convs2.%d" % j, xt, padding=(k - 1) // 2)
        x = xt + x
    return x


def text_encoder(W, ids, n_layer, kernel):
    x = W.T("text_encoder.embedding.weight")[ids].transpose(1, 2)
    for i in range(n_layer):
        x = conv(W, "text_encoder.cnn.%d.0" % i, x, padding=(kernel - 1) // 2)
        x = layer_norm(W, "text_encoder.cnn.%d.1" % i, x.transpose(1, 2), 1e-5, "gamma", "beta").transpose(1, 2)
        x = F.leaky_relu(x, 0.2)
    return bilstm(W, "text_encoder.lstm", x.transpose(1, 2)).transpose(1, 2)


def duration_encoder(W, d_en, s, n_layer):
    T = d_en.shape[2]
    st = s[:, :, None].expand(-1, -1, T)
    x = torch.cat([d_en, st], 1)
    for l in range(n_layer):
        y = bilstm(W, "predictor.text_encoder.lstms.%d" % (2 * l), x.transpose(1, 2))
        y = ada_layer_norm(W, "predictor.text_encoder.lstms.%d" % (2 * l + 1), y, s).transpose(1, 2)
        x = torch.cat([y, st], 1)
    return x.transpose(1, 2)


def f0n(W, en, s):
    h = bilstm(W, "predictor.shared", en.transpose(1, 2)).transpose(1, 2)
    out = []
    for branch in ["F0", "N"]:
        f = h
        for i in range(3):
            f = res_block_fwd(W, "predictor.%s.%d" % (branch, i), f, s, i == 1)
        f = F.conv1d(f, W.T("predictor.%s_proj.weight" % branch), W.T("predictor.%s_proj.bias" % branch))
        out.append(f[:, 0])
    return out


def interpolate1d(x, size):
    n = x.shape[2]
    if size == n:
        return x
    scale = float(np.float32(n / size))
    p = np.clip(0.5 * scale + scale * np.arange(size) - 0.5, 0, n - 1)
    i0 = np.floor(p).astype(np.int64)
    i1 = np.minimum(i0 + 1, n - 1)
    a = torch.tensor(p - i0)
    return x[:, :, i0] * (1 - a) + x[:, :, i1] * a


def source(W, f0, scale, r, noise, g="decoder.generator."):
    f = f0[:, :, None].repeat_interleave(scale, dim=1)  # [1, L, 1]
    H = 9
    fn = f * torch.arange(1, H + 1, dtype=torch.float64)
    rad = torch.remainder(fn / 24000.0, 1.0)
    r = r.clone()
    r[:, 0] = 0
    rad[:, 0, :] = rad[:, 0, :] + r
    L = f.shape[1]
    Td = max(1, math.ceil(L / scale))
    rad_down = interpolate1d(rad.transpose(1, 2), Td).transpose(1, 2)
    phase = torch.cumsum(rad_down, 1) * TWO_PI
    up = interpolate1d(phase.transpose(1, 2) * scale, L).transpose(1, 2)
    sines = torch.sin(up) * 0.1
    uv = (f > 10.0).double()
    amp = uv * 0.003 + (1 - uv) * 0.1 / 3
    waves = sines * uv + amp * noise
    merged = torch.tanh(linear(W, g + "m_source.l_linear", waves))
    return merged[:, :, 0]


def hann_sym(m):
    if m == 1:
        return np.ones(1)
    k = np.arange(1 - m, m, 2, dtype=np.float64)
    return 0.5 + 0.5 * np.cos(k * PI / (m - 1))


def kokoro_stft(x, n, h):
    w = hann_sym(n + 1)[:n]
    p = n // 2
    xp = np.concatenate([x[1:p + 1][::-1], x, x[-p - 1:-1][::-1]])
    F_ = 1 + (len(xp) - n) // h
    frames = np.stack([xp[i * h:i * h + n] for i in range(F_)])
    S = np.fft.rfft(frames * w, axis=-1).T
    return np.abs(S), np.arctan2(S.imag, S.real)


def unwrap(p):
    d = p[:, 1:] - p[:, :-1]
    m = np.mod(np.mod(d + PI, TWO_PI) + TWO_PI, TWO_PI) - PI
    m = np.where((m == -PI) & (d > 0), PI, m)
    c = m - d
    c = np.where(np.abs(d) < PI, 0, c)
    return np.concatenate([p[:, :1], p[:, 1:] + np.cumsum(c, axis=1)], axis=1)


def kokoro_istft(mag, ph, n, h):
    S = mag * np.exp(1j * unwrap(ph))
    w = hann_sym(n + 1)[:n]
    frames = np.fft.irfft(S.T, axis=1) * w
    F_ = frames.shape[0]
    N = n + (F_ - 1) * h
    y, e = np.zeros(N), np.zeros(N)
    for j in range(F_):
        y[j * h:j * h + n] += frames[j]
        e[j * h:j * h + n] += w ** 2
    return y[n // 2:N - n // 2] / e[n // 2:N - n // 2]


def kitten_stft(x, n):
    w = hann_sym(n)
    p = n // 2
    xp = np.concatenate([x[1:p + 1][::-1], x, x[-p - 1:-1][::-1]])
    F_ = 1 + (len(xp) - n) // 5
    frames = np.stack([xp[i * 5:i * 5 + n] for i in range(F_)])
    S = np.fft.rfft(frames * w, axis=-1).T
    return np.abs(S), np.arctan2(S.imag, S.real)


def kitten_istft(mag, ph, n):
    S = mag * np.cos(ph) + 1j * mag * np.sin(ph)
    w = hann_sym(n + 1)[:n]
    frames = np.fft.irfft(S, axis=0).T * w
    F_ = frames.shape[0]
    N = (F_ - 1) * 5 + n
    y, e = np.zeros(N), np.zeros(N)
    for j in range(F_):
        for k in range(n):
            if 5 * j + k < N:
                y[5 * j + k] += frames[j, k]
                e[5 * j + k] += w[k] ** 2
    y = np.where(e > 1e-10, y / np.where(e > 1e-10, e, 1), y)
    t = n // 2
    return y[t:N - t] if t < N - t else y


def generator(W, x, s, f0, r, noise, out, istft=ISTFT, kitten=False):
    g = "decoder.generator."
    rates, kernels = istft["upsample_rates"], istft["upsample_kernel_sizes"]
    n, h = istft["gen_istft_n_fft"], istft["gen_istft_hop_size"]
    K = len(ISTFT["resblock_kernel_sizes"])
    U = int(np.prod(rates))
    src = source(W, f0, U * h, r, noise)
    out["source"] = f32(src)
    mag, ph = kitten_stft(src[0].numpy(), n) if kitten else kokoro_stft(src[0].numpy(), n, h)
    har = torch.tensor(np.concatenate([mag, ph], 0))[None]
    out["har"] = f32(har)
    for i, (u, k) in enumerate(zip(rates, kernels)):
        y = F.leaky_relu(x, 0.1)
        if i + 1 < len(rates):
            st = int(np.prod(rates[i + 1:]))
            sn = F.conv1d(har, W.T(g + "noise_convs.%d.weight" % i), W.T(g + "noise_convs.%d.bias" % i), st, (st + 1) // 2)
            sn = snake_fwd(W, g + "noise_res.%d" % i, sn, s, 7)
        else:
            sn = F.conv1d(har, W.T(g + "noise_convs.%d.weight" % i), W.T(g + "noise_convs.%d.bias" % i))
            sn = snake_fwd(W, g + "noise_res.%d" % i, sn, s, 11)
        y = F.conv_transpose1d(y, wn(W, g + "ups.%d" % i), W.T(g + "ups.%d.bias" % i), u, (k - u) // 2)
        if i == len(rates) - 1:
            y = F.pad(y, (1, 0))
        y = y + sn
        acc = 0
        for j, rk in enumerate(ISTFT["resblock_kernel_sizes"]):
            acc = acc + snake_fwd(W, g + "resblocks.%d" % (i * K + j), y, s, rk, ISTFT["resblock_dilation_sizes"][j])
        x = acc / K
    x = conv(W, g + "conv_post", F.leaky_relu(x, 0.01), padding=3)
    mag = torch.exp(x[:, :n // 2 + 1])
    ph = torch.sin(x[:, n // 2 + 1:])
    out["spec_mag"], out["spec_phase"] = f32(mag), f32(ph)
    if kitten:
        return kitten_istft(mag[0].numpy(), ph[0].numpy(), n)
    return kokoro_istft(mag[0].numpy(), ph[0].numpy(), n, h)


def decoder(W, asr, f0c, nc, s, r, noise, out, istft=ISTFT, kitten=False):
    d = "decoder."
    F0 = conv(W, d + "F0_conv", f0c[:, None], stride=2, padding=1)
    N = conv(W, d + "N_conv", nc[:, None], stride=2, padding=1)
    x = res_block_fwd(W, d + "encode", torch.cat([asr, F0, N], 1), s, False)
    rr = conv(W, d + "asr_res.0", asr)
    for i in range(4):
        x = torch.cat([x, rr, F0, N], 1)
        x = res_block_fwd(W, d + "decode.%d" % i, x, s, i == 3)
    out["decoder_features"] = f32(x)
    return generator(W, x, s, f0c, r, noise, out, istft, kitten)


def forward(W, cfg, ids, voice_row, speed, rng, out, kitten=False):
    istft = cfg["istftnet"]
    plbert, n_layer = cfg["plbert"], cfg.get("n_layer", 3)
    kernel = cfg.get("text_encoder_kernel_size", 5)
    T = ids.shape[1]
    h, _ = albert(W, plbert, ids, torch.ones(1, T))
    out["bert"] = f32(h)
    d_en = linear(W, "bert_encoder", h).transpose(1, 2)
    out["bert_encoder"] = f32(d_en)
    s_p, s_d = voice_row[:, 128:], voice_row[:, :128]
    d = duration_encoder(W, d_en, s_p, n_layer)
    out["duration_encoder"] = f32(d)
    x = bilstm(W, "predictor.lstm", d)
    logits = linear(W, "predictor.duration_proj.linear_layer", x)
    total = torch.sigmoid(logits).sum(-1) / speed
    if kitten:
        dur = torch.clip(torch.round(total), min=1).long()[0]
    else:
        dur = torch.clip(torch.round(total), 1, 100).long()[0]
    frames = sum(([i] * int(c) for i, c in enumerate(dur)), [])
    A = torch.zeros(T, len(frames))
    A[frames, range(len(frames))] = 1
    en = d.transpose(1, 2) @ A[None]
    f0c, nc = f0n(W, en, s_p)
    out["F0"], out["N"] = f32(f0c), f32(nc)
    t = text_encoder(W, ids, n_layer, kernel)
    out["text_encoder"] = f32(t)
    asr = t @ A[None]
    U = int(np.prod(istft["upsample_rates"])) * istft["gen_istft_hop_size"]
    L = f0c.shape[1] * U
    r = torch.tensor(rng.standard_normal((1, 9)))
    noise = torch.tensor(rng.standard_normal((1, L, 9)))
    out["draw_phases"], out["draw_noise"] = f32(r), f32(noise)
    wave = decoder(W, asr, f0c, nc, s_d, r, noise, out, istft, kitten)
    out["durations"] = dur.numpy().astype(np.int32)
    out["waveform"] = f32(wave)
    return total


def tokenize(text, vocab):
    return [vocab[c] for c in text if c in vocab]


def config_for(plbert, full):
    vocab = {c: i + 1 for i, c in enumerate(VOCAB_SYMBOLS)}
    cfg = {"hidden_dim": HIDDEN, "n_token": N_TOKEN, "vocab": vocab, "plbert": plbert, "istftnet": ISTFT}
    if full:
        cfg.update({"n_layer": 2, "max_dur": 8, "asr_res_dim": 16, "text_encoder_kernel_size": 3,
                    "style_dim": STYLE, "model_type": "kokoro"})
    return cfg


def build(outdir, name, plbert, full, seed):
    cfg = config_for(plbert, full)
    vocab = cfg["vocab"]
    ids = [0] + tokenize(PHONEMES, vocab) + [0]
    voice = np.random.default_rng(seed + 1).standard_normal((VOICE_ROWS, 1, 256)).astype(np.float32) * 0.5
    row = torch.tensor(voice[min(VOICE_ROWS - 1, len(ids) - 2), 0][None].astype(np.float64))
    # Re-draw until no token's summed sigmoid sits near a rounding boundary: float32 against
    # float64 must then round alike.
    for attempt in range(200):
        rng = np.random.default_rng(seed * 1000 + attempt)
        W = make_weights(rng, plbert, HIDDEN, STYLE, cfg.get("n_layer", 3), cfg.get("max_dur", 50),
                         cfg.get("asr_res_dim", 64), cfg.get("text_encoder_kernel_size", 5))
        out = {}
        total = forward(W, cfg, torch.tensor([ids]), row, 1.0, rng, out)
        frac = (total.numpy() - np.floor(total.numpy()))
        if np.all(np.abs(frac - 0.5) > 1e-3):
            break
    else:
        raise SystemExit("no weights away from the rounding boundaries")
    folder = os.path.join(outdir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False)
    save_safetensors(os.path.join(folder, "model.safetensors"), W.w)
    save_safetensors(os.path.join(folder, "voices", "af_heart.safetensors"), {"voice": voice})
    save_safetensors(os.path.join(folder, "voices", "bf_other.safetensors"), {"style": voice[:3, 0]})
    out["ids"] = np.array(ids, np.int32)
    save_safetensors(os.path.join(outdir, name + "_expected.safetensors"), out)
    return W, cfg


def transforms(outdir):
    rng = np.random.default_rng(7)
    out = {}
    x = rng.standard_normal(24).astype(np.float32)
    mag, ph = kokoro_stft(x.astype(np.float64), 8, 2)
    out["x"], out["kokoro_mag"], out["kokoro_phase"] = x, f32(mag), f32(ph)
    out["kokoro_roundtrip"] = f32(kokoro_istft(mag, ph, 8, 2))
    sm = np.abs(rng.standard_normal((5, 7))).astype(np.float32)
    sp = rng.uniform(-1, 1, (5, 7)).astype(np.float32)
    out["spec_mag"], out["spec_phase"] = sm, sp
    out["kokoro_inverse"] = f32(kokoro_istft(sm.astype(np.float64), sp.astype(np.float64), 8, 2))
    y = rng.standard_normal(40).astype(np.float32)
    km, kp = kitten_stft(y.astype(np.float64), 10)
    out["y"], out["kitten_mag"], out["kitten_phase"] = y, f32(km), f32(kp)
    m2 = np.abs(rng.standard_normal((6, 9))).astype(np.float32)
    p2 = rng.uniform(-1, 1, (6, 9)).astype(np.float32)
    out["kitten_spec_mag"], out["kitten_spec_phase"] = m2, p2
    out["kitten_inverse"] = f32(kitten_istft(m2.astype(np.float64), p2.astype(np.float64), 10))
    p = np.array([[0.0, 0.5, 0.5 + 2 * math.pi - 0.01, 1.0, -2.5, 2.9]], np.float32)
    out["unwrap_in"], out["unwrap_out"] = p, f32(unwrap(p.astype(np.float64)))
    save_safetensors(os.path.join(outdir, "transforms.safetensors"), out)


KITTEN_ISTFT = dict(ISTFT, gen_istft_n_fft=10, gen_istft_hop_size=5)
KITTEN_TEXT = "hi there"


def mlx_layout(w):
    # The framework's own names and [out, k, in] convolution layout; Snake parameters keep
    # their dotted list form, which the Kitten loader renames.
    out = {}
    for name, a in w.items():
        if "position_ids" in name:
            continue
        key = name
        for old, new in [("weight_ih_l0_reverse", "Wx_backward"), ("weight_hh_l0_reverse", "Wh_backward"),
                         ("bias_ih_l0_reverse", "bias_ih_backward"), ("bias_hh_l0_reverse", "bias_hh_backward"),
                         ("weight_ih_l0", "Wx_forward"), ("weight_hh_l0", "Wh_forward"),
                         ("bias_ih_l0", "bias_ih_forward"), ("bias_hh_l0", "bias_hh_forward")]:
            key = key.replace("." + old, "." + new)
        key = key.replace(".gamma", ".weight").replace(".beta", ".bias")
        is_conv = a.ndim == 3 and (key.endswith("weight_v") or key.endswith("_proj.weight") or
                                  ("noise_convs" in key and key.endswith(".weight")))
        out[key] = np.ascontiguousarray(a.transpose(0, 2, 1)) if is_conv else a
    return out


def build_kitten(outdir, name, seed, decoder_out):
    cfg = {"model_type": "kitten_tts", "hidden_dim": HIDDEN, "max_conv_dim": 48 if decoder_out else 32, "max_dur": 8,
           "n_layer": 2, "n_mels": 80, "n_token": 180, "style_dim": STYLE, "text_encoder_kernel_size": 3,
           "asr_res_dim": 16, "plbert": PLBERT_B, "istftnet": KITTEN_ISTFT,
           "voice_aliases": {"Bella": "expr-voice-2-f", "Ghost": "nobody"}, "speed_priors": {"expr-voice-2-f": 2.0}}
    if decoder_out:
        cfg["decoder_out_dim"] = 32
    # h, i, space, t, h, e, r, e with the boundary symbol at each end.
    ids = [0, 50, 51, 16, 62, 50, 47, 60, 47, 0]
    global N_TOKEN
    saved, N_TOKEN = N_TOKEN, 180
    rng0 = np.random.default_rng(seed + 1)
    voices = {"expr-voice-5-m": rng0.standard_normal((12, 256)).astype(np.float32) * 0.5,
              "expr-voice-2-f": rng0.standard_normal((5, 1, 256)).astype(np.float32) * 0.5,
              "other": rng0.standard_normal((3, 256)).astype(np.float32) * 0.5}
    v = voices["expr-voice-5-m"]
    row = torch.tensor(v[min(len(v) - 1, len(KITTEN_TEXT))][None].astype(np.float64))
    for attempt in range(200):
        rng = np.random.default_rng(seed * 1000 + attempt)
        W = make_weights(rng, PLBERT_B, HIDDEN, STYLE, 2, 8, 16, 3, KITTEN_ISTFT,
                         (cfg["max_conv_dim"], cfg.get("decoder_out_dim", cfg["max_conv_dim"])))
        out = {}
        total = forward(W, cfg, torch.tensor([ids]), row, 1.0, rng, out, kitten=True)
        frac = total.numpy() - np.floor(total.numpy())
        if np.all(np.abs(frac - 0.5) > 1e-3) and np.all(np.abs(total.numpy() / 2 % 1 - 0.5) > 1e-3):
            break
    else:
        raise SystemExit("no weights away from the rounding boundaries")
    N_TOKEN = saved
    folder = os.path.join(outdir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False)
    save_safetensors(os.path.join(folder, "model.safetensors"), mlx_layout(W.w))
    save_safetensors(os.path.join(folder, "voices.safetensors"), voices)
    np.savez(os.path.join(outdir, name + "_voices.npz"), **voices)
    out["ids"] = np.array(ids, np.int32)
    save_safetensors(os.path.join(outdir, name + "_expected.safetensors"), out)


def quantize_affine(w, group=32, bits=4):
    # Affine groups along the input axis: w ≈ scale · q + bias, q packed LSB first, 8 to a word.
    R, K = w.shape
    g = w.reshape(R, K // group, group).astype(np.float32)
    lo, hi = g.min(-1), g.max(-1)
    scale = np.maximum((hi - lo) / np.float32(2 ** bits - 1), np.float32(1e-8)).astype(np.float32)
    q = np.clip(np.round((g - lo[..., None]) / scale[..., None]), 0, 2 ** bits - 1).astype(np.uint32)
    deq = (q.astype(np.float32) * scale[..., None] + lo[..., None]).reshape(R, K).astype(np.float32)
    q = q.reshape(R, K // 8, 8)
    packed = np.zeros((R, K // 8), np.uint32)
    for i in range(8):
        packed |= q[..., i] << np.uint32(4 * i)
    return packed, scale, lo.astype(np.float32), deq


def quantized_layer(name):
    if not name.endswith(".weight"):
        return False
    if ".fc.weight" in name:
        return True
    return "albert_layers" in name and any(n in name for n in ["query", "key", "value", "dense", ".ffn.weight"])


def build_quantized(outdir, name, seed):
    cfg = config_for(PLBERT_A, True)
    cfg["quantization"] = {"group_size": 32, "bits": 4}
    ids = [0] + tokenize(PHONEMES, cfg["vocab"]) + [0]
    voice = np.random.default_rng(seed + 1).standard_normal((VOICE_ROWS, 1, 256)).astype(np.float32) * 0.5
    row = torch.tensor(voice[min(VOICE_ROWS - 1, len(ids) - 2), 0][None].astype(np.float64))
    for attempt in range(200):
        rng = np.random.default_rng(seed * 1000 + attempt)
        W = make_weights(rng, PLBERT_A, HIDDEN, STYLE, 2, 8, 16, 3)
        packed = {}
        for key in [k for k in W.w if quantized_layer(k)]:
            q, sc, bi, deq = quantize_affine(W.w[key])
            W.w[key] = deq
            base = key[:-len(".weight")]
            packed[base] = (q, sc, bi)
        out = {}
        total = forward(W, cfg, torch.tensor([ids]), row, 1.0, rng, out)
        frac = total.numpy() - np.floor(total.numpy())
        if np.all(np.abs(frac - 0.5) > 1e-3):
            break
    else:
        raise SystemExit("no weights away from the rounding boundaries")
    tensors = mlx_layout(W.w)
    for base, (q, sc, bi) in packed.items():
        tensors[base + ".weight"] = q
        tensors[base + ".scales"] = sc
        tensors[base + ".biases"] = bi
    folder = os.path.join(outdir, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False)
    save_safetensors(os.path.join(folder, "model.safetensors"), tensors)
    save_safetensors(os.path.join(folder, "voices", "af_heart.safetensors"), {"voice": voice})
    out["ids"] = np.array(ids, np.int32)
    save_safetensors(os.path.join(outdir, name + "_expected.safetensors"), out)


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    transforms(outdir)
    build(outdir, "kokoro_groups", PLBERT_A, True, 11)
    build(outdir, "kokoro_minimal", PLBERT_B, False, 12)
    build_quantized(outdir, "kokoro_quant", 13)
    build_kitten(outdir, "kitten_wide", 21, True)
    build_kitten(outdir, "kitten_plain", 22, False)
    open(os.path.join(outdir, "done"), "w").close()


if __name__ == "__main__":
    main()
