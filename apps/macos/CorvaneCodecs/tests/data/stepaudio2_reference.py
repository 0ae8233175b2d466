# Reference Step-Audio-2 token-to-waveform model in plain torch (float64), written from the
# model's equations: the diffusion-transformer velocity estimator, the guided Euler flow from the
# checkpoint's noise buffer, and the HiFT variant on a fixed source. It writes a random-weight
# model folder in the published layout ("flow.safetensors" with the estimator's positional child
# names, "hift.safetensors" with the vocoder's plain names and its window) at reduced estimator
# and encoder sizes, plus inputs and expected outputs.
#
#   stepaudio2_reference.py model OUTDIR
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import s3gen_reference as S  # noqa: E402  (the shared conformer encoder and HiFT references)
from speech_reference_io import save_safetensors  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)
GEN = torch.Generator().manual_seed(4321)

DIT = dict(dim=64, depth=2, heads=2, hd=32, mlp=4.0)
ENC_D, VOCAB, SPK, NOISE = 64, 6561, 192, 30000


def rnd(*shape, scale=1.0):
    return (torch.randn(*shape, generator=GEN) * scale).float().double()


# ---- checkpoint -----------------------------------------------------------------------------

def dit_weights():
    """Torch-layout DiT weights under the checkpoint's positional names."""
    d, inner, hidden = DIT["dim"], DIT["heads"] * DIT["hd"], int(DIT["dim"] * DIT["mlp"])
    W = {}

    def linear(name, cout, cin, scale=None):
        W[name + ".weight"] = rnd(cout, cin, scale=scale if scale is not None else 1 / math.sqrt(cin))
        W[name + ".bias"] = rnd(cout, scale=0.1)

    def norm(name, c):
        W[name + ".weight"] = 1 + rnd(c, scale=0.1)
        W[name + ".bias"] = rnd(c, scale=0.1)

    linear("t_embedder.mlp.0", d, 256)
    linear("t_embedder.mlp.2", d, d)
    linear("in_proj", d, 320)
    for n in range(DIT["depth"]):
        p = "blocks.%d." % n
        for q in ("to_q", "to_k", "to_v"):
            linear(p + "attn." + q, inner, d)
        linear(p + "attn.proj", d, inner)
        norm(p + "attn.q_norm", DIT["hd"])
        norm(p + "attn.k_norm", DIT["hd"])
        linear(p + "mlp.fc1", hidden, d)
        linear(p + "mlp.fc2", d, hidden)
        W[p + "conv.block.1.weight"] = rnd(d, d, 3, scale=1 / math.sqrt(3 * d))
        W[p + "conv.block.1.bias"] = rnd(d, scale=0.1)
        norm(p + "conv.block.3", d)
        W[p + "conv.block.6.weight"] = rnd(d, d, 3, scale=1 / math.sqrt(3 * d))
        W[p + "conv.block.6.bias"] = rnd(d, scale=0.1)
        # Modulation large enough that the gates matter.
        linear(p + "adaLN_modulation.1", 9 * d, d, scale=0.5 / math.sqrt(d))
    linear("final_layer.adaLN_modulation.1", 2 * d, d, scale=0.5 / math.sqrt(d))
    linear("final_layer.linear", 80, d)
    return W


def saved_layout(W):
    # Convolutions are stored as [out, kernel, in].
    return {k: (v.permute(0, 2, 1) if v.ndim == 3 else v) for k, v in W.items()}


# ---- estimator ------------------------------------------------------------------------------

def time_features(t, dim=256, max_period=10000.0):
    half = dim // 2
    freqs = torch.exp(-math.log(max_period) * torch.arange(half, dtype=torch.float32) / half).double()
    args = t[:, None] * freqs[None, :]
    e = torch.cat([torch.cos(args), torch.sin(args)], -1)
    if dim % 2:
        e = torch.cat([e, torch.zeros(e.shape[0], 1)], -1)
    return e


