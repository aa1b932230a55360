"""What the benchmarks that run the package program in the end-to-end
harness share: the build and the package file they measure, the machine's
load, and the medians of each variant's rounds."""

from __future__ import annotations

import statistics
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(SOURCE_DIR / "testing" / "harness"))
import pkgharness  # noqa: E402


def use_build(build: str) -> None:
    """Runs the harness on that build's programs and controller shim. The
    host tool stub is the harness's own: the build's where it has one (an
    older build may not), else the one the harness found."""
    pkgharness.BINARY_DIR = Path(build).resolve()
    pkgharness.IPMI_SHIM = pkgharness.BINARY_DIR / "testing" / "ipmisim" / "libfakeipmi.so"
    stub = pkgharness.BINARY_DIR / "testing" / "host_tool_stub"
    if stub.is_file():
        pkgharness.HOST_TOOL_STUB = stub


def package_to_measure(package: str | None) -> Path | None:
    """The package file given, else the build's demo package; None (with a
    line that says so) when it is missing."""
    pkg = Path(package).resolve() if package else pkgharness.demo_package()
    if not pkg.is_file():
        print(f"{pkg} missing: build the target demo_package first", file=sys.stderr)
        return None
    return pkg


def load_average() -> str:
    """The machine's load, as /proc/loadavg gives it."""
    return Path("/proc/loadavg").read_text().strip()


def medians(results: dict[str, list[tuple[float, int]]]) -> dict[str, tuple[float, float]]:
    """Each variant's median wall time and median peak RSS over its rounds
    of (wall, RSS)."""
    return {name: (statistics.median(w for w, _ in rounds), statistics.median(m for _, m in rounds))
            for name, rounds in results.items()}


def round_cells(rounds: list[tuple], digits: int) -> str:
    """The table cells of a variant's rounds of (wall, CPU, peak RSS in KiB):
    the medians of the times and the largest peak."""
    return (f"| {statistics.median(w for w, _, _ in rounds):.{digits}f} s "
            f"| {statistics.median(c for _, c, _ in rounds):.{digits}f} s "
            f"| {max(m for _, _, m in rounds) / 1024:.1f} MiB |")


def per_round_ratios(firsts, seconds) -> tuple[float, float, float]:
    """The ratios first / second of paired rounds: median, lowest, highest."""
    ratios = sorted(a / b for a, b in zip(firsts, seconds))
    return statistics.median(ratios), ratios[0], ratios[-1]


def ratio_lines(mine: list[tuple], theirs: list[tuple], this: str, other: str) -> list[str]:
    """The per-round ratios of the wall and CPU times of two variants'
    rounds of (wall, CPU, ...), as the benchmarks print them."""
    lines = []
    for what, i in (("wall", 0), ("CPU", 1)):
        median, low, high = per_round_ratios((r[i] for r in mine), (r[i] for r in theirs))
        lines.append(f"{what} time, {this} / {other}, per round: median {median:.2f} (from {low:.2f} to {high:.2f})")
    return lines
