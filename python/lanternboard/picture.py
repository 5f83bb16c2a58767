"""Pictures and protocol lines: what a controller asks lanternboard to show, checked the
way docs/pictures.md describes, and written as the one line of the command protocol that
shows it.

The rules are shared with the MQTT bridge through tests/pictures/cases.json: a picture
either gives the same line in both, or is refused in both at the same key with the same
code.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

# One read of lanternboard takes at most this many bytes, and a command must arrive in one.
READ_SIZE = 8192
EMERGENCY_TEXT_BYTES = 6143
TICKER_TEXT_BYTES = 22527
SIZE_RANGE = (1, 1000)

# The protocol refuses a number that reads as either 32-bit extreme (which every value
# beyond the range reads as) with this code, and a ticker speed outside 1..3 too.
_NUMBER_OUT_OF_RANGE = -6
_INT32_MAX = 2**31 - 1
_INT32_MIN = -(2**31)

_H = {"left": 0, "centre": 1, "right": 2}
_V = {"top": 0, "middle": 1, "bottom": 2}
_CORNER = {"top-right": 1, "bottom-right": 2}
_HOURS = {12: 1, 24: 0}
_DIRECTION = {"left": 0, "right": 1}


class Refused(ValueError):
    """A picture or command that lanternboard would not show.

    key: the path of the offending key ("ticker.speed"), "" for the picture or line as a
    whole. code: the protocol's code (-2 .. -7) when the protocol itself refuses it (the
    value in the line, or lanternboard's own answer), else None. reason: in words.
    """

    def __init__(self, key: str, code: int | None, reason: str):
        super().__init__(f"{key}: {reason}" if key else reason)
        self.key = key
        self.code = code
        self.reason = reason


@dataclass(frozen=True)
class Emergency:
    """The emergency message: one line of text in a box at one of nine places."""

    text: str
    h: str = "centre"
    v: str = "middle"


@dataclass(frozen=True)
class Clock:
    """The clock in the top-right or bottom-right corner, 12- or 24-hour."""

    corner: str = "top-right"
    hours: int = 24


@dataclass(frozen=True)
class Ticker:
    """A band at (x, y) from the bottom-left corner, `width` pixels wide (0: the screen's),
    through which `text` scrolls `direction` at speed 1, 2 or 3 (2, 4, 8 pixels a frame)."""

    text: str
    x: int = 0
    y: int = 0
    width: int = 0
    speed: int = 2
    direction: str = "left"
    size: int = 30


def _is_int(value: Any) -> bool:
    # bool is an int in Python but never one in JSON; integers beyond what a 64-bit JSON
    # reader holds as an integer are refused as the wrong type, as such readers do.
    return type(value) is int and -(2**63) <= value <= 2**64 - 1


def _word(key: str, value: Any, words: dict) -> int:
    if type(value) is not str:
        raise Refused(key, None, f"must be a string, one of {', '.join(words)}")
    if value not in words:
        raise Refused(key, None, f"{value!r} is not one of {', '.join(words)}")
    return words[value]


def _int(key: str, value: Any, low: int, high: int, code: int | None) -> int:
    if not _is_int(value):
        raise Refused(key, None, "must be an integer")
    if value < low or value > high:
        raise Refused(key, code, f"{value} is outside {low} to {high}")
    return value


def _coordinate(key: str, value: Any, low: int | None) -> int:
    if not _is_int(value):
        raise Refused(key, None, "must be an integer")
    # The protocol refuses a number that reads as a 32-bit extreme; the width's bound of 0
    # is this form's own.
    if value >= _INT32_MAX or value <= _INT32_MIN:
        raise Refused(key, _NUMBER_OUT_OF_RANGE,
                      f"{value} is outside {_INT32_MIN + 1} to {_INT32_MAX - 1}")
    if low is not None and value < low:
        raise Refused(key, None, f"{value} is below {low}")
    return value


def _text(key: str, value: Any, limit: int) -> bytes:
    if type(value) is not str:
        raise Refused(key, None, "must be a string")
    if value == "":
        raise Refused(key, None, "must not be empty")
    for ch in value:
        c = ord(ch)
        if c < 0x20 or c == 0x7F:
            raise Refused(key, None, f"holds the control character U+{c:04X}: a text is one line")
        if 0xD800 <= c <= 0xDFFF:
            raise Refused(key, None, f"holds the lone surrogate U+{c:04X}, which is not a character")
        if c > 0xFFFF:
            raise Refused(
                key, None,
                f"holds U+{c:04X}, beyond U+FFFF (an emoji?): the drawing would stop there "
                "and silently leave out the rest of the text")
    data = value.encode("utf-8")
    if len(data) > limit:
        raise Refused(key, None, f"is {len(data)} bytes of UTF-8, more than its {limit}")
    return data


def _check_emergency(e: Emergency) -> tuple[list[int], bytes]:
    text = _text("emergency.text", e.text, EMERGENCY_TEXT_BYTES)
    # The protocol counts characters by their lead bytes: for the UTF-8 of a str (no
    # surrogates, checked above) that is one per code point, which len() counts.
    return [len(e.text), _word("emergency.h", e.h, _H), _word("emergency.v", e.v, _V)], text


def _check_clock(c: Clock) -> tuple[list[int], bytes]:
    corner = _word("clock.corner", c.corner, _CORNER)
    if not _is_int(c.hours) or c.hours not in _HOURS:
        raise Refused("clock.hours", None, "must be the integer 12 or 24")
    return [corner, _HOURS[c.hours]], b""


def _check_ticker(t: Ticker) -> tuple[list[int], bytes]:
    text = _text("ticker.text", t.text, TICKER_TEXT_BYTES)
    return [
        len(t.text),
        _coordinate("ticker.x", t.x, None),
        _coordinate("ticker.y", t.y, None),
        _coordinate("ticker.width", t.width, 0),
        _int("ticker.speed", t.speed, 1, 3, _NUMBER_OUT_OF_RANGE),
        _word("ticker.direction", t.direction, _DIRECTION),
        _int("ticker.size", t.size, SIZE_RANGE[0], SIZE_RANGE[1], None),
    ], text


_CHECKS = {"emergency": (Emergency, _check_emergency), "clock": (Clock, _check_clock),
           "ticker": (Ticker, _check_ticker)}


def _line(checked: dict) -> str:
    """The line for checked parts: {name: (tokens, text)} for the overlays shown."""
    e, c, t = (checked.get(name) for name in _CHECKS)
    switches = [0 if e else 1, c[0][0] if c else 0, 1 if t else 0]
    numbers = (e[0] if e else []) + (c[0][1:] if c else []) + (t[0] if t else [])
    line = " ".join(str(n) for n in switches + numbers)
    texts = [part[1] for part in (e, t) if part]
    if texts:
        # One space ends the last number; one more separates the two texts.
        line += " " + b" ".join(texts).decode("utf-8")
    return check_one_read(line)


def check_one_read(line: str) -> str:
    """The line, when it and its line feed fit the one read a command must arrive in."""
    size = len(line.encode("utf-8")) + 1
    if size > READ_SIZE:
        raise Refused(
            "", None,
            f"the line and its line feed are {size} bytes, more than the {READ_SIZE} that "
            "lanternboard takes in one read")
    return line


def command_line(emergency: Emergency | None = None, clock: Clock | None = None,
                 ticker: Ticker | None = None) -> str:
    """The protocol line (without its line feed) that shows these overlays, and only
    these; none at all clears the screen. Raises Refused as picture_line does."""
    checked = {}
    for name, part in (("emergency", emergency), ("clock", clock), ("ticker", ticker)):
        if part is None:
            continue
        kind, check = _CHECKS[name]
        if not isinstance(part, kind):
            raise Refused(name, None, f"must be a {kind.__name__} or None")
        checked[name] = check(part)
    return _line(checked)


def _first_unknown(keys, known) -> str | None:
    unknown = [k for k in keys if k not in known]
    return min(unknown, key=lambda k: k.encode("utf-8", "surrogatepass")) if unknown else None


def picture_line(picture: Any) -> str:
    """The protocol line (without its line feed) for a picture in the JSON form of
    docs/pictures.md (as json.loads gives it). Raises Refused naming the first offending
    key, with the protocol's code where the protocol itself would refuse the value."""
    if type(picture) is not dict:
        raise Refused("", None, "a picture must be a JSON object")
    known = ("off", *_CHECKS)
    unknown = _first_unknown(picture, known)
    if unknown is not None:
        raise Refused(unknown, None, f"is not a picture key (keys: {', '.join(known)})")
    if "off" in picture:
        off = picture["off"]
        if type(off) is not bool:
            raise Refused("off", None, "must be true or false")
        if len(picture) != 1:
            raise Refused("off", None, "stands alone: a picture with off has no other key")
        return "80" if off else "81"
    checked = {}
    for name, (kind, check) in _CHECKS.items():
        if name not in picture:
            continue
        value = picture[name]
        if type(value) is not dict:
            raise Refused(name, None, "must be an object")
        fields = kind.__dataclass_fields__
        unknown = _first_unknown(value, fields)
        if unknown is not None:
            raise Refused(f"{name}.{unknown}", None,
                          f"is not a key of {name} (keys: {', '.join(fields)})")
        if "text" in fields and "text" not in value:
            raise Refused(f"{name}.text", None, "is missing")
        checked[name] = check(kind(**value))
    return _line(checked)
