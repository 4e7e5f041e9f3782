"""Runs the tests against the package in this source tree (not an installed
copy); the library is found as the package finds it (QUARN_LIBRARY first)."""

import os
import sys
from pathlib import Path

# No compile cache unless a test asks for one: the tests neither read nor
# fill the user's.
os.environ["QUARN_CACHE_DIR"] = ""

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
