#pragma once

#include <optional>
#include <string>

#include "Tensor/Array.h"

// Spectral building blocks of the model front ends. All results are float32 except the STFT,
// which is complex64.
namespace corvane {

enum class MelScale { htk, slaney };
enum class PadMode { reflect, constant };

/// Hann window; symmetric unless periodic. A negative size is refused (invalid_argument).
tensor::Array hanningWindow(int size, bool periodic);
/// Hamming window; empty for sizes below 1, [1] for size 1.
tensor::Array hammingWindow(int size, bool periodic);

/// 10 log10(max(S, amin)) against a reference of 1, floored topDB below the maximum when given.
tensor::Array powerToDB(const tensor::Array& power, float amin = 1e-10f,
                        std::optional<float> topDB = 80.0f);

/// Triangular mel filterbank [nFft / 2 + 1, nMels]; norm "slaney" normalises each band's area.
tensor::Array melFilters(int sampleRate, int nFft, int nMels, float fMin = 0,
                         std::optional<float> fMax = std::nullopt,
                         const std::optional<std::string>& norm = std::nullopt,
                         MelScale melScale = MelScale::htk);

/// Centre-padded STFT [frames, nFft / 2 + 1] of a 1-D signal, unscaled: nFft / 2 samples are
/// added at each end, zeros (constant) or the signal mirrored about its end samples (reflect; a
/// signal shorter than the padding mirrors what it has). Refuses (invalid_argument) a hop or an
/// FFT size below 1, an empty signal with reflect padding, and a padded signal shorter than nFft.
/// So an empty signal with constant padding gives one frame of zeros when nFft is even.
tensor::Array stft(const tensor::Array& audio, const tensor::Array& window, int nFft, int hopLength,
                   PadMode padMode = PadMode::reflect);

/// Whisper-style log-mel spectrogram [frames, nMels]: reflect-padded Hann STFT without its last
/// frame, slaney-normalised filters, log10 floored 8 decades below the maximum, then (y + 4) / 4.
/// A signal that is not 1-D is returned unchanged.
tensor::Array computeMelSpectrogram(const tensor::Array& audio, int sampleRate, int nFft,
                                    int hopLength, int nMels, MelScale melScale = MelScale::slaney,
                                    bool hannPeriodic = true);

}  // namespace corvane
