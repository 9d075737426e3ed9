"""A Django project made in code: settings, URLs and views in one module,
an in-memory SQLite database, and a login view that authenticates with a
password.

Django's settings can be configured once per process, so every test that
needs Django calls `configure()`, which does it the first time; tests then
change `settings.MAVU` (read when a middleware chain is built, once per
test client) with `override_settings`.
"""

from __future__ import annotations

import asyncio
from typing import Any

USERNAME = "alice-from-accounting"
PASSWORD = "correct-horse-battery-staple-42"

MIDDLEWARE = [
    "mavu.middleware.MavuMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]


def configure() -> None:
    import django
    from django.conf import settings

    if settings.configured:
        return
    settings.configure(
        DEBUG=False,
        SECRET_KEY="only-for-the-tests",
        ALLOWED_HOSTS=["testserver"],
        ROOT_URLCONF=__name__,
        INSTALLED_APPS=[
            "django.contrib.auth",
            "django.contrib.contenttypes",
            "django.contrib.sessions",
        ],
        MIDDLEWARE=MIDDLEWARE,
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
        # A fast hasher: the tests log in, they do not measure hashing.
        PASSWORD_HASHERS=["django.contrib.auth.hashers.MD5PasswordHasher"],
        USE_TZ=True,
        MAVU={},
    )
    django.setup()

    from django.contrib.auth.models import User
    from django.core.management import call_command

    call_command("migrate", run_syncdb=True, verbosity=0)
    User.objects.create_user(USERNAME, password=PASSWORD)


# -- views --------------------------------------------------------------------


def double(value: int) -> int:
    return value * 2


def login_view(request: Any) -> Any:
    from django.contrib.auth import authenticate, login
    from django.http import HttpResponse

    username = request.POST.get("username", "")
    password = request.POST.get("password", "")
    user = authenticate(request, username=username, password=password)
    if user is None:
        return HttpResponse("who are you?", status=401)
    login(request, user)
    greeting = "welcome back, " + user.get_username()
    return HttpResponse(greeting)


def count_view(request: Any) -> Any:
    from django.contrib.auth.models import User
    from django.http import JsonResponse

    name = request.GET.get("name", "")
    found = User.objects.filter(username=name).count()
    trace = getattr(request, "mavu_trace_id", None)
    return JsonResponse({"found": found, "doubled": double(found), "trace": trace})


def whoami_view(request: Any) -> Any:
    from django.http import HttpResponse

    # Reading the user loads the session that the cookie names.
    name = request.user.get_username() if request.user.is_authenticated else "anonymous"
    return HttpResponse(name)


def failing_view(request: Any) -> Any:
    raise ValueError("the view broke")


async def async_view(request: Any) -> Any:
    from django.http import JsonResponse

    await asyncio.sleep(0)
    value = double(21)
    return JsonResponse({"value": value})


def _urlpatterns() -> Any:
    try:
        from django.urls import path
    except Exception:  # Django not installed: the tests skip before they get here
        return []
    return [
        path("login/", login_view),
        path("count/", count_view),
        path("whoami/", whoami_view),
        path("fail/", failing_view),
        path("async/", async_view),
    ]


urlpatterns = _urlpatterns()
