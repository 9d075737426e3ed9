"""Small web applications served by the middleware and plugin tests: a
Django project, a Flask app and a Starlette app. Their views are recorded
(they live outside any library folder), the frameworks are not."""
