# Reference IndexTTS voice in plain torch (float64 over float32-rounded random weights), written
# from the model's equations: log-mel reference features, 2-D convolution subsampling, the
# sinusoidal table, relative attention with pos_bias_u / pos_bias_v and no shift, macaron and
# plain conformer blocks with the gated convolution module, the perceiver resampler with its
# exact-GELU gate, GPT-2 with tanh GELU and final_norm after ln_f, mel positions k + 2, and the
# speaker-conditioned vocoder composed of the BigVGAN and ECAPA-TDNN references of the codecs.
#
#   indextts_reference.py OUTDIR
#
# Writes model folders (converted and source layouts, bfloat16, a plain conformer without
# vocoder, a second vocoder recipe, an incomplete and a surplus vocoder checkpoint), a
# SentencePiece tokenizer trained with Debian's spm_train, and the expected outputs.
import copy
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
import dac_fixtures as dac  # noqa: E402
import ecapa_reference as ecapa  # noqa: E402
import pocket_reference as pocket  # noqa: E402

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

GPT = {"model_dim": 64, "heads": 4, "layers": 2, "max_mel_tokens": 40, "max_text_tokens": 30,
       "number_text_tokens": 200, "number_mel_codes": 66, "start_mel_token": 64, "stop_mel_token": 65,
       "start_text_token": 198, "stop_text_token": 199, "condition_num_latent": 4,
       "condition_module": {"input_size": 20, "output_size": 32, "num_blocks": 2, "linear_units": 64,
                            "attention_heads": 2, "cnn_module_kernel": 7, "pos_enc_layer_type": "rel_pos",
                            "input_layer": "conv2d4", "macaron_style": False, "use_bias": True}}
PLAIN = dict(GPT, condition_module=dict(GPT["condition_module"], pos_enc_layer_type="abs_pos",
                                        input_layer="conv2d6", macaron_style=True, use_bias=False))
VOCODER = {"num_mels": 20, "upsample_rates": [4, 2], "upsample_kernel_sizes": [8, 4],
           "upsample_initial_channel": 32, "resblock": "1", "resblock_kernel_sizes": [3, 5],
           "resblock_dilation_sizes": [[1, 3], [1, 3]], "activation": "snakebeta", "snake_logscale": True,
           "use_bias_at_final": True, "use_tanh_at_final": False, "gpt_dim": 64, "speaker_embedding_dim": 16,
           "cond_d_vector_in_each_upsampling_layer": True}
VOCODER2 = dict(VOCODER, resblock="2", activation="snake", snake_logscale=False, use_tanh_at_final=True,
                cond_d_vector_in_each_upsampling_layer=False)
TEXT = "HELLO WORLD 你好"
PREPARED = "HELLO WORLD 你 好"
SAMPLE_RATE = 24000
GEN = torch.Generator().manual_seed(62)


def rnd(*shape, scale=1.0):
    return (torch.randn(*shape, generator=GEN, dtype=torch.float32) * scale).double()


def f32(a):
    return a.float().double()


# ---- files -------------------------------------------------------------------------------------

def bf16_round(a):
    return torch.tensor(pocket.bf16_round(a.numpy() if isinstance(a, torch.Tensor) else a)).double()


def save(path, tensors, bf16=False):
    plain = {k: (v.numpy() if isinstance(v, torch.Tensor) else v) for k, v in tensors.items()}
    pocket.save_safetensors(path, plain, "BF16" if bf16 else "F32")


def write_folder(out, name, gpt, vocoder, files, tokenizer=None, extra=None):
    folder = os.path.join(out, name)
    os.makedirs(folder)
    config = {"model_type": "indextts", "gpt": gpt, "bigvgan": vocoder, "sample_rate": SAMPLE_RATE}
    config.update(extra or {})
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    for file, (tensors, bf16) in files.items():
        save(os.path.join(folder, file), tensors, bf16)
    if tokenizer:
        with open(tokenizer, "rb") as src, open(os.path.join(folder, "tokenizer.model"), "wb") as dst:
            dst.write(src.read())
    return folder


# ---- core weights (converted layout: the module's keys, kernels [out, k..., in]) ------------------

