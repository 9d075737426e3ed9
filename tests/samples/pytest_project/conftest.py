import pytest


@pytest.fixture
def answer():
    return 21


@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")
