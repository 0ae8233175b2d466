# Reference PocketTTS voice in plain torch (float64) and numpy, written from the voice's
# equations: a causal transformer with rotary pairs over [voice; text; frames] recomputed from
# scratch at every step, the adaptive-layer-norm flow head integrated from noise, the
# end-of-speech probe, and the codec's latent decoder (kernel-1 projection, depthwise transposed
# upsampling, a context-window transformer, the SEANet decoder). It writes small voice folders
# in the real layout (config.json, safetensors weights, a spm_train tokenizer, voice files) and
# the expected outputs of their generations.
#
#   pocket_reference.py OUTDIR
import json
import math
import os
import struct
import subprocess
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
from mimi_reference import conv_stream, convtr_stream, rope_pairs, seanet_decode, seanet_encode  # noqa: E402

D, HEADS, LAYERS, HIDDEN, FLOW_DIM, FLOW_DEPTH, LDIM = 64, 4, 2, 4, 64, 2, 16
MIMI = dict(dimension=32, nfilters=4, ratios=[8, 6, 5, 4], ksize=7, res_ksize=3, last_ksize=3,
            dilation_base=2, compress=2, d_model=32, heads=2, layers=2, context=16, ff=64,
            max_period=10000.0)
SPK_BINS, SPK_DIM, DUR_DIM = 4, 16, 8
FRAME = 1920
# Three sentences too long to share a group of 50 tokens (the generation test reads the same text).
GROUPS_TEXT = ("the quick brown fox jumps over the lazy dog while students learn maths and science at home "
               "today with clear calm speech. Hello world a small voice reads every answer aloud while the "
               "quick brown fox jumps over the lazy dog at home today! Is it ready yes no maybe why how what "
               "when where hi the small voice reads every answer aloud with calm speech?")
GROUP_FRAMES = 6  # the frame limit of each group
CORPUS_WORDS = ("the quick brown fox jumps over lazy dog hello world a small voice reads every "
                "answer aloud while students learn maths and science at home today with clear "
                "calm speech is it ready yes no maybe why how what when where hi").split()


# ---- files ---------------------------------------------------------------------------------

def bf16_round(a):
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
    return ((u + np.uint32(0x8000)) & np.uint32(0xFFFF0000)).view(np.float32)


def save_safetensors(path, tensors, dtype="F32"):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        if a.dtype.kind == "f" and dtype == "BF16":
            raw = (bf16_round(a).view(np.uint32) >> 16).astype(np.uint16).tobytes()
            code = "BF16"
        elif a.dtype.kind == "f":
            raw, code = a.astype(np.float32).tobytes(), "F32"
        elif a.dtype == np.uint32:
            raw, code = a.tobytes(), "U32"
        else:
            raw, code = a.astype(np.int32).tobytes(), "I32"
        header[name] = {"dtype": code, "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(raw)]}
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


def train_tokenizer(outdir, rng):
    lines = []
    for _ in range(400):
        n = int(rng.integers(3, 13))
        s = " ".join(CORPUS_WORDS[int(i)] for i in rng.integers(0, len(CORPUS_WORDS), n))
        lines.append(s[0].upper() + s[1:] + [".", "?", "!", "..."][int(rng.integers(0, 4))])
    corpus = os.path.join(outdir, "corpus.txt")
    with open(corpus, "w") as f:
        f.write("\n".join(lines) + "\n")
    prefix = os.path.join(outdir, "tok")
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + prefix,
                    "--vocab_size=96", "--model_type=unigram", "--character_coverage=1.0",
                    "--num_threads=1"], check=True, capture_output=True)
    os.remove(corpus)
    os.remove(prefix + ".vocab")
    return prefix + ".model", 96


def spm_ids(model, text):
    out = subprocess.run(["spm_encode", "--model=" + model, "--output_format=id"], input=text + "\n",
                         capture_output=True, text=True, check=True).stdout.split()
    return [int(t) for t in out]


def spm_text(model, ids):
    return subprocess.run(["spm_decode", "--model=" + model, "--input_format=id"],
                          input=" ".join(str(i) for i in ids) + "\n", capture_output=True, text=True,
                          check=True).stdout.rstrip("\n")


def words(text):
    return len([w for w in text.split(" ") if w])


def sentence_groups(model, text):
    """The text cut at runs of sentence-end tokens, then joined into groups of at most 50 tokens
    (ASCII text: no case mapping beyond the first letter is needed)."""
    t = text.strip()
    t = t.replace("\n", " ").replace("\r", " ").replace("  ", " ")
    t = t[0].upper() + t[1:]
    if t[-1].isalnum():
        t += "."
    ids, ends = spm_ids(model, t), set(spm_ids(model, ".!...?"))
    bounds, seen_end = [0], False
    for i, tok in enumerate(ids):
        if tok in ends:
            seen_end = True
        elif seen_end:
            bounds.append(i)
            seen_end = False
    bounds.append(len(ids))
    groups, current, count = [], "", 0
    for a, b in zip(bounds, bounds[1:]):
        piece = spm_text(model, ids[a:b])
        if not current:
            current, count = piece, b - a
        elif count + b - a <= 50:
            current, count = current + " " + piece, count + b - a
        else:
            groups.append(current.strip(" \t"))
            current, count = piece, b - a
    if current:
        groups.append(current.strip(" \t"))
    return groups


