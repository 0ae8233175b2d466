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


# ---- codec ----
F = torch.nn.functional


def tada_conv(W, p, x, stride=1, padding=0, dilation=1):
    # x [B, T, C]; weights stored [out, kernel, in].
    w = W[p + '.weight'].permute(0, 2, 1)
    y = F.conv1d(x.transpose(1, 2), w, W[p + '.bias'], stride, padding, dilation)
    return y.transpose(1, 2)


def tada_conv_t(W, p, x, stride, padding):
    # Transposed weights stored [out, kernel, in]; torch wants [in, out, kernel].
    w = W[p + '.weight'].permute(2, 0, 1)
    y = F.conv_transpose1d(x.transpose(1, 2), w, W[p + '.bias'], stride, padding)
    return y.transpose(1, 2)


def tada_snake(W, p, x):
    a = W[p + '.alpha']
    return x + torch.sin(a * x) ** 2 / a


def tada_residual(W, p, x, d):
    y = tada_conv(W, p + '.conv1', tada_snake(W, p + '.snake1', x), 1, 3 * d, d)
    return x + tada_conv(W, p + '.conv2', tada_snake(W, p + '.snake2', y))


def tada_ln(W, p, x):
    return F.layer_norm(x, x.shape[-1:], W[p + '.weight'], W[p + '.bias'], 1e-5)


def tada_gelu(x):
    return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))


