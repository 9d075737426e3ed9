"""A small program whose calls and returns the recording tests read back.

Tests find line numbers by the markers in the trailing comments, so lines
can move freely."""

import collections.abc
import copy
import os
import threading


def line_of(marker):
    """The line number of the line that carries the comment `# <marker>`."""
    with open(__file__, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            if line.rstrip().endswith("# " + marker):
                return number
    raise LookupError(marker)


def inner(x):
    return x * 2


def outer(a):
    b = a + 1
    c = inner(b)  # outer calls inner
    return c


def factorial(n):
    if n <= 1:
        return 1
    return n * factorial(n - 1)  # factorial recurses


def countdown(n):
    while n > 0:
        yield n
        n -= 1


def advance_three():
    gen = countdown(2)
    first = next(gen)
    second = next(gen)
    rest = list(gen)  # the third resumption ends the generator
    return first, second, rest


class Failure(Exception):
    pass


def fails():
    raise Failure("expected")


def catches():
    try:
        fails()
    except Failure:
        return "caught"


class Copyable:
    def __deepcopy__(self, memo):
        return Copyable()


def copies():
    value = Copyable()
    return copy.deepcopy(value)  # user code calls into the library


class Greeter:
    def __init__(self, name):
        self.name = name

    def greet(self):
        return "hello " + self.name


def greets():
    return Greeter("ada").greet()


def define_class():
    class Plain:
        attribute = 1

        def method(self):
            return self.attribute

    return Plain


class Namespace(collections.abc.MutableMapping):
    """A class namespace that is not a dict."""

    def __init__(self):
        self._data = {}

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class DictNamespace(dict):
    """A class namespace that is a dict subclass."""


class Prepared(type):
    namespace_type = Namespace

    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        return mcs.namespace_type()

    def __new__(mcs, name, bases, namespace, **kwargs):
        return super().__new__(mcs, name, bases, dict(namespace))


class PreparedDict(Prepared):
    namespace_type = DictNamespace


def define_prepared_classes():
    class WithMapping(metaclass=Prepared):
        colour = "blue"

    class WithDictSubclass(metaclass=PreparedDict):
        shape = "round"

    return WithMapping, WithDictSubclass


def step(label):
    return label


def ping_pong(first_turn, second_turn, done, labels):
    """Run in a second thread: one step after each turn of the main thread."""
    first_turn.wait(30)
    step(labels[0])
    second_turn.set()
    done.wait(30)
    step(labels[1])


def probe():
    return "probe"


def change_dir(target):
    os.chdir(target)
    return probe()


def run_in_thread(target, *args, name="sample-worker"):
    thread = threading.Thread(target=target, args=args, name=name)
    thread.start()
    thread.join(30)
    return not thread.is_alive()


class Marker:
    """A value that a test's serializer refuses to encode."""


MARKER = Marker()


def call_fails_return_succeeds(marker):
    del marker
    return None


def return_fails():
    return MARKER


def failing_then_sibling(which):
    if which is call_fails_return_succeeds:
        which(MARKER)
    else:
        which()
    return probe()  # the sibling call
