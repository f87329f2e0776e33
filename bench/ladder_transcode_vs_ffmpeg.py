#!/usr/bin/env python3
"""The whole ladder made by the engine against ffmpeg's 4-ray HLS ladder.

The engine side runs the file job (vusk-demo against the stand-in service
and broker, as bench/ladder_vs_ffmpeg.py does), whose slices carry the top
ray, and then transcodes every received slice to the three lower rays with
the in-memory call TranscodeMemory2 of libvusk-dralox.so, slices in
parallel across the cores. Beside it, in the same run, ffmpeg makes the same
4-ray HLS ladder from the same source (the command of ladder_vs_ffmpeg.py).

Printed: wall, CPU (user + system, children included) and peak RSS of both
and their ratios, after one warm-up and as the median of --runs; then, from
the last run, for each lower ray the video bit rate both reached beside the
profile's, and the luma PSNR of both against the source scaled to the ray's
size, frame by frame. The run fails (exit 1) when either bit rate is more
than 10 % off the profile's (the PSNR of unequal rates says nothing), or when
a ray's frames do not line up with the source's (another frame count, or
another first or later presentation time once each starts at 0).

Then sources at 25 and 23.976 fps go through the same file job and
transcode under 30 and 60 fps rays (the ladder's sizes and bit rates, one
run each): every ray, the file job's top ray and the transcoded ones, must
be within 5 % of its entry, its stream must say the rate the pictures come
at, and every picture must be kept. --rates-only runs these checks alone.

Pinned to fewer cores (taskset), the transcode pool takes one process per
core it may run on.

  python3 bench/ladder_transcode_vs_ffmpeg.py --build build/release [--runs 3] [--work DIR] [--rates-only]
"""
import argparse
import ctypes
import multiprocessing
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ left in the checkout
import ladder_vs_ffmpeg as lvf  # noqa: E402

# The transcode request's layout (captions/transcode_command.h): 13928 bytes.
TC_SIZE = 13928
TC_OUT_INFO = 0
TC_INPUT = 16
TC_INPUT_LEN = 24
TC_PROFILE = 416
TC_DEST_LENS = 720
TC_DESTS = 848
TC_SLICE_NUMBER = 12084

_lib = None


def _transcode_one(job):
    """Worker: one slice file to the lower rays' TS files; None or an error."""
    global _lib
    library, profile, path, number, out = job
    if _lib is None:
        _lib = ctypes.CDLL(library)
        _lib.TranscodeMemory2.argtypes = [ctypes.c_void_p]
        _lib.transcode_command_cleanup.argtypes = [ctypes.c_void_p]
    with open(path, "rb") as f:
        data = f.read()
    slice_buf = ctypes.create_string_buffer(data, len(data))
    profile_buf = ctypes.create_string_buffer(profile.encode())
    cmd = ctypes.create_string_buffer(TC_SIZE)
    base = ctypes.addressof(cmd)
    ctypes.c_void_p.from_address(base + TC_INPUT).value = ctypes.addressof(slice_buf)
    ctypes.c_int32.from_address(base + TC_INPUT_LEN).value = len(data)
    ctypes.c_void_p.from_address(base + TC_PROFILE).value = ctypes.addressof(profile_buf)
    ctypes.c_uint32.from_address(base + TC_SLICE_NUMBER).value = number
    r = _lib.TranscodeMemory2(base)
    error = None
    if r != 0:
        info = ctypes.c_char_p.from_address(base + TC_OUT_INFO).value
        error = "slice %d: result %d %s" % (number, r, info.decode(errors="replace") if info else "")
    else:
        for ray in range(len(lvf.LADDER) - 1):
            n = ctypes.c_int32.from_address(base + TC_DEST_LENS + 4 * ray).value
            p = ctypes.c_void_p.from_address(base + TC_DESTS + 8 * ray).value
            with open(os.path.join(out, "ray%d_%05d.ts" % (ray, number)), "wb") as f:
                f.write(ctypes.string_at(p, n) if p and n > 0 else b"")
    _lib.transcode_command_cleanup(base)
    return error


