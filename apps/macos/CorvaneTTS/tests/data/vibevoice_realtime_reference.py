# Reference realtime VibeVoice voice in plain torch (float64) and numpy, written from the
# voice's equations: the two-part Qwen2 decoder over given key-value caches (the lower model
# without its final norm, the upper one with it), the windowed text and speech loop with its
# type embeddings, guided DPM-Solver++ sampling from given starting noise, the end classifier,
# and the rescaled latents through the acoustic decoder. The decoder, connector, head and
# solver tables come from the KugelAudio reference; the attention helpers from lm_reference.
# It writes small model folders in the checkpoint layouts, voice caches (and broken ones) and
# the expected outputs.
#
#   vibevoice_realtime_reference.py OUTDIR
import copy
import json
import math
import os
import re
import shutil
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kugelaudio_reference as ka  # noqa: E402  (sets float64 and the import paths)

lm, sio, mlx_quant, bpe = ka.lm, ka.sio, ka.mlx_quant, ka.bpe

OUT = sys.argv[1]
F32 = np.float32
RNG = np.random.default_rng(20261218)

H, LAYERS, UPPER, HEADS, KV, FF = 32, 4, 2, 4, 2, 64
D = H // HEADS
V = 151936
VAE = 8
STEPS = 5
EPS = 1e-6
THETA = 10000.0
RATE = 8  # with a hop of 4 samples, 2 s of audio are 4 frames
ka.H, ka.VAE = H, VAE  # the KugelAudio weight makers read these sizes

CONFIG = {
    "model_type": "vibevoice_streaming",
    "sample_rate": RATE,
    "tts_backbone_num_hidden_layers": UPPER,
    "acoustic_tokenizer_config": {"vae_dim": VAE, "encoder_n_filters": 4, "decoder_n_filters": 4,
                                  "encoder_ratios": [2, 2], "encoder_depths": "1-1-2",
                                  "layer_scale_init_value": 1e-6},
    "diffusion_head_config": {"hidden_size": H, "head_layers": 2, "head_ffn_ratio": 2.0,
                              "latent_size": VAE, "ddpm_num_steps": 1000,
                              "ddpm_num_inference_steps": STEPS, "prediction_type": "v_prediction",
                              "ddpm_beta_schedule": "cosine"},
    "decoder_config": {"hidden_size": H, "num_hidden_layers": LAYERS, "intermediate_size": FF,
                       "num_attention_heads": HEADS, "num_key_value_heads": KV, "rms_norm_eps": EPS,
                       "vocab_size": V, "rope_theta": THETA, "max_position_embeddings": 4096},
}
TEXT = "  Hello there, world.  \n"


def r(*shape, scale=0.2):
    return (RNG.standard_normal(shape) * scale).astype(F32)


T = ka.T


# ---- weights ---------------------------------------------------------------------------------

