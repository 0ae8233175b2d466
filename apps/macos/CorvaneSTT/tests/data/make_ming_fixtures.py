#!/usr/bin/env python3
"""Random-weight Ming backbone and Whisper encoder, and what a plain-torch reference gives for them.

The reference is written from the layers' equations in float64: the Whisper encoder (two
convolutions, learned positions, pre-norm layers, exact GELU), latent attention with a low-rank
or full query path, one shared rotary key part and a head- or element-wise gate, delta attention
with causal short convolutions and the gated delta rule run one token at a time, the grouped
sigmoid router, the expert SwiGLU with its clamp, and the whole hybrid stack.

Usage: make_ming_fixtures.py OUT. Writes into OUT:
  config.json / config_full_q.json   the two backbone configurations (low-rank and full query)
  backbone.safetensors / backbone_full_q.safetensors   their weights, in the module tree's layout
  expected.safetensors               inputs and expected outputs
"""
import json
import math
import os
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402  (safetensors writer)

D, LAYERS, GROUP, H, HD = 64, 4, 2, 16, 32
Q_RANK, KV_RANK, NOPE, ROPE, V = 16, 32, 16, 16, 32
K_CONV, E, NG, TOPG, TOPK, MOE, SHARED_W, FFN = 4, 8, 4, 2, 2, 32, 32, 96
VOCAB, EPS, THETA, LOWER, SCALE = 320, 1e-6, 10000.0, -5.0, 2.5
EXPERT_LIMITS = [0.0, 0.5, 0.0, 0.0]
SHARED_LIMITS = [0.0, 0.0, 0.0, 0.4]
A_D, A_LAYERS, A_HEADS, MELS, A_POS = 32, 2, 4, 16, 100


def text_config(q_rank=Q_RANK, gate="head_wise"):
    return {"hidden_size": D, "intermediate_size": FFN, "num_hidden_layers": LAYERS, "vocab_size": VOCAB,
            "num_attention_heads": H, "head_dim": HD, "layer_group_size": GROUP, "rms_norm_eps": EPS,
            "rope_theta": THETA, "rope_interleave": True, "q_lora_rank": q_rank, "kv_lora_rank": KV_RANK,
            "qk_nope_head_dim": NOPE, "qk_rope_head_dim": ROPE, "v_head_dim": V,
            "short_conv_kernel_size": K_CONV, "no_kda_lora": True, "kda_safe_gate": True,
            "kda_lower_bound": LOWER, "num_experts": E, "num_shared_experts": 1, "num_experts_per_tok": TOPK,
            "moe_intermediate_size": MOE, "moe_shared_expert_intermediate_size": SHARED_W,
            "first_k_dense_replace": 1, "n_group": NG, "topk_group": TOPG, "routed_scaling_factor": SCALE,
            "gated_attention_proj_granularity_type": gate, "expert_swiglu_limit_list": EXPERT_LIMITS,
            "share_expert_swiglu_limit_list": SHARED_LIMITS, "max_position_embeddings": 512,
            "eos_token_id": [310]}


def audio_config():
    return {"n_mels": MELS, "n_audio_ctx": A_POS, "n_audio_state": A_D, "n_audio_head": A_HEADS,
            "n_audio_layer": A_LAYERS, "whisper_chunk_size": 200}