def transcode_slices(library, slices_dir, out, fps=30):
    """Every slice of the file job's asset through TranscodeMemory2 in a pool
    of one process per core; wall, CPU and peak RSS of the pool."""
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.unlink(os.path.join(out, name))
    jobs = []
    for asset in os.listdir(slices_dir):
        for name in os.listdir(os.path.join(slices_dir, asset)):
            m = re.match(r"(\d+)\.bin$", name)
            if m:
                jobs.append((library, lvf.profile_text(fps), os.path.join(slices_dir, asset, name), int(m.group(1)), out))
    jobs.sort(key=lambda j: j[3])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with multiprocessing.get_context("fork").Pool(len(os.sched_getaffinity(0))) as pool:
        errors = [e for e in pool.map(_transcode_one, jobs, chunksize=1) if e]
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if errors:
        raise RuntimeError("\n".join(errors[:5]))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"wall": wall, "cpu": cpu, "rss_mb": after.ru_maxrss / 1024.0, "slices": len(jobs)}


def concat(parts, path):
    with open(path, "wb") as f:
        for p in parts:
            with open(p, "rb") as src:
                f.write(src.read())


FPS = 30
RATE_TOLERANCE = 0.10


def video_frames(path):
    """Presentation times (s) and sizes (bytes) of the first video stream's
    packets, in presentation order."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,size",
                        "-of", "csv=p=0", path], capture_output=True, text=True, check=True)
    frames = []
    for i, line in enumerate(r.stdout.split()):
        pts, size = line.split(",")[:2]
        frames.append((float(pts) if pts != "N/A" else float(i), int(size)))
    frames.sort()
    return frames


def kbps(frames, fps=FPS):
    """Video bit rate over the frames' own duration (one frame each at the
    source's fps)."""
    return sum(size for _, size in frames) * 8.0 / (len(frames) / float(fps)) / 1000.0 if frames else 0.0


def misalignment(frames, reference, fps=FPS):
    """Why frames do not line up with reference frame by frame, or None: the
    same count, and once both start at 0 the same time for each frame
    (within half a frame)."""
    if len(frames) != len(reference):
        return "%d frames against the source's %d" % (len(frames), len(reference))
    f0, r0 = frames[0][0], reference[0][0]
    for i, ((t, _), (u, _)) in enumerate(zip(frames, reference)):
        if abs((t - f0) - (u - r0)) > 0.5 / fps:
            return "frame %d at %.3f s from the first, the source's at %.3f s" % (i, t - f0, u - r0)
    return None


def psnr(distorted, source, w, h):
    """Average luma PSNR of distorted against the source scaled to w x h, and
    the number of frame pairs compared; both streams start at 0."""
    with tempfile.NamedTemporaryFile(suffix=".log") as stats:
        r = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", distorted, "-i", source, "-lavfi",
                            "[1:v]scale=%d:%d,setpts=PTS-STARTPTS[ref];[0:v]setpts=PTS-STARTPTS[d];"
                            "[d][ref]psnr=stats_file=%s" % (w, h, stats.name), "-an", "-f", "null", "-"],
                           capture_output=True, text=True)
        with open(stats.name) as f:
            pairs = sum(1 for line in f if line.startswith("n:"))
    m = re.search(r"PSNR y:([\d.inf]+)", r.stderr)
    return (float(m.group(1)) if m else float("nan")), pairs


