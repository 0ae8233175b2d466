# Reference Zonos2 voice in plain torch (float64) and numpy, written from the voice's equations:
# the multi-channel embedding, attention with unit-weight query and key norms, per-head
# temperature, interleaved rotation and a sigmoid gate per head, the stateful router with its
# two balancing rules, experts as an index over the stacks, the dense a*silu(b) layer, the
# speaker row, the sampling filters, the delayed code grid and the speaker features. The speaker
# encoder and the Descript codec come from the generators of their own families. It writes small
# model folders in the real layout and the expected outputs.
#
#   zonos2_reference.py OUTDIR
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
torch.set_grad_enabled(False)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
for sub in ("CorvaneCodecs/tests/data", "CorvaneCore/tests/data", "Tensor/tests/data", "CorvaneTTS/tests/data"):
    sys.path.insert(0, os.path.join(ROOT, sub))
import dac_fixtures as dac  # noqa: E402
import mlx_quant  # noqa: E402
import qwen3tts_tokenizer_reference as q3  # noqa: E402
import speech_reference_io as sio  # noqa: E402

sio.CODES[np.dtype("uint32")] = "U32"
OUT = sys.argv[1]
RNG = np.random.default_rng(84)

CONFIG = {
    "model_type": "zonos2", "n_layers": 9, "dim": 64, "head_dim": 16, "n_heads": 4, "n_kv_heads": 2,
    "ffn_dim_multiplier": 1.5, "multiple_of": 32, "moe_n_experts": 4, "moe_start_from_layer": 1,
    "moe_end_from_layer": 1, "special_topk_layers": {"3": 2}, "moe_router_dim": 16,
    "speaker_embedding_dim": 32, "speaker_lda_dim": 16, "max_seqlen": 256,
    "model": {"n_layers": 5},
}
SPEAKER = {"mel_dim": 128, "enc_dim": 32, "enc_channels": [8, 8, 8, 8, 24],
           "enc_kernel_sizes": [5, 3, 3, 3, 1], "enc_dilations": [1, 2, 3, 4, 1],
           "enc_attention_channels": 4, "enc_res2net_scale": 4, "enc_se_channels": 4,
           "sample_rate": 24000}
DAC = {"encoder_dim": 2, "encoder_rates": [8, 8, 8], "latent_dim": 8, "decoder_dim": 16,
       "decoder_rates": [8, 8, 8], "n_codebooks": 9, "codebook_size": 1024, "codebook_dim": 4,
       "sample_rate": 44100}
N, CB, V, TEXT_VOCAB = 9, 1024, 1026, 519
L, DIM, HD, H, KV, F_, E, R = 5, 64, 16, 4, 2, 96, 4, 16
EPS = 1e-5


def bf16_round(a):
    t = torch.from_numpy(np.asarray(a, dtype=np.float32)).to(torch.bfloat16).to(torch.float32)
    return t.numpy().astype(np.float64)


def rnd(shape, scale):
    return bf16_round(RNG.standard_normal(shape) * scale)


def has_experts(i):
    return i >= 1 and i < L - 1


def top_k(i):
    return 2 if i == 3 else 1


