#!/usr/bin/env python3
"""Compress speed on inputs crafted against the walks' start mix.

Every qpk program places a phrase's slot by a hash of its bytes, and an input
whose hashes pile phrases onto a few slots makes every probe walk the pile.
This generates such inputs and times them against random bytes of the same
size, program by program:

  - the periods found against the mix the programs used before (an affine
    extend, no seed): 2ab0578d for the pair walks of qpk05 and qpk04,
    0baf0d67 for the walks from the empty phrase of qpk03 and qpk01;
  - the periods that bench/adversarial_search.cpp finds against today's mix
    with its seed known (QPK_START_SEED, set for every run here): those whose
    starts come back after a period, the worst a search over all 2^32
    periods finds;
  - crowded pairs: a random walk over the byte pairs whose starts fall in one
    narrow window, named .bmp so that contexts are formed from high nibbles.
    Without the seed: the pairs k with k * 0x9E3779B1 mod 2^32 in the lowest
    1/W of the range, which a start of (k + seed) K put side by side under
    any seed. With the seed known: the pairs whose first-key starts, and the
    two-byte phrases whose starts from the empty phrase, fall there under
    that seed (adversarial_search --crowd);
  - a run of one byte value, the oldest trap of all.

Families marked "seed known" aim at the seed of the runs (--seed); the
others would slow every run alike if they slowed any. Beside each window's
crowded pairs, a walk over as many pairs drawn at random has the same
shape without the crowding: what that shape costs any hash. The last table
gives the worst ratio per program and mode, for each kind.

Times are the CPU time of each compressing process (user + system, from
GNU time), the median of interleaved repetitions, so a loaded machine shifts
every row alike; peak memory is the process's own. A row is flagged when it
compresses below 0.8 times the speed of random bytes.

  bench/adversarial.py [--build build] [--size-mb 64] [--repeat 3]
                       [--search-bits 32] [--seed 0] [--windows 4,16]
                       [--modes qpk05:3,...|all]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

from formats import built_formats, program_path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KNOWN = {"2ab0578d": "pair walk, before", "0baf0d67": "empty-phrase walk, before"}
DEFAULT_MODES = "qpk05:3,qpk05:8,qpk05:12,qpk04:2,qpk04:3,qpk04:4,qpk03:2,qpk03:4,qpk01:2"
OLD_MULTIPLIER = 0x9E3779B1


def build_search(work):
    exe = os.path.join(work, "adversarial_search")
    subprocess.run(["c++", "-O2", "-std=c++20", "-pthread", "-I", ROOT,
                    os.path.join(ROOT, "bench", "adversarial_search.cpp"), "-o", exe], check=True)
    return exe


def search(exe, seed, bits, per_walk):
    """The periods whose starts come back most often, per walk."""
    out = subprocess.run([exe, "--seed", str(seed), "--bits", str(bits), "--threads", "4"], check=True,
                         capture_output=True, text=True).stdout
    found = {"pair": [], "root": []}
    for line in out.split("\n"):
        if line.strip():
            walk, period, count = line.split()
            found[walk].append((int(count), period))
    chosen = {}
    for walk, rows in found.items():
        for count, period in sorted(rows, reverse=True)[:per_walk]:
            chosen.setdefault(period, "%s walk, %d start%s back, seed known" % (
                "pair" if walk == "pair" else "empty-phrase", count, "" if count == 1 else "s"))
    return chosen, {w: len(r) for w, r in found.items()}


def seedless_crowd(window):
    """The pairs whose k K mod 2^32 falls in the lowest 1/window of the range."""
    return [k for k in range(65536) if (k * OLD_MULTIPLIER) % (1 << 32) < (1 << 32) // window]


def seeded_crowd(exe, walk, window, seed):
    out = subprocess.run([exe, "--crowd", walk, "--window", str(window), "--seed", str(seed)], check=True,
                         capture_output=True, text=True).stdout
    return [int(line, 16) for line in out.split()]


def pair_walk(pairs, size, rng):
    """A random walk over the pairs: each byte followed by a second byte of
    one of the pairs it begins, or, where it begins none, a pair drawn anew.
    Every two bytes in a row are then one of the pairs, or nearly."""
    following = {}
    for k in pairs:
        following.setdefault(k >> 8, []).append(k & 0xFF)
    out = bytearray()
    while len(out) < size:
        if out and out[-1] in following:
            out.append(rng.choice(following[out[-1]]))
        else:
            k = rng.choice(pairs)
            out += bytes((k >> 8, k & 0xFF))
    return bytes(out[:size])


def write_inputs(work, size, periods, crowds):
    inputs = [("random", "random bytes")]
    with open(os.path.join(work, "random"), "wb") as f:
        f.write(os.urandom(size))
    rng = random.Random(25)
    for name, pairs, what in crowds:
        if not pairs:
            continue
        with open(os.path.join(work, name), "wb") as f:
            f.write(pair_walk(pairs, size, rng))
        inputs.append((name, what))
    for period, what in periods.items():
        name = "period-" + period
        with open(os.path.join(work, name), "wb") as f:
            f.write((bytes.fromhex(period) * (size // 4 + 1))[:size])
        inputs.append((name, what))
    with open(os.path.join(work, "zeros"), "wb") as f:
        f.write(bytes(size))
    inputs.append(("zeros", "one byte value"))
    return inputs


def run_cpu(args, env):
    """CPU seconds and peak resident KiB of one process.

    GNU time reports the peak of the process it starts itself; a child of
    this interpreter would be charged the interpreter's pages as well."""
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + args, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if proc.returncode != 0:
            raise RuntimeError("failed: " + " ".join(args))
        user, system, peak = report.read().split()[-3:]
    return float(user) + float(system), int(peak)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size-mb", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--search-bits", type=int, default=32, help="periods searched: 2^bits (0: no search)")
    ap.add_argument("--per-walk", type=int, default=2, help="found periods kept per walk")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--modes", default=DEFAULT_MODES, help="program:mode,... or all")
    ap.add_argument("--windows", default="4,16", help="crowded pairs: the windows, as fractions of the range")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qpk-adversarial-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        periods = dict((p, w) for p, w in KNOWN.items())
        exe = build_search(work)
        crowds = []
        for window in [int(w) for w in args.windows.split(",") if w]:
            crowded = seedless_crowd(window)
            crowds.append(("crowd-%d.bmp" % window, crowded, "crowded pairs, 1/%d, no seed" % window))
            crowds.append(("walk-%d.bmp" % window, random.Random(window).sample(range(65536), len(crowded)),
                           "as many pairs at random (the shape alone)"))
            for walk in ("pair", "root"):
                crowds.append(("crowd-%s-%d.bmp" % (walk, window), seeded_crowd(exe, walk, window, args.seed),
                               "crowded %s starts, 1/%d, seed known" % (walk, window)))
        if args.search_bits:
            found, counts = search(exe, args.seed, args.search_bits, args.per_walk)
            print("search over 2^%d periods, seed %d: %d pair-walk and %d empty-phrase-walk periods "
                  "with a start one period back" % (args.search_bits, args.seed, counts["pair"], counts["root"]))
            periods.update(found)
        size = args.size_mb << 20
        inputs = write_inputs(work, size, periods, crowds)
        env = dict(os.environ, QPK_START_SEED=str(args.seed))
        if args.modes == "all":
            modes = [(f.program, m) for f in built_formats(args.build) for m in range(1, f.max_mode + 1)]
        else:
            modes = [(m.split(":")[0], int(m.split(":")[1])) for m in args.modes.split(",")]
        print("%d MiB each, median of %d, CPU time; build %s" % (args.size_mb, args.repeat, args.build))
        worst = None
        per_mode = []
        for program, mode in modes:
            exe = program_path(args.build, program)
            times = {name: [] for name, _ in inputs}
            peaks = {name: 0 for name, _ in inputs}
            out = os.path.join(work, "out.qpk")
            for _ in range(args.repeat):
                for name, _ in inputs:
                    secs, peak = run_cpu([exe, "c", str(mode), os.path.join(work, name), out], env)
                    times[name].append(secs)
                    peaks[name] = max(peaks[name], peak)
                    os.remove(out)
            base = size / statistics.median(times["random"]) / 1e6
            row = {}
            print("\n%s mode %d" % (program, mode))
            print("  %-18s %-44s %8s %9s %9s" % ("input", "", "MB/s", "x random", "peak MiB"))
            for name, what in inputs:
                mbs = size / statistics.median(times[name]) / 1e6
                flag = "  SLOW" if mbs < 0.8 * base else ""
                if name != "random" and (worst is None or mbs / base < worst[0]):
                    worst = (mbs / base, program, mode, name)
                kind = "seed known" if "seed known" in what else "shape" if "shape" in what else "no seed"
                if name != "random" and (kind not in row or mbs / base < row[kind][0]):
                    row[kind] = (mbs / base, name)
                print("  %-18s %-44s %8.1f %9.2f %9.1f%s" % (name, what, mbs, mbs / base, peaks[name] / 1024, flag))
            per_mode.append((program, mode, row))
            sys.stdout.flush()
        print("\nworst against random, per program and mode")
        kinds = ("no seed", "shape", "seed known")
        print("  %-8s %4s  %-24s %-24s %-24s" % (("program", "mode") + kinds))
        for program, mode, row in per_mode:
            cells = tuple("%.2f %s" % row[k] if k in row else "-" for k in kinds)
            print("  %-8s %4d  %-24s %-24s %-24s" % ((program, mode) + cells))
        if worst:
            print("\nslowest against random: %s mode %d on %s, %.2f times" % (worst[1], worst[2], worst[3], worst[0]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
