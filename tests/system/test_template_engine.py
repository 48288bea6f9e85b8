"""Our template engine, judged by Jinja2."""

import json
import subprocess
from pathlib import Path

import jinja2
import pytest

from tests.support.program import BUILD as BUILD_DIR

SOURCE_DIR = Path(__file__).parents[2]

NASTY = "<img src=x onerror=alert(1)> O'Neil & \"Söhne\" \\ </script>\u2028🦷"


def render(templates, name, variables):
    job = json.dumps({"templates": templates, "name": name, "variables": variables})
    return subprocess.run([BUILD_DIR / "render_template"], input=job, capture_output=True, encoding="utf-8")


def render_with_jinja2(templates, name, variables):
    environment = jinja2.Environment(loader=jinja2.DictLoader(templates), autoescape=True)
    environment.policies["json.dumps_kwargs"] = {"sort_keys": False}
    environment.globals["url_for"] = lambda endpoint, **values: "/".join([endpoint, *map(str, values.values())])
    environment.globals["get_flashed_messages"] = lambda with_categories: variables["flashes"]
    return environment.get_template(name).render(variables)


def assert_same_as_jinja2(templates, name, variables):
    ours = render(templates, name, variables)
    assert (ours.stderr, ours.stdout) == ("", render_with_jinja2(templates, name, variables))


LAYOUTS = {
    "root": "<{{ title }}|{% block a %}root-a{% block b %}root-b{% endblock %}{% endblock a %}>\n",
    "middle": "{% extends 'root' %}{% block b %}middle-b({{ super() }}){% endblock %}",
    "part": "{% set leaked = 1 %}[{{ n }}]\r\n\r\n",
    "broken": "\n\n{{ 1 // 0 }}",
}
VARIABLES = {"nasty": NASTY, "null": None, "map": {"z": 1, "a": [True, None, 1.5], "m": {}}, "list": [3, 1, 2]}


@pytest.mark.parametrize("source", [
    "{{ nasty }} {{ nasty|safe }} {{ nasty|e|e }} {{ nasty ~ '<b>'|safe }} {{ '<b>'|safe + nasty }}",
    "{{ nasty|tojson }} {{ map|tojson }} {{ null|tojson }} {{ {'b': {'c': []}, 'a': (1, 2)}|tojson }}",
    "{{ null }}|{{ true }}|{{ 2.0 }}|{{ missing }}|{{ map.missing }}|{{ null.missing }}|{{ 'x' if missing }}",
    "{{ map.a[-1] }} {{ map['z'] }} {{ 'äöü'[1] }} {{ list[3] }} {{ (18|string)[1] in ['7', '8'] }}",
    "{{ map.get('z', 5) }} {{ map.get('y', 5) }} {{ map.get('y') }} {{ {'k': none}.get('k', 5) }}",
    "{{ '' or 0 or 'last' }} {{ 'a' and [] and 1 or 2 }} {{ not '0' }} {{ not 1 == 2 }} {{ missing == none }}",
    "{{ 1 if false else 2 if false else 3 }} {{ 2 <= 2 }} {{ 'a' > 'b' }} {{ 'z' not in map }} {{ 'Nei' in nasty }}",
    "{{ 2 + 3 * -4 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 10 - 2 - 3 }} {{ 1 ~ 2 * 3 }}",
    "{{ '12'|int + 1 }} {{ '1.9'|int }} {{ 'x'|int }} {{ null|int(7) }} {{ true|int }}",
    "{{ ' Äb '|trim|lower }} {{ 'ä'.upper() }} {{ 'äö'|length }} {{ ['<', 1]|join('&') }} {{ map.keys()|join }}",
    "{{ missing|default('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }}",
    "{{ missing is defined }} {{ null is none }} {{ missing is not none }} {{ map.y is undefined }}",
    r"""{{ 'it\'s \\ }} %}' }} {{ "a\nb" }} { {x} }""",
    "{% for n in list %}{% if n == 1 %}one{% elif n == 2 %}two{% else %}many{% endif %}{% endfor %}",
    "{% for k, v in {'z': 1, 'a': 2}.items() %}{{ loop.index }}{{ k }}{{ v }}{{ loop.first }}{{ loop.last }}{% endfor %}",
    "{% for n in missing %}x{% else %}empty{% endfor %} {% for key in map %}{{ key }}{% endfor %}",
    "{% set x = 1 %}{% for n in list %}{{ x }}{% set x = n %}{% endfor %}{% if x %}{% set x = x + 1 %}{% endif %}{{ x }}",
    "{% with a = 1, list = list[0] %}{{ a }}{{ list }}{% endwith %}{{ a }}{{ list|length }}",
    "{% macro m(a, b='<') %}<i>{{ a }}{{ b }}{{ n }}</i>{% endmacro %}{% for n in [1] %}{{ m(nasty) }}{% endfor %}"
    "{{ m(b=1, a=m(2)) }}{{ m() }}",
    "a \n {%- if true -%} \n b {#- gone -#} c {{- 1 -}} d {% endif %}\n{% raw -%} {{ {% if %} {%- endraw %}\n",
    "{% for n in list %}{% include 'part' %}{% endfor %}{{ leaked }}",
    "{% extends 'root' %}dropped{% set title = '&' %}{% block b %}{{ title }}{% endblock %}{% block c %}x{% endblock %}",
    "{% extends 'middle' %}{% block a %}{{ super() }}!{% endblock %}{% block b %}page-b({{ super() }}){% endblock %}",
    "{% extends 'root' %}{% macro m() %}m{% endmacro %}{% block a %}{{ m() }}{% block n %}n{% endblock %}{% endblock %}",
])
def test_language(source):
    assert_same_as_jinja2({**LAYOUTS, "page": source}, "page", VARIABLES)


