"""How well one recording follows the loudness of another, computed apart from the code under
test with numpy.

    envelope_follow.py SENT HEARD

Both files are raw 48 kHz mono signed 16-bit little-endian. The envelope is the RMS over
50 ms windows. The whole envelope of SENT is laid against HEARD at every lag where HEARD covers
it; the best Pearson correlation wins. Prints "correlation <r> lag_ms <ms> windows <n> audible
<m>": n is the number of SENT windows compared, m the number of HEARD windows above an RMS of
100; r is -1 when HEARD is too short or silent.
"""
import sys

import numpy as np

WINDOW = 2400  # 50 ms at 48 kHz


def envelope(path):
    samples = np.fromfile(path, dtype="<i2").astype(np.float64)
    n = len(samples) // WINDOW
    return np.sqrt((samples[: n * WINDOW].reshape(n, WINDOW) ** 2).mean(axis=1))


def main():
    sent = envelope(sys.argv[1])
    heard = envelope(sys.argv[2])
    n = len(sent)
    best, best_lag = -1.0, 0
    if n >= 40 and len(heard) >= n and sent.std() > 0:
        # Every lag at once: a sliding window over HEARD.
        windows = np.lib.stride_tricks.sliding_window_view(heard, n)
        a = sent - sent.mean()
        b = windows - windows.mean(axis=1, keepdims=True)
        norms = np.sqrt((b * b).sum(axis=1)) * np.sqrt((a * a).sum())
        with np.errstate(invalid="ignore", divide="ignore"):
            r = np.where(norms > 0, b @ a / norms, -1.0)
        best_lag = int(np.argmax(r))
        best = float(r[best_lag])
    audible = int((heard > 100).sum())
    print("correlation %.4f lag_ms %d windows %d audible %d" % (best, best_lag * 50, n, audible))


if __name__ == "__main__":
    main()
