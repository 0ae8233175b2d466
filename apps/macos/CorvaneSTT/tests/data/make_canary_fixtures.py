#!/usr/bin/python3
"""Writes small random-weight Canary folders and their expected outputs.

Run with Debian's python3 (torch 1.13, numpy) and sentencepiece tools:
    /usr/bin/python3 make_canary_fixtures.py
The front end and the FastConformer come from make_parakeet_fixtures.py; the transformer decoder,
the prompt, greedy decoding and the long-audio chunker are plain torch/numpy written from the
model's equations. Texts come from Debian's spm_decode. Folders:
  nemo        NeMo training layout, PyTorch convolution layouts, with statistics and position tables
  nemo_proj   the same with an encoder 48 wide and "encoder_decoder_proj"
  flat        flattened layout, MLX layouts
  own         the model's own layout
  nemo_q4     nemo with the decoder's Linear layers affine 4-bit (group 32)
"""

import base64
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_parakeet_fixtures as pk  # noqa: E402

OUT = os.path.join(HERE, "canary")
SR = pk.SR
CORPUS = os.path.join(HERE, "..", "..", "..", "CorvaneCore", "tests", "data", "sentencepiece", "corpus.txt")
LANGS = ["en", "de"]
FIXED = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|endoftext|>", "<|pnc|>",
         "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
SPECIALS = FIXED + ["<|" + c + "|>" for c in LANGS]
DEC_D, DEC_HEADS, DEC_INNER, DEC_LAYERS = 64, 4, 128, 2
MAX_TOKENS = 10
MARGIN = 1e-3
LOWEST = -float(np.finfo(np.float32).max)


class Tie(Exception):
    pass


# ---------------------------------------------------------------- tokenizer

