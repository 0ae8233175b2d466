# Reference voice-activity networks in plain torch (float64), written from the networks'
# equations, and random-weight checkpoints in the published layouts with the outputs expected
# of them.
#
#   vad_reference.py silero OUTDIR   two Silero folders and expected.safetensors
#   vad_reference.py fsmn OUTDIR     two FSMN folders and expected.safetensors
#   vad_reference.py smartturn OUTDIR  float32 and float16 Smart Turn folders and expected outputs
#   vad_reference.py sortformer OUTDIR training-layout float32 and converted bfloat16 folders
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
# Beside other test processes, more threads only slow the tiny networks down.
torch.set_num_threads(1)


def save_safetensors(path, tensors):
    code = {"bf16": "BF16", np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int64): "I64",
            np.dtype(np.int32): "I32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        kind = a.dtype
        if isinstance(tensors[name], Bfloat16):
            kind, a = "bf16", tensors[name].bits
        raw = a.tobytes()
        header[name] = {"dtype": code[kind], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


class Bfloat16:
    """Float values stored as bfloat16: float32 rounded to the nearest even upper half."""
    def __init__(self, values):
        bits = np.ascontiguousarray(values, np.float32).view(np.uint32).astype(np.uint64)
        rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
        self.bits = rounded.astype(np.uint16)
        self.dtype = np.dtype(np.float32)
        self.shape = self.bits.shape

    def __array__(self, dtype=None):
        return self.values()

    def values(self):
        return (self.bits.astype(np.uint32) << 16).view(np.float32)


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


# ---- Silero --------------------------------------------------------------------------------

SILERO_16K = dict(sample_rate=16000, filter_length=256, hop_length=128, pad=64, cutoff=129,
                  context_size=64, chunk_size=512)
SILERO_8K = dict(sample_rate=8000, filter_length=128, hop_length=64, pad=32, cutoff=65,
                 context_size=32, chunk_size=256)
HIDDEN = 128


def silero_branch_weights(rng, cfg):
    """Float32 weights of one branch in the array framework's layout: convolution kernels
    [out, kernel, in], LSTM Wx [4H, in], Wh [4H, H] and one bias (b_ih + b_hh)."""
    def normal(shape, fan_in, gain=1.0):
        return (rng.standard_normal(shape) * gain / math.sqrt(fan_in)).astype(np.float32)

    c, k = cfg["cutoff"], cfg["filter_length"]
    w = {"stft_conv.weight": normal((2 * c, k, 1), k, 4.0)}
    for name, cout, cin in (("conv1", 128, c), ("conv2", 64, 128), ("conv3", 64, 64),
                            ("conv4", 128, 64)):
        w[name + ".weight"] = normal((cout, 3, cin), 3 * cin, 1.5)
        w[name + ".bias"] = normal((cout,), 1, 0.1)
    w["lstm.Wx"] = normal((4 * HIDDEN, HIDDEN), HIDDEN)
    w["lstm.Wh"] = normal((4 * HIDDEN, HIDDEN), HIDDEN)
    w["lstm.bias"] = normal((4 * HIDDEN,), 1, 0.1)
    w["final_conv.weight"] = normal((1, 1, HIDDEN), HIDDEN, 3.0)
    w["final_conv.bias"] = np.zeros((1,), np.float32)
    return w


def torch_conv_weight(w):
    # [out, kernel, in] -> torch's [out, in, kernel]
    return torch.from_numpy(w.astype(np.float64)).permute(0, 2, 1).contiguous()


def silero_branch(w, cfg, x, state):
    """x [B, N] float64, state [2, B, H] or None -> (probability [B, 1], state [2, B, H])."""
    b, n = x.shape
    pad = cfg["pad"]
    if pad > 0:
        mirror = torch.arange(n - 2, n - 2 - pad, -1)
        x = torch.cat([x, x[:, mirror]], 1)
    t = lambda key: torch.from_numpy(w[key].astype(np.float64))
    s = F.conv1d(x[:, None, :], torch_conv_weight(w["stft_conv.weight"]),
                 stride=cfg["hop_length"])
    c = cfg["cutoff"]
    h = torch.sqrt(s[:, :c] ** 2 + s[:, c:] ** 2)
    for name, stride in (("conv1", 1), ("conv2", 2), ("conv3", 2), ("conv4", 1)):
        h = F.relu(F.conv1d(h, torch_conv_weight(w[name + ".weight"]), t(name + ".bias"),
                            stride=stride, padding=1))
    lstm = torch.nn.LSTM(HIDDEN, HIDDEN, batch_first=True).double()
    lstm.weight_ih_l0.copy_(t("lstm.Wx"))
    lstm.weight_hh_l0.copy_(t("lstm.Wh"))
    lstm.bias_ih_l0.copy_(t("lstm.bias"))
    lstm.bias_hh_l0.zero_()
    if state is None:
        state = torch.zeros(2, b, HIDDEN, dtype=torch.float64)
    hs, (hn, cn) = lstm(h.transpose(1, 2), (state[0:1].contiguous(), state[1:2].contiguous()))
    out = torch.sigmoid(F.conv1d(F.relu(hs).transpose(1, 2),
                                 torch_conv_weight(w["final_conv.weight"]), t("final_conv.bias")))
    return out[:, 0, :].mean(1, keepdim=True), torch.cat([hn, cn], 0)


def silero_chunks(w, cfg, signal):
    """Per-chunk probabilities [B, K] and states [K, 2, B, H] of a whole signal [B, N]."""
    c, d = cfg["context_size"], cfg["chunk_size"]
    b, n = signal.shape
    r = (d - n % d) % d
    x = torch.cat([torch.zeros(b, c, dtype=torch.float64), signal,
                   torch.zeros(b, r, dtype=torch.float64)], 1)
    probs, states, state = [], [], None
    for k in range((n + r) // d):
        p, state = silero_branch(w, cfg, x[:, k * d:k * d + c + d], state)
        probs.append(p)
        states.append(state)
    return torch.cat(probs, 1), torch.stack(states, 0)


def test_signal(rng, batch, n, rate):
    t = np.arange(n) / rate
    rows = []
    for i in range(batch):
        tone = 0.3 * np.sin(2 * np.pi * (220 + 150 * i) * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)
        rows.append(tone + 0.05 * rng.standard_normal(n))
    return np.stack(rows).astype(np.float32)


def silero(out):
    rng = np.random.default_rng(1600)
    branches = {"vad_16k.": SILERO_16K, "vad_8k.": SILERO_8K}
    weights, expected = {}, {}
    for prefix, cfg in branches.items():
        w = silero_branch_weights(rng, cfg)
        weights.update({prefix + k: v for k, v in w.items()})
        rate = cfg["sample_rate"]
        chunks = 17 if rate == 16000 else 10
        n = chunks * cfg["chunk_size"] - 100
        signal = test_signal(rng, 2, n, rate)
        probs, states = silero_chunks(w, cfg, torch.from_numpy(signal.astype(np.float64)))
        tag = str(rate // 1000) + "k"
        expected["signal" + tag] = signal
        expected["probs" + tag] = probs.numpy()
        expected["states" + tag] = states.numpy()
    weights["val_sample"] = np.zeros((4,), np.float32)

    plain = os.path.join(out, "silero_plain")
    os.makedirs(plain)
    with open(os.path.join(plain, "config.json"), "w") as f:
        f.write("{}")
    save_safetensors(os.path.join(plain, "model.safetensors"), weights)

    # Explicit configuration; the weights over two files, the second read overriding a stale
    # copy of one tensor in the first.
    split = os.path.join(out, "silero_split")
    os.makedirs(split)
    write_json(os.path.join(split, "config.json"), {
        "model_type": "silero_vad", "architecture": "silero_vad", "dtype": "float32",
        "threshold": 0.4, "min_speech_duration_ms": 200, "min_silence_duration_ms": 50,
        "speech_pad_ms": 20, "branch_16k": SILERO_16K, "branch_8k": SILERO_8K})
    first = {k: v for k, v in weights.items() if not k.startswith("vad_8k.")}
    first["vad_8k.final_conv.bias"] = np.full((1,), 5.0, np.float32)
    second = {k: v for k, v in weights.items() if k.startswith("vad_8k.")}
    save_safetensors(os.path.join(split, "a.safetensors"), first)
    save_safetensors(os.path.join(split, "b.safetensors"), second)

    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


# ---- FSMN ----------------------------------------------------------------------------------

def fsmn_encoder_config(lstride):
    return dict(input_dim=80, input_affine_dim=24, fsmn_layers=2, linear_dim=32, proj_dim=16,
                lorder=5, rorder=0, lstride=lstride, rstride=0, output_affine_dim=24,
                output_dim=8)


def fsmn_config(lstride, sil_ids):
    return {"model_type": "fsmn", "architecture": "fsmn_vad",
            "encoder": fsmn_encoder_config(lstride), "sample_rate": 16000, "n_mels": 16,
            "frame_length": 25, "frame_shift": 10, "lfr_m": 5, "lfr_n": 1,
            "max_end_silence_time": 800, "max_start_silence_time": 3000, "window_size_ms": 200,
            "sil_to_speech_time_thres": 150, "speech_to_sil_time_thres": 150,
            "speech_noise_thres": 0.6, "sil_pdf_ids": sil_ids, "frame_in_ms": 10}


def fsmn_weights(rng, c):
    """Float32 weights with bare keys: linear [out, in], memory kernels [C, lorder, 1]."""
    def normal(shape, fan_in):
        return (rng.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32)

    w = {}
    def linear(name, cin, cout, bias=True):
        w[name + ".weight"] = normal((cout, cin), cin)
        if bias:
            w[name + ".bias"] = normal((cout,), 4)
    linear("in_linear1", c["input_dim"], c["input_affine_dim"])
    linear("in_linear2", c["input_affine_dim"], c["linear_dim"])
    for i in range(c["fsmn_layers"]):
        linear("fsmn.%d.linear" % i, c["linear_dim"], c["proj_dim"], bias=False)
        w["fsmn.%d.fsmn_block.conv_left.weight" % i] = normal((c["proj_dim"], c["lorder"], 1), 2)
        linear("fsmn.%d.affine" % i, c["proj_dim"], c["linear_dim"])
    linear("out_linear1", c["linear_dim"], c["output_affine_dim"])
    linear("out_linear2", c["output_affine_dim"], c["output_dim"])
    return w


def fsmn_forward(w, c, x):
    """x [B, T, inputDim] float64 -> probabilities [B, T, outputDim]."""
    t = lambda key: torch.from_numpy(w[key].astype(np.float64))
    x = F.linear(F.linear(x, t("in_linear1.weight"), t("in_linear1.bias")),
                 t("in_linear2.weight"), t("in_linear2.bias")).relu()
    order, stride = c["lorder"], c["lstride"]
    for i in range(c["fsmn_layers"]):
        h = F.linear(x, t("fsmn.%d.linear.weight" % i))
        # Causal depthwise memory: frame t sums taps k over frame t - (order - 1 - k) * stride.
        kernel = t("fsmn.%d.fsmn_block.conv_left.weight" % i).permute(0, 2, 1)  # [C, 1, k]
        padded = F.pad(h.transpose(1, 2), ((order - 1) * stride, 0))
        h = h + F.conv1d(padded, kernel, dilation=stride, groups=h.shape[2]).transpose(1, 2)
        x = F.linear(h, t("fsmn.%d.affine.weight" % i), t("fsmn.%d.affine.bias" % i)).relu()
    x = F.linear(F.linear(x, t("out_linear1.weight"), t("out_linear1.bias")),
                 t("out_linear2.weight"), t("out_linear2.bias"))
    return torch.softmax(x, -1)


def kaldi_fbank(samples, rate, n_mels):
    """Log mel energies of 16-bit scaled samples: frames of 25 ms every 10 ms, mean removed,
    pre-emphasis 0.97, symmetric Hamming window, power spectrum of a 512-point FFT, mel
    filters between 20 Hz and Nyquist on the 1127 ln(1 + f / 700) scale."""
    length, hop = rate * 25 // 1000, rate * 10 // 1000
    frames = (len(samples) - length) // hop + 1
    x = np.stack([samples[f * hop:f * hop + length] for f in range(frames)]).astype(np.float64)
    x = x - x.mean(1, keepdims=True)
    x = np.concatenate([x[:, :1], x[:, 1:] - 0.97 * x[:, :-1]], 1)
    x = x * np.hamming(length)
    size = 1 << (length - 1).bit_length()
    power = np.abs(np.fft.rfft(x, size)) ** 2
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    low, high = mel(20.0), mel(rate * 0.5)
    delta = (high - low) / (n_mels + 1)
    bank = np.zeros((size // 2 + 1, n_mels))
    m = mel(rate / size * np.arange(size // 2))
    for j in range(n_mels):
        left, centre, right = low + j * delta, low + (j + 1) * delta, low + (j + 2) * delta
        bank[:size // 2, j] = np.maximum(0, np.minimum((m - left) / (centre - left),
                                                       (right - m) / (right - centre)))
    return np.log(np.maximum(power @ bank, 1e-8))


def stack_frames(features, m, n):
    rows = features.shape[0]
    e = (m - 1) // 2
    out = (rows + e + n - 1) // n
    index = np.clip(np.arange(out)[:, None] * n + np.arange(m)[None, :] - e, 0, rows - 1)
    return features[index].reshape(out, -1)


def kaldi_text(shift, scale, line_end):
    def vector(values):
        lines = [" ".join("%.9g" % v for v in values[i:i + 10]) for i in range(0, len(values), 10)]
        return "[ " + line_end.join(lines) + " ]"
    return line_end.join([
        "<Nnet>", "<Splice> 80 80", "[ 0 ]", "<AddShift> 80 80",
        "<LearnRateCoef> 0 " + vector(shift), "<Rescale> 80 80",
        "<LearnRateCoef> 0 " + vector(scale), "</Nnet>", ""])


def fsmn(out):
    rng = np.random.default_rng(1610)
    rate = 16000
    t = np.arange(int(1.2 * rate)) / rate
    audio = (0.3 * np.sin(2 * np.pi * 300 * t) * (t > 0.4) + 0.02 * rng.standard_normal(len(t)))
    audio = audio.astype(np.float32)
    fbank = kaldi_fbank(audio.astype(np.float64) * 32768.0, rate, 16)
    lfr = stack_frames(fbank, 5, 1)
    shift = (-lfr.mean(0) + 0.1 * rng.standard_normal(80)).astype(np.float32)
    scale = (1.0 / (lfr.std(0) + 0.5)).astype(np.float32)
    cmvn = (lfr + shift.astype(np.float64)) * scale.astype(np.float64)
    expected = {"audio": audio, "fbank": fbank, "lfr": lfr, "cmvn": cmvn}

    for name, lstride, sil_ids, prefix in (("fsmn_json", 2, [0], ""),
                                           ("fsmn_kaldi", 1, [0, 3], "encoder.")):
        folder = os.path.join(out, name)
        os.makedirs(folder)
        config = fsmn_config(lstride, sil_ids)
        write_json(os.path.join(folder, "config.json"), config)
        w = fsmn_weights(rng, config["encoder"])
        save_safetensors(os.path.join(folder, "model.safetensors"),
                         {prefix + k: v for k, v in w.items()})
        probs = fsmn_forward(w, config["encoder"], torch.from_numpy(cmvn[None]))
        expected["probs_" + name] = probs[0].numpy()
        if name == "fsmn_json":
            write_json(os.path.join(folder, "cmvn.json"),
                       {"shift": [float(v) for v in shift], "scale": [float(v) for v in scale]})
            # Never read: cmvn.json comes first.
            with open(os.path.join(folder, "am.mvn"), "w", newline="") as f:
                f.write(kaldi_text(np.zeros(80), np.ones(80), "\n"))
        else:
            with open(os.path.join(folder, "am.mvn"), "w", newline="") as f:
                f.write(kaldi_text(shift, scale, "\r\n"))
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


# ---- Smart Turn ----------------------------------------------------------------------------

def slaney_mel(f):
    f = np.asarray(f, np.float64)
    return np.where(f < 1000.0, 3.0 * f / 200.0,
                    15.0 + np.log(np.maximum(f, 1e-9) / 1000.0) * 27.0 / np.log(6.4))


def slaney_hz(m):
    m = np.asarray(m, np.float64)
    return np.where(m < 15.0, 200.0 * m / 3.0, 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0))


def whisper_features(window, rate, n_fft, hop, n_mels):
    """Log-mel [n_mels, frames - 1]: symmetric Hann, reflect-centred frames, power spectrum,
    slaney filters with area normalisation, log10 floored 8 below the maximum, (y + 4) / 4."""
    padded = np.pad(window, n_fft // 2, mode="reflect")
    frames = (len(padded) - n_fft) // hop + 1
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / (n_fft - 1))
    x = np.stack([padded[i * hop:i * hop + n_fft] for i in range(frames)]) * hann
    power = np.abs(np.fft.rfft(x, n_fft)) ** 2
    power = power[:-1]
    edges = slaney_hz(np.linspace(slaney_mel(0.0), slaney_mel(rate / 2.0), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * rate / n_fft
    bank = np.zeros((n_fft // 2 + 1, n_mels))
    for m in range(n_mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        bank[:, m] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)))
        bank[:, m] *= 2.0 / (hi - lo)
    y = np.log10(np.maximum(power @ bank, 1e-10))
    y = np.maximum(y, y.max() - 8.0)
    return ((y + 4.0) / 4.0).T


SMART_ENCODER = dict(model_type="smart_turn_encoder", num_mel_bins=16, max_source_positions=50,
                     d_model=32, encoder_attention_heads=4, encoder_layers=2, encoder_ffn_dim=64)
SMART_PROCESSOR = dict(sampling_rate=16000, max_audio_seconds=1, n_fft=400, hop_length=160,
                       n_mels=16, normalize_audio=True, threshold=0.5)


def smart_weights(rng, k_bias):
    """Torch-layout weights under the model's own names: Linear [out, in], Conv1d [out, in, k]."""
    c = SMART_ENCODER
    d, m, ffn = c["d_model"], c["num_mel_bins"], c["encoder_ffn_dim"]
    w = {}

    def normal(shape, fan_in, gain=1.0):
        return rng.standard_normal(shape) * gain / math.sqrt(fan_in)

    def linear(name, cin, cout, bias=True):
        w[name + ".weight"] = normal((cout, cin), cin)
        if bias:
            w[name + ".bias"] = normal((cout,), 1, 0.1)

    def norm(name, dim):
        w[name + ".weight"] = 1.0 + 0.1 * rng.standard_normal(dim)
        w[name + ".bias"] = 0.1 * rng.standard_normal(dim)

    w["encoder.conv1.weight"] = normal((d, m, 3), 3 * m)
    w["encoder.conv1.bias"] = normal((d,), 1, 0.1)
    w["encoder.conv2.weight"] = normal((d, d, 3), 3 * d)
    w["encoder.conv2.bias"] = normal((d,), 1, 0.1)
    w["encoder.embed_positions.weight"] = 0.3 * rng.standard_normal((c["max_source_positions"], d))
    for i in range(c["encoder_layers"]):
        p = "encoder.layers.%d." % i
        norm(p + "self_attn_layer_norm", d)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(p + "self_attn." + proj, d, d, bias=(proj != "k_proj" or k_bias))
        linear(p + "fc1", d, ffn)
        linear(p + "fc2", ffn, d)
        norm(p + "final_layer_norm", d)
    norm("encoder.layer_norm", d)
    linear("pool_attention_0", d, 256)
    linear("pool_attention_2", 256, 1)
    linear("classifier_0", d, 256)
    norm("classifier_1", 256)
    linear("classifier_4", 256, 64)
    linear("classifier_6", 64, 1)
    return w


def smart_logit(w, features, k_bias):
    """features [M, F] float64 -> the classifier's logit."""
    c = SMART_ENCODER
    heads, d = c["encoder_attention_heads"], c["d_model"]
    hd = d // heads
    t = lambda key: torch.from_numpy(np.asarray(w[key], np.float64))
    lin = lambda x, name, bias=True: F.linear(x, t(name + ".weight"), t(name + ".bias") if bias else None)
    ln = lambda x, name: F.layer_norm(x, (x.shape[-1],), t(name + ".weight"), t(name + ".bias"), 1e-5)
    x = torch.from_numpy(features)[None]
    x = F.gelu(F.conv1d(x, t("encoder.conv1.weight"), t("encoder.conv1.bias"), padding=1))
    x = F.gelu(F.conv1d(x, t("encoder.conv2.weight"), t("encoder.conv2.bias"), stride=2, padding=1))
    x = x.transpose(1, 2)
    x = x + t("encoder.embed_positions.weight")[:x.shape[1]]
    for i in range(c["encoder_layers"]):
        p = "encoder.layers.%d." % i
        h = ln(x, p + "self_attn_layer_norm")
        split = lambda a: a.reshape(1, -1, heads, hd).transpose(1, 2)
        q = split(lin(h, p + "self_attn.q_proj"))
        k = split(lin(h, p + "self_attn.k_proj", k_bias))
        v = split(lin(h, p + "self_attn.v_proj"))
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), -1) @ v
        x = x + lin(a.transpose(1, 2).reshape(1, -1, d), p + "self_attn.out_proj")
        x = x + lin(F.gelu(lin(ln(x, p + "final_layer_norm"), p + "fc1")), p + "fc2")
    h = ln(x, "encoder.layer_norm")
    scores = lin(torch.tanh(lin(h, "pool_attention_0")), "pool_attention_2")
    pooled = (h * torch.softmax(scores, 1)).sum(1)
    z = lin(F.gelu(lin(F.gelu(ln(lin(pooled, "classifier_0"), "classifier_1")), "classifier_4")),
            "classifier_6")
    return float(z[0, 0])


def source_layout(w):
    """The training checkpoint's names and layouts: kernels [out, in, k], a wrapper prefix on
    the encoder and classifier, sequential indices, one fc1 stored [in, out], the first pooling
    weight stored [in, out]."""
    out = {}
    for key, value in w.items():
        name = key
        for i in ("0", "2"):
            name = name.replace("pool_attention_%s." % i, "pool_attention.%s." % i)
        for i in ("0", "1", "4", "6"):
            name = name.replace("classifier_%s." % i, "classifier.%s." % i)
        if name == "encoder.layers.1.fc1.weight" or name == "pool_attention.0.weight":
            value = value.T
        if name.startswith("encoder.") or name.startswith("classifier."):
            name = "inner." + name
        out[name] = value
    out["val_threshold"] = np.array([0.5])
    return out


def smartturn(out):
    rng = np.random.default_rng(1620)
    rate = 16000
    t = np.arange(int(0.7 * rate)) / rate
    audio = (0.2 * np.sin(2 * np.pi * 440 * t) * np.exp(-2 * t) + 0.01 * rng.standard_normal(len(t)))
    audio = audio.astype(np.float32)
    window = np.concatenate([np.zeros(rate - len(audio)), audio.astype(np.float64)])
    window = (window - window.mean()) / max(window.std(), 1e-7)
    features = whisper_features(window, rate, 400, 160, 16)
    expected = {"audio": audio, "features": features}
    for name, dtype, k_bias in (("smartturn_f32", "float32", False), ("smartturn_f16", "float16", True)):
        store = np.float16 if dtype == "float16" else np.float32
        while True:
            w = {k: v.astype(store).astype(np.float64) for k, v in smart_weights(rng, k_bias).items()}
            inputs = features.astype(store).astype(np.float64)
            logit = smart_logit(w, inputs, k_bias)
            if abs(logit) > 0.2:
                break
        folder = os.path.join(out, name)
        os.makedirs(folder)
        write_json(os.path.join(folder, "config.json"), {
            "model_type": "smart_turn", "architecture": "smart_turn", "dtype": dtype,
            "encoder_config": dict(SMART_ENCODER, k_proj_bias=k_bias),
            "processor_config": SMART_PROCESSOR, "sample_rate": 16000, "max_audio_seconds": 1,
            "threshold": 0.5})
        save_safetensors(os.path.join(folder, "model.safetensors"),
                         {k: np.asarray(v).astype(store) for k, v in source_layout(w).items()})
        expected["logit_" + name] = np.array([logit])
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


# ---- Sortformer ----------------------------------------------------------------------------

SORT_FC = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=4,
               intermediate_size=64, num_mel_bins=16, conv_kernel_size=5, subsampling_factor=8,
               subsampling_conv_channels=8, subsampling_conv_kernel_size=3,
               subsampling_conv_stride=2, max_position_embeddings=5000, attention_bias=True,
               scale_input=True)
SORT_TF = dict(d_model=24, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=48,
               layer_norm_eps=1e-5, max_source_positions=64, k_proj_bias=False)
SORT_MODULES = dict(num_speakers=4, fc_d_model=32, tf_d_model=24, subsampling_factor=8,
                    chunk_len=6, fifo_len=4, spkcache_len=16, spkcache_update_period=8,
                    chunk_left_context=1, chunk_right_context=1, spkcache_sil_frames_per_spk=2,
                    pred_score_threshold=1e-6, max_index=10000, scores_boost_latest=0.5,
                    sil_threshold=0.1, strong_boost_rate=0.3, weak_boost_rate=0.7,
                    min_pos_scores_rate=0.5, use_aosc=False)
SORT_PROC = dict(feature_size=16, sampling_rate=16000, hop_length=160, n_fft=512, win_length=400,
                 preemphasis=0.97)


def sortformer_weights(rng):
    """Training-layout weights: conv2d [out, in, kh, kw], conv1d [out, in, k], linear [out, in]."""
    fc, tf, md = SORT_FC, SORT_TF, SORT_MODULES
    d, c, inner, k = fc["hidden_size"], fc["subsampling_conv_channels"], fc["intermediate_size"], fc["conv_kernel_size"]
    w = {}

    def normal(shape, fan_in, gain=1.0):
        return rng.standard_normal(shape) * gain / math.sqrt(fan_in)

    def linear(name, cin, cout, bias=True):
        w[name + ".weight"] = normal((cout, cin), cin)
        if bias:
            w[name + ".bias"] = normal((cout,), 1, 0.1)

    def norm(name, dim):
        w[name + ".weight"] = 1.0 + 0.1 * rng.standard_normal(dim)
        w[name + ".bias"] = 0.1 * rng.standard_normal(dim)

    sub = "fc_encoder.subsampling."
    for i, (cin, groups, size) in {0: (1, 1, 3), 2: (c, c, 3), 3: (c, 1, 1), 5: (c, c, 3), 6: (c, 1, 1)}.items():
        w[sub + "layers.%d.weight" % i] = normal((c, cin // groups, size, size), cin // groups * size * size, 1.5)
        w[sub + "layers.%d.bias" % i] = normal((c,), 1, 0.1)
    linear(sub + "linear", c * math.ceil(fc["num_mel_bins"] / 8), d)
    for n in range(fc["num_hidden_layers"]):
        p = "fc_encoder.layers.%d." % n
        for part in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            norm(p + part, d)
        for ff in ("feed_forward1", "feed_forward2"):
            linear(p + ff + ".linear1", d, inner)
            linear(p + ff + ".linear2", inner, d)
        for proj in ("q_proj", "k_proj", "v_proj", "o_proj"):
            linear(p + "self_attn." + proj, d, d)
        linear(p + "self_attn.relative_k_proj", d, d, bias=False)
        heads = fc["num_attention_heads"]
        w[p + "self_attn.bias_u"] = 0.3 * rng.standard_normal((heads, d // heads))
        w[p + "self_attn.bias_v"] = 0.3 * rng.standard_normal((heads, d // heads))
        w[p + "conv.pointwise_conv1.weight"] = normal((2 * d, d, 1), d)
        w[p + "conv.pointwise_conv1.bias"] = normal((2 * d,), 1, 0.1)
        w[p + "conv.depthwise_conv.weight"] = normal((d, 1, k), k)
        w[p + "conv.depthwise_conv.bias"] = normal((d,), 1, 0.1)
        norm(p + "conv.norm", d)
        w[p + "conv.norm.running_mean"] = 0.5 * rng.standard_normal(d)
        w[p + "conv.norm.running_var"] = 0.5 + rng.random(d)
        w[p + "conv.norm.num_batches_tracked"] = np.array(1000, np.int64)
        w[p + "conv.pointwise_conv2.weight"] = normal((d, d, 1), d)
        w[p + "conv.pointwise_conv2.bias"] = normal((d,), 1, 0.1)
    e = tf["d_model"]
    w["tf_encoder.embed_positions.weight"] = 0.3 * rng.standard_normal((tf["max_source_positions"], e))
    for n in range(tf["encoder_layers"]):
        p = "tf_encoder.layers.%d." % n
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(p + "self_attn." + proj, e, e, bias=(proj != "k_proj"))
        norm(p + "self_attn_layer_norm", e)
        linear(p + "fc1", e, tf["encoder_ffn_dim"])
        linear(p + "fc2", tf["encoder_ffn_dim"], e)
        norm(p + "final_layer_norm", e)
    s = md["num_speakers"]
    linear("sortformer_modules.encoder_proj", d, e)
    linear("sortformer_modules.first_hidden_to_hidden", e, e)
    linear("sortformer_modules.single_hidden_to_spks", e, s, )
    w["sortformer_modules.single_hidden_to_spks.weight"] *= 3.0
    linear("sortformer_modules.hidden_to_spks", 2 * e, s)
    return w


def trim_silence(audio, rate, frame_ms=30, ratio=0.01, min_speech=0.5):
    length = int(np.float32(rate * frame_ms) / np.float32(1000))
    run = max(3, int(np.float32(min_speech) * np.float32(1000) / np.float32(frame_ms)))
    frames = len(audio) // length
    if frames < 2 * run:
        return audio, 0
    level = np.sqrt((audio[:frames * length].astype(np.float64).reshape(frames, length) ** 2).mean(1))
    loud = level > ratio * level.max()
    start = next((s for s in range(frames - run + 1) if loud[s:s + run].all()), 0)
    end = next((e + 1 for e in range(frames - 1, run - 2, -1) if loud[e - run + 1:e + 1].all()), frames)
    a, b = start * length, min(len(audio), end * length)
    return audio[a:b], a


def sortformer_features(audio, p, normalize=True, pad_to=16):
    rate, n_fft, hop, win, mels = (p["sampling_rate"], p["n_fft"], p["hop_length"], p["win_length"],
                                   p["feature_size"])
    x = np.concatenate([audio[:1], audio[1:] - p["preemphasis"] * audio[:-1]])
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / (win - 1))
    before = (n_fft - win) // 2
    window = np.concatenate([np.zeros(before), hann, np.zeros(n_fft - win - before)])
    padded = np.pad(x, n_fft // 2)
    frames = (len(padded) - n_fft) // hop + 1
    spec = np.fft.rfft(np.stack([padded[i * hop:i * hop + n_fft] for i in range(frames)]) * window, n_fft)
    edges = slaney_hz(np.linspace(slaney_mel(0.0), slaney_mel(rate / 2.0), mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * rate / n_fft
    bank = np.zeros((n_fft // 2 + 1, mels))
    for m in range(mels):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        bank[:, m] = np.maximum(0, np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid))) * 2 / (hi - lo)
    y = np.log(np.abs(spec) ** 2 @ bank + 2.0 ** -24).T
    if normalize:
        y = (y - y.mean(1, keepdims=True)) / (y.std(1, ddof=1, keepdims=True) + 1e-5)
    extra = (pad_to - y.shape[1] % pad_to) % pad_to if pad_to > 0 else 0
    return np.pad(y, ((0, 0), (0, extra)))[None]


def sortformer_subsample(w, features):
    """features [1, F, T] -> subsampled frames [1, T', D]: three stride-2 stages over time and
    frequency, then a linear map of channels times remaining frequencies."""
    fc = SORT_FC
    t = lambda key: torch.from_numpy(np.asarray(w[key], np.float64))
    sub = "fc_encoder.subsampling.layers.%d."
    c = fc["subsampling_conv_channels"]
    x = torch.as_tensor(features).transpose(1, 2)[:, None]  # [1, 1, T, F]: height time, width frequency
    conv = lambda x, i, stride, pad, groups: F.conv2d(x, t(sub % i + "weight"), t(sub % i + "bias"),
                                                      stride=stride, padding=pad, groups=groups)
    x = F.relu(conv(x, 0, 2, 1, 1))
    x = F.relu(conv(conv(x, 2, 2, 1, c), 3, 1, 0, 1))
    x = F.relu(conv(conv(x, 5, 2, 1, c), 6, 1, 0, 1))
    b, ch, frames, freq = x.shape
    return F.linear(x.permute(0, 2, 1, 3).reshape(b, frames, ch * freq),
                    t("fc_encoder.subsampling.linear.weight"), t("fc_encoder.subsampling.linear.bias"))


def sortformer_encode(w, x):
    """Subsampled frames [1, T', D], all valid -> (encoder [1, D, T'], probabilities [1, T', S])."""
    fc, tf = SORT_FC, SORT_TF
    t = lambda key: torch.from_numpy(np.asarray(w[key], np.float64))
    lin = lambda x, name, bias=True: F.linear(x, t(name + ".weight"), t(name + ".bias") if bias else None)
    ln = lambda x, name, eps=1e-5: F.layer_norm(x, (x.shape[-1],), t(name + ".weight"), t(name + ".bias"), eps)
    frames = x.shape[1]
    d, heads = fc["hidden_size"], fc["num_attention_heads"]
    dk = d // heads
    x = x * math.sqrt(d)
    # Sinusoid of every relative distance i - j, sine in even and cosine in odd columns.
    omega = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * (-math.log(10000.0) / d))
    dist = (torch.arange(frames)[:, None] - torch.arange(frames)[None, :]).double()
    angles = dist[..., None] * omega
    pe = torch.stack([torch.sin(angles), torch.cos(angles)], -1).reshape(frames, frames, d)
    for n in range(fc["num_hidden_layers"]):
        p = "fc_encoder.layers.%d." % n
        ff = lambda x, name: lin(F.silu(lin(x, p + name + ".linear1")), p + name + ".linear2")
        x = x + 0.5 * ff(ln(x, p + "norm_feed_forward1"), "feed_forward1")
        h = ln(x, p + "norm_self_att")
        split = lambda a: a.reshape(1, frames, heads, dk)
        q, k, v = (split(lin(h, p + "self_attn." + m)) for m in ("q_proj", "k_proj", "v_proj"))
        rel = lin(pe, p + "self_attn.relative_k_proj", False).reshape(frames, frames, heads, dk)
        qu = q + t(p + "self_attn.bias_u")
        qv = q + t(p + "self_attn.bias_v")
        content = torch.einsum("bihd,bjhd->bhij", qu, k)
        position = torch.einsum("bihd,ijhd->bhij", qv, rel)
        prob = torch.softmax((content + position) / math.sqrt(dk), -1)
        att = torch.einsum("bhij,bjhd->bihd", prob, v).reshape(1, frames, d)
        x = x + lin(att, p + "self_attn.o_proj")
        h = ln(x, p + "norm_conv").transpose(1, 2)
        h = F.glu(F.conv1d(h, t(p + "conv.pointwise_conv1.weight"), t(p + "conv.pointwise_conv1.bias")), 1)
        h = F.conv1d(h, t(p + "conv.depthwise_conv.weight"), t(p + "conv.depthwise_conv.bias"),
                     padding=(fc["conv_kernel_size"] - 1) // 2, groups=d)
        h = F.batch_norm(h, t(p + "conv.norm.running_mean"), t(p + "conv.norm.running_var"),
                         t(p + "conv.norm.weight"), t(p + "conv.norm.bias"), False, 0.0, 1e-5)
        h = F.conv1d(F.silu(h), t(p + "conv.pointwise_conv2.weight"), t(p + "conv.pointwise_conv2.bias"))
        x = x + h.transpose(1, 2)
        x = x + 0.5 * ff(ln(x, p + "norm_feed_forward2"), "feed_forward2")
        x = ln(x, p + "norm_out")
    enc = x.transpose(1, 2)
    e, th = tf["d_model"], tf["encoder_attention_heads"]
    hd = e // th
    y = lin(x, "sortformer_modules.encoder_proj")
    y = y + t("tf_encoder.embed_positions.weight")[:frames]
    for n in range(tf["encoder_layers"]):
        p = "tf_encoder.layers.%d." % n
        split = lambda a: a.reshape(1, frames, th, hd).transpose(1, 2)
        q = split(lin(y, p + "self_attn.q_proj"))
        k = split(lin(y, p + "self_attn.k_proj", False))
        v = split(lin(y, p + "self_attn.v_proj"))
        a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(hd), -1) @ v
        y = ln(y + lin(a.transpose(1, 2).reshape(1, frames, e), p + "self_attn.out_proj"), p + "self_attn_layer_norm")
        y = ln(y + lin(F.relu(lin(y, p + "fc1")), p + "fc2"), p + "final_layer_norm")
    h = F.relu(lin(F.relu(y), "sortformer_modules.first_hidden_to_hidden"))
    return enc, torch.sigmoid(lin(h, "sortformer_modules.single_hidden_to_spks"))


def sortformer_forward(w, features):
    """features [1, F, T] -> (pre-encoder [1, T', D], encoder [1, D, T'], probabilities [T', S])."""
    pre = sortformer_subsample(w, features)
    enc, probs = sortformer_encode(w, pre)
    return pre.numpy(), enc.numpy(), probs[0].numpy()


# Streaming: each chunk is encoded after the speaker cache and the FIFO of recent frames; after
# the step the FIFO's oldest frames move into the cache, which is reduced when it overflows.

LN2 = 0.6931472


class Margins:
    """The smallest distance of any compared decision from its boundary, so that the weights can
    be redrawn until float32 rounding cannot flip one."""
    def __init__(self):
        self.low = math.inf

    def add(self, values):
        values = torch.as_tensor(values, dtype=torch.float64).reshape(-1)
        values = values[torch.isfinite(values)]
        if values.numel():
            self.low = min(self.low, float(values.abs().min()))

    def gap(self, descending, k):
        """Distance between the k-th and (k+1)-th largest values, when both are finite."""
        if 0 < k < len(descending) and math.isfinite(descending[k - 1]) and math.isfinite(descending[k]):
            self.add([descending[k - 1] - descending[k]])


def stream_initial(d, s):
    return {"cache": torch.zeros(1, 0, d, dtype=torch.float64), "cache_p": torch.zeros(1, 0, s, dtype=torch.float64),
            "fifo": torch.zeros(1, 0, d, dtype=torch.float64), "fifo_p": torch.zeros(1, 0, s, dtype=torch.float64),
            "mean_sil": torch.zeros(1, d, dtype=torch.float64), "n_sil": 0.0}


def stream_step(w, m, chunk_features, st, right):
    """(probabilities [L, S] of the chunk's frames, the state with the chunk appended to the FIFO)."""
    aosc = m["use_aosc"]
    left = m["chunk_left_context"] if aosc else 0
    chunk = sortformer_subsample(w, chunk_features)
    nc, nf = st["cache"].shape[1], st["fifo"].shape[1]
    n = min(nf, left) if nf >= 1 else 0
    parts = [st["cache"], st["fifo"], st["fifo"][:, nf - n:], chunk]
    if right is not None and aosc and m["chunk_right_context"] > 0:
        parts.append(right)
    p = sortformer_encode(w, torch.cat(parts, 1))[1]
    start, length = nc + nf + n, chunk.shape[1]
    chunk_p = p[:, start:start + length]
    new = dict(st)
    if nc:
        new["cache_p"] = p[:, :nc]
    new["fifo"] = torch.cat([st["fifo"], chunk], 1)
    new["fifo_p"] = torch.cat([p[:, nc:nc + nf] if nf else st["fifo_p"], chunk_p], 1)
    return chunk_p[0], new


def cache_selection(e, p, silence, m, margins):
    """Arrival-order selection: per-speaker log-odds scores of the speech frames, the newest
    frames and each speaker's best frames boosted, silence slots, then the spkcache_len best
    (speaker, frame) pairs in flat order."""
    n, s = p.shape[1], p.shape[2]
    length, sil = m["spkcache_len"], m["spkcache_sil_frames_per_spk"]
    per = length // s - sil
    strong = int(np.floor(np.float32(m["strong_boost_rate"]) * np.float32(per)))
    weak = int(np.floor(np.float32(m["weak_boost_rate"]) * np.float32(per)))
    min_pos = int(np.floor(np.float32(m["min_pos_scores_rate"]) * np.float32(per)))
    thr = m["pred_score_threshold"]
    miss = torch.log(torch.clamp(1 - p, min=thr))
    scores = torch.log(torch.clamp(p, min=thr)) - miss + miss.sum(-1, keepdim=True) + LN2
    speech = p > 0.5
    margins.add(p - 0.5)
    scores = torch.where(speech, scores, torch.tensor(-math.inf, dtype=torch.float64))
    margins.add(scores)
    positive = scores > 0
    enough = positive.sum(1, keepdim=True) >= min_pos
    scores = torch.where(~positive & speech & enough, torch.tensor(-math.inf, dtype=torch.float64), scores)
    if m["scores_boost_latest"] > 0 and n > length:
        scores[:, length:] += m["scores_boost_latest"]
    for count, factor in ((strong, 2.0), (weak, 1.0)):
        if count < 1:
            continue
        for k in range(s):
            column = scores[0, :, k]
            ranked = torch.sort(column, descending=True).values.tolist()
            margins.gap(ranked, min(count, n))
            top = torch.topk(column, min(count, n)).indices
            boost = torch.zeros(n, dtype=torch.float64)
            boost[top] = factor * LN2
            scores[0, :, k] = torch.where(column > -math.inf, column + boost, column)
    scores = torch.cat([scores, torch.full((1, sil, s), math.inf, dtype=torch.float64)], 1)
    total = n + sil
    flat = scores.transpose(1, 2).reshape(1, -1)
    k = min(s * total, length)
    margins.gap(torch.sort(flat[0], descending=True).values.tolist(), k)
    values, index = torch.topk(flat, k)
    index = torch.sort(torch.where(values > -math.inf, index, torch.tensor(m["max_index"]))).values
    disabled = (index == m["max_index"]) | (index % total >= total - sil)
    frame = torch.where(disabled, torch.zeros_like(index), index % total)
    chosen_e = torch.where(disabled[..., None], silence[:, None, :], e[:, frame[0]])
    chosen_p = torch.where(disabled[..., None], torch.zeros(1, dtype=torch.float64), p[:, frame[0]])
    return chosen_e, chosen_p


def most_confident(e, p, count, margins):
    confidence = torch.log(torch.clamp(p[0], 1e-7, 1.0)).sum(-1)
    ranked = torch.sort(confidence, descending=True)
    margins.gap(ranked.values.tolist(), count)
    keep = torch.sort(ranked.indices[:count]).values
    return e[:, keep], p[:, keep]


def update_cache(st, cache_max, fifo_max, m, margins):
    nf = st["fifo"].shape[1]
    if nf <= fifo_max:
        return st
    pop = nf - fifo_max
    if m["use_aosc"]:
        pop = min(pop, m["spkcache_update_period"])
    popped, popped_p = st["fifo"][:, :pop], st["fifo_p"][:, :pop]
    new = dict(st)
    if m["use_aosc"]:
        activity = popped_p.sum(-1)[0]
        margins.add(activity - m["sil_threshold"])
        silent = activity < m["sil_threshold"]
        frames = float(silent.sum())
        total = st["n_sil"] + frames
        new["mean_sil"] = (st["mean_sil"] * st["n_sil"] + popped[0, silent].sum(0, keepdim=True)) / max(total, 1.0)
        new["n_sil"] = total
    cache, cache_p = torch.cat([st["cache"], popped], 1), torch.cat([st["cache_p"], popped_p], 1)
    if cache.shape[1] > cache_max:
        if m["use_aosc"]:
            cache, cache_p = cache_selection(cache, cache_p, new["mean_sil"], m, margins)
        else:
            cache, cache_p = most_confident(cache, cache_p, cache_max, margins)
    new.update(cache=cache, cache_p=cache_p, fifo=st["fifo"][:, pop:], fifo_p=st["fifo_p"][:, pop:])
    return new


def encoder_frames(mel_frames):
    for _ in range(3):
        mel_frames = (mel_frames - 1) // 2 + 1
    return mel_frames


def stream_recording(w, m, features, chunk_seconds, cache_max, fifo_max, margins):
    """Per chunk of a whole recording's features: its probabilities and the state after the
    cache update, as lists of arrays."""
    sub = SORT_FC["subsampling_factor"]
    frames_per_chunk = np.float32(chunk_seconds) * np.float32(SORT_PROC["sampling_rate"]) / np.float32(
        SORT_PROC["hop_length"]) / np.float32(sub)
    chunk = max(sub, sub * int(np.floor(frames_per_chunk + np.float32(0.5))))
    features = torch.as_tensor(features)
    total = features.shape[2]
    right_source = None
    if m["use_aosc"] and m["chunk_right_context"] > 0:
        right_source = sortformer_subsample(w, features)
    st = stream_initial(SORT_FC["hidden_size"], m["num_speakers"])
    consumed, out = 0, []
    for f in range(0, total, chunk):
        end = min(f + chunk, total)
        right = None
        if right_source is not None:
            consumed += encoder_frames(end - f)
            high = min(right_source.shape[1], consumed + m["chunk_right_context"])
            right = right_source[:, consumed:high] if consumed < high else None
        probs, st = stream_step(w, m, features[:, :, f:end], st, right)
        st = update_cache(st, cache_max, fifo_max, m, margins)
        out.append(dict(probs=probs, **st))
    return out


def converted_layout(w):
    out = {}
    for key, value in w.items():
        if "num_batches_tracked" in key:
            continue
        name = key.replace("subsampling.layers.", "subsampling.layers_")
        value = np.asarray(value)
        if "subsampling" in name and "weight" in name and "linear" not in name:
            value = value.transpose(0, 2, 3, 1)
        if ("pointwise_conv" in name or "depthwise_conv" in name) and "weight" in name:
            value = value.transpose(0, 2, 1)
        out[name] = value
    return out


# Chunks of 0.32 s (four encoder frames), spkcacheMax 6 and fifoMax 4: the FIFO overflows from the
# second chunk on and the cache is reduced from the third.
STREAM_CASE = (0.32, 6, 4)
STREAM_MARGIN = 1e-3


def stream_exercises_the_cache(chunks, m):
    """Some popped frames silent and some not; reductions with empty slots beyond the silence
    slots and with speech frames kept."""
    popped = sum(len(c["probs"]) for c in chunks) - chunks[-1]["fifo"].shape[1]
    reduced = [c["cache_p"][0] for c in chunks if c["cache"].shape[1] == m["spkcache_len"]]
    slots = m["num_speakers"] * m["spkcache_sil_frames_per_spk"]
    empty = any(int((p.sum(-1) == 0).sum()) > slots for p in reduced)
    kept = any(bool((p.sum(-1) > 0).any()) for p in reduced)
    return 0 < chunks[-1]["n_sil"] < popped and empty and kept


def sortformer(out):
    rng = np.random.default_rng(1630)
    rate = 16000
    t = np.arange(int(1.5 * rate)) / rate
    speech = 0.4 * np.sin(2 * np.pi * 180 * t) * (1 + 0.5 * np.sin(2 * np.pi * 2 * t)) + 0.05 * rng.standard_normal(len(t))
    audio = np.concatenate([np.zeros(int(0.6 * rate)), speech]).astype(np.float32)
    trimmed, leading = trim_silence(audio, rate)
    trimmed = trimmed.astype(np.float64)
    trimmed = trimmed * (1.0 / (np.abs(trimmed).max() + 0.001))
    features = sortformer_features(trimmed, SORT_PROC)
    # With the arrival-order cache the stream reads the recording as it is.
    raw_features = sortformer_features(audio.astype(np.float64), SORT_PROC, normalize=False, pad_to=0)
    aosc = dict(SORT_MODULES, use_aosc=True)
    while True:
        w = sortformer_weights(rng)
        w32 = {k: (np.asarray(v, np.float32).astype(np.float64) if k.find("num_batches") < 0 else v)
               for k, v in w.items()}
        pre, enc, probs = sortformer_forward(w32, features)
        if not (np.abs(probs - 0.5).min() > 2e-2 and (probs > 0.5).any() and (probs < 0.5).any()):
            continue
        # A silence threshold that splits this network's frame activities (the sums of the
        # speaker probabilities), so that the silence profile learns from some popped frames.
        activity = sortformer_encode(w32, sortformer_subsample(w32, raw_features))[1][0].sum(-1)
        aosc["sil_threshold"] = round(float(activity.median()), 2)
        margins = Margins()
        streams = {"off": stream_recording(w32, SORT_MODULES, features, *STREAM_CASE, margins),
                   "aosc": stream_recording(w32, aosc, raw_features, *STREAM_CASE, margins)}
        if margins.low > STREAM_MARGIN and stream_exercises_the_cache(streams["aosc"], aosc):
            break
    expected = {"audio": audio, "features": features, "preencoder": pre, "encoder": enc, "probs": probs,
                "leading": np.array([leading], np.int64), "features_raw": raw_features}
    for tag, chunks in streams.items():
        for i, state in enumerate(chunks):
            for name, value in state.items():
                expected["stream_%s_%d_%s" % (tag, i, name)] = np.asarray(value, np.float64).reshape(
                    np.shape(value) or (1,))

    train = os.path.join(out, "sortformer_train")
    os.makedirs(train)
    write_json(os.path.join(train, "config.json"), {
        "model_type": "sortformer", "num_speakers": 4, "fc_encoder_config": SORT_FC,
        "tf_encoder_config": SORT_TF, "modules_config": SORT_MODULES, "processor_config": SORT_PROC})
    store = {k: (np.asarray(v, np.float32) if k.find("num_batches") < 0 else v) for k, v in w.items()}
    names = sorted(store)
    save_safetensors(os.path.join(train, "model-1.safetensors"), {k: store[k] for k in names[:len(names) // 2]})
    save_safetensors(os.path.join(train, "model-2.safetensors"), {k: store[k] for k in names[len(names) // 2:]})

    # The same network streaming with the arrival-order cache and one frame of context each side.
    arrival = os.path.join(out, "sortformer_aosc")
    os.makedirs(arrival)
    write_json(os.path.join(arrival, "config.json"), {
        "model_type": "sortformer", "num_speakers": 4, "fc_encoder_config": SORT_FC,
        "tf_encoder_config": SORT_TF, "modules_config": aosc, "processor_config": SORT_PROC})
    save_safetensors(os.path.join(arrival, "model.safetensors"), store)

    # Flat configuration, converted layout, bfloat16 values.
    flat = os.path.join(out, "sortformer_bf16")
    os.makedirs(flat)
    config = {"model_type": "sortformer"}
    for part in (SORT_FC, SORT_TF, SORT_MODULES, SORT_PROC):
        config.update(part)
    write_json(os.path.join(flat, "config.json"), config)
    halves = {k: Bfloat16(v) for k, v in converted_layout(store).items()}
    save_safetensors(os.path.join(flat, "model.safetensors"), halves)
    wb = {k: (np.asarray(v, np.float32) if k.find("num_batches") < 0 else v) for k, v in w.items()}
    for k in list(wb):
        if k.find("num_batches") < 0:
            wb[k] = Bfloat16(wb[k]).values().astype(np.float64)
    expected["probs_bf16"] = sortformer_forward(wb, Bfloat16(features).values().astype(np.float64))[2]
    save_safetensors(os.path.join(out, "expected.safetensors"), expected)


if __name__ == "__main__":
    {"silero": silero, "fsmn": fsmn, "smartturn": smartturn, "sortformer": sortformer}[sys.argv[1]](sys.argv[2])
