# Reference forwards of the TADA voice's language model, diffusion head and flow sampler, written
# in torch (float64) from their equations. W maps checkpoint keys (under "model." and
# "prediction_head.") to arrays; cfg is a dict of the configuration's snake_case values.
# Run after CorvaneCore/tests/data/lm_reference.py, whose rms, rope, attend, causal, T,
# split_heads and merge_heads it uses.
import math

import numpy as np
import torch


def tada_periods(cfg):
    d = cfg['head_dim']
    s = cfg['rope_scaling']
    out = []
    for i in range(d // 2):
        p = float(np.float32(cfg['rope_theta']) ** np.float32(2 * i / d))
        w = p * 2 * math.pi
        ctx, low, high, factor = (s['original_max_position_embeddings'], s['low_freq_factor'],
                                  s['high_freq_factor'], s['factor'])
        if w > ctx / low:
            p = p * factor
        elif w >= ctx / high:
            t = (ctx / w - low) / (high - low)
            p = p / (t + (1 - t) / factor)
        out.append(p)
    return torch.tensor(out, dtype=torch.float64)


def tada_rope(x, offset, cfg):
    if cfg.get('rope_scaling') is None:
        return rope(x, offset, cfg['rope_theta'], 1.0)
    d = x.shape[-1]
    half = d // 2
    pos = torch.arange(x.shape[-2], dtype=torch.float64) + offset
    ang = pos[:, None] / tada_periods(cfg)[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def tada_llama(W, cfg, chunks):
    """Runs the decoder over consecutive chunks of input embeddings, one cache throughout;
    returns the normalised states of every chunk, concatenated along the sequence."""
    W = {k: T(v) for k, v in W.items()}
    H, KV, D, eps = cfg['num_attention_heads'], cfg['num_key_value_heads'], cfg['head_dim'], \
        cfg['rms_norm_eps']
    cache = [None] * cfg['num_hidden_layers']
    outs = []
    for x in chunks:
        h = T(x)
        L = h.shape[1]
        for i in range(cfg['num_hidden_layers']):
            p = 'model.layers.%d.' % i
            y = rms(h, W[p + 'input_layernorm.weight'], eps)
            q = split_heads(y @ W[p + 'self_attn.q_proj.weight'].T, H, D)
            k = split_heads(y @ W[p + 'self_attn.k_proj.weight'].T, KV, D)
            v = split_heads(y @ W[p + 'self_attn.v_proj.weight'].T, KV, D)
            offset = 0 if cache[i] is None else cache[i][0].shape[2]
            q, k = tada_rope(q, offset, cfg), tada_rope(k, offset, cfg)
            if cache[i] is not None:
                k = torch.cat([cache[i][0], k], 2)
                v = torch.cat([cache[i][1], v], 2)
            cache[i] = (k, v)
            allowed = causal(offset + L)[offset:]
            o = merge_heads(attend(q, k, v, 1 / math.sqrt(D), allowed))
            h = h + o @ W[p + 'self_attn.o_proj.weight'].T
            y = rms(h, W[p + 'post_attention_layernorm.weight'], eps)
            g = y @ W[p + 'mlp.gate_proj.weight'].T
            u = y @ W[p + 'mlp.up_proj.weight'].T
            h = h + (torch.nn.functional.silu(g) * u) @ W[p + 'mlp.down_proj.weight'].T
        outs.append(rms(h, W['model.norm.weight'], eps))
    return torch.cat(outs, 1).numpy().astype(np.float32)


def tada_head(W, cfg, x, t, c):
    W = {k: T(v) for k, v in W.items()}
    P = 'prediction_head.'
    eps = cfg['rms_norm_eps']
    x, t, c = T(x), T(t), T(c)
    f = torch.exp(-math.log(10000) * torch.arange(128, dtype=torch.float64) / 128)
    a = t[:, None] * f[None, :]
    e = torch.cat([a.cos(), a.sin()], -1)
    temb = torch.nn.functional.silu(e @ W[P + 't_embedder.mlp_0.weight'].T) @ \
        W[P + 't_embedder.mlp_2.weight'].T
    cond = c @ W[P + 'cond_proj.weight'].T + temb
    h = x @ W[P + 'noisy_images_proj.weight'].T
    sc = torch.nn.functional.silu(cond)
    for i in range(cfg['head_layers']):
        p = P + 'layers.%d.' % i
        shift, scale, gate = (sc @ W[p + 'adaLN_modulation_linear.weight'].T).chunk(3, -1)
        y = rms(h, W[p + 'norm.weight'], eps) * (1 + scale) + shift
        m = (torch.nn.functional.silu(y @ W[p + 'ffn.gate_proj.weight'].T) *
             (y @ W[p + 'ffn.up_proj.weight'].T)) @ W[p + 'ffn.down_proj.weight'].T
        h = h + gate * m
    shift, scale = (sc @ W[P + 'final_layer.adaLN_modulation_linear.weight'].T).chunk(2, -1)
    y = h * torch.rsqrt((h * h).mean(-1, keepdim=True) + eps)
    return (y * (1 + scale) + shift) @ W[P + 'final_layer.linear.weight'].T


def tada_times(schedule, n):
    k = np.arange(n + 1, dtype=np.float64)
    if schedule == 'logsnr':
        lam = np.linspace(5, -5, n + 1)
        t = 1 / (1 + np.exp(lam / 2))
    elif schedule == 'cosine':
        t = 0.5 * (1 - np.cos(np.pi * k / n))
    else:
        t = k / n
    t[0], t[-1] = 0.0, 1.0
    return t


def tada_weight(schedule, g, t):
    if schedule == 'cosine':
        return (g - 1) * 0.5 * (math.cos(math.pi * t) + 1) + 1
    if schedule == 'linear':
        return (g - 1) * (1 - t) + 1
    return g


def tada_flow(W, cfg, noise, cond, neg, opts):
    """opts: acoustic, duration (guidance), guidance, time (schedule names), steps."""
    Wt = {k: T(v) for k, v in W.items()}
    A = cfg['acoustic_dim']
    x = T(noise)
    c = T(cond).reshape(1, -1)
    u = T(neg).reshape(1, -1)
    if 'bottleneck_proj.weight' in Wt:
        c, u = c @ Wt['bottleneck_proj.weight'].T, u @ Wt['bottleneck_proj.weight'].T
    ts = tada_times(opts['time'], opts['steps'])
    for i in range(opts['steps']):
        wa = tada_weight(opts['guidance'], opts['acoustic'], ts[i])
        wd = tada_weight(opts['guidance'], opts['duration'], ts[i])
        if wa == 1.0:
            v = tada_head(W, cfg, x, np.array([ts[i]]), c)
        else:
            vc = tada_head(W, cfg, x, np.array([ts[i]]), c)
            vu = tada_head(W, cfg, x, np.array([ts[i]]), u)
            w = torch.full((1, x.shape[1]), wd, dtype=torch.float64)
            w[:, :A] = wa
            v = vu + w * (vc - vu)
        x = x + (ts[i + 1] - ts[i]) * v
    return x.numpy().astype(np.float32)
