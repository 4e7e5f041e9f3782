"""Builds the wheel: the Python package with a Release, stripped libquarn.so
next to it, tagged for the platform that library runs on (py3-none-<plat>:
any Python 3, since the package reaches the library through ctypes).

The library is built from the source tree this directory sits in, with
CMake, in <source>/build-python (Release, without the tests); a second
install reuses that build. QUARN_WHEEL_LIBRARY, when set, names a library
to ship instead. setuptools' own build files go to
<source>/build-python/setuptools, so nothing is left in python/.
Metadata: pyproject.toml.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 takes it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent
BUILD = SOURCE / "build-python"


def run(command: list[str]) -> None:
    print("quarn:", " ".join(command), flush=True)
    subprocess.run(command, check=True)


def build_library() -> Path:
    """libquarn.so built in Release from the source tree (or QUARN_WHEEL_LIBRARY)."""
    named = os.environ.get("QUARN_WHEEL_LIBRARY")
    if named:
        return Path(named)
    if not (SOURCE / "CMakeLists.txt").is_file() or not (SOURCE / "include" / "quarn.h").is_file():
        raise SystemExit(f"quarn: {SOURCE} is not the quarn source tree; build the package from python/ in it")
    if shutil.which("cmake") is None:
        raise SystemExit("quarn: cmake is needed to build libquarn.so (Debian: cmake ninja-build g++ libfmt-dev)")
    configure = ["cmake", "-S", str(SOURCE), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DQUARN_BUILD_TESTS=OFF"]
    if not (BUILD / "CMakeCache.txt").is_file() and shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    run(configure)
    run(["cmake", "--build", str(BUILD), "--target", "quarn", "-j", str(os.cpu_count() or 1)])
    return BUILD / "core" / "libquarn.so"


class BuildPyWithLibrary(build_py):
    """Puts the stripped library into the package."""

    def run(self) -> None:
        super().run()
        if self.dry_run:
            return
        library = build_library()
        target = Path(self.build_lib) / "quarn" / "libquarn.so"
        target.parent.mkdir(parents=True, exist_ok=True)
        # A copy of the file the symbolic links resolve to, without its
        # symbols and debug information (the users of a wheel need neither).
        shutil.copyfile(library.resolve(), target)
        strip = shutil.which("strip")
        if strip is None:
            raise SystemExit("quarn: strip (Debian: binutils) is needed to ship libquarn.so")
        run([strip, "--strip-unneeded", str(target)])


class NativeDistribution(Distribution):
    """A distribution holding native code, so that it installs into the
    platform's library directory and its wheel is not pure Python."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for this platform and any Python 3: it holds a native library
    but no extension module, so neither the interpreter nor its ABI matter."""

    def get_tag(self) -> tuple[str, str, str]:
        _, _, platform = super().get_tag()
        return "py3", "none", platform


BUILD.joinpath("setuptools").mkdir(parents=True, exist_ok=True)
setup(
    distclass=NativeDistribution,
    cmdclass={"build_py": BuildPyWithLibrary, "bdist_wheel": PlatformWheel},
    options={
        "build": {"build_base": str(BUILD / "setuptools")},
        "egg_info": {"egg_base": str(BUILD / "setuptools")},
    },
)
