# Reference multi-speaker VibeVoice voice in plain torch (float64) and numpy, written from the
# voice's equations: the script's prompt with its voice placeholders, the loudness-normalised
# reference through the acoustic encoder (causal strided convolutions, blocks of depthwise
# mixers and feed-forwards) with its noise, the Qwen2 decoder over growing caches, greedy
# control tokens, guided latents, each frame decoded and re-encoded by the semantic encoder
# within its speech stretch, and the negative branch one input behind. The decoder, connector,
# head, solver tables and the cached Qwen2 stack come from the KugelAudio and realtime
# references. Noise enters as one flat stream, drawn in order. It writes small model folders in
# the checkpoint layout and the expected outputs.
#
#   vibevoice_tts_reference.py OUTDIR
import copy
import json
import math
import os
import shutil
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vibevoice_realtime_reference as rt  # noqa: E402

ka, lm, sio, bpe = rt.ka, rt.lm, rt.sio, rt.bpe
OUT = sys.argv[1]
F32 = np.float32
RNG = np.random.default_rng(20261219)
T = ka.T

H, LAYERS, V, VAE, SEM, STEPS = 32, 2, 151936, 8, 16, 5
START, END, DIFF, EOT = 151652, 151653, 151654, 151643
CONTROL = [START, END, DIFF, EOT]
FIX = 0.5
SCRIPT = "Speaker 1: Hello there.\nSpeaker 2: Hi!"

CONFIG = {
    "model_type": "vibevoice",
    "architectures": ["VibeVoiceForConditionalGeneration"],
    # Encoder widths of 3, 6 and 12: no PyTorch-layout weight has the shape of the module's
    # layout (a width of 4 against the kernel of 4 would, and would not be turned).
    "acoustic_vae_dim": VAE,
    "semantic_vae_dim": SEM,
    "acoustic_tokenizer_config": {"vae_dim": VAE, "encoder_n_filters": 3, "decoder_n_filters": 4,
                                  "encoder_ratios": [2, 2], "encoder_depths": "1-1-1",
                                  "layer_scale_init_value": 1e-6, "fix_std": FIX,
                                  "std_dist_type": "gaussian"},
    "semantic_tokenizer_config": {"vae_dim": SEM, "encoder_n_filters": 3, "encoder_ratios": [2, 2],
                                  "encoder_depths": "1-1-1", "layer_scale_init_value": 1e-6,
                                  "std_dist_type": "none"},
    "decoder_config": {"hidden_size": H, "num_hidden_layers": LAYERS, "intermediate_size": 64,
                       "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6,
                       "vocab_size": V, "rope_theta": 10000.0, "tie_word_embeddings": True,
                       "max_position_embeddings": 4096},
    "diffusion_head_config": {"hidden_size": H, "head_layers": 2, "head_ffn_ratio": 2.0,
                              "latent_size": VAE, "ddpm_num_steps": 1000,
                              "ddpm_num_inference_steps": STEPS},
}


def r(*shape, scale=0.2):
    return (RNG.standard_normal(shape) * scale).astype(F32)


class Noise:
    # One flat stream of standard normals, handed out in draw order.
    def __init__(self, values):
        self.values, self.at = values, 0

    def take(self, *shape):
        n = int(np.prod(shape))
        out = T(self.values[self.at:self.at + n]).reshape(shape)
        self.at += n
        return out


# ---- encoders --------------------------------------------------------------------------------