def core_weights(g):
    c = g["condition_module"]
    D, C, U, A, K, F0 = g["model_dim"], c["output_size"], c["linear_units"], c["attention_heads"], \
        c["cnn_module_kernel"], c["input_size"]
    bias = c["use_bias"]
    w = {}

    def linear(name, out, inp, with_bias=True, scale=1.0):
        w[name + ".weight"] = rnd(out, inp, scale=scale / math.sqrt(inp))
        if with_bias:
            w[name + ".bias"] = rnd(out, scale=0.1)

    def norm(name, width):
        w[name + ".weight"] = 1 + rnd(width, scale=0.1)
        w[name + ".bias"] = rnd(width, scale=0.1)

    w["text_embedding.weight"] = rnd(g["number_text_tokens"] + 1, D)
    w["mel_embedding.weight"] = rnd(g["number_mel_codes"], D)
    w["mel_pos_embedding.emb.weight"] = rnd(g["max_mel_tokens"] + 1 + 2, D, scale=0.5)
    w["text_pos_embedding.emb.weight"] = rnd(g["max_text_tokens"] + 2, D, scale=0.5)
    linear("text_head", g["number_text_tokens"] + 1, D)
    linear("mel_head", g["number_mel_codes"], D, scale=3.0)
    p = "conditioning_encoder."
    freq, cin = F0, 1
    for i, (k, s) in enumerate(subsampling(c["input_layer"])):
        w[p + "embed.conv.%d.weight" % i] = rnd(C, k, k, cin, scale=1.5 / math.sqrt(k * k * cin))
        w[p + "embed.conv.%d.bias" % i] = rnd(C, scale=0.1)
        freq, cin = max(1, (freq - k + s) // s), C
    linear(p + "embed.out.0", C, C * freq)
    for b in range(c["num_blocks"]):
        e = p + "encoders.%d." % b
        names = ["norm_mha", "norm_conv", "norm_ff", "norm_final"] + (["norm_ff_macaron"] if c["macaron_style"] else [])
        for n in names:
            norm(e + n, C)
        for ff in ["feed_forward"] + (["feed_forward_macaron"] if c["macaron_style"] else []):
            linear(e + ff + ".w_1", U, C, bias)
            linear(e + ff + ".w_2", C, U, bias)
        for n in ["linear_q", "linear_k", "linear_v", "linear_out"]:
            linear(e + "self_attn." + n, C, C, bias)
        if c["pos_enc_layer_type"] == "rel_pos":
            linear(e + "self_attn.linear_pos", C, C, False)
            w[e + "self_attn.pos_bias_u"] = rnd(A, C // A, scale=0.3)
            w[e + "self_attn.pos_bias_v"] = rnd(A, C // A, scale=0.3)
        m = e + "conv_module."
        w[m + "pointwise_conv1.weight"] = rnd(2 * C, 1, C, scale=1 / math.sqrt(C))
        w[m + "depthwise_conv.weight"] = rnd(C, K, 1, scale=1 / math.sqrt(K))
        w[m + "pointwise_conv2.weight"] = rnd(C, 1, C, scale=1 / math.sqrt(C))
        if bias:
            for n, width in [("pointwise_conv1", 2 * C), ("depthwise_conv", C), ("pointwise_conv2", C)]:
                w[m + n + ".bias"] = rnd(width, scale=0.1)
        norm(m + "norm", C)
    norm(p + "after_norm", C)
    p = "perceiver_encoder."
    inner = A * 64
    w[p + "latents"] = rnd(g["condition_num_latent"], D)
    if C != D:
        linear(p + "proj_context", D, C)
    hidden = D * 2 * 2 // 3
    for i in range(2):
        for n, (o, inp) in {"linear_q": (inner, D), "linear_k": (inner, D), "linear_v": (inner, D),
                            "linear_out": (D, inner)}.items():
            linear(p + "layers.%d.attention.%s" % (i, n), o, inp, False)
        linear(p + "layers.%d.feed_forward.w_1" % i, 2 * hidden, D)
        linear(p + "layers.%d.feed_forward.w_2" % i, D, hidden)
    w[p + "norm.weight"] = 1 + rnd(D, scale=0.1)
    for i in range(g["layers"]):
        h = "gpt.h.%d." % i
        norm(h + "ln_1", D)
        norm(h + "ln_2", D)
        linear(h + "attn.c_attn", 3 * D, D)
        linear(h + "attn.c_proj", D, D)
        linear(h + "mlp.c_fc", 4 * D, D)
        linear(h + "mlp.c_proj", D, 4 * D)
    norm("gpt.ln_f", D)
    norm("final_norm", D)
    return w


def subsampling(name):
    return {"conv2d3": [(5, 3)], "conv2d4": [(3, 2), (3, 2)], "conv2d6": [(3, 2), (5, 3)],
            "conv2d8": [(3, 2), (3, 2), (3, 2)]}.get(name, [(3, 2)])


# ---- the networks --------------------------------------------------------------------------------

def lin(w, name, x):
    y = x @ w[name + ".weight"].T
    return y + w[name + ".bias"] if name + ".bias" in w else y


def layer_norm(w, name, x):
    return F.layer_norm(x, (x.shape[-1],), w[name + ".weight"], w[name + ".bias"], 1e-5)


def conv1d(w, name, x, padding=0, groups=1):
    """x [B, T, C]; the stored kernel [out, k, in] is torch's [out, in, k] transposed."""
    y = F.conv1d(x.transpose(1, 2), w[name + ".weight"].permute(0, 2, 1), w.get(name + ".bias"),
                 padding=padding, groups=groups)
    return y.transpose(1, 2)


def rel_table(rows, d):
    position = torch.arange(rows, dtype=torch.float32)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-9.2103405 / d))
    pe = torch.zeros(rows, d, dtype=torch.float32)
    pe[:, 0::2] = torch.sin(position * div)
    pe[:, 1::2] = torch.cos(position * div)
    return pe.double()[None]


def conformer(w, c, feats):
    p = "conditioning_encoder."
    x = feats[:, None]  # [B, 1, T, F]
    for i, (k, s) in enumerate(subsampling(c["input_layer"])):
        x = F.relu(F.conv2d(x, w[p + "embed.conv.%d.weight" % i].permute(0, 3, 1, 2),
                            w[p + "embed.conv.%d.bias" % i], stride=s))
    B, C, T, Fq = x.shape
    x = lin(w, p + "embed.out.0", x.permute(0, 2, 1, 3).reshape(B, T, C * Fq))
    rel = c["pos_enc_layer_type"] == "rel_pos"
    pos = None
    if rel:
        pos = rel_table(max(2048, T + 1), C)[:, :T]
        x = x * math.sqrt(C)
    A = c["attention_heads"]
    hd = C // A
    ff_scale = 0.5 if c["macaron_style"] else 1.0
    for b in range(c["num_blocks"]):
        e = p + "encoders.%d." % b

        def ff(name, h):
            return lin(w, e + name + ".w_2", F.silu(lin(w, e + name + ".w_1", h)))

        if c["macaron_style"]:
            x = x + ff_scale * ff("feed_forward_macaron", layer_norm(w, e + "norm_ff_macaron", x))
        n = layer_norm(w, e + "norm_mha", x)
        q = lin(w, e + "self_attn.linear_q", n).view(B, T, A, hd)
        k = lin(w, e + "self_attn.linear_k", n).view(B, T, A, hd).transpose(1, 2)
        v = lin(w, e + "self_attn.linear_v", n).view(B, T, A, hd).transpose(1, 2)
        if rel:
            r = lin(w, e + "self_attn.linear_pos", pos).view(1, T, A, hd).transpose(1, 2)
            qu = (q + w[e + "self_attn.pos_bias_u"]).transpose(1, 2)
            qv = (q + w[e + "self_attn.pos_bias_v"]).transpose(1, 2)
            scores = (qu @ k.transpose(-1, -2) + qv @ r.transpose(-1, -2)) / math.sqrt(hd)
        else:
            scores = (q.transpose(1, 2) @ k.transpose(-1, -2)) / math.sqrt(hd)
        att = torch.softmax(scores, -1) @ v
        x = x + lin(w, e + "self_attn.linear_out", att.transpose(1, 2).reshape(B, T, C))
        m = e + "conv_module."
        h = conv1d(w, m + "pointwise_conv1", layer_norm(w, e + "norm_conv", x))
        h = h[..., :C] * torch.sigmoid(h[..., C:])
        K = c["cnn_module_kernel"]
        h = conv1d(w, m + "depthwise_conv", h, padding=(K - 1) // 2, groups=C)
        h = conv1d(w, m + "pointwise_conv2", F.silu(layer_norm(w, m + "norm", h)))
        x = x + h
        x = x + ff_scale * ff("feed_forward", layer_norm(w, e + "norm_ff", x))
        x = layer_norm(w, e + "norm_final", x)
    return layer_norm(w, p + "after_norm", x)


def perceiver(w, c, g, context):
    p = "perceiver_encoder."
    D = g["model_dim"]
    A = c["attention_heads"]
    if p + "proj_context.weight" in w:
        context = lin(w, p + "proj_context", context)
    B = context.shape[0]
    x = w[p + "latents"][None].expand(B, -1, -1)
    hidden = D * 2 * 2 // 3
    for i in range(2):
        a = p + "layers.%d.attention." % i
        kv = torch.cat([context, x], 1)
        q = lin(w, a + "linear_q", x).view(B, -1, A, 64).transpose(1, 2)
        k = lin(w, a + "linear_k", kv).view(B, -1, A, 64).transpose(1, 2)
        v = lin(w, a + "linear_v", kv).view(B, -1, A, 64).transpose(1, 2)
        att = torch.softmax(q @ k.transpose(-1, -2) / 8.0, -1) @ v
        x = x + lin(w, a + "linear_out", att.transpose(1, 2).reshape(B, -1, A * 64))
        h = lin(w, p + "layers.%d.feed_forward.w_1" % i, x)
        x = x + lin(w, p + "layers.%d.feed_forward.w_2" % i, F.gelu(h[..., hidden:]) * h[..., :hidden])
    rms = x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5)
    return rms * w[p + "norm.weight"]


def gpt_hidden(w, g, x):
    """The whole sequence at once, causal: final_norm(ln_f(blocks(x)))."""
    D, H = g["model_dim"], g["heads"]
    B, L, _ = x.shape
    causal = torch.full((L, L), -math.inf).triu(1)
    for i in range(g["layers"]):
        h = "gpt.h.%d." % i
        y = lin(w, h + "attn.c_attn", layer_norm(w, h + "ln_1", x))
        q, k, v = (y[..., j * D:(j + 1) * D].view(B, L, H, D // H).transpose(1, 2) for j in range(3))
        att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(D // H) + causal, -1) @ v
        x = x + lin(w, h + "attn.c_proj", att.transpose(1, 2).reshape(B, L, D))
        m = lin(w, h + "mlp.c_fc", layer_norm(w, h + "ln_2", x))
        m = 0.5 * m * (1 + torch.tanh(0.7978846 * (m + 0.044715 * m ** 3)))
        x = x + lin(w, h + "mlp.c_proj", m)
    return layer_norm(w, "final_norm", layer_norm(w, "gpt.ln_f", x))


def prepare(w, g, ids, latents):
    seq = [g["start_text_token"]] + [min(max(i, 0), g["number_text_tokens"]) for i in ids] + [g["stop_text_token"]]
    T = len(seq)
    text = w["text_embedding.weight"][seq] + w["text_pos_embedding.emb.weight"][:T]
    mel = w["mel_embedding.weight"][[g["start_mel_token"]]] + w["mel_pos_embedding.emb.weight"][:1]
    return torch.cat([latents[0], text, mel], 0)[None]


def greedy(w, g, prompt, limit):
    """Codes, per-step logits and latent states; the code of step k is fed at mel position k + 2."""
    seq, codes, logits, states = prompt, [], [], []
    for i in range(limit):
        h = gpt_hidden(w, g, seq)[:, -1:]
        states.append(h)
        lg = lin(w, "mel_head", h)[0, 0]
        logits.append(lg)
        code = int(torch.argmax(lg))
        if code == g["stop_mel_token"]:
            break
        codes.append(code)
        nxt = w["mel_embedding.weight"][[code]] + w["mel_pos_embedding.emb.weight"][i + 2:i + 3]
        seq = torch.cat([seq, nxt[None]], 1)
    return codes, torch.stack(logits), torch.cat(states, 1)


def arrange_stop(w, g, prompt, limit):
    """Shifts the stop code's bias so that it first wins at a step with a clear margin."""
    stop = g["stop_mel_token"]
    w["mel_head.bias"][stop] = -50.0
    _, logits, _ = greedy(w, g, prompt, limit)
    others = logits.clone()
    others[:, stop] = -math.inf
    margin = others.max(1).values - logits[:, stop]
    # The step after six or more whose margin undercuts every earlier one the most.
    best, chosen, gap = float(margin[:6].min()), None, 0.2
    for k in range(6, len(margin)):
        m = float(margin[k])
        if best - m > gap:
            chosen, gap, at = k, best - m, (m + best) / 2
        best = min(best, m)
    if chosen is not None:
        w["mel_head.bias"][stop] += at
    return chosen


# ---- features and vocoder ----------------------------------------------------------------------

def mel_filters(sr, n_fft, n_mels):
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)  # noqa: E731
    edges = hz(np.linspace(mel(0.0), mel(sr / 2), n_mels + 2))
    bins = np.arange(n_fft // 2 + 1) * sr / n_fft
    out = np.zeros((n_fft // 2 + 1, n_mels))
    for j in range(n_mels):
        l, c, r = edges[j], edges[j + 1], edges[j + 2]
        up = (bins >= l) & (bins < c)
        down = (bins >= c) & (bins <= r)
        out[up, j] = (bins[up] - l) / (c - l)
        out[down, j] = (r - bins[down]) / (r - c)
    return torch.tensor(out)


def features(audio, n_mels, n_fft=1024, hop=256):
    x = F.pad(audio[None, None], (n_fft // 2, n_fft // 2), mode="reflect")[0, 0]
    frames = x.unfold(0, n_fft, hop)
    window = torch.hann_window(n_fft, periodic=False, dtype=torch.float64)
    mag = torch.fft.rfft(frames * window).abs()
    return torch.log(torch.clamp(mag @ mel_filters(SAMPLE_RATE, n_fft, n_mels), min=1e-5))[None]


def vocoder_weights(v, seed):
    """The BigVGAN part (codec reference, torch layouts) and the speaker parts."""
    c = dict(v, num_mels=v["gpt_dim"])
    ref = dac.BigVGANRef(c, dac.Rng(seed))
    # Keep most samples inside the clipping range, so the comparison sees the signal itself.
    ref.w["conv_post.weight_g"] = ref.w["conv_post.weight_g"] * 0.1
    cond = {"cond_layer.weight": rnd(v["upsample_initial_channel"], v["speaker_embedding_dim"], 1, scale=0.3),
            "cond_layer.bias": rnd(v["upsample_initial_channel"], scale=0.1)}
    if v["cond_d_vector_in_each_upsampling_layer"]:
        for i in range(len(v["upsample_rates"])):
            width = v["upsample_initial_channel"] >> (i + 1)
            cond["conds.%d.weight" % i] = rnd(width, v["speaker_embedding_dim"], 1, scale=0.3)
            cond["conds.%d.bias" % i] = rnd(width, scale=0.1)
    spk = ecapa.Ecapa(dict(inputSize=v["num_mels"], channels=512, embedDim=v["speaker_embedding_dim"],
                           kernelSizes=[5, 3, 3, 3, 1], dilations=[1, 2, 3, 4, 1], attentionChannels=128,
                           res2netScale=8, seChannels=128, globalContext=True, reflectPadding=True))
    return ref, cond, spk


def vocoder_forward(v, ref, cond, latents, speaker):
    s = speaker[:, :, None]  # [B, D, 1]
    x = ref.conv("conv_pre", latents.transpose(1, 2), 3)
    x = x + F.conv1d(s, cond["cond_layer.weight"], cond["cond_layer.bias"])
    nk = len(v["resblock_kernel_sizes"])
    for i, (u, k) in enumerate(zip(v["upsample_rates"], v["upsample_kernel_sizes"])):
        wt = dac.wn(ref.w["ups.%d.0.weight_g" % i], ref.w["ups.%d.0.weight_v" % i], (1, 2))
        x = F.conv_transpose1d(x, wt, ref.w["ups.%d.0.bias" % i], stride=u, padding=(k - u) // 2)
        if v["cond_d_vector_in_each_upsampling_layer"]:
            x = x + F.conv1d(s, cond["conds.%d.weight" % i], cond["conds.%d.bias" % i])
        x = sum(ref.amp(i * nk + j, x) for j in range(nk)) / nk
    x = ref.conv("conv_post", ref.act("activation_post", x), 3)
    return torch.tanh(x) if v["use_tanh_at_final"] else torch.clamp(x, -1, 1)


def vocoder_converted(ref, cond, spk):
    w = {}
    for key, a in ref.w.items():
        if a.ndim == 3 and key.startswith("ups."):
            a = a.permute(1, 2, 0)
        elif a.ndim == 3 and key.endswith("weight_v"):
            a = a.permute(0, 2, 1)
        w[key] = a
    for key, a in cond.items():
        w[key] = a.permute(0, 2, 1) if a.ndim == 3 else a
    for key, a in spk.saved().items():
        w["speaker_encoder." + key] = a
    return w


def speechbrain_key(key):
    """The speaker encoder's training names: blocks.N, conv.conv, norm.norm, fc.conv, asp_bn.norm."""
    key = key.replace("block0.", "blocks.0.").replace("block1.", "blocks.1.").replace(
        "block2.", "blocks.2.").replace("block3.", "blocks.3.")
    parts = key.split(".")
    leaf = parts[-1]
    stem = ".".join(parts[:-1])
    if stem == "fc":
        return "fc.conv." + leaf
    if stem == "asp_bn":
        return "asp_bn.norm." + leaf
    if stem.endswith(".conv") or stem.endswith(".norm") or stem.endswith("se_block.conv1") or \
            stem.endswith("se_block.conv2"):
        tail = stem.split(".")[-1]
        return stem + "." + (tail if tail in ("conv", "norm") else "conv") + "." + leaf
    return key


def vocoder_source(ref, cond, spk):
    w = {"bigvgan." + k: a for k, a in ref.w.items()}
    w.update({"bigvgan." + k: a for k, a in cond.items()})
    for key, a in spk.w.items():
        w["bigvgan.speaker_encoder." + speechbrain_key(key)] = a
        if key.endswith(".running_mean"):
            w["bigvgan.speaker_encoder." + speechbrain_key(key)[:-len("running_mean")] + "num_batches_tracked"] = \
                np.array(7, np.int64)
    # A training-only name that is no parameter here.
    w["bigvgan.speaker_encoder.blocks.2.conv1.conv.weight"] = rnd(4, 4, 1)
    return w


def core_source(w):
    out = {}
    for key, a in w.items():
        if key.startswith("gpt."):
            if a.ndim == 2 and any(p in key for p in (".attn.c_attn.", ".attn.c_proj.", ".mlp.c_fc.", ".mlp.c_proj.")):
                a = a.T
            out["model.indextts." + key] = a
        elif key.startswith("conditioning_encoder.embed.conv."):
            parts = key.split(".")
            parts[3] = str(2 * int(parts[3]))
            out[".".join(parts)] = a.permute(0, 3, 1, 2) if a.ndim == 4 else a
        elif "conv_module." in key and a.ndim == 3:
            out[key] = a.permute(0, 2, 1)
        elif key.startswith("perceiver_encoder.layers."):
            parts = key.split(".")
            i, rest = parts[2], ".".join(parts[3:])
            p = "perceiver_encoder.layers.%s." % i
            table = {"attention.linear_q.weight": "0.to_q.weight", "attention.linear_out.weight": "0.to_out.weight",
                     "feed_forward.w_1.weight": "1.0.weight", "feed_forward.w_1.bias": "1.0.bias",
                     "feed_forward.w_2.weight": "1.2.weight", "feed_forward.w_2.bias": "1.2.bias"}
            if rest in table:
                out[p + table[rest]] = a
            elif rest == "attention.linear_k.weight":
                out[p + "0.to_kv.weight"] = torch.cat([a, w[p + "attention.linear_v.weight"]], 0)
        elif key == "perceiver_encoder.norm.weight":
            out["model.indextts.perceiver_encoder.norm.gamma"] = a
            out["perceiver_encoder.norm.beta"] = torch.zeros_like(a)
        else:
            out[key] = a
    out["conditioning_encoder.embed.pos_enc.pe"] = rel_table(10, 32)[0]
    return out


# ---- tokenizer -----------------------------------------------------------------------------------

CORPUS = ["HELLO WORLD", "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG", "I HAVE ONE THOUSAND DOLLARS",
          "你 好 世 界", "我 学 习 中 文", "WO3 XVE2 XI2", "SPEAK IN MY VOICE", "今 天 天 气 很 好"]


def train_tokenizer(out):
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        with open(corpus, "w") as f:
            for i in range(40):
                f.write(CORPUS[i % len(CORPUS)] + "\n")
        prefix = os.path.join(out, "tokenizer")
        subprocess.run(["/usr/bin/spm_train", "--input=" + corpus, "--model_prefix=" + prefix,
                        "--model_type=unigram", "--byte_fallback=true", "--vocab_size=340",
                        "--hard_vocab_limit=false", "--normalization_rule_name=identity",
                        "--remove_extra_whitespaces=false", "--character_coverage=1.0", "--num_threads=1",
                        "--random_seed=7", "--minloglevel=2"], check=True)
        os.remove(prefix + ".vocab")
        ids = subprocess.run(["/usr/bin/spm_encode", "--model=" + prefix + ".model", "--output_format=id"],
                             input=PREPARED + "\n", capture_output=True, text=True, check=True).stdout
    return prefix + ".model", [int(t) for t in ids.split()]


# ---- main ----------------------------------------------------------------------------------------

def main(out):
    os.makedirs(out, exist_ok=True)
    tokenizer, ids = train_tokenizer(out)
    expected, meta = {}, {"text": TEXT, "prepared": PREPARED, "ids": ids}

    t = torch.arange(SAMPLE_RATE, dtype=torch.float64) / SAMPLE_RATE
    mono = f32(0.3 * torch.sin(2 * math.pi * 220 * t) + 0.1 * torch.sin(2 * math.pi * 1330 * t) +
               0.05 * rnd(SAMPLE_RATE))
    other = f32(0.2 * torch.sin(2 * math.pi * 440 * t) + 0.05 * rnd(SAMPLE_RATE))
    stereo = torch.stack([mono, other])
    expected["clip_mono"] = mono
    expected["clip_stereo"] = stereo
    n_mels = GPT["condition_module"]["input_size"]
    feats = features(mono, n_mels)
    expected["features"] = feats
    expected["features_stereo"] = features(f32((mono + other) / 2), n_mels)

    for name, g in (("base", GPT), ("plain", PLAIN)):
        w = core_weights(g)
        c = g["condition_module"]
        enc = conformer(w, c, feats)
        lat = perceiver(w, c, g, enc)
        prompt = prepare(w, g, ids, lat)
        stop_at = arrange_stop(w, g, prompt, g["max_mel_tokens"])
        codes, logits, states = greedy(w, g, prompt, g["max_mel_tokens"])
        expected[name + "_conformer"] = enc
        expected[name + "_latents"] = lat
        expected[name + "_prepared"] = prompt
        expected[name + "_logits"] = logits
        expected[name + "_states"] = states
        meta[name + "_codes"] = codes
        meta[name + "_stop_at"] = stop_at
        if name == "base":
            base = w
        else:
            plain = w

    ref, cond, spk = vocoder_weights(VOCODER, 20)
    speaker = spk.forward(feats)
    expected["base_speaker"] = speaker
    expected["base_wave"] = vocoder_forward(VOCODER, ref, cond, expected["base_states"], speaker)
    # The bfloat16 folder against the same network over its rounded weights.
    ref_b, cond_b, spk_b = copy.copy(ref), {k: bf16_round(a) for k, a in cond.items()}, copy.copy(spk)
    ref_b.w = {k: bf16_round(a) for k, a in ref.w.items()}
    spk_b.w = {k: bf16_round(a) for k, a in spk.w.items()}
    expected["bf16_speaker"] = spk_b.forward(feats)
    expected["bf16_wave"] = vocoder_forward(VOCODER, ref_b, cond_b, expected["base_states"], expected["bf16_speaker"])
    ref2, cond2, spk2 = vocoder_weights(VOCODER2, 21)
    expected["voc2_speaker"] = spk2.forward(feats)
    expected["voc2_wave"] = vocoder_forward(VOCODER2, ref2, cond2, expected["base_states"], expected["voc2_speaker"])

    vocoder = vocoder_converted(ref, cond, spk)
    write_folder(out, "base", GPT, VOCODER, {"model.safetensors": (dict(base, **vocoder), False)}, tokenizer)
    write_folder(out, "bf16", GPT, VOCODER, {"model.safetensors": (dict(base, **vocoder), True)}, tokenizer)
    source = dict(core_source(base), **vocoder_source(ref, cond, spk))
    names = sorted(source)
    first = {k: source[k] for k in names[: len(names) // 2]}
    second = {k: source[k] for k in names[len(names) // 2:]}
    # Both shards hold the text embedding; the later file's value is the real one.
    first["text_embedding.weight"] = torch.zeros_like(base["text_embedding.weight"])
    second["text_embedding.weight"] = base["text_embedding.weight"]
    write_folder(out, "source", GPT, VOCODER, {"model-00001-of-00002.safetensors": (first, False),
                                               "model-00002-of-00002.safetensors": (second, False)}, tokenizer)
    write_folder(out, "plain", PLAIN, VOCODER, {"model.safetensors": (plain, False)}, tokenizer)
    write_folder(out, "voc2", GPT, VOCODER2,
                 {"model.safetensors": (dict(base, **vocoder_converted(ref2, cond2, spk2)), False)}, tokenizer)
    missing = dict(vocoder)
    del missing["resblocks.3.convs2.1.bias"]
    write_folder(out, "missing", GPT, VOCODER, {"model.safetensors": (dict(base, **missing), False)}, tokenizer)
    surplus = dict(vocoder)
    surplus["speaker_encoder.block9.conv.weight"] = rnd(2, 1, 2)
    write_folder(out, "surplus", GPT, VOCODER, {"model.safetensors": (dict(base, **surplus), False)}, tokenizer)

    # The other subsampling recipes on their own (conv2d4 and conv2d6 run inside the folders),
    # "conv1d" standing for any unknown name: 2-D convolutions without padding, ReLU, then the
    # linear map of channels x remaining frequencies. Drawn last so that nothing above changes.
    sub_in = rnd(1, 40, 20)
    expected["sub_input"] = sub_in
    for name in ("conv2d", "conv2d2", "conv2d3", "conv2d8", "conv1d"):
        C, cin, freq, w = 8, 1, 20, {}
        for i, (k, s) in enumerate(subsampling(name)):
            w["conv.%d.weight" % i] = rnd(C, k, k, cin, scale=1.5 / math.sqrt(k * k * cin))
            w["conv.%d.bias" % i] = rnd(C, scale=0.1)
            freq, cin = max(1, (freq - k + s) // s), C
        w["out.0.weight"] = rnd(C, C * freq, scale=1 / math.sqrt(C * freq))
        w["out.0.bias"] = rnd(C, scale=0.1)
        x = sub_in[:, None]
        for i, (k, s) in enumerate(subsampling(name)):
            x = F.relu(F.conv2d(x, w["conv.%d.weight" % i].permute(0, 3, 1, 2), w["conv.%d.bias" % i], stride=s))
        B, Cx, T, Fq = x.shape
        expected["sub_%s_out" % name] = lin(w, "out.0", x.permute(0, 2, 1, 3).reshape(B, T, Cx * Fq))
        for k, v in w.items():
            expected["sub_%s.%s" % (name, k)] = v

    # A configuration holding only the required keys: the conformer, the perceiver and the mel
    # bins take their defaults (256 wide, 6 blocks of 4 heads, 2048 units, kernel 15, "conv2d",
    # 100 bins, 32 latents); without vocoder weights the folder has no vocoder.
    required = {k: GPT[k] for k in ("model_dim", "heads", "layers", "max_mel_tokens", "max_text_tokens",
                                    "number_text_tokens", "number_mel_codes", "start_mel_token",
                                    "stop_mel_token", "start_text_token", "stop_text_token")}
    defaults = dict(required, condition_num_latent=32, condition_module={
        "input_size": 100, "output_size": 256, "num_blocks": 6, "linear_units": 2048, "attention_heads": 4,
        "cnn_module_kernel": 15, "pos_enc_layer_type": "rel_pos", "input_layer": "conv2d",
        "macaron_style": False, "use_bias": True})
    w_req = core_weights(defaults)
    feats_req = features(mono, 100)
    enc_req = conformer(w_req, defaults["condition_module"], feats_req)
    expected["required_features"] = feats_req
    expected["required_conformer"] = enc_req
    expected["required_latents"] = perceiver(w_req, defaults["condition_module"], defaults, enc_req)
    folder = os.path.join(out, "required")
    os.makedirs(folder)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"gpt": required, "bigvgan": {"gpt_dim": 64, "speaker_embedding_dim": 16}}, f)
    save(os.path.join(folder, "model.safetensors"), w_req)

    save(os.path.join(out, "expected.safetensors"), expected)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(meta, f)


if __name__ == "__main__":
    main(sys.argv[1])