def train_tokenizer(folder):
    prefix = os.path.join(folder, "tokenizer")
    subprocess.run(["/usr/bin/spm_train", f"--input={CORPUS}", f"--model_prefix={prefix}", "--model_type=unigram",
                    "--vocab_size=96", "--hard_vocab_limit=false", "--character_coverage=0.98", "--num_threads=1",
                    "--random_seed=7", "--minloglevel=2", "--normalization_rule_name=identity",
                    "--user_defined_symbols=" + ",".join(SPECIALS)], check=True)
    os.remove(prefix + ".vocab")
    vocab = subprocess.run(["/usr/bin/spm_export_vocab", f"--model={prefix}.model"], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    return [line.split("\t")[0] for line in vocab]


def spm_text(model, ids):
    if not ids:
        return ""
    out = subprocess.run(["/usr/bin/spm_decode", f"--model={model}", "--input_format=id"],
                         input=" ".join(map(str, ids)) + "\n", check=True, capture_output=True, text=True).stdout
    return out.rstrip("\n").strip(" ")


# ---------------------------------------------------------------- decoder (torch)

def position_table(d, rows=1024):
    table = torch.zeros(rows, d)
    p = torch.arange(rows, dtype=torch.float32).view(-1, 1)
    for j in range(0, d, 2):
        f = torch.exp(torch.tensor(j * -9.2103405 / d, dtype=torch.float32))
        table[:, j] = torch.sin(p[:, 0] * f)
        if j + 1 < d:
            table[:, j + 1] = torch.cos(p[:, 0] * f)
    return table / math.sqrt(d)


def attention(x, source, w, p, mask):
    B, n, d = x.shape
    m = source.shape[1]
    hd = d // DEC_HEADS
    q = pk.linear(x, w[p + "q_proj.weight"], w[p + "q_proj.bias"]).view(B, n, DEC_HEADS, hd).transpose(1, 2)
    k = pk.linear(source, w[p + "k_proj.weight"], w[p + "k_proj.bias"]).view(B, m, DEC_HEADS, hd).transpose(1, 2)
    v = pk.linear(source, w[p + "v_proj.weight"], w[p + "v_proj.bias"]).view(B, m, DEC_HEADS, hd).transpose(1, 2)
    scores = q @ k.transpose(-1, -2) * hd ** -0.5
    if mask is not None:
        scores = scores + mask
    out = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(B, n, d)
    return pk.linear(out, w[p + "out_proj.weight"], w[p + "out_proj.bias"])


def decoder_logits(ids, enc, enc_mask, w):
    """ids [n] -> logits [n, V] over the encoder output enc [1, s, D] with its 0/1 mask [1, s]."""
    n = len(ids)
    x = w["decoder.embedding.weight"][torch.tensor(ids)].unsqueeze(0)
    x = x + position_table(DEC_D)[:n].unsqueeze(0)
    x = pk.layer_norm(x, w["decoder.embedding_layer_norm.weight"], w["decoder.embedding_layer_norm.bias"])
    causal = None
    if n >= 2:
        causal = torch.triu(torch.full((n, n), LOWEST), diagonal=1)
    cross = torch.where(enc_mask.view(1, 1, 1, -1) == 0, -1e9, 0.0)
    for b in range(DEC_LAYERS):
        p = f"decoder.blocks.{b}."

        def norm(name, y):
            return pk.layer_norm(y, w[p + name + ".weight"], w[p + name + ".bias"])

        y = norm("self_attn_norm", x)
        x = x + attention(y, y, w, p + "self_attn.", causal)
        y = norm("cross_attn_norm", x)
        x = x + attention(y, enc, w, p + "cross_attn.", cross)
        y = norm("ff_norm", x)
        h = torch.relu(pk.linear(y, w[p + "ff1.weight"], w[p + "ff1.bias"]))
        x = x + pk.linear(h, w[p + "ff2.weight"], w[p + "ff2.bias"])
    x = pk.layer_norm(x, w["decoder.final_norm.weight"], w["decoder.final_norm.bias"])
    return pk.linear(x, w["decoder.output_proj.weight"], w["decoder.output_proj.bias"])[0]


def check_margin(row):
    top = torch.topk(row, 2).values
    if float(top[0] - top[1]) <= MARGIN:
        raise Tie()


def greedy(prompt, eos, enc, enc_mask, w, max_tokens):
    seq, out = list(prompt), []
    for _ in range(max_tokens):
        row = decoder_logits(seq, enc, enc_mask, w)[-1]
        check_margin(row)
        k = int(torch.argmax(row))
        if k == eos:
            break
        seq.append(k)
        out.append(k)
    return out


# ---------------------------------------------------------------- weights (model's own names, MLX layouts)

def decoder_weights(g, vocab, eos, specials, d=DEC_D):
    draw = pk.draw
    w = {"decoder.embedding.weight": draw((vocab, d), g, 1.0)}
    for name in ["embedding_layer_norm", "final_norm"]:
        w[f"decoder.{name}.weight"] = 1 + draw((d,), g, 0.2)
        w[f"decoder.{name}.bias"] = draw((d,), g, 0.1)
    for b in range(DEC_LAYERS):
        p = f"decoder.blocks.{b}."
        for norm in ["self_attn_norm", "cross_attn_norm", "ff_norm"]:
            w[p + norm + ".weight"] = 1 + draw((d,), g, 0.2)
            w[p + norm + ".bias"] = draw((d,), g, 0.1)
        for att in ["self_attn", "cross_attn"]:
            for proj in ["q_proj", "k_proj", "v_proj", "out_proj"]:
                w[p + f"{att}.{proj}.weight"] = draw((d, d), g, 2.0 / math.sqrt(d))
                w[p + f"{att}.{proj}.bias"] = draw((d,), g, 0.1)
        w[p + "ff1.weight"] = draw((DEC_INNER, d), g)
        w[p + "ff1.bias"] = draw((DEC_INNER,), g, 0.1)
        w[p + "ff2.weight"] = draw((d, DEC_INNER), g)
        w[p + "ff2.bias"] = draw((d,), g, 0.1)
    w["decoder.output_proj.weight"] = draw((vocab, d), g, 3.0 / math.sqrt(d))
    bias = draw((vocab,), g, 0.2)
    # Unknown and control pieces never win, other special tokens rarely; the end token sometimes.
    bias[0:3] -= 20.0
    for k in specials:
        bias[k] -= 4.0
    bias[eos] += 2.6
    w["decoder.output_proj.bias"] = bias
    return w


def own_encoder(w):
    """Parakeet reference names -> the model's own names (MLX layouts)."""
    out = {}
    for name, t in w.items():
        key = "encoder.conformer." + name[len("encoder."):]
        parts = key.split(".")
        if parts[2] == "pre_encode" and parts[3] == "conv":
            i = int(parts[4])
            rest = ".".join(parts[5:])
            if i == 0:
                key = "encoder.conformer.pre_encode.conv0." + rest
            elif (i - 2) % 3 == 0:
                key = f"encoder.conformer.pre_encode.depthwise_layers.{(i - 2) // 3}." + rest
            else:
                key = f"encoder.conformer.pre_encode.pointwise_layers.{(i - 2) // 3}." + rest
        key = key.replace(".pos_bias_u", ".posBiasU").replace(".pos_bias_v", ".posBiasV")
        out[key] = t
    return out


def torch_layout(t):
    if t.dim() == 3:
        return t.permute(0, 2, 1).contiguous()
    if t.dim() == 4:
        return t.permute(0, 3, 1, 2).contiguous()
    return t


def nemo_layout(enc, dec, proj=None):
    w = {}
    for name, t in enc.items():
        conv = "conv" in name and name.endswith(".weight")
        w[name] = torch_layout(t) if conv else t
        if name.endswith("batch_norm.running_var"):
            w[name[:-len("running_var")] + "num_batches_tracked"] = torch.tensor(7, dtype=torch.int64)
    subs = {"self_attn": "first_sub_layer", "cross_attn": "second_sub_layer"}
    nets = {"q_proj": "query_net", "k_proj": "key_net", "v_proj": "value_net", "out_proj": "out_projection"}
    norms = {"self_attn_norm": "layer_norm_1", "cross_attn_norm": "layer_norm_2", "ff_norm": "layer_norm_3"}
    for name, t in dec.items():
        parts = name.split(".")
        if name.startswith("decoder.blocks."):
            b, rest = parts[2], parts[3:]
            base = f"transf_decoder._decoder.layers.{b}."
            if rest[0] in subs:
                key = base + subs[rest[0]] + "." + nets[rest[1]] + "." + rest[2]
            elif rest[0] in norms:
                key = base + norms[rest[0]] + "." + rest[1]
            else:
                key = base + "third_sub_layer." + {"ff1": "dense_in", "ff2": "dense_out"}[rest[0]] + "." + rest[1]
        elif name.startswith("decoder.embedding."):
            key = "transf_decoder._embedding.token_embedding." + parts[-1]
        elif name.startswith("decoder.embedding_layer_norm."):
            key = "transf_decoder._embedding.layer_norm." + parts[-1]
        elif name.startswith("decoder.final_norm."):
            key = "transf_decoder._decoder.final_layer_norm." + parts[-1]
        else:
            key = "log_softmax.mlp.layer0." + parts[-1]
        w[key] = t
    w["transf_decoder._embedding.position_embedding.pos_enc"] = position_table(DEC_D)
    if proj is not None:
        w["encoder_decoder_proj.weight"], w["encoder_decoder_proj.bias"] = proj
    return w


def flat_layout(enc, dec):
    w = dict(enc)  # "encoder." names, MLX layouts
    subs = {"self_attn": "first_sub_layer", "cross_attn": "second_sub_layer"}
    lin = {"q_proj": "linear_q", "k_proj": "linear_k", "v_proj": "linear_v", "out_proj": "linear_out"}
    norms = {"self_attn_norm": "layer_norm_1", "cross_attn_norm": "layer_norm_2", "ff_norm": "layer_norm_3"}
    for name, t in dec.items():
        parts = name.split(".")
        if name.startswith("decoder.blocks."):
            b, rest = parts[2], parts[3:]
            base = f"transf_decoder.layers.{b}."
            if rest[0] in subs:
                key = base + subs[rest[0]] + "." + lin[rest[1]] + "." + rest[2]
            elif rest[0] in norms:
                key = base + norms[rest[0]] + "." + rest[1]
            else:
                key = base + "third_sub_layer." + {"ff1": "linear1", "ff2": "linear2"}[rest[0]] + "." + rest[1]
        elif name.startswith("decoder.embedding."):
            key = "transf_decoder.token_embedding." + parts[-1]
        elif name.startswith("decoder.embedding_layer_norm."):
            key = "transf_decoder.embedding_layer_norm." + parts[-1]
        elif name.startswith("decoder.final_norm."):
            key = "transf_decoder.final_layer_norm." + parts[-1]
        else:
            key = "head.classifier." + parts[-1]
        w[key] = t
    return w


def quantized_nemo(w):
    stored, effective = {}, {}
    for name, t in w.items():
        linear = name.startswith(("transf_decoder._decoder.layers.", "log_softmax.mlp.layer0.")) and \
            name.endswith(".weight") and t.dim() == 2
        if linear:
            base = name[:-len(".weight")]
            packed, scales, biases, deq = pk.quantize_affine(t)
            stored[name], stored[base + ".scales"], stored[base + ".biases"] = packed, scales, biases
            effective[name] = deq
        else:
            stored[name] = t
            effective[name] = t
    return stored, effective


def nemo_to_own_decoder(effective):
    """The dequantized NeMo decoder weights under the model's names (inverse of nemo_layout)."""
    back = {}
    subs = {"first_sub_layer": "self_attn", "second_sub_layer": "cross_attn"}
    nets = {"query_net": "q_proj", "key_net": "k_proj", "value_net": "v_proj", "out_projection": "out_proj"}
    norms = {"layer_norm_1": "self_attn_norm", "layer_norm_2": "cross_attn_norm", "layer_norm_3": "ff_norm"}
    for name, t in effective.items():
        parts = name.split(".")
        if name.startswith("transf_decoder._decoder.layers."):
            b, rest = parts[3], parts[4:]
            if rest[0] in subs:
                key = f"decoder.blocks.{b}.{subs[rest[0]]}.{nets[rest[1]]}.{rest[2]}"
            elif rest[0] in norms:
                key = f"decoder.blocks.{b}.{norms[rest[0]]}.{rest[1]}"
            else:
                key = f"decoder.blocks.{b}." + {"dense_in": "ff1", "dense_out": "ff2"}[rest[1]] + "." + rest[2]
        elif name.startswith("log_softmax.mlp.layer0."):
            key = "decoder.output_proj." + parts[-1]
        else:
            continue
        back[key] = t
    return back


# ---------------------------------------------------------------- chunker (numpy)

def split_chunks(audio, sr, chunk_s, min_s, search_s=5.0, window_ms=100.0):
    total = audio.size
    srf = np.float32(sr)
    if np.float32(total) / srf <= np.float32(chunk_s):
        return [(0, total)]
    chunk = int(np.float32(chunk_s) * srf)
    search = int(np.float32(search_s) * srf)
    window = int(np.float32(window_ms) * srf / np.float32(1000))
    out, start = [], 0
    x = audio.astype(np.float64)
    while True:
        end = start + chunk
        if end >= total:
            out.append((start, total))
            return out
        lo, hi = max(start, end - search), min(end + search, total)
        target = end
        if hi - lo > window:
            sq = x[lo:hi] ** 2
            energy = np.convolve(sq, np.ones(window), "valid")  # window sums, exact enough to rank
            target = lo + int(np.argmin(energy)) + window // 2
        cut = max(target, start + sr)
        out.append((start, min(cut, total)))
        if cut >= total:
            return out
        start = cut


def long_recording(long):
    """70 s: the 7 s recording ten times, silent from 27.0 to 27.5 s and 55.0 to 55.6 s."""
    x = np.tile(long, 10)
    x[432000:440000] = 0
    x[880000:889600] = 0
    return x


# ---------------------------------------------------------------- folders

def config_json(vocab, ids, d_model, base64_model=None, quant=None):
    pre = {"sample_rate": SR, "normalize": "per_feature", "features": pk.FEAT, "n_fft": 512, "window_size": 0.025,
           "window_stride": 0.01, "window": "hann", "dither": 0.0, "pad_to": 0, "pad_value": 0.0, "preemph": 0.97}
    enc = {"feat_in": pk.FEAT, "n_layers": pk.N_LAYERS, "d_model": d_model, "n_heads": pk.N_HEADS,
           "ff_expansion_factor": pk.FF, "subsampling_factor": 8, "self_attention_model": "rel_pos",
           "subsampling": "dw_striding", "conv_kernel_size": pk.KERNEL, "subsampling_conv_channels": pk.CHANNELS,
           "pos_emb_max_len": 16, "causal_downsampling": False, "use_bias": True, "xscaling": True,
           "subsampling_conv_chunking_factor": 1}
    dec = {"num_layers": DEC_LAYERS, "hidden_size": DEC_D, "num_attention_heads": DEC_HEADS, "inner_size": DEC_INNER,
           "ffn_dropout": 0.1, "attn_score_dropout": 0.1, "attn_layer_dropout": 0.1}
    c = {"model_type": "canary", "preprocessor": pre, "encoder": enc, "transf_decoder": {"decoder": dec},
         "vocab_size": vocab, "enc_output_dim": DEC_D, "startofcontext_id": ids[0], "startoftranscript_id": ids[1],
         "emo_undefined_id": ids[2], "endoftext_id": ids[3], "supported_languages": LANGS}
    if base64_model is not None:
        c["tokenizer"] = {"model_base64": base64_model}
    if quant is not None:
        c["quantization"] = quant
    return c


def write_folder(name, config, weights, tokenizer_model=None):
    folder = os.path.join(OUT, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    if tokenizer_model:
        shutil.copy(tokenizer_model, os.path.join(folder, "tokenizer.model"))
    packed = {k for k, v in weights.items() if v.dtype == torch.int64 and v.dim() == 2}
    pk.save_safetensors(os.path.join(folder, "model.safetensors"), weights, packed=packed)


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    pieces = train_tokenizer(OUT)
    model_path = os.path.join(OUT, "tokenizer.model")
    V = len(pieces)
    pid = {p: i for i, p in enumerate(pieces)}
    eos = pid["<|endoftext|>"]
    ids = [pid["<|startofcontext|>"], pid["<|startoftranscript|>"], pid["<|emo:undefined|>"], eos]
    prompt = ids[:3] + [pid["<|en|>"], pid["<|en|>"], pid["<|pnc|>"], pid["<|noitn|>"], pid["<|notimestamp|>"],
                        pid["<|nodiarize|>"]]
    others = [pid[s] for s in SPECIALS if s != "<|endoftext|>"]

    short = pk.write_wav(os.path.join(OUT, "short.wav"), pk.recording(1.5, 11))
    long = pk.write_wav(os.path.join(OUT, "long.wav"), pk.recording(7.0, 12))
    longest = long_recording(long)
    pre = config_json(V, ids, pk.D_MODEL)["preprocessor"]
    enc_cfg = config_json(V, ids, pk.D_MODEL)["encoder"]

    def run_encoder(samples, enc_w):
        feats = pk.log_mel(samples, pre)
        _, length, _, out = pk.encode(feats, enc_w, enc_cfg)
        return feats, int(length), out

    for seed in range(1, 400):
        g = torch.Generator().manual_seed(seed)
        try:
            enc_w = pk.encoder_weights(g, 3)
            dec_w = decoder_weights(g, V, eos, others)
            own = dict(own_encoder(enc_w), **dec_w)
            tensors, results = {}, {"prompt": prompt, "eos": eos, "vocab_size": V, "max_tokens": MAX_TOKENS}

            def transcribe(samples, enc_fn, dw, key):
                spans = split_chunks(samples, SR, 30.0, 1.0)
                chunk_ids, segs, starts = [], [], []
                for a, b in spans:
                    _, length, out = enc_fn(samples[a:b])
                    mask = torch.ones(1, out.shape[1])
                    emitted = greedy(prompt, eos, out, mask, dw, MAX_TOKENS)
                    chunk_ids.append(emitted)
                    starts.append(a / SR)
                    text = spm_text(model_path, emitted)
                    if text:
                        end = min(samples.size / SR, a / SR + (b - a) / SR) if len(spans) >= 2 else 0.0
                        segs.append({"text": text, "start": a / SR, "end": end})
                results[key + ".ids"] = chunk_ids
                results[key + ".starts"] = starts
                results[key + ".segments"] = segs
                results[key + ".text"] = " ".join(s["text"] for s in segs)

            enc_fn = lambda x: run_encoder(x, enc_w)  # noqa: E731
            for rec, samples in [("short", short), ("long", long)]:
                feats, length, out = enc_fn(samples)
                tensors[rec + ".features"] = torch.from_numpy(feats)
                tensors[rec + ".encoded"] = out[0]
                results[rec + ".length"] = length
            transcribe(short, enc_fn, dec_w, "short")
            transcribe(long, enc_fn, dec_w, "long")
            transcribe(longest, enc_fn, dec_w, "longest")
            # Logits of a given sequence over the short recording's encoder output.
            seq = prompt + [10, 20, 30, 40]
            out = tensors["short.encoded"].unsqueeze(0)
            tensors["short.logits"] = decoder_logits(seq, out, torch.ones(1, out.shape[1]), dec_w)
            results["short.logits_ids"] = seq
            # The same with the encoder mask hiding the last three frames.
            mask = torch.ones(1, out.shape[1])
            mask[0, -3:] = 0
            tensors["short.masked_logits"] = decoder_logits(seq, out, mask, dec_w)

            # An encoder 48 wide with NeMo's projection to the decoder's 64.
            pk.D_MODEL = 48
            try:
                enc48 = pk.encoder_weights(g, 3)
                enc_cfg48 = dict(enc_cfg, d_model=48)
                proj = (pk.draw((DEC_D, 48), g), pk.draw((DEC_D,), g, 0.1))

                def enc_fn48(x):
                    feats = pk.log_mel(x, pre)
                    _, length, _, o = pk.encode(feats, enc48, enc_cfg48)
                    return feats, int(length), pk.linear(o, proj[0], proj[1])

                tensors["proj.short.encoded"] = enc_fn48(short)[2][0]
                transcribe(short, enc_fn48, dec_w, "proj.short")
                transcribe(long, enc_fn48, dec_w, "proj.long")
            finally:
                pk.D_MODEL = 64

            # Quantized decoder layers: the reference runs on their dequantized weights.
            stored_q, effective_q = quantized_nemo(nemo_layout(enc_w, dec_w))
            dec_q = dict(dec_w, **nemo_to_own_decoder(effective_q))
            transcribe(short, enc_fn, dec_q, "q4.short")
            transcribe(long, enc_fn, dec_q, "q4.long")
        except Tie:
            continue
        print("seed", seed)
        break
    else:
        raise SystemExit("no seed without near ties")

    with open(model_path, "rb") as f:
        b64 = base64.b64encode(f.read()).decode()
    write_folder("nemo", config_json(V, ids, 64), nemo_layout(enc_w, dec_w), model_path)
    write_folder("nemo_proj", config_json(V, ids, 48), nemo_layout(enc48, dec_w, proj), model_path)
    write_folder("flat", config_json(V, ids, 64), flat_layout(enc_w, dec_w), model_path)
    # The model's own layout carries its tokenizer as base64 text only.
    write_folder("own", config_json(V, ids, 64, base64_model=b64), own)
    write_folder("nemo_q4", config_json(V, ids, 64, quant={"bits": 4, "group_size": 32}), stored_q, model_path)
    pk.save_safetensors(os.path.join(OUT, "expected.safetensors"), tensors)
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
