# Reference forwards of the language-model backbones, written from their equations in torch
# (float64). Loaded by the C++ tests through the test oracle; W maps checkpoint keys to arrays.
import numpy as np
import torch
import torch.nn.functional as F


def T(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope(x, offset, base, scale):
    # Non-traditional: the two halves of the head rotate against each other.
    d = x.shape[-1]
    half = d // 2
    pos = (torch.arange(x.shape[-2], dtype=torch.float64) + offset) * scale
    inv = base ** (-2.0 * torch.arange(half, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


def attend(q, k, v, scale, allowed):
    rep = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(rep, 1)
    v = v.repeat_interleave(rep, 1)
    s = (q @ k.transpose(-1, -2)) * scale
    s = s.masked_fill(~allowed, float('-inf'))
    return torch.softmax(s, -1) @ v


def causal(n, window=None):
    i = torch.arange(n)[:, None]
    j = torch.arange(n)[None, :]
    m = j <= i
    if window is not None:
        m = m & (i - j < window)
    return m


def split_heads(x, n, d):
    b, l, _ = x.shape
    return x.reshape(b, l, n, d).transpose(1, 2)


def merge_heads(x):
    b, h, l, d = x.shape
    return x.transpose(1, 2).reshape(b, l, h * d)


def qwen2(W, cfg, tokens, window=None, window_start=0):
    W = {k: T(v) for k, v in W.items()}
    H, KV = cfg['heads'], cfg['kv_heads']
    hidden = W['model.embed_tokens.weight'][torch.from_numpy(np.asarray(tokens)).long()]
    d = hidden.shape[-1] // H
    n = hidden.shape[1]
    for i in range(cfg['layers']):
        p = 'model.layers.%d.' % i
        x = rms(hidden, W[p + 'input_layernorm.weight'], cfg['eps'])
        q = split_heads(x @ W[p + 'self_attn.q_proj.weight'].T + W[p + 'self_attn.q_proj.bias'], H, d)
        k = split_heads(x @ W[p + 'self_attn.k_proj.weight'].T + W[p + 'self_attn.k_proj.bias'], KV, d)
        v = split_heads(x @ W[p + 'self_attn.v_proj.weight'].T + W[p + 'self_attn.v_proj.bias'], KV, d)
        q = rope(q, 0, cfg['theta'], cfg['rope_scale'])
        k = rope(k, 0, cfg['theta'], cfg['rope_scale'])
        allowed = causal(n, window if (window is not None and i >= window_start) else None)
        a = merge_heads(attend(q, k, v, d ** -0.5, allowed)) @ W[p + 'self_attn.o_proj.weight'].T
        hidden = hidden + a
        x = rms(hidden, W[p + 'post_attention_layernorm.weight'], cfg['eps'])
        g = x @ W[p + 'mlp.gate_proj.weight'].T
        u = x @ W[p + 'mlp.up_proj.weight'].T
        hidden = hidden + (F.silu(g) * u) @ W[p + 'mlp.down_proj.weight'].T
    hidden = rms(hidden, W['model.norm.weight'], cfg['eps'])
    head = W['lm_head.weight'] if 'lm_head.weight' in W else W['model.embed_tokens.weight']
    return (hidden @ head.T).numpy()


def mamba2_scan(x, a_log, b, c, d, dt, dt_bias, state, tmin, tmax):
    # The plain per-step recurrence; returns (y, final state).
    x, a_log, b, c, d, dt, dt_bias = map(T, (x, a_log, b, c, d, dt, dt_bias))
    B, L, H, P = x.shape
    G, S = b.shape[2], b.shape[3]
    tau = F.softplus(dt + dt_bias)
    if tmin > 0 or np.isfinite(tmax):
        tau = tau.clamp(tmin, tmax)
    A = torch.exp(a_log)
    h = torch.zeros(B, H, P, S, dtype=torch.float64) if state is None else T(state)
    ys = []
    for t in range(L):
        y_t = torch.zeros(B, H, P, dtype=torch.float64)
        for head in range(H):
            g = head // (H // G)
            decay = torch.exp(-A[head] * tau[:, t, head])                       # [B]
            h[:, head] = decay[:, None, None] * h[:, head] + \
                (x[:, t, head] * tau[:, t, head][:, None])[:, :, None] * b[:, t, g][:, None, :]
            y_t[:, head] = (h[:, head] * c[:, t, g][:, None, :]).sum(-1) + x[:, t, head] * d[head]
        ys.append(y_t)
    return torch.stack(ys, 1).numpy(), h.numpy()


def nemotron_h(W, cfg, tokens):
    W = {k: T(v) for k, v in W.items()}
    eps = cfg['eps']
    hidden = W['backbone.embeddings.weight'][torch.from_numpy(np.asarray(tokens)).long()]
    B, L, _ = hidden.shape
    for i, kind in enumerate(cfg['pattern']):
        p = 'backbone.layers.%d.' % i
        x = rms(hidden, W[p + 'norm.weight'], eps)
        m = p + 'mixer.'
        if kind == 'M':
            inner = cfg['mamba_heads'] * cfg['mamba_head_dim']
            gs = cfg['groups'] * cfg['state']
            proj = x @ W[m + 'in_proj.weight'].T
            z, xbc, dt = proj[..., :inner], proj[..., inner:2 * inner + 2 * gs], proj[..., 2 * inner + 2 * gs:]
            K = cfg['conv']
            w = torch.cat([torch.zeros(B, K - 1, xbc.shape[-1], dtype=torch.float64), xbc], 1)
            conv = F.conv1d(w.transpose(1, 2), W[m + 'conv1d.weight'].permute(0, 2, 1),
                            W[m + 'conv1d.bias'], groups=xbc.shape[-1]).transpose(1, 2)
            conv = F.silu(conv)
            hs = conv[..., :inner].reshape(B, L, cfg['mamba_heads'], cfg['mamba_head_dim'])
            bm = conv[..., inner:inner + gs].reshape(B, L, cfg['groups'], cfg['state'])
            cm = conv[..., inner + gs:].reshape(B, L, cfg['groups'], cfg['state'])
            y, _ = mamba2_scan(hs.numpy(), W[m + 'A_log'].numpy(), bm.numpy(), cm.numpy(),
                               W[m + 'D'].numpy(), dt.numpy(), W[m + 'dt_bias'].numpy(), None,
                               cfg['tmin'], cfg['tmax'])
            y = T(y).reshape(B, L, inner)
            g = y * F.silu(z)
            gsize = inner // cfg['groups']
            gg = g.reshape(B, L, cfg['groups'], gsize)
            gg = gg * torch.rsqrt((gg * gg).mean(-1, keepdim=True) + eps)
            out = gg.reshape(B, L, inner) * W[m + 'norm.weight']
            out = out @ W[m + 'out_proj.weight'].T
        elif kind == '*':
            H, KV, d = cfg['heads'], cfg['kv_heads'], cfg['head_dim']
            q = split_heads(x @ W[m + 'q_proj.weight'].T, H, d)
            k = split_heads(x @ W[m + 'k_proj.weight'].T, KV, d)
            v = split_heads(x @ W[m + 'v_proj.weight'].T, KV, d)
            out = merge_heads(attend(q, k, v, d ** -0.5, causal(L))) @ W[m + 'o_proj.weight'].T
        elif kind == 'E':
            scores = torch.sigmoid(x @ W[m + 'gate.weight'].T)
            s = scores + W[m + 'gate.e_score_correction_bias']
            E, NG, TG, k = cfg['experts'], cfg['expert_groups'], cfg['selected_groups'], cfg['k']
            if NG > 1 and TG < NG:
                sg = s.reshape(B, L, NG, E // NG)
                group_scores = sg.topk(2, -1).values.sum(-1)
                drop = group_scores.argsort(-1)[..., :NG - TG]
                keep = torch.ones_like(group_scores, dtype=torch.bool).scatter(-1, drop, False)
                s = torch.where(keep[..., None], sg, torch.zeros_like(sg)).reshape(B, L, E)
            idx = s.topk(k, -1).indices
            wts = scores.gather(-1, idx)
            if k > 1 and cfg['normalize']:
                wts = wts / (wts.sum(-1, keepdim=True) + 1e-20)
            wts = wts * cfg['routed_scale']
            h = x @ W[m + 'fc1_latent_proj.weight'].T if m + 'fc1_latent_proj.weight' in W else x
            fc1, fc2 = W[m + 'switch_mlp.fc1.weight'], W[m + 'switch_mlp.fc2.weight']
            y = torch.zeros(B, L, fc2.shape[1], dtype=torch.float64)
            for bi in range(B):
                for t in range(L):
                    for j in range(k):
                        e = idx[bi, t, j]
                        r = torch.relu(fc1[e] @ h[bi, t])
                        y[bi, t] += wts[bi, t, j] * (fc2[e] @ (r * r))
            if m + 'fc2_latent_proj.weight' in W:
                y = y @ W[m + 'fc2_latent_proj.weight'].T
            if m + 'shared_experts.up_proj.weight' in W:
                r = torch.relu(x @ W[m + 'shared_experts.up_proj.weight'].T)
                y = y + (r * r) @ W[m + 'shared_experts.down_proj.weight'].T
            out = y
        else:
            r = torch.relu(x @ W[m + 'up_proj.weight'].T)
            out = (r * r) @ W[m + 'down_proj.weight'].T
        hidden = hidden + out
    hidden = rms(hidden, W['backbone.norm_f.weight'], eps)
    return (hidden @ W['lm_head.weight'].T).numpy()