@pytest.mark.parametrize("source, error", [
    ("\n{% if x %}\n", "page, line 2: expected 'endif', found the end of the template"),
    ("{# a\nb #}{{ x|shout }}", "page, line 2: unknown filter 'shout'"),
    ("{% for x in y %}\n{% endif %}", "page, line 2: unexpected 'endif'"),
    ("{{ 'open }}", "page, line 1: the string is not closed"),
    ("{{ x", "page, line 1: expected '}}', found the end of the template"),
    ("{% if true %}\n{{ missing.name }}{% endif %}", "page, line 2: cannot take 'name' of an undefined value"),
    ("{% include 'broken' %}", "broken, line 3: division by zero"),
    ("\n{% extends 'nowhere' %}", "page, line 2: template 'nowhere' not found"),
    ("{% extends 'page' %}", "page, line 1: the template extends itself"),
    ("{% include 'page' %}", "page, line 1: nested too deeply"),
    ("{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "page, line 1: nested too deeply"),
    pytest.param("{{ " + "(" * 100_000, "page, line 1: nested too deeply", id="deep parentheses"),
])
def test_errors_name_the_template_and_line(source, error):
    assert render({**LAYOUTS, "page": source}, "page", {}).stderr == error


TEMPLATES = {
    path.relative_to(SOURCE_DIR / "templates").as_posix(): path.read_text(encoding="utf-8")
    for path in sorted((SOURCE_DIR / "templates").rglob("*.html"))
}
USER = {"is_authenticated": True, "id": 2, "username": NASTY, "display_name": None, "role": "Admin", "api_key": None}
PATIENT = {"id": "a:1", "nachname": NASTY, "vorname": None, "geburtsdatum": "", "karteinummer": "7"}
EMPTY_CONTEXT = {
    "current_user": {"is_authenticated": False},
    "user": USER,
    "session": {},
    "active_patient": {key: "" for key in ("id", "guid", "name", "cardid", "geburtsdatum", "image_path")},
    "flashes": [],
    "config": {section: {} for section in ("APP", "SERVER", "VOICE", "LOGGING", "MAIL", "INFO")},
    "data_source_status": {},
    "data_source_folder_problems": {},
    "data_source_schemas": {},
    "data_source_config": {},
    "available_source_types": {},
}
FULL_CONTEXT = {
    **EMPTY_CONTEXT,
    "current_user": USER,
    "users": [USER],
    "session": {"theme": "light"},
    "active_patient": {"id": "a:1", "guid": "G", "name": NASTY, "cardid": "7", "geburtsdatum": "01.02.1970",
                       "image_path": "a::P_1\\it's.tif"},
    "flashes": [["success", NASTY], ["error", "Fehler"]],
    "config": {**EMPTY_CONTEXT["config"], "VOICE": {"ENABLED": True, "PORT": "8765"}, "INFO": {"PRAXIS": NASTY}},
    "data_source_status": {"z": {"name": "Z", "available": True}, "a": {"name": "A", "error": NASTY}},
    "data_source_folder_problems": {"z": NASTY},
    "data_sources_available": True,
    "active_tab": "patient",
    "recent_patients": [PATIENT],
    "patients": [PATIENT],
    "current_active_patient": PATIENT,
    "active_patient_js": PATIENT,
    "image_path": "a::P_1\\it's.tif",
}


@pytest.mark.parametrize("context", [EMPTY_CONTEXT, FULL_CONTEXT], ids=["empty", "full"])
@pytest.mark.parametrize("name", TEMPLATES)
def test_our_own_templates(name, context):
    assert_same_as_jinja2(TEMPLATES, name, context)
