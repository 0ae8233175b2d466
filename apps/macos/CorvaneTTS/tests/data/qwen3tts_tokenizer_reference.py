# Reference Qwen3-TTS speech tokenizer and speaker encoder in plain torch (float64) and numpy,
# written from their equations: causal left padding, SnakeBeta, ConvNeXt blocks with exact GELU,
# transposed convolutions with their overlap trims, rotate-half rotary attention with grouped
# key-value heads, the residual quantizer's code sums, the chunked decode with left context; the
# encoder through the Mimi reference's SEANet stack, context-window transformer and nearest-code
# search; the speaker encoder's reflect-padded time-delay blocks, SE-Res2Net blocks and attentive
# statistics pooling, with a numpy mel front end. It writes reduced speech-tokenizer folders in
# the published checkpoint layout and its variants, speaker-encoder checkpoints, and the expected
# outputs. Other Qwen3-TTS and Zonos2 references import it.
#
#   qwen3tts_tokenizer_reference.py OUTDIR
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)  # tiny shapes: threads only contend
torch.set_default_dtype(torch.float64)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCodecs/tests/data", "CorvaneCore/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
import mimi_reference as mimi  # noqa: E402
from lm_reference import attend, causal, rms, rope  # noqa: E402

# ---- sizes (the C++ tests read them from the written configurations) -------------------------

DECODER = {"latent_dim": 96, "codebook_dim": 160, "codebook_size": 64, "decoder_dim": 288,
           "hidden_size": 64, "intermediate_size": 128, "head_dim": 16, "num_attention_heads": 4,
           "num_key_value_heads": 2, "num_hidden_layers": 2, "num_quantizers": 4,
           "num_semantic_quantizers": 1, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
           "layer_scale_initial_scale": 0.01, "upsample_rates": [4, 4], "upsampling_ratios": [2],
           "attention_bias": False, "semantic_codebook_size": 64, "sliding_window": 72}
ENCODER = {"frame_rate": 750.0, "audio_channels": 1, "codebook_dim": 16, "codebook_size": 64,
           "compress": 2, "dilation_growth_rate": 2, "hidden_size": 32, "intermediate_size": 64,
           "kernel_size": 7, "last_kernel_size": 3, "layer_scale_initial_scale": 0.01,
           "max_position_embeddings": 8000, "num_attention_heads": 2, "num_filters": 4,
           "num_hidden_layers": 2, "num_key_value_heads": 2, "num_quantizers": 8,
           "num_residual_layers": 1, "num_semantic_quantizers": 1, "residual_kernel_size": 3,
           "rope_theta": 10000.0, "sampling_rate": 24000, "sliding_window": 8,
           "upsampling_ratios": [2, 2, 2, 2], "use_causal_conv": True, "use_conv_shortcut": False}
TOKENIZER = {"encoder_valid_num_quantizers": 4, "input_sample_rate": 24000,
             "output_sample_rate": 24000, "decode_upsample_rate": 32, "encode_downsample_rate": 32}
SPEAKER = {"mel_dim": 128, "enc_dim": 64, "enc_channels": [96, 96, 96, 96, 288],
           "enc_kernel_sizes": [5, 3, 3, 3, 1], "enc_dilations": [1, 2, 3, 4, 1],
           "enc_attention_channels": 72, "enc_res2net_scale": 4, "enc_se_channels": 72,
           "sample_rate": 24000}
SPEAKER_PAIR = dict(SPEAKER, enc_channels=[96, 96], enc_kernel_sizes=[5, 1], enc_dilations=[1, 1])
SAMPLES_PER_FRAME = 32

RNG = np.random.default_rng(76)


def bf16_round(a):
    # Every stored value is bfloat16-representable, so the float32 and bfloat16 copies agree.
    t = torch.from_numpy(np.asarray(a, dtype=np.float32)).to(torch.bfloat16).to(torch.float32)
    return t.numpy().astype(np.float64)


def rnd(shape, scale):
    return bf16_round(RNG.standard_normal(shape) * scale)


def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


