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


def tada_llama_step(W, cfg, cache, x):
    """One call of the decoder on input embeddings x [B, L, H] (torch), growing `cache` (one
    (keys, values) entry per layer, None before the first call); returns the normalised states."""
    H, KV, D, eps = cfg['num_attention_heads'], cfg['num_key_value_heads'], cfg['head_dim'], \
        cfg['rms_norm_eps']
    h = x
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
    return rms(h, W['model.norm.weight'], eps)


def tada_llama(W, cfg, chunks):
    """Runs the decoder over consecutive chunks of input embeddings, one cache throughout;
    returns the normalised states of every chunk, concatenated along the sequence."""
    W = {k: T(v) for k, v in W.items()}
    cache = [None] * cfg['num_hidden_layers']
    outs = [tada_llama_step(W, cfg, cache, T(x)) for x in chunks]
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
        bias = Wt.get('bottleneck_proj.bias', torch.zeros(Wt['bottleneck_proj.weight'].shape[0]))
        c = c @ Wt['bottleneck_proj.weight'].T + bias
        u = u @ Wt['bottleneck_proj.weight'].T + bias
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


# ---- the generation loop ----
TADA_PAD = 128004


def tada_prompt(prefix, ref_tokens, ref_positions, ref_features, text_ids, cfg, transition):
    """Ids, teacher-forced features, masks, time classes, feature count and skip of a request."""
    E, K, D = cfg['shift_acoustic'], cfg['num_time_classes'], cfg['acoustic_dim']
    P, R = len(prefix), len(ref_tokens)
    ids = list(prefix) + list(ref_tokens) + list(text_ids) + [128009] * E
    A = P - 1 + R
    C = transition if 0 < transition < A else 0
    L = A - C
    feats = np.concatenate([np.zeros((1, P - 1, D)), np.asarray(ref_features, np.float64)], 1)[:, :L]
    g, prev = [0], 1
    for p in ref_positions:
        g.append(min(max(int(p) - prev, 0), K - 1))
        prev = int(p)
    before = ([0] * (P - 1) + g[:-1])[:L]
    after = ([0] * (P - 1) + g[1:])[:L]
    masks = ([0] * (P - 1) + [1] * R)[:L][1:] + [1]
    depth = 0
    for i in range(min(len(ids), L)):
        if ids[i] == 128006:
            depth += 1
        if depth > 0:
            if ids[i] == 128007:
                depth -= 1
        elif ids[i] in (128000, 128001, 128006, 128007, 128009):
            if ids[i] == 128007:
                depth -= 1
        else:
            ids[i] = TADA_PAD
    return ids, feats, masks, before, after, L, P + R - 2


def tada_gray(bits):
    code = 0
    for v in bits:
        code = code * 2 + (1 if v > 0 else 0)
    s = code >> 1
    while s >= 1:
        code ^= s
        s >>= 1
    return code