def weights():
    w = {}
    for c in range(N):
        w["multi_embedder.embedders.%d.weight" % c] = rnd((V, DIM), 1.0)
    w["multi_embedder.embedders.%d.weight" % N] = rnd((TEXT_VOCAB + 1, DIM), 1.0)
    w["speaker_lda_projection.weight"] = rnd((16, 32), 0.2)
    w["speaker_lda_projection.bias"] = rnd((16,), 0.1)
    w["speaker_projection.weight"] = rnd((DIM, 16), 0.3)
    w["speaker_projection.bias"] = rnd((DIM,), 0.1)
    for i in range(L):
        p = "layers.%d." % i
        w[p + "attention.wq.weight"] = rnd((H * HD, DIM), 0.15)
        w[p + "attention.wkv.weight"] = rnd((2 * KV * HD, DIM), 0.15)
        w[p + "attention.wo.weight"] = rnd((DIM, H * HD), 0.15)
        w[p + "attention.gater.weight"] = rnd((H, DIM), 0.2)
        w[p + "attention.temp"] = rnd((1, H, 1), 0.5) + 1.0
        w[p + "attention_norm.weight"] = 1.0 + rnd((DIM,), 0.1)
        w[p + "ffn_norm.weight"] = 1.0 + rnd((DIM,), 0.1)
        f = p + "feed_forward."
        if has_experts(i):
            w[f + "router.down_proj.weight"] = rnd((R, DIM), 0.2)
            w[f + "router.down_proj.bias"] = rnd((R,), 0.1)
            w[f + "router.router_mlp.l0.weight"] = rnd((R, R), 0.3)
            w[f + "router.router_mlp.l0.bias"] = rnd((R,), 0.1)
            w[f + "router.router_mlp.l2.weight"] = rnd((R, R), 0.3)
            w[f + "router.router_mlp.l2.bias"] = rnd((R,), 0.1)
            w[f + "router.router_mlp.l4.weight"] = rnd((E, R), 0.5)
            w[f + "router.rmsnorm_eda.weight"] = 1.0 + rnd((R,), 0.1)
            if i != 1:
                w[f + "router.router_states_scale"] = 1.0 + rnd((R,), 0.2)
            w[f + "router.balancing_biases"] = rnd((E,), 0.05)
            w[f + "experts.gate_proj.weight"] = rnd((E, F_, DIM), 0.15)
            w[f + "experts.up_proj.weight"] = rnd((E, F_, DIM), 0.15)
            w[f + "experts.down_proj.weight"] = rnd((E, DIM, F_), 0.12)
        else:
            w[f + "w_in.weight"] = rnd((2 * F_, DIM), 0.15)
            w[f + "w_out.weight"] = rnd((DIM, F_), 0.12)
    w["out_norm.weight"] = 1.0 + rnd((DIM,), 0.1)
    w["multi_output.weight"] = rnd((N * V, DIM), 0.2)
    return w


# ---- the network -------------------------------------------------------------------------------

def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def rms(x, eps, w=None):
    y = x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps)
    return y if w is None else y * w


def rope_interleaved(x, offset, base=10000.0):
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    inv = base ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    a, b = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = a * ang.cos() - b * ang.sin()
    out[..., 1::2] = a * ang.sin() + b * ang.cos()
    return out


def attention(W, p, x):
    B, T_, _ = x.shape
    q = (x @ W[p + "wq.weight"].T).reshape(B, T_, H, HD)
    kv = (x @ W[p + "wkv.weight"].T).reshape(B, T_, 2, KV, HD)
    k, v = kv[:, :, 0], kv[:, :, 1]
    q = rms(q, 1e-6) * W[p + "temp"].abs().reshape(1, 1, H, 1)
    k = rms(k, 1e-6)
    q, k, v = (t.transpose(1, 2) for t in (q, k, v))
    q, k = rope_interleaved(q, 0), rope_interleaved(k, 0)
    rep = H // KV
    k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
    s = (q @ k.transpose(-1, -2)) * HD ** -0.5
    mask = torch.ones(T_, T_, dtype=torch.bool).tril()
    o = torch.softmax(s.masked_fill(~mask, float("-inf")), -1) @ v
    o = o.transpose(1, 2) * torch.sigmoid(x @ W[p + "gater.weight"].T)[..., None]
    return o.reshape(B, T_, H * HD) @ W[p + "wo.weight"].T


def router(W, p, x, state, k, legacy=True):
    r = x @ W[p + "down_proj.weight"].T + W[p + "down_proj.bias"]
    if state is not None and (p + "router_states_scale") in W:
        r = r + state * W[p + "router_states_scale"]
    h = rms(r, EPS, W[p + "rmsnorm_eda.weight"])
    h = F.gelu(h @ W[p + "router_mlp.l0.weight"].T + W[p + "router_mlp.l0.bias"])
    h = F.gelu(h @ W[p + "router_mlp.l2.weight"].T + W[p + "router_mlp.l2.bias"])
    probs = torch.softmax(h @ W[p + "router_mlp.l4.weight"].T, -1)
    b = W[p + "balancing_biases"]
    score = probs + b if legacy else probs - b
    idx = torch.argsort(-score, -1)[..., :k]
    return torch.gather(probs, -1, idx), idx, r


