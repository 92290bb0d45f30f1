"""Argument binding: how calls are matched to parameters, and the exact
messages and traceback entries of a call that does not fit."""

import pytest

import quillon
from conftest import FILE, HEAD, call_with_dict, entries


class StrKey(str):
    """A keyword that is a `str` subclass."""


def runtime(text):
    """The same text as `text`, as a new (not interned) object."""
    return "".join(list(text))


MESSAGES = [
    # count errors: exactly, at least, at most
    ("gen_auth_token", (), {}, "gen_auth_token() takes exactly 3 positional arguments (0 given)"),
    ("gen_auth_token", (1, 2), {}, "gen_auth_token() takes exactly 3 positional arguments (2 given)"),
    ("gen_auth_token", (1, 2, 3, 4), {}, "gen_auth_token() takes exactly 3 positional arguments (4 given)"),
    ("gen_auth_token", (1, 2, 3, 4), {"iv": 5}, "gen_auth_token() takes exactly 3 positional arguments (4 given)"),
    ("gen_auth_token", (), {"token_data": 1, "iv": 2}, "gen_auth_token() takes exactly 3 positional arguments (1 given)"),
    ("gen_auth_token", (), {"token_data": 1, "iv": 2, "bogus": 3},
     "gen_auth_token() takes exactly 3 positional arguments (1 given)"),
    ("decrypt_auth_token", (1,), {"key": 2}, "decrypt_auth_token() takes exactly 3 positional arguments (2 given)"),
    ("rest_decrypt", (), {"rest_data": {}}, "rest_decrypt() takes exactly 2 positional arguments (0 given)"),
    ("rest_decrypt", ("a",), {}, "rest_decrypt() takes exactly 2 positional arguments (1 given)"),
    ("display_time", (), {}, "display_time() takes at least 1 positional argument (0 given)"),
    ("display_time", (), {"granularity": 3}, "display_time() takes at least 1 positional argument (0 given)"),
    ("display_time", (1, 2, 3), {}, "display_time() takes at most 2 positional arguments (3 given)"),
    ("display_time", (1, 2, 3), {"seconds": 1}, "display_time() takes at most 2 positional arguments (3 given)"),
    # a value given twice
    ("display_time", (1,), {"seconds": 1}, "display_time() got multiple values for keyword argument 'seconds'"),
    ("display_time", (1, 2), {"granularity": 3},
     "display_time() got multiple values for keyword argument 'granularity'"),
    ("gen_auth_token", (1, 2, 3), {"token_data": 1},
     "gen_auth_token() got multiple values for keyword argument 'token_data'"),
    ("rest_decrypt", ("a", {}), {runtime("pubkeyf"): 1},
     "rest_decrypt() got multiple values for keyword argument 'pubkeyf'"),
    # a keyword that names no parameter
    ("display_time", (1,), {"seconds_": 1}, "display_time() got an unexpected keyword argument 'seconds_'"),
    ("display_time", (1,), {"granularity": 1, "other": 2},
     "display_time() got an unexpected keyword argument 'other'"),
    ("decrypt_auth_token", (1, 2, 3), {"Data": 1},
     "decrypt_auth_token() got an unexpected keyword argument 'Data'"),
    ("rest_decrypt", ("a", {}), {"x": 1}, "rest_decrypt() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", MESSAGES)
def test_binding_errors(name, args, kwargs, message):
    func = getattr(quillon, name)
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == message
    assert entries(info) == [(HEAD[name], "quillon." + name)]


def test_keys_that_are_not_text():
    with pytest.raises(TypeError) as info:
        call_with_dict(quillon.gen_auth_token, (1, 2, 3), {1: 2})
    assert str(info.value) == "gen_auth_token() keywords must be strings"
    assert entries(info) == [(HEAD["gen_auth_token"], "quillon.gen_auth_token")]
    # A missing parameter is found before the walk over the keywords.
    with pytest.raises(TypeError) as info:
        call_with_dict(quillon.gen_auth_token, (1, 2), {1: 2})
    assert str(info.value) == "gen_auth_token() takes exactly 3 positional arguments (2 given)"


@pytest.mark.parametrize("make_key", [runtime, StrKey], ids=["built at run time", "str subclass"])
def test_equal_keywords_bind_like_the_names(make_key):
    """A keyword equal to a parameter name binds to it, whatever object
    carries the text, and even when the values are then rejected."""
    seen = []

    class Seconds(int):
        def __floordiv__(self, other):
            seen.append(int(self))
            return int(self) // other

    kwargs = {make_key("seconds"): Seconds(61), make_key("granularity"): 1}
    assert quillon.display_time(**kwargs) == "1 minute"
    assert seen[:1] == [61]


def test_str_subclass_key_reports_the_given_key():
    with pytest.raises(TypeError) as info:
        quillon.display_time(1, **{StrKey("seconds"): 2})
    assert str(info.value) == "display_time() got multiple values for keyword argument 'seconds'"


@pytest.mark.parametrize(
    "call",
    [
        lambda: quillon.get_password_hash(),
        lambda: quillon.get_password_hash("a", "b"),
        lambda: quillon.get_password_hash(password="a"),
        lambda: quillon.encode_signature(),
        lambda: quillon.encode_signature({}, {}),
        lambda: quillon.encode_signature(signature={}),
    ],
)
def test_single_object_refusals_have_no_module_entry(call):
    with pytest.raises(TypeError) as info:
        call()
    assert entries(info) == []


def test_head_line_entry_is_the_last_entry():
    """The binding error's entry is the innermost one: nothing of the body
    runs."""
    with pytest.raises(TypeError) as info:
        quillon.rest_decrypt()
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    assert (code.co_filename, tb.tb_lineno, code.co_name) == (FILE, HEAD["rest_decrypt"], "quillon.rest_decrypt")
    assert tb.tb_frame.f_globals is vars(quillon)


def test_empty_keyword_dict_is_no_keywords():
    with pytest.raises(TypeError) as info:
        call_with_dict(quillon.rest_decrypt, ("a",), {})
    assert str(info.value) == "rest_decrypt() takes exactly 2 positional arguments (1 given)"
