# Reference KugelAudio voice in plain torch (float64) and numpy, written from the voice's
# equations: the causal, depthwise and trimmed transposed convolutions (whole and chunked), the
# VibeVoice acoustic decoder, connector and adaptive-norm diffusion head, the cosine and linear
# beta schedules with their inference tables, the multistep DPM-Solver++ and the stochastic
# solver of the voice, guided latent sampling, the control-token loop with its soft end, the
# rescaling and the peak limit. The Qwen2 decoder is lm_reference.qwen2. Noise enters through
# given arrays. It writes small model folders in the checkpoint layout and the expected outputs.
#
#   kugelaudio_reference.py OUTDIR
import copy
import json
import math
import os
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Platform", "Foundation", "tests", "data"))
import speech_reference_io as sio  # noqa: E402
import mlx_quant  # noqa: E402
import lm_reference as lm  # noqa: E402
import make_bpe_tokenizer as bpe  # noqa: E402

sio.CODES[np.dtype("uint32")] = "U32"

OUT = sys.argv[1]
F32 = np.float32
RNG = np.random.default_rng(20261217)

START, END, DIFF, EOT = 151652, 151653, 151654, 151643
CONTROL = [START, END, DIFF, EOT]
V = 151680
H = 64
VAE = 8
STEPS = 5
TEXT = "  Hello there, world.\n"

BASE = {
    "model_type": "kugelaudio",
    "acostic_vae_dim": VAE,
    "decoder_config": {"hidden_size": H, "num_hidden_layers": 2, "intermediate_size": 128,
                       "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6,
                       "vocab_size": V, "rope_theta": 10000.0, "tie_word_embeddings": False},
    "acoustic_tokenizer_config": {"vae_dim": VAE, "decoder_n_filters": 4, "encoder_ratios": [2, 2],
                                  "encoder_depths": "1-1-1", "layer_scale_init_value": 1e-6},
    "diffusion_head_config": {"hidden_size": H, "head_layers": 2, "head_ffn_ratio": 2.0,
                              "latent_size": VAE, "ddpm_num_steps": 1000,
                              "ddpm_num_inference_steps": STEPS},
}
LM_CFG = {"heads": 4, "kv_heads": 2, "layers": 2, "eps": 1e-6, "theta": 10000.0, "rope_scale": 1.0}
DEC_EPS = 1e-5


def r(*shape, scale=0.2):
    return (RNG.standard_normal(shape) * scale).astype(F32)


def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


# ---- convolutions (channels last in, channels last out) ------------------------------------

def causal_conv(x, w, b, stride):
    # w in torch layout [out, in/groups, k]; x [B, T, C]
    k = w.shape[-1]
    t = x.shape[1]
    end = (stride - t % stride) % stride
    xc = F.pad(x.transpose(1, 2), (k - stride, end))
    groups = x.shape[2] // w.shape[1]
    y = F.conv1d(xc, w, b, stride=stride, groups=groups)
    return y.transpose(1, 2)


def transposed_conv(x, w, b, stride):
    # w torch layout [in, out, k]; trims kernel − stride frames from the end
    k = w.shape[-1]
    y = F.conv_transpose1d(x.transpose(1, 2), w, b, stride=stride).transpose(1, 2)
    return y[:, : y.shape[1] - (k - stride)]


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * (w if w is not None else 1.0)


def gelu(x):
    return x * (1 + torch.erf(x / math.sqrt(2))) / 2


# ---- acoustic decoder ------------------------------------------------------------------------

