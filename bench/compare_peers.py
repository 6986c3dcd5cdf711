#!/usr/bin/env python3
"""Side-by-side speed, ratio and memory of the qpk programs and their peers.

One run: every corpus file, the concatenated corpus and a generated large
input, each compressed and restored by every qpk program and mode and by
gzip -6, compress -b16, zstd -3, xz -6 and lz4 -1. Commands are interleaved
(each repetition runs every tool once) and the median time is kept. Files
live in /dev/shm so the disk does not enter the figures. Prints one table
per input group and writes an SVG of ratio against speed for the
concatenated corpus.

  bench/compare_peers.py [--build build] [--repeat 3] [--large-mb 300]
                         [--quick | --targets] [--svg bench/results.svg]

--targets: the default modes, unset and with QPK_THREADS=1 (labelled T1),
and qpk -F04 -2 (its archives restore their blocks side by side), against
compress -b16 / compress -d and zstd -3, on one block (the concatenated
corpus) and several (the generated input).

--limits: on one block (the concatenated corpus), each program's restore
against a parse-only build of the same loop (QPK_LIMIT=parse: every code
word parsed, nothing copied) and its compress against a probe-only walk
(QPK_LIMIT=probe: the tries walked, nothing emitted), as the fraction of
the limit reached (limit time / time; 1 is the limit). The limit builds are
made in build-parse and build-probe beside --build when missing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from formats import built_formats, program_path
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER_PACKAGES = {"/usr/bin/time": "time", "gzip": "gzip", "compress": "ncompress", "zstd": "zstd", "xz": "xz-utils", "lz4": "lz4"}


def ensure_peers():
    missing = [pkg for tool, pkg in PEER_PACKAGES.items()
               if (shutil.which(tool) if not tool.startswith("/") else (tool if os.path.exists(tool) else None)) is None]
    if missing:
        print("installing peers:", " ".join(missing), file=sys.stderr)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env)


def run_measured(args, cwd, stdin_path=None, stdout_path=None, env=None):
    """Runs one command; returns (seconds, peak resident KiB).

    GNU time reports the peak of the process it starts itself; a child of
    this interpreter would be charged the interpreter's pages as well."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + args, cwd=cwd, stdin=stdin,
                              stdout=stdout, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, **env) if env else None)
        seconds = time.perf_counter() - start
        if stdin_path:
            stdin.close()
        if stdout_path:
            stdout.close()
        if proc.returncode != 0:
            raise RuntimeError("failed: " + " ".join(args))
        return seconds, int(peak.read().split()[-1])


class Tool:
    def __init__(self, name, label, compress, restore):
        self.name, self.label = name, label
        self.compress, self.restore = compress, restore


def qpk_tool(build, program, mode, threads=None):
    """threads: QPK_THREADS for the runs (None: unset, the machine's choice)."""
    path = program_path(build, program)
    env = {"QPK_THREADS": str(threads)} if threads is not None else None

    def compress(src, work):
        out = os.path.join(work, "out.qpk")
        name = os.path.basename(src)
        return run_measured([path, "c", str(mode), name, out], cwd=os.path.dirname(src), env=env), out

    def restore(archive, work, original):
        target = os.path.join(work, "restored")
        os.makedirs(target, exist_ok=True)
        result = run_measured([path, "d", archive], cwd=target, env=env)
        restored = os.path.join(target, os.path.basename(original))
        return result, restored

    label = "%s -%d" % (program, mode) + (" T%d" % threads if threads is not None else "")
    tool = Tool(program, label, compress, restore)
    tool.available = os.path.exists(path)
    return tool


def qpk_front_tool(build, flag, mode):
    """qpk itself: its archive (with the trailer and block index), restored with -d to a file."""
    path = os.path.join(build, "tools", "qpk", "qpk")

    def compress(src, work):
        out = os.path.join(work, "out.qpk")
        return run_measured([path, "-q", "-f", flag, "-%d" % mode, "-o", out, src], cwd=work), out

    def restore(archive, work, original):
        out = os.path.join(work, "restored.qpk-d")
        return run_measured([path, "-q", "-d", "-f", "-o", out, archive], cwd=work), out

    tool = Tool("qpk", "qpk %s -%d" % (flag, mode), compress, restore)
    tool.available = os.path.exists(path)
    return tool


