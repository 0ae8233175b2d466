# Reference CAM++ speaker encoder in plain torch (float64) and its Kaldi-style filterbank in numpy,
# written from the network's equations. It writes random-weight checkpoints at reduced widths in
# the reference naming (xvector.blockN.tdnndM., .batchnorm., num_batches_tracked, channels-first
# kernels) for both reference-compatibility settings, a copy in module keys and MLX layout, and
# the expected embeddings and filterbanks.
#
#   campplus_reference.py tiny OUTDIR   reduced CAM++ in both settings, filterbanks
#   campplus_reference.py ming OUTDIR   the Ming variant at its fixed size, ONNX-exported names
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
GEN = torch.Generator().manual_seed(77)
TINY = dict(feat=16, emb=12, growth=8, bn=2, init=16, m=4)
BLOCKS = [(12, 3, 1), (24, 3, 2), (16, 3, 2)]



def rnd(*shape, scale=1.0):
    return (torch.randn(*shape, generator=GEN) * scale).float().double()


class Net:
    """Weights in the reference naming, torch layouts."""

    def __init__(self, c, ref_compat):
        self.c, self.rc, self.w = c, ref_compat, {}
        m, feat = c["m"], c["feat"]
        self.conv2d("head.conv1", m, 1)
        self.bn("head.bn1", m)
        for layer in ("head.layer1", "head.layer2"):
            for i, s in enumerate((2, 1)):
                p = "%s.%d." % (layer, i)
                self.conv2d(p + "conv1", m, m)
                self.bn(p + "bn1", m)
                self.conv2d(p + "conv2", m, m)
                self.bn(p + "bn2", m)
                if s != 1:
                    self.conv2d(p + "shortcut.0", m, m, k=1)
                    self.bn(p + "shortcut.1", m)
        self.conv2d("head.conv2", m, m)
        self.bn("head.bn2", m)
        self.conv1d("xvector.tdnn.linear", c["init"], m * (feat // 8), 5, bias=False)
        self.bn("xvector.tdnn.nonlinear.batchnorm", c["init"])
        ch, g, b = c["init"], c["growth"], c["growth"] * c["bn"]
        for bi, (L, k, d) in enumerate(BLOCKS):
            for j in range(L):
                p = "xvector.block%d.tdnnd%d." % (bi + 1, j + 1)
                cin = ch + j * g
                self.bn(p + "nonlinear1.batchnorm", cin)
                self.conv1d(p + "linear1", b, cin, 1, bias=False)
                self.bn(p + "nonlinear2.batchnorm", b)
                self.conv1d(p + "cam_layer.linear_local", g, b, k, bias=False)
                self.conv1d(p + "cam_layer.linear1", b // 2, b, 1)
                self.conv1d(p + "cam_layer.linear2", g, b // 2, 1)
                if not ref_compat:
                    self.bn(p + "cam_layer.bn1", b // 2)
                    self.bn(p + "cam_layer.bn2", g)
            ch += L * g
            p = "xvector.transit%d." % (bi + 1)
            self.bn(p + "nonlinear.batchnorm", ch)
            self.conv1d(p + "linear", ch // 2, ch, 1, bias=not ref_compat)
            ch //= 2
        self.bn("xvector.out_nonlinear.batchnorm", ch)
        self.conv1d("xvector.dense.linear", c["emb"], 2 * ch, 1, bias=False)
        self.bn("xvector.dense.nonlinear.batchnorm", c["emb"], affine=not ref_compat)

    def conv2d(self, name, cout, cin, k=3):
        self.w[name + ".weight"] = rnd(cout, cin, k, k, scale=1.4 / math.sqrt(cin * k * k))

    def conv1d(self, name, cout, cin, k, bias=True):
        self.w[name + ".weight"] = rnd(cout, cin, k, scale=1.4 / math.sqrt(cin * k))
        if bias:
            self.w[name + ".bias"] = rnd(cout, scale=0.1)

    def bn(self, name, c, affine=True):
        if affine:
            self.w[name + ".weight"] = 1 + rnd(c, scale=0.1)
            self.w[name + ".bias"] = rnd(c, scale=0.1)
        self.w[name + ".running_mean"] = rnd(c, scale=0.1)
        self.w[name + ".running_var"] = 0.5 + torch.rand(c, generator=GEN).float().double()
        self.w[name + ".num_batches_tracked"] = torch.tensor(7, dtype=torch.int64)

    # ---- forward --------------------------------------------------------------------------

    def norm(self, x, name):
        return F.batch_norm(x, self.w[name + ".running_mean"], self.w[name + ".running_var"],
                            self.w.get(name + ".weight"), self.w.get(name + ".bias"), False, 0.0, 1e-5)

    def conv(self, x, name, **kw):
        return F.conv1d(x, self.w[name + ".weight"], self.w.get(name + ".bias"), **kw)

    def res_block(self, x, p, s):
        out = F.relu(self.norm(F.conv2d(x, self.w[p + "conv1.weight"], stride=(s, 1), padding=1), p + "bn1"))
        out = self.norm(F.conv2d(out, self.w[p + "conv2.weight"], padding=1), p + "bn2")
        if s != 1:
            out = out + self.norm(F.conv2d(x, self.w[p + "shortcut.0.weight"], stride=(s, 1)), p + "shortcut.1")
        else:
            out = out + x
        return F.relu(out)

    def seg_context(self, x, S=100):
        B, C, T = x.shape
        out = torch.empty_like(x)
        for start in range(0, T, S):
            seg = x[:, :, start:start + S]
            # Reference-compatible mode divides a partial segment by S, padding counted.
            mean = seg.sum(-1, keepdim=True) / (S if self.rc else seg.shape[-1])
            out[:, :, start:start + S] = mean
        return x.mean(-1, keepdim=True) + out

    def forward(self, feats):
        x = feats.transpose(1, 2)[:, None]                      # [B, 1, F, T]
        x = F.relu(self.norm(F.conv2d(x, self.w["head.conv1.weight"], padding=1), "head.bn1"))
        for layer in ("head.layer1", "head.layer2"):
            x = self.res_block(x, layer + ".0.", 2)
            x = self.res_block(x, layer + ".1.", 1)
        x = F.relu(self.norm(F.conv2d(x, self.w["head.conv2.weight"], stride=(2, 1), padding=1), "head.bn2"))
        B, m, Fp, T = x.shape
        x = x.reshape(B, m * Fp, T)
        x = F.relu(self.norm(self.conv(x, "xvector.tdnn.linear", stride=2, padding=2),
                             "xvector.tdnn.nonlinear.batchnorm"))
        for bi, (L, k, d) in enumerate(BLOCKS):
            feats_ = [x]
            for j in range(L):
                p = "xvector.block%d.tdnnd%d." % (bi + 1, j + 1)
                h = F.relu(self.norm(torch.cat(feats_, 1), p + "nonlinear1.batchnorm"))
                h = F.relu(self.norm(self.conv(h, p + "linear1"), p + "nonlinear2.batchnorm"))
                y = self.conv(h, p + "cam_layer.linear_local", padding=(k - 1) // 2 * d, dilation=d)
                c = self.conv(self.seg_context(h), p + "cam_layer.linear1")
                if not self.rc:
                    c = self.norm(c, p + "cam_layer.bn1")
                wgt = self.conv(F.relu(c), p + "cam_layer.linear2")
                if not self.rc:
                    wgt = self.norm(wgt, p + "cam_layer.bn2")
                feats_.append(y * torch.sigmoid(wgt))
            x = torch.cat(feats_, 1)
            p = "xvector.transit%d." % (bi + 1)
            x = self.conv(F.relu(self.norm(x, p + "nonlinear.batchnorm")), p + "linear")
        x = F.relu(self.norm(x, "xvector.out_nonlinear.batchnorm"))
        pooled = torch.cat([x.mean(-1), torch.sqrt(x.var(-1, unbiased=False) + 1e-5)], -1)
        y = self.conv(pooled[:, :, None], "xvector.dense.linear")
        return self.norm(y, "xvector.dense.nonlinear.batchnorm")[:, :, 0]


def module_key(k):
    """The module tree's key of a reference name."""
    import re
    k = re.sub(r"^xvector\.block(\d+)\.tdnnd(\d+)\.",
               lambda m: "blocks.%d.layers.%d." % (int(m[1]) - 1, int(m[2]) - 1), k)
    k = re.sub(r"^xvector\.transit(\d+)\.", lambda m: "transits.%d." % (int(m[1]) - 1), k)
    k = re.sub(r"^xvector\.(tdnn|out_nonlinear|dense)\.", r"\1.", k)
    return k.replace(".batchnorm.", ".0.")


def module_layout(net):
    out = {}
    for k, v in net.w.items():
        if k.endswith("num_batches_tracked"):
            continue
        if v.ndim == 4:
            v = v.permute(0, 2, 3, 1)
        elif v.ndim == 3:
            v = v.permute(0, 2, 1)
        out[module_key(k)] = v
    return out


# ---- Kaldi-style filterbank -----------------------------------------------------------------

def htk_filters(sr, n_fft, n_mels, fmin, fmax):
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)
    corners = hz(np.linspace(mel(fmin), mel(fmax), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    fb = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        lo, mid, hi = corners[j], corners[j + 1], corners[j + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[:, j] = np.maximum(0.0, np.minimum(up, down))
    return fb


def fbank(x, sr, n_mels=80):
    L = int(np.float32(0.025) * np.float32(sr))
    H = int(np.float32(0.01) * np.float32(sr))
    N = 1 << (L - 1).bit_length()
    frames = max(1, (len(x) - L) // H + 1)
    f = np.stack([x[i * H:i * H + L] for i in range(frames)]).astype(np.float64)
    f = f - f.mean(1, keepdims=True)
    f[:, 1:] = f[:, 1:] - 0.97 * f[:, :-1].copy()
    win = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(L) / (L - 1))) ** 0.85
    spec = np.abs(np.fft.rfft(f * win, n=N, axis=1)) ** 2
    return np.log(np.maximum(spec @ htk_filters(sr, N, n_mels, 20.0, sr / 2), 2.0 ** -23))


def speech_like(n, sr, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / sr
    f0 = 120 + 30 * np.sin(2 * np.pi * 3 * t)
    phase = 2 * np.pi * np.cumsum(f0) / sr
    y = sum(np.sin(k * phase) / k for k in range(1, 12)) * (0.5 + 0.5 * np.sin(2 * np.pi * 4 * t))
    return (0.3 * y + 0.01 * rng.standard_normal(n)).astype(np.float32)


def mode_tiny(out):
    c = TINY
    e = {}
    feats = rnd(2, 230, c["feat"])
    e["feats"] = feats
    for name, rc in (("plain", False), ("compat", True)):
        net = Net(c, rc)
        save_safetensors(out + "/%s_reference.safetensors" % name, net.w)
        if not rc:
            save_safetensors(out + "/plain_module.safetensors", module_layout(net))
        e[name + "_embedding"] = net.forward(feats)
        if not rc:
            plain = net
    # Filterbanks of the boundary lengths and rates, and one batch end to end at full width 80.
    for n, sr in ((16000, 16000), (400, 16000), (559, 16000), (560, 16000), (3000, 22050)):
        x = speech_like(n, sr, n)
        e["fb_in_%d_%d" % (n, sr)] = x
        e["fb_out_%d_%d" % (n, sr)] = fbank(x.astype(np.float64), sr)
    wide = Net(dict(c, feat=80), False)
    save_safetensors(out + "/wide_reference.safetensors", wide.w)
    short, long_ = speech_like(3000, 16000, 1), speech_like(5000, 16000, 2)
    banks = [fbank(w.astype(np.float64), 16000) for w in (short, long_)]
    banks = [b - b.mean(0, keepdims=True) for b in banks]
    M = max(len(b) for b in banks)
    batch = np.stack([np.pad(b, ((0, M - len(b)), (0, 0))) for b in banks])
    e["inf_short"], e["inf_long"] = short, long_
    e["inf_embedding"] = wide.forward(torch.from_numpy(batch))
    save_safetensors(out + "/expected.safetensors", e)



# ---- the Ming variant -----------------------------------------------------------------------

MING_BLOCKS = [(128, 12, 1), (256, 24, 2), (512, 16, 2)]


def ming_paths():
    p = ["head.conv1", "head.layer1.0.conv1", "head.layer1.0.conv2", "head.layer1.0.shortcut.0",
         "head.layer1.1.conv1", "head.layer1.1.conv2", "head.layer2.0.conv1", "head.layer2.0.conv2",
         "head.layer2.0.shortcut.0", "head.layer2.1.conv1", "head.layer2.1.conv2", "head.conv2", "tdnn.linear"]
    for i, (_, L, _) in enumerate(MING_BLOCKS):
        p += ["blocks.%d.layers.%d.linear1" % (i, j) for j in range(L)]
    return p + ["transits.2.linear"]


class Ming:
    """Weights under module-style names in torch layouts; exported() gives the ONNX naming."""

    def __init__(self):
        self.w = {}
        conv2 = lambda n, cout, cin, k: self.conv(n, (cout, cin, k, k), cin * k * k)
        conv2("head.conv1", 32, 1, 3)
        for layer in ("head.layer1", "head.layer2"):
            for i in (0, 1):
                conv2("%s.%d.conv1" % (layer, i), 32, 32, 3)
                conv2("%s.%d.conv2" % (layer, i), 32, 32, 3)
            conv2("%s.0.shortcut.0" % layer, 32, 32, 1)
        conv2("head.conv2", 32, 32, 3)
        self.conv("tdnn.linear", (128, 320, 5), 320 * 5)
        for i, (c, L, d) in enumerate(MING_BLOCKS):
            for j in range(L):
                p = "blocks.%d.layers.%d." % (i, j)
                self.bn(p + "nonlinear1.0", c + 32 * j)
                self.conv(p + "linear1", (128, c + 32 * j, 1), c + 32 * j)
                self.conv(p + "cam_layer.linear_local", (32, 128, 3), 384, bias=False)
                self.conv(p + "cam_layer.linear1", (64, 128, 1), 128)
                self.conv(p + "cam_layer.linear2", (32, 64, 1), 64)
            out = c + 32 * L
            self.bn("transits.%d.nonlinear.0" % i, out)
            self.conv("transits.%d.linear" % i, (out // 2, out, 1), out, bias=(i == 2))
        self.conv("dense.linear", (192, 1024, 1), 1024, bias=False)
        self.w["dense.nonlinear.0.running_mean"] = rnd(192, scale=0.1)
        self.w["dense.nonlinear.0.running_var"] = 0.5 + torch.rand(192, generator=GEN).float().double()

    def conv(self, name, shape, fan, bias=True):
        self.w[name + ".weight"] = rnd(*shape, scale=1.4 / math.sqrt(fan))
        if bias:
            self.w[name + ".bias"] = rnd(shape[0], scale=0.1)

    def bn(self, name, c):
        self.w[name + ".weight"] = 1 + rnd(c, scale=0.1)
        self.w[name + ".bias"] = rnd(c, scale=0.1)
        self.w[name + ".running_mean"] = rnd(c, scale=0.1)
        self.w[name + ".running_var"] = 0.5 + torch.rand(c, generator=GEN).float().double()

    def exported(self):
        names = {}
        for n, path in enumerate(ming_paths()):
            names[path + ".weight"] = "onnx::Conv_%d" % (4423 + 3 * n)
            names[path + ".bias"] = "onnx::Conv_%d" % (4424 + 3 * n)
        out = {}
        import re
        for k, v in self.w.items():
            if k in names:
                out[names[k]] = v
                continue
            r = re.sub(r"^blocks\.(\d+)\.layers\.(\d+)\.",
                       lambda m: "xvector.block%d.tdnnd%d." % (int(m[1]) + 1, int(m[2]) + 1), k)
            r = re.sub(r"^transits\.(\d+)\.", lambda m: "xvector.transit%d." % (int(m[1]) + 1), r)
            r = re.sub(r"^dense\.", "xvector.dense.", r)
            out[r.replace(".0.", ".batchnorm.") if "nonlinear" in r else r] = v
        return out

    def norm(self, x, n, affine=True):
        return F.batch_norm(x, self.w[n + ".running_mean"], self.w[n + ".running_var"],
                            self.w.get(n + ".weight"), self.w.get(n + ".bias"), False, 0.0, 1e-5)

    def c1(self, x, n, **kw):
        return F.conv1d(x, self.w[n + ".weight"], self.w.get(n + ".bias"), **kw)

    def c2(self, x, n, **kw):
        return F.conv2d(x, self.w[n + ".weight"], self.w.get(n + ".bias"), **kw)

    def forward(self, feats):
        x = feats.transpose(1, 2)[:, None]
        x = F.relu(self.c2(x, "head.conv1", padding=1))
        for layer in ("head.layer1", "head.layer2"):
            for i, s in ((0, 2), (1, 1)):
                p = "%s.%d." % (layer, i)
                y = self.c2(F.relu(self.c2(x, p + "conv1", stride=(s, 1), padding=1)), p + "conv2", padding=1)
                sc = self.c2(x, p + "shortcut.0", stride=(2, 1)) if s == 2 else x
                x = F.relu(y + sc)
        x = F.relu(self.c2(x, "head.conv2", stride=(2, 1), padding=1))
        B, C, Fq, T = x.shape
        x = F.relu(self.c1(x.reshape(B, C * Fq, T), "tdnn.linear", stride=2, padding=2))
        for i, (c, L, d) in enumerate(MING_BLOCKS):
            for j in range(L):
                p = "blocks.%d.layers.%d." % (i, j)
                h = F.relu(self.c1(F.relu(self.norm(x, p + "nonlinear1.0")), p + "linear1"))
                Tn = h.shape[2]
                seg = torch.empty_like(h)
                for st in range(0, Tn, 100):
                    seg[:, :, st:st + 100] = h[:, :, st:st + 100].mean(2, keepdim=True)
                ctx = h.mean(2, keepdim=True) + seg
                gate = torch.sigmoid(self.c1(F.relu(self.c1(ctx, p + "cam_layer.linear1")), p + "cam_layer.linear2"))
                x = torch.cat([x, self.c1(h, p + "cam_layer.linear_local", padding=d, dilation=d) * gate], 1)
            x = self.c1(F.relu(self.norm(x, "transits.%d.nonlinear.0" % i)), "transits.%d.linear" % i)
        x = F.relu(x)
        pooled = torch.cat([x.mean(2), x.std(2, unbiased=True)], 1)
        return self.norm(self.c1(pooled[:, :, None], "dense.linear"), "dense.nonlinear.0")[:, :, 0]


def ming_features(x):
    x = x.astype(np.float64)
    frames = (len(x) - 400) // 160 + 1
    f = np.stack([x[i * 160:i * 160 + 400] for i in range(frames)])
    f = f - f.mean(1, keepdims=True)
    f[:, 1:] = f[:, 1:] - 0.97 * f[:, :-1].copy()
    f = f * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)) ** 0.85
    power = np.abs(np.fft.rfft(f, n=512, axis=1)) ** 2
    mel = lambda hz: 1127 * np.log(1 + hz / 700)
    lo, hi = mel(20.0), mel(8000.0)
    step = (hi - lo) / 81
    bins = mel(np.arange(256) * 31.25)
    w = np.zeros((257, 80))
    for m in range(80):
        l, c, r = lo + m * step, lo + (m + 1) * step, lo + (m + 2) * step
        w[:256, m] = np.maximum(0, np.minimum((bins - l) / (c - l), (r - bins) / (r - c)))
    e = np.log(np.maximum(power @ w, 1e-8))
    return e - e.mean(0, keepdims=True)


def mode_ming(out):
    net = Ming()
    save_safetensors(out + "/ming_onnx.safetensors", net.exported())
    x = speech_like(8000, 16000, 9)
    feats = ming_features(x)
    e = {"audio": x, "features": feats, "features720": ming_features(x[:720]),
         "embedding": net.forward(torch.from_numpy(feats)[None]),
         "embedding3": net.forward(torch.from_numpy(ming_features(x[:720]))[None])}
    save_safetensors(out + "/expected.safetensors", e)

if __name__ == "__main__":
    {"tiny": mode_tiny, "ming": mode_ming}[sys.argv[1]](sys.argv[2])