def decoder_layout(cfg):
    a = cfg["acoustic_tokenizer_config"]
    ratios = a["encoder_ratios"]
    depths = list(reversed([int(p) for p in a["encoder_depths"].split("-") if p]))
    nf = a["decoder_n_filters"]
    widths = [nf * 2 ** (len(depths) - 1)]
    for i in range(len(ratios)):
        widths.append(nf if i == len(ratios) - 1 else widths[-1] // 2)
    return ratios, depths, widths


def make_acoustic(cfg, w):
    a = cfg["acoustic_tokenizer_config"]
    ratios, depths, widths = decoder_layout(cfg)
    p = "model.acoustic_tokenizer.decoder."
    w[p + "upsample_layers.0.0.conv.conv.weight"] = r(widths[0], VAE, 7, scale=0.3)
    w[p + "upsample_layers.0.0.conv.conv.bias"] = r(widths[0], scale=0.1)
    for s, (d, c) in enumerate(zip(depths, widths)):
        for bi in range(d):
            q = p + "stages.%d.%d." % (s, bi)
            w[q + "norm.weight"] = (1 + r(c, scale=0.1)).astype(F32)
            w[q + "ffn_norm.weight"] = (1 + r(c, scale=0.1)).astype(F32)
            w[q + "mixer.conv.conv.conv.weight"] = r(c, 1, 7, scale=0.3)
            w[q + "mixer.conv.conv.conv.bias"] = r(c, scale=0.1)
            w[q + "ffn.linear1.weight"] = r(4 * c, c, scale=0.3)
            w[q + "ffn.linear1.bias"] = r(4 * c, scale=0.1)
            w[q + "ffn.linear2.weight"] = r(c, 4 * c, scale=0.3)
            w[q + "ffn.linear2.bias"] = r(c, scale=0.1)
            if a.get("layer_scale_init_value", 1e-6) > 0:
                w[q + "gamma"] = (0.5 + r(c, scale=0.2)).astype(F32)
                w[q + "ffn_gamma"] = (0.5 + r(c, scale=0.2)).astype(F32)
        if s < len(ratios):
            k = 2 * ratios[s]
            w[p + "upsample_layers.%d.0.convtr.convtr.weight" % (s + 1)] = r(c, widths[s + 1], k, scale=0.3)
            w[p + "upsample_layers.%d.0.convtr.convtr.bias" % (s + 1)] = r(widths[s + 1], scale=0.1)
    w[p + "head.conv.conv.weight"] = r(1, widths[-1], 7, scale=0.5)
    w[p + "head.conv.conv.bias"] = r(1, scale=0.1)
    # The encoder and the semantic branch have no place in the voice.
    w["model.acoustic_tokenizer.encoder.downsample_layers.0.0.conv.conv.weight"] = r(4, 1, 7)
    w["model.semantic_tokenizer.encoder.head.conv.conv.weight"] = r(2, 2, 7)
    w["model.semantic_connector.fc1.weight"] = r(4, 4)


def decode(W, cfg, latents):
    ratios, depths, widths = decoder_layout(cfg)
    p = "model.acoustic_tokenizer.decoder."
    g = lambda k: T(W[p + k])
    x = causal_conv(latents, g("upsample_layers.0.0.conv.conv.weight"), g("upsample_layers.0.0.conv.conv.bias"), 1)
    for s, d in enumerate(depths):
        for bi in range(d):
            q = "stages.%d.%d." % (s, bi)
            h = causal_conv(rms(x, g(q + "norm.weight"), DEC_EPS), g(q + "mixer.conv.conv.conv.weight"),
                            g(q + "mixer.conv.conv.conv.bias"), 1)
            if p + q + "gamma" in W:
                h = h * g(q + "gamma")
            x = x + h
            f = gelu(rms(x, g(q + "ffn_norm.weight"), DEC_EPS) @ g(q + "ffn.linear1.weight").T + g(q + "ffn.linear1.bias"))
            f = f @ g(q + "ffn.linear2.weight").T + g(q + "ffn.linear2.bias")
            if p + q + "ffn_gamma" in W:
                f = f * g(q + "ffn_gamma")
            x = x + f
        if s < len(ratios):
            u = "upsample_layers.%d.0.convtr.convtr." % (s + 1)
            x = transposed_conv(x, g(u + "weight"), g(u + "bias"), ratios[s])
    return causal_conv(x, g("head.conv.conv.weight"), g("head.conv.conv.bias"), 1)


# ---- connector and diffusion head ------------------------------------------------------------

def make_head(w):
    F_ = int(2.0 * H)
    p = "model.prediction_head."
    w[p + "noisy_images_proj.weight"] = r(H, VAE, scale=0.3)
    w[p + "cond_proj.weight"] = r(H, H, scale=0.15)
    w[p + "t_embedder.mlp.0.weight"] = r(H, 256, scale=0.1)
    w[p + "t_embedder.mlp.2.weight"] = r(H, H, scale=0.15)
    for i in range(2):
        q = p + "layers.%d." % i
        w[q + "norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        w[q + "ffn.gate_proj.weight"] = r(F_, H, scale=0.15)
        w[q + "ffn.up_proj.weight"] = r(F_, H, scale=0.15)
        w[q + "ffn.down_proj.weight"] = r(H, F_, scale=0.15)
        w[q + "adaLN_modulation.1.weight"] = r(3 * H, H, scale=0.1)
    w[p + "final_layer.linear.weight"] = r(VAE, H, scale=0.3)
    w[p + "final_layer.adaLN_modulation.1.weight"] = r(2 * H, H, scale=0.1)
    c = "model.acoustic_connector."
    w[c + "fc1.weight"] = r(H, VAE, scale=0.3)
    w[c + "fc1.bias"] = r(H, scale=0.1)
    w[c + "norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
    w[c + "fc2.weight"] = r(H, H, scale=0.15)
    w[c + "fc2.bias"] = r(H, scale=0.1)


def connector(W, x):
    c = "model.acoustic_connector."
    g = lambda k: T(W[c + k])
    h = x @ g("fc1.weight").T + g("fc1.bias")
    h = rms(h, g("norm.weight"), 1e-6)
    return h @ g("fc2.weight").T + g("fc2.bias")


def t_embed(W, t):
    p = "model.prediction_head.t_embedder.mlp."
    freqs = torch.exp(torch.arange(128, dtype=torch.float64) * (-math.log(10000) / 128))
    args = T(t)[:, None] * freqs[None]
    e = torch.cat([torch.cos(args), torch.sin(args)], -1)
    h = e @ T(W[p + "0.weight"]).T
    return F.silu(h) @ T(W[p + "2.weight"]).T


def head(W, x, c):
    p = "model.prediction_head."
    g = lambda k: T(W[p + k])
    h = x @ g("noisy_images_proj.weight").T
    for i in range(2):
        q = "layers.%d." % i
        m = F.silu(c) @ g(q + "adaLN_modulation.1.weight").T
        shift, scale, gate = m.chunk(3, -1)
        n = rms(h, g(q + "norm.weight"), 1e-5) * (1 + scale) + shift
        f = (F.silu(n @ g(q + "ffn.gate_proj.weight").T) * (n @ g(q + "ffn.up_proj.weight").T)) @ g(q + "ffn.down_proj.weight").T
        h = h + gate * f
    m = F.silu(c) @ g("final_layer.adaLN_modulation.1.weight").T
    shift, scale = m.chunk(2, -1)
    return (rms(h, None, 1e-5) * (1 + scale) + shift) @ g("final_layer.linear.weight").T


# ---- schedules and solvers -------------------------------------------------------------------

def betas(N, schedule):
    if schedule == "linear":
        i = np.arange(N, dtype=F32)
        return (i / F32(N - 1) * F32(0.0199) + F32(0.0001)).astype(F32)
    ab = lambda u: math.cos((u + 0.008) / 1.008 * math.pi / 2) ** 2
    return np.array([min(1 - ab((i + 1) / N) / ab(i / N), 0.999) for i in range(N)]).astype(F32)


def training_alpha(N, schedule):
    return np.sqrt(np.cumprod((F32(1) - betas(N, schedule)).astype(F32), dtype=F32)).astype(F32)


def tables(N, schedule, n):
    ta = training_alpha(N, schedule)
    ts = [int(np.round((1 - i / n) * (N - 1))) for i in range(n)]
    al, si, la = [], [], []
    for t in ts:
        a = float(ta[t])
        f = math.sqrt((1 - a * a) / (a * a))
        g = 1 / math.sqrt(f * f + 1)
        al.append(F32(g)); si.append(F32(f * g)); la.append(F32(math.log(g) - math.log(f * g)))
    return ts, al + [F32(1)], si + [F32(0)], la + [F32(np.inf)]


def x0_of(pred, m, x, a, s):
    if pred == "epsilon":
        return (x - s * m) / a
    if pred == "sample":
        return m
    return a * x - s * m


def ode_run(tb, pred, x, outputs):
    ts, al, si, la = tb
    n, prev = len(ts), None
    for i in range(n):
        m = outputs[i]
        x0 = x0_of(pred, m, x, float(al[i]), float(si[i]))
        h = float(la[i + 1]) - float(la[i])
        c = -float(al[i + 1]) * (math.exp(-h) - 1)
        nx = (float(si[i + 1]) / float(si[i])) * x + c * x0
        if 0 < i < n - 1 and prev is not None:
            rr = (float(la[i]) - float(la[i - 1])) / h
            if rr != 0:
                nx = nx + (0.5 * c / rr) * (x0 - prev)
        prev, x = x0, nx
    return x


def sde_step(tb, pred, i, prev, m, x, z):
    ts, al, si, la = tb
    n = len(ts)
    x0 = x0_of(pred, m, x, float(al[i]), float(si[i]))
    h = float(la[i + 1]) - float(la[i])
    e = math.exp(-h)
    nx = (float(si[i + 1]) / float(si[i])) * e * x + float(al[i + 1]) * (1 - e * e) * x0
    if 0 < i < n - 1 and prev is not None:
        rr = (float(la[i]) - float(la[i - 1])) / h
        if rr != 0:
            nx = nx + (0.5 * float(al[i + 1]) * (1 - e * e) / rr) * (x0 - prev)
    nx = nx + float(si[i + 1]) * math.sqrt(1 - e * e) * z
    return nx, x0


class Noise:
    def __init__(self, rows):
        self.rows, self.at = rows, 0

    def next(self):
        v = T(self.rows[self.at: self.at + 1])
        self.at += 1
        return v


def sample_latent(W, cfg, tb, cond, neg, guidance, noise):
    pred = cfg["diffusion_head_config"].get("prediction_type", "v_prediction")
    guided = guidance > 1 and neg is not None
    batch = torch.cat([cond, neg], 0) if guided else cond
    P = batch @ T(W["model.prediction_head.cond_proj.weight"]).T
    x = noise.next()
    prev = None
    for i, t in enumerate(tb[0]):
        X = torch.cat([x, x], 0) if guided else x
        K = P + t_embed(W, np.full(X.shape[0], float(t)))
        O = head(W, X, K)
        if guided:
            O = O[1:] + guidance * (O[:1] - O[1:])
        x, prev = sde_step(tb, pred, i, prev, O, x, noise.next())
    return x


# ---- the voice -------------------------------------------------------------------------------

def lm_weights(W):
    out = {}
    for k, v in W.items():
        if k.startswith("model.language_model."):
            out["model." + k[len("model.language_model."):]] = v
    return out


def hidden_states(Wl, embeds):
    # lm_reference.qwen2 over given input embeddings: they become the table, the tokens count up,
    # and an identity head returns the hidden states.
    Wx = dict(Wl)
    Wx["model.embed_tokens.weight"] = embeds.numpy()
    Wx["lm_head.weight"] = np.eye(H)
    return torch.from_numpy(lm.qwen2(Wx, LM_CFG, [list(range(embeds.shape[0]))]))[0]


def choose(logits, has_latents):
    best = 0
    for i in range(1, 4):
        if logits[i] > logits[best] or (logits[i] == logits[best] and CONTROL[i] < CONTROL[best]):
            best = i
    tok = CONTROL[best]
    soft = has_latents and tok in (END, EOT) and logits[best] - 5 < logits[2]
    return tok, soft


def synthesize(W, cfg, prompt, guidance, budget, noise, forced=None):
    Wl = lm_weights(W)
    emb = T(W["model.language_model.embed_tokens.weight"])
    cond_seq = [emb[t] for t in prompt]
    neg_seq = [emb[START]] if guidance > 1 else None
    steps = cfg["diffusion_head_config"]["ddpm_num_inference_steps"]
    tb = tables(1000, cfg["diffusion_head_config"].get("ddpm_beta_schedule", "cosine"), steps)
    rows = T(W["lm_head.weight"][CONTROL])
    frames, decisions, conditions = [], [], []
    for p in range(budget):
        hcond = hidden_states(Wl, torch.stack(cond_seq))[-1:]
        conditions.append(hcond[0])
        logits = (hcond @ rows.T)[0].tolist()
        tok, soft = forced[p] if forced else choose(logits, bool(frames))
        decisions.append(tok)
        if tok == DIFF or soft:
            neg = hidden_states(Wl, torch.stack(neg_seq))[-1:] if neg_seq is not None else None
            f = sample_latent(W, cfg, tb, hcond, neg, guidance, noise)
            frames.append(f)
            if soft:
                break
            e = connector(W, f)[0]
            cond_seq.append(e)
            if neg_seq is not None:
                neg_seq.append(e)
            continue
        if tok == START:
            cond_seq.append(emb[START])
            continue
        break
    if not frames:
        return np.zeros(0, F32), decisions, conditions
    lat = torch.stack(frames, 1)  # [1, N, VAE]
    sc = float(W["model.speech_scaling_factor"])
    if not math.isnan(sc):
        lat = lat / sc - float(W["model.speech_bias_factor"])
    wave = decode(W, cfg, lat).reshape(-1)
    peak = wave.abs().max().item()
    if peak > 1:
        wave = wave * (0.95 / peak)
    return wave.numpy(), decisions, conditions


def format_prompt(text):
    line = text.strip(" \t\n\r\f\v\u00a0\u2028\u2029\u3000")
    if not line.startswith("Speaker"):
        line = "Speaker 0: " + line
    return (" Transform the text provided by various speakers into speech output, utilizing the "
            "distinct voice of each respective speaker.\n Text input:\n " + line + "\n Speech output:\n")


# ---- tokenizer -------------------------------------------------------------------------------

def tokenizer_files():
    vocab = {bpe.BYTES[b]: b for b in range(256)}
    merges = bpe.train(vocab)
    specials = [("<|endoftext|>", EOT), ("<|vision_start|>", START), ("<|vision_end|>", END),
                ("<|vision_pad|>", DIFF)]
    added = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
              "normalized": False, "single_word": False} for c, i in specials]
    data = {"version": "1.0", "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                        "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                      "byte_fallback": False, "vocab": vocab,
                      "merges": [a + " " + b for a, b in merges]}}
    config = {"tokenizer_class": "Qwen2Tokenizer", "eos_token": "<|endoftext|>"}
    special_map = {"eos_token": "<|endoftext|>"}
    return data, config, special_map