def stream_rate(path):
    """The frame rate the first H.264 stream's parameter set says (its
    timing: time_scale / (2 x num_units_in_tick)), or None."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-map", "0:v:0", "-c:v", "copy",
                        "-bsf:v", "trace_headers", "-frames:v", "1", "-f", "null", "-"], capture_output=True, text=True)
    tick = re.search(r"num_units_in_tick\s.*= (\d+)", r.stderr)
    scale = re.search(r"time_scale\s.*= (\d+)", r.stderr)
    if not tick or not scale or int(tick.group(1)) == 0:
        return None
    return int(scale.group(1)) / (2.0 * int(tick.group(1)))


# Sources slower than the rays: every ray is encoded at the pictures' own rate
# and still reaches its bit rate.
RATE_SOURCES = [("25", 25.0), ("24000/1001", 24000 / 1001.0)]
RATE_RAYS = [30, 60]
RATE_SECONDS = 12
RATE_CHECK_TOLERANCE = 0.05


def rate_checks(demo, library, build, work):
    """The file job and the transcode on sources at 25 and 23.976 fps under
    30 and 60 fps rays; the problems found (each ray's bit rate within 5 %
    of its entry, the stream's rate the pictures', every picture kept)."""
    check = os.path.join(build, "tests/tools/vusk-slice-check")
    failures = []
    for rate, fps in RATE_SOURCES:
        source = os.path.join(work, "source_1080p_%s_%ds.mp4" % (rate.replace("/", "_"), RATE_SECONDS))
        if not os.path.exists(source):
            lvf.make_source(source, rate, RATE_SECONDS)
        reference = video_frames(source)
        for ray_fps in RATE_RAYS:
            lvf.run_engine(demo, source, work, fps=ray_fps)
            slices = os.path.join(work, "slices")
            out = os.path.join(work, "rate_rays")
            transcode_slices(library, slices, out, ray_fps)
            streams = []
            top = os.path.join(work, "rate_top.h264")
            for asset in os.listdir(slices):
                subprocess.run([check, os.path.join(slices, asset), "--video-out", top], capture_output=True)
            streams.append((lvf.LADDER[0], "file job", top))
            for i, ladder in enumerate(lvf.LADDER[1:], start=1):
                ray = len(lvf.LADDER) - 1 - i
                parts = sorted(os.path.join(out, n) for n in os.listdir(out) if n.startswith("ray%d_" % ray))
                path = os.path.join(work, "rate_ray%d.ts" % ray)
                concat(parts, path)
                streams.append((ladder, "transcode", path))
            line = "  source %.3f fps, %d fps rays:" % (fps, ray_fps)
            for (w, h, asked), who, path in streams:
                frames = video_frames(path) if os.path.exists(path) else []
                got = kbps(frames, fps)
                off = got / asked - 1.0
                said = stream_rate(path) if frames else None
                line += " %dp %s %.0f (%+.1f %%, stream %s fps);" % (
                    h, who, got, 100 * off, "%.3f" % said if said else "-")
                what = "%.3f fps source, %d fps ray %dx%d (%s)" % (fps, ray_fps, w, h, who)
                if abs(off) > RATE_CHECK_TOLERANCE:
                    failures.append("%s at %.0f kbit/s, %+.1f %% off its %d" % (what, got, 100 * off, asked))
                if said is None or abs(said - fps) > 0.01:
                    failures.append("%s: the stream says %s fps, the pictures come at %.3f" % (what, said, fps))
                # The file job's elementary stream has no times of its own:
                # its pictures are counted.
                if who == "file job":
                    why = None if len(frames) == len(reference) else "%d pictures against the source's %d" % (
                        len(frames), len(reference))
                else:
                    why = misalignment(frames, reference, fps) if frames else "no pictures"
                if why:
                    failures.append("%s is not aligned with the source: %s" % (what, why))
            print(line)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(lvf.ROOT, "build/release"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/vusk_ladder_transcode_bench")
    parser.add_argument("--rates-only", action="store_true", help="only the checks of sources slower than the rays")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    demo = os.path.join(build, "tools/vusk-demo/vusk-demo")
    library = os.path.join(build, "engine/libvusk-dralox.so")
    for need in (demo, library):
        if not os.path.exists(need):
            sys.exit("no %s (build the vusk-demo target, Release)" % need)
    os.makedirs(args.work, exist_ok=True)
    source = os.path.join(args.work, "source_1080p30_20s.mp4")
    if not os.path.exists(source):
        lvf.make_source(source)
    rays_out = os.path.join(args.work, "rays")
    if args.rates_only:
        print("sources slower than the rays (video kbit/s against each ray's entry):")
        failures = rate_checks(demo, library, build, args.work)
        if failures:
            print("FAILED:")
            print("\n".join("  " + f for f in failures))
            sys.exit(1)
        return

    def engine_ladder():
        job = lvf.run_engine(demo, source, args.work)
        t = transcode_slices(library, os.path.join(args.work, "slices"), rays_out)
        return {"wall": job["wall"] + t["wall"], "cpu": job["cpu"] + t["cpu"],
                "rss_mb": max(job["rss_mb"], t["rss_mb"]), "job_wall": job["wall"], "transcode_wall": t["wall"],
                "slices": t["slices"]}

    print("cores: %d (affinity %d), load average (1 min) at the start: %.1f"
          % (os.cpu_count(), len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("warm-up: engine, ffmpeg")
    engine_ladder()
    lvf.run_ffmpeg(source, args.work)
    engine, ffmpeg = [], []
    for i in range(args.runs):
        engine.append(engine_ladder())
        ffmpeg.append(lvf.run_ffmpeg(source, args.work))
        e, f = engine[-1], ffmpeg[-1]
        print("run %d: engine wall %.2f s (file job %.2f s + %d slices transcoded in %.2f s) cpu %.2f s rss %.0f MB"
              " | ffmpeg wall %.2f s cpu %.2f s rss %.0f MB"
              % (i + 1, e["wall"], e["job_wall"], e["slices"], e["transcode_wall"], e["cpu"], e["rss_mb"],
                 f["wall"], f["cpu"], f["rss_mb"]))

    def med(runs, key):
        return statistics.median(r[key] for r in runs)

    ew, ec, er = med(engine, "wall"), med(engine, "cpu"), med(engine, "rss_mb")
    fw, fc, fr = med(ffmpeg, "wall"), med(ffmpeg, "cpu"), med(ffmpeg, "rss_mb")
    print()
    print("median of %d (after a warm-up):" % args.runs)
    print("  engine (file job + in-memory transcode): wall %.2f s, cpu %.2f s, peak rss %.0f MB" % (ew, ec, er))
    print("  ffmpeg 4-ray HLS ladder:                 wall %.2f s, cpu %.2f s, peak rss %.0f MB" % (fw, fc, fr))
    print("  engine/ffmpeg: wall %.2fx (goal <= 0.7x), cpu %.2fx, peak rss %.2fx" % (ew / fw, ec / fc, er / fr))
    print("  load average (1 min) at the end: %.1f" % os.getloadavg()[0])
    print()
    print("each lower ray of the last run (bit rates of the video stream, PSNR (y) against the source):")
    hls = os.path.join(args.work, "hls")
    reference = video_frames(source)
    failures = []
    for i, (w, h, asked) in enumerate(lvf.LADDER[1:], start=1):
        ray = len(lvf.LADDER) - 1 - i  # the engine numbers rays smallest first
        parts = sorted(os.path.join(rays_out, n) for n in os.listdir(rays_out) if n.startswith("ray%d_" % ray))
        mine = os.path.join(args.work, "engine_ray%d.ts" % ray)
        concat(parts, mine)
        theirs_parts = sorted(os.path.join(hls, n) for n in os.listdir(hls) if re.match(r"v%d_\d+\.ts$" % i, n))
        theirs = os.path.join(args.work, "ffmpeg_v%d.ts" % i)
        concat(theirs_parts, theirs)
        line = "  %dx%d, profile %d kbit/s:" % (w, h, asked)
        results = {}
        for who, path in (("engine", mine), ("ffmpeg", theirs)):
            frames = video_frames(path)
            rate = kbps(frames)
            off = rate / asked - 1.0
            if abs(off) > RATE_TOLERANCE:
                failures.append("%s %dx%d at %.0f kbit/s, %+.0f %% off the profile's %d"
                                % (who, w, h, rate, 100 * off, asked))
            why = misalignment(frames, reference)
            if why:
                failures.append("%s %dx%d is not aligned with the source: %s" % (who, w, h, why))
                value, pairs = float("nan"), 0
            else:
                value, pairs = psnr(path, source, w, h)
                if pairs != len(reference):
                    failures.append("%s %dx%d: %d frame pairs compared, the source has %d"
                                    % (who, w, h, pairs, len(reference)))
            results[who] = value
            line += " %s %.0f kbit/s (%+.1f %%) %.2f dB over %d frames;" % (who, rate, 100 * off, value, pairs)
        print(line + " difference %+.2f dB (goal within 0.3 dB)" % (results["engine"] - results["ffmpeg"]))
    print()
    print("sources slower than the rays (video kbit/s against each ray's entry):")
    failures += rate_checks(demo, library, build, args.work)
    if failures:
        print()
        print("FAILED:")
        print("\n".join("  " + f for f in failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