# ---- safetensors with bfloat16 ----------------------------------------------------------------

def save_safetensors(path, tensors, dtype="F32"):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.asarray(tensors[name])
        if a.dtype.kind == "f":
            t = torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
            if dtype == "BF16":
                raw, code = t.to(torch.bfloat16).view(torch.int16).numpy().tobytes(), "BF16"
            else:
                raw, code = t.numpy().tobytes(), "F32"
        else:
            a = np.ascontiguousarray(a, dtype=np.int32)
            raw, code = a.tobytes(), "I32"
        header[name] = {"dtype": code, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


# ---- decoder weights in the published layout (torch kernels: conv [out, in, k], transposed
# conv [in, out, k], linear [out, in]) -------------------------------------------------------

def conv_w(cout, cin, k, gain=1.0):
    return rnd((cout, cin, k), gain / math.sqrt(cin * k))


def decoder_weights():
    c = DECODER
    w = {}
    half = c["codebook_dim"] // 2
    for name, n in (("rvq_first", c["num_semantic_quantizers"]),
                    ("rvq_rest", c["num_quantizers"] - c["num_semantic_quantizers"])):
        p = "decoder.quantizer.%s." % name
        w[p + "input_proj.weight"] = conv_w(half, c["codebook_dim"], 1)
        w[p + "output_proj.weight"] = conv_w(c["codebook_dim"], half, 1)
        for i in range(n):
            q = p + "vq.layers.%d._codebook." % i
            total = rnd((c["codebook_size"], half), 1.0)
            usage = bf16_round(2.0 ** RNG.integers(-1, 3, c["codebook_size"]))
            # An unused entry decodes through the epsilon: sum / 1e-5.
            usage[5] = 0.0
            total[5] = rnd((half,), 1e-5)
            w[q + "embedding_sum"] = total
            w[q + "cluster_usage"] = usage
            w[q + "initialized"] = np.ones(1)
    L, H, D = c["latent_dim"], c["hidden_size"], c["head_dim"]
    w["decoder.pre_conv.conv.weight"] = conv_w(L, c["codebook_dim"], 3)
    w["decoder.pre_conv.conv.bias"] = rnd((L,), 0.1)
    p = "decoder.pre_transformer."
    w[p + "input_proj.weight"] = rnd((H, L), 1 / math.sqrt(L))
    w[p + "input_proj.bias"] = rnd((H,), 0.1)
    w[p + "output_proj.weight"] = rnd((L, H), 1 / math.sqrt(H))
    w[p + "output_proj.bias"] = rnd((L,), 0.1)
    w[p + "norm.weight"] = 1 + rnd((H,), 0.1)
    for i in range(c["num_hidden_layers"]):
        q = p + "layers.%d." % i
        for proj, rows in (("q_proj", c["num_attention_heads"] * D), ("k_proj", c["num_key_value_heads"] * D),
                           ("v_proj", c["num_key_value_heads"] * D)):
            w[q + "self_attn.%s.weight" % proj] = rnd((rows, H), 1 / math.sqrt(H))
        w[q + "self_attn.o_proj.weight"] = rnd((H, c["num_attention_heads"] * D), 1 / math.sqrt(H))
        w[q + "mlp.gate_proj.weight"] = rnd((c["intermediate_size"], H), 1 / math.sqrt(H))
        w[q + "mlp.up_proj.weight"] = rnd((c["intermediate_size"], H), 1 / math.sqrt(H))
        w[q + "mlp.down_proj.weight"] = rnd((H, c["intermediate_size"]), 1 / math.sqrt(c["intermediate_size"]))
        w[q + "input_layernorm.weight"] = 1 + rnd((H,), 0.1)
        w[q + "post_attention_layernorm.weight"] = 1 + rnd((H,), 0.1)
        w[q + "self_attn_layer_scale.scale"] = bf16_round(RNG.uniform(0.2, 1.0, H))
        w[q + "mlp_layer_scale.scale"] = bf16_round(RNG.uniform(0.2, 1.0, H))
    for j, r in enumerate(c["upsampling_ratios"]):
        q = "decoder.upsample.%d." % j
        w[q + "0.conv.weight"] = rnd((L, L, r), 1 / math.sqrt(L))
        w[q + "0.conv.bias"] = rnd((L,), 0.1)
        convnext(w, q + "1.", L)
    dd = c["decoder_dim"]
    w["decoder.decoder.0.conv.weight"] = conv_w(dd, L, 7)
    w["decoder.decoder.0.conv.bias"] = rnd((dd,), 0.1)
    for i, s in enumerate(c["upsample_rates"]):
        cin, cout = dd >> i, dd >> (i + 1)
        q = "decoder.decoder.%d.block." % (i + 1)
        snake(w, q + "0.", cin)
        w[q + "1.conv.weight"] = rnd((cin, cout, 2 * s), 1 / math.sqrt(cin * 2))
        w[q + "1.conv.bias"] = rnd((cout,), 0.1)
        for u in range(3):
            r = q + "%d." % (u + 2)
            snake(w, r + "act1.", cout)
            w[r + "conv1.conv.weight"] = conv_w(cout, cout, 7, 0.5)
            w[r + "conv1.conv.bias"] = rnd((cout,), 0.1)
            snake(w, r + "act2.", cout)
            w[r + "conv2.conv.weight"] = conv_w(cout, cout, 1, 0.5)
            w[r + "conv2.conv.bias"] = rnd((cout,), 0.1)
    n = len(c["upsample_rates"])
    last = dd >> n
    snake(w, "decoder.decoder.%d." % (n + 1), last)
    w["decoder.decoder.%d.conv.weight" % (n + 2)] = conv_w(1, last, 7, 0.15)
    w["decoder.decoder.%d.conv.bias" % (n + 2)] = rnd((1,), 0.05)
    return w


def snake(w, p, ch):
    w[p + "alpha"] = rnd((ch,), 0.3)
    w[p + "beta"] = rnd((ch,), 0.3)


def convnext(w, p, dim):
    w[p + "dwconv.conv.weight"] = rnd((dim, 1, 7), 1 / math.sqrt(7))
    w[p + "dwconv.conv.bias"] = rnd((dim,), 0.1)
    w[p + "norm.weight"] = 1 + rnd((dim,), 0.1)
    w[p + "norm.bias"] = rnd((dim,), 0.1)
    w[p + "pwconv1.weight"] = rnd((4 * dim, dim), 1 / math.sqrt(dim))
    w[p + "pwconv1.bias"] = rnd((4 * dim,), 0.1)
    w[p + "pwconv2.weight"] = rnd((dim, 4 * dim), 1 / math.sqrt(4 * dim))
    w[p + "pwconv2.bias"] = rnd((dim,), 0.1)
    w[p + "gamma"] = bf16_round(RNG.uniform(0.2, 1.0, dim))


# ---- decoder equations -------------------------------------------------------------------------

def causal_conv(x, w, b, dilation=1, groups=1):
    k = (w.shape[-1] - 1) * dilation + 1
    return F.conv1d(F.pad(x, (k - 1, 0)), w, b, dilation=dilation, groups=groups)


def snake_beta(x, W, p):
    a = torch.exp(W[p + "alpha"])[None, :, None]
    b = torch.exp(W[p + "beta"])[None, :, None]
    return x + (1.0 / (b + 1e-9)) * torch.sin(a * x) ** 2


def convnext_block(x, W, p):
    C = x.shape[1]
    h = causal_conv(x, W[p + "dwconv.conv.weight"], W[p + "dwconv.conv.bias"], groups=C)
    h = h.transpose(1, 2)
    h = F.layer_norm(h, (C,), W[p + "norm.weight"], W[p + "norm.bias"], 1e-6)
    h = h @ W[p + "pwconv1.weight"].T + W[p + "pwconv1.bias"]
    h = 0.5 * h * (1 + torch.erf(h / math.sqrt(2.0)))
    h = h @ W[p + "pwconv2.weight"].T + W[p + "pwconv2.bias"]
    return x + (W[p + "gamma"] * h).transpose(1, 2)


def quantizer_latent(Wn, codes):
    """codes [B, K, T] numpy -> [B, codebook_dim, T]: mimi's residual code sums per half."""
    n = DECODER["num_semantic_quantizers"]
    q = {k[len("decoder."):]: v for k, v in Wn.items() if k.startswith("decoder.quantizer.")}
    out = mimi.rvq_decode(q, "rvq_first", codes[:, :n])
    if codes.shape[1] > n:
        out = out + mimi.rvq_decode(q, "rvq_rest", codes[:, n:])
    return out


def pre_transformer(W, x):
    """x [B, T, latent] -> [B, T, latent], causal, from position 0."""
    c = DECODER
    p = "decoder.pre_transformer."
    H, KV, D = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    h = x @ W[p + "input_proj.weight"].T + W[p + "input_proj.bias"]
    B, L, _ = h.shape
    for i in range(c["num_hidden_layers"]):
        q_ = p + "layers.%d." % i
        a = rms(h, W[q_ + "input_layernorm.weight"], c["rms_norm_eps"])
        heads = lambda name, n: (a @ W[q_ + "self_attn.%s.weight" % name].T).reshape(B, L, n, D).transpose(1, 2)
        q, k, v = heads("q_proj", H), heads("k_proj", KV), heads("v_proj", KV)
        q, k = rope(q, 0, c["rope_theta"], 1.0), rope(k, 0, c["rope_theta"], 1.0)
        o = attend(q, k, v, D ** -0.5, causal(L)).transpose(1, 2).reshape(B, L, H * D)
        h = h + W[q_ + "self_attn_layer_scale.scale"] * (o @ W[q_ + "self_attn.o_proj.weight"].T)
        m = rms(h, W[q_ + "post_attention_layernorm.weight"], c["rms_norm_eps"])
        f = (F.silu(m @ W[q_ + "mlp.gate_proj.weight"].T) * (m @ W[q_ + "mlp.up_proj.weight"].T))
        h = h + W[q_ + "mlp_layer_scale.scale"] * (f @ W[q_ + "mlp.down_proj.weight"].T)
    h = rms(h, W[p + "norm.weight"], c["rms_norm_eps"])
    return h @ W[p + "output_proj.weight"].T + W[p + "output_proj.bias"]


def decode(W, Wn, codes, stages=None):
    """codes [B, K, T] -> waveform [B, 1, T * 32] and the intermediate stages."""
    c = DECODER
    s = {} if stages is None else stages
    x = T(quantizer_latent(Wn, codes))
    s["latent"] = x
    x = causal_conv(x, W["decoder.pre_conv.conv.weight"], W["decoder.pre_conv.conv.bias"])
    s["pre_conv"] = x
    x = pre_transformer(W, x.transpose(1, 2)).transpose(1, 2)
    s["transformer"] = x
    for j, r in enumerate(c["upsampling_ratios"]):
        q = "decoder.upsample.%d." % j
        x = F.conv_transpose1d(x, W[q + "0.conv.weight"], W[q + "0.conv.bias"], stride=r)
        x = convnext_block(x, W, q + "1.")
    s["upsampled"] = x
    x = causal_conv(x, W["decoder.decoder.0.conv.weight"], W["decoder.decoder.0.conv.bias"])
    for i, rate in enumerate(c["upsample_rates"]):
        q = "decoder.decoder.%d.block." % (i + 1)
        x = snake_beta(x, W, q + "0.")
        x = F.conv_transpose1d(x, W[q + "1.conv.weight"], W[q + "1.conv.bias"], stride=rate)
        x = x[..., : x.shape[-1] - rate]
        for u, d in enumerate((1, 3, 9)):
            r = q + "%d." % (u + 2)
            y = causal_conv(snake_beta(x, W, r + "act1."), W[r + "conv1.conv.weight"], W[r + "conv1.conv.bias"], d)
            y = causal_conv(snake_beta(y, W, r + "act2."), W[r + "conv2.conv.weight"], W[r + "conv2.conv.bias"])
            x = x + y
    n = len(c["upsample_rates"])
    x = snake_beta(x, W, "decoder.decoder.%d." % (n + 1))
    x = causal_conv(x, W["decoder.decoder.%d.conv.weight" % (n + 2)], W["decoder.decoder.%d.conv.bias" % (n + 2)])
    return torch.clamp(x, -1.0, 1.0)


def chunked(W, Wn, codes, chunk, context):
    pieces, start, total = [], 0, codes.shape[2]
    while True:
        end = start + chunk
        ctx = min(start, context)
        wave = decode(W, Wn, codes[:, :, start - ctx: min(end, total)])
        pieces.append(wave[..., ctx * SAMPLES_PER_FRAME:])
        if end >= total:
            break
        start = end
    return torch.cat(pieces, -1)


# ---- encoder: weights in the Mimi reference's naming, written in the published layout ------------

def mimi_sizes():
    e = ENCODER
    return dict(dimension=e["hidden_size"], nfilters=e["num_filters"], ratios=e["upsampling_ratios"],
                ksize=e["kernel_size"], res_ksize=e["residual_kernel_size"], last_ksize=e["last_kernel_size"],
                dilation_base=e["dilation_growth_rate"], compress=e["compress"], d_model=e["hidden_size"],
                heads=e["num_attention_heads"], layers=e["num_hidden_layers"], context=e["sliding_window"],
                ff=e["intermediate_size"], nq=e["num_quantizers"], bins=e["codebook_size"],
                qdim=e["codebook_dim"], max_period=e["rope_theta"])


def encoder_weights(mc):
    """Mimi-named weights of the encoder half (its decoder-side tensors left out)."""
    rng = np.random.default_rng(760)
    w = mimi.random_weights(mc, rng)
    keep = lambda k: (k.startswith("encoder.") or k.startswith("encoder_transformer.") or
                      k.startswith("downsample.") or k.startswith("quantizer."))
    return {k: bf16_round(v) for k, v in w.items() if keep(k)}


def published_encoder(wm):
    """The Mimi-named encoder tensors under the published speech-tokenizer names."""
    out = {}
    for k, v in wm.items():
        if k.startswith("encoder.model."):
            parts = k.split(".")
            n = parts[2]
            if parts[3] == "block":  # encoder.model.N.block.J.conv.conv.X
                out["encoder.encoder.layers.%s.block.%s.conv.%s" % (n, parts[4], parts[7])] = v
            else:  # encoder.model.N.conv.conv.X
                out["encoder.encoder.layers.%s.conv.%s" % (n, parts[5])] = v
        elif k.startswith("encoder_transformer.transformer.layers."):
            parts = k.split(".")
            i, rest = parts[3], ".".join(parts[4:])
            p = "encoder.encoder_transformer.layers.%s." % i
            if rest == "self_attn.in_proj_weight":
                q, kk, vv = np.split(v, 3, 0)
                out[p + "self_attn.q_proj.weight"], out[p + "self_attn.k_proj.weight"] = q, kk
                out[p + "self_attn.v_proj.weight"] = vv
            else:
                names = {"self_attn.out_proj.weight": "self_attn.o_proj.weight", "linear1.weight": "mlp.fc1.weight",
                         "linear2.weight": "mlp.fc2.weight", "norm1.weight": "input_layernorm.weight",
                         "norm1.bias": "input_layernorm.bias", "norm2.weight": "post_attention_layernorm.weight",
                         "norm2.bias": "post_attention_layernorm.bias",
                         "layer_scale_1.scale": "self_attn_layer_scale.scale",
                         "layer_scale_2.scale": "mlp_layer_scale.scale"}
                out[p + names[rest]] = v
        elif k == "downsample.conv.conv.conv.weight":
            out["encoder.downsample.conv.weight"] = v
        elif k.startswith("quantizer."):
            parts = k.split(".")
            half = {"rvq_first": "semantic_residual_vector_quantizer",
                    "rvq_rest": "acoustic_residual_vector_quantizer"}[parts[1]]
            if parts[2] in ("input_proj", "output_proj"):
                out["encoder.quantizer.%s.%s.weight" % (half, parts[2])] = v
            else:  # quantizer.H.vq.layers.i._codebook.S
                i, stat = parts[4], parts[6]
                stat = {"embedding_sum": "embed_sum"}.get(stat, stat)
                p = "encoder.quantizer.%s.layers.%s.codebook." % (half, i)
                out[p + stat] = v
                if stat == "embed_sum":
                    # Derived code vectors that the loader must drop.
                    out[p + "embed"] = v
    return out


def encode(wm, mc, wave):
    W = {k: T(v) for k, v in wm.items()}
    x = T(wave).reshape(1, 1, -1)
    with torch.no_grad():
        lat = mimi.seanet_encode(W, x, mc)
        tr = mimi.transformer(W, "encoder_transformer", lat, mc)
        down = mimi.conv_stream(tr, W["downsample.conv.conv.conv.weight"], None, stride=2, mode="edge")
    margins = []
    dn = down.numpy()
    codes = np.concatenate([mimi.rvq_encode(wm, "rvq_first", dn, 1, margins),
                            mimi.rvq_encode(wm, "rvq_rest", dn, mc["nq"] - 1, margins)], 1)
    return codes, min(margins)


# ---- speaker encoder ---------------------------------------------------------------------------

def speaker_weights(cfg):
    w = {}
    ch, k = cfg["enc_channels"], cfg["enc_kernel_sizes"]
    n = len(ch)

    def conv(name, cout, cin, kk, gain=1.0):
        w[name + ".weight"] = conv_w(cout, cin, kk, gain)
        w[name + ".bias"] = rnd((cout,), 0.1)

    conv("blocks.0.conv", ch[0], cfg["mel_dim"], k[0])
    s = cfg["enc_res2net_scale"]
    for i in range(1, n - 1):
        p = "blocks.%d." % i
        conv(p + "tdnn1.conv", ch[i], ch[i - 1], 1)
        for j in range(s - 1):
            conv(p + "res2net_block.blocks.%d.conv" % j, ch[i] // s, ch[i] // s, k[i])
        conv(p + "tdnn2.conv", ch[i], ch[i], 1)
        conv(p + "se_block.conv1", cfg["enc_se_channels"], ch[i], 1)
        conv(p + "se_block.conv2", ch[i], cfg["enc_se_channels"], 1)
    C = ch[-1]
    conv("mfa.conv", C, C, k[-1])
    conv("asp.tdnn.conv", cfg["enc_attention_channels"], 3 * C, 1)
    conv("asp.conv", C, cfg["enc_attention_channels"], 1)
    conv("fc", cfg["enc_dim"], 2 * C, 1)
    return w


def tdnn(W, p, x, dilation):
    w = W[p + ".conv.weight"]
    pad = dilation * (w.shape[-1] - 1) // 2
    p_ = min(pad, x.shape[-1] - 1)
    if p_ > 0:
        x = F.pad(x, (p_, p_), mode="reflect")
    return F.relu(F.conv1d(x, w, W[p + ".conv.bias"], dilation=dilation))


def conv1x1(W, p, x):
    return F.conv1d(x, W[p + ".weight"], W[p + ".bias"])


def speaker_embedding(W, cfg, feats):
    """feats [B, T, mel] -> [B, enc_dim]."""
    ch, d = cfg["enc_channels"], cfg["enc_dilations"]
    n = len(ch)
    x = tdnn(W, "blocks.0", feats.transpose(1, 2), d[0])
    outs = [x]
    s = cfg["enc_res2net_scale"]
    for i in range(1, n - 1):
        p = "blocks.%d." % i
        h = tdnn(W, p + "tdnn1", x, 1)
        parts = torch.chunk(h, s, 1)
        ys = [parts[0]]
        for j in range(1, s):
            ys.append(tdnn(W, p + "res2net_block.blocks.%d" % (j - 1), parts[j] if j == 1 else parts[j] + ys[-1], d[i]))
        h = tdnn(W, p + "tdnn2", torch.cat(ys, 1), 1)
        g = torch.sigmoid(conv1x1(W, p + "se_block.conv2", F.relu(conv1x1(W, p + "se_block.conv1", h.mean(2, keepdim=True)))))
        x = h * g + x
        outs.append(x)
    h = torch.cat(outs[1:], 1) if len(outs) >= 2 else outs[0]
    h = tdnn(W, "mfa", h, d[-1])
    # Attentive statistics pooling with global context.
    eps = 1e-12
    mu = h.mean(2, keepdim=True)
    sigma = torch.sqrt(((h - mu) ** 2).mean(2, keepdim=True) + eps)
    a = torch.cat([h, mu.expand_as(h), sigma.expand_as(h)], 1)
    a = conv1x1(W, "asp.conv", torch.tanh(tdnn(W, "asp.tdnn", a, 1)))
    alpha = torch.softmax(a, 2)
    m = (alpha * h).sum(2, keepdim=True)
    sd = torch.sqrt(torch.clamp((alpha * (h - m) ** 2).sum(2, keepdim=True), min=eps))
    pooled = torch.cat([m, sd], 1)
    return conv1x1(W, "fc", pooled)[:, :, 0]


def slaney_mel(f):
    f = np.asarray(f, dtype=np.float64)
    logstep = np.log(6.4) / 27.0
    return np.where(f < 1000.0, f / (200.0 / 3.0), 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / logstep)


def slaney_hz(m):
    m = np.asarray(m, dtype=np.float64)
    logstep = np.log(6.4) / 27.0
    return np.where(m < 15.0, m * (200.0 / 3.0), 1000.0 * np.exp(logstep * (m - 15.0)))


def mel_filterbank(sr, n_fft, n_mels, fmin, fmax):
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    hz = slaney_hz(np.linspace(slaney_mel(fmin), slaney_mel(fmax), n_mels + 2))
    lo, mid, hi = hz[:-2], hz[1:-1], hz[2:]
    x = freqs[:, None]
    w = np.maximum(0, np.minimum((x - lo) / (mid - lo), (hi - x) / (hi - mid)))
    return w * (2.0 / (hi - lo))


def log_mel(signal, sr=24000, n_fft=1024, hop=256, n_mels=128):
    x = np.asarray(signal, dtype=np.float64)
    p = (n_fft - hop) // 2
    x = np.pad(x, (p, p), mode="reflect")
    frames = (len(x) - n_fft) // hop + 1
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))
    spec = np.fft.rfft(x[idx] * window, n=n_fft, axis=-1)
    mag = np.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-9)
    mel = mag @ mel_filterbank(sr, n_fft, n_mels, 0.0, 12000.0)
    return np.log(np.maximum(mel, 1e-5))