def experts(W, p, x, idx):
    """x [B, T, dim], idx [B, T, k] -> [B, T, k, dim]: each row through its chosen expert."""
    g, u, d = W[p + "gate_proj.weight"], W[p + "up_proj.weight"], W[p + "down_proj.weight"]
    out = torch.zeros(*idx.shape, x.shape[-1])
    for b in range(idx.shape[0]):
        for t in range(idx.shape[1]):
            for j in range(idx.shape[2]):
                e = int(idx[b, t, j])
                a = F.silu(g[e] @ x[b, t]) * (u[e] @ x[b, t])
                out[b, t, j] = d[e] @ a
    return out


def feed_forward(W, i, x, state):
    p = "layers.%d.feed_forward." % i
    if has_experts(i):
        w, idx, s = router(W, p + "router.", x, state, top_k(i))
        y = (experts(W, p + "experts.", x, idx) * w[..., None]).sum(-2)
        return y, s
    u = x @ W[p + "w_in.weight"].T
    a, b = u[..., :F_], u[..., F_:]
    return (a * F.silu(b)) @ W[p + "w_out.weight"].T, None


def forward(W, rows, speaker=None):
    x = sum(W["multi_embedder.embedders.%d.weight" % c][rows[..., c]] for c in range(N + 1))
    if speaker is not None:
        s = speaker @ W["speaker_lda_projection.weight"].T + W["speaker_lda_projection.bias"]
        s = s @ W["speaker_projection.weight"].T + W["speaker_projection.bias"]
        x = torch.cat([s[:, None], x[:, 1:]], 1)
    x = rms(x, EPS)
    state = None
    for i in range(L):
        p = "layers.%d." % i
        h = x + attention(W, p + "attention.", rms(x, EPS, W[p + "attention_norm.weight"]))
        y, state = feed_forward(W, i, rms(h, EPS, W[p + "ffn_norm.weight"]), state)
        x = h + y
    return rms(x, EPS, W["out_norm.weight"])


def logits_of(W, hidden):
    s = (hidden[0, -1] @ W["multi_output.weight"].T).reshape(N, V)
    return 15.0 * torch.tanh(s / 15.0)


# ---- prompt, sampling, code grid -----------------------------------------------------------------

PREFIX = ([[568, 778, 338, 524, 967, 360, 728, 550, 90], [568, 778, 10, 674, 364, 981, 741, 378, 731]]
          + [[568, 804, 10, 674, 364, 981, 568, 378, 731]] * 14 + [[568, 778, 721, 842, 264, 974, 989, 507, 308]])


def prompt_rows(text, speaker):
    pad = CB + 1
    rows = []
    if speaker:
        rows += [[pad] * N + [TEXT_VOCAB], [pad] * N + [517], [pad] * N + [518]]
    rows.append([pad] * N + [511])  # "trailing_silence_s" bucket 3
    rows += [[pad] * N + [t] for t in [2] + [192 + b for b in text.encode()] + [3]]
    for j in range(17):
        rows.append([PREFIX[j - k][k] if k <= j else pad for k in range(N)] + [TEXT_VOCAB])
    return rows


def penalised(logits, frames, penalty, context, codebooks):
    out = np.array(logits, dtype=np.float64)
    if penalty <= 1 or context <= 0 or not frames:
        return out
    limit = codebooks if 0 <= codebooks <= N else N
    for c in range(limit):
        for t in set(f[c] for f in frames[-context:] if 0 <= f[c] < V):
            out[c, t] = out[c, t] / penalty if out[c, t] > 0 else out[c, t] * penalty
    return out


def probabilities(logits, frames, s):
    x = penalised(logits, frames, s.get("penalty", 1.2), s.get("context", 20), s.get("codebooks", 8))
    x = x / max(s["temperature"], 1e-8)
    k = s.get("top_k", 0)
    if 0 < k < V:
        thr = np.sort(x, -1)[:, V - k][:, None]
        x = np.where(x < thr, -np.inf, x)
    p = np.exp(x - x.max(-1, keepdims=True))
    p = p / p.sum(-1, keepdims=True)
    top_p = s.get("top_p", 0)
    if 0 < top_p < 1:
        order = np.argsort(-p, -1, kind="stable")
        sp = np.take_along_axis(p, order, -1)
        before = np.cumsum(sp, -1) - sp
        sp = np.where(before > top_p, 0, sp)
        back = np.zeros_like(p)
        np.put_along_axis(back, order, sp, -1)
        p = back / np.maximum(back.sum(-1, keepdims=True), 1e-12)
    min_p = s.get("min_p", 0)
    if min_p > 0:
        p = np.where(p < min_p * p.max(-1, keepdims=True), 0, p)
        p = p / np.maximum(p.sum(-1, keepdims=True), 1e-12)
    return p


