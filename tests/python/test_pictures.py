"""The shared table of pictures through the library: each picture gives the table's line,
or is refused at the table's key with the table's code. The MQTT bridge runs the same
table, so both build the same lines."""

import pytest

import lanternboard
from lanternboard import Clock, Emergency, Refused, Ticker, command_line, picture_line

from conftest import CASES


def outcome(picture):
    try:
        return {"line": picture_line(picture)}
    except Refused as refused:
        return {"refused": {"key": refused.key, "code": refused.code}}


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_table(case):
    expected = {k: case[k] for k in ("line", "refused") if k in case}
    assert outcome(case["picture"]) == expected


def test_table_names_are_unique():
    names = [c["name"] for c in CASES]
    assert len(names) == len(set(names))


# The keyword API takes the same checks as the JSON form: the table's pictures, rebuilt
# from the classes, give the same lines and refusals.
CLASSES = {"emergency": Emergency, "clock": Clock, "ticker": Ticker}


def keyword_form(picture):
    """The keyword arguments for a picture, or None when it has none (off, an unknown key,
    an overlay that is not an object or lacks its text: faults the classes cannot hold)."""
    if not isinstance(picture, dict) or not set(picture) <= set(CLASSES):
        return None
    parts = {}
    for name, value in picture.items():
        kind = CLASSES[name]
        fields = kind.__dataclass_fields__
        if not isinstance(value, dict) or not set(value) <= set(fields):
            return None
        if "text" in fields and "text" not in value:
            return None
        parts[name] = kind(**value)
    return parts


KEYWORD_CASES = [c for c in CASES if keyword_form(c["picture"]) is not None]


@pytest.mark.parametrize("case", KEYWORD_CASES, ids=[c["name"] for c in KEYWORD_CASES])
def test_keyword_api_agrees_with_the_table(case):
    try:
        got = {"line": command_line(**keyword_form(case["picture"]))}
    except Refused as refused:
        got = {"refused": {"key": refused.key, "code": refused.code}}
    assert got == {k: case[k] for k in ("line", "refused") if k in case}


def test_the_keyword_cases_cover_most_of_the_table():
    # The filter above must not quietly drop the cases it is meant to run.
    assert len(KEYWORD_CASES) > len(CASES) // 2


@pytest.mark.parametrize("args, key", [
    ({"emergency": "ALERT"}, "emergency"),
    ({"clock": {"hours": 12}}, "clock"),
    ({"ticker": Emergency("a")}, "ticker"),
])
def test_keyword_api_takes_only_its_classes(args, key):
    with pytest.raises(Refused) as refused:
        command_line(**args)
    assert refused.value.key == key and refused.value.code is None


def test_lone_surrogate_is_refused():
    # json.loads gives one for "\ud800"; it has no UTF-8 form.
    with pytest.raises(Refused) as refused:
        picture_line({"ticker": {"text": "a\ud800"}})
    assert refused.value.key == "ticker.text"


def test_refusal_says_why():
    with pytest.raises(Refused) as refused:
        command_line(ticker=Ticker("Fire 🔥 exit"))
    assert "U+1F525" in str(refused.value) and refused.value.key == "ticker.text"


def test_version_is_the_cmake_projects():
    from conftest import REPO
    import re

    cmake = (REPO / "CMakeLists.txt").read_text()
    assert re.search(r"project\(lanternboard VERSION ([0-9.]+)", cmake).group(1) == lanternboard.__version__