def stream_tool(label, comp_args, decomp_args):
    def compress(src, work):
        out = os.path.join(work, "out.peer")
        return run_measured(comp_args, cwd=work, stdin_path=src, stdout_path=out), out

    def restore(archive, work, original):
        out = os.path.join(work, "restored.peer")
        return run_measured(decomp_args, cwd=work, stdin_path=archive, stdout_path=out), out

    return Tool(label.split()[0], label, compress, restore)


def peers():
    return [
        stream_tool("gzip -6", ["gzip", "-6", "-c"], ["gzip", "-d", "-c"]),
        stream_tool("compress -b16", ["compress", "-b16", "-c"], ["compress", "-d", "-c"]),
        stream_tool("zstd -3", ["zstd", "-3", "-c", "-q"], ["zstd", "-d", "-c", "-q"]),
        stream_tool("xz -6", ["xz", "-6", "-c", "-T1"], ["xz", "-d", "-c", "-T1"]),
        stream_tool("lz4 -1", ["lz4", "-1", "-c", "-q"], ["lz4", "-d", "-c", "-q"]),
    ]


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def measure(tools, src, repeat, work_root):
    """Median compress and restore times per tool, interleaved."""
    size = os.path.getsize(src)
    results = {t.label: {"c": [], "d": [], "mc": 0, "md": 0, "size": 0} for t in tools}
    for _ in range(repeat):
        for t in tools:
            work = tempfile.mkdtemp(dir=work_root)
            (secs, rss), archive = t.compress(src, work)
            r = results[t.label]
            r["c"].append(secs)
            r["mc"] = max(r["mc"], rss)
            r["size"] = os.path.getsize(archive)
            (dsecs, drss), restored = t.restore(archive, work, src)
            if not same_file(src, restored):
                raise RuntimeError("%s did not restore %s exactly" % (t.label, src))
            r["d"].append(dsecs)
            r["md"] = max(r["md"], drss)
            shutil.rmtree(work)
    rows = []
    for t in tools:
        r = results[t.label]
        c, d = statistics.median(r["c"]), statistics.median(r["d"])
        rows.append({"tool": t.label, "size": r["size"], "ratio": r["size"] / size if size else 0,
                     "cmbs": size / c / 1e6, "dmbs": size / d / 1e6, "mc": r["mc"], "md": r["md"]})
    return size, rows


def print_table(title, size, rows):
    gz = next(r for r in rows if r["tool"] == "gzip -6")
    print("\n%s (%d bytes)" % (title, size))
    print("%-16s %12s %7s %9s %9s %8s %8s %9s %9s" % (
        "tool", "size", "ratio", "c MB/s", "d MB/s", "c x gz", "d x gz", "c MiB", "d MiB"))
    for r in rows:
        print("%-16s %12d %7.3f %9.1f %9.1f %8.2f %8.2f %9.1f %9.1f" % (
            r["tool"], r["size"], r["ratio"], r["cmbs"], r["dmbs"], r["cmbs"] / gz["cmbs"],
            r["dmbs"] / gz["dmbs"], r["mc"] / 1024, r["md"] / 1024))
    sys.stdout.flush()


