#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measures the filter's speed and memory on real documents and prints one Markdown table.

Usage: bench.py [--output FILE] BUILD_DIR [ROUNDS]

The whole chain is also compared with the filter of an earlier revision, built beside this one
under BUILD_DIR/baseline-REVISION (BENCH_BASELINE names the revision; by default the main line
before parallel rendering).

BUILD_DIR holds a Release build (bin/quillpress, bin/quillpress-inspect, bin/*_bench). The table of
figures against their goals is printed; FILE (default BUILD_DIR/bench-results.md) receives it too,
followed by every Google Benchmark result of the band coder's programs. Every figure
is a median over ROUNDS (default 3) rounds; where two programs are compared, their runs alternate
within each round. The rows whose single runs vary most on a busy machine take more rounds: the
60-page chain on every processor at least LONG_CHAIN_ROUNDS, the first bytes of page 1 at least
FIRST_BYTE_ROUNDS. Times are whole-process figures: wall clock from start to exit, CPU seconds
(user + sys) of the process and the children it waited for, peak resident memory (VmHWM) of the
filter process alone, sampled every 10 ms while it runs. The first-byte rows time the whole chain
to the filter's first byte on standard output (page 1's), the converters' memory row sums the
resident memory of every process the filter started, and the two-processor rows run both chains
under taskset -c 0,1.

The documents: pages 1-5 of Debian's libtasn1 manual followed by the spooler's test page. The test
page, /usr/share/cups/data/testprint, is a banner description that the spooler turns into a PDF with
its bannertopdf filter; the bench runs that filter once, as the spooler's chain does. The photograph
document: four full-page Letter pages, each one of GNOME's desktop backgrounds (gnome-backgrounds),
decoded with dwebp, coded as JPEG with cjpeg and placed on the page by a small PDF writer here.
"""

import dataclasses
import json
import os
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLOR_PPD = os.path.join(SOURCE, "ppd", "kavro-contone-color.ppd")
CUPS_FILTERS = "/usr/lib/cups/filter"
PDFTORASTER = os.path.join(CUPS_FILTERS, "pdftoraster")
MANUAL = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"
TESTPRINT = "/usr/share/cups/data/testprint"
COLOUR_600 = "Resolution=600dpi ColorModel=RGB"
GREY_600 = "Resolution=600dpi ColorModel=Gray"
COLOUR_1200 = "Resolution=1200dpi ColorModel=RGB"
FIRST_PAGE_PAUSE_S = 2.0
TWO_PROCESSORS = "0,1"
BACKGROUNDS = "/usr/share/backgrounds/gnome"
PHOTOGRAPHS = ["adwaita-l", "licorice-l", "wood-l", "wood-d"]
LETTER_POINTS = (612, 792)
BASELINE_REVISION = os.environ.get("BENCH_BASELINE", "07197bb")
# The thread-count rows compare runs of about a second: more rounds than the others.
SCALING_ROUNDS_FACTOR = 3
# The rows whose single runs vary most on a busy machine take at least these rounds.
LONG_CHAIN_ROUNDS = 5
FIRST_BYTE_ROUNDS = 9

# CUPS raster version 3 (uncompressed, as pdftoraster writes it): a sync word, then per page a
# 1796-byte header and cupsBytesPerLine x cupsHeight bytes of pixels.
RASTER_HEADER_BYTES = 1796
OFFSET_DUPLEX = 272
OFFSET_WIDTH, OFFSET_HEIGHT, OFFSET_BYTES_PER_LINE = 372, 376, 392


@dataclasses.dataclass
class Run:
    wall: float  # seconds
    cpu: float  # user + sys seconds of the process and the children it waited for
    user: float  # user seconds alone
    peak_kib: int  # VmHWM of the process itself, 0 when not watched
    status: int


def peak_resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(argv, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, watch_memory=False,
        cpus=None):
    """Runs one process to its end, on the processors `cpus` names (as taskset -c does) when
    given; CPU time from wait4, memory sampled from /proc."""
    if cpus:
        argv = ["taskset", "-c", cpus, *argv]
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    peak = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG if watch_memory else 0)
        if pid:
            break
        peak = max(peak, peak_resident_kib(proc.pid))
        time.sleep(0.01)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return Run(wall, usage.ru_utime + usage.ru_stime, usage.ru_utime, peak, proc.returncode)


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    """Every process below `pid`, the children of each of its threads included."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def available_memory_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def env_with(**values):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    env.update(values)
    return env


def check(result, what, err_path=None):
    problem = result.status != 0
    if err_path and not problem:
        with open(err_path, errors="replace") as f:
            problem = any(line.startswith("ERROR:") for line in f)
    if problem:
        detail = open(err_path, errors="replace").read()[-2000:] if err_path else ""
        sys.exit(f"bench: {what} failed (status {result.status})\n{detail}")


def build_baseline(build, revision):
    """The filter of `revision` as a Release build under BUILD_DIR/baseline-<commit>: its files
    taken from git (no worktree to register), built once and kept for later runs."""
    commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--verify", revision + "^{commit}"],
                            capture_output=True, text=True, check=True).stdout.strip()
    target = os.path.join(build, "baseline-" + commit[:12])
    program = os.path.join(target, "build", "bin", "quillpress")
    if os.path.exists(program):
        return program, commit
    shutil.rmtree(target, ignore_errors=True)
    source = os.path.join(target, "source")
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", commit], stdout=subprocess.PIPE,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    quiet = {"stdout": subprocess.DEVNULL, "check": True}
    subprocess.run(["cmake", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DQP_BUILD_TESTS=OFF",
                    "-DQP_BUILD_BENCH=OFF", "-S", source, "-B", os.path.join(target, "build")],
                   **quiet)
    subprocess.run(["cmake", "--build", os.path.join(target, "build"), "--target", "quillpress"],
                   **quiet)
    return program, commit


class Bench:
    def __init__(self, build, rounds, work, memory, baseline):
        self.filter = os.path.join(build, "bin", "quillpress")
        self.baseline = baseline
        self.inspect = os.path.join(build, "bin", "quillpress-inspect")
        self.build, self.rounds, self.work, self.memory = build, rounds, work, memory
        self.err = os.path.join(work, "filter.err")
        self.real_serverbin = self.path("serverbin-real")
        os.makedirs(os.path.join(self.real_serverbin, "filter"))
        os.symlink(PDFTORASTER, os.path.join(self.real_serverbin, "filter", "pdftoraster"))

    def path(self, name):
        return os.path.join(self.work, name)

    def in_memory(self, name):
        """A file of the pre-rendered pages that stand-in converters and cjpeg read. They live in
        memory (tmpfs): the machine may reclaim page cache that was idle for some seconds, which
        would turn the pages' reading into disk reads within the measured runs."""
        return os.path.join(self.memory, name)

    def serverbin(self, name, script, interpreter="/bin/sh"):
        """A CUPS_SERVERBIN whose filter/pdftoraster is the given script."""
        directory = self.path("serverbin-" + name)
        os.makedirs(os.path.join(directory, "filter"), exist_ok=True)
        converter = os.path.join(directory, "filter", "pdftoraster")
        with open(converter, "w") as f:
            f.write(f"#!{interpreter}\n{script}\n")
        os.chmod(converter, 0o755)
        return directory

    def filter_env(self, serverbin, threads=None):
        env = env_with(PPD=COLOR_PPD, DEVICE_URI="socket://printer.test", CUPS_SERVERBIN=serverbin)
        if threads:
            env["QUILLPRESS_THREADS"] = str(threads)
        # Documents in page ranges, as many converters at once as the machine allows; a stand-in
        # converter writes its raster whatever page range it is given.
        env["QUILLPRESS_CONVERTERS"] = "auto" if serverbin == self.real_serverbin else "1"
        return env

    def run_filter(self, serverbin, options, document, copies="1", threads=None, program=None,
                   cpus=None):
        with open(self.err, "w") as err:
            result = run([program or self.filter, "1", "bench", "bench", copies, options, document],
                         self.filter_env(serverbin, threads), stderr=err, watch_memory=True,
                         cpus=cpus)
        check(result, "filter", self.err)
        return result

    def run_converter(self, options, document):
        result = run([PDFTORASTER, "1", "bench", "bench", "1", options, document],
                     env_with(PPD=COLOR_PPD))
        check(result, "pdftoraster")
        return result

    def run_converter_into_pipe(self, options, document):
        """pdftoraster writing into a pipe that `cat` empties: what any reader of its raster
        costs the converter at the least."""
        result = run(["sh", "-c", 'set -e; "$0" 1 bench bench 1 "$1" "$2" | cat >/dev/null',
                      PDFTORASTER, options, document], env_with(PPD=COLOR_PPD))
        check(result, "pdftoraster | cat")
        return result

    # Documents and pre-rendered rasters.

    def prepare_documents(self):
        testpage = self.path("testpage.pdf")
        with open(testpage, "wb") as out:
            subprocess.run([os.path.join(CUPS_FILTERS, "bannertopdf"), "1", "bench", "bench", "1",
                            "", TESTPRINT], env=env_with(PPD=COLOR_PPD), stdout=out,
                           stderr=subprocess.DEVNULL, check=True)
        pages = [self.path(f"manual-{n}.pdf") for n in range(1, 6)]
        subprocess.run(["pdfseparate", "-f", "1", "-l", "5", MANUAL, self.path("manual-%d.pdf")],
                       check=True)
        self.six_pages = self.path("six-pages.pdf")
        self.two_pages = self.path("two-pages.pdf")
        quiet = {"stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["pdfunite", *pages, testpage, self.six_pages], **quiet)
        subprocess.run(["pdfunite", *pages[:2], self.two_pages], **quiet)
        # Longer documents of the manual's text pages: its first 20, and 60 (36 and 24 again).
        subprocess.run(["pdfseparate", MANUAL, self.path("page-%d.pdf")], **quiet)
        text = [self.path(f"page-{n}.pdf") for n in range(1, 37)]
        self.twenty_pages = self.path("twenty-pages.pdf")
        self.sixty_pages = self.path("sixty-pages.pdf")
        subprocess.run(["pdfunite", *text[:20], self.twenty_pages], **quiet)
        subprocess.run(["pdfunite", *text, *text[:24], self.sixty_pages], **quiet)

    def prepare_photographs(self):
        """The photograph document and its pages as pdftoraster renders them (raster and PPM)."""
        jpegs = []
        for name in PHOTOGRAPHS:
            ppm, jpeg = self.path(name + ".ppm"), self.path(name + ".jpg")
            subprocess.run(["dwebp", "-quiet", os.path.join(BACKGROUNDS, name + ".webp"), "-ppm",
                            "-o", ppm], check=True)
            subprocess.run(["cjpeg", "-quality", "95", "-outfile", jpeg, ppm], check=True)
            jpegs.append(jpeg)
        self.photographs = self.path("photographs.pdf")
        write_image_pdf(self.photographs, jpegs)
        self.photo_raster = self.in_memory("photographs.ras")
        with open(self.photo_raster, "wb") as out:
            subprocess.run([PDFTORASTER, "1", "bench", "bench", "1", COLOUR_600, self.photographs],
                           env=env_with(PPD=COLOR_PPD), stdout=out, stderr=subprocess.DEVNULL,
                           check=True)
        self.photo_ppms = []
        with open(self.photo_raster, "rb") as raster:
            for n, (header, pixels) in enumerate(raster_pages(raster, raster.read(4)), 1):
                self.photo_ppms.append(self.in_memory(f"photo-{n}.ppm"))
                write_ppm(self.photo_ppms[-1], header, pixels)
        if len(self.photo_ppms) != len(PHOTOGRAPHS):
            sys.exit(f"bench: pdftoraster wrote {len(self.photo_ppms)} photograph pages")

    def prepare_rasters(self):
        """The six colour pages as pdftoraster renders them, the same pages as PPM files, and
        pieces of the first three pages for the copies and the first-page runs."""
        self.six_raster = self.in_memory("six-pages.ras")
        with open(self.six_raster, "wb") as out:
            subprocess.run([PDFTORASTER, "1", "bench", "bench", "1", COLOUR_600, self.six_pages],
                           env=env_with(PPD=COLOR_PPD), stdout=out, stderr=subprocess.DEVNULL,
                           check=True)
        self.three_duplex_raster = self.in_memory("three-pages-duplex.ras")
        self.first_page_raster = self.in_memory("first-page.ras")
        self.last_row_raster = self.in_memory("last-row.ras")
        self.later_pages_raster = self.in_memory("later-pages.ras")
        self.ppms = []
        with open(self.six_raster, "rb") as raster, \
                open(self.three_duplex_raster, "wb") as duplex, \
                open(self.first_page_raster, "wb") as first, \
                open(self.last_row_raster, "wb") as last_row, \
                open(self.later_pages_raster, "wb") as later:
            sync = raster.read(4)
            duplex.write(sync)
            first.write(sync)
            for n, (header, pixels) in enumerate(raster_pages(raster, sync), 1):
                self.ppms.append(self.in_memory(f"page-{n}.ppm"))
                write_ppm(self.ppms[-1], header, pixels)
                if n <= 3:
                    # The header field pdftoraster sets for Duplex=DuplexNoTumble.
                    duplex.write(set_duplex(header) + pixels)
                if n == 1:
                    row = raster_number(header, OFFSET_BYTES_PER_LINE)
                    first.write(header + pixels[:-row])
                    last_row.write(pixels[-row:])
                elif n <= 3:
                    later.write(header + pixels)
        if len(self.ppms) != 6:
            sys.exit(f"bench: pdftoraster wrote {len(self.ppms)} pages instead of 6")

    # The measurements.

    def converter_ratio(self, options, document):
        filters, converters, piped, peaks = [], [], [], []
        for _ in range(self.rounds):
            f = self.run_filter(self.real_serverbin, options, document)
            c = self.run_converter(options, document)
            p = self.run_converter_into_pipe(options, document)
            filters.append(f.wall)
            converters.append(c.wall)
            piped.append(p.wall)
            peaks.append(f.peak_kib)
        return (statistics.median(filters), statistics.median(converters), max(peaks),
                statistics.median(piped))

    def chain_ratio(self, options, document, cpus=None, rounds=0):
        """Wall time of the whole chain (filter and real converter), this build over the
        baseline's filter, alternating; on the processors `cpus` names when given; over at least
        `rounds` rounds."""
        ours, theirs = [], []
        for _ in range(max(self.rounds, rounds)):
            ours.append(self.run_filter(self.real_serverbin, options, document, cpus=cpus).wall)
            theirs.append(self.run_filter(self.real_serverbin, options, document,
                                          program=self.baseline, cpus=cpus).wall)
        return statistics.median(ours), statistics.median(theirs)

    def first_byte(self, options, document):
        """Seconds from the start of the whole chain to the filter's first byte on standard
        output, this build and the baseline's filter alternating. The job header leaves together
        with page 1, once that page is coded, so the first byte is page 1's; the filter is
        stopped then (its converters die with it)."""
        ours, theirs = [], []
        for _ in range(max(self.rounds, FIRST_BYTE_ROUNDS)):
            ours.append(self.time_to_first_byte(self.filter, options, document))
            theirs.append(self.time_to_first_byte(self.baseline, options, document))
        return statistics.median(ours), statistics.median(theirs)

    def time_to_first_byte(self, program, options, document):
        with open(self.err, "w") as err:
            start = time.monotonic()
            proc = subprocess.Popen([program, "1", "bench", "bench", "1", options, document],
                                    env=self.filter_env(self.real_serverbin),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                    start_new_session=True)
            first = proc.stdout.read(1)
            elapsed = time.monotonic() - start
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        if not first:
            check(Run(0, 0, 0, 0, proc.returncode or 1), "filter (first byte)", self.err)
        return elapsed

    def converters_memory(self, options, document):
        """One whole chain of this build: the summed resident memory of the processes the filter
        started (its converters), at its peak, sampled every 10 ms; the filter's own peak; and
        the converters' memory budget as the filter reckons it at the start, half of
        MemAvailable."""
        budget_kib = available_memory_kib() // 2
        with open(self.err, "w") as err:
            proc = subprocess.Popen([self.filter, "1", "bench", "bench", "1", options, document],
                                    env=self.filter_env(self.real_serverbin),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err)
            summed, own = 0, 0
            while True:
                pid, status, _ = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    break
                own = max(own, peak_resident_kib(proc.pid))
                summed = max(summed, sum(resident_kib(p) for p in descendants(proc.pid)))
                time.sleep(0.01)
        check(Run(0, 0, 0, own, os.waitstatus_to_exitcode(status)), "filter (memory)", self.err)
        return summed, budget_kib, own

    def coding_cpu(self, name, raster, document, ppms):
        """User CPU of the filter alone on one coding thread over that of cjpeg on the same pages
        (median user seconds of each, alternating)."""
        # cat runs detached from the filter, so its own CPU time is not counted as the filter's.
        cat = self.serverbin(name, f"(cat '{raster}' &)")
        filters, cjpegs, peaks = [], [], []
        for _ in range(self.rounds):
            f = self.run_filter(cat, COLOUR_600, document, threads=1)
            filters.append(f.user)
            peaks.append(f.peak_kib)
            total = 0.0
            for ppm in ppms:
                r = run(["cjpeg", "-quality", "100", "-sample", "2x1", "-dct", "int",
                         "-outfile", os.devnull, ppm], env_with())
                check(r, "cjpeg")
                total += r.user
            cjpegs.append(total)
        return statistics.median(filters), statistics.median(cjpegs), max(peaks)

    def thread_scaling(self, name, raster, document):
        """Wall and CPU seconds of the filter alone with the default number of coding threads and
        with one, in SCALING_ROUNDS_FACTOR times the rounds of alternating pairs, and the median
        of the pairs' wall ratios (default over one). These jobs take about a second, so a single
        slow run on a busy machine moves a ratio of three medians; the pairs' ratios hold when
        the machine's speed drifts."""
        cat = self.serverbin(name + "-threads", f"exec cat '{raster}'")
        default, one = [], []
        for _ in range(SCALING_ROUNDS_FACTOR * self.rounds):
            default.append(self.run_filter(cat, COLOUR_600, document))
            one.append(self.run_filter(cat, COLOUR_600, document, threads=1))
        return (statistics.median(r.wall for r in default), statistics.median(r.wall for r in one),
                statistics.median(r.cpu for r in default), statistics.median(r.cpu for r in one),
                statistics.median(d.wall / o.wall for d, o in zip(default, one)))

    def copies(self):
        cat = self.serverbin("three-duplex", f"exec cat '{self.three_duplex_raster}'")
        options = COLOUR_600 + " Duplex=DuplexNoTumble"
        three, one, three_peak, one_peak = [], [], [], []
        for _ in range(self.rounds):
            r3 = self.run_filter(cat, options, self.six_pages, copies="3")
            r1 = self.run_filter(cat, options, self.six_pages, copies="1")
            three.append(r3.wall)
            one.append(r1.wall)
            three_peak.append(r3.peak_kib)
            one_peak.append(r1.peak_kib)
        return (statistics.median(three), statistics.median(one), max(three_peak),
                max(one_peak))

    def first_page(self):
        """ms from page 1's last raster row reaching the filter to page 1's EndPage on the filter's
        standard output, while the converter pauses before page 2. The clock starts just before
        the converter writes that row, so the figure is an upper bound."""
        mark = self.path("page1-written")
        script = f"""import shutil, sys, time
out = sys.stdout.buffer
def send(path):
    with open(path, "rb") as f:
        shutil.copyfileobj(f, out, 1 << 20)
    out.flush()
send({self.first_page_raster!r})
started = time.monotonic()
send({self.last_row_raster!r})
with open({mark!r}, "w") as f:
    f.write(repr(started))
time.sleep({FIRST_PAGE_PAUSE_S})
send({self.later_pages_raster!r})"""
        serverbin = self.serverbin("paused", script, sys.executable)
        delays, peaks = [], []
        for _ in range(self.rounds):
            if os.path.exists(mark):
                os.remove(mark)
            arrivals, stream, peak = self.filter_with_arrivals(serverbin)
            end_page = first_end_page(self.inspect, stream, self.path("paused.prn"))
            arrived = next(t for t, size in arrivals if size > end_page)
            with open(mark) as f:
                written = float(f.read())
            delays.append((arrived - written) * 1000)
            peaks.append(peak)
        return statistics.median(delays), max(peaks)

    def inspector_png(self):
        """Wall seconds of `quillpress-inspect --png` drawing the six 600 dpi colour pages of the
        filter's stream for them, and its peak memory."""
        stream = self.path("six-pages.prn")
        with open(stream, "wb") as out:
            result = run([self.filter, "1", "bench", "bench", "1", COLOUR_600, self.six_pages],
                         self.filter_env(self.real_serverbin), stdout=out)
        check(result, "filter for the inspector")
        walls, peaks = [], []
        for _ in range(self.rounds):
            r = run([self.inspect, "--png", self.path("previews"), stream], env_with(),
                    watch_memory=True)
            check(r, "quillpress-inspect --png")
            walls.append(r.wall)
            peaks.append(r.peak_kib)
        return statistics.median(walls), max(peaks)

    def filter_with_arrivals(self, serverbin):
        """Runs the filter on the paused converter; returns when each piece of output came."""
        with open(self.err, "w") as err:
            proc = subprocess.Popen(
                [self.filter, "1", "bench", "bench", "1", COLOUR_600, self.six_pages],
                env=self.filter_env(serverbin), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=err)
        chunks, arrivals, size, peak = [], [], 0, 0
        fd = proc.stdout.fileno()
        while True:
            ready, _, _ = select.select([fd], [], [], 0.01)
            if ready:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                size += len(chunk)
                chunks.append(chunk)
                arrivals.append((time.monotonic(), size))
            peak = max(peak, peak_resident_kib(proc.pid))
        proc.stdout.close()
        status = proc.wait()
        check(Run(0, 0, 0, peak, status), "filter with a pausing converter", self.err)
        return arrivals, b"".join(chunks), peak


def raster_pages(raster, sync):
    """(header, pixels) of every page of an uncompressed raster stream after its sync word."""
    if sync != b"3SaR":  # version 3, little-endian
        sys.exit(f"bench: pdftoraster wrote a raster stream of another kind ({sync!r})")
    while True:
        header = raster.read(RASTER_HEADER_BYTES)
        if len(header) < RASTER_HEADER_BYTES:
            return
        size = raster_number(header, OFFSET_HEIGHT) * raster_number(header, OFFSET_BYTES_PER_LINE)
        yield header, raster.read(size)


def raster_number(header, offset):
    return struct.unpack_from("<I", header, offset)[0]


def set_duplex(header):
    return header[:OFFSET_DUPLEX] + struct.pack("<I", 1) + header[OFFSET_DUPLEX + 4:]


def write_ppm(path, header, pixels):
    width = raster_number(header, OFFSET_WIDTH)
    height = raster_number(header, OFFSET_HEIGHT)
    per_line = raster_number(header, OFFSET_BYTES_PER_LINE)
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        if per_line == width * 3:
            f.write(pixels)
        else:
            for y in range(height):
                f.write(pixels[y * per_line:y * per_line + width * 3])


def write_image_pdf(path, jpegs):
    """A PDF of one Letter page per JPEG file, the image stretched over the whole page."""
    objects = []
    pages = []
    for jpeg in jpegs:
        with open(jpeg, "rb") as f:
            data = f.read()
        width, height = jpeg_size(data)
        image = len(objects) + 3
        objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                       b"/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n"
                       % (width, height, len(data)) + data + b"\nendstream")
        draw = b"q %d 0 0 %d 0 0 cm /Im Do Q" % LETTER_POINTS
        objects.append(b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")
        pages.append(len(objects) + 3)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R "
                       b"/Resources << /XObject << /Im %d 0 R >> >> >>"
                       % (*LETTER_POINTS, image + 1, image))
    kids = b" ".join(b"%d 0 R" % n for n in pages)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages))] + objects
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def jpeg_size(data):
    """Width and height from a baseline JPEG's SOF0 marker."""
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack_from(">H", data, at + 2)[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack_from(">HH", data, at + 5)
            return width, height
        at += 2 + length
    sys.exit("bench: cjpeg wrote a JPEG without a frame header")


def band_coder_figures(build, rounds):
    """Band coder Mpixel/s on one thread, plain and vector forms (alternating, median of the
    rounds), colour and grey, text and photo: {(form, colour, kind): Mpixel/s}."""
    runs = {}
    program = os.path.join(build, "bin", "compress_bench")
    for _ in range(rounds):
        for form, simd in (("plain", "off"), ("vector", "on")):
            result = subprocess.run(
                [program, "--benchmark_filter=^BM_(Colour|Grey)Band/white0_text1_photo2:[12]/"
                 "real_time/threads:1$", "--benchmark_format=json"],
                env=env_with(QUILLPRESS_SIMD=simd), capture_output=True, text=True, check=True)
            for b in json.loads(result.stdout)["benchmarks"]:
                colour = b["name"].startswith("BM_ColourBand")
                kind = "text" if ":1/" in b["name"] else "photo"
                runs.setdefault((form, colour, kind), []).append(b["Mpixel/s"])
    return {key: statistics.median(values) for key, values in runs.items()}


def first_end_page(inspect, stream, path):
    with open(path, "wb") as f:
        f.write(stream)
    listing = subprocess.run([inspect, "--elements", path], capture_output=True, text=True,
                             check=True).stdout
    match = re.search(r"^\s*(\d+)\s+EndPage$", listing, re.M)
    if not match:
        sys.exit("bench: the paused job has no EndPage")
    return int(match.group(1))


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()[0]
    return f"{model}, {os.cpu_count()} logical processors, load average {load:.1f} at the start"


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def coder_benchmarks(build, work):
    """Every Google Benchmark program of the build, as rows of name, time and counters."""
    rows, counters = [], []
    bin_dir = os.path.join(build, "bin")
    for program in sorted(p for p in os.listdir(bin_dir) if p.endswith("_bench")):
        out = os.path.join(work, program + ".json")
        subprocess.run([os.path.join(bin_dir, program), f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        with open(out) as f:
            results = json.load(f)["benchmarks"]
        for b in results:
            extra = {k: v for k, v in b.items() if k not in BENCHMARK_FIELDS}
            counters += [k for k in extra if k not in counters]
            rows.append((program, b["name"], b["real_time"], b["cpu_time"], b["time_unit"], extra))
    lines = ["| program | benchmark | wall | CPU | " + " | ".join(counters) + " |",
             "|---|---|---|---|" + "---|" * len(counters)]
    for program, name, wall, cpu, unit, extra in rows:
        values = [format_counter(extra[c]) if c in extra else "" for c in counters]
        lines.append(f"| {program} | {name} | {wall:.0f} {unit} | {cpu:.0f} {unit} | "
                     + " | ".join(values) + " |")
    return lines


BENCHMARK_FIELDS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                    "repetitions", "repetition_index", "threads", "iterations", "real_time",
                    "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "label",
                    "error_occurred", "error_message"}


def format_counter(value):
    if isinstance(value, (int, float)):
        return f"{value:.4g}" if abs(value) < 1e4 else f"{value:.0f}"
    return str(value)


def main():
    args = sys.argv[1:]
    output = None
    if len(args) >= 2 and args[0] == "--output":
        output = os.path.abspath(args[1])
        args = args[2:]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) == 2 else 3
    output = output or os.path.join(build, "bench-results.md")
    for tool in (PDFTORASTER, MANUAL, TESTPRINT, BACKGROUNDS):
        if not os.path.exists(tool):
            sys.exit(f"bench: {tool} is missing (scripts/install-deps.sh installs it)")
    baseline, baseline_commit = build_baseline(build, BASELINE_REVISION)
    started = time.monotonic()
    host = machine()
    work = tempfile.mkdtemp(prefix="quillpress-bench.")
    memory = tempfile.mkdtemp(prefix="quillpress-bench.",
                              dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        bench = Bench(build, rounds, work, memory, baseline)
        bench.prepare_documents()
        bench.prepare_rasters()
        bench.prepare_photographs()
        colour = bench.converter_ratio(COLOUR_600, bench.six_pages)
        grey = bench.converter_ratio(GREY_600, bench.six_pages)
        high = bench.converter_ratio(COLOUR_1200, bench.two_pages)
        chain = bench.chain_ratio(COLOUR_600, bench.six_pages)
        chain20 = bench.chain_ratio(COLOUR_600, bench.twenty_pages)
        chain60 = bench.chain_ratio(COLOUR_600, bench.sixty_pages, rounds=LONG_CHAIN_ROUNDS)
        chain1200 = bench.chain_ratio(COLOUR_1200, bench.six_pages)
        chain_photo = bench.chain_ratio(COLOUR_600, bench.photographs)
        first_byte6 = bench.first_byte(COLOUR_600, bench.six_pages)
        first_byte60 = bench.first_byte(COLOUR_600, bench.sixty_pages)
        grey60 = bench.converters_memory(GREY_600, bench.sixty_pages)
        two_cpus = [bench.chain_ratio(options, document, cpus=TWO_PROCESSORS)
                    for options, document in ((COLOUR_600, bench.six_pages),
                                              (COLOUR_600, bench.twenty_pages),
                                              (COLOUR_600, bench.sixty_pages),
                                              (COLOUR_1200, bench.six_pages),
                                              (COLOUR_600, bench.photographs))]
        cpu = bench.coding_cpu("six", bench.six_raster, bench.six_pages, bench.ppms)
        photo_cpu = bench.coding_cpu("photographs", bench.photo_raster, bench.photographs,
                                     bench.photo_ppms)
        text_threads = bench.thread_scaling("six", bench.six_raster, bench.six_pages)
        photo_threads = bench.thread_scaling("photographs", bench.photo_raster,
                                             bench.photographs)
        coder_figures = band_coder_figures(build, rounds)
        copies = bench.copies()
        first = bench.first_page()
        previews = bench.inspector_png()
        coder = coder_benchmarks(build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(memory, ignore_errors=True)

    peak_600 = max(colour[2], grey[2], cpu[2], photo_cpu[2], copies[2], copies[3], first[1])
    threads = min(len(os.sched_getaffinity(0)), 8)
    scaling_pairs = SCALING_ROUNDS_FACTOR * rounds
    rows = [
        (f"whole chain wall / the same chain with the filter of {baseline_commit[:7]} (main "
         f"before parallel rendering), 600 dpi colour, 6 pages",
         f"{chain[0] / chain[1]:.2f} ({chain[0]:.2f} s / {chain[1]:.2f} s)", "≤ 0.30"),
        ("same, 600 dpi colour, 20 pages",
         f"{chain20[0] / chain20[1]:.2f} ({chain20[0]:.2f} s / {chain20[1]:.2f} s)", "≤ 0.20"),
        ("same, 600 dpi colour, 60 pages",
         f"{chain60[0] / chain60[1]:.2f} ({chain60[0]:.2f} s / {chain60[1]:.2f} s)", "≤ 0.15"),
        ("same, 1200 dpi colour, 6 pages",
         f"{chain1200[0] / chain1200[1]:.2f} ({chain1200[0]:.2f} s / {chain1200[1]:.2f} s)",
         "≤ 0.35"),
        ("same, 600 dpi colour, the 4 photographs",
         f"{chain_photo[0] / chain_photo[1]:.2f} ({chain_photo[0]:.2f} s / {chain_photo[1]:.2f} s)",
         "≤ 0.40"),
        ("whole chain: seconds to page 1's first byte on standard output, this build / the filter "
         f"of {baseline_commit[:7]} (6 pages; 60 pages, 600 dpi colour)",
         f"{first_byte6[0]:.2f} s / {first_byte6[1]:.2f} s; "
         f"{first_byte60[0]:.2f} s / {first_byte60[1]:.2f} s", "no later"),
        ("60 pages 600 dpi grey: the converters' summed resident memory at its peak (every "
         "process the filter started, sampled every 10 ms) against their budget (half of "
         "MemAvailable at the start); the filter's own peak in brackets",
         f"{grey60[0] / 1048576:.2f} GiB of {grey60[1] / 1048576:.1f} GiB ({mib(grey60[2])})",
         "within the budget"),
        (f"on two processors (taskset -c {TWO_PROCESSORS}): whole chain wall / the same with the "
         f"filter of {baseline_commit[:7]}, 6, 20 and 60 pages colour, 6 pages 1200 dpi, the 4 "
         "photographs", " / ".join(f"{r[0] / r[1]:.2f}" for r in two_cpus) + " ("
         + "; ".join(f"{r[0]:.1f} s / {r[1]:.1f} s" for r in two_cpus) + ")", "≤ 1.0 each"),
        ("filter wall / pdftoraster wall, 600 dpi colour, 6 pages",
         f"{colour[0] / colour[1]:.2f} ({colour[0]:.2f} s / {colour[1]:.2f} s)", "≤ 1.05"),
        ("same, 600 dpi grey, 6 pages",
         f"{grey[0] / grey[1]:.2f} ({grey[0]:.2f} s / {grey[1]:.2f} s)", "≤ 1.05"),
        ("same, 1200 dpi colour, 2 pages",
         f"{high[0] / high[1]:.2f} ({high[0]:.2f} s / {high[1]:.2f} s)", "≤ 1.05"),
        ("for comparison: filter wall / wall of pdftoraster writing into `cat` through a pipe "
         "(600 dpi colour, grey; 1200 dpi colour)",
         " / ".join(f"{r[0] / r[3]:.2f}" for r in (colour, grey, high)), ""),
        ("filter alone (converter: `cat` of the raster), 6 colour pages, QUILLPRESS_THREADS=1: "
         "user CPU s over `cjpeg -quality 100 -sample 2x1 -dct int` on the same pages as PPM",
         f"{cpu[0] / cpu[1]:.2f} ({cpu[0]:.2f} s / {cpu[1]:.2f} s)", "≤ 0.35"),
        ("same, 4 full-page photographs (GNOME backgrounds, 600 dpi colour)",
         f"{photo_cpu[0] / photo_cpu[1]:.2f} ({photo_cpu[0]:.2f} s / {photo_cpu[1]:.2f} s)",
         "≤ 1.0"),
        (f"filter alone, 6 colour pages: wall with the default coding threads ({threads}) over "
         f"wall with one (CPU s in brackets; median ratio of {scaling_pairs} alternating pairs)",
         f"{text_threads[4]:.2f} ({text_threads[0]:.2f} s / "
         f"{text_threads[1]:.2f} s; CPU {text_threads[2]:.2f} s / {text_threads[3]:.2f} s)", "≤ 1.0"),
        (f"filter alone, 4 photographs: speed-up of the default coding threads ({threads}) over "
         f"one, wall (median of {scaling_pairs} alternating pairs)",
         f"{1 / photo_threads[4]:.2f} ({photo_threads[1]:.2f} s / "
         f"{photo_threads[0]:.2f} s)", f"close to {threads}"),
        *[(f"band coder, {'colour' if colour else 'grey'} {kind} band, one thread: Mpixel/s, "
           f"plain forms (QUILLPRESS_SIMD=off) / vector forms",
           f"{coder_figures[('plain', colour, kind)]:.0f} / "
           f"{coder_figures[('vector', colour, kind)]:.0f}",
           "vector ≥ 100" if colour and kind == "photo" else "")
          for colour in (True, False) for kind in ("text", "photo")],
        ("3 uncollated duplex copies of 3 colour pages at 600 dpi (pre-rendered), wall over one "
         "copy", f"{copies[0] / copies[1]:.2f} ({copies[0]:.2f} s / {copies[1]:.2f} s)", "≤ 1.25"),
        ("peak resident memory of that 3-copy job (filter process)",
         f"{mib(copies[2])} (one copy: {mib(copies[3])})", "≤ 96 MiB"),
        ("peak resident memory of the 1200 dpi job (filter process)", mib(high[2]), "≤ 256 MiB"),
        ("peak resident memory, every 600 dpi job above (filter process)", mib(peak_600),
         "≤ 96 MiB"),
        (f"page 1's EndPage on standard output after its last raster row reached the filter "
         f"(the converter pauses {FIRST_PAGE_PAUSE_S:.0f} s before page 2)",
         f"{first[0]:.1f} ms", "≤ 100 ms"),
        ("`quillpress-inspect --png` on the filter's stream of the 6 colour pages at 600 dpi "
         "(wall; peak resident memory)", f"{previews[0]:.2f} s ({mib(previews[1])})",
         "≤ 2.2 s"),
    ]
    table = [f"Machine: {host}. Medians of {rounds} alternating runs "
             f"({max(rounds, LONG_CHAIN_ROUNDS)} for the 60-page chain on every processor, "
             f"{max(rounds, FIRST_BYTE_ROUNDS)} for the first bytes); "
             f"measured in {time.monotonic() - started:.0f} s.", "",
             "| measure | now | goal |", "|---|---|---|"]
    table += [f"| {measure} | {value} | {goal} |" for measure, value, goal in rows]
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as f:
        f.write("\n".join(table + ["", "Band coder (Google Benchmark):", ""] + coder) + "\n")
    print("\n".join(table))
    print()
    print(f"Every figure, with the band coder's Google Benchmark results: {output}")


if __name__ == "__main__":
    main()