def write_tokenizer(folder):
    os.makedirs(folder, exist_ok=True)
    for name, doc in zip(("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"),
                         tokenizer_files()):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)


# ---- folders ---------------------------------------------------------------------------------

SHARD1 = "model-00001-of-00002.safetensors"
SHARD2 = "model-00002-of-00002.safetensors"


def write_folder(name, cfg, shard1=None, shard2=None, link1=None, link2=None, tokenizer="folder"):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    for file, tensors, link in ((SHARD1, shard1, link1), (SHARD2, shard2, link2)):
        if tensors is not None:
            sio.save_safetensors(os.path.join(folder, file), tensors)
        elif link is not None:
            os.symlink(os.path.join("..", link, file), os.path.join(folder, file))
    if tokenizer == "folder":
        write_tokenizer(folder)
    elif tokenizer == "subfolder":
        write_tokenizer(os.path.join(folder, "tokenizer"))


def variant(**changes):
    cfg = copy.deepcopy(BASE)
    for k, v in changes.items():
        if isinstance(v, dict) and k in cfg:
            cfg[k].update(v)
        else:
            cfg[k] = v
    return cfg


def quantize_rows(w, group, bits):
    # Zero rows are all alike: quantized once.
    wq = np.zeros((w.shape[0], w.shape[1] * bits // 32), np.uint32)
    sc = np.zeros((w.shape[0], w.shape[1] // group), F32)
    bi = np.zeros_like(sc)
    nz = np.nonzero(np.abs(w).sum(1))[0]
    zq, zs, zb = mlx_quant.quantize(np.zeros((1, w.shape[1]), F32), group, bits)
    wq[:], sc[:], bi[:] = zq, zs, zb
    q, s, b = mlx_quant.quantize(w[nz], group, bits)
    wq[nz], sc[nz], bi[nz] = q, s, b
    return wq, sc, bi


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    expected = {}
    ref = bpe.Reference(tokenizer_files()[0])

    # Weights: the language model and head in the first shard, the rest in the second; both
    # carry the scaling factor and the second one's wins.
    used = 400  # every byte and merge id lies below this
    W = {}
    emb = np.zeros((V, H), F32)
    emb[:used] = r(used, H, scale=0.5)
    emb[CONTROL] = r(4, H, scale=0.5)
    W["model.language_model.embed_tokens.weight"] = emb
    for i in range(2):
        p = "model.language_model.layers.%d." % i
        for n, (o, k) in {"q": (H, H), "k": (32, H), "v": (32, H)}.items():
            W[p + "self_attn.%s_proj.weight" % n] = r(o, k, scale=0.15)
            W[p + "self_attn.%s_proj.bias" % n] = r(o, scale=0.05)
        W[p + "self_attn.o_proj.weight"] = r(H, H, scale=0.15)
        W[p + "mlp.gate_proj.weight"] = r(128, H, scale=0.15)
        W[p + "mlp.up_proj.weight"] = r(128, H, scale=0.15)
        W[p + "mlp.down_proj.weight"] = r(H, 128, scale=0.15)
        W[p + "input_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        W[p + "post_attention_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        W[p + "self_attn.rotary_emb.inv_freq"] = r(8)
    W["model.language_model.norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
    W["lm_head.weight"] = np.zeros((V, H), F32)
    W["lm_head.weight"][:used] = r(used, H, scale=0.1)
    make_acoustic(BASE, W)
    make_head(W)
    W["model.speech_scaling_factor"] = np.array(0.05, F32)
    W["model.speech_bias_factor"] = np.array(0.1, F32)

    prompt = ref.encode(format_prompt(TEXT)) + [START]
    expected["generate.prompt"] = np.array(prompt, np.int32)
    noise_rows = r(80, VAE, scale=1.0)
    expected["generate.noise"] = noise_rows

    # Control rows chosen from the hidden states of the wanted path: begin speech, three
    # frames, then a soft end (speech end 10 against diffusion 6).
    want = [(START, False), (DIFF, False), (DIFF, False), (DIFF, False), (END, True)]
    logits = np.array([[3, 0, 1, -1], [0, -1, 3, -2], [0, -1, 3, -2], [0, -1, 3, -2], [0, 10, 6, -1]], np.float64)
    _, _, conds = synthesize(W, BASE, prompt, 3.0, len(want), Noise(noise_rows), forced=want)
    Hm = torch.stack(conds).numpy()
    rows = (np.linalg.pinv(Hm) @ logits).T.astype(F32)
    W["lm_head.weight"][CONTROL] = rows
    wave, decisions, _ = synthesize(W, BASE, prompt, 3.0, 16, Noise(noise_rows))
    assert decisions == [t for t, _ in want], decisions
    expected["generate.decisions"] = np.array(decisions, np.int32)
    expected["generate.wave"] = wave
    wave1, decisions1, _ = synthesize(W, BASE, prompt, 1.0, 16, Noise(noise_rows))
    expected["generate.g1.decisions"] = np.array(decisions1, np.int32)
    expected["generate.g1.wave"] = wave1

    shard1 = {k: v for k, v in W.items() if k.startswith("model.language_model.") or k == "lm_head.weight"}
    shard1["model.speech_scaling_factor"] = np.array(99.0, F32)
    shard2 = {k: v for k, v in W.items() if k not in shard1 or k == "model.speech_scaling_factor"}
    write_folder("base", BASE, shard1, shard2)
    write_folder("subfolder", BASE, link1="base", link2="base", tokenizer="subfolder")
    write_folder("hubtokenizer", BASE, link1="base", link2="base", tokenizer=None)
    write_tokenizer(os.path.join(OUT, "hub"))

    # The decoder, whole.
    lat = r(1, 5, VAE, scale=1.0)
    expected["decoder.latents"] = lat
    expected["decoder.wave"] = decode(W, BASE, T(lat)).numpy()

    # Layer scales off: other acoustic weights, same first shard.
    noscale = variant(acoustic_tokenizer_config={"layer_scale_init_value": 0.0})
    Wn = dict(W)
    for k in [k for k in Wn if k.startswith("model.acoustic_tokenizer.")]:
        del Wn[k]
    make_acoustic(noscale, Wn)
    expected["decoder.noscale.wave"] = decode(Wn, noscale, T(lat)).numpy()
    write_folder("noscale", noscale, link1="base",
                 shard2={k: v for k, v in Wn.items() if k not in shard1 or k == "model.speech_scaling_factor"})

    # Connector and head.
    x = r(2, VAE, scale=1.0)
    hid = r(2, H, scale=1.0)
    tt = np.array([999.0, 50.0], F32)
    expected["head.x"], expected["head.hidden"], expected["head.t"] = x, hid, tt
    c = T(hid) @ T(W["model.prediction_head.cond_proj.weight"]).T + t_embed(W, tt)
    expected["head.out"] = head(W, T(x), c).numpy()
    ci = r(1, 1, VAE, scale=1.0)
    expected["connector.in"] = ci
    expected["connector.out"] = connector(W, T(ci)).numpy()

    # Schedules and solvers.
    expected["schedule.cosine.betas"] = betas(1000, "cosine")
    expected["schedule.cosine.alpha"] = training_alpha(1000, "cosine")
    expected["schedule.linear.alpha"] = training_alpha(1000, "linear")
    for schedule in ("cosine", "linear"):
        ts, al, si, la = tables(1000, schedule, 20)
        expected["schedule.%s.t20" % schedule] = np.array(ts, np.int32)
        expected["schedule.%s.alpha20" % schedule] = np.array(al, F32)
        expected["schedule.%s.sigma20" % schedule] = np.array(si, F32)
    for n in (1, 2, 3):
        for pred in ("v_prediction", "epsilon", "sample"):
            tb = tables(1000, "cosine", n)
            x0 = r(1, VAE, scale=1.0)
            ms = r(n, 1, VAE, scale=1.0)
            zs = r(n, 1, VAE, scale=1.0)
            key = "solver%d.%s." % (n, pred)
            expected[key + "x"], expected[key + "m"], expected[key + "z"] = x0, ms, zs
            expected[key + "ode"] = ode_run(tb, pred, T(x0), [T(m) for m in ms]).numpy()
            xs, prev = T(x0), None
            for i in range(n):
                xs, prev = sde_step(tb, pred, i, prev, T(ms[i]), xs, T(zs[i]))
            expected[key + "sde"] = xs.numpy()

    # Guided and unguided latent sampling, on the base head and the schedule variants.
    cond = r(1, H, scale=1.0)
    neg = r(1, H, scale=1.0)
    lnoise = r(STEPS + 1, VAE, scale=1.0)
    expected["latent.cond"], expected["latent.neg"], expected["latent.noise"] = cond, neg, lnoise
    tb = tables(1000, "cosine", STEPS)
    expected["latent.g3"] = sample_latent(W, BASE, tb, T(cond), T(neg), 3.0, Noise(lnoise)).numpy()
    expected["latent.g1"] = sample_latent(W, BASE, tb, T(cond), T(neg), 1.0, Noise(lnoise)).numpy()
    for name, cfg in (("epsilon", variant(diffusion_head_config={"prediction_type": "epsilon"})),
                      ("sample", variant(diffusion_head_config={"prediction_type": "sample"})),
                      ("linear", variant(diffusion_head_config={"ddpm_beta_schedule": "linear"}))):
        tbv = tables(1000, cfg["diffusion_head_config"].get("ddpm_beta_schedule", "cosine"), STEPS)
        expected["latent.%s.g3" % name] = sample_latent(W, cfg, tbv, T(cond), T(neg), 3.0, Noise(lnoise)).numpy()
        write_folder(name, cfg, link1="base", link2="base")

    # Quantized: the head, the first layer's feed-forward and the condition projection carry
    # ".scales"; the table names layers with the checkpoint's "model." prefix and skips one.
    qcfg = variant(quantization={"group_size": 32, "bits": 4,
                                 "model.language_model.layers.0.mlp.up_proj": {"group_size": 64, "bits": 8},
                                 "model.prediction_head.noisy_images_proj": False})
    Wq = dict(W)
    q1 = dict(shard1)
    quantized = {"lm_head": (32, 4), "model.language_model.layers.0.mlp.gate_proj": (32, 4),
                 "model.language_model.layers.0.mlp.up_proj": (64, 8),
                 "model.prediction_head.cond_proj": (32, 4)}
    q2 = {k: v for k, v in shard2.items()}
    for layer, (group, bits) in quantized.items():
        w = W[layer + ".weight"]
        wq, sc, bi = quantize_rows(w, group, bits) if layer == "lm_head" else mlx_quant.quantize(w, group, bits)
        Wq[layer + ".weight"] = mlx_quant.dequantize(wq, sc, bi, group, bits)
        target = q1 if layer + ".weight" in q1 else q2
        target[layer + ".weight"], target[layer + ".scales"], target[layer + ".biases"] = wq, sc, bi
    qwave, qdecisions, _ = synthesize(Wq, qcfg, prompt, 3.0, 3, Noise(noise_rows))
    expected["generate.quantized.decisions"] = np.array(qdecisions, np.int32)
    expected["generate.quantized.wave"] = qwave
    expected["latent.quantized.g3"] = sample_latent(Wq, qcfg, tb, T(cond), T(neg), 3.0, Noise(lnoise)).numpy()
    write_folder("quantized", qcfg, q1, q2)

    # bitsandbytes: refused before any weight is read, so the weight file is not even valid.
    write_folder("bitsandbytes", variant(quantization_config={"quant_method": "bitsandbytes", "load_in_4bit": True}),
                 tokenizer=None)
    with open(os.path.join(OUT, "bitsandbytes", "model.safetensors"), "wb") as f:
        f.write(b"not a safetensors file")

    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), expected)
    print("peak before limit:", float(np.abs(wave).max()), "decisions", decisions, "g1", decisions1,
          "quantized", qdecisions)


if __name__ == "__main__":
    main()