# ---- weights, training naming, torch layouts --------------------------------------------------

def weight_shapes(lut_dim, with_encoder):
    s = []
    cp = "flow_lm.condition_provider.conditioners."
    s.append((cp + "transcript_in_segment.embed.weight", (0, lut_dim), "normal"))
    if lut_dim != D:
        s.append((cp + "transcript_in_segment.output_proj.weight", (D, lut_dim), lut_dim))
    s.append((cp + "speaker_wavs.output_proj.weight", (D, MIMI["dimension"]), MIMI["dimension"]))
    s.append((cp + "num_speakers.embed.weight", (SPK_BINS + 1, SPK_DIM), "normal"))
    s.append((cp + "num_speakers.output_proj.weight", (D, SPK_DIM), SPK_DIM))
    s.append((cp + "duration_delta.output_proj.weight", (D, DUR_DIM), DUR_DIM))
    s += [("flow_lm.emb_std", (LDIM,), "std"), ("flow_lm.emb_mean", (LDIM,), "bias"),
          ("flow_lm.bos_emb", (LDIM,), "normal"), ("flow_lm.input_linear.weight", (D, LDIM), LDIM)]
    for i in range(LAYERS):
        p = "flow_lm.backbone.layers.%d." % i
        s += [(p + "self_attn.in_proj_weight", (3 * D, D), D), (p + "self_attn.out_proj.weight", (D, D), D),
              (p + "norm1.weight", (D,), "gain"), (p + "norm1.bias", (D,), "bias"),
              (p + "norm2.weight", (D,), "gain"), (p + "norm2.bias", (D,), "bias"),
              (p + "linear1.weight", (HIDDEN * D, D), D), (p + "linear2.weight", (D, HIDDEN * D), HIDDEN * D)]
    s += [("flow_lm.out_norm.weight", (D,), "gain"), ("flow_lm.out_norm.bias", (D,), "bias"),
          ("flow_lm.out_eos.weight", (1, D), D), ("flow_lm.out_eos.bias", (1,), "bias")]
    f = "flow_lm.flow."
    for j in range(2):
        p = f + "time_embed.%d." % j
        s += [(p + "freqs", (128,), "freqs"), (p + "mlp.0.weight", (FLOW_DIM, 256), 256),
              (p + "mlp.0.bias", (FLOW_DIM,), "bias"), (p + "mlp.2.weight", (FLOW_DIM, FLOW_DIM), FLOW_DIM),
              (p + "mlp.2.bias", (FLOW_DIM,), "bias"), (p + "mlp.3.alpha", (FLOW_DIM,), "gain")]
    s += [(f + "cond_embed.weight", (FLOW_DIM, D), D), (f + "cond_embed.bias", (FLOW_DIM,), "bias"),
          (f + "input_proj.weight", (FLOW_DIM, LDIM), LDIM), (f + "input_proj.bias", (FLOW_DIM,), "bias")]
    for k in range(FLOW_DEPTH):
        p = f + "res_blocks.%d." % k
        s += [(p + "in_ln.weight", (FLOW_DIM,), "gain"), (p + "in_ln.bias", (FLOW_DIM,), "bias"),
              (p + "mlp.0.weight", (FLOW_DIM, FLOW_DIM), FLOW_DIM), (p + "mlp.0.bias", (FLOW_DIM,), "bias"),
              (p + "mlp.2.weight", (FLOW_DIM, FLOW_DIM), FLOW_DIM), (p + "mlp.2.bias", (FLOW_DIM,), "bias"),
              (p + "adaLN_modulation.1.weight", (3 * FLOW_DIM, FLOW_DIM), FLOW_DIM),
              (p + "adaLN_modulation.1.bias", (3 * FLOW_DIM,), "bias")]
    s += [(f + "final_layer.linear.weight", (LDIM, FLOW_DIM), FLOW_DIM),
          (f + "final_layer.linear.bias", (LDIM,), "bias"),
          (f + "final_layer.adaLN_modulation.1.weight", (2 * FLOW_DIM, FLOW_DIM), FLOW_DIM),
          (f + "final_layer.adaLN_modulation.1.bias", (2 * FLOW_DIM,), "bias")]

    c, m = MIMI, "mimi.model."
    nf, dim = c["nfilters"], c["dimension"]

    def conv(name, cout, cin, k):
        s.append((m + name + ".weight", (cout, cin, k), cin * k))
        s.append((m + name + ".bias", (cout,), "bias"))

    def resblock(prefix, d):
        conv(prefix + ".block.1.conv.conv", d // c["compress"], d, c["res_ksize"])
        conv(prefix + ".block.3.conv.conv", d, d // c["compress"], 1)

    mult = 1
    if with_encoder:
        conv("encoder.model.0.conv.conv", nf, 1, c["ksize"])
    for i, r in enumerate(reversed(c["ratios"])):
        d = mult * nf
        if with_encoder:
            resblock("encoder.model.%d" % (1 + 3 * i), d)
            conv("encoder.model.%d.conv.conv" % (3 + 3 * i), 2 * d, d, 2 * r)
        mult *= 2
    if with_encoder:
        conv("encoder.model.14.conv.conv", dim, mult * nf, c["last_ksize"])
    conv("decoder.model.0.conv.conv", mult * nf, dim, c["ksize"])
    for i, r in enumerate(c["ratios"]):
        d = mult * nf
        s.append((m + "decoder.model.%d.convtr.convtr.weight" % (2 + 3 * i), (d, d // 2, 2 * r), d))
        s.append((m + "decoder.model.%d.convtr.convtr.bias" % (2 + 3 * i), (d // 2,), "bias"))
        resblock("decoder.model.%d" % (3 + 3 * i), d // 2)
        mult //= 2
    conv("decoder.model.14.conv.conv", 1, nf, c["last_ksize"])
    Dm, ff = c["d_model"], c["ff"]
    for side in (("encoder_transformer", "decoder_transformer") if with_encoder else ("decoder_transformer",)):
        for i in range(c["layers"]):
            p = m + "%s.transformer.layers.%d." % (side, i)
            s += [(p + "self_attn.in_proj_weight", (3 * Dm, Dm), Dm), (p + "self_attn.out_proj.weight", (Dm, Dm), Dm),
                  (p + "norm1.weight", (Dm,), "gain"), (p + "norm1.bias", (Dm,), "bias"),
                  (p + "norm2.weight", (Dm,), "gain"), (p + "norm2.bias", (Dm,), "bias"),
                  (p + "linear1.weight", (ff, Dm), Dm), (p + "linear2.weight", (Dm, ff), ff),
                  (p + "layer_scale_1.scale", (Dm,), "scale"), (p + "layer_scale_2.scale", (Dm,), "scale")]
    if with_encoder:
        s.append((m + "downsample.conv.conv.conv.weight", (dim, dim, 4), dim * 4))
    s.append((m + "upsample.convtr.convtr.weight", (dim, 1, 4), 2))
    s.append((m + "quantizer.output_proj.weight", (Dm, LDIM, 1), LDIM))
    return s


def random_weights(rng, n_bins, lut_dim, with_encoder):
    w = {}
    for name, shape, kind in weight_shapes(lut_dim, with_encoder):
        if shape[0] == 0:
            shape = (n_bins + 1,) + shape[1:]
        if isinstance(kind, int):
            a = rng.standard_normal(shape) / math.sqrt(kind)
        elif kind == "normal":
            a = rng.standard_normal(shape)
        elif kind == "bias":
            a = 0.1 * rng.standard_normal(shape)
        elif kind == "gain":
            a = 1.0 + 0.2 * rng.standard_normal(shape)
        elif kind == "std":
            a = rng.uniform(0.5, 1.5, shape)
        elif kind == "scale":
            a = rng.uniform(0.2, 1.0, shape)
        else:  # the timestep frequencies, as the float32 computation gives them
            factor = np.float32(-np.float32(math.log(10000.0)) / np.float32(128))
            a = np.exp(np.arange(128, dtype=np.float32) * factor)
        w[name] = bf16_round(np.asarray(a, np.float32))
    return w


def extra_keys(rng):
    """Keys a training checkpoint carries that the voice drops."""
    return {"mimi.model.quantizer.vq.layers.0._codebook.embedding_sum": np.ones((4, 4), np.float32),
            "mimi.model.encoder.model.0.conv.learnt_padding": np.zeros((1, 1, 1), np.float32),
            "flow_lm.w_s_t.something.weight": np.ones((2, 2), np.float32),
            "speaker_wavs": np.ones((1, MIMI["dimension"], 2), np.float32)}


SEANET_R, SEANET_L = 4, 1


def seanet_table(prefix, decoder):
    t = [(prefix + ".model.0", prefix + ".init_conv1d")]
    i = 1
    for r in range(SEANET_R):
        base = prefix + ".layers.%d" % r
        if decoder:
            t.append((prefix + ".model.%d" % (i + 1), base + ".upsample"))
            i += 2
        for h in range(SEANET_L):
            t.append((prefix + ".model.%d.block.1" % i, base + ".residuals.%d.block.0" % h))
            t.append((prefix + ".model.%d.block.3" % i, base + ".residuals.%d.block.1" % h))
            i += 1
        if not decoder:
            t.append((prefix + ".model.%d" % (i + 1), base + ".downsample"))
            i += 2
    t.append((prefix + ".model.%d" % (i + 1), prefix + ".final_conv1d"))
    return t


def module_naming(w):
    """The voice module's own names and layouts for the training checkpoint `w`."""
    table = sorted(seanet_table("mimi.encoder", False) + seanet_table("mimi.decoder", True),
                   key=lambda p: -len(p[0]))
    out = {}
    cp = "flow_lm.condition_provider.conditioners."
    for key, a in w.items():
        k = key.replace(cp + "speaker_wavs.output_proj.weight", "speaker_proj_weight")
        k = k.replace(cp + "transcript_in_segment.", "flow_lm.conditioner.")
        k = k.replace(cp, "flow_lm.").replace("flow_lm.backbone.", "flow_lm.transformer.")
        k = k.replace("flow_lm.flow.", "flow_lm.flow_net.").replace("mimi.model.", "mimi.")
        for src, dst in table:
            if k.startswith(src + "."):
                k = dst + k[len(src):]
                break
        k = k.replace(".in_proj_weight", ".in_proj.weight")
        for side in ("encoder_transformer", "decoder_transformer"):
            for n in ("linear1", "linear2"):
                for i in range(MIMI["layers"]):
                    p = "mimi.%s.transformer.layers.%d." % (side, i)
                    k = k.replace(p + n + ".", p + "gating." + n + ".")
        if k == "mimi.upsample.convtr.convtr.weight":
            k = "mimi.upsample.convtr.convtr.convtr.weight"
        if a.ndim == 3 and k.endswith(".weight"):
            if ".convtr." in k and not k.startswith("mimi.upsample."):
                a = a.transpose(1, 2, 0)
            else:
                a = a.transpose(0, 2, 1)
        out[k] = np.ascontiguousarray(a)
    return out


def quantize_affine(w, group=32, bits=4):
    """Packed words, scales and biases of w [out, in] (each row an LSB-first bitstream), and the
    dequantized values they stand for (q · scale + bias in float32)."""
    out, n = w.shape
    g = w.reshape(out, n // group, group).astype(np.float32)
    lo, hi = g.min(-1, keepdims=True), g.max(-1, keepdims=True)
    scale = ((hi - lo) / np.float32(2 ** bits - 1)).astype(np.float32)
    scale[scale == 0] = 1
    q = np.clip(np.round((g - lo) / scale), 0, 2 ** bits - 1).astype(np.uint32)
    deq = (q.astype(np.float32) * scale + lo).astype(np.float32).reshape(out, n)
    q = q.reshape(out, n)
    per = 32 // bits
    words = np.zeros((out, n // per), np.uint32)
    for j in range(per):
        words |= q[:, j::per] << np.uint32(bits * j)
    return words, scale[..., 0], lo[..., 0], deq


def quantized_folder_weights(w):
    """The backbone linears of module-named weights `w` quantized; also the dequantized weights
    in the training naming for the reference."""
    packed, deq = dict(w), {}
    for key in list(w):
        if key.startswith("flow_lm.transformer.layers.") and key.endswith(("proj.weight", "linear1.weight",
                                                                             "linear2.weight")):
            words, scales, biases, d = quantize_affine(w[key])
            base = key[: -len(".weight")]
            packed[key] = words
            packed[base + ".scales"] = scales
            packed[base + ".biases"] = biases
            deq[key] = d
    return packed, deq


# ---- the voice's equations -------------------------------------------------------------------

def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def flow_transformer(W, x):
    """Causal pass over the whole sequence [1, N, D]; also each layer's rotated keys."""
    B, N, _ = x.shape
    hd = D // HEADS
    allowed = torch.arange(N)[None, :] <= torch.arange(N)[:, None]
    keys = []
    for i in range(LAYERS):
        p = "flow_lm.backbone.layers.%d." % i
        h = F.layer_norm(x, (D,), W[p + "norm1.weight"], W[p + "norm1.bias"], 1e-5)
        qkv = (h @ W[p + "self_attn.in_proj_weight"].T).reshape(B, N, 3, HEADS, hd)
        q, k, v = (qkv[:, :, j].transpose(1, 2) for j in range(3))
        q, k = rope_pairs(q, 10000.0), rope_pairs(k, 10000.0)
        keys.append(k)
        s = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        o = (torch.softmax(s.masked_fill(~allowed, float("-inf")), -1) @ v).transpose(1, 2).reshape(B, N, D)
        x = x + o @ W[p + "self_attn.out_proj.weight"].T
        h = F.layer_norm(x, (D,), W[p + "norm2.weight"], W[p + "norm2.bias"], 1e-5)
        x = x + F.gelu(h @ W[p + "linear1.weight"].T) @ W[p + "linear2.weight"].T
    return F.layer_norm(x, (D,), W["flow_lm.out_norm.weight"], W["flow_lm.out_norm.bias"], 1e-5), keys


def linear(W, name, x):
    return x @ W[name + ".weight"].T + W[name + ".bias"]


def time_embed(W, j, t, mode="rms_var"):
    p = "flow_lm.flow.time_embed.%d." % j
    a = t * W[p + "freqs"][None, :]
    h = torch.cat([a.cos(), a.sin()], -1)
    h = linear(W, p + "mlp.2", F.silu(linear(W, p + "mlp.0", h)))
    if mode == "rms":
        var = (h ** 2).mean(-1, keepdim=True)
    else:
        m = h.mean(-1, keepdim=True)
        var = ((h - m) ** 2).sum(-1, keepdim=True) / max(h.shape[-1] - 1, 1)
    return h * W[p + "mlp.3.alpha"] / torch.sqrt(var + 1e-5)


def flow_head(W, c, s, t, x, mode="rms_var"):
    f = "flow_lm.flow."
    h = linear(W, f + "input_proj", x)
    y = (time_embed(W, 0, s, mode) + time_embed(W, 1, t, mode)) / 2 + linear(W, f + "cond_embed", c)
    C = FLOW_DIM
    for k in range(FLOW_DEPTH):
        p = f + "res_blocks.%d." % k
        m = linear(W, p + "adaLN_modulation.1", F.silu(y))
        shift, scale, gate = m[:, :C], m[:, C:2 * C], m[:, 2 * C:]
        g = F.layer_norm(h, (C,), W[p + "in_ln.weight"], W[p + "in_ln.bias"], 1e-6) * (1 + scale) + shift
        g = linear(W, p + "mlp.2", F.silu(linear(W, p + "mlp.0", g)))
        h = h + gate * g
    m = linear(W, f + "final_layer.adaLN_modulation.1", F.silu(y))
    shift, scale = m[:, :C], m[:, C:]
    return linear(W, f + "final_layer.linear", F.layer_norm(h, (C,), None, None, 1e-6) * (1 + scale) + shift)


def scalar_conditioning(W):
    cp = "flow_lm.condition_provider.conditioners."
    e = W[cp + "num_speakers.embed.weight"][1] @ W[cp + "num_speakers.output_proj.weight"].T
    half = DUR_DIM // 2
    freqs = torch.exp(torch.arange(half, dtype=torch.float64) * -math.log(10000.0) / (half - 1))
    a = 0.0 * freqs
    emb = torch.cat([a.cos(), a.sin()])
    return e + emb @ W[cp + "duration_delta.output_proj.weight"].T


def text_embeddings(W, ids, lut_dim):
    cp = "flow_lm.condition_provider.conditioners.transcript_in_segment."
    e = W[cp + "embed.weight"][torch.tensor(ids, dtype=torch.long)][None]
    return e @ W[cp + "output_proj.weight"].T if lut_dim != D else e


def mimi_transformer(W, x):
    """x [1, C, L] channels-first, context-window causal, tanh GELU."""
    c = MIMI
    Dm, H = c["d_model"], c["heads"]
    hd = Dm // H
    x = x.transpose(1, 2)
    B, L, _ = x.shape
    t = torch.arange(L)
    allowed = (t[None, :] <= t[:, None]) & (t[:, None] - t[None, :] < c["context"])
    for i in range(c["layers"]):
        p = "mimi.model.decoder_transformer.transformer.layers.%d." % i
        h = F.layer_norm(x, (Dm,), W[p + "norm1.weight"], W[p + "norm1.bias"], 1e-5)
        qkv = (h @ W[p + "self_attn.in_proj_weight"].T).reshape(B, L, 3, H, hd)
        q, k, v = (qkv[:, :, j].transpose(1, 2) for j in range(3))
        q, k = rope_pairs(q, c["max_period"]), rope_pairs(k, c["max_period"])
        s = (q @ k.transpose(-1, -2)) / math.sqrt(hd)
        o = (torch.softmax(s.masked_fill(~allowed, float("-inf")), -1) @ v).transpose(1, 2).reshape(B, L, Dm)
        x = x + (o @ W[p + "self_attn.out_proj.weight"].T) * W[p + "layer_scale_1.scale"]
        h = F.layer_norm(x, (Dm,), W[p + "norm2.weight"], W[p + "norm2.bias"], 1e-5)
        f = F.gelu(h @ W[p + "linear1.weight"].T, approximate="tanh") @ W[p + "linear2.weight"].T
        x = x + f * W[p + "layer_scale_2.scale"]
    return x.transpose(1, 2)


def mimi_weights(W):
    """The codec tensors under the codec reference's names."""
    return {k[len("mimi.model."):]: v for k, v in W.items() if k.startswith("mimi.model.")}


def decode_latents(W, latents):
    """Normalised latents [F, LDIM] -> waveform [F · 1920], one pass from a fresh state."""
    d = latents * W["flow_lm.emb_std"] + W["flow_lm.emb_mean"]
    q = d @ W["mimi.model.quantizer.output_proj.weight"][:, :, 0].T
    x = q.T[None]
    up = convtr_stream(x, W["mimi.model.upsample.convtr.convtr.weight"], None, 2, groups=MIMI["dimension"])
    return seanet_decode(mimi_weights(W), mimi_transformer(W, up), MIMI)[0, 0]


def encode_prompt(W, audio):
    n = audio.shape[-1]
    frames = math.ceil(max(0, n - FRAME) / FRAME + 1)
    x = F.pad(audio, (0, frames * FRAME - n)) if frames * FRAME > n else audio
    M = mimi_weights(W)
    lat = seanet_encode(M, x, MIMI)
    M2 = {k.replace("encoder_transformer", "decoder_transformer"): v for k, v in W.items()
          if "encoder_transformer" in k}
    y = mimi_transformer(M2, lat)
    y = conv_stream(y, W["mimi.model.downsample.conv.conv.conv.weight"], None, stride=2, mode="edge")
    return y.transpose(1, 2) @ W["flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"].T


def generate_groups(W, tokenizer, text, voice, threshold, max_frames, steps=2, mode="rms_var"):
    """Every sentence group from the speaker prefix alone, each decoded from a fresh codec state;
    the latents and the samples joined in group order."""
    latents, waves, logits = [], [], []
    for group in sentence_groups(tokenizer, text):
        n = words(group)
        lat, lg, _ = generate(W, spm_ids(tokenizer, group), n, voice, D, threshold, 0.0, (3 if n < 5 else 1) + 2,
                              np.zeros((200, LDIM)), max_frames, steps, mode)
        latents.append(lat)
        waves.append(decode_latents(W, lat))
        logits += lg
    return torch.cat(latents), torch.cat(waves), logits


def generate(W, ids, words, voice, lut_dim, threshold, temp, frames_after, noise, max_frames=None,
             steps=2, mode="rms_var"):
    """The frame loop of one sentence group; every step recomputes the whole sequence."""
    prefix = torch.cat([voice, text_embeddings(W, ids, lut_dim)], 1)
    limit = int(math.floor((words + 2) * 12.5))
    if max_frames is not None:
        limit = min(limit, max_frames)
    cond = scalar_conditioning(W)
    frames_in = [W["flow_lm.bos_emb"]]
    latents, logits, eos_at = [], [], None
    for i in range(limit):
        u = torch.stack(frames_in)[None] @ W["flow_lm.input_linear.weight"].T + cond
        h, _ = flow_transformer(W, torch.cat([prefix, u], 1))
        c = h[:, -1]
        logit = float(linear(W, "flow_lm.out_eos", c)[0, 0])
        x = T(noise[i])[None] * math.sqrt(temp)
        for j in range(steps):
            s = torch.full((1, 1), j / steps, dtype=torch.float64)
            t = torch.full((1, 1), (j + 1) / steps, dtype=torch.float64)
            x = x + flow_head(W, c, s, t, x, mode) / steps
        if eos_at is not None or logit > threshold:
            if eos_at is None:
                eos_at = i
            if i >= eos_at + frames_after:
                break
        latents.append(x[0])
        logits.append(logit)
        frames_in.append(x[0])
    lat = torch.stack(latents) if latents else torch.zeros((0, LDIM), dtype=torch.float64)
    return lat, logits, eos_at


# ---- folders ---------------------------------------------------------------------------------

def nested_config(n_bins, lut_dim, threshold, with_conditioners=True):
    c = MIMI
    cfg = {
        "model_type": "pocket_tts",
        "flow_lm": {"dtype": "float32",
                    "flow": {"dim": FLOW_DIM, "depth": FLOW_DEPTH},
                    "transformer": {"hidden_scale": HIDDEN, "max_period": 10000.0, "d_model": D,
                                    "num_heads": HEADS, "num_layers": LAYERS, "gelu": "erf"},
                    "lookup_table": {"dim": lut_dim, "n_bins": n_bins, "tokenizer": "sentencepiece",
                                     "tokenizer_path": "tokenizer.model"},
                    "ldim": LDIM, "time_rms_norm": "rms_var"},
        "mimi": {"sample_rate": 24000, "channels": 1, "frame_rate": 12.5,
                 "seanet": {"dimension": c["dimension"], "channels": 1, "n_filters": c["nfilters"],
                            "n_residual_layers": 1, "ratios": c["ratios"], "kernel_size": c["ksize"],
                            "residual_kernel_size": c["res_ksize"], "last_kernel_size": c["last_ksize"],
                            "dilation_base": c["dilation_base"], "pad_mode": "constant",
                            "compress": c["compress"]},
                 "transformer": {"d_model": c["d_model"], "input_dimension": c["dimension"],
                                 "output_dimensions": [c["dimension"]], "num_heads": c["heads"],
                                 "num_layers": c["layers"], "layer_scale": 0.01, "context": c["context"],
                                 "dim_feedforward": c["ff"], "max_period": c["max_period"]},
                 "quantizer": {"dimension": LDIM, "output_dimension": c["d_model"]},
                 "encoder_enabled": True, "gelu": "tanh"},
        "temp": 0.7, "lsd_decode_steps": 2, "eos_threshold": threshold,
        "audio_prompt_min_duration": 0.05, "audio_prompt_max_duration": 0.1,
        "conditioners": [{"name": "num_speakers", "type": "lut", "lut": {"n_bins": SPK_BINS, "dim": SPK_DIM}},
                         {"name": "duration_delta", "type": "continuous",
                          "continuous": {"dim": DUR_DIM, "scale_factor": 1.0}}],
        "fuser": {"sum": ["num_speakers", "duration_delta"], "cross": [], "streaming_sum": []},
    }
    return cfg


def flat_config(n_bins, threshold):
    c = MIMI
    cfg = nested_config(n_bins, D, threshold)
    cfg["flow_lm"] = {"d_model": D, "num_heads": HEADS, "num_layers": LAYERS, "dim_feedforward": HIDDEN * D,
                      "max_period": 10000.0, "n_bins": n_bins, "lut_dim": D, "flow_dim": FLOW_DIM,
                      "flow_depth": FLOW_DEPTH}
    cfg["mimi"] = {"sample_rate": 24000, "channels": 1, "frame_rate": 12.5, "dimension": c["dimension"],
                   "ratios": c["ratios"], "compress": c["compress"], "n_filters": c["nfilters"],
                   "n_residual_layers": 1, "kernel_size": c["ksize"], "residual_kernel_size": c["res_ksize"],
                   "last_kernel_size": c["last_ksize"], "dilation_base": c["dilation_base"],
                   "transformer_d_model": c["d_model"], "transformer_num_heads": c["heads"],
                   "transformer_num_layers": c["layers"], "transformer_layer_scale": 0.01,
                   "transformer_context": c["context"], "transformer_dim_feedforward": c["ff"],
                   "quantizer_dimension": LDIM, "quantizer_output_dimension": c["d_model"]}
    return cfg


def write_folder(path, cfg, weights, tokenizer, voices=True, weights_file="model.safetensors",
                 dtype="F32", shards=False):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    with open(tokenizer, "rb") as src, open(os.path.join(path, "tokenizer.model"), "wb") as dst:
        dst.write(src.read())
    if shards:
        names = sorted(weights)
        half = len(names) // 2
        save_safetensors(os.path.join(path, "model-00001-of-00002.safetensors"),
                         {k: weights[k] for k in names[:half]}, dtype)
        save_safetensors(os.path.join(path, "model-00002-of-00002.safetensors"),
                         {k: weights[k] for k in names[half:]}, dtype)
    else:
        save_safetensors(os.path.join(path, weights_file), weights, dtype)
    if voices:
        for rel, tensors in VOICES.items():
            save_safetensors(os.path.join(path, rel), tensors)


VOICES = {}


def main(outdir):
    rng = np.random.default_rng(20251216)
    os.makedirs(outdir, exist_ok=True)
    tokenizer, n_bins = train_tokenizer(outdir, rng)
    VOICES.update({
        "voices/alba.safetensors": {"emb": bf16_round(rng.standard_normal((1, 5, D)).astype(np.float32))},
        "voices/Bob.safetensors": {"emb": bf16_round(rng.standard_normal((1, 3, D)).astype(np.float32))},
        "embeddings/bob.safetensors": {"speaker_wavs": bf16_round(rng.standard_normal((1, MIMI["dimension"], 4)).astype(np.float32))},
        "default-voice.safetensors": {
            "speaker_wavs": bf16_round(rng.standard_normal((1, MIMI["dimension"], 6)).astype(np.float32)),
            "emb": bf16_round(rng.standard_normal((1, 2, D)).astype(np.float32))},
    })
    texts = {"short": ("Hello world.", 2), "long": ("The quick brown fox jumps high.", 6)}
    ids = {k: spm_ids(tokenizer, t) for k, (t, _) in texts.items()}
    zero_noise = np.zeros((200, LDIM))
    noise = rng.standard_normal((200, LDIM)).astype(np.float32)

    for attempt in range(40):
        Wn = random_weights(rng, n_bins, D, True)
        W = {k: T(v) for k, v in Wn.items()}
        alba = T(VOICES["voices/alba.safetensors"]["emb"])
        with torch.no_grad():
            _, logits, _ = generate(W, ids["short"], 2, alba, D, 1e9, 0.0, 0, zero_noise, max_frames=12)
        record = [i for i in range(3, len(logits)) if logits[i] > max(logits[:i]) + 0.2]
        if not record:
            continue
        E = record[0]
        threshold = float(np.float32((logits[E] + max(logits[:E])) / 2))
        runs, margins = {}, []
        with torch.no_grad():
            spk = T(VOICES["default-voice.safetensors"]["speaker_wavs"])
            default = spk.transpose(1, 2) @ W["flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"].T
            plan = {"alba_short": ("short", alba, 0.0, zero_noise, 5),
                    "default_long": ("long", default, 0.0, zero_noise, 3),
                    "alba_short_warm": ("short", alba, 0.7, noise, 5)}
            for name, (text, voice, temp, nz, after) in plan.items():
                lat, lg, eos = generate(W, ids[text], texts[text][1], voice, D, threshold, temp, after, nz)
                margins += [abs(v - threshold) for v in lg]
                runs[name] = (lat, lg, eos)
            groups = generate_groups(W, tokenizer, GROUPS_TEXT, alba, threshold, GROUP_FRAMES)
            margins += [abs(v - threshold) for v in groups[2]]
        if min(margins) < 0.02 or runs["default_long"][2] is None or len(runs["default_long"][1]) > 40:
            continue
        break
    else:
        raise SystemExit("no weights with a clear end of speech")

    expected = {"noise": noise, "tokens_short": np.array(ids["short"], np.int32),
                "tokens_long": np.array(ids["long"], np.int32)}
    if len(sentence_groups(tokenizer, GROUPS_TEXT)) != 3:
        raise SystemExit("the groups text does not make three sentence groups")
    expected["groups.latents"] = groups[0].numpy().astype(np.float32)
    expected["groups.waveform"] = groups[1].numpy().astype(np.float32)
    with torch.no_grad():
        for name, (lat, lg, eos) in runs.items():
            expected[name + ".latents"] = lat.numpy().astype(np.float32)
            expected[name + ".eos_logits"] = np.array(lg, np.float32)
            expected[name + ".waveform"] = decode_latents(W, lat).numpy().astype(np.float32)
            expected[name + ".eos_frame"] = np.array([eos], np.int32)
        # The caches after priming with the voice alba: each layer's rotated keys.
        _, keys = flow_transformer(W, alba)
        for i, k in enumerate(keys):
            expected["alba_keys.%d" % i] = k.numpy().astype(np.float32)
        c = T(rng.standard_normal((1, D)))
        x = T(rng.standard_normal((1, LDIM)))
        s, t = T([[0.25]]), T([[0.75]])
        expected.update({"head.c": c.numpy(), "head.x": x.numpy(), "head.s": s.numpy(), "head.t": t.numpy(),
                         "head.v": flow_head(W, c, s, t, x).numpy()})
        lat = T(rng.standard_normal((6, LDIM)))
        expected["decode.latents"] = lat.numpy()
        expected["decode.waveform"] = decode_latents(W, lat).numpy()
        prompt = T(0.3 * rng.standard_normal((1, 1, 2400)))  # 0.1 s, cut to the maximum
        expected["prompt.audio"] = np.concatenate([prompt.numpy(), 0.3 * rng.standard_normal((1, 1, 600))], -1)
        expected["prompt.conditioning"] = encode_prompt(W, prompt).numpy()
        bob = T(VOICES["embeddings/bob.safetensors"]["speaker_wavs"])
        expected["bob.conditioning"] = (bob.transpose(1, 2) @ W[
            "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"].T).numpy()
    expected = {k: np.asarray(v, np.float32) if np.asarray(v).dtype.kind == "f" else v for k, v in expected.items()}
    save_safetensors(os.path.join(outdir, "expected.safetensors"), expected)

    training = dict(Wn)
    training.update(extra_keys(rng))
    write_folder(os.path.join(outdir, "nested"), nested_config(n_bins, D, threshold), training, tokenizer)
    write_folder(os.path.join(outdir, "flat"), flat_config(n_bins, threshold), module_naming(Wn), tokenizer,
                 shards=True)
    write_folder(os.path.join(outdir, "bf16"), nested_config(n_bins, D, threshold), training, tokenizer,
                 dtype="BF16")

    # The backbone quantized (affine, 4 bits, groups of 32), under both section names; the
    # reference runs on the dequantized weights, six frames with no end of speech.
    module = module_naming(Wn)
    packed, deq = quantized_folder_weights(module)
    cfg = nested_config(n_bins, D, 1000.0)
    cfg["quantization"] = {"group_size": 32, "bits": 4}
    write_folder(os.path.join(outdir, "quant"), cfg, packed, tokenizer)
    cfg = nested_config(n_bins, D, 1000.0)
    cfg["quantization_config"] = {"group_size": 32, "bits": 4, "mode": "affine"}
    write_folder(os.path.join(outdir, "quantcfg"), cfg, packed, tokenizer)
    Wd = dict(W)
    for key, d in deq.items():
        Wd[key.replace("flow_lm.transformer.", "flow_lm.backbone.").replace(".in_proj.weight", ".in_proj_weight")] = T(d)
    with torch.no_grad():
        lat, _, _ = generate(Wd, ids["short"], 2, T(VOICES["voices/alba.safetensors"]["emb"]), D, 1000.0, 0.0, 5,
                             zero_noise, max_frames=6)
        quant = {"waveform": decode_latents(Wd, lat).numpy().astype(np.float32)}
    save_safetensors(os.path.join(outdir, "quant_expected.safetensors"), quant)

    # The "rms" timestep norm with three flow steps, on the same weights; no end of speech, so
    # each of the groups runs to its frame limit.
    cfg = nested_config(n_bins, D, 1000.0)
    cfg["flow_lm"]["time_rms_norm"] = "rms"
    cfg["lsd_decode_steps"] = 3
    write_folder(os.path.join(outdir, "rms"), cfg, training, tokenizer)
    with torch.no_grad():
        alba = T(VOICES["voices/alba.safetensors"]["emb"])
        lat, wave, _ = generate_groups(W, tokenizer, GROUPS_TEXT, alba, 1000.0, GROUP_FRAMES, steps=3, mode="rms")
    save_safetensors(os.path.join(outdir, "rms_expected.safetensors"),
                     {"groups.latents": lat.numpy().astype(np.float32),
                      "groups.waveform": wave.numpy().astype(np.float32)})

    # A decode-only voice with a narrower lookup table whose end of speech never comes.
    Wq = random_weights(rng, n_bins, 32, False)
    Wq_t = {k: T(v) for k, v in Wq.items()}
    cfg = nested_config(n_bins, 32, 1000.0)
    cfg["weights_name"] = "pocket-weights.safetensors"
    write_folder(os.path.join(outdir, "noeos"), cfg, Wq, tokenizer, weights_file="pocket-weights.safetensors")
    hi = spm_ids(tokenizer, "Hi.")
    with torch.no_grad():
        alba = T(VOICES["voices/alba.safetensors"]["emb"])
        lat, lg, eos = generate(Wq_t, hi, 1, alba, 32, 1000.0, 0.0, 3, zero_noise)
        noeos = {"latents": lat.numpy().astype(np.float32), "eos_logits": np.array(lg, np.float32),
                 "waveform": decode_latents(Wq_t, lat).numpy().astype(np.float32)}
    save_safetensors(os.path.join(outdir, "noeos_expected.safetensors"), noeos)


if __name__ == "__main__" and len(sys.argv) == 2:
    main(sys.argv[1])
