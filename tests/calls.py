"""One table of calls of the six functions: a good call of each (on every
route a body has), a call down each of its failure paths and down each way
of binding its arguments (by position, by keyword, the defaults taken, and
each binding error), with what the call must end in.  The leak tests run
each of them by the thousand and hold the reference counts of what each is
handed; the thread tests run the ones that leave the namespace alone from
several threads at once.

A call that needs the namespace changed says so in `setup`, which gets the
module's namespace and changes it in place; the tests' namespace fixture
puts it back afterwards."""

import binascii
import fractions
import json
import os
import types

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

import quillon
import signed_records as records
from conftest import call_with_dict

KEY = bytes(range(32))
IV = bytes(range(16, 32))
TOKEN = {"user": "ana", "roles": ["admin", 7], "exp": 1.5, "ok": True, "none": None}


class Call:
    """One call: `quillon.<function>(*args, **kwargs)`, which returns a
    value (`raises` None) or raises exactly `raises`."""

    def __init__(self, ident, function, args, kwargs=None, raises=None, setup=None, direct_kwargs=None,
                 defaults=()):
        self.ident = ident
        self.function = function
        self.args = tuple(args)
        self.kwargs = dict(kwargs or {})
        self.raises = raises
        self.setup = setup
        # A keyword dictionary passed as it is, past the interpreter's own
        # checks of `**` arguments (keys that are not text).
        self.direct_kwargs = direct_kwargs
        # The defaults that the call takes, as (parameter, value).
        self.defaults = tuple(defaults)

    def __repr__(self):
        return self.ident

    def invoke(self):
        """The call itself; whatever it raises propagates."""
        func = getattr(quillon, self.function)
        if self.direct_kwargs is not None:
            return call_with_dict(func, self.args, self.direct_kwargs)
        return func(*self.args, **self.kwargs)

    def handed(self):
        """What the call hands the function, with a name for each: the
        argument tuple and each argument, each keyword and its value, the
        keyword dictionary where it is passed as it is, and the defaults the
        call takes."""
        objects = [("the argument tuple", self.args)]
        objects += [("argument %d" % index, value) for index, value in enumerate(self.args)]
        keywords = self.kwargs
        if self.direct_kwargs is not None:
            objects.append(("the keyword dictionary", self.direct_kwargs))
            keywords = self.direct_kwargs
        for key, value in keywords.items():
            objects += [("the keyword %r" % key, key), ("the value of %r" % key, value)]
        objects += [("the default of %s" % name, value) for name, value in self.defaults]
        return objects

    def run(self):
        """The call, with the exception it must raise swallowed."""
        if self.raises is None:
            return self.invoke()
        try:
            self.invoke()
        except self.raises:
            return None
        raise AssertionError("%s did not raise %s" % (self.ident, self.raises.__name__))


class Text(str):
    """A `str` subclass: every body takes the route through the interpreter."""


class Mapping(dict):
    """A `dict` subclass, which JSON writes through its `items`."""


class Record:
    """A signed record that is not a dict."""

    def __init__(self, record):
        self.record = record

    def __getitem__(self, key):
        return self.record[key]


class Name(str):
    """A keyword that equals a parameter's name but hashes otherwise: the
    dictionary lookup of the parameter misses it, and only the walk over the
    keywords left over binds it, by its text."""

    def __hash__(self):
        return hash(str(self)) ^ 1

    __eq__ = str.__eq__


