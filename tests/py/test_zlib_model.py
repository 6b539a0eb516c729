"""The native matchers against a plain, position-by-position model of the
same rules, on small inputs cut into steps. The model reads bytes one at a
time and keeps whole tables, so it shares no shortcut with the native code;
equal token sequences mean the native fast paths keep the exact decisions."""
import os
import random
import struct
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("QUARNE_BUILD", os.path.join(HERE, "..", "..", "build"))
DEFLATE = os.path.join(BUILD, "bench", "bench_deflate")

pytestmark = pytest.mark.skipif(not os.path.exists(DEFLATE), reason="benchmark drivers not built")

MAX_DIST = 32506
LOOK = 262
WMASK = 32767


class Model:
    def __init__(self, data, hash_bits=16):
        self.data = data
        self.win = data + bytes(258)
        self.head = [0] * (1 << hash_bits)
        self.prev = [0] * 32768
        self.tokens = []
        self.position = 0

    def hash4(self, p):
        v = int.from_bytes(self.win[p:p + 4], "little")
        return ((v * 0x9E3779B1) & 0xFFFFFFFF) >> 16

    def insert_hash(self, p, h):
        old = self.head[h]
        if old != p:
            self.prev[p % 32768] = old
            self.head[h] = p
        return old

    def insert(self, p):
        return self.insert_hash(p, self.hash4(p))

    def can_improve(self, c, p, best):
        w = 2 if best < 4 else 4 if best < 8 else 8
        o = best + 1 - w
        win = self.win
        return win[c:c + w] == win[p:p + w] and win[c + o:c + o + w] == win[p + o:p + o + w]

    def measure(self, c, p, limit):
        n = 0
        win = self.win
        while n < limit and c + n < len(win) and p + n < len(win) and win[c + n] == win[p + n]:
            n += 1
        return n

    def literal(self, p):
        self.tokens.append((0, self.data[p]))

    def match(self, length, dist):
        self.tokens.append((length, dist))


class Early(Model):
    def __init__(self, data, chain, stop, insert_limit, fast):
        super().__init__(data)
        self.chain, self.stop, self.insert_limit, self.fast = chain, stop, insert_limit, fast

    def process(self, end, finishing):
        if self.position == end or (end - self.position < LOOK and not finishing):
            return
        while True:
            p = self.position
            ahead = end - p
            best, source = 2, 0
            if ahead >= 4:
                c = self.insert(p)
                if c != 0 and p - c <= MAX_DIST:
                    limit, stop = min(ahead, 258), min(ahead, self.stop)
                    floor = p - MAX_DIST if p >= MAX_DIST else 0
                    budget = self.chain
                    while True:
                        if self.can_improve(c, p, best):
                            n = self.measure(c, p, limit)
                            if n <= best:
                                break
                            best, source = n, c
                            if n >= stop:
                                break
                        budget -= 1
                        if budget == 0:
                            break
                        c = self.prev[c % 32768]
                        if c <= floor:
                            break
            if best >= 4:
                self.match(best, p - source)
                L = best
                if self.fast:
                    if ahead - L >= 4:
                        qs = [p + L - 1] if L > self.insert_limit else range(p + 1, p + L)
                    else:
                        qs = []
                else:
                    if ahead > L + 4:
                        qs = [p + L - 1] if L > 16 * self.insert_limit else range(p + 1, p + L)
                    else:
                        qs = []
                for q in qs:
                    self.insert(q)
                self.position += L
            else:
                self.literal(p)
                self.position += 1
            if self.position == end:
                return
            if end - self.position < LOOK and not finishing:
                return


