"""Frames that exceptions leave, in every way the return records tell apart.
Each scenario is called under a recording by tests/test_raised.py."""

import asyncio
import contextlib
import gc
import threading


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def nothing():
    pass


def by_division(n):
    return 1 / n


def by_index(items):
    return items[3]


def caught_by_the_caller():
    try:
        by_division(0)
    except ZeroDivisionError:
        return "caught"


def reraises():
    try:
        by_division(0)
    except ZeroDivisionError:
        raise


def wraps():
    try:
        by_division(0)
    except ZeroDivisionError as error:
        raise ValueError("wrapped") from error


def finally_raises():
    try:
        by_division(0)
    finally:
        raise RuntimeError("in finally")


def recurse(depth):
    if depth == 0:
        raise KeyError("deep")
    return recurse(depth - 1)


def key(value):
    return 1 / value


def sorted_by_key():
    return sorted([1, 0], key=key)


def mapped():
    return list(map(key, [0]))


def in_a_thread():
    def target():
        by_index([1])

    threading.excepthook = lambda args: None
    worker = threading.Thread(target=target, name="worker")
    worker.start()
    worker.join()


def plain():
    yield 1
    yield 2


def guarded():
    try:
        yield 1
    finally:
        pass


def catches_and_raises():
    try:
        yield 1
    except ValueError:
        raise KeyError("instead")


def thrown_into():
    generator = plain()
    next(generator)
    generator.throw(ValueError("thrown in"))


def thrown_and_replaced():
    generator = catches_and_raises()
    next(generator)
    generator.throw(ValueError("thrown in"))


def closed():
    generator = plain()
    next(generator)
    generator.close()


def closed_in_try():
    generator = guarded()
    next(generator)
    generator.close()


@contextlib.contextmanager
def context():
    yield


def body_raises():
    with context():
        raise KeyError("body")


class Lookup:
    def __getattr__(self, name):
        raise AttributeError(name)


def swallowed_by_hasattr():
    return hasattr(Lookup(), "missing")


def returns_an_exception():
    return ValueError("returned, not raised")


def long_message():
    raise ValueError("x" * 600)


def unprintable():
    raise Unprintable()


def surrogate():
    raise ValueError("bad \udcff byte")


def rejects(api_token):
    raise PermissionError("rejected {!r}".format(api_token))


def quotes_a_secret():
    api_token = "tok-12345678"
    rejects(api_token)


def local_class():
    class Custom(Exception):
        pass

    raise Custom("inside")


async def failing_coroutine():
    await asyncio.sleep(0)
    raise OSError("async fail")


async def awaits_failing():
    try:
        await failing_coroutine()
    except OSError:
        return "handled"


async def sleeper():
    await asyncio.sleep(10)


async def cancels():
    task = asyncio.ensure_future(sleeper())
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        return "cancelled"


async def awaits_task():
    try:
        await asyncio.ensure_future(failing_coroutine())
    except OSError:
        return "handled"


def coroutine_awaited():
    asyncio.run(awaits_failing())


def task_cancelled():
    asyncio.run(cancels())


def task_failed():
    asyncio.run(awaits_task())


def fails(n):
    raise ValueError("boom {}".format(n))


def catches_each(count):
    """Catches ``count`` exceptions one after another, each gone before the
    next is made (which may take its address); returns the referrers each
    had while it was caught, looked at before any other Python call."""
    referrers = []
    for n in range(count):
        try:
            fails(n)
        except ValueError as error:
            referrers.append(gc.get_referrers(error))
    return referrers


EXCEPTION_GROUP_SOURCE = '''
def leaves_a_group():
    try:
        raise ExceptionGroup("several", [ValueError(1), TypeError(2)])
    except* ValueError:
        pass
'''