def binding_calls(function, names, values, defaults=()):
    """The calls of `function`, whose parameters are `names` (the last of
    them taking `defaults`), with `values` for them, down each way of
    binding: by position, by keyword, both, the defaults taken, a keyword
    bound by its text alone, and each binding error."""
    required = len(names) - len(defaults)
    values = list(values)
    extra = values[-1]

    def call(what, args, kwargs=None, raises=None, **options):
        return Call("%s %s" % (function, what), function, args, kwargs, raises=raises, **options)

    calls = [
        call("by position", values),
        call("by keyword", [], dict(zip(names, values))),
        call("by position and keyword", values[:1], dict(zip(names[1:], values[1:]))),
        call("too many by position", values + [extra], raises=TypeError),
        call("too many beside a keyword", values + [extra], {names[0]: values[0]}, raises=TypeError),
        call("too few by position", values[:required - 1], raises=TypeError),
        call("too few by keyword", [], dict(zip(names[1:], values[1:])), raises=TypeError),
        call("keyword also by position", values[:1], dict(zip(names, values)), raises=TypeError),
        call("keyword of no parameter", values, {"other": extra}, raises=TypeError),
        call("keyword of no parameter after the bound ones", values[:1],
             dict(zip(names[1:], values[1:]), other=extra), raises=TypeError),
        call("key not text", values[:required], raises=TypeError, direct_kwargs={1: extra}),
    ]
    if defaults:
        taken = list(zip(names[required:], defaults))
        calls += [
            call("defaults taken by position", values[:required], defaults=taken),
            call("defaults taken by keyword", [], dict(zip(names[:required], values[:required])), defaults=taken),
            call("keyword bound by its text", values[:required], {Name(names[-1]): values[-1]}),
        ]
    return calls


def object_calls(function, name, value):
    """The calls of `function`, which takes one object, by position, and
    the binding errors the interpreter raises for it."""
    return [
        Call("%s by position" % function, function, [value]),
        Call("%s no argument" % function, function, [], raises=TypeError),
        Call("%s too many" % function, function, [value, value], raises=TypeError),
        Call("%s by keyword" % function, function, [], {name: value}, raises=TypeError),
    ]


def without(name):
    def setup(ns):
        del ns[name]
    return setup


def rebind(name, value):
    def setup(ns):
        ns[name] = value
    return setup


def text_encoder(ns):
    """`json` rebound to one whose text encodes to something other than exact
    bytes, so that the mask step iterates it."""
    real = json

    class Encoded(bytes):
        pass

    class Dumped(str):
        def encode(self, *args):
            return Encoded(str.encode(self, *args))

    ns["json"] = types.SimpleNamespace(dumps=lambda *a, **k: Dumped(real.dumps(*a, **k)), loads=real.loads)


def broken_clause(ns):
    """The exception class of the `except` clause rebound to something that
    is not a class."""
    ns["cryptography"] = types.SimpleNamespace(exceptions=types.SimpleNamespace(InvalidSignature="not a class"))