class Level6(Model):
    def __init__(self, data, chain, stop):
        super().__init__(data)
        self.chain, self.stop = chain, stop
        self.base = 0

    def slide(self):
        if self.position - self.base >= 65274:
            self.base += 32768
            self.head = [v if v >= self.base else 0 for v in self.head]
            self.prev = [v if v >= self.base else 0 for v in self.prev]

    def refill_boundary(self):
        self.slide()
        if self.position != 0:
            self.insert(self.position - 1)

    def find(self, p, ahead):
        rec = [0, 1, p, p]  # source, length, start, insert_floor
        if ahead < 4:
            return rec
        c = self.insert(p)
        if not (c != 0 and c < p and p - c <= MAX_DIST):
            return rec
        budget = self.chain
        floor = p - MAX_DIST if p >= MAX_DIST else 0
        limit, stop = min(ahead, 258), min(ahead, self.stop)
        best, source = 2, 0
        while c < p:
            if self.can_improve(c, p, best):
                n = self.measure(c, p, limit)
                if n > best:
                    best, source = n, c
                    if n >= stop:
                        break
            budget -= 1
            if budget == 0:
                break
            c = self.prev[c % 32768]
            if c <= floor:
                break
        if best >= 4:
            rec[0], rec[1] = source, best
        return rec

    def process(self, end, finishing):
        nxt, have_next = None, False
        while True:
            self.slide()
            ahead = end - self.position
            if ahead == 0 or (ahead < LOOK and not finishing):
                return
            m = list(nxt) if (ahead >= LOOK and have_next) else self.find(self.position, ahead)
            src, L, start, floor_ = m
            if L >= 4 and ahead > L + 4:
                if L > 256:
                    self.insert(start + L - 1)
                else:
                    for q in range(max(start + 1, floor_), start + L):
                        self.insert(q)
            if ahead > LOOK and start + L < self.base + 65274:
                nxt = self.find(start + L, ahead)
                have_next = True
                s, n, t, nf = nxt
                w = self.win
                if n >= 4 and L >= 2 and L <= s + 1 and L <= t + 1 and w[s - L + 1] == w[t - L + 1]:
                    l2 = L
                    while n < 256 and s >= 2 and l2 >= 1 and w[s - 1] == w[t - 1]:
                        s, t, n, l2 = s - 1, t - 1, n + 1, l2 - 1
                    if l2 <= 1:
                        L = l2
                        nxt = [s, n, t, nf + 1]
            else:
                have_next = False
            if L >= 4:
                self.match(L, start - src)
            else:
                for k in range(L):
                    self.literal(start + k)
            self.position += L


class Slow(Model):
    def __init__(self, data, lazy, cut, stop, chain, level9=False):
        super().__init__(data, 15 if level9 else 16)
        self.lazy, self.cut, self.stop, self.chain, self.level9 = lazy, cut, stop, chain, level9
        self.previous_length, self.match_source, self.pending = 2, 0, False
        self.rh = (self.win[0] << 5) ^ self.win[1]

    def ins(self, p):
        if self.level9:
            self.rh = ((self.rh << 5) ^ self.win[p + 2]) & 0x7FFF
            return self.insert_hash(p, self.rh)
        return self.insert(p)

    def search4(self, p, c, ahead):
        best = self.previous_length if self.previous_length >= 3 else 2
        budget = self.chain >> 2 if best >= self.cut else self.chain
        floor = p - MAX_DIST if p >= MAX_DIST else 0
        limit, stop = min(ahead, 258), min(ahead, self.stop)
        src = self.match_source
        while True:
            if self.can_improve(c, p, best):
                n = self.measure(c, p, limit)
                if n > best:
                    best, src = n, c
                    if n >= stop:
                        break
            budget -= 1
            if budget == 0:
                break
            c = self.prev[c % 32768]
            if c <= floor or c >= p:
                break
        return best, src

    def search9(self, p, c, ahead):
        best = self.previous_length if self.previous_length >= 3 else 2
        budget = 1024 if self.previous_length >= 32 else 4096
        floor = p - MAX_DIST if p >= MAX_DIST else 0
        limit = min(ahead, 258)
        src, o = self.match_source, 0
        if best >= 3:
            g = (self.win[p + 1] << 5) ^ self.win[p + 2]
            for i in range(3, best + 1):
                g = ((g << 5) ^ self.win[p + i]) & 0x7FFF
                if self.head[g] < c:
                    c, o = self.head[g], i - 2
        if c <= floor + o:
            return best, src
        while True:
            if c >= p + o:
                break
            if self.can_improve(c - o, p, best):
                n = self.measure(c - o, p, limit)
                if n > best:
                    if n >= ahead or n >= 258:
                        best, src = n, c - o
                        break
                    elif n >= 4 and c - o + n < p:
                        best = n
                        S = src = c - o
                        nxt, o2, stop = S, 0, False
                        for i in range(0, n - 2):
                            q = self.prev[(S + i) % 32768]
                            if q < nxt:
                                nxt, o2 = q, i
                                if q <= floor + i:
                                    stop = True
                                    break
                        if stop:
                            break
                        c, o = nxt, o2
                        continue
                    else:
                        best, src = n, c - o
            budget -= 1
            if budget == 0:
                break
            c = self.prev[c % 32768]
            if c <= floor + o:
                break
        return best, src

    def process(self, end, finishing):
        while True:
            if self.position == end:
                if finishing and self.pending:
                    self.literal(end - 1)
                    self.pending = False
                return
            ahead = end - self.position
            if not finishing and ahead <= 261:
                return
            prior = self.match_source
            L = 2
            pos = self.position
            if ahead >= 4:
                c = self.ins(pos)
                if c != 0 and c < pos and pos - c <= MAX_DIST and self.previous_length < self.lazy:
                    best, src = (self.search9 if self.level9 else self.search4)(pos, c, ahead)
                    L = min(ahead, best)
                    if L > self.previous_length:
                        self.match_source = src
                    if L < 6:
                        L = 2
            if self.previous_length >= 3 and L <= self.previous_length:
                self.match(self.previous_length, pos - 1 - prior)
                k = max(0, min(self.previous_length - 2, end - 3 - pos))
                for q in range(pos + 1, pos + k + 1):
                    self.ins(q)
                self.position += self.previous_length - 1
                self.previous_length = 0
                self.pending = False
            else:
                if self.pending:
                    self.literal(pos - 1)
                else:
                    self.pending = True
                self.previous_length = L
                self.position += 1