def tada_decode_frames(W, cfg, frames, durations, skip, heads):
    D = cfg['acoustic_dim']
    start = skip if 1 <= skip < len(frames) else 0
    rows, marks = [], []
    for i in range(start, len(frames)):
        g = durations[i] - 1
        if g >= 1:
            rows += [np.zeros(D)] * g
            marks += [0] * g
        rows.append(np.asarray(frames[i]).reshape(D) * cfg['acoustic_std'] + cfg['acoustic_mean'])
        marks.append(1)
    if durations[-1] >= 1:
        rows += [np.zeros(D)] * durations[-1]
        marks += [0] * durations[-1]
    wave = tada_codec_decode(W, np.stack(rows)[None], np.array(marks)[None], heads).reshape(-1)
    cut = durations[start] * (cfg['sample_rate'] // 50)
    return wave[cut:] if 0 < cut < wave.shape[0] else wave


def tada_generate(W, cfg, prefix, ref_tokens, ref_positions, ref_features, text_ids, opts, limit,
                  heads):
    """The loop at noise temperature 0 with the greedy token choice, without streaming; with
    opts['speed'] a first pass measures the durations and a second one speaks at that rate.
    opts: acoustic, duration, guidance, time, steps, transition, speed. Returns the waveform."""
    Wt = {k: T(v) for k, v in W.items()}
    ids, feats, masks, before0, after0, L, skip = tada_prompt(
        prefix, ref_tokens, ref_positions, ref_features, text_ids, cfg, opts['transition'])
    N = min(limit, len(ids))
    E, D, H, K = cfg['shift_acoustic'], cfg['acoustic_dim'], cfg['hidden_size'], cfg['num_time_classes']
    bits = int(math.log2(K))
    B = 1 if opts['acoustic'] == 1.0 else 2
    speed = opts.get('speed')

    def embed(tok, ac, mk, ts, te):
        tok, mk, ts, te = (torch.tensor(np.asarray(a), dtype=torch.long) for a in (tok, mk, ts, te))
        return (Wt['model.embed_tokens.weight'][tok] + T(ac) @ Wt['acoustic_proj.weight'].T +
                Wt['acoustic_proj.bias'] + Wt['acoustic_mask_emb.weight'][mk] +
                Wt['time_start_embed.weight'][ts] + Wt['time_end_embed.weight'][te])

    # The flow converts its weights on every call: hand it only the head's.
    head_w = {k: v for k, v in W.items() if k.startswith(('prediction_head.', 'bottleneck_proj.'))}
    M = None
    for rate_pass in range(2 if speed else 1):
        before, after = (before0, after0) if M is None else ([0] + M, [1] + M)
        cache = [None] * cfg['num_hidden_layers']
        frames, durations = [], []
        frame, mask, ts, te, pos = np.zeros((1, 1, D)), 0, 0, 0, 0
        a = min(max(len(before) - 2, 0), L - 1, len(ids) - E - 1, len(before) - 1)
        end = min(E + a + 1, N)
        if a >= 1 and end > E:
            k = end - E
            ac = np.concatenate([np.zeros((1, E + 1, D)), feats[:, :k - 1]], 1)
            z = [0] * (E + 1)
            x = embed([ids[:end]], ac, [z + masks[:k - 1]], [z + before[:k - 1]], [z + after[:k - 1]])
            tada_llama_step(Wt, cfg, cache, x.repeat(B, 1, 1))
            for m in range(k):
                frames.append(feats[:, m:m + 1])
                durations.append(before[m + 1])
            frame, mask, ts, te, pos = frames[-1], masks[k - 1], before[k], after[k], end
        zero = np.zeros((1, cfg['flow_width']))
        for i in range(pos, N):
            tok = [[ids[i]]]
            if B == 2:
                tok.append([ids[i] if ids[i] in (128006, 128007, 128009) else TADA_PAD])
            x = embed(tok, np.repeat(frame, B, 0), [[mask]] * B, [[ts]] * B, [[te]] * B)
            h = tada_llama_step(Wt, cfg, cache, x)
            cond = h[0:1].numpy()
            neg = h[1:2].numpy() if B == 2 else np.zeros((1, 1, H))
            vec = tada_flow(head_w, cfg, zero, cond, neg, opts).astype(np.float64)
            if i == len(ids) - 1:
                logits = h[0, -1] @ Wt['model.embed_tokens.weight'].T
                logits[TADA_PAD] = -math.inf
                if int(torch.argmax(logits)) in (128001, 128008, 128009):
                    break
            if i < E:
                continue
            n = i - E
            if n < L:
                frame, mask = feats[:, n:n + 1], masks[n]
            else:
                frame, mask = vec[:, :D].reshape(1, 1, D), 1
            frames.append(frame)
            if M is not None and n < len(M) - 1:
                ts, te = M[n], M[n + 1]
            elif n < len(before) - 1:
                ts, te = before[n + 1], after[n + 1]
            else:
                ts, te = tada_gray(vec[0, D:D + bits]), tada_gray(vec[0, D + bits:D + 2 * bits])
            durations.append(ts)
        durations.append(durations[-1] if durations else 0)
        if speed and M is None:
            M = [min(max(int(np.rint(np.float32(x) / np.float32(speed))), 0), K - 1) for x in durations]
    return tada_decode_frames(W, cfg, frames, durations, skip, heads).astype(np.float32)