def print_targets(size, rows, default_modes):
    """Where each program stands against its targets, as multiples of the peers."""
    by = {r["tool"]: r for r in rows}
    lzw, zstd = by.get("compress -b16"), by.get("zstd -3")
    if not lzw or not zstd:
        return
    print("\ntargets (qpk05 mode 3, the others mode 2), speed as a multiple of each peer's in this run")
    print("%-10s %14s %10s %16s %12s %16s" % ("tool", "c / compress", "c / zstd", "d / compress -d", "d / zstd -d",
                                             "peak c, d MiB"))
    for label in [m + t for m in default_modes for t in ("", " T1")] + ["qpk -F04 -2"]:
        r = by.get(label)
        if r:
            print("%-10s %14.2f %10.2f %16.2f %12.2f %11.0f, %4.0f" % (
                label, r["cmbs"] / lzw["cmbs"], r["cmbs"] / zstd["cmbs"], r["dmbs"] / lzw["dmbs"],
                r["dmbs"] / zstd["dmbs"], r["mc"] / 1024, r["md"] / 1024))
    print("(T1: QPK_THREADS=1; input %.0f MiB)" % (size / 2**20))
    sys.stdout.flush()


PALETTE = ("#c0392b", "#d68910", "#1e8449", "#2471a3", "#7d3c98", "#17a589")


def sample_modes(f):
    """The modes each program is measured in: 1, its default and a larger one."""
    return (1, 3, 8) if f.max_mode > 4 else (1, 2, f.max_mode)


def default_modes(build):
    """Each program at its default mode, the targets': 3 for a format of many
    modes, else 2."""
    return tuple("%s -%d" % (f.program, 3 if f.max_mode > 4 else 2) for f in built_formats(build))


def program_colors(build):
    return {f.program: PALETTE[i % len(PALETTE)] for i, f in enumerate(built_formats(build))}