def make_lm(w, prefix, layers, norm):
    emb = np.zeros((V, H), F32)
    emb[:400] = r(400, H, scale=0.5)  # every byte and merge id lies below 400
    w[prefix + "embed_tokens.weight"] = emb
    for i in range(layers):
        p = prefix + "layers.%d." % i
        for n, o in (("q", H), ("k", KV * D), ("v", KV * D)):
            w[p + "self_attn.%s_proj.weight" % n] = r(o, H, scale=0.2)
            w[p + "self_attn.%s_proj.bias" % n] = r(o, scale=0.05)
        w[p + "self_attn.o_proj.weight"] = r(H, H, scale=0.2)
        w[p + "mlp.gate_proj.weight"] = r(FF, H, scale=0.2)
        w[p + "mlp.up_proj.weight"] = r(FF, H, scale=0.2)
        w[p + "mlp.down_proj.weight"] = r(H, FF, scale=0.2)
        w[p + "input_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        w[p + "post_attention_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        w[p + "self_attn.rotary_emb.inv_freq"] = r(D // 2)
    if norm:
        w[prefix + "norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)


def make_weights():
    w = {}
    make_lm(w, "model.language_model.", LAYERS - UPPER, False)
    make_lm(w, "model.tts_language_model.", UPPER, True)
    w["model.tts_input_types.weight"] = r(2, H, scale=0.5)
    ka.make_acoustic(CONFIG, w)
    for k in [k for k in w if "encoder" in k or "semantic" in k]:
        del w[k]  # the realtime voice has neither
    ka.make_head(w)
    w["model.tts_eos_classifier.fc1.weight"] = r(H, H, scale=0.3)
    w["model.tts_eos_classifier.fc1.bias"] = r(H, scale=0.1)
    w["model.tts_eos_classifier.fc2.weight"] = r(1, H, scale=0.3)
    w["model.tts_eos_classifier.fc2.bias"] = np.array([-100.0], F32)  # solved for below
    w["model.speech_scaling_factor"] = np.array(0.25, F32)
    w["model.speech_bias_factor"] = np.array(-0.1, F32)
    return w


# ---- the decoder stack over caches -----------------------------------------------------------

def stack(W, prefix, layers, x, cache, norm):
    # x [1, n, H]; cache: per layer [k, v] of [1, KV, S, D], extended in place.
    g = lambda k: T(W[prefix + k])
    n = x.shape[1]
    for i in range(layers):
        p = "layers.%d." % i
        h = lm.rms(x, g(p + "input_layernorm.weight"), EPS)
        q = lm.split_heads(h @ g(p + "self_attn.q_proj.weight").T + g(p + "self_attn.q_proj.bias"), HEADS, D)
        k = lm.split_heads(h @ g(p + "self_attn.k_proj.weight").T + g(p + "self_attn.k_proj.bias"), KV, D)
        v = lm.split_heads(h @ g(p + "self_attn.v_proj.weight").T + g(p + "self_attn.v_proj.bias"), KV, D)
        off = cache[i][0].shape[2]
        q = lm.rope(q, off, THETA, 1.0)
        k = lm.rope(k, off, THETA, 1.0)
        cache[i] = [torch.cat([cache[i][0], k], 2), torch.cat([cache[i][1], v], 2)]
        allowed = torch.arange(off + n)[None, :] <= (torch.arange(n)[:, None] + off)
        a = lm.merge_heads(lm.attend(q, cache[i][0], cache[i][1], D ** -0.5, allowed))
        x = x + a @ g(p + "self_attn.o_proj.weight").T
        h = lm.rms(x, g(p + "post_attention_layernorm.weight"), EPS)
        x = x + (F.silu(h @ g(p + "mlp.gate_proj.weight").T) * (h @ g(p + "mlp.up_proj.weight").T)) @ g(p + "mlp.down_proj.weight").T
    if norm:
        x = lm.rms(x, g("norm.weight"), EPS)
    return x


def ode_latent(W, tb, cond, neg, guidance, x):
    guided = guidance != 1
    batch = torch.cat([cond, neg], 0) if guided else cond
    P = batch @ T(W["model.prediction_head.cond_proj.weight"]).T
    ts, al, si, la = tb
    prev = None
    for i, t in enumerate(ts):
        X = torch.cat([x, x], 0) if guided else x
        O = ka.head(W, X, P + ka.t_embed(W, np.full(1, float(t))))
        if guided:
            O = O[1:] + guidance * (O[:1] - O[1:])
        x0 = ka.x0_of("v_prediction", O, x, float(al[i]), float(si[i]))
        h = float(la[i + 1]) - float(la[i])
        c = -float(al[i + 1]) * (math.exp(-h) - 1)
        nx = (float(si[i + 1]) / float(si[i])) * x + c * x0
        if 0 < i < len(ts) - 1 and prev is not None:
            rr = (float(la[i]) - float(la[i - 1])) / h
            if rr != 0:
                nx = nx + (0.5 * c / rr) * (x0 - prev)
        prev, x = x0, nx
    return x


def classifier_features(W, p):
    g = lambda k: T(W["model.tts_eos_classifier." + k])
    return torch.relu(p @ g("fc1.weight").T + g("fc1.bias"))


def end_probability(W, p):
    g = lambda k: T(W["model.tts_eos_classifier." + k])
    return torch.sigmoid(classifier_features(W, p) @ g("fc2.weight").T + g("fc2.bias")).item()


def run(W, voice, tokens, guidance, noise, limit=512):
    cache = lambda pre, n: [[T(voice["%s_key_%d" % (pre, i)]), T(voice["%s_value_%d" % (pre, i)])] for i in range(n)]
    lmc, ttsc, negc = cache("lm", LAYERS - UPPER), cache("tts_lm", UPPER), cache("neg_tts_lm", UPPER)
    p = T(voice["tts_lm_hidden"])[:, -1:]
    n = T(voice["neg_tts_lm_hidden"])[:, -1:]
    types = T(W["model.tts_input_types.weight"])
    tb = ka.tables(1000, "cosine", STEPS)
    lms = {k[len("model.language_model."):]: v for k, v in W.items() if k.startswith("model.language_model.")}
    emb = T(W["model.language_model.embed_tokens.weight"])
    frames, probs, hiddens, f, q = [], [], [], 0, 0
    while f < limit:
        if q < len(tokens):
            w = tokens[q:q + 5]
            x = stack(W, "model.language_model.", LAYERS - UPPER, emb[w][None], lmc, False)
            x = x + types[1]
            p = stack(W, "model.tts_language_model.", UPPER, x, ttsc, True)[:, -1:]
            q = min(q + 5, len(tokens))
        done = False
        for k in range(6):
            z = ode_latent(W, tb, p[:, -1], n[:, -1], guidance, T(noise[len(frames):len(frames) + 1]))
            frames.append(z)
            e = ka.connector(W, z[None]) + types[0]
            p = stack(W, "model.tts_language_model.", UPPER, e, ttsc, True)
            n = stack(W, "model.tts_language_model.", UPPER, e, negc, True)
            hiddens.append(p[0, -1])
            s = end_probability(W, p[:, -1])
            probs.append(s)
            if s > 0.5 or f + k + 1 >= limit:
                f += k + 1
                done = True
                break
        if done:
            break
        f += 6
    lat = torch.stack([z[0] for z in frames])[None]  # [1, N, VAE]
    lat = lat / float(W["model.speech_scaling_factor"]) - float(W["model.speech_bias_factor"])
    wave = ka.decode(W, CONFIG, lat).reshape(-1)
    return (torch.stack([z[0] for z in frames]).numpy(), np.array(probs), wave.numpy(),
            torch.stack(hiddens).numpy(), f)


def make_voice(prompt_lengths=(3, 4, 2), hidden_lengths=(2, 3, 2)):
    v = {}
    for name, t in zip(("lm_hidden", "tts_lm_hidden", "neg_tts_lm_hidden"), hidden_lengths):
        v[name] = r(1, t, H, scale=1.0)
    for (pre, n), s in zip((("lm", LAYERS - UPPER), ("tts_lm", UPPER), ("neg_tts_lm", UPPER)), prompt_lengths):
        for i in range(n):
            v["%s_key_%d" % (pre, i)] = r(1, KV, s, D, scale=1.0)
            v["%s_value_%d" % (pre, i)] = r(1, KV, s, D, scale=1.0)
    return v


# ---- checkpoint naming -----------------------------------------------------------------------

RULES = [(r"\.(upsample_layers|downsample_layers)\.(\d+)\.0\.", r".\1.\2."),
         (r"\.downsample_layers\.(\d+)\.conv\.conv\.", r".downsample_layers.\1.conv."),
         (r"\.stages\.(\d+)\.(\d+)\.", r".stages.\1.blocks.\2."),
         (re.escape(".head.conv.conv."), ".head.conv."),
         (re.escape(".mixer.conv.conv.conv."), ".mixer.conv."),
         (r"\.t_embedder\.mlp\.(?:layers\.)?0(?=\.|$)", ".t_embedder.mlp.fc1"),
         (r"\.t_embedder\.mlp\.(?:layers\.)?2(?=\.|$)", ".t_embedder.mlp.fc2"),
         (r"\.adaLN_modulation\.(?:layers\.)?1(?=\.|$)", ".adaLN_modulation.linear")]


def converted(W):
    # The same weights under the module paths, convolutions in the channels-last layout.
    out = {}
    for k, v in W.items():
        if "rotary_emb" in k:
            continue
        p = k[6:] if k.startswith("model.") else k
        for pat, rep in RULES:
            p = re.sub(pat, rep, p)
        if v.ndim == 3:
            v = np.ascontiguousarray(v.transpose(1, 2, 0) if "convtr" in p else v.transpose(0, 2, 1))
        out[p] = v
    return out


def write_tokenizer(folder):
    ka.write_tokenizer(folder)


def write_config(folder, cfg):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)


def write_voices(folder, voices):
    os.makedirs(os.path.join(folder, "voices"), exist_ok=True)
    for name, v in voices.items():
        sio.save_safetensors(os.path.join(folder, "voices", name + ".safetensors"), v)


SHARD1, SHARD2 = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"


def split_shards(W):
    a = {k: v for k, v in W.items() if "language_model" in k}
    b = {k: v for k, v in W.items() if k not in a}
    return a, b


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    expected = {}
    ref = bpe.Reference(ka.tokenizer_files()[0])
    tokens = ref.encode(TEXT.strip() + "\n")
    assert 10 < len(tokens) <= 15, len(tokens)
    expected["tokens"] = np.array(tokens, np.int32)

    W = make_weights()
    carter = make_voice()
    alice = make_voice((2, 5, 3), (1, 2, 4))
    noise = r(64, VAE, scale=1.0)
    expected["noise"] = noise

    # The end classifier, solved from the hidden states of a run that never ends: off below
    # frame 14 (the second frame after the text's last window), on at it.
    stop = 14
    _, _, _, hid, _ = run(W, carter, tokens, 1.5, noise, limit=stop)
    u = classifier_features(W, T(hid)).numpy()
    target = np.full(stop, -4.0)
    target[-1] = 4.0
    sol = np.linalg.lstsq(np.hstack([u, np.ones((stop, 1))]), target, rcond=None)[0]
    W["model.tts_eos_classifier.fc2.weight"] = sol[None, :-1].astype(F32)
    W["model.tts_eos_classifier.fc2.bias"] = sol[-1:].astype(F32)

    for name, g, limit in (("g15", 1.5, 512), ("g1", 1.0, 10), ("max3", 1.5, 3), ("max7", 1.5, 7)):
        lat, probs, wave, _, frames = run(W, carter, tokens, g, noise, limit)
        expected[name + ".latents"] = lat.astype(F32)
        expected[name + ".probabilities"] = probs.astype(F32)
        expected[name + ".wave"] = wave.astype(F32)
        expected[name + ".frames"] = np.array([frames], np.int32)
        print(name, "frames", frames, "probabilities", np.round(probs, 3).tolist())
    assert expected["g15.frames"][0] == stop
    lat, _, wave, _, _ = run(W, alice, tokens, 1.5, noise, 4)
    expected["alice.latents"], expected["alice.wave"] = lat.astype(F32), wave.astype(F32)

    # The decoder alone: 15 frames (whole and frame by frame give the same samples).
    lat15 = r(1, 15, VAE, scale=1.0)
    expected["decoder.latents"] = lat15
    expected["decoder.wave"] = ka.decode(W, CONFIG, T(lat15)).numpy().astype(F32)

    # Folders: the checkpoint naming in two shards with the tokenizer, the converted naming,
    # a tokenizer from the hub, and a quantized copy of the language models.
    base = os.path.join(OUT, "base")
    write_config(base, CONFIG)
    s1, s2 = split_shards(W)
    sio.save_safetensors(os.path.join(base, SHARD1), s1)
    sio.save_safetensors(os.path.join(base, SHARD2), s2)
    write_tokenizer(base)
    write_voices(base, {"en-Carter_man": carter, "en-Alice_woman": alice})

    conv = os.path.join(OUT, "converted")
    write_config(conv, CONFIG)
    sio.save_safetensors(os.path.join(conv, "model.safetensors"), converted(W))
    write_tokenizer(os.path.join(OUT, "tokenizer-elsewhere"))
    write_voices(conv, {"en-Carter_man": carter})

    hubtok = os.path.join(OUT, "hubtokenizer")
    write_config(hubtok, CONFIG)
    for shard in (SHARD1, SHARD2):
        os.symlink(os.path.join("..", "base", shard), os.path.join(hubtok, shard))
    with open(os.path.join(hubtok, "preprocessor_config.json"), "w") as f:
        json.dump({"language_model_pretrained_name": "acme/tokenizer"}, f)
    write_voices(hubtok, {"en-Carter_man": carter})
    write_tokenizer(os.path.join(OUT, "hub"))

    qcfg = copy.deepcopy(CONFIG)
    qcfg["quantization"] = {"group_size": 32, "bits": 4,
                            "model.tts_language_model.layers.1.mlp.down_proj": {"group_size": 64, "bits": 8},
                            "model.language_model.layers.1.self_attn.o_proj": False}
    Wq = dict(W)
    q1 = dict(s1)
    for k in [k for k in s1 if k.endswith(".weight") and s1[k].ndim == 2 and "layernorm" not in k]:
        layer = k[:-len(".weight")]
        if layer == "model.language_model.layers.1.self_attn.o_proj":
            continue
        group, bits = (64, 8) if layer == "model.tts_language_model.layers.1.mlp.down_proj" else (32, 4)
        w = W[k]
        wq, sc, bi = ka.quantize_rows(w, group, bits) if "embed_tokens" in k else mlx_quant.quantize(w, group, bits)
        Wq[k] = mlx_quant.dequantize(wq, sc, bi, group, bits)
        q1[k], q1[layer + ".scales"], q1[layer + ".biases"] = wq, sc, bi
    qdir = os.path.join(OUT, "quantized")
    write_config(qdir, qcfg)
    sio.save_safetensors(os.path.join(qdir, SHARD1), q1)
    os.symlink(os.path.join("..", "base", SHARD2), os.path.join(qdir, SHARD2))
    write_tokenizer(qdir)
    write_voices(qdir, {"en-Carter_man": carter})
    lat, probs, wave, _, _ = run(Wq, carter, tokens, 1.5, noise, 4)
    expected["quantized.latents"], expected["quantized.wave"] = lat.astype(F32), wave.astype(F32)

    # Voice files that fail each check, alone in a folder of their own.
    broken = {}
    v = copy.deepcopy(carter); del v["lm_hidden"]; broken["no-lm-hidden"] = v
    v = copy.deepcopy(carter); v["neg_tts_lm_hidden"] = r(2, 2, H); broken["neg-batch"] = v
    v = copy.deepcopy(carter); v["tts_lm_hidden"] = r(1, 0, H); broken["tts-empty"] = v
    v = copy.deepcopy(carter); v["lm_hidden"] = r(1, 2, H + 1); broken["lm-width"] = v
    v = copy.deepcopy(carter); v["tts_lm_value_1"] = r(1, KV, 5, D); broken["tts-value-length"] = v
    v = copy.deepcopy(carter)
    v["tts_lm_key_1"], v["tts_lm_value_1"] = r(1, KV, 5, D), r(1, KV, 5, D)
    broken["tts-layer-length"] = v
    v = copy.deepcopy(carter); v["lm_key_0"], v["lm_value_0"] = r(1, 3, 3, D), r(1, 3, 3, D); broken["lm-heads"] = v
    v = copy.deepcopy(carter); del v["neg_tts_lm_value_1"]; broken["neg-missing"] = v
    v = copy.deepcopy(carter); v["lm_key_1"] = r(1, KV, 3, D + 1); v["lm_value_1"] = v["lm_key_1"]; broken["lm-head-size"] = v
    write_voices(os.path.join(OUT, "broken"), broken)

    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
