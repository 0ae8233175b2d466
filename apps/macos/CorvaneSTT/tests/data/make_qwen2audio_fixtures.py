#!/usr/bin/python3
"""Writes random-weight Qwen2-Audio folders with the expected outputs of a plain torch and numpy
reference written from the model's equations.

Run with Debian's python3 (torch 1.13, numpy, jinja2):
    /usr/bin/python3 make_qwen2audio_fixtures.py <folder>

The folders are too large to check in (the language model has the real 156,032-entry
vocabulary at width 32), so the tests run this once per build tree:
  torch/     the PyTorch layout: nested config.json, [out, in, 3] stem convolutions, the learned
             position table, rotary inverse frequencies and a tied head in the checkpoint; two
             shards, the later name replacing a key of the earlier; "chat_template.jinja";
  mlx/       the same weights converted: flat config.json, [out, 3, in] convolutions, the
             template in tokenizer_config.json;
  bf16/      mlx/ in bfloat16;
  untied/    its own output head, and a template the renderer refuses (the fixed markup);
  quant/     mlx/ with affine 4-bit group-32 language-model projections.
expected.json and expected.safetensors hold the reference's outputs.
"""

import json
import os
import shutil
import sys

import jinja2
import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_qwen3asr_fixtures as q3  # noqa: E402  (byte-level BPE tokenizer and its reference)

torch.set_num_threads(1)
pk = q3.pk
lm = q3.lm

MELS, ED, EL, EH, EFFN, MAXPOS = 16, 32, 2, 4, 64, 60
D, I, L, H, KV, HD, THETA, EPS = 32, 64, 2, 4, 2, 8, 10000.0, 1e-5
VOCAB = 156032
AUDIO, BOS_A, EOS_A = 151646, 151647, 151648
END_ID = 151645
MARKERS = [("<|endoftext|>", 151643), ("<|im_start|>", 151644), ("<|im_end|>", 151645),
           ("<|AUDIO|>", AUDIO), ("<|audio_bos|>", BOS_A), ("<|audio_eos|>", EOS_A)]
MAX_TOKENS = 8
MAX_SAMPLES = MAXPOS * 320
INSTRUCTION = "Please transcribe the speech."

# A Qwen2-style template: the system turn when the first message is not one, then each turn.
FILE_TEMPLATE = (
    "{% for message in messages %}{% if loop.first and message['role'] != 'system' %}"
    "{{ '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}{% endif %}"
    "{{ '<|im_start|>' + message['role'] + '\\n' + message['content'] | trim + '<|im_end|>\\n' }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")
# No system turn, an upper-cased role line.
CONFIG_TEMPLATE = (
    "{%- for m in messages -%}<|im_start|>{{ m.role | upper }}\n{{ m.content }}<|im_end|>\n"
    "{%- endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")
# A filter outside the renderer's subset.
BROKEN_TEMPLATE = "{{ messages[0]['content'] | wordcount }}"


def draw(shape, g, scale):
    return q3.draw(shape, g, scale)


def tokenizer():
    data, config = q3.tokenizer_files()
    data["added_tokens"] = [{"id": i, "content": c, "special": True, "lstrip": False, "rstrip": False,
                             "normalized": False, "single_word": False} for c, i in MARKERS]
    config = dict(config, eos_token="<|im_end|>")
    return data, config, q3.Reference(data)


def render(template, content):
    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True)
    return env.from_string(template).render(messages=[{"role": "user", "content": content}],
                                            add_generation_prompt=True, bos_token=None,
                                            eos_token="<|im_end|>")


# ---------------------------------------------------------------- front end (numpy)

def mel_filters(n):
    bins = [int(np.floor(700.0 * (10 ** ((k * 2840.023046708319 / (n + 1)) / 2595.0) - 1) * 401 / 16000))
            for k in range(n + 2)]
    f = np.zeros((201, n), dtype=np.float32)
    for k in range(n):
        left, centre, right = bins[k], bins[k + 1], bins[k + 2]
        for b in range(max(left, 0), min(right, 201)):
            if b < centre and left < centre:
                f[b, k] = np.float32(b - left) / np.float32(centre - left)
            elif centre < right:
                f[b, k] = np.float32(right - b) / np.float32(right - centre)
    return f


