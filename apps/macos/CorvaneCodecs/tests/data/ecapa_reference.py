# Reference ECAPA-TDNN backbone in plain torch (float64), written from its equations: time-delay
# blocks (zero or reflect padding, conv -> ReLU -> batch norm), SE-Res2Net blocks, feature
# aggregation, attentive statistics pooling with and without global context. Random weights in
# the module's keys and MLX layout ([out, kernel, in]) for two small configurations, with the
# expected embeddings.
#
#   ecapa_reference.py tiny OUTDIR
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from speech_reference_io import load_safetensors, save_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
GEN = torch.Generator().manual_seed(11)
CONFIGS = {
    "context_reflect": dict(inputSize=8, channels=16, embedDim=6, kernelSizes=[5, 3, 3, 3, 1],
                            dilations=[1, 2, 3, 4, 1], attentionChannels=4, res2netScale=4, seChannels=4,
                            globalContext=True, reflectPadding=True),
    "plain": dict(inputSize=8, channels=16, embedDim=6, kernelSizes=[3, 3, 5, 3, 1],
                  dilations=[1, 1, 2, 3, 1], attentionChannels=4, res2netScale=2, seChannels=4,
                  globalContext=False, reflectPadding=False),
}



def rnd(*shape, scale=1.0):
    return (torch.randn(*shape, generator=GEN) * scale).float().double()


class Ecapa:
    def __init__(self, c):
        self.c, self.w = c, {}
        C = c["channels"]
        k = c["kernelSizes"]
        self.tdnn("block0", c["inputSize"], C, k[0])
        for i in (1, 2, 3):
            p = "block%d." % i
            self.tdnn(p + "tdnn1", C, C, 1)
            for j in range(c["res2netScale"] - 1):
                s = C // c["res2netScale"]
                self.tdnn(p + "res2net_block.blocks.%d" % j, s, s, k[i])
            self.tdnn(p + "tdnn2", C, C, 1)
            self.conv(p + "se_block.conv1", c["seChannels"], C, 1)
            self.conv(p + "se_block.conv2", C, c["seChannels"], 1)
        self.tdnn("mfa", 3 * C, 3 * C, k[4])
        self.tdnn("asp.tdnn", 9 * C if c["globalContext"] else 3 * C, c["attentionChannels"], 1)
        self.conv("asp.conv", 3 * C, c["attentionChannels"], 1)
        self.bn("asp_bn", 6 * C)
        self.conv("fc", c["embedDim"], 6 * C, 1)

    def conv(self, name, cout, cin, k):
        self.w[name + ".weight"] = rnd(cout, cin, k, scale=1.2 / math.sqrt(cin * k))
        self.w[name + ".bias"] = rnd(cout, scale=0.1)

    def bn(self, name, c):
        self.w[name + ".weight"] = 1 + rnd(c, scale=0.1)
        self.w[name + ".bias"] = rnd(c, scale=0.1)
        self.w[name + ".running_mean"] = rnd(c, scale=0.1)
        self.w[name + ".running_var"] = 0.5 + torch.rand(c, generator=GEN).float().double()

    def tdnn(self, name, cin, cout, k):
        self.conv(name + ".conv", cout, cin, k)
        self.bn(name + ".norm", cout)

    def saved(self):
        return {k: (v.permute(0, 2, 1) if v.ndim == 3 else v) for k, v in self.w.items()}

    # channels-first forward
    def norm(self, x, n):
        w = self.w
        return F.batch_norm(x, w[n + ".running_mean"], w[n + ".running_var"], w[n + ".weight"], w[n + ".bias"],
                            False, 0.0, 1e-5)

    def run_tdnn(self, x, n, d=1, reflect=None):
        reflect = self.c["reflectPadding"] if reflect is None else reflect
        k = self.w[n + ".conv.weight"].shape[2]
        p = (k - 1) * d // 2
        if reflect and p > 0:
            x = F.pad(x, (p, p), mode="reflect")
            pad = 0
        else:
            pad = p
        y = F.conv1d(x, self.w[n + ".conv.weight"], self.w[n + ".conv.bias"], padding=pad, dilation=d)
        return self.norm(F.relu(y), n + ".norm")

    def forward(self, feats):
        c = self.c
        x = self.run_tdnn(feats.transpose(1, 2), "block0")
        ys = []
        for i in (1, 2, 3):
            p = "block%d." % i
            h = self.run_tdnn(x, p + "tdnn1")
            parts = torch.chunk(h, c["res2netScale"], 1)
            outs = [parts[0]]
            for j in range(1, c["res2netScale"]):
                inp = parts[j] if j == 1 else parts[j] + outs[-1]
                outs.append(self.run_tdnn(inp, p + "res2net_block.blocks.%d" % (j - 1), c["dilations"][i]))
            h = self.run_tdnn(torch.cat(outs, 1), p + "tdnn2")
            s = h.mean(2, keepdim=True)
            s = torch.sigmoid(F.conv1d(F.relu(F.conv1d(s, self.w[p + "se_block.conv1.weight"],
                                                       self.w[p + "se_block.conv1.bias"])),
                                       self.w[p + "se_block.conv2.weight"], self.w[p + "se_block.conv2.bias"]))
            x = h * s + x
            ys.append(x)
        h = self.run_tdnn(torch.cat(ys, 1), "mfa")
        a = h
        if c["globalContext"]:
            T = h.shape[2]
            m = h.mean(2, keepdim=True).expand(-1, -1, T)
            sd = torch.sqrt(h.var(2, keepdim=True, unbiased=False) + 1e-9).expand(-1, -1, T)
            a = torch.cat([h, m, sd], 1)
        att = F.conv1d(torch.tanh(self.run_tdnn(a, "asp.tdnn", reflect=False)), self.w["asp.conv.weight"],
                       self.w["asp.conv.bias"])
        wgt = torch.softmax(att, 2)
        mean = (wgt * h).sum(2)
        std = torch.sqrt(torch.clamp((wgt * h * h).sum(2) - mean * mean, min=1e-9))
        s = self.norm(torch.cat([mean, std], 1), "asp_bn")
        return F.conv1d(s[:, :, None], self.w["fc.weight"], self.w["fc.bias"])[:, :, 0]


def mode_tiny(out):
    e = {"feats": rnd(2, 20, 8)}
    for name, c in CONFIGS.items():
        net = Ecapa(c)
        save_safetensors(out + "/%s.safetensors" % name, net.saved())
        e[name] = net.forward(e["feats"])
        with open(out + "/%s.json" % name, "w") as f:
            json.dump(c, f)
    save_safetensors(out + "/expected.safetensors", e)


if __name__ == "__main__":
    {"tiny": mode_tiny}[sys.argv[1]](sys.argv[2])
