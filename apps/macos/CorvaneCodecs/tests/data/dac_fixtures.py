# Reference BigVGAN, DACVAE and Descript codecs in plain torch and numpy, written from the models'
# equations: weight normalisation g·v/‖v‖ by hand, F.conv1d / F.conv_transpose1d over
# channels-first signals, explicit paddings, Kaiser-sinc filters from their formulas, a hand-written
# LSTM and a numpy nearest-codebook search. Each mode writes small random-weight checkpoints in
# the real layouts and the expected outputs into OUTDIR.
#
#   dac_fixtures.py bigvgan OUTDIR
#   dac_fixtures.py dacvae OUTDIR
#   dac_fixtures.py watermark OUTDIR    (a ~60 MB watermark network, never checked in)
#   dac_fixtures.py descript OUTDIR
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)


def save_safetensors(path, tensors, dtype=np.float32):
    code = {np.float32: "F32", np.float16: "F16", np.int32: "I32", np.int64: "I64"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = tensors[name]
        a = a.numpy() if isinstance(a, torch.Tensor) else np.asarray(a)
        a = np.ascontiguousarray(a.astype(dtype) if a.dtype.kind == "f" else a)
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


def t(a):
    return torch.tensor(np.asarray(a), dtype=torch.float64)


# ---- weight normalisation and the shared layers ---------------------------------------------

def wn(g, v, dims):
    """g · v / ‖v‖ with the norm over `dims` (kept)."""
    return g * v / torch.sqrt((v * v).sum(dim=dims, keepdim=True))


def snake(x, a, b):
    """x [B, C, T]; a, b [C]."""
    return x + (1.0 / (b[None, :, None] + 1e-9)) * torch.sin(x * a[None, :, None]) ** 2


def kaiser_sinc(k, cutoff, half_width):
    half = k // 2
    m = 0 if k < 4 else half - 1
    A = 2.285 * m * math.pi * (4 * half_width) + 7.95
    if A > 50:
        beta = 0.1102 * (A - 8.7)
    elif A >= 21:
        beta = 0.5842 * (A - 21) ** 0.4 + 0.07886 * (A - 21)
    else:
        beta = 0.0
    w = np.kaiser(k, beta) if k > 1 else np.ones(1)
    tt = np.arange(k) - half + (0.5 if k % 2 == 0 else 0.0)
    if cutoff <= 0:
        return np.zeros(k, np.float32)
    f = 2 * cutoff * w * np.sinc(2 * cutoff * tt)
    f = f.astype(np.float32)
    return f / f.sum()


class Rng:
    def __init__(self, seed):
        self.g = torch.Generator().manual_seed(seed)

    def normal(self, *shape, scale=1.0):
        return torch.randn(*shape, generator=self.g, dtype=torch.float64) * scale

    def uniform(self, *shape, lo=0.0, hi=1.0):
        return lo + (hi - lo) * torch.rand(*shape, generator=self.g, dtype=torch.float64)


# ---- BigVGAN ---------------------------------------------------------------------------------

BIGVGAN = {
    "one": {"num_mels": 12, "upsample_rates": [4, 2], "upsample_kernel_sizes": [8, 4],
            "upsample_initial_channel": 32, "resblock": "1", "resblock_kernel_sizes": [3, 5],
            "resblock_dilation_sizes": [[1, 3], [1, 3]], "activation": "snakebeta",
            "snake_logscale": True, "use_bias_at_final": False, "use_tanh_at_final": False,
            "sampling_rate": 16000},
    "two": {"num_mels": 12, "upsample_rates": [4, 2], "upsample_kernel_sizes": [8, 4],
            "upsample_initial_channel": 32, "resblock": "2", "resblock_kernel_sizes": [3, 5],
            "resblock_dilation_sizes": [[1, 3], [1, 3]], "activation": "snake",
            "snake_logscale": False, "use_bias_at_final": True, "use_tanh_at_final": True},
}


class BigVGANRef:
    def __init__(self, c, rng):
        self.c, self.w = c, {}
        w = self.w
        beta = c["activation"] == "snakebeta"
        log = c["snake_logscale"]

        def conv(name, cout, cin, k, bias=True):
            w[name + ".weight_v"] = rng.normal(cout, cin, k, scale=0.3)
            w[name + ".weight_g"] = rng.uniform(cout, 1, 1, lo=0.5, hi=1.5)
            if bias:
                w[name + ".bias"] = rng.normal(cout, scale=0.1)

        def act(name, ch):
            if log:
                w[name + ".act.alpha"] = rng.normal(ch, scale=0.3)
            else:
                w[name + ".act.alpha"] = rng.uniform(ch, lo=0.5, hi=1.5)
            if beta:
                w[name + ".act.beta"] = rng.normal(ch, scale=0.3) if log else rng.uniform(ch, lo=0.5, hi=1.5)

        c0 = c["upsample_initial_channel"]
        conv("conv_pre", c0, c["num_mels"], 7)
        for i, (u, k) in enumerate(zip(c["upsample_rates"], c["upsample_kernel_sizes"])):
            cin, cout = c0 >> i, c0 >> (i + 1)
            w[f"ups.{i}.0.weight_v"] = rng.normal(cin, cout, k, scale=0.3)
            w[f"ups.{i}.0.weight_g"] = rng.uniform(cin, 1, 1, lo=0.5, hi=1.5)
            w[f"ups.{i}.0.bias"] = rng.normal(cout, scale=0.1)
        nk = len(c["resblock_kernel_sizes"])
        for i in range(len(c["upsample_rates"])):
            ch = c0 >> (i + 1)
            for j, (k, ds) in enumerate(zip(c["resblock_kernel_sizes"], c["resblock_dilation_sizes"])):
                p = f"resblocks.{i * nk + j}"
                for m, d in enumerate(ds):
                    if c["resblock"] == "1":
                        conv(f"{p}.convs1.{m}", ch, ch, k)
                        conv(f"{p}.convs2.{m}", ch, ch, k)
                        act(f"{p}.activations.{2 * m}", ch)
                        act(f"{p}.activations.{2 * m + 1}", ch)
                    else:
                        conv(f"{p}.convs.{m}", ch, ch, k)
                        act(f"{p}.activations.{m}", ch)
        cn = c0 >> len(c["upsample_rates"])
        act("activation_post", cn)
        conv("conv_post", 1, cn, 7, bias=c["use_bias_at_final"])
        # A smaller last gain keeps most samples inside the clipping range.
        w["conv_post.weight_g"] = w["conv_post.weight_g"] * 0.3

    def conv(self, name, x, padding, dilation=1):
        w = wn(self.w[name + ".weight_g"], self.w[name + ".weight_v"], (1, 2))
        return F.conv1d(x, w, self.w.get(name + ".bias"), padding=padding, dilation=dilation)

    def act(self, name, x):
        a = self.w[name + ".act.alpha"]
        b = self.w.get(name + ".act.beta", a) if self.c["activation"] == "snakebeta" else a
        if self.c["snake_logscale"]:
            a, b = torch.exp(a), torch.exp(b)
        C = x.shape[1]
        filt = t(kaiser_sinc(12, 0.25, 0.3))
        # Up-sample by 2: edge padding of 5, depthwise transposed convolution, ×2, crop 15 each side.
        y = F.pad(x, (5, 5), mode="replicate")
        y = 2 * F.conv_transpose1d(y, filt.view(1, 1, 12).repeat(C, 1, 1), stride=2, groups=C)
        y = y[:, :, 15:-15]
        y = snake(y, a, b)
        # Low-pass and decimate: edge padding 5 before, 6 after.
        y = F.pad(y, (5, 6), mode="replicate")
        return F.conv1d(y, filt.view(1, 1, 12).repeat(C, 1, 1), stride=2, groups=C)

    def amp(self, idx, x):
        c = self.c
        k = c["resblock_kernel_sizes"][idx % len(c["resblock_kernel_sizes"])]
        ds = c["resblock_dilation_sizes"][idx % len(c["resblock_kernel_sizes"])]
        p = f"resblocks.{idx}"
        for m, d in enumerate(ds):
            if c["resblock"] == "1":
                h = self.act(f"{p}.activations.{2 * m}", x)
                h = self.conv(f"{p}.convs1.{m}", h, (k - 1) * d // 2, d)
                h = self.act(f"{p}.activations.{2 * m + 1}", h)
                h = self.conv(f"{p}.convs2.{m}", h, (k - 1) // 2)
            else:
                h = self.act(f"{p}.activations.{m}", x)
                h = self.conv(f"{p}.convs.{m}", h, (k - 1) * d // 2, d)
            x = x + h
        return x

    def stage(self, i, x):
        u, k = self.c["upsample_rates"][i], self.c["upsample_kernel_sizes"][i]
        w = wn(self.w[f"ups.{i}.0.weight_g"], self.w[f"ups.{i}.0.weight_v"], (1, 2))
        x = F.conv_transpose1d(x, w, self.w[f"ups.{i}.0.bias"], stride=u, padding=(k - u) // 2)
        nk = len(self.c["resblock_kernel_sizes"])
        return sum(self.amp(i * nk + j, x) for j in range(nk)) / nk

    def forward(self, mel):
        x = self.conv("conv_pre", mel, 3)
        for i in range(len(self.c["upsample_rates"])):
            x = self.stage(i, x)
        x = self.conv("conv_post", self.act("activation_post", x), 3)
        return torch.tanh(x) if self.c["use_tanh_at_final"] else torch.clamp(x, -1, 1)


def bigvgan(out):
    expected = {"taps_12_025_03": kaiser_sinc(12, 0.25, 0.3), "taps_7_02_01": kaiser_sinc(7, 0.2, 0.1),
                "taps_1": kaiser_sinc(1, 0.3, 0.1), "taps_18": kaiser_sinc(18, 1 / 6, 0.2)}
    for n, (name, c) in enumerate(BIGVGAN.items()):
        rng = Rng(10 + n)
        ref = BigVGANRef(c, rng)
        folder = os.path.join(out, "bigvgan_" + name)
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(c, f)
        weights = dict(ref.w)
        weights["resblocks.0.num_batches_tracked"] = np.array([3], np.int64)
        save_safetensors(os.path.join(folder, "nofilters.safetensors"), weights)
        for key in list(ref.w):
            if key.endswith(".act.alpha"):
                base = key[: -len(".act.alpha")]
                weights[base + ".upsample.filter"] = kaiser_sinc(12, 0.25, 0.3).reshape(1, 12, 1)
                weights[base + ".downsample.lowpass.filter"] = kaiser_sinc(12, 0.25, 0.3).reshape(1, 12, 1)
        save_safetensors(os.path.join(folder, "model.safetensors"), weights)
        mel = rng.normal(2, c["num_mels"], 9)
        expected[name + "_mel"] = mel
        expected[name + "_wave"] = ref.forward(mel)
        x = ref.conv("conv_pre", mel, 3)
        expected[name + "_stage_in"] = x
        expected[name + "_stage_out"] = ref.stage(0, x)
        amp_in = rng.normal(2, 16, 11)
        expected[name + "_amp_in"] = amp_in
        expected[name + "_amp_out"] = ref.amp(1, amp_in)
    save_safetensors(os.path.join(out, "bigvgan_expected.safetensors"), expected)


# ---- DACVAE --------------------------------------------------------------------------------

DACVAE_CONFIG = {"encoder_dim": 8, "encoder_rates": [2, 4], "latent_dim": 32, "decoder_dim": 48,
                 "decoder_rates": [4, 2], "codebook_dim": 8, "sample_rate": 16000}
WM_STRIDES = [8, 5, 4, 2]


class Params:
    """Random weights under the codec's own keys and array layout: kernels [out, k, in]; every
    value representable in float16, so the float32 and float16 files hold the same numbers."""

    def __init__(self, rng):
        self.rng, self.w = rng, {}

    def put(self, key, value):
        self.w[key] = value.half().double()

    def wn(self, name, cout, cin, k, transposed=False):
        self.put(name + ".weight_v", self.rng.normal(cout, k, cin, scale=0.3))
        gshape = (1, 1, cin) if transposed else (cout, 1, 1)
        self.put(name + ".weight_g", self.rng.uniform(*gshape, lo=0.5, hi=1.5))
        self.put(name + ".bias", self.rng.normal(cout, scale=0.1))

    def plain(self, name, cout, cin, k):
        self.put(name + ".weight", self.rng.normal(cout, k, cin, scale=1.0 / math.sqrt(cin * k)))
        self.put(name + ".bias", self.rng.normal(cout, scale=0.1))

    def alpha(self, name, ch):
        self.put(name + ".alpha", self.rng.uniform(1, 1, ch, lo=0.5, hi=1.5))

    def lstm(self, name, size, layers):
        for i in range(layers):
            for key, shape in (("Wx", (4 * size, size)), ("Wh", (4 * size, size)), ("bias", (4 * size,))):
                self.put(f"{name}.lstm.layers.{i}.{key}", self.rng.normal(*shape, scale=1.0 / math.sqrt(size)))


def wn_weight(w, name, transposed=False):
    g, v = w[name + ".weight_g"], w[name + ".weight_v"]
    k = wn(g, v, (0, 1) if transposed else (1, 2))      # [out, k, in]
    return k.permute(2, 0, 1) if transposed else k.permute(0, 2, 1)


def conv_same(w, name, x, stride=1, dilation=1, plain=False):
    k = (w[name + ".weight"].permute(0, 2, 1) if plain else wn_weight(w, name))
    ks = k.shape[2]
    return F.conv1d(x, k, w[name + ".bias"], stride=stride, padding=(ks - stride) * dilation // 2,
                    dilation=dilation)


def conv_causal(w, name, x, stride=1):
    k = w[name + ".weight"].permute(0, 2, 1)
    ks = k.shape[2]
    L = x.shape[2]
    P = ks - stride
    n = math.ceil((L - ks + P) / stride + 1)
    extra = max(0, (n - 1) * stride + ks - P - L)
    return F.conv1d(F.pad(x, (P, extra)), k, w[name + ".bias"], stride=stride)


def tconv_fixed(w, name, x, stride):
    return F.conv_transpose1d(x, wn_weight(w, name, True), w[name + ".bias"], stride=stride,
                              padding=(stride + 1) // 2)


def tconv_causal(w, name, x, stride):
    k = w[name + ".weight"].permute(2, 0, 1)
    y = F.conv_transpose1d(x, k, w[name + ".bias"], stride=stride)
    return y[:, :, : y.shape[2] - (k.shape[2] - stride)]


def snake_of(w, name, x):
    a = w[name + ".alpha"].reshape(-1)
    return snake(x, a, a)


def res_unit(w, name, x, dilation):
    y = conv_same(w, name + ".conv1", snake_of(w, name + ".act1", x), dilation=dilation)
    y = conv_same(w, name + ".conv2", snake_of(w, name + ".act2", y))
    d = x.shape[2] - y.shape[2]
    if d >= 2:
        x = x[:, :, d // 2: x.shape[2] - d // 2]
    return x + y


def elu_unit(w, name, x):
    y = conv_causal(w, name + ".conv2", F.elu(conv_causal(w, name + ".conv1", F.elu(x))))
    return x + y


def dacvae_params(c, rng, watermark):
    p = Params(rng)
    d = c["encoder_dim"]
    p.wn("encoder.conv_in", d, 1, 7)
    for i, s in enumerate(c["encoder_rates"]):
        h, d = d, 2 * d
        for r in ("res1", "res2", "res3"):
            q = f"encoder.blocks.{i}.{r}"
            p.alpha(q + ".act1", h)
            p.wn(q + ".conv1", h, h, 7)
            p.alpha(q + ".act2", h)
            p.wn(q + ".conv2", h, h, 1)
        p.alpha(f"encoder.blocks.{i}.snake", h)
        p.wn(f"encoder.blocks.{i}.conv", d, h, 2 * s)
    p.alpha("encoder.snake_out", d)
    p.wn("encoder.conv_out", c["latent_dim"], d, 3)
    p.wn("quantizer_in_proj", 2 * c["codebook_dim"], c["latent_dim"], 1)
    p.wn("quantizer_out_proj", c["latent_dim"], c["codebook_dim"], 1)
    decoder_params(p, "decoder.", c["latent_dim"], c["decoder_dim"], c["decoder_rates"], watermark,
                   main=True)
    return p.w


def decoder_params(p, prefix, cin, ch, rates, watermark, main):
    if main:
        p.wn(prefix + "conv_in", ch, cin, 7)
    for i, r in enumerate(rates):
        q = f"{prefix}blocks.{i}."
        din, dout = ch >> i, ch >> (i + 1)
        a, b = din // 3, dout // 3
        if main:
            p.alpha(q + "block_0", din)
            p.wn(q + "block_1", dout, din, 2 * r, transposed=True)
            for name, dil in (("block_4", 1), ("block_5", 3), ("block_8", 9)):
                p.alpha(q + name + ".act1", dout)
                p.wn(q + name + ".conv1", dout, dout, 7)
                p.alpha(q + name + ".act2", dout)
                p.wn(q + name + ".conv2", dout, dout, 1)
        if watermark:
            sw = WM_STRIDES[i]
            p.plain(q + "block_3", b, a, 2 * sw)
            for name in ("block_6", "block_7"):
                p.plain(q + name + ".conv1", b // 2, b, 3)
                p.plain(q + name + ".conv2", b, b // 2, 1)
            p.plain(q + "block_11", a, b, 2 * sw)
    last = ch >> len(rates)
    p.alpha(prefix + "snake_out", last)
    p.wn(prefix + "conv_out", 1, last, 7)
    if watermark:
        m = prefix + "wm_model."
        p.plain(m + "encoder_block.pre_3", 32, 1, 7)
        p.lstm(m + "encoder_block.post_0", 512, 2)
        p.plain(m + "encoder_block.post_2", 128, 512, 7)
        p.put(m + "msg_processor.msg_processor.weight", p.rng.normal(32, 128, scale=0.1))
        p.plain(m + "decoder_block.pre_0", 512, 128, 7)
        p.lstm(m + "decoder_block.pre_1", 512, 2)
        p.plain(m + "decoder_block.post_1", 1, 32, 7)


def dacvae_encode(c, w, audio):
    """audio [B, samples, 1] → latents [B, codebook_dim, frames]."""
    hop = int(np.prod(c["encoder_rates"]))
    x = audio.permute(0, 2, 1)
    r = x.shape[2] % hop
    if r:
        x = F.pad(x, (0, hop - r))
    x = conv_same(w, "encoder.conv_in", x)
    for i, s in enumerate(c["encoder_rates"]):
        q = f"encoder.blocks.{i}"
        for j, r in enumerate(("res1", "res2", "res3")):
            x = res_unit(w, f"{q}.{r}", x, [1, 3, 9][j])
        x = conv_same(w, q + ".conv", snake_of(w, q + ".snake", x), stride=s)
    x = conv_same(w, "encoder.conv_out", snake_of(w, "encoder.snake_out", x))
    x = conv_same(w, "quantizer_in_proj", x)
    return x[:, : c["codebook_dim"]]


def dacvae_decode_features(w, prefix, x, rates):
    for i, r in enumerate(rates):
        q = f"{prefix}blocks.{i}."
        x = tconv_fixed(w, q + "block_1", snake_of(w, q + "block_0", x), r)
        for name, dil in (("block_4", 1), ("block_5", 3), ("block_8", 9)):
            x = res_unit(w, q + name, x, dil)
    return x


def clean_wave(w, prefix, h):
    return torch.tanh(conv_same(w, prefix + "conv_out", snake_of(w, prefix + "snake_out", h)))


def dacvae_decode(c, w, z):
    """latents [B, codebook_dim, T] → audio [B, samples, 1]."""
    x = conv_same(w, "quantizer_out_proj", z)
    x = conv_same(w, "decoder.conv_in", x)
    x = dacvae_decode_features(w, "decoder.", x, c["decoder_rates"])
    return clean_wave(w, "decoder.", x).permute(0, 2, 1)


def ramp(n, a, b):
    if n <= 0:
        return np.zeros(0)
    if n == 1:
        return np.array([a], np.float64)
    return a + (b - a) * (np.arange(n) / (n - 1))


def chunked(decode, z, chunk, overlap, hop):
    """The cross-faded chunk walk in numpy, for 2 · overlap < chunk."""
    T = z.shape[2]
    starts, s = [], 0
    while True:
        starts.append(s)
        if s + chunk >= T:
            break
        s = s + chunk - overlap
    audio = [decode(z[:, :, s: min(T, s + chunk)]).numpy() for s in starts]
    if len(audio) == 1:
        return audio[0]
    c = overlap * hop
    fin, fout = ramp(c, 0, 1)[None, :, None], ramp(c, 1, 0)[None, :, None]
    out = audio[0].copy()
    for a in audio[1:]:
        if c:
            out[:, -c:] = out[:, -c:] * fout + a[:, :c] * fin
        out = np.concatenate([out, a[:, c:]], axis=1)
    return out


def dacvae(out):
    c = DACVAE_CONFIG
    w = dacvae_params(c, Rng(20), watermark=False)
    folder = os.path.join(out, "dacvae")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(c, f)
    save_safetensors(os.path.join(folder, "model.safetensors"), w)
    f16 = os.path.join(out, "dacvae_f16")
    os.makedirs(f16)
    with open(os.path.join(f16, "config.json"), "w") as f:
        json.dump(c, f)
    save_safetensors(os.path.join(f16, "model.safetensors"), w, np.float16)
    rng = Rng(21)
    hop = 8
    exp = {}
    exp["audio"] = rng.normal(2, 61, 1, scale=0.5)
    exp["latents"] = dacvae_encode(c, w, exp["audio"])
    z = rng.normal(1, c["codebook_dim"], 7)
    exp["z"] = z
    dec = lambda zz: dacvae_decode(c, w, zz)
    exp["decoded"] = dec(z)
    for chunk, overlap in ((3, 1), (4, 1), (5, 2), (7, 0), (2, 0)):
        exp[f"chunked_{chunk}_{overlap}"] = chunked(dec, z, chunk, overlap, hop)
    save_safetensors(os.path.join(out, "dacvae_expected.safetensors"), exp)


def lstm_ref(w, name, x, layers):
    """x [B, T, H] → hidden states of the last layer, zero initial state."""
    for i in range(layers):
        Wx, Wh, b = (w[f"{name}.lstm.layers.{i}.{k}"] for k in ("Wx", "Wh", "bias"))
        B, T, _ = x.shape
        H = Wh.shape[1]
        h = torch.zeros(B, H, dtype=torch.float64)
        cell = torch.zeros(B, H, dtype=torch.float64)
        outs = []
        for step in range(T):
            gates = x[:, step] @ Wx.T + h @ Wh.T + b
            gi, gf, gg, go = gates.split(H, dim=1)
            cell = torch.sigmoid(gf) * cell + torch.sigmoid(gi) * torch.tanh(gg)
            h = torch.sigmoid(go) * torch.tanh(cell)
            outs.append(h)
        x = torch.stack(outs, dim=1)
    return x


def watermark(out):
    """The watermark network at the codec's fixed widths (1536 channels over four blocks) and its
    output on decoder features [1, 640, 96]."""
    p = Params(Rng(30))
    decoder_params(p, "", 4, 1536, [2, 2, 2, 2], watermark=True, main=False)
    w = p.w
    os.makedirs(out, exist_ok=True)
    save_safetensors(os.path.join(out, "watermark.safetensors"), w)
    rng = Rng(31)
    h = rng.normal(1, 96, 640, scale=0.5)            # channels-first
    msg = (rng.uniform(1, 16) > 0.5).long()
    x = clean_wave(w, "", h)                          # [1, 1, T]
    m = "wm_model."
    a = conv_causal(w, m + "encoder_block.pre_3", x)
    for i in reversed(range(4)):
        q = f"blocks.{i}."
        a = conv_causal(w, q + "block_11", F.elu(a), stride=WM_STRIDES[i])
    a = a.permute(0, 2, 1)
    a = lstm_ref(w, m + "encoder_block.post_0", a, 2) + a
    a = conv_causal(w, m + "encoder_block.post_2", F.elu(a.permute(0, 2, 1)))
    table = w[m + "msg_processor.msg_processor.weight"]
    idx = 2 * torch.arange(16) + msg[0]
    a = a + table[idx].sum(0)[None, :, None]
    a = conv_causal(w, m + "decoder_block.pre_0", a).permute(0, 2, 1)
    a = (lstm_ref(w, m + "decoder_block.pre_1", a, 2) + a).permute(0, 2, 1)
    for i in range(4):
        q = f"blocks.{i}."
        a = tconv_causal(w, q + "block_3", F.elu(a), WM_STRIDES[i])
        a = elu_unit(w, q + "block_6", a)
        a = elu_unit(w, q + "block_7", a)
    a = conv_causal(w, m + "decoder_block.post_1", F.elu(a))
    exp = {"h": h.permute(0, 2, 1), "message": msg.int(), "clean": x.permute(0, 2, 1),
           "watermarked": (x + 0.25 * a).permute(0, 2, 1)}
    save_safetensors(os.path.join(out, "watermark_expected.safetensors"), exp)


# ---- Descript ------------------------------------------------------------------------------

DESCRIPT_PRIMARY = {"encoder_dim": 8, "encoder_rates": [2, 4], "latent_dim": 32, "decoder_dim": 32,
                    "decoder_rates": [4, 2], "n_codebooks": 3, "codebook_size": 16, "codebook_dim": 4,
                    "sample_rate": 16000}
DESCRIPT_PUBLISHED = {"encoder_hidden_size": 8, "downsampling_ratios": [2, 4], "decoder_hidden_size": 32,
                      "upsampling_ratios": [4, 2], "n_codebooks": 3, "codebook_size": 16, "codebook_dim": 4,
                      "sampling_rate": 16000, "model_type": "dac"}


def descript_params(c, rng):
    """Weights under the checkpoint names (".layers." containers, "in_proj"/"out_proj"),
    kernels [out, k, in]."""
    p = Params(rng)

    def ru(prefix, dim):
        p.alpha(prefix + ".block.layers.0", dim)
        p.wn(prefix + ".block.layers.1", dim, dim, 7)
        p.alpha(prefix + ".block.layers.2", dim)
        p.wn(prefix + ".block.layers.3", dim, dim, 1)

    e = "encoder.block.layers."
    d = c["encoder_dim"]
    p.wn(e + "0", d, 1, 7)
    for i, s in enumerate(c["encoder_rates"]):
        h, d = d, 2 * d
        q = f"{e}{i + 1}.block.layers."
        for j in range(3):
            ru(q + str(j), h)
        p.alpha(q + "3", h)
        p.wn(q + "4", d, h, 2 * s)
    n = len(c["encoder_rates"])
    p.alpha(f"{e}{n + 1}", d)
    latent = c["latent_dim"]
    p.wn(f"{e}{n + 2}", latent, d, 3)
    for j in range(c["n_codebooks"]):
        q = f"quantizer.quantizers.{j}."
        p.wn(q + "in_proj", c["codebook_dim"], latent, 1)
        p.wn(q + "out_proj", latent, c["codebook_dim"], 1)
        p.put(q + "codebook.weight", rng.normal(c["codebook_size"], c["codebook_dim"]))
    m = "decoder.model.layers."
    ch = c["decoder_dim"]
    p.wn(m + "0", ch, latent, 7)
    for i, r in enumerate(c["decoder_rates"]):
        din, dout = ch >> i, ch >> (i + 1)
        q = f"{m}{i + 1}.block.layers."
        p.alpha(q + "0", din)
        p.wn(q + "1", dout, din, 2 * r, transposed=True)
        for j in range(3):
            ru(q + str(j + 2), dout)
    n = len(c["decoder_rates"])
    last = ch >> n
    p.alpha(f"{m}{n + 1}", last)
    p.wn(f"{m}{n + 2}", 1, last, 7)
    return p.w


def d_conv(w, name, x, stride=1, padding=0, dilation=1):
    return F.conv1d(x, wn_weight(w, name), w[name + ".bias"], stride=stride, padding=padding, dilation=dilation)


def d_ru(w, prefix, x, dil):
    y = d_conv(w, prefix + ".block.layers.1", snake_of(w, prefix + ".block.layers.0", x), padding=3 * dil,
               dilation=dil)
    y = d_conv(w, prefix + ".block.layers.3", snake_of(w, prefix + ".block.layers.2", y))
    return x + y


def descript_encode(c, w, audio):
    hop = int(np.prod(c["encoder_rates"]))
    x = audio.permute(0, 2, 1)
    target = math.ceil(x.shape[2] / hop) * hop
    x = F.pad(x, (0, target - x.shape[2]))
    e = "encoder.block.layers."
    x = d_conv(w, e + "0", x, padding=3)
    for i, s in enumerate(c["encoder_rates"]):
        q = f"{e}{i + 1}.block.layers."
        for j, dil in enumerate((1, 3, 9)):
            x = d_ru(w, q + str(j), x, dil)
        x = d_conv(w, q + "4", snake_of(w, q + "3", x), stride=s, padding=(s + 1) // 2)
    n = len(c["encoder_rates"])
    return d_conv(w, f"{e}{n + 2}", snake_of(w, f"{e}{n + 1}", x), padding=1)


def descript_decode(c, w, z):
    m = "decoder.model.layers."
    x = d_conv(w, m + "0", z, padding=3)
    for i, r in enumerate(c["decoder_rates"]):
        q = f"{m}{i + 1}.block.layers."
        x = snake_of(w, q + "0", x)
        x = F.conv_transpose1d(x, wn_weight(w, q + "1", True), w[q + "1.bias"], stride=r, padding=(r + 1) // 2)
        for j, dil in enumerate((1, 3, 9)):
            x = d_ru(w, q + str(j + 2), x, dil)
    n = len(c["decoder_rates"])
    x = d_conv(w, f"{m}{n + 2}", snake_of(w, f"{m}{n + 1}", x), padding=3)
    return torch.tanh(x).permute(0, 2, 1)


def nearest(latent, table):
    """latent [B, D, T] → (indices [B, T], margin) of the normalised nearest-entry search."""
    e = latent.permute(0, 2, 1).reshape(-1, latent.shape[1]).numpy()
    e = e / np.maximum(np.linalg.norm(e, axis=1, keepdims=True), 1e-12)
    t = table.numpy() / np.maximum(np.linalg.norm(table.numpy(), axis=1, keepdims=True), 1e-12)
    dist = (e * e).sum(1, keepdims=True) - 2 * e @ t.T + (t * t).sum(1)[None]
    order = np.sort(dist, axis=1)
    return torch.tensor(dist.argmin(1).reshape(latent.shape[0], latent.shape[2])), (order[:, 1] - order[:, 0]).min()


def descript_quantize(c, w, z, n):
    residual, zq_sum, codes, latents, margin = z, 0, [], [], np.inf
    for j in range(n):
        q = f"quantizer.quantizers.{j}."
        ze = d_conv(w, q + "in_proj", residual)
        idx, m = nearest(ze, w[q + "codebook.weight"])
        margin = min(margin, m)
        zq = w[q + "codebook.weight"][idx].permute(0, 2, 1)
        out = d_conv(w, q + "out_proj", zq)
        zq_sum = zq_sum + out
        residual = residual - out
        codes.append(idx)
        latents.append(ze)
    return zq_sum, torch.stack(codes, 1), torch.cat(latents, 1), margin


def descript(out):
    c = DESCRIPT_PRIMARY
    audio = Rng(40).normal(2, 61, 1, scale=0.5).float().double()  # the float32 samples the test reads
    seed = 41
    while True:
        w = descript_params(c, Rng(seed))
        z = descript_encode(c, w, audio)
        zq, codes, latents, margin = descript_quantize(c, w, z, 3)
        if margin > 1e-3:
            break
        seed += 1
    for name, config in (("descript", DESCRIPT_PRIMARY), ("descript_published", DESCRIPT_PUBLISHED)):
        folder = os.path.join(out, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        save_safetensors(os.path.join(folder, "model.safetensors"), w)
    zq2, codes2, _, _ = descript_quantize(c, w, z, 2)
    decoded = descript_decode(c, w, zq)
    exp = {"audio": audio, "z": z, "zq": zq, "codes": codes.int(), "latents": latents, "decoded": decoded,
           "fitted": decoded[:, :61], "zq2": zq2, "codes2": codes2.int(),
           "decoded_unquantized": descript_decode(c, w, z)[:, :61]}
    # The same round trip in float32 torch: the float32 floor of that comparison.
    w32 = {k: v.float() if v.is_floating_point() else v for k, v in w.items()}
    exp["decoded_unquantized_f32"] = descript_decode(c, w32, descript_encode(c, w32, audio.float()))[:, :61].double()
    save_safetensors(os.path.join(out, "descript_expected.safetensors"), exp)


MODES = {"bigvgan": bigvgan, "dacvae": dacvae, "watermark": watermark, "descript": descript}

if __name__ == "__main__":
    mode, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    MODES[mode](out)