def write_svg(path, title, rows, colors):
    width, height, pad = 980, 430, 60
    panels = [("compress MB/s", "cmbs"), ("restore MB/s", "dmbs")]
    import math
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (width, height), '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="18" font-size="14" text-anchor="middle">%s</text>' % (width // 2, title)]
    pw = (width - 3 * pad) // 2
    ph = height - 2 * pad
    ratios = [r["ratio"] for r in rows]
    rmin, rmax = min(ratios) * 0.95, max(ratios) * 1.05
    for i, (label, key) in enumerate(panels):
        x0 = pad + i * (pw + pad)
        speeds = [r[key] for r in rows]
        smin, smax = math.log10(min(speeds) * 0.8), math.log10(max(speeds) * 1.25)
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="black"/>' % (x0, pad, pw, ph))
        out.append('<text x="%d" y="%d" text-anchor="middle">%s (log scale)</text>' % (x0 + pw // 2, height - 15, label))
        out.append('<text x="%d" y="%d" text-anchor="middle" transform="rotate(-90 %d %d)">archive size / input size</text>'
                   % (x0 - 40, pad + ph // 2, x0 - 40, pad + ph // 2))
        for tick in range(int(math.floor(smin)), int(math.ceil(smax)) + 1):
            for mult in (1, 2, 5):
                v = math.log10(mult * 10 ** tick)
                if smin <= v <= smax:
                    x = x0 + (v - smin) / (smax - smin) * pw
                    out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, pad, x, pad + ph))
                    out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (x, pad + ph + 14, mult * 10 ** tick))
        for j in range(6):
            rv = rmin + (rmax - rmin) * j / 5
            y = pad + ph - (rv - rmin) / (rmax - rmin) * ph
            out.append('<text x="%d" y="%.1f" text-anchor="end">%.2f</text>' % (x0 - 4, y + 4, rv))
        for r in rows:
            x = x0 + (math.log10(r[key]) - smin) / (smax - smin) * pw
            y = pad + ph - (r["ratio"] - rmin) / (rmax - rmin) * ph
            program = r["tool"].split()[0]
            color = colors.get(program, "#2c3e50")
            # qpk points carry their mode; the legend names the program.
            label = r["tool"].split()[1] if program in colors else r["tool"]
            out.append('<circle cx="%.1f" cy="%.1f" r="4" fill="%s"/>' % (x, y, color))
            out.append('<text x="%.1f" y="%.1f" fill="%s" font-size="10">%s</text>' % (x + 5, y - 4, color, label))
    for i, (program, color) in enumerate(colors.items()):
        out.append('<circle cx="%d" cy="%d" r="4" fill="%s"/>' % (pad + 10 + i * 80, 36, color))
        out.append('<text x="%d" y="%d" fill="%s">%s</text>' % (pad + 18 + i * 80, 40, color, program))
    out.append('<text x="%d" y="40" fill="#555">qpk points are labelled with their mode</text>' %
               (pad + 18 + len(colors) * 80))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def make_large(path, megabytes, corpus_files):
    """Corpus files repeated with a varying byte so blocks do not repeat exactly."""
    target = megabytes * 1000 * 1000
    with open(path, "wb") as out:
        written, round_ = 0, 0
        while written < target:
            for f in corpus_files:
                data = bytearray(open(f, "rb").read())
                for i in range(0, len(data), 4096):
                    data[i] = (data[i] + round_) & 0xFF
                take = min(len(data), target - written)
                out.write(data[:take])
                written += take
                if written >= target:
                    break
            round_ += 1


def limit_build(build, limit):
    """The programs built with QPK_LIMIT=limit beside build, made when missing."""
    path = build.rstrip("/") + "-" + limit
    programs = [f.program for f in built_formats(build)]
    if not os.path.exists(os.path.join(path, "qpk_formats.txt")) or \
            not all(os.path.exists(f.path) for f in built_formats(path)):
        jobs = os.environ.get("QPK_JOBS", "4")
        subprocess.run(["cmake", "-S", ROOT, "-B", path, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DQPK_BUILD_TESTS=OFF", "-DQPK_LIMIT=" + limit], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", path, "-j", jobs, "--target"] + programs,
                       check=True, stdout=subprocess.DEVNULL)
    return path


def measure_limits(build, src, repeat, work_root):
    """Per program at its default mode: restore (copy thread, and T1) against
    the parse-only build, compress against the probe-only walk, and both
    against compress -b16; every side writes its output to a file in
    work_root. Interleaved, medians."""
    parse, probe = limit_build(build, "parse"), limit_build(build, "probe")
    lzw = stream_tool("compress -b16", ["compress", "-b16", "-c"], ["compress", "-d", "-c"])
    programs = [(label.split()[0], int(label.split()[1][1:])) for label in default_modes(build)]
    times = {}

    def add(key, seconds):
        times.setdefault(key, []).append(seconds)

    name = os.path.basename(src)
    for _ in range(repeat):
        work = tempfile.mkdtemp(dir=work_root)
        (secs, _), lzw_archive = lzw.compress(src, work)
        add("lzw c", secs)
        (secs, _), _ = lzw.restore(lzw_archive, work, src)
        add("lzw d", secs)
        for program, mode in programs:
            normal = program_path(build, program)
            archive = os.path.join(work, program + ".qpk")
            add(program + " c", run_measured([normal, "c", str(mode), name, archive], cwd=os.path.dirname(src))[0])
            add(program + " probe", run_measured([program_path(probe, program), "c", str(mode), name,
                                                  os.path.join(work, "probe.qpk")], cwd=os.path.dirname(src))[0])
            target = os.path.join(work, "d-" + program)
            os.makedirs(target)
            add(program + " d", run_measured([normal, "d", archive], cwd=target)[0])
            if not same_file(src, os.path.join(target, name)):
                raise RuntimeError("%s did not restore %s exactly" % (program, src))
            add(program + " d T1", run_measured([normal, "d", archive], cwd=target, env={"QPK_THREADS": "1"})[0])
            add(program + " parse", run_measured([program_path(parse, program), "d", archive],
                                                 cwd=target)[0])
        shutil.rmtree(work)
    med = {k: statistics.median(v) for k, v in times.items()}
    size = os.path.getsize(src)
    print("\none block (%s, %d bytes): fraction of the limit reached (limit time / time; 1 is the limit)" % (
        name, size))
    print("%-9s %8s %8s %8s %9s %9s %10s   %8s %8s %9s %11s" % (
        "program", "d s", "parse s", "d/parse", "T1 d s", "T1/parse", "d x comp-d", "c s", "probe s", "c/probe",
        "c x comp"))
    for program, mode in programs:
        d, t1, lim = med[program + " d"], med[program + " d T1"], med[program + " parse"]
        c, pr = med[program + " c"], med[program + " probe"]
        print("%-9s %8.3f %8.3f %8.2f %9.3f %9.2f %10.2f   %8.3f %8.3f %9.2f %11.2f" % (
            "%s -%d" % (program, mode), d, lim, lim / d, t1, lim / t1, med["lzw d"] / d, c, pr, pr / c,
            med["lzw c"] / c))
    print("(d: with the copy thread; T1: QPK_THREADS=1; x comp: speed as a multiple of compress -b16's,"
          " x comp-d of compress -d's; parse-only and probe-only builds write their output too)")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", default=os.path.join(os.path.dirname(ROOT), "shared", "corpus"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--large-mb", type=int, default=300)
    ap.add_argument("--quick", action="store_true", help="only the concatenated corpus")
    ap.add_argument("--targets", action="store_true",
                    help="each program at its default mode, with threads and with QPK_THREADS=1, against "
                         "gzip -6, compress -b16 and zstd -3, on the concatenated corpus (one block) and the "
                         "generated large input (several blocks; --repeat medians for both)")
    ap.add_argument("--limits", action="store_true",
                    help="on one block, restore against a parse-only build and compress against a probe-only "
                         "walk, as the fraction of each limit reached")
    ap.add_argument("--svg", default=os.path.join(ROOT, "bench", "results.svg"))
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)  # the tools run in their own directories
    ensure_peers()

    qpk = [qpk_tool(args.build, f.program, m) for f in built_formats(args.build) for m in sample_modes(f)]
    targets = default_modes(args.build)
    for t in qpk:
        if not t.available:
            print("skipping %s: not built" % t.label, file=sys.stderr)
    tools = [t for t in qpk if t.available] + peers()
    if args.targets:
        pinned = [qpk_tool(args.build, t.name, int(t.label.split()[1][1:]), threads=1)
                  for t in tools if t.label in targets]
        front = [t for t in [qpk_front_tool(args.build, "-F04", 2)] if t.available]
        tools = ([t for t in tools if t.label in targets] + pinned + front +
                 [t for t in tools if t.label in ("gzip -6", "compress -b16", "zstd -3")])

    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work_root = tempfile.mkdtemp(prefix="qpk-bench-", dir=shm)
    try:
        files = sorted(os.path.join(d, f) for d, _, fs in os.walk(args.corpus) for f in fs if f != "README.md")
        inputs = os.path.join(work_root, "inputs")
        os.makedirs(inputs)
        concat = os.path.join(inputs, "corpus.cat")
        with open(concat, "wb") as out:
            for f in files:
                out.write(open(f, "rb").read())
        if args.limits:
            measure_limits(args.build, concat, args.repeat, work_root)
            return
        size, rows = measure(tools, concat, args.repeat, work_root)
        print_table("concatenated corpus", size, rows)
        print_targets(size, rows, targets)
        if not args.targets:
            write_svg(args.svg, "concatenated corpus (%d bytes): ratio against speed, one core" % size, rows,
                      program_colors(args.build))
        if args.quick:
            return
        if args.targets:
            large = os.path.join(inputs, "large.bin")
            make_large(large, args.large_mb, files)
            size, rows = measure(tools, large, args.repeat, work_root)
            print_table("generated %d MB" % args.large_mb, size, rows)
            print_targets(size, rows, targets)
            return
        for f in files:
            local = os.path.join(inputs, os.path.basename(f))
            shutil.copy(f, local)
            size, rows = measure(tools, local, args.repeat, work_root)
            print_table(os.path.relpath(f, args.corpus), size, rows)
            os.remove(local)
        large = os.path.join(inputs, "large.bin")
        make_large(large, args.large_mb, files)
        size, rows = measure(tools, large, 1, work_root)
        print_table("generated %d MB" % args.large_mb, size, rows)
    finally:
        shutil.rmtree(work_root)


if __name__ == "__main__":
    main()
