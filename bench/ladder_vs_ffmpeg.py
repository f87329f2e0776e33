#!/usr/bin/env python3
"""The engine's file job against ffmpeg on the same 4-ray ladder.

A 20 s 1080p30 clip with AAC audio goes through
  - the engine: vusk-demo (the C interface's file job) with a profile of
    1920x1080/1280x720/854x480/640x360 at 6000/3000/1500/800 kbit/s, x264
    veryfast, 4 s slices, uploaded to the stand-in broker through the
    stand-in service (both on 127.0.0.1, started here);
  - ffmpeg: split + scale into the same ladder, x264 veryfast with a fixed
    4 s GOP, AAC 128k, HLS with 4 s segments and -var_stream_map.
The two alternate; after one warm-up run of each, three runs of each are
measured and the medians reported: whole-process wall time and CPU (user +
system, children included), peak memory, and for the engine the time to the
first slice the broker acknowledged and the stand-ins' own CPU (reported
apart). A file job's slices carry the top ray only (the lower rays are made
from each slice later), so ffmpeg encoding the top ray alone is measured as
well, and what the engine's slices hold is printed (vusk-slice-check), with
the luma PSNR against the source of the last engine run's top ray and of
ffmpeg's. The last engine run's "Wait times:" lines are printed from its log.

  python3 bench/ladder_vs_ffmpeg.py --build build/release [--runs 3] [--work DIR] [--perf]

--perf records one more engine run with `perf record -g` and prints the top
of its report.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE_PORT = 8000  # the developer service port of QUARLO_DEV=1
BROKER_ID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"  # the stand-ins' shared defaults
LADDER = [(1920, 1080, 6000), (1280, 720, 3000), (854, 480, 1500), (640, 360, 800)]
AUDIO_KBPS = 128


def make_source(path, rate="30", seconds=20):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=" + rate,
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-b:a", "192k", path], check=True)


def profile_text(fps=30):
    # The engine's profiles list rays smallest first: the last is the top ray.
    rays = [{"maxW": w, "maxH": h, "vKbps": kbps, "aKbps": AUDIO_KBPS, "fps": fps, "preset": "veryfast",
             "profile": "high"} for (w, h, kbps) in reversed(LADDER)]
    return json.dumps({"rays": rays, "slicedur": 4})


def cpu_seconds(pid):
    """User + system seconds a live process has used so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def wait_printed_port(path, proc):
    for _ in range(100):
        try:
            with open(path) as f:
                m = re.search(r"^PORT (\d+)$", f.read(), re.M)
            if m:
                return int(m.group(1))
        except OSError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("peer did not start: see " + path)


def measured(args, env=None, cwd=None, watch=None):
    """Runs args; wall, CPU (children included), peak RSS in MB, the exit
    code, and the seconds until the file pattern watch() first exists."""
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    first = None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        if first is None and watch is not None and watch():
            first = time.monotonic() - start
        time.sleep(0.02)
    wall = time.monotonic() - start
    if first is None and watch is not None and watch():
        first = wall
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "rss_mb": usage.ru_maxrss / 1024.0,
            "code": proc.returncode, "first_slice": first, "stderr": err}


