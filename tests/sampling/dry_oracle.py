"""An independent model of the DRY penalty: for every run length L >= allowed_length of the window's
final ids (the last 64 of the history), every earlier place where those L ids occurred, overlapping
or not, gives the id right after it the exponent L - allowed_length + 1; a token keeps its largest
exponent. The rewrite penalises each token inside the vocabulary by multiplier^exponent (float32
products one at a time): positive logits divided, negative ones multiplied, zeros kept."""

import numpy as np

F32 = np.float32
WINDOW = 64


def exponents(history, allowed_length):
    window = [int(t) for t in history][-WINDOW:]
    size = len(window)
    found = {}
    for length in range(allowed_length, size):
        suffix = window[size - length:]
        for end in range(length, size):  # window[end] follows the run window[end-length : end]
            if window[end - length:end] == suffix:
                token = window[end]
                found[token] = max(found.get(token, 0), length - allowed_length + 1)
    return found


def rewrite(logits, history, allowed_length, multiplier):
    x = np.array(logits, dtype=F32)
    m = F32(multiplier)
    with np.errstate(all="ignore"):
        for token, e in exponents(history, allowed_length).items():
            if not 0 <= token < len(x):
                continue
            f = F32(1)
            for _ in range(e):
                f = F32(f * m)
            v = x[token]
            x[token] = v / f if v > 0 else (v if v == 0 else v * f)
    return x