def model_tokens(data, level, step):
    if not data:
        return []
    steps = len(data) // step
    if level in (2, 3, 4):
        m = Early(data, *{2: (4, 8, 4, True), 3: (6, 16, 6, False), 4: (24, 32, 12, False)}[level])
    elif level in (5, 6):
        m = Level6(data, *{5: (32, 32), 6: (128, 128)}[level])
    elif level in (7, 8):
        m = Slow(data, *{7: (32, 8, 128, 256), 8: (128, 32, 258, 1024)}[level])
    else:
        m = Slow(data, 258, 32, 258, 4096, level9=True)
    end = 0
    for _ in range(steps):
        if level in (5, 6) and end != 0:
            m.refill_boundary()
        if level == 9 and end != 0:
            m.rh = (m.win[m.position] << 5) ^ m.win[m.position + 1]
        end += step
        m.process(end, False)
    m.process(end, True)
    return m.tokens


def native_tokens(path, level, step):
    raw = subprocess.run([DEFLATE, "--tokens", str(path), str(level), str(step)], check=True,
                         capture_output=True).stdout
    return [struct.unpack_from("<HH", raw, i) for i in range(0, len(raw), 4)]


def _inputs():
    rnd = random.Random(42)
    words = [b"ab", b"abc", b"abcd", b"abcdef", b"row", b"pixel", b"rows", b"pixels", b"\x00\x00\x00"]
    text = b"".join(rnd.choice(words) for _ in range(9000))[:24000]
    pixels = bytes(((x * 3 + (x // 300) * 7 + rnd.randrange(3)) & 0xFF) for x in range(24000))
    repeats = (b"abcde" * 30 + b"xabcdefg" * 20 + bytes(rnd.randrange(4) for _ in range(50))) * 60
    return {"text": text, "pixels": pixels, "repeats": repeats[:24000], "long": text * 3}


INPUTS = _inputs()


@pytest.mark.parametrize("level", range(2, 10))
@pytest.mark.parametrize("name,step", [("text", 24000), ("text", 300), ("pixels", 24000), ("pixels", 100),
                                       ("repeats", 24000), ("repeats", 1000), ("long", 72000), ("long", 600)])
def test_native_matchers_follow_the_model(tmp_path, name, step, level):
    data = INPUTS[name]
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    ours = native_tokens(path, level, step)
    want = model_tokens(data, level, step)
    assert len(ours) == len(want)
    assert ours == want
