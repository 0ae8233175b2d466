#!/usr/bin/python3
"""Writes the two interface pops, gel-pop-1.wav and gel-pop-2.wav, next to this script.

Each pop is a sine whose pitch falls quickly, with a soft attack and an exponential decay,
so it sounds like a small bubble bursting. Run again after changing a parameter.
"""
import math
import os
import struct
import wave

RATE = 44100


def pop(start_hz, end_hz, seconds, decay, path):
    frames = int(RATE * seconds)
    phase = 0.0
    samples = []
    for i in range(frames):
        t = i / RATE
        # Pitch glides from start_hz toward end_hz within the first 40 ms.
        glide = math.exp(-t / 0.04)
        hz = end_hz + (start_hz - end_hz) * glide
        phase += 2 * math.pi * hz / RATE
        attack = min(1.0, t / 0.003)
        envelope = attack * math.exp(-t / decay)
        samples.append(0.8 * envelope * math.sin(phase))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(round(s * 32767))) for s in samples))


here = os.path.dirname(os.path.abspath(__file__))
pop(1400, 700, 0.09, 0.018, os.path.join(here, "gel-pop-1.wav"))
pop(900, 420, 0.12, 0.025, os.path.join(here, "gel-pop-2.wav"))