def code_grid(frames, end, count, final):
    t = end if end is not None else (len(frames) if final else count)
    t = max(0, min(t, len(frames)))
    g = np.zeros((t, N), dtype=np.int32)
    for i in range(t):
        for j in range(N):
            c = frames[i + j][j] if i + j < len(frames) else CB + 1
            g[i, j] = min(max(c, 0), CB - 1)
    return g


def greedy_frames(W, text, limit):
    """The frame loop at temperature 0 with the default penalty over 50 frames of 8 codebooks."""
    rows = prompt_rows(text, False)
    frames, end, countdown = [], None, 0
    for s in range(limit):
        lg = logits_of(W, forward(W, torch.tensor([rows])))
        pen = penalised(lg.numpy(), frames, 1.2, 50, 8)
        frame = [int(np.argmax(pen[c])) for c in range(N)]
        frames.append(frame)
        f = len(frames) - 1
        if end is None:
            for k in range(N - 1, -1, -1):
                if frame[k] == CB:
                    end, countdown = max(f - k, 0), N
                    break
        else:
            countdown -= 1
            if countdown == 0:
                break
        rows.append(frame + [TEXT_VOCAB])
    return frames, end


# ---- codec and speaker features ----------------------------------------------------------------

def codec_decode(w, codes):
    """codes [1, N, T] -> samples [T * 512]."""
    zq = 0
    for j in range(N):
        q = "quantizer.quantizers.%d." % j
        e = w[q + "codebook.weight"][codes[:, j].long()].permute(0, 2, 1)
        zq = zq + dac.d_conv(w, q + "out_proj", e)
    return dac.descript_decode(DAC, w, zq).reshape(-1)


def speaker_features(x, sr):
    x = np.asarray(x, dtype=np.float64)
    x = np.pad(x, (384, 384), mode="reflect")
    frames = (len(x) - 1024) // 256 + 1
    idx = np.arange(1024)[None, :] + 256 * np.arange(frames)[:, None]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(1024) / 1024)
    mag = np.abs(np.fft.rfft(x[idx] * window, n=1024, axis=-1))
    mel = mag @ q3.mel_filterbank(sr, 1024, 128, 0.0, sr / 2)
    return np.log(np.maximum(mel, 1e-5))[None]


# ---- folders -------------------------------------------------------------------------------------

def save(path, tensors, dtype="F32"):
    out = {}
    for k, v in tensors.items():
        a = np.asarray(v)
        if a.dtype.kind == "f":
            t = torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
            out[k] = t.to(torch.bfloat16) if dtype == "BF16" else t.numpy()
        else:
            out[k] = a
    sio.save_safetensors(path, out)


