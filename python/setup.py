"""Installs the pure-Python package; when the source tree has been built, its
libquarn.so (or the one QUARN_LIBRARY names) is copied next to the package, so
that the installed copy finds it without any setting. Metadata: pyproject.toml."""

import os
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py


def built_library():
    named = os.environ.get("QUARN_LIBRARY")
    candidates = [Path(named)] if named else []
    candidates.append(Path(__file__).resolve().parent.parent / "build" / "core" / "libquarn.so")
    return next((path for path in candidates if path.is_file()), None)


class BuildPyWithLibrary(build_py):
    def run(self):
        super().run()
        library = built_library()
        if library is not None and not self.dry_run:
            target = Path(self.build_lib) / "quarn" / "libquarn.so"
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(library, target)


setup(cmdclass={"build_py": BuildPyWithLibrary})