def log_mel(samples):
    x = np.asarray(samples, dtype=np.float64)
    if x.ndim == 2:
        x = x.mean(1)
    x = np.pad(x, (0, MAX_SAMPLES - len(x))) if len(x) < MAX_SAMPLES else x[:MAX_SAMPLES]
    x = np.pad(x, (200, 200), mode="reflect")
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    frames = 1 + (len(x) - 400) // 160
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    power = np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2
    mel = np.log10(np.maximum(power @ mel_filters(MELS).astype(np.float64), 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return torch.from_numpy(((mel + 4.0) / 4.0).T.copy())[None]  # [1, mels, frames]


# ---------------------------------------------------------------- encoder and projector (torch)

def positions(n, d):
    half = d // 2
    inc = -np.log(10000.0) / (half - 1)
    inv = torch.exp(inc * torch.arange(half, dtype=torch.float64))
    ang = torch.arange(n, dtype=torch.float64)[:, None] * inv[None, :]
    return torch.cat([ang.sin(), ang.cos()], 1)


def encoder_weights(g):
    w = {"conv1.weight": draw((ED, MELS, 3), g, 0.4), "conv1.bias": draw((ED,), g, 0.1),
         "conv2.weight": draw((ED, ED, 3), g, 0.2), "conv2.bias": draw((ED,), g, 0.1),
         "layer_norm.weight": 1 + draw((ED,), g, 0.1), "layer_norm.bias": draw((ED,), g, 0.05)}
    for i in range(EL):
        p = "layers.%d." % i
        for k in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn." + k + ".weight"] = draw((ED, ED), g, 0.25)
            if k != "k_proj":
                w[p + "self_attn." + k + ".bias"] = draw((ED,), g, 0.05)
        for k in ("self_attn_layer_norm", "final_layer_norm"):
            w[p + k + ".weight"] = 1 + draw((ED,), g, 0.1)
            w[p + k + ".bias"] = draw((ED,), g, 0.05)
        w[p + "fc1.weight"] = draw((EFFN, ED), g, 0.2)
        w[p + "fc1.bias"] = draw((EFFN,), g, 0.05)
        w[p + "fc2.weight"] = draw((ED, EFFN), g, 0.15)
        w[p + "fc2.bias"] = draw((ED,), g, 0.05)
    return w


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def encode(feats, w):
    x = F.gelu(F.conv1d(feats, w["conv1.weight"], w["conv1.bias"], padding=1))
    x = F.gelu(F.conv1d(x, w["conv2.weight"], w["conv2.bias"], stride=2, padding=1)).transpose(1, 2)
    T = x.shape[1]
    x = x + positions(MAXPOS + 1, ED)[:T]
    hd = ED // EH
    for i in range(EL):
        p = "layers.%d." % i
        a = layer_norm(x, w[p + "self_attn_layer_norm.weight"], w[p + "self_attn_layer_norm.bias"])
        q = a @ w[p + "self_attn.q_proj.weight"].T + w[p + "self_attn.q_proj.bias"]
        k = a @ w[p + "self_attn.k_proj.weight"].T
        v = a @ w[p + "self_attn.v_proj.weight"].T + w[p + "self_attn.v_proj.bias"]
        split = lambda t: t.view(1, T, EH, hd).transpose(1, 2)  # noqa: E731
        att = torch.softmax((split(q) @ split(k).transpose(-1, -2)) * hd ** -0.5, -1) @ split(v)
        x = x + att.transpose(1, 2).reshape(1, T, ED) @ w[p + "self_attn.out_proj.weight"].T + \
            w[p + "self_attn.out_proj.bias"]
        m = layer_norm(x, w[p + "final_layer_norm.weight"], w[p + "final_layer_norm.bias"])
        x = x + F.gelu(m @ w[p + "fc1.weight"].T + w[p + "fc1.bias"]) @ w[p + "fc2.weight"].T + w[p + "fc2.bias"]
    pairs = T // 2
    x = x[:, :2 * pairs].reshape(1, pairs, 2, ED).mean(2)
    return layer_norm(x, w["layer_norm.weight"], w["layer_norm.bias"])


# ---------------------------------------------------------------- language model (torch)

def lm_weights(g, ref, tied):
    known = len(ref.vocab)
    w = {"model.norm.weight": 1 + draw((D,), g, 0.1)}
    table = draw((VOCAB, D), g, 0.02)
    table[:known] = draw((known, D), g, 0.2)
    for _, i in MARKERS:
        table[i] = draw((D,), g, 0.2)
    table[END_ID] *= 0.01
    w["model.embed_tokens.weight"] = table
    for i in range(L):
        p = "model.layers.%d." % i
        w[p + "input_layernorm.weight"] = 1 + draw((D,), g, 0.1)
        w[p + "post_attention_layernorm.weight"] = 1 + draw((D,), g, 0.1)
        w[p + "self_attn.q_proj.weight"] = draw((H * HD, D), g, 0.3)
        w[p + "self_attn.q_proj.bias"] = draw((H * HD,), g, 0.1)
        w[p + "self_attn.k_proj.weight"] = draw((KV * HD, D), g, 0.3)
        w[p + "self_attn.k_proj.bias"] = draw((KV * HD,), g, 0.1)
        w[p + "self_attn.v_proj.weight"] = draw((KV * HD, D), g, 0.3)
        w[p + "self_attn.v_proj.bias"] = draw((KV * HD,), g, 0.1)
        w[p + "self_attn.o_proj.weight"] = draw((D, H * HD), g, 1.0)
        w[p + "mlp.gate_proj.weight"] = draw((I, D), g, 0.3)
        w[p + "mlp.up_proj.weight"] = draw((I, D), g, 0.3)
        w[p + "mlp.down_proj.weight"] = draw((D, I), g, 0.8)
    if not tied:
        w["lm_head.weight"] = draw((VOCAB, D), g, 0.2)
    return w


def lm_logits(w, emb):
    """Logits [n, V] of every position of the embeddings [1, n, D], causal, from position 0."""
    n = emb.shape[1]
    h = emb
    allowed = lm.causal(n)
    for i in range(L):
        p = "model.layers.%d." % i
        x = lm.rms(h, w[p + "input_layernorm.weight"], EPS)
        q = lm.split_heads(x @ w[p + "self_attn.q_proj.weight"].T + w[p + "self_attn.q_proj.bias"], H, HD)
        k = lm.split_heads(x @ w[p + "self_attn.k_proj.weight"].T + w[p + "self_attn.k_proj.bias"], KV, HD)
        v = lm.split_heads(x @ w[p + "self_attn.v_proj.weight"].T + w[p + "self_attn.v_proj.bias"], KV, HD)
        q, k = lm.rope(q, 0, THETA, 1.0), lm.rope(k, 0, THETA, 1.0)
        h = h + lm.merge_heads(lm.attend(q, k, v, HD ** -0.5, allowed)) @ w[p + "self_attn.o_proj.weight"].T
        x = lm.rms(h, w[p + "post_attention_layernorm.weight"], EPS)
        h = h + (F.silu(x @ w[p + "mlp.gate_proj.weight"].T) * (x @ w[p + "mlp.up_proj.weight"].T)) @ \
            w[p + "mlp.down_proj.weight"].T
    h = lm.rms(h, w["model.norm.weight"], EPS)
    head = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    return (h @ head.T)[0]


# ---------------------------------------------------------------- the request

def prompt_content(counts, prompt=None):
    lines = ["Audio %d: <|audio_bos|>%s<|audio_eos|>" % (i + 1, "<|AUDIO|>" * c) for i, c in enumerate(counts)]
    return "\n".join(lines) + "\n" + (INSTRUCTION if prompt is None else prompt)


def prompt_ids(ref, template, counts, prompt=None):
    content = prompt_content(counts, prompt)
    if template is None:
        text = ("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + content +
                "<|im_end|>\n<|im_start|>assistant\n")
    else:
        text = render(template, content)
    return ref.encode(text)


def penalise(logits, tokens, penalty, context):
    if penalty == 1.0 or not tokens:
        return logits
    out = logits.clone()
    for t in set(tokens[-max(context, 1):]):
        out[t] = out[t] / penalty if out[t] > 0 else out[t] * penalty
    return out


def transcribe(enc, proj, lmw, ref, template, recordings, prompt=None, penalty=1.0, context=32):
    audio = [encode(log_mel(r), enc) @ proj["linear.weight"].T + proj["linear.bias"] for r in recordings]
    counts = [a.shape[1] for a in audio]
    ids = prompt_ids(ref, template, counts, prompt)
    assert ids.count(AUDIO) == sum(counts)
    rows = torch.cat(audio, 1)[0]
    table = lmw["model.embed_tokens.weight"]
    emb, k = [], 0
    for t in ids:
        if t == AUDIO:
            emb.append(rows[k])
            k += 1
        else:
            emb.append(table[t])
    emb = torch.stack(emb)[None]
    merged = emb.clone()
    tokens, margins, first = [], [], None
    for _ in range(MAX_TOKENS):
        logits = lm_logits(lmw, emb)[-1]
        if first is None:
            first = logits
        logits = penalise(logits, tokens, penalty, context)
        top = torch.topk(logits, 2).values
        margins.append(float(top[0] - top[1]))
        t = int(torch.argmax(logits))
        if t == END_ID:
            break
        tokens.append(t)
        emb = torch.cat([emb, table[t][None, None]], 1)
    return {"prompt": ids, "tokens": tokens, "text": q3.reference_decode(ref, tokens)}, audio, merged, first, \
        min(margins)


def recordings():
    g = np.random.default_rng(7)
    t1 = np.arange(11200) / 16000.0
    short = 0.4 * np.sin(2 * np.pi * 440 * t1) + 0.05 * g.standard_normal(len(t1))
    t2 = np.arange(24000) / 16000.0
    long = 0.3 * np.sin(2 * np.pi * 250 * t2) * np.cos(2 * np.pi * 3 * t2) + 0.05 * g.standard_normal(len(t2))
    return short.astype(np.float32), long.astype(np.float32)


def to_mlx(w):
    out = dict(w)
    for k in ("audio_tower.conv1.weight", "audio_tower.conv2.weight"):
        out[k] = w[k].permute(0, 2, 1)
    return out


def quantized(w):
    stored, packed, effective = {}, [], dict(w)
    for k, v in w.items():
        if k.startswith("language_model.model.layers.") and k.endswith("_proj.weight"):
            q, scales, biases, deq = pk.quantize_affine(v.to(torch.float32))
            base = k[:-len(".weight")]
            stored[base + ".weight"], stored[base + ".scales"], stored[base + ".biases"] = q, scales, biases
            packed.append(base + ".weight")
            effective[k] = deq.to(torch.float64)
        else:
            stored[k] = v
    return effective, stored, packed


def save(folder, name, weights, dtype=torch.float32, packed=()):
    pk.save_safetensors(os.path.join(folder, name),
                        {k: (v if k in packed or k.endswith((".scales", ".biases")) and dtype == torch.float32
                             else v.to(dtype)) for k, v in weights.items()}, packed)


def write_common(folder, config, data, tconfig):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False)
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(tconfig, f, ensure_ascii=False)


def audio_config():
    return {"d_model": ED, "encoder_layers": EL, "encoder_attention_heads": EH, "encoder_ffn_dim": EFFN,
            "num_mel_bins": MELS, "max_source_positions": MAXPOS}


def text_config(tied):
    return {"hidden_size": D, "num_hidden_layers": L, "intermediate_size": I, "num_attention_heads": H,
            "rms_norm_eps": EPS, "vocab_size": VOCAB, "num_key_value_heads": KV, "rope_theta": THETA,
            "tie_word_embeddings": tied}


def f32(t):
    return t.to(torch.float32)


def main(out):
    data, tconfig, ref = tokenizer()
    short, long = recordings()
    expected, arrays = {}, {}
    arrays["audio.short"] = torch.from_numpy(short)
    arrays["audio.long"] = torch.from_numpy(long)
    arrays["mel.short"] = f32(log_mel(short))
    arrays["mel.long"] = f32(log_mel(long))
    arrays["mel.filters"] = torch.from_numpy(mel_filters(MELS))
    # Redraw until every greedy choice is clear, in float32 as in float64.
    for seed in range(1, 60):
        g = torch.Generator().manual_seed(seed)
        enc = encoder_weights(g)
        proj = {"linear.weight": draw((D, ED), g, 0.3), "linear.bias": draw((D,), g, 0.05)}
        tied = lm_weights(g, ref, True)
        head = draw((VOCAB, D), g, 0.02)
        head[:len(ref.vocab)] = draw((len(ref.vocab), D), g, 0.3)
        untied = dict(tied, **{"lm_head.weight": head})
        runs = {"tied": transcribe(enc, proj, tied, ref, FILE_TEMPLATE, [short]),
                "untied": transcribe(enc, proj, untied, ref, None, [short]),
                "penalty": transcribe(enc, proj, tied, ref, CONFIG_TEMPLATE, [short], None, 1.5, 2)}
        if min(r[4] for r in runs.values()) > 1e-3 and all(len(r[0]["tokens"]) >= 3 for r in runs.values()):
            break
    else:
        raise SystemExit("no seed gives clear greedy choices")
    full = {"audio_tower." + k: v for k, v in enc.items()}
    full.update({"multi_modal_projector." + k: v for k, v in proj.items()})
    full.update({"language_model." + k: v for k, v in tied.items()})

    # torch/: the checkpoint as trained, in two shards.
    folder = os.path.join(out, "torch")
    write_common(folder, {"model_type": "qwen2_audio", "audio_config": audio_config(),
                          "text_config": dict(text_config(True), eos_token_id=END_ID),
                          "audio_token_index": AUDIO}, data, tconfig)
    with open(os.path.join(folder, "chat_template.jinja"), "w") as f:
        f.write(FILE_TEMPLATE)
    ckpt = dict(full)
    ckpt["audio_tower.embed_positions.weight"] = draw((MAXPOS, ED), torch.Generator().manual_seed(99), 0.2)
    ckpt["language_model.model.layers.0.self_attn.rotary_emb.inv_freq"] = torch.ones(HD // 2)
    ckpt["language_model.lm_head.weight"] = tied["model.embed_tokens.weight"]
    first = {k: v for k, v in ckpt.items() if not k.startswith("multi_modal_projector.")}
    first["multi_modal_projector.linear.bias"] = torch.zeros(D)
    save(folder, "model-00001-of-00002.safetensors", first)
    save(folder, "model-00002-of-00002.safetensors",
         {k: v for k, v in ckpt.items() if k.startswith("multi_modal_projector.")})

    # mlx/: converted, flat config, the template in the tokenizer configuration.
    folder = os.path.join(out, "mlx")
    flat = dict(audio_config(), **text_config(True), model_type="qwen2_audio", audio_token_id=AUDIO)
    write_common(folder, flat, data, dict(tconfig, chat_template=CONFIG_TEMPLATE))
    save(folder, "model.safetensors", to_mlx(full))

    folder = os.path.join(out, "bf16")
    write_common(folder, flat, data, dict(tconfig, chat_template=CONFIG_TEMPLATE))
    save(folder, "model.safetensors", to_mlx(full), torch.bfloat16)

    folder = os.path.join(out, "untied")
    write_common(folder, dict(flat, tie_word_embeddings=False), data, dict(tconfig, chat_template=BROKEN_TEMPLATE))
    untied_full = dict(to_mlx(full), **{"language_model.lm_head.weight": untied["lm_head.weight"]})
    save(folder, "model.safetensors", untied_full)

    folder = os.path.join(out, "quant")
    write_common(folder, dict(flat, quantization={"group_size": 32, "bits": 4}), data,
                 dict(tconfig, chat_template=CONFIG_TEMPLATE))
    effective, stored, packed = quantized(to_mlx(full))
    save(folder, "model.safetensors", stored, packed=packed)
    quant_lm = {k[len("language_model."):]: v for k, v in effective.items() if k.startswith("language_model.")}

    # Expected outputs.
    r, audio, merged, first_logits, _ = runs["tied"]
    expected["torch"] = r
    arrays["tied.encoded"] = f32(encode(log_mel(short), enc))
    arrays["tied.projected"] = f32(audio[0])
    arrays["tied.merged"] = f32(merged)
    arrays["tied.first_logits"] = f32(first_logits)
    r, _, _, _, _ = runs["untied"]
    expected["untied"] = r
    expected["mlx"] = transcribe(enc, proj, tied, ref, CONFIG_TEMPLATE, [short])[0]
    expected["penalty"] = runs["penalty"][0]
    two = transcribe(enc, proj, tied, ref, FILE_TEMPLATE, [short, long], "What is said?")
    expected["two"] = two[0]
    arrays["two.merged"] = f32(two[2])
    bf = {k: v.to(torch.bfloat16).to(torch.float64) for k, v in full.items()}
    bf_enc = {k[len("audio_tower."):]: v for k, v in bf.items() if k.startswith("audio_tower.")}
    bf_proj = {k[len("multi_modal_projector."):]: v for k, v in bf.items() if k.startswith("multi_modal_projector.")}
    bf_lm = {k[len("language_model."):]: v for k, v in bf.items() if k.startswith("language_model.")}
    b = transcribe(bf_enc, bf_proj, bf_lm, ref, CONFIG_TEMPLATE, [short])
    arrays["bf16.merged"] = f32(b[2])
    arrays["bf16.first_logits"] = f32(b[3])
    qr = transcribe(enc, proj, quant_lm, ref, CONFIG_TEMPLATE, [short])
    expected["quant"] = qr[0]
    arrays["quant.first_logits"] = f32(qr[3])
    expected["templates"] = {
        "file": render(FILE_TEMPLATE, prompt_content([30])),
        "config": render(CONFIG_TEMPLATE, prompt_content([30])),
    }
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=False)
    pk.save_safetensors(os.path.join(out, "expected.safetensors"), {k: f32(v) for k, v in arrays.items()})


if __name__ == "__main__":
    target = sys.argv[1]
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    main(target)