def tada_rope_traditional(x):
    d = x.shape[-1]
    pos = torch.arange(x.shape[-2], dtype=torch.float64)
    inv = 10000.0 ** (-2.0 * torch.arange(d // 2, dtype=torch.float64) / d)
    ang = pos[:, None] * inv[None, :]
    a, b = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = a * ang.cos() - b * ang.sin()
    out[..., 1::2] = a * ang.sin() + b * ang.cos()
    return out


def tada_segments(m, encoder):
    m = torch.as_tensor(np.asarray(m), dtype=torch.int64)
    c = torch.cumsum(m, 1)
    g = c if encoder else c - m
    gi, gj = g[:, :, None], g[:, None, :]
    if not encoder:
        return ~((gj == gi) | (gj == gi - 1))
    mi, mj = m[:, :, None] == 1, m[:, None, :] == 1
    allowed = ((gj == gi) & (~mj | mi)) | (mi & (gj == gi - 1) & ~mj)
    return ~allowed


def tada_local(W, p, x, blocked, heads):
    B, L, C = x.shape
    d = C // heads
    for i in range(sum(1 for k in W if k.startswith(p + '.layers.') and k.endswith('.qkv.weight'))):
        q = p + '.layers.%d.' % i
        qkv = x @ W[q + 'self_attn.qkv.weight'].T + W[q + 'self_attn.qkv.bias']
        qkv = qkv.reshape(B, L, 3, heads, d).permute(2, 0, 3, 1, 4)
        qq, kk, vv = tada_rope_traditional(qkv[0]), tada_rope_traditional(qkv[1]), qkv[2]
        s = (qq @ kk.transpose(-1, -2)) / math.sqrt(d)
        s = s.masked_fill(blocked[:, None], float('-inf'))
        o = (torch.softmax(s, -1) @ vv).transpose(1, 2).reshape(B, L, C)
        a = tada_ln(W, q + 'self_attn.layer_norm',
                    x + o @ W[q + 'self_attn.out_proj.weight'].T + W[q + 'self_attn.out_proj.bias'])
        f = tada_gelu(a @ W[q + 'linear1.weight'].T + W[q + 'linear1.bias'])
        x = tada_ln(W, q + 'norm', a + f @ W[q + 'linear2.weight'].T + W[q + 'linear2.bias'])
    return tada_ln(W, p + '.final_norm', x)


def tada_codec_encode(W, audio, markers, heads):
    W = {k: T(v) for k, v in W.items()}
    x = T(audio).reshape(1, -1, 1)
    x = torch.cat([x, torch.zeros(1, 960, 1, dtype=torch.float64)], 1)
    p = 'wav_encoder'
    h = tada_conv(W, p + '.initial_conv', x, 1, 3)
    for i, s in enumerate([6, 5, 4, 4]):
        b = p + '.blocks.%d' % i
        for r, d in (('res1', 1), ('res2', 3), ('res3', 9)):
            h = tada_residual(W, b + '.' + r, h, d)
        h = tada_conv(W, b + '.conv', tada_snake(W, b + '.snake', h), s, (s + 1) // 2)
    h = tada_conv(W, p + '.final_conv', tada_snake(W, p + '.final_snake', h), 1, 1)
    n = h.shape[1]
    m = np.asarray(markers).reshape(1, -1).astype(np.int64)
    m = np.pad(m, ((0, 0), (0, max(0, n - m.shape[1]))))[:, :n]
    h = h + W['pos_emb.weight'][torch.from_numpy(m)]
    h = tada_local(W, 'local_attention_encoder', h, tada_segments(m, True), heads)
    return (h @ W['hidden_linear.weight'].T + W['hidden_linear.bias']).numpy().astype(np.float32)


def tada_codec_decode(W, latents, markers, heads):
    W = {k: T(v) for k, v in W.items()}
    h = T(latents) @ W['decoder_proj.weight'].T + W['decoder_proj.bias']
    h = tada_local(W, 'local_attention_decoder', h, tada_segments(markers, False), heads)
    p = 'wav_decoder'
    h = tada_conv(W, p + '.initial_conv', h, 1, 3)
    for i, s in enumerate([4, 4, 5, 6]):
        b = p + '.blocks.%d' % i
        h = tada_conv_t(W, b + '.conv_transpose', tada_snake(W, b + '.snake', h), s, (s + 1) // 2)
        for r, d in (('res1', 1), ('res2', 3), ('res3', 9)):
            h = tada_residual(W, b + '.' + r, h, d)
    h = tada_conv(W, p + '.final_conv', tada_snake(W, p + '.final_snake', h), 1, 3)
    return torch.tanh(h).numpy().astype(np.float32)


# ---- aligner ----
def tada_w2v(W, audio, heads, layers):
    """States [1, T, width] and head logits of the aligner, keys under "wav2vec2."."""
    W = {k: T(v) for k, v in W.items()}
    P = 'wav2vec2.'
    x = T(audio).reshape(1, -1, 1)
    for i, (k, s) in enumerate([(10, 5), (3, 2), (3, 2), (3, 2), (3, 2), (2, 2), (2, 2)]):
        p = P + 'feature_extractor.conv_layers.%d.' % i
        w = W[p + 'conv.weight'].permute(0, 2, 1)
        x = F.conv1d(x.transpose(1, 2), w, None, s).transpose(1, 2)
        if p + 'layer_norm.weight' in W:
            mu = x.mean(1, keepdim=True)
            var = ((x - mu) ** 2).mean(1, keepdim=True)
            x = (x - mu) / torch.sqrt(var + 1e-5) * W[p + 'layer_norm.weight'] + W[p + 'layer_norm.bias']
        x = tada_gelu(x)
    p = P + 'feature_projection.'
    x = tada_ln(W, p + 'layer_norm', x) @ W[p + 'projection.weight'].T + W[p + 'projection.bias']
    p = P + 'encoder.'
    cw = W[p + 'pos_conv_embed.conv.weight']
    groups = x.shape[-1] // cw.shape[2]
    y = F.conv1d(x.transpose(1, 2), cw.permute(0, 2, 1), W[p + 'pos_conv_embed.conv.bias'], 1,
                 cw.shape[1] // 2, 1, groups).transpose(1, 2)
    x = tada_ln(W, p + 'layer_norm', x + tada_gelu(y[:, :x.shape[1]]))
    B, L, C = x.shape
    d = C // heads
    lin = lambda q, n, v: v @ W[q + n + '.weight'].T + W[q + n + '.bias']
    for i in range(layers):
        q = p + 'layers.%d.' % i
        qq = split_heads(lin(q, 'attention.q_proj', x) * d ** -0.5, heads, d)
        kk = split_heads(lin(q, 'attention.k_proj', x), heads, d)
        vv = split_heads(lin(q, 'attention.v_proj', x), heads, d)
        o = merge_heads(torch.softmax(qq @ kk.transpose(-1, -2), -1) @ vv)
        h = tada_ln(W, q + 'layer_norm', x + lin(q, 'attention.out_proj', o))
        f = lin(q, 'feed_forward.output_dense', tada_gelu(lin(q, 'feed_forward.intermediate_dense', h)))
        x = tada_ln(W, q + 'final_layer_norm', h + f)
    logits = x @ W[P + 'lm_head.weight'].T + W[P + 'lm_head.bias']
    return x.numpy().astype(np.float32), logits.numpy().astype(np.float32)