def make_encoder(w, p, a):
    ratios = list(reversed(a["encoder_ratios"]))
    depths = [int(x) for x in a["encoder_depths"].split("-") if x]
    width = a["encoder_n_filters"]
    w[p + "downsample_layers.0.0.conv.conv.weight"] = r(width, 1, 7, scale=0.4)
    w[p + "downsample_layers.0.0.conv.conv.bias"] = r(width, scale=0.1)
    for s, d in enumerate(depths):
        if s > 0:
            k = 2 * ratios[s - 1]
            w[p + "downsample_layers.%d.0.conv.conv.weight" % s] = r(2 * width, width, k, scale=0.3)
            w[p + "downsample_layers.%d.0.conv.conv.bias" % s] = r(2 * width, scale=0.1)
            width *= 2
        for b in range(d):
            q = p + "stages.%d.%d." % (s, b)
            w[q + "norm.weight"] = (1 + r(width, scale=0.1)).astype(F32)
            w[q + "ffn_norm.weight"] = (1 + r(width, scale=0.1)).astype(F32)
            w[q + "mixer.conv.conv.conv.weight"] = r(width, 1, 7, scale=0.3)
            w[q + "mixer.conv.conv.conv.bias"] = r(width, scale=0.1)
            w[q + "ffn.linear1.weight"] = r(4 * width, width, scale=0.3)
            w[q + "ffn.linear1.bias"] = r(4 * width, scale=0.1)
            w[q + "ffn.linear2.weight"] = r(width, 4 * width, scale=0.3)
            w[q + "ffn.linear2.bias"] = r(width, scale=0.1)
            w[q + "gamma"] = (0.5 + r(width, scale=0.2)).astype(F32)
            w[q + "ffn_gamma"] = (0.5 + r(width, scale=0.2)).astype(F32)
    w[p + "head.conv.conv.weight"] = r(a["vae_dim"], width, 7, scale=0.3)
    w[p + "head.conv.conv.bias"] = r(a["vae_dim"], scale=0.1)


def block(g, q, x, eps):
    h = ka.causal_conv(ka.rms(x, g(q + "norm.weight"), eps), g(q + "mixer.conv.conv.conv.weight"),
                       g(q + "mixer.conv.conv.conv.bias"), 1) * g(q + "gamma")
    x = x + h
    f = ka.gelu(ka.rms(x, g(q + "ffn_norm.weight"), eps) @ g(q + "ffn.linear1.weight").T + g(q + "ffn.linear1.bias"))
    f = (f @ g(q + "ffn.linear2.weight").T + g(q + "ffn.linear2.bias")) * g(q + "ffn_gamma")
    return x + f


def encode(W, p, a, x):
    g = lambda k: T(W[p + k])
    ratios = list(reversed(a["encoder_ratios"]))
    depths = [int(v) for v in a["encoder_depths"].split("-") if v]
    for s, d in enumerate(depths):
        stride = 1 if s == 0 else ratios[s - 1]
        x = ka.causal_conv(x, g("downsample_layers.%d.0.conv.conv.weight" % s),
                           g("downsample_layers.%d.0.conv.conv.bias" % s), stride)
        for b in range(d):
            x = block(g, "stages.%d.%d." % (s, b), x, 1e-5)
    return ka.causal_conv(x, g("head.conv.conv.weight"), g("head.conv.conv.bias"), 1)


def connect(W, p, x):
    g = lambda k: T(W[p + k])
    h = x @ g("fc1.weight").T + g("fc1.bias")
    return ka.rms(h, g("norm.weight"), 1e-6) @ g("fc2.weight").T + g("fc2.bias")