def checkpoint_speaker(w):
    """A model checkpoint: the encoder under "speaker_encoder.", torch kernels, other tensors."""
    out = {"speaker_encoder." + k: v for k, v in w.items()}
    out["talker.model.norm.weight"] = np.ones(4)
    return out


# ---- folders -------------------------------------------------------------------------------------

def write_folder(path, config, tensors, dtype="F32"):
    os.makedirs(path, exist_ok=True)
    if config is not None:
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump(config, f, indent=1)
    save_safetensors(os.path.join(path, "model.safetensors"), tensors, dtype)


def variant_layout(pub):
    """The whole checkpoint under "speech_tokenizer.", fused attention projections and the
    rvq_first / rvq_rest names for the encoder's quantizer halves."""
    out, fused = {}, {}
    for k, v in pub.items():
        if ".self_attn.q_proj." in k or ".self_attn.k_proj." in k or ".self_attn.v_proj." in k:
            if k.startswith("encoder."):
                layer = k.split(".self_attn.")[0]
                fused.setdefault(layer, {})[k.split(".self_attn.")[1].split(".")[0]] = v
                continue
        k2 = k.replace("semantic_residual_vector_quantizer", "rvq_first").replace(
            "acoustic_residual_vector_quantizer", "rvq_rest")
        out["speech_tokenizer." + k2] = v
    for layer, parts in fused.items():
        out["speech_tokenizer." + layer + ".self_attn.qkv.weight"] = np.concatenate(
            [parts["q_proj"], parts["k_proj"], parts["v_proj"]], 0)
    return out


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    f32 = lambda a: np.asarray(a.detach().numpy() if hasattr(a, "detach") else a, dtype=np.float32)
    e = {}

    wd = decoder_weights()
    Wd = {k: T(v) for k, v in wd.items()}
    K, cs = DECODER["num_quantizers"], DECODER["codebook_size"]
    codes = RNG.integers(0, cs, (2, 6, K))
    codes[0, 2, 0] = 0  # a code 0 inside the utterance
    codes[1, 3, 2] = 5  # the unused entry
    stages = {}
    with torch.no_grad():
        wave = decode(Wd, wd, codes.transpose(0, 2, 1), stages)
        semantic = decode(Wd, wd, codes.transpose(0, 2, 1)[:, :1])
    e["codes"] = codes.astype(np.int32)
    for k, v in stages.items():
        e[k] = f32(v)
    e["wave"] = f32(wave)
    e["wave_semantic"] = f32(semantic)
    codes310 = RNG.integers(1, cs, (1, 310, K))
    codes8 = RNG.integers(0, cs, (1, 8, K))
    with torch.no_grad():
        e["decode310"] = f32(chunked(Wd, wd, codes310.transpose(0, 2, 1), 300, 25)[:, 0])
        e["chunked8"] = f32(chunked(Wd, wd, codes8.transpose(0, 2, 1), 3, 2))
        e["whole8"] = f32(decode(Wd, wd, codes8.transpose(0, 2, 1)))
    e["codes310"] = codes310.astype(np.int32)
    e["codes8"] = codes8.astype(np.int32)

    mc = mimi_sizes()
    wm = encoder_weights(mc)
    n = 12 * SAMPLES_PER_FRAME
    for attempt in range(200):
        t = np.arange(n) / 24000.0
        audio = bf16_round(0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * RNG.standard_normal(n))
        enc_codes, margin = encode(wm, mc, audio)
        if margin > 1e-3:
            break
    else:
        raise SystemExit("no signal with well-separated codes")
    e["audio"] = audio.reshape(1, 1, n).astype(np.float32)
    e["encoded"] = enc_codes[:, : TOKENIZER["encoder_valid_num_quantizers"]].astype(np.int32)

    pub = dict(wd)
    pub.update(published_encoder(wm))
    config = dict(TOKENIZER, encoder_config=ENCODER, decoder_config=DECODER)
    write_folder(os.path.join(out, "published"), config, pub)
    write_folder(os.path.join(out, "published_bf16"), config, pub, "BF16")
    write_folder(os.path.join(out, "variant"), config, variant_layout(pub))
    write_folder(os.path.join(out, "decoder_only"), dict(TOKENIZER, decoder_config=DECODER), wd)

    for name, cfg in (("speaker", SPEAKER), ("speaker_pair", SPEAKER_PAIR)):
        ws = speaker_weights(cfg)
        Ws = {k: T(v) for k, v in ws.items()}
        path = os.path.join(out, name)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump({"speaker_encoder_config": cfg}, f, indent=1)
        save_safetensors(os.path.join(path, "model.safetensors"), checkpoint_speaker(ws))
        signal = bf16_round(0.2 * RNG.standard_normal(6000))
        mel = log_mel(signal)
        with torch.no_grad():
            e[name + "_embedding"] = f32(speaker_embedding(Ws, cfg, T(mel)[None]))
        e[name + "_signal"] = signal.astype(np.float32)
        e[name + "_mel"] = mel.astype(np.float32)
    short = bf16_round(0.2 * RNG.standard_normal(1024 + 255))
    e["mel_short_signal"] = short.astype(np.float32)
    e["mel_short"] = log_mel(short).astype(np.float32)
    save_safetensors(os.path.join(out, "expected.safetensors"), e)


if __name__ == "__main__":
    main()