class Peers:
    """The stand-in service and broker for one engine run."""

    def __init__(self, work, fps=30):
        self.work = work
        self.key = secrets.token_hex(16)
        self.slices = os.path.join(work, "slices")
        shutil.rmtree(self.slices, ignore_errors=True)
        os.makedirs(self.slices)
        py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        self.service = subprocess.Popen(
            [py, os.path.join(ROOT, "tests/support/cms_mock.py"), "--account", "bench:" + self.key,
             "--port", str(SERVICE_PORT)], stdout=open(os.path.join(work, "service.out"), "w"),
            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.broker = subprocess.Popen(
            ["node", os.path.join(ROOT, "tests/support/fake_broker.js"), "--port", "0", "--out", self.slices],
            stdout=open(os.path.join(work, "broker.out"), "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_printed_port(os.path.join(work, "service.out"), self.service)
            broker_port = wait_printed_port(os.path.join(work, "broker.out"), self.broker)
            config = {"brokers": [{"id": BROKER_ID, "hostname": "127.0.0.1", "broker_path": "127.0.0.1:%d" % broker_port,
                                   "port": broker_port, "zone": "local"}], "profile": profile_text(fps)}
            request = urllib.request.Request("http://127.0.0.1:%d/_mock/config" % SERVICE_PORT,
                                             json.dumps(config).encode(), method="POST")
            urllib.request.urlopen(request, timeout=5).read()
        except Exception:
            self.stop()
            raise

    def first_slice(self):
        for d in os.listdir(self.slices):
            if os.path.exists(os.path.join(self.slices, d, "0.bin")):
                return True
        return False

    def cpu(self):
        return cpu_seconds(self.service.pid) + cpu_seconds(self.broker.pid)

    def stop(self):
        for p in (self.broker, self.service):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)


def engine_env(peers):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
           and k not in ("QUARLO_SITE", "QUARLO_ZONE")}
    # As in scripts/run-demo.sh: service calls stay on 127.0.0.1 whatever the
    # developer host is; the broker is reached directly.
    env.update({"QUARLO_DEV": "1", "http_proxy": "http://127.0.0.1:%d" % SERVICE_PORT, "no_proxy": "127.0.0.1",
                "VUSK_USER": "bench", "VUSK_API_KEY": peers.key})
    return env


def run_engine(demo, source, work, prefix=None, fps=30):
    log = os.path.join(work, "engine.log")
    if os.path.exists(log):
        os.unlink(log)
    peers = Peers(work, fps)
    try:
        args = (prefix or []) + [demo, "file", source, "--log", log]
        r = measured(args, env=engine_env(peers), watch=peers.first_slice)
        r["peers_cpu"] = peers.cpu()
        r["slices"] = sum(len(files) for _, _, files in os.walk(peers.slices))
    finally:
        peers.stop()
    if r["code"] != 0:
        raise RuntimeError("engine run failed (%d): %s\nlog: %s" % (r["code"], r["stderr"][-2000:], log))
    return r


def run_ffmpeg(source, work, ladder=LADDER):
    out = os.path.join(work, "hls")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    n = len(ladder)
    graph = "[0:v]split=%d%s;" % (n, "".join("[s%d]" % i for i in range(n)))
    graph += ";".join("[s%d]scale=%d:%d[v%d]" % (i, w, h, i) for i, (w, h, _) in enumerate(ladder))
    args = ["ffmpeg", "-v", "error", "-y", "-i", source, "-filter_complex", graph]
    for i in range(n):
        args += ["-map", "[v%d]" % i, "-map", "0:a:0"]
    for i, (_, _, kbps) in enumerate(ladder):
        args += ["-c:v:%d" % i, "libx264", "-b:v:%d" % i, "%dk" % kbps]
    args += ["-preset", "veryfast", "-g", "120", "-keyint_min", "120", "-sc_threshold", "0",
             "-c:a", "aac", "-b:a", "%dk" % AUDIO_KBPS,
             "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
             "-var_stream_map", " ".join("v:%d,a:%d" % (i, i) for i in range(n)),
             "-hls_segment_filename", os.path.join(out, "v%v_%03d.ts"), os.path.join(out, "v%v.m3u8")]
    r = measured(args)
    if r["code"] != 0:
        raise RuntimeError("ffmpeg failed: " + r["stderr"][-2000:])
    return r


def psnr(video, source, raw_fps=None):
    """The average luma PSNR (dB) of video against source, frame by frame in
    order; None when ffmpeg reports none."""
    norm = "settb=AVTB,setpts=N/30/TB"
    args = ["ffmpeg", "-nostats", "-hide_banner"] + (["-r", str(raw_fps)] if raw_fps else []) + [
        "-i", video, "-i", source, "-lavfi", "[0:v]%s[a];[1:v]%s[b];[a][b]psnr" % (norm, norm), "-an", "-f", "null", "-"]
    out = subprocess.run(args, capture_output=True, text=True).stderr
    m = re.search(r"PSNR y:([0-9.]+)", out)
    return float(m.group(1)) if m else None


def wait_times(log):
    try:
        with open(log, errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return []
    out, keep = [], 0
    for line in lines:
        if "Wait times:" in line:
            out, keep = [line.rstrip()], 40
        elif keep > 0:
            out.append(line.rstrip())
            keep -= 1
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/vusk_ladder_bench")
    parser.add_argument("--perf", action="store_true")
    args = parser.parse_args()
    demo = os.path.join(os.path.abspath(args.build), "tools/vusk-demo/vusk-demo")
    if not os.access(demo, os.X_OK):
        sys.exit("no vusk-demo in %s (build the vusk-demo target, Release)" % args.build)
    os.makedirs(args.work, exist_ok=True)
    source = os.path.join(args.work, "source_1080p30_20s.mp4")
    if not os.path.exists(source):
        make_source(source)

    print("cores: %d (affinity %d), load average (1 min) at the start: %.1f"
          % (os.cpu_count(), len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("warm-up: engine, ffmpeg")
    run_engine(demo, source, args.work)
    run_ffmpeg(source, args.work)
    engine, ffmpeg, top = [], [], []
    for i in range(args.runs):
        engine.append(run_engine(demo, source, args.work))
        ffmpeg.append(run_ffmpeg(source, args.work))
        # The top ray alone, for comparison with a file job whose slices
        # carry one ray.
        top.append(run_ffmpeg(source, args.work, LADDER[:1]))
        e, f, t = engine[-1], ffmpeg[-1], top[-1]
        print("run %d: engine wall %.2f s cpu %.2f s rss %.0f MB first slice %s s (stand-ins cpu %.2f s, %d slices)"
              " | ffmpeg wall %.2f s cpu %.2f s rss %.0f MB | ffmpeg top ray wall %.2f s cpu %.2f s"
              % (i + 1, e["wall"], e["cpu"], e["rss_mb"],
                 "%.2f" % e["first_slice"] if e["first_slice"] is not None else "-", e["peers_cpu"], e["slices"],
                 f["wall"], f["cpu"], f["rss_mb"], t["wall"], t["cpu"]))

    def med(runs, key):
        values = [r[key] for r in runs if r[key] is not None]
        return statistics.median(values) if values else float("nan")

    ew, ec, fw, fc = med(engine, "wall"), med(engine, "cpu"), med(ffmpeg, "wall"), med(ffmpeg, "cpu")
    print()
    print("median of %d (after a warm-up):" % args.runs)
    print("  engine: wall %.2f s, cpu %.2f s, peak rss %.0f MB, first acknowledged slice %.2f s, stand-ins cpu %.2f s"
          % (ew, ec, med(engine, "rss_mb"), med(engine, "first_slice"), med(engine, "peers_cpu")))
    print("  ffmpeg: wall %.2f s, cpu %.2f s, peak rss %.0f MB" % (fw, fc, med(ffmpeg, "rss_mb")))
    print("  engine/ffmpeg: wall %.2fx (goal <= 0.7x), cpu %.2fx (goal <= 1.0x)" % (ew / fw, ec / fc))
    tw, tc, tr = med(top, "wall"), med(top, "cpu"), med(top, "rss_mb")
    print("  ffmpeg, top ray only: wall %.2f s, cpu %.2f s, peak rss %.0f MB" % (tw, tc, tr))
    print("  engine/ffmpeg top ray: wall %.2fx (goal <= 0.7x), cpu %.2fx (goal <= 0.9x), peak rss %.2fx (goal <= 1.0x)"
          % (ew / tw, ec / tc, med(engine, "rss_mb") / tr))
    print("  load average (1 min) at the end: %.1f" % os.getloadavg()[0])
    check = os.path.join(os.path.abspath(args.build), "tests/tools/vusk-slice-check")
    slices = os.path.join(args.work, "slices")
    if os.access(check, os.X_OK) and os.path.isdir(slices):
        for asset in os.listdir(slices):
            video = os.path.join(args.work, "engine_top_ray.h264")
            r = subprocess.run([check, os.path.join(slices, asset), "--video-out", video], capture_output=True,
                               text=True)
            print()
            print("what the last engine run's slices hold:")
            print("\n".join(r.stdout.splitlines()[:2] + r.stdout.splitlines()[-1:]))
            # The quality of the same work: both top rays against the source.
            engine_psnr = psnr(video, source, raw_fps=30)
            ffmpeg_psnr = psnr(os.path.join(args.work, "hls", "v0.m3u8"), source)
            print("luma PSNR against the source: engine top ray %s dB, ffmpeg top ray %s dB"
                  % tuple("%.2f" % v if v is not None else "-" for v in (engine_psnr, ffmpeg_psnr)))
    lines = wait_times(os.path.join(args.work, "engine.log"))
    if lines:
        print()
        print("last engine run, graph wait times:")
        print("\n".join(lines))

    if args.perf:
        data = os.path.join(args.work, "perf.data")
        run_engine(demo, source, args.work, prefix=["perf", "record", "-g", "-q", "-o", data, "--"])
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio",
                                 "-g", "none", "--percent-limit", "1.5"], capture_output=True, text=True)
        print()
        print("perf (one engine run, self time):")
        print("\n".join(l for l in report.stdout.splitlines() if l and not l.startswith("#")))


if __name__ == "__main__":
    main()