def make_connector(w, p, width):
    w[p + "fc1.weight"] = r(H, width, scale=0.3)
    w[p + "fc1.bias"] = r(H, scale=0.1)
    w[p + "norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
    w[p + "fc2.weight"] = r(H, H, scale=0.2)
    w[p + "fc2.bias"] = r(H, scale=0.1)


def reference_voice(W, cfg, wave, noise, dist):
    x = T(wave)
    if x.dim() == 2:
        x = x.mean(-1)
    rms = max(math.sqrt(float((x * x).mean()) + 1e-6), 1e-6)
    x = x * (0.056234132 / rms)
    peak = float(x.abs().max()) + 1e-6
    x = x / max(peak, 1.0)
    m = encode(W, "model.acoustic_tokenizer.encoder.", cfg["acoustic_tokenizer_config"], x[None, :, None])
    if dist == "gaussian":
        s = noise.take(1) * (FIX / 0.8)
        z = m + s * noise.take(*m.shape)
    elif dist == "fix":
        z = m + FIX * noise.take(*m.shape)
    else:
        z = m
    sc, bi = float(W["model.speech_scaling_factor"]), float(W["model.speech_bias_factor"])
    return connect(W, "model.acoustic_connector.", (z + bi) * sc)


# ---- the voice -------------------------------------------------------------------------------

SYSTEM = (" Transform the text provided by various speakers into speech output, utilizing the "
          "distinct voice of each respective speaker.\n")


def prompt(ref, turns, counts):
    ids = ref.encode(SYSTEM)
    ranges = []
    if counts is not None:
        ids += ref.encode(" Voice input:\n")
        order = []
        for s, _ in turns:
            if s not in order:
                order.append(s)
        for s, n in zip(order, counts):
            ids += ref.encode(" Speaker %d:" % s) + [START]
            ranges.append((len(ids), len(ids) + n))
            ids += [DIFF] * n + [END] + ref.encode("\n")
    ids += ref.encode(" Text input:\n")
    for s, text in turns:
        ids += ref.encode(" Speaker %d:%s\n" % (s, text))
    return ids + ref.encode(" Speech output:\n") + [START], ranges


def lm_step(W, x, cache):
    return rt.stack(W, "model.language_model.", LAYERS, x, cache, True)


def empty_cache():
    return [[torch.zeros(1, 2, 0, 8), torch.zeros(1, 2, 0, 8)] for _ in range(LAYERS)]


def latent(W, tb, cond, neg, guidance, x):
    guided = guidance != 1
    P = (torch.cat([cond, neg], 0) if guided else cond) @ T(W["model.prediction_head.cond_proj.weight"]).T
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


def head_rows(W, cfg):
    if cfg["decoder_config"]["tie_word_embeddings"]:
        return T(W["model.language_model.embed_tokens.weight"][CONTROL])
    return T(W["lm_head.weight"][CONTROL])


def generate(W, cfg, ids, ranges, voices, guidance, budget, noise, forced=None):
    emb = T(W["model.language_model.embed_tokens.weight"])
    e = emb[ids][None].clone()
    for v, (s, t) in zip(voices, ranges):
        e[0, s:t] = v[0]
    pos = empty_cache()
    h = lm_step(W, e, pos)
    tb = ka.tables(1000, "cosine", STEPS)
    rows = head_rows(W, cfg)
    sc, bi = float(W["model.speech_scaling_factor"]), float(W["model.speech_bias_factor"])
    neg, prev = None, None
    stretch_latents, stretch_audio = [], []
    chunks, decisions, lasts, latents = [], [], [], []
    for step in range(budget):
        last = h[:, -1]
        lasts.append(last[0])
        scores = (last @ rows.T)[0]
        tok = forced[step] if forced else CONTROL[int(torch.argmax(scores))]
        decisions.append(tok)
        if tok == EOT:
            break
        if tok == DIFF:
            negc = last
            if guidance != 1:
                if neg is None:
                    neg = empty_cache()
                inp = prev if prev is not None else emb[START][None, None]
                negc = lm_step(W, inp, neg)[:, -1]
            z = latent(W, tb, last, negc, guidance, noise.take(1, VAE))
            latents.append(z[0])
            stretch_latents.append(z[0])
            lat = torch.stack(stretch_latents)[None] / sc - bi
            wave = ka.decode(W, cfg, lat)  # [1, n·hop, 1]: the stream's samples so far
            audio = wave[:, -4:]
            chunks.append(audio.reshape(-1))
            stretch_audio.append(audio)
            sem = encode(W, "model.semantic_tokenizer.encoder.", cfg["semantic_tokenizer_config"],
                         torch.cat(stretch_audio, 1))[:, -1:]
            nxt = connect(W, "model.acoustic_connector.", z[None]) + connect(W, "model.semantic_connector.", sem)
        else:
            nxt = emb[tok][None, None]
            if tok == END:
                stretch_latents, stretch_audio = [], []
            elif tok == START and neg is not None:
                neg = [[k[:, :, :1], v[:, :, :1]] for k, v in neg]
        h = lm_step(W, nxt, pos)
        prev = nxt
    wave = torch.cat(chunks).numpy() if chunks else np.zeros(0)
    return wave.astype(F32), decisions, lasts, (torch.stack(latents).numpy() if latents else np.zeros((0, VAE)))


# ---- folders ---------------------------------------------------------------------------------

SHARD1, SHARD2 = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"


def write_folder(name, cfg, shards=None, link_from=None, tokenizer="subfolder"):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    for file, tensors in (shards or {}).items():
        sio.save_safetensors(os.path.join(folder, file), tensors)
    for file in ([] if link_from is None else link_from[1]):
        os.symlink(os.path.join("..", link_from[0], file), os.path.join(folder, file))
    if tokenizer == "subfolder":
        ka.write_tokenizer(os.path.join(folder, "tokenizer"))
    elif tokenizer == "folder":
        ka.write_tokenizer(folder)
    return folder


def variant(cfg, **sections):
    out = copy.deepcopy(cfg)
    for k, v in sections.items():
        if isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k].update(v)
        else:
            out[k] = v
    return out


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    expected = {}
    ref = bpe.Reference(ka.tokenizer_files()[0])

    W = {}
    emb = np.zeros((V, H), F32)
    emb[:400] = r(400, H, scale=0.5)
    emb[CONTROL] = r(4, H, scale=0.5)
    W["model.language_model.embed_tokens.weight"] = emb
    for i in range(LAYERS):
        p = "model.language_model.layers.%d." % i
        for n, o in (("q", H), ("k", 16), ("v", 16)):
            W[p + "self_attn.%s_proj.weight" % n] = r(o, H, scale=0.2)
            W[p + "self_attn.%s_proj.bias" % n] = r(o, scale=0.05)
        W[p + "self_attn.o_proj.weight"] = r(H, H, scale=0.2)
        W[p + "mlp.gate_proj.weight"] = r(64, H, scale=0.2)
        W[p + "mlp.up_proj.weight"] = r(64, H, scale=0.2)
        W[p + "mlp.down_proj.weight"] = r(H, 64, scale=0.2)
        W[p + "input_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        W[p + "post_attention_layernorm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
        W[p + "self_attn.rotary_emb.inv_freq"] = r(4)
    W["model.language_model.norm.weight"] = (1 + r(H, scale=0.1)).astype(F32)
    ka.make_acoustic(CONFIG, W)
    for k in [k for k in W if "encoder" in k or "semantic" in k]:
        del W[k]
    make_encoder(W, "model.acoustic_tokenizer.encoder.", CONFIG["acoustic_tokenizer_config"])
    make_encoder(W, "model.semantic_tokenizer.encoder.", CONFIG["semantic_tokenizer_config"])
    ka.make_head(W)
    make_connector(W, "model.semantic_connector.", SEM)
    W["model.speech_scaling_factor"] = np.array(0.5, F32)
    W["model.speech_bias_factor"] = np.array(0.2, F32)

    # References: a stereo one of 37 samples (10 frames) and a mono one of 20 (5 frames).
    refs = [r(37, 2, scale=0.3), r(20, scale=0.05)]
    expected["ref0"], expected["ref1"] = refs
    noise_values = r(4096, scale=1.0)
    expected["noise"] = noise_values

    # Reference embeddings under given noise, per distribution.
    rn, rs = r(1, 10, VAE, scale=1.0), r(1, scale=1.0)
    expected["voice.noise"], expected["voice.scale"] = rn, rs
    for dist in ("gaussian", "fix", "none"):
        src = Noise(np.concatenate([rs.reshape(-1), rn.reshape(-1)]) if dist == "gaussian" else rn.reshape(-1))
        expected["voice." + dist] = reference_voice(W, CONFIG, refs[0], src, dist).numpy().astype(F32)

    turns = [(0, " Hello there."), (1, " Hi!")]
    ids, ranges = prompt(ref, turns, [10, 5])
    expected["prompt.ids"] = np.array(ids, np.int32)
    expected["prompt.ranges"] = np.array(ranges, np.int32)
    expected["prompt.novoice"] = np.array(prompt(ref, turns, None)[0], np.int32)

    # The untied voice follows a chosen path: three frames, speech end, speech start, two
    # frames, the end; its head rows are solved from that path's hidden states.
    untied = variant(CONFIG, decoder_config={"tie_word_embeddings": False})
    W["lm_head.weight"] = np.zeros((V, H), F32)
    W["lm_head.weight"][:400] = r(400, H, scale=0.1)
    want = [DIFF, DIFF, DIFF, END, START, DIFF, DIFF, EOT]
    target = np.array([[3.0 if t == w else -1.0 for t in CONTROL] for w in want])

    def voices_of(W_, noise):
        return [reference_voice(W_, CONFIG, x, noise, "gaussian") for x in refs]

    noise = Noise(noise_values)
    vs = voices_of(W, noise)
    _, _, lasts, _ = generate(W, untied, ids, ranges, vs, 1.5, len(want), noise, forced=want)
    Hm = torch.stack(lasts).numpy()
    rows = (np.linalg.pinv(Hm) @ target).T.astype(F32)
    W["lm_head.weight"][CONTROL] = rows
    for name, g in (("g15", 1.5), ("g1", 1.0)):
        noise = Noise(noise_values)
        vs = voices_of(W, noise)
        wave, decisions, _, lat = generate(W, untied, ids, ranges, vs, g, 12, noise)
        if g == 1.5:
            assert decisions == want, decisions
        expected[name + ".decisions"] = np.array(decisions, np.int32)
        expected[name + ".wave"] = wave
        expected[name + ".latents"] = lat.astype(F32)
        print(name, decisions, wave.shape)
    # Without references: no voice section, no reference noise.
    noise = Noise(noise_values)
    nids, _ = prompt(ref, turns, None)
    wave, decisions, _, _ = generate(W, untied, nids, [], [], 1.5, 4, noise)
    expected["novoice.decisions"], expected["novoice.wave"] = np.array(decisions, np.int32), wave

    # An encoder with the published ratios (3,200 samples a frame) at small widths: 3,200
    # samples give one frame, 3,201 two.
    wide = {"vae_dim": 4, "encoder_n_filters": 3, "encoder_ratios": [8, 5, 5, 4, 2, 2],
            "encoder_depths": "1-1-1-1-1-1-1"}
    We = {}
    make_encoder(We, "encoder.", wide)
    sio.save_safetensors(os.path.join(OUT, "encoder-default.safetensors"), We)
    wave = r(3201, scale=0.3)
    expected["encoder.wave"] = wave
    expected["encoder.3200"] = encode(We, "encoder.", wide, T(wave[:3200])[None, :, None]).numpy().astype(F32)
    expected["encoder.3201"] = encode(We, "encoder.", wide, T(wave)[None, :, None]).numpy().astype(F32)

    # Folders. The tied voice: the head equal to the embeddings; the untied one: its own head.
    lmw = {k: v for k, v in W.items() if k.startswith("model.language_model.")}
    rest = {k: v for k, v in W.items() if k not in lmw and k != "lm_head.weight"}
    tied_head = dict(lmw)
    tied_head["lm_head.weight"] = W["model.language_model.embed_tokens.weight"]
    write_folder("tied", CONFIG, {SHARD1: tied_head, SHARD2: rest})
    write_folder("untied", untied, {SHARD1: dict(lmw, **{"lm_head.weight": W["lm_head.weight"]})},
                 link_from=("tied", [SHARD2]))
    differs = dict(tied_head)
    differs["lm_head.weight"] = W["model.language_model.embed_tokens.weight"].copy()
    differs["lm_head.weight"][3, 5] += 1.0
    write_folder("tied-differs", CONFIG, {SHARD1: differs}, link_from=("tied", [SHARD2]))
    write_folder("tied-nohead", CONFIG, {SHARD1: lmw}, link_from=("tied", [SHARD2]))
    write_folder("duplicate", untied, {SHARD1: dict(lmw, **{"lm_head.weight": W["lm_head.weight"]}),
                                       SHARD2: dict(rest, **{"lm_head.weight": W["lm_head.weight"]})})
    for dist in ("fix", "none"):
        write_folder(dist, variant(CONFIG, acoustic_tokenizer_config={"std_dist_type": dist}),
                     link_from=("tied", [SHARD1, SHARD2]))
    both = write_folder("both", CONFIG, link_from=("tied", [SHARD1, SHARD2]), tokenizer="folder")
    ka.write_tokenizer(os.path.join(both, "tokenizer"))
    hub = write_folder("hubtokenizer", CONFIG, link_from=("tied", [SHARD1, SHARD2]), tokenizer=None)
    with open(os.path.join(hub, "preprocessor_config.json"), "w") as f:
        json.dump({"language_model_pretrained_name": "acme/qwen-tokenizer"}, f)
    ka.write_tokenizer(os.path.join(OUT, "hub"))
    write_folder("bitsandbytes", variant(CONFIG, quantization_config={"quant_method": "bitsandbytes"}),
                 tokenizer=None)
    with open(os.path.join(OUT, "bitsandbytes", "model.safetensors"), "wb") as f:
        f.write(b"not a safetensors file")

    sio.save_safetensors(os.path.join(OUT, "expected.safetensors"), expected)


if __name__ == "__main__":
    main()