def stacked(w):
    """Layer 0's wkv and w_in as [2, a, b], as some checkpoints store them."""
    s = dict(w)
    for k in ("layers.0.attention.wkv.weight", "layers.0.feed_forward.w_in.weight"):
        a = s[k]
        s[k] = a.reshape(2, a.shape[0] // 2, a.shape[1])
    return s


def write_model(path, config, w, dtype="F32", shards=False, extra=None):
    os.makedirs(path)
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    if shards:
        names = sorted(w)
        half = len(names) // 2
        parts = {"model-00001-of-00002.safetensors": names[:half],
                 "model-00002-of-00002.safetensors": names[half:]}
        index = {"metadata": {}, "weight_map": {}}
        for file, keys in parts.items():
            save(os.path.join(path, file), {k: w[k] for k in keys}, dtype)
            for k in keys:
                index["weight_map"][k] = file
        with open(os.path.join(path, "model.safetensors.index.json"), "w") as f:
            json.dump(index, f)
    else:
        save(os.path.join(path, "model.safetensors"), w, dtype)
    for name, src in (extra or {}).items():
        shutil.copytree(src, os.path.join(path, name))


def quantized(w, group, bits, per_layer):
    """The linear layers and layer 1's expert stacks packed; the rest as it is. Returns the
    checkpoint and the dequantized weights the expected outputs use."""
    packed, deq = {}, dict(w)
    for k, a in w.items():
        layer = k[: -len(".weight")]
        if not k.endswith(".weight") or "embedders" in k or "norm" in k or "router" in k or "speaker" in k:
            packed[k] = a
            continue
        if "experts" in k and not k.startswith("layers.1."):
            packed[k] = a
            continue
        b = per_layer.get(layer, bits)
        flat = a.reshape(-1, a.shape[-1])
        wq, s, bi = mlx_quant.quantize(flat, group, b)
        lead = a.shape[:-1]
        packed[k] = wq.reshape(*lead, -1)
        packed[layer + ".scales"] = s.reshape(*lead, -1)
        packed[layer + ".biases"] = bi.reshape(*lead, -1)
        deq[k] = mlx_quant.dequantize(wq, s, bi, group, b).astype(np.float64).reshape(a.shape)
    return packed, deq


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    w = weights()
    W = {k: T(v) for k, v in w.items()}
    exp = {}

    # Speaker encoder and codec folders.
    enc = os.path.join(OUT, "parts", "speaker_encoder")
    os.makedirs(enc)
    ws = q3.speaker_weights(SPEAKER)
    with open(os.path.join(enc, "config.json"), "w") as f:
        json.dump(SPEAKER, f)
    half = sorted(ws)[: len(ws) // 2]
    # Half the names carry the "speaker_encoder." prefix, half do not; kernels as [out, in, k].
    sio.save_safetensors(os.path.join(enc, "model.safetensors"),
                         {("speaker_encoder." + k if k in half else k): np.asarray(v, np.float32) for k, v in ws.items()})
    codec = os.path.join(OUT, "parts", "dac")
    os.makedirs(codec)
    wd = dac.descript_params(DAC, dac.Rng(85))
    with open(os.path.join(codec, "config.json"), "w") as f:
        json.dump(DAC, f)
    dac.save_safetensors(os.path.join(codec, "model.safetensors"), wd)
    small = os.path.join(OUT, "parts", "dac512")
    os.makedirs(small)
    c512 = dict(DAC, codebook_size=512)
    with open(os.path.join(small, "config.json"), "w") as f:
        json.dump(c512, f)
    dac.save_safetensors(os.path.join(small, "model.safetensors"), dac.descript_params(c512, dac.Rng(86)))
    parts = {"speaker_encoder": enc, "dac": codec}

    write_model(os.path.join(OUT, "model"), CONFIG, stacked(w), shards=True, extra=parts)
    write_model(os.path.join(OUT, "model_flat"), CONFIG, w)
    write_model(os.path.join(OUT, "model_bf16"), CONFIG, w, dtype="BF16")
    qcfg = dict(CONFIG, quantization={"group_size": 32, "bits": 4, "layers.0.attention.wq": {"bits": 8}})
    packed, deq = quantized(w, 32, 4, {"layers.0.attention.wq": 8})
    write_model(os.path.join(OUT, "model_q4"), qcfg, packed)
    write_model(os.path.join(OUT, "model_mxfp4"), dict(CONFIG, quantization={"mode": "mxfp4", "group_size": 32, "bits": 4}), packed)

    # The prompt with the speaker row, and one more row as a cached step sees it.
    speaker = T(rnd((1, 32), 1.0))
    rows = prompt_rows("hé", True)
    step = [5, 17, 300, 1023, 1025, 1025, 1025, 1025, 1025, TEXT_VOCAB]
    exp["prompt_rows"] = np.array([rows], np.int32)
    exp["step_row"] = np.array([[step]], np.int32)
    exp["speaker"] = speaker.numpy()
    for name, weights_ in (("", W), ("q4_", {k: T(v) for k, v in deq.items()})):
        h = forward(weights_, torch.tensor([rows]), speaker)
        exp[name + "prompt_hidden"] = h.numpy()
        exp[name + "prompt_logits"] = logits_of(weights_, h).numpy()
        h2 = forward(weights_, torch.tensor([rows + [step]]), speaker)
        exp[name + "step_hidden"] = h2[:, -1:].numpy()
        exp[name + "step_logits"] = logits_of(weights_, h2).numpy()

    # Routers of layers 1 (no state scale) and 2 (with one), both balancing rules.
    x = T(rnd((1, 7, DIM), 1.0))
    state = T(rnd((1, 7, R), 1.0))
    exp["router_x"], exp["router_state"] = x.numpy(), state.numpy()
    for layer in (1, 2):
        for legacy in (True, False):
            wt, idx, s = router(W, "layers.%d.feed_forward.router." % layer, x, state, 2, legacy)
            tag = "router%d_%s_" % (layer, "legacy" if legacy else "quantile")
            exp[tag + "weights"], exp[tag + "indices"], exp[tag + "state"] = wt.numpy(), idx.numpy().astype(np.int32), s.numpy()

    # Experts: 64 routed rows take the sorted path, 63 do not.
    for name, (t_, k) in (("experts64", (32, 2)), ("experts63", (21, 3))):
        xe = T(rnd((1, t_, DIM), 1.0))
        idx = torch.tensor(RNG.integers(0, E, size=(1, t_, k)))
        exp[name + "_x"], exp[name + "_indices"] = xe.numpy(), idx.numpy().astype(np.int32)
        exp[name + "_out"] = experts(W, "layers.1.feed_forward.experts.", xe, idx).numpy()

    # Sampling probabilities for a table of settings.
    logits = rnd((N, V), 2.0)
    logits[0, :4] = 3.0  # ties at the top for top-k
    frames = [list(RNG.integers(0, V, size=N)) for _ in range(6)]
    settings = [
        {"temperature": 1.0, "top_k": 2, "penalty": 1.0},
        {"temperature": 0.7, "top_k": 50, "min_p": 0.1},
        {"temperature": 1.15, "top_k": 106, "min_p": 0.18, "penalty": 1.2, "context": 50},
        {"temperature": 1.0, "top_p": 0.9},
        {"temperature": 1.0, "top_p": 1.0, "top_k": 0},
        {"temperature": 1.0, "top_p": 0.0, "penalty": 1.5, "context": 3, "codebooks": 2},
        {"temperature": 2.0, "min_p": 0.5, "codebooks": -1},
    ]
    exp["sampling_logits"] = logits
    exp["sampling_frames"] = np.array(frames, np.int32)
    for i, s in enumerate(settings):
        exp["sampling_probs_%d" % i] = probabilities(logits, frames, s)
    with open(os.path.join(OUT, "sampling.json"), "w") as f:
        json.dump(settings, f)

    # Speaker features and the speaker vector of a 2 s reference at 24 kHz.
    Ws = {k: T(v) for k, v in ws.items()}
    short = RNG.standard_normal(385) * 0.3
    ref = np.sin(np.arange(48000) * 0.031) * 0.4 + RNG.standard_normal(48000) * 0.05
    exp["features_short_audio"], exp["features_short"] = short, speaker_features(short, 24000)
    feats = speaker_features(ref, 24000)
    exp["reference_audio"] = ref
    exp["reference_vector"] = q3.speaker_embedding(Ws, SPEAKER, T(feats)).numpy()

    # The codec's decode of a grid, and the whole generation at temperature 0.
    Wd = {k: v for k, v in wd.items()}
    grid = RNG.integers(0, CB, size=(6, N))
    exp["decode_grid"] = grid.astype(np.int32)
    exp["decode_audio"] = codec_decode(Wd, torch.tensor(grid.T[None])).numpy()
    frames_, end = greedy_frames(W, "hi", 12)
    g = code_grid(frames_, end, len(frames_), True)
    exp["generate_frames"] = np.array(frames_, np.int32)
    exp["generate_audio"] = codec_decode(Wd, torch.tensor(g.T[None])).numpy()[: len(g) * 512] if len(g) else np.zeros(0)
    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"),
                         {k: (np.asarray(v, np.float32) if np.asarray(v).dtype.kind == "f" else np.asarray(v)) for k, v in exp.items()})


if __name__ == "__main__":
    main()
