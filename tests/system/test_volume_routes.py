"""The volume routes of the running program, as far as they answer without an archive."""

import json

import pytest

ROUTES = [
    ("GET", "/metadata"), ("GET", "/slice"), ("POST", "/panorama"), ("POST", "/reformat"), ("GET", "/debug"),
    ("GET", "/cache/status"), ("GET", "/cache/clear"), ("POST", "/cache/clear"), ("POST", "/prepare"),
    ("GET", "/prepare/status/abc"),
]
PREFIX = "/patient/api/volume"


@pytest.fixture(scope="module")
def program(make_shared_program):
    return make_shared_program()


@pytest.fixture
def user(program):
    return program.login()


@pytest.mark.parametrize("method, route", ROUTES)
def test_every_route_needs_a_login(program, method, route):
    answer = program.client().request(method, PREFIX + route)
    assert answer.status_code == 302 and "/login" in answer.headers["Location"]


@pytest.mark.parametrize("method, route, options", [
    ("GET", "/metadata", {}),
    ("GET", "/slice", {"params": {"path": "  \t"}}),
    ("GET", "/debug", {"params": {"path": ""}}),
    ("POST", "/panorama", {"params": {"path": "a::v.dcm"}, "json": {"points": []}}),
    ("POST", "/panorama", {"data": json.dumps({"path": "a::v.dcm"}), "headers": {"Content-Type": "text/plain"}}),
    ("POST", "/reformat", {"data": "{no json", "headers": {"Content-Type": "application/json"}}),
    ("POST", "/prepare", {"json": {"path": " "}}),
])
def test_a_missing_path_is_refused(user, method, route, options):
    answer = user.request(method, PREFIX + route, **options)
    assert answer.status_code == 400 and "path fehlt" in answer.text


@pytest.mark.parametrize("method, route, options", [
    ("GET", "/metadata", {"params": {"path": " nobody::<b>x</b>.dcm "}}),
    ("GET", "/slice", {"params": {"path": "nobody::<b>x</b>.dcm"}}),
    ("GET", "/debug", {"params": {"path": "nobody::<b>x</b>.dcm"}}),
    ("POST", "/panorama", {"json": {"path": "nobody::<b>x</b>.dcm", "points": [{"x": 0, "y": 0}] * 2}}),
    ("POST", "/reformat", {"json": {"path": "nobody::<b>x</b>.dcm"}}),
    ("POST", "/prepare", {"json": {"path": ""}, "params": {"path": "nobody::<b>x</b>.dcm"}}),
])
def test_a_path_that_no_archive_takes_is_not_found_and_shown_as_text(user, method, route, options):
    answer = user.request(method, PREFIX + route, **options)
    assert answer.status_code == 404
    assert "Volume nicht gefunden: nobody::&lt;b&gt;x&lt;/b&gt;.dcm" in answer.text
    assert "<b>" not in answer.text


def test_the_caches_are_reported_and_cleared(user):
    status = user.get(PREFIX + "/cache/status").json()
    assert status["remote"] == {}
    assert status["local"] == {"count": 0, "max_items": 3, "ttl_seconds": 600, "max_memory_mb": 2048.0,
                               "total_bytes": 0, "total_mb": 0.0, "items": []}
    for method in ("GET", "POST"):
        answer = user.request(method, PREFIX + "/cache/clear", params={"path": " "}, json={"path": "x"})
        assert answer.json() == {"ok": True, "result": {"local": 0, "remote": {}}}
    assert user.get(PREFIX + "/cache/clear", params={"source": "nobody"}).status_code == 404


@pytest.mark.parametrize("job, params", [("abc", {}), ("abc", {"source": ""}), ("abc", {"source": "nobody"}),
                                         ("%2e%2e", {})])
def test_unknown_jobs_are_not_found(user, job, params):
    assert user.get(f"{PREFIX}/prepare/status/{job}", params=params).status_code == 404
