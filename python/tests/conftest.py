"""Runs the tests against the package in this source tree (not an installed
copy); the library is found as the package finds it (QUARN_LIBRARY first)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
