"""Both Python name readers on a package whose star imports reach its
modules along many paths: the face star-imports both modules of the first
of N layers, each module both of the layer below (tests/star_layers.py), so
2 * N modules are reached along 2 ** N paths. Each reading follows one
module once: its time grows with the modules, not the paths. Each layer
count is read in a fresh folder, as a check reads a package once.

Usage: QUEND_BUILD=build /usr/bin/python3 bench/star_layers.py [--layers N ...]
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("QUEND_BUILD", ROOT / "build")) / "python"))
sys.path.insert(0, str(ROOT / "tests"))

import star_layers  # noqa: E402


def timed(read):
    start = time.perf_counter()
    names = read()
    return time.perf_counter() - start, names


def read_both(layers, driver):
    """Seconds and names of each side's reading of a fresh package."""
    with tempfile.TemporaryDirectory() as tree:
        package = star_layers.lay_out_layers(tree, layers)
        return timed(lambda: star_layers.read_here(package)), timed(lambda: star_layers.read_release(tree, driver))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--layers", type=int, nargs="+", default=[8, 16, 24], help="layer counts to read")
    args = parser.parse_args()

    driver = star_layers.release_driver()
    print(f"{'layers':>6} {'modules':>7} {'paths':>10} {'this system':>12} {'release':>12}")
    complete = True
    # The readers' modules loaded, outside the times.
    read_both(1, driver)
    for layers in args.layers:
        (here_seconds, here), (release_seconds, release) = read_both(layers, driver)
        own = set(star_layers.own_names(layers))
        complete &= own <= set(here) and release is not None and own <= set(release)
        print(f"{layers:>6} {2 * layers:>7} {2 ** layers:>10} {here_seconds * 1000:>10.1f}ms "
              f"{release_seconds * 1000:>10.1f}ms")
    print(f"every module's name offered on both sides: {complete}")
    return 0 if complete else 1


if __name__ == "__main__":
    sys.exit(main())
