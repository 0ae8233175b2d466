# Reference spectra in float64 numpy for the spectral-feature tests.
# Usage: spectral_reference.py <signal.f32> <out-dir>; writes float32 (complex64 for STFTs) files.
import sys
import numpy as np

signal = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
out = sys.argv[2]


def hz_to_mel(f, scale, fmin):
    f = np.asarray(f, dtype=np.float64)
    if scale == "htk":
        return 2595.0 * np.log10(1.0 + f / 700.0)
    fsp = 200.0 / 3.0
    min_log_mel = (1000.0 - fmin) / fsp
    step = np.log(6.4) / 27.0
    return np.where(f < 1000.0, (f - fmin) / fsp, min_log_mel + np.log(np.maximum(f, 1e-12) / 1000.0) / step)


def mel_to_hz(m, scale, fmin):
    m = np.asarray(m, dtype=np.float64)
    if scale == "htk":
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    fsp = 200.0 / 3.0
    min_log_mel = (1000.0 - fmin) / fsp
    step = np.log(6.4) / 27.0
    return np.where(m < min_log_mel, fmin + fsp * m, 1000.0 * np.exp(step * (m - min_log_mel)))


def mel_filters(sr, n_fft, n_mels, fmin, fmax, norm, scale):
    freqs = sr * np.arange(n_fft // 2 + 1) / n_fft
    upper = sr / 2 if fmax is None else fmax
    mels = np.linspace(hz_to_mel(fmin, scale, fmin), hz_to_mel(upper, scale, fmin), n_mels + 2)
    hz = mel_to_hz(mels, scale, fmin)
    left, centre, right = hz[:-2], hz[1:-1], hz[2:]
    x = freqs[:, None]
    rising = (x - left) / (centre - left)
    falling = (right - x) / (right - centre)
    w = np.where((x >= left) & (x < centre), rising, np.where((x >= centre) & (x <= right), falling, 0.0))
    if norm == "slaney":
        w = w * (2.0 / (right - left))
    return w


def stft(x, n_fft, hop, mode, periodic=True):
    n = np.arange(n_fft)
    window = 0.5 * (1 - np.cos(2 * np.pi * n / (n_fft if periodic else n_fft - 1)))
    padded = np.pad(x, n_fft // 2, mode="reflect" if mode == "reflect" else "constant")
    frames = (len(padded) - n_fft) // hop + 1
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    return np.fft.rfft(padded[idx] * window, axis=-1)


def log_mel(x, sr, n_fft, hop, n_mels, scale, periodic):
    spec = stft(x, n_fft, hop, "reflect", periodic)[:-1]
    mel = (np.abs(spec) ** 2) @ mel_filters(sr, n_fft, n_mels, 0.0, None, "slaney", scale)
    y = np.log10(np.maximum(mel, 1e-10))
    y = np.maximum(y, y.max() - 8.0)
    return (y + 4.0) / 4.0


def save(name, a, dtype=np.float32):
    np.asarray(a).astype(dtype).tofile(out + "/" + name)


save("filters_htk.f32", mel_filters(16000, 400, 80, 0.0, None, None, "htk"))
save("filters_slaney.f32", mel_filters(24000, 512, 64, 20.0, 8000.0, "slaney", "slaney"))
save("stft_reflect.c64", stft(signal, 400, 160, "reflect"), np.complex64)
save("stft_constant.c64", stft(signal, 256, 100, "constant"), np.complex64)
save("logmel_slaney.f32", log_mel(signal, 16000, 400, 160, 80, "slaney", True))
save("logmel_htk.f32", log_mel(signal, 16000, 400, 160, 128, "htk", False))
