import sys

import pytest

from helpers import BUILD_PYTHON, PathStubs

sys.path.insert(0, str(BUILD_PYTHON))


@pytest.fixture
def path_stubs(tmp_path, monkeypatch):
    return PathStubs(tmp_path / "stubs", monkeypatch)