def gelu_tanh(x):
    return 0.5 * x * (1 + torch.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def mish(x):
    return x * torch.tanh(F.softplus(x))


class DiT:
    def __init__(self, W):
        self.W = W

    def lin(self, x, name):
        return F.linear(x, self.W[name + ".weight"], self.W[name + ".bias"])

    def temb(self, t):
        h = self.lin(time_features(t * 1000.0), "t_embedder.mlp.0")
        return self.lin(F.silu(h), "t_embedder.mlp.2")

    def attn(self, x, p, mask):
        B, T, _ = x.shape
        H, D = DIT["heads"], DIT["hd"]
        q, k, v = (self.lin(x, p + n).view(B, T, H, D).transpose(1, 2) for n in ("to_q", "to_k", "to_v"))
        q = F.layer_norm(q, (D,), self.W[p + "q_norm.weight"], self.W[p + "q_norm.bias"], 1e-5)
        k = F.layer_norm(k, (D,), self.W[p + "k_norm.weight"], self.W[p + "k_norm.bias"], 1e-5)
        s = q @ k.transpose(-1, -2) * D ** -0.5
        if mask is not None:
            s = torch.where(mask[:, None], s, torch.tensor(-math.inf))
        o = torch.softmax(s, -1) @ v
        return self.lin(o.transpose(1, 2).reshape(B, T, H * D), p + "proj")

    def conv(self, x, p):
        y = F.conv1d(F.pad(x.transpose(1, 2), (2, 0)), self.W[p + "1.weight"], self.W[p + "1.bias"])
        y = F.layer_norm(y.transpose(1, 2), (y.shape[1],), self.W[p + "3.weight"], self.W[p + "3.bias"], 1e-5)
        y = mish(y).transpose(1, 2)
        return F.conv1d(F.pad(y, (2, 0)), self.W[p + "6.weight"], self.W[p + "6.bias"]).transpose(1, 2)

    def block(self, x, c, mask, p):
        m = self.lin(F.silu(c), p + "adaLN_modulation.1").chunk(9, -1)
        ln = lambda y: F.layer_norm(y, y.shape[-1:], None, None, 1e-6)
        x = x + m[2] * self.attn(ln(x) * (1 + m[1]) + m[0], p + "attn.", mask)
        x = x + m[8] * self.conv(ln(x) * (1 + m[7]) + m[6], p + "conv.block.")
        h = self.lin(gelu_tanh(self.lin(ln(x) * (1 + m[4]) + m[3], p + "mlp.fc1")), p + "mlp.fc2")
        return x + m[5] * h

    def __call__(self, x, c, mask=None):
        h = self.lin(x.transpose(1, 2), "in_proj")
        for n in range(DIT["depth"]):
            h = self.block(h, c, mask, "blocks.%d." % n)
        shift, scale = self.lin(F.silu(c), "final_layer.adaLN_modulation.1").chunk(2, -1)
        h = F.layer_norm(h, h.shape[-1:], None, None, 1e-6) * (1 + scale) + shift
        return self.lin(h, "final_layer.linear").transpose(1, 2)


# ---- flow -----------------------------------------------------------------------------------

def flow_mel(FW, enc, dit, token, prompt_token, prompt_feat, emb, n):
    e = emb / (torch.sqrt((emb ** 2).sum(1, keepdim=True)) + 1e-8)
    spks = F.linear(e, FW["spk_embed_affine_layer.weight"], FW["spk_embed_affine_layer.bias"])
    tokens = torch.cat([prompt_token, token], 1).clamp(0, VOCAB - 1)
    x = FW["input_embedding.weight"][tokens]
    h, _ = S.encoder_forward(x, torch.tensor([tokens.shape[1]]), enc, ENC_D)
    h = F.linear(h, FW["encoder_proj.weight"], FW["encoder_proj.bias"])
    L, Fp = h.shape[1], prompt_feat.shape[1]
    cond = torch.cat([prompt_feat, torch.zeros(1, L - Fp, 80)], 1).transpose(1, 2)
    mu = h.transpose(1, 2)
    x = FW["decoder.rand_noise"][:, :, :L].clone()
    grid = torch.linspace(0, 1, n + 1, dtype=torch.float32) * torch.tensor(1.5707963, dtype=torch.float32)
    t_span = 1 - torch.cos(grid.double())
    mask = torch.ones(2, 1, L, dtype=torch.bool)
    t, dt = t_span[0], t_span[1] - t_span[0]
    for k in range(1, n + 1):
        c = dit.temb(torch.stack([t, t]))[:, None, :]
        inp = torch.cat([torch.cat([x, x]), torch.cat([mu, torch.zeros_like(mu)]),
                         torch.cat([spks, torch.zeros_like(spks)])[:, :, None].expand(2, 80, L),
                         torch.cat([cond, torch.zeros_like(cond)])], 1)
        v = dit(inp, c, mask)
        x = x + dt * (1.7 * v[:1] - 0.7 * v[1:])
        t = t + dt
        if k < n:
            dt = t_span[k + 1] - t
    return x[:, :, Fp:]


def vocoder_checkpoint_names(saved):
    """The HiFT module keys back to the published names: ".conv" dropped before the suffix."""
    out = {}
    for k, v in saved.items():
        for suffix in (".conv.weight", ".conv.bias"):
            short = k[: -len(suffix)] + suffix[len(".conv"):]
            if k.endswith(suffix) and (".convs1." in k or ".convs2." in k or short.startswith(
                    ("conv_pre.", "conv_post.", "ups.", "source_downs.", "f0_predictor.condnet."))):
                k = short
                break
        out[k] = v
    return out


def mode_model(out):
    FW = dit_weights()
    flow = {"decoder.estimator." + k: v for k, v in saved_layout(FW).items()}
    FW = {k: v for k, v in FW.items()}
    emb_table = rnd(VOCAB, ENC_D)
    spk_w, spk_b = rnd(80, SPK, scale=1 / math.sqrt(SPK)), rnd(80, scale=0.1)
    proj_w, proj_b = rnd(80, ENC_D, scale=1 / math.sqrt(ENC_D)), rnd(80, scale=0.1)
    noise = rnd(1, 80, NOISE)
    top = {"input_embedding.weight": emb_table, "spk_embed_affine_layer.weight": spk_w,
           "spk_embed_affine_layer.bias": spk_b, "encoder_proj.weight": proj_w, "encoder_proj.bias": proj_b,
           "decoder.rand_noise": noise}
    flow.update(top)
    enc = S.encoder_weights(ENC_D)
    flow.update(enc.saved("encoder."))
    save_safetensors(out + "/flow.safetensors", flow)
    hift = S.hift_weights()
    hsaved = vocoder_checkpoint_names(hift.saved())
    hsaved["stft_window"] = S.hann_periodic(16)
    save_safetensors(out + "/hift.safetensors", hsaved)
    # A file the hub snapshot carries along.
    with open(out + "/config.yaml", "w") as f:
        f.write("sample_rate: 24000\n")

    dit = DiT(FW)
    e = {}
    # Time features, an even and an odd width.
    e["tf_t"] = torch.tensor([0.0, 0.5, 3.0])
    e["tf_256"] = time_features(e["tf_t"], 256)
    e["tf_7"] = time_features(e["tf_t"], 7)
    # The estimator on two items, the second with its last two frames masked.
    x, c = rnd(2, 320, 7), dit.temb(torch.tensor([0.2, 0.9]))[:, None, :]
    mask = torch.ones(2, 1, 7, dtype=torch.bool)
    mask[1, 0, 5:] = False
    e["dit_x"], e["dit_c"], e["dit_mask"] = x, c, mask
    e["dit_t"] = torch.tensor([0.2, 0.9])
    e["dit_v"], e["dit_v_nomask"] = dit(x, c, mask), dit(x, c)
    # The flow: 3 prompt and 4 new tokens, the prompt's mel as long as its tokens or odd-sized.
    pt, tok = torch.tensor([[5, 17, 6000]]), torch.tensor([[1, 6560, 22, 9]])
    emb = rnd(1, SPK)
    e["prompt_token"], e["token"], e["embedding"] = pt.int(), tok.int(), emb
    for name, fp, n in (("a", 6, 2), ("b", 3, 1), ("c", 6, 10)):
        pf = rnd(1, fp, 80)
        e[name + "_feat"] = pf
        e[name + "_mel"] = flow_mel(top, enc, dit, tok, pt, pf, emb, n)
    # The vocoder on the generated mel's first frames with a fixed source.
    g = S.HiFT(hift, step_audio2=True)
    mel = e["a_mel"][:, :, :2]
    fixed = rnd(1, 1, 480 * mel.shape[2], scale=0.1)
    e["fixed_source"], e["fixed_wave"] = fixed, g.decode(mel, fixed)
    save_safetensors(out + "/expected.safetensors", e)


if __name__ == "__main__":
    {"model": mode_model}[sys.argv[1]](sys.argv[2])