def make_calls(directory):
    """The table, with its key files written into `directory`."""
    directory = str(directory)
    signer = records.Signer(os.path.join(directory, "key.pem"))
    not_pem = os.path.join(directory, "not-a-key.pem")
    with open(not_pem, "wb") as f:
        f.write(b"-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n")
    other_key = os.path.join(directory, "ed25519.pem")
    with open(other_key, "wb") as f:
        f.write(ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    missing = os.path.join(directory, "missing.pem")
    # Past the cap of the native read: read by `open`.
    past_the_cap = os.path.join(directory, "past-the-cap.pem")
    with open(past_the_cap, "wb") as f:
        f.write(b"\n" * (64 * 1024) + signer.public_pem())

    good = signer.record({"id": 7, "name": "ana", "tags": ["a", "é"]})
    bad_signature = signer.record({"id": 7}, sent=records.change_one_character)
    short_block = signer.record(block=b"\x00" * 10)
    partial_block = signer.record(block=records.IV + b"\x00" * 17)
    not_json = signer.record(plaintext=records.fill_to_blocks(b"not json"))
    undecodable = signer.record(text=lambda t: "abcde")
    token = quillon.gen_auth_token(TOKEN, KEY, IV)
    path = signer.path

    return [
        # display_time
        Call("display_time int", "display_time", [3 * 604800 + 3661]),
        Call("display_time float", "display_time", [90.5, None]),
        Call("display_time negative", "display_time", [-1, 5]),
        Call("display_time big int", "display_time", [10 ** 30, 3]),
        Call("display_time fraction", "display_time", [fractions.Fraction(181, 2)]),
        Call("display_time keywords", "display_time", [], {"seconds": 3661, "granularity": 3}),
        Call("display_time text seconds", "display_time", ["3600"], raises=TypeError),
        Call("display_time None seconds", "display_time", [None], raises=TypeError),
        Call("display_time float granularity", "display_time", [3661, 2.0], raises=TypeError),
        Call("display_time huge granularity", "display_time", [3661, 2 ** 70], raises=OverflowError),
        Call("display_time no table", "display_time", [61], raises=NameError, setup=without("intervals")),
        Call("display_time long pair", "display_time", [61], raises=ValueError,
             setup=rebind("intervals", (("minutes", 60, 0),))),
        Call("display_time short pair", "display_time", [61], raises=ValueError,
             setup=rebind("intervals", (("minutes",),))),
        Call("display_time no pair", "display_time", [61], raises=TypeError, setup=rebind("intervals", (5,))),
        Call("display_time name without rstrip", "display_time", [60], raises=AttributeError,
             setup=rebind("intervals", ((5, 60),))),
        Call("display_time no arguments", "display_time", [], raises=TypeError),
        Call("display_time unexpected keyword", "display_time", [1], {"other": 2}, raises=TypeError),
        Call("display_time repeated keyword", "display_time", [1], {"seconds": 2}, raises=TypeError),
        Call("display_time keyword not text", "display_time", [1], raises=TypeError, direct_kwargs={1: 2}),
        # get_password_hash
        Call("get_password_hash", "get_password_hash", ["correct horse"]),
        Call("get_password_hash outside ascii", "get_password_hash", ["pässwörd 🔑"]),
        Call("get_password_hash str subclass", "get_password_hash", [Text("correct horse")]),
        Call("get_password_hash bytes", "get_password_hash", [b"pw"], raises=TypeError),
        Call("get_password_hash None", "get_password_hash", [None], raises=TypeError),
        Call("get_password_hash lone surrogate", "get_password_hash", ["a\ud800"], raises=UnicodeEncodeError),
        Call("get_password_hash no hashes", "get_password_hash", ["pw"], raises=NameError, setup=without("hashes")),
        Call("get_password_hash no backend", "get_password_hash", ["pw"], raises=NameError,
             setup=without("_backend")),
        Call("get_password_hash no Hash", "get_password_hash", ["pw"], raises=AttributeError,
             setup=rebind("hashes", types.SimpleNamespace())),
        Call("get_password_hash two arguments", "get_password_hash", ["a", "b"], raises=TypeError),
        # gen_auth_token
        Call("gen_auth_token", "gen_auth_token", [TOKEN, KEY, IV]),
        Call("gen_auth_token keywords", "gen_auth_token", [], {"token_data": TOKEN, "key": KEY[:16], "iv": IV}),
        Call("gen_auth_token dict subclass", "gen_auth_token", [Mapping(TOKEN), KEY, IV]),
        Call("gen_auth_token short key", "gen_auth_token", [TOKEN, b"k" * 5, IV], raises=ValueError),
        Call("gen_auth_token text key", "gen_auth_token", [TOKEN, "k" * 32, IV], raises=TypeError),
        Call("gen_auth_token short iv", "gen_auth_token", [TOKEN, KEY, b"i" * 5], raises=ValueError),
        Call("gen_auth_token set", "gen_auth_token", [{1, 2}, KEY, IV], raises=TypeError),
        Call("gen_auth_token lone surrogate", "gen_auth_token", [{"a": "\udc00"}, KEY, IV],
             raises=UnicodeEncodeError),
        Call("gen_auth_token no json", "gen_auth_token", [TOKEN, KEY, IV], raises=NameError, setup=without("json")),
        Call("gen_auth_token no Cipher", "gen_auth_token", [TOKEN, KEY, IV], raises=NameError,
             setup=without("Cipher")),
        Call("gen_auth_token two arguments", "gen_auth_token", [TOKEN, KEY], raises=TypeError),
        # decrypt_auth_token
        Call("decrypt_auth_token", "decrypt_auth_token", [token, KEY, IV]),
        Call("decrypt_auth_token bytearray", "decrypt_auth_token", [bytearray(token), KEY, IV]),
        Call("decrypt_auth_token partial block", "decrypt_auth_token", [token[:-1], KEY, IV], raises=ValueError),
        Call("decrypt_auth_token text", "decrypt_auth_token", ["text", KEY, IV], raises=TypeError),
        Call("decrypt_auth_token short key", "decrypt_auth_token", [token, b"k", IV], raises=ValueError),
        Call("decrypt_auth_token unexpected keyword", "decrypt_auth_token", [token, KEY, IV], {"x": 1},
             raises=TypeError),
        # encode_signature
        Call("encode_signature", "encode_signature", [TOKEN]),
        Call("encode_signature str subclass", "encode_signature", [[Text("a"), {"k": Text("é")}]]),
        Call("encode_signature iterated text", "encode_signature", [TOKEN], setup=text_encoder),
        Call("encode_signature set", "encode_signature", [{1}], raises=TypeError),
        Call("encode_signature lone surrogate", "encode_signature", ["\ud834"], raises=UnicodeEncodeError),
        Call("encode_signature no base64", "encode_signature", [TOKEN], raises=NameError,
             setup=without("base64")),
        Call("encode_signature no json", "encode_signature", [TOKEN], raises=NameError, setup=without("json")),
        Call("encode_signature keyword", "encode_signature", [], {"signature": 1}, raises=TypeError),
        # rest_decrypt
        Call("rest_decrypt", "rest_decrypt", [path, good]),
        Call("rest_decrypt record not a dict", "rest_decrypt", [path, Record(good)]),
        Call("rest_decrypt bad signature", "rest_decrypt", [path, bad_signature]),
        Call("rest_decrypt missing file", "rest_decrypt", [missing, good], raises=FileNotFoundError),
        Call("rest_decrypt path None", "rest_decrypt", [None, good], raises=TypeError),
        Call("rest_decrypt not a key", "rest_decrypt", [not_pem, good], raises=ValueError),
        Call("rest_decrypt key file past the cap", "rest_decrypt", [past_the_cap, good]),
        Call("rest_decrypt record None", "rest_decrypt", [path, None], raises=TypeError),
        Call("rest_decrypt no signature", "rest_decrypt", [path, {"data": good["data"]}], raises=KeyError),
        Call("rest_decrypt signature not base64", "rest_decrypt", [path, {"signature": "abcde", "data": "x"}],
             raises=binascii.Error),
        Call("rest_decrypt no data", "rest_decrypt", [path, {"signature": good["signature"]}], raises=KeyError),
        Call("rest_decrypt data bytes", "rest_decrypt",
             [path, {"signature": good["signature"], "data": good["data"].encode()}], raises=TypeError),
        Call("rest_decrypt data outside ascii", "rest_decrypt",
             [path, {"signature": good["signature"], "data": "é"}], raises=UnicodeEncodeError),
        Call("rest_decrypt key not elliptic", "rest_decrypt", [other_key, good], raises=TypeError),
        Call("rest_decrypt data undecodable", "rest_decrypt", [path, undecodable], raises=binascii.Error),
        Call("rest_decrypt short block", "rest_decrypt", [path, short_block], raises=ValueError),
        Call("rest_decrypt partial block", "rest_decrypt", [path, partial_block], raises=ValueError),
        Call("rest_decrypt not json", "rest_decrypt", [path, not_json], raises=ValueError),
        Call("rest_decrypt no json", "rest_decrypt", [path, good], raises=NameError, setup=without("json")),
        Call("rest_decrypt clause not a class", "rest_decrypt", [path, bad_signature], raises=TypeError,
             setup=broken_clause),
        Call("rest_decrypt one argument", "rest_decrypt", [path], raises=TypeError),
    ] + binding_calls(
        "display_time", ("seconds", "granularity"), [3 * 604800 + 3661, 300], defaults=[2]
    ) + binding_calls(
        "gen_auth_token", ("token_data", "key", "iv"), [dict(TOKEN), bytes(range(32)), bytes(range(16, 32))]
    ) + binding_calls(
        "decrypt_auth_token", ("data", "key", "iv"), [token, bytes(range(32)), bytes(range(16, 32))]
    ) + binding_calls(
        "rest_decrypt", ("pubkeyf", "rest_data"), [os.path.join(directory, "key.pem"), dict(good)]
    ) + object_calls(
        "get_password_hash", "password", " ".join(["correct", "horse"])
    ) + object_calls(
        "encode_signature", "signature", dict(TOKEN)
    ) + ([
        # A file whose size says 0: read by `open`.
        Call("rest_decrypt file of /proc", "rest_decrypt", ["/proc/version", good], raises=ValueError),
    ] if os.path.exists("/proc/version") else [])
