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


MODES = {"bigvgan": bigvgan}

if __name__ == "__main__":
    mode, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    MODES[mode](out)
