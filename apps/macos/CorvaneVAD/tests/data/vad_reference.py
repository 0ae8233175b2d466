# Reference voice-activity networks in plain torch (float64), written from the networks'
# equations, and random-weight checkpoints in the published layouts with the outputs expected
# of them.
#
#   vad_reference.py silero OUTDIR   two Silero folders and expected.safetensors
#   vad_reference.py fsmn OUTDIR     two FSMN folders and expected.safetensors
#   vad_reference.py smartturn OUTDIR  float32 and float16 Smart Turn folders and expected outputs
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)


def save_safetensors(path, tensors):
    code = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int64): "I64",
            np.dtype(np.int32): "I32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        raw = a.tobytes()
        header[name] = {"dtype": code[a.dtype], "shape": list(a.shape),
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


if __name__ == "__main__":
    {"silero": silero, "fsmn": fsmn, "smartturn": smartturn}[sys.argv[1]](sys.argv[2])
