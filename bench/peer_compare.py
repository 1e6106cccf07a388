import subprocess, sys, os, statistics
# Whole-process decode timing of kz9 against the peer decoder, alternating runs, medians of
# wall and processor time and the ratio of the fastest runs; the peer always runs on the first
# core given.
# usage: peer_compare.py RUNS CORES [--ab OTHER_KZ9] KZ9 [kz9 decode options...]
# Streams: KZ9_STREAMS (default /work/shared/bench/streams); the peer's whole command line in
# PEER_COMMAND, with {clip} standing for vga, hd or fhd (its streams as the streams README
# makes them).
args = sys.argv[1:]
runs = int(args.pop(0)); cores = args.pop(0)
other = None
if args[0] == '--ab': args.pop(0); other = args.pop(0)
k = args.pop(0); extra = args
S = os.environ.get('KZ9_STREAMS', '/work/shared/bench/streams')
peer = os.environ.get('PEER_COMMAND', '')
pairs = [('vga', 'vga-1070k'), ('hd', 'hd-2580k'), ('fhd', 'fhd-5850k')]
import time
def t(cmd):
    a = time.perf_counter()
    p = subprocess.Popen(['taskset', '-c', cores] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    w = time.perf_counter() - a
    return w, ru.ru_utime + ru.ru_stime
def t2(cmd):
    a = time.perf_counter()
    p = subprocess.Popen(['taskset', '-c', cores.split(',')[0]] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    return time.perf_counter() - a, ru.ru_utime + ru.ru_stime
for name, kz in pairs:
    A, B = [], []
    for i in range(runs):
        if other: A.append(t([other, 'decode', f'{S}/{kz}.kz9', '-o', '/dev/null'] + extra))
        else: A.append(t2(peer.replace('{clip}', name).split()))
        B.append(t([k, 'decode', f'{S}/{kz}.kz9', '-o', '/dev/null'] + extra))
    aw, ac = statistics.median(x[0] for x in A), statistics.median(x[1] for x in A)
    bw, bc = statistics.median(x[0] for x in B), statistics.median(x[1] for x in B)
    lab = 'base' if other else 'peer'
    # On a shared machine the fastest run of each is the one least disturbed by other work.
    am, bm = min(x[0] for x in A), min(x[0] for x in B)
    print(f'{name:4} {lab} {aw*1000:7.1f} ms (cpu {ac*1000:7.1f})  kz9 {bw*1000:7.1f} ms (cpu {bc*1000:7.1f})  wall ratio {aw/bw:.2f}x  cpu ratio {ac/bc:.2f}x  fastest {am/bm:.2f}x', flush=True)