def full_layer(i):
    return (i + 1) % GROUP == 0 or i >= GROUP * (LAYERS // GROUP)


# ---------------------------------------------------------------- weights (module-tree layout)

def draw(g, *shape, scale=None):
    scale = scale if scale is not None else shape[-1] ** -0.5
    return torch.randn(*shape, generator=g, dtype=torch.float64) * scale


def norm_w(g, n):
    return 1 + 0.1 * draw(g, n, scale=1.0)


def latent_weights(g, w, p, q_rank, gate):
    qk = NOPE + ROPE
    if q_rank:
        w[p + "q_a_proj.weight"] = draw(g, q_rank, D)
        w[p + "q_a_layernorm.weight"] = norm_w(g, q_rank)
        w[p + "q_b_proj.weight"] = draw(g, H * qk, q_rank)
    else:
        w[p + "q_proj.weight"] = draw(g, H * qk, D)
    w[p + "kv_a_proj_with_mqa.weight"] = draw(g, KV_RANK + ROPE, D)
    w[p + "kv_a_layernorm.weight"] = norm_w(g, KV_RANK)
    w[p + "kv_b_proj.weight"] = draw(g, H * (NOPE + V), KV_RANK)
    if gate:
        w[p + "g_proj.weight"] = draw(g, H * V if gate == "element_wise" else H, D)
    w[p + "dense.weight"] = draw(g, D, H * V)


def delta_weights(g, w, p, low_rank=False):
    C = H * HD
    for n in ("q_proj", "k_proj", "v_proj"):
        w[p + n + ".weight"] = draw(g, C, D)
    w[p + "b_proj.weight"] = draw(g, H, D)
    if low_rank:
        for n in ("f", "g"):
            w[p + f"{n}_a_proj.weight"] = draw(g, HD, D)
            w[p + f"{n}_b_proj.weight"] = draw(g, C, HD)
    else:
        w[p + "f_proj.weight"] = draw(g, C, D)
        w[p + "g_proj.weight"] = draw(g, C, D)
    for n in ("q_conv1d", "k_conv1d", "v_conv1d"):
        w[p + n + ".weight"] = draw(g, C, K_CONV, 1, scale=0.5)  # [C, K, 1]
    w[p + "o_norm.weight"] = norm_w(g, HD)
    w[p + "o_proj.weight"] = draw(g, D, C)
    w[p + "A_log"] = draw(g, H, scale=0.5)
    w[p + "dt_bias"] = draw(g, H * HD, scale=0.5)


def mlp_weights(g, w, p, hidden):
    w[p + "gate_proj.weight"] = draw(g, hidden, D)
    w[p + "up_proj.weight"] = draw(g, hidden, D)
    w[p + "down_proj.weight"] = draw(g, D, hidden)


def moe_weights(g, w, p):
    w[p + "gate.weight"] = draw(g, E, D)
    w[p + "gate.expert_bias"] = draw(g, E, scale=0.3)
    w[p + "switch_mlp.gate_proj.weight"] = draw(g, E, MOE, D)
    w[p + "switch_mlp.up_proj.weight"] = draw(g, E, MOE, D)
    w[p + "switch_mlp.down_proj.weight"] = draw(g, E, D, MOE)
    mlp_weights(g, w, p + "shared_experts.", SHARED_W)


def whisper_weights(g, w, p):
    w[p + "conv1.weight"] = draw(g, A_D, 3, MELS, scale=(3 * MELS) ** -0.5)  # [out, K, in]
    w[p + "conv1.bias"] = draw(g, A_D, scale=0.1)
    w[p + "conv2.weight"] = draw(g, A_D, 3, A_D, scale=(3 * A_D) ** -0.5)
    w[p + "conv2.bias"] = draw(g, A_D, scale=0.1)
    w[p + "embed_positions.weight"] = draw(g, A_POS, A_D, scale=0.3)
    for i in range(A_LAYERS):
        q = f"{p}layers.{i}."
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[q + f"self_attn.{n}.weight"] = draw(g, A_D, A_D)
            if n != "k_proj":
                w[q + f"self_attn.{n}.bias"] = draw(g, A_D, scale=0.1)
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            w[q + n + ".weight"] = norm_w(g, A_D)
            w[q + n + ".bias"] = draw(g, A_D, scale=0.1)
        w[q + "fc1.weight"] = draw(g, 4 * A_D, A_D)
        w[q + "fc1.bias"] = draw(g, 4 * A_D, scale=0.1)
        w[q + "fc2.weight"] = draw(g, A_D, 4 * A_D)
        w[q + "fc2.bias"] = draw(g, A_D, scale=0.1)
    w[p + "layer_norm.weight"] = norm_w(g, A_D)
    w[p + "layer_norm.bias"] = draw(g, A_D, scale=0.1)


def backbone_weights(g, q_rank, gate):
    w = {"word_embeddings.weight": draw(g, VOCAB, D, scale=1.0), "norm.weight": norm_w(g, D)}
    for i in range(LAYERS):
        p = f"layers.{i}."
        w[p + "input_layernorm.weight"] = norm_w(g, D)
        w[p + "post_attention_layernorm.weight"] = norm_w(g, D)
        if full_layer(i):
            latent_weights(g, w, p + "attention.", q_rank, gate)
        else:
            delta_weights(g, w, p + "attention.")
        if i < 1:
            mlp_weights(g, w, p + "mlp.", FFN)
        else:
            moe_weights(g, w, p + "mlp.")
    whisper_weights(g, w, "audio.")
    return {k: v.to(torch.float32).to(torch.float64) for k, v in w.items()}


# ---------------------------------------------------------------- reference

def rms(x, w, eps=EPS):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def rope_interleaved(x, offset):
    """Consecutive pairs (2i, 2i + 1) rotate by position · THETA^(-2i / d)."""
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    inv = THETA ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    x1, x2 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = x1 * ang.cos() - x2 * ang.sin()
    out[..., 1::2] = x1 * ang.sin() + x2 * ang.cos()
    return out


def latent_attention(w, p, x, q_rank, gate):
    """The whole sequence at once: a cache holding the earlier positions gives the same rows."""
    B, T, _ = x.shape
    qk = NOPE + ROPE
    q = x @ w[p + "q_proj.weight"].T if not q_rank else \
        rms(x @ w[p + "q_a_proj.weight"].T, w[p + "q_a_layernorm.weight"]) @ w[p + "q_b_proj.weight"].T
    q = q.reshape(B, T, H, qk).transpose(1, 2)
    c = x @ w[p + "kv_a_proj_with_mqa.weight"].T
    kv = rms(c[..., :KV_RANK], w[p + "kv_a_layernorm.weight"]) @ w[p + "kv_b_proj.weight"].T
    kv = kv.reshape(B, T, H, NOPE + V).transpose(1, 2)
    q_pe = rope_interleaved(q[..., NOPE:], 0)
    k_pe = rope_interleaved(c[..., KV_RANK:][:, None], 0).expand(B, H, T, ROPE)
    queries = torch.cat([q[..., :NOPE], q_pe], -1)
    keys = torch.cat([kv[..., :NOPE], k_pe], -1)
    s = (queries @ keys.transpose(-1, -2)) * qk ** -0.5
    s = s.masked_fill(~torch.ones(T, T, dtype=torch.bool).tril(), float("-inf"))
    o = (torch.softmax(s, -1) @ kv[..., NOPE:]).transpose(1, 2)  # [B, T, H, V]
    if gate:
        o = o * torch.sigmoid(x @ w[p + "g_proj.weight"].T).reshape(B, T, H, -1)
    return o.reshape(B, T, H * V) @ w[p + "dense.weight"].T


def l2(x):
    return x * torch.rsqrt((x * x).sum(-1, keepdim=True) + 1e-6)


def gated_delta(q, k, v, g, beta, S):
    """Per batch entry and head, one token at a time: decay, predict, correct, write, read."""
    B, T, Hh, Dd = q.shape
    S = S.clone()
    y = torch.zeros(B, T, Hh, Dd, dtype=torch.float64)
    for b in range(B):
        for h in range(Hh):
            for t in range(T):
                S[b, h] = S[b, h] * g[b, t, h][None, :]
                m = S[b, h] @ k[b, t, h]
                d = (v[b, t, h] - m) * beta[b, t, h]
                S[b, h] = S[b, h] + d[:, None] * k[b, t, h][None, :]
                y[b, t, h] = S[b, h] @ q[b, t, h]
    return y, S


def delta_attention(w, p, x, low_rank=False, safe=True):
    """Returns the output, the final state and the three convolution tails."""
    B, T, _ = x.shape
    C = H * HD
    outs, tails = [], []
    for n in ("q", "k", "v"):
        proj = x @ w[p + f"{n}_proj.weight"].T
        padded = torch.cat([torch.zeros(B, K_CONV - 1, C, dtype=torch.float64), proj], 1)
        kernel = w[p + f"{n}_conv1d.weight"][:, :, 0]  # [C, K]
        conv = torch.stack([(padded[:, t:t + K_CONV] * kernel.T[None]).sum(1) for t in range(T)], 1)
        outs.append(F.silu(conv).reshape(B, T, H, HD))
        tails.append(padded[:, -(K_CONV - 1):])
    q = l2(outs[0]) * HD ** -0.5
    k = l2(outs[1])
    v = outs[2]
    f = (x @ w[p + "f_proj.weight"].T if not low_rank else
         (x @ w[p + "f_a_proj.weight"].T) @ w[p + "f_b_proj.weight"].T) + w[p + "dt_bias"]
    f = f.reshape(B, T, H, HD)
    a = torch.exp(w[p + "A_log"])[:, None]
    log_decay = LOWER * torch.sigmoid(a * f) if safe else -a * F.softplus(f)
    beta = torch.sigmoid(x @ w[p + "b_proj.weight"].T)
    y, S = gated_delta(q, k, v, torch.exp(log_decay), beta, torch.zeros(B, H, HD, HD, dtype=torch.float64))
    n = rms(y, w[p + "o_norm.weight"])
    r = (x @ w[p + "g_proj.weight"].T if not low_rank else
         (x @ w[p + "g_a_proj.weight"].T) @ w[p + "g_b_proj.weight"].T).reshape(B, T, H, HD)
    o = (n * torch.sigmoid(r)).reshape(B, T, C) @ w[p + "o_proj.weight"].T
    return o, S, tails


def swiglu(up, gate, limit):
    a = F.silu(gate)
    if limit is not None and limit > 0:
        a = torch.clamp(a, max=limit)
        up = torch.clamp(up, -limit, limit)
    return a * up


def mlp(w, p, x, limit=None):
    return swiglu(x @ w[p + "up_proj.weight"].T, x @ w[p + "gate_proj.weight"].T, limit) @ w[p + "down_proj.weight"].T


def router(w, p, x):
    s = torch.sigmoid(x @ w[p + "gate.weight"].T)
    c = s + w[p + "gate.expert_bias"]
    cg = c.reshape(*c.shape[:-1], NG, E // NG)
    group_scores = torch.topk(cg, min(2, E // NG), -1).values.sum(-1)
    kept = torch.topk(group_scores, TOPG, -1).indices
    eligible = torch.zeros_like(group_scores, dtype=torch.bool).scatter(-1, kept, True)
    c = cg.masked_fill(~eligible[..., None], float("-inf")).reshape(c.shape)
    top = torch.topk(c, TOPK + 1, -1)
    margin = float((top.values[..., TOPK - 1] - top.values[..., TOPK]).min())
    idx = top.indices[..., :TOPK]
    wts = torch.gather(s, -1, idx)
    wts = wts / (wts.sum(-1, keepdim=True) + 1e-20) * SCALE
    return idx, wts, margin


def switch_mlp(w, p, x, idx, limit):
    """x [B, T, D], idx [B, T, k] -> [B, T, k, D], one expert at a time."""
    B, T, k = idx.shape
    out = torch.zeros(B, T, k, D, dtype=torch.float64)
    for b in range(B):
        for t in range(T):
            for j in range(k):
                e = int(idx[b, t, j])
                u = w[p + "switch_mlp.up_proj.weight"][e] @ x[b, t]
                gt = w[p + "switch_mlp.gate_proj.weight"][e] @ x[b, t]
                out[b, t, j] = w[p + "switch_mlp.down_proj.weight"][e] @ swiglu(u, gt, limit)
    return out


def sparse_moe(w, p, x, layer):
    idx, wts, margin = router(w, p, x)
    y = (switch_mlp(w, p, x, idx, EXPERT_LIMITS[layer]) * wts[..., None]).sum(-2)
    return y + mlp(w, p + "shared_experts.", x, SHARED_LIMITS[layer]), margin


def backbone(w, h, q_rank, gate):
    margins = []
    for i in range(LAYERS):
        p = f"layers.{i}."
        n = rms(h, w[p + "input_layernorm.weight"])
        a = latent_attention(w, p + "attention.", n, q_rank, gate) if full_layer(i) else \
            delta_attention(w, p + "attention.", n)[0]
        h = h + a
        n = rms(h, w[p + "post_attention_layernorm.weight"])
        if i < 1:
            h = h + mlp(w, p + "mlp.", n)
        else:
            out, m = sparse_moe(w, p + "mlp.", n, i)
            margins.append(m)
            h = h + out
    return rms(h, w["norm.weight"]), min(margins)


def whisper(w, p, feats):
    def conv(x, name, stride):
        return F.conv1d(x.transpose(1, 2), w[p + name + ".weight"].permute(0, 2, 1), w[p + name + ".bias"],
                        stride=stride, padding=1).transpose(1, 2)
    x = F.gelu(conv(feats, "conv1", 1))
    x = F.gelu(conv(x, "conv2", 2))
    x = x + w[p + "embed_positions.weight"][:x.shape[1]]
    B, T, _ = x.shape
    hd = A_D // A_HEADS
    for i in range(A_LAYERS):
        q = f"{p}layers.{i}."
        n = layer_norm(x, w[q + "self_attn_layer_norm.weight"], w[q + "self_attn_layer_norm.bias"])
        def proj(name, bias=True):
            out = n @ w[q + f"self_attn.{name}.weight"].T
            return out + w[q + f"self_attn.{name}.bias"] if bias else out
        Q, K, Vv = (t.reshape(B, T, A_HEADS, hd).transpose(1, 2)
                    for t in (proj("q_proj"), proj("k_proj", False), proj("v_proj")))
        att = torch.softmax(Q @ K.transpose(-1, -2) * hd ** -0.5, -1) @ Vv
        x = x + att.transpose(1, 2).reshape(B, T, A_D) @ w[q + "self_attn.out_proj.weight"].T + \
            w[q + "self_attn.out_proj.bias"]
        n = layer_norm(x, w[q + "final_layer_norm.weight"], w[q + "final_layer_norm.bias"])
        x = x + F.gelu(n @ w[q + "fc1.weight"].T + w[q + "fc1.bias"]) @ w[q + "fc2.weight"].T + w[q + "fc2.bias"]
    return layer_norm(x, w[p + "layer_norm.weight"], w[p + "layer_norm.bias"])


# ---------------------------------------------------------------- main

def f32(t):
    return t.to(torch.float32).contiguous()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    g = torch.Generator().manual_seed(5210)
    expected = {}
    for name, q_rank, gate in (("", Q_RANK, "head_wise"), ("_full_q", None, "element_wise")):
        for attempt in range(100):
            w = backbone_weights(g, q_rank, gate)
            x = draw(g, 1, 6, D, scale=1.0)
            hidden, margin = backbone(w, x, q_rank, gate)
            if margin > 1e-3:
                break
        else:
            raise SystemExit("no weights with clear expert choices")
        cfg = {"model_type": "ming_v3_asr", "text_config": text_config(q_rank, gate), "audio_config": audio_config(),
               "audio_token_id": 300}
        with open(os.path.join(out, f"config{name}.json"), "w") as f:
            json.dump(cfg, f, indent=1)
        pk.save_safetensors(os.path.join(out, f"backbone{name}.safetensors"), {k: f32(v) for k, v in w.items()})
        expected[f"backbone{name}.input"] = f32(x)
        expected[f"backbone{name}.output"] = f32(hidden)
        # Latent attention (layer 1) over a prompt of five and then one more token.
        la = draw(g, 1, 6, D, scale=1.0)
        expected[f"latent{name}.input"] = f32(la)
        expected[f"latent{name}.output"] = f32(latent_attention(w, "layers.1.attention.", la, q_rank, gate))
        if name:
            continue
        # Delta attention (layer 0): outputs, final state and tails.
        dx = draw(g, 1, 7, D, scale=1.0)
        o, S, tails = delta_attention(w, "layers.0.attention.", dx)
        expected["delta.input"], expected["delta.output"], expected["delta.state"] = f32(dx), f32(o), f32(S)
        for n, t in zip("qkv", tails):
            expected[f"delta.tail_{n}"] = f32(t)
        # The router and the experts of layer 2 on 62 and 64 entries, and arbitrary rows of 63.
        for T in (31, 32):
            rx = draw(g, 1, T, D, scale=1.0)
            idx, wts, margin = router(w, "layers.2.mlp.", rx)
            assert margin > 1e-6
            expected[f"moe{T}.input"] = f32(rx)
            expected[f"moe{T}.indices"] = torch.sort(idx, -1).values.to(torch.int32)
            expected[f"moe{T}.weights"] = f32(torch.gather(wts, -1, torch.sort(idx, -1).indices))
            expected[f"moe{T}.output"] = f32(sparse_moe(w, "layers.2.mlp.", rx, 2)[0])
        for n, shape in ((63, (1, 21, 3)), (64, (1, 16, 4))):
            sx = draw(g, 1, shape[1], D, scale=1.0)
            sidx = torch.randint(0, E, shape, generator=g)
            expected[f"switch{n}.input"], expected[f"switch{n}.indices"] = f32(sx), sidx.to(torch.int32)
            expected[f"switch{n}.output"] = f32(switch_mlp(w, "layers.1.mlp.", sx, sidx, EXPERT_LIMITS[1]))
        # The Whisper encoder on 40 frames.
        feats = draw(g, 1, 40, MELS, scale=1.0)
        expected["whisper.input"], expected["whisper.output"] = f32(feats), f32(whisper(w, "audio.", feats))
    # The gated delta rule alone, long and short, at two head widths.
    for T, Dd in ((1, 64), (300, 64), (1, 128), (300, 128)):
        q = l2(draw(g, 1, T, 1, Dd, scale=1.0)) * Dd ** -0.5
        k = l2(draw(g, 1, T, 1, Dd, scale=1.0))
        v = draw(g, 1, T, 1, Dd, scale=1.0)
        gg = torch.exp(LOWER * torch.sigmoid(draw(g, 1, T, 1, Dd, scale=1.0)))
        beta = torch.sigmoid(draw(g, 1, T, 1, scale=1.0))
        S0 = draw(g, 1, 1, Dd, Dd, scale=0.1)
        y, S = gated_delta(q, k, v, gg, beta, S0)
        key = f"rule{T}x{Dd}."
        for n, t in (("q", q), ("k", k), ("v", v), ("g", gg), ("beta", beta), ("state", S0), ("y", y),
                     ("final", S)):
            expected[key + n] = f32(t)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
