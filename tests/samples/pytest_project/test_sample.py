"""Tests of every outcome, run by the tests of mavu's pytest plugin."""

import threading

import pytest


def double(x):
    return x * 2


def test_passes(answer):
    assert double(answer) == 42


@pytest.mark.parametrize("n", [1, 2])
def test_parametrized(n):
    assert double(n) == n + n


def test_fails():
    assert double(2) == 5


@pytest.mark.skip(reason="not today")
def test_skipped():
    pass


def test_setup_error(broken):
    pass


@pytest.mark.xfail(reason="known bug")
def test_expected_failure():
    assert double(1) == 3


def test_in_a_thread():
    results = []
    worker = threading.Thread(target=lambda: results.append(double(4)))
    worker.start()
    worker.join()
    assert results == [8]


def test_records_with_mavu_itself(tmp_path):
    # Takes this thread for its own trace; the next test is recorded all the same.
    import mavu

    with mavu.trace(db_path=str(tmp_path / "own.sqlite3")):
        double(100)


def test_after_own_recording():
    assert double(7) == 14


def check_login(password):
    assert password == "opensesame", "wrong password"


def test_secret_fails():
    password = "hunter2-secret"
    check_login(password)
