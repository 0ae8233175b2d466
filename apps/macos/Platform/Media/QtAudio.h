#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Foundation/Audio/AudioDevices.h"

// The audio devices on Qt Multimedia. Each object keeps its Qt audio objects on a thread of its
// own with its own event loop, so callers may use it from any thread (the voice capture's
// serial queue, the main thread) and taps and completions never wait for the main loop.
namespace kestro {

std::unique_ptr<AudioDeviceList> makeQtAudioDeviceList();
std::unique_ptr<AudioInput> makeQtAudioInput();
// An output whose player takes float buffers at this rate and channel count; the device's own
// format is converted to where it differs.
std::unique_ptr<AudioOutput> makeQtAudioOutput(double sampleRate, std::uint32_t channels);
// This platform asks no consent for microphones: the answer is always granted.
std::unique_ptr<CapturePermission> makeSystemCapturePermission();

}  // namespace kestro
