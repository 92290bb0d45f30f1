"""The type stubs, the stub-only package quillon-stubs installed beside the
module, held against the module itself: each function's calling
convention, parameter names and defaults, result types, and the
module-level names with their types and origins."""

import array
import ast
import importlib
import inspect
import mmap
import os
import sys

import pytest

import quillon

STUB = os.path.join(os.path.dirname(quillon.__file__), "quillon-stubs", "__init__.pyi")

# Put there by the interpreter and by loading, not part of the module's own
# namespace as a type checker sees it.
INTERPRETER_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}


def text(node):
    """The source text of an annotation or a default, as the stub writes
    it (for the handful of forms that it uses)."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return "%s.%s" % (text(node.value), node.attr)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return "%s | %s" % (text(node.left), text(node.right))
    if isinstance(node, ast.Subscript):
        inner = node.slice.value if type(node.slice).__name__ == "Index" else node.slice  # 3.8 wraps it
        return "%s[%s]" % (text(node.value), text(inner))
    if isinstance(node, ast.Tuple):
        return ", ".join(text(item) for item in node.elts)
    if isinstance(node, ast.Constant):
        return "..." if node.value is Ellipsis else repr(node.value)
    # The 3.7 parser's own nodes for constants.
    if type(node).__name__ == "Ellipsis":
        return "..."
    if type(node).__name__ in ("Num", "Str", "NameConstant"):
        return repr(ast.literal_eval(node))
    raise AssertionError("a form the stub does not use: %s" % ast.dump(node))


@pytest.fixture(scope="module")
def stub():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


@pytest.fixture(scope="module")
def functions(stub):
    return {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}


def type_aliases(stub):
    return {node.target.id for node in stub.body
            if isinstance(node, ast.AnnAssign) and text(node.annotation) == "TypeAlias"}


def variables(stub):
    aliases = type_aliases(stub)
    return {node.target.id: text(node.annotation) for node in stub.body
            if isinstance(node, ast.AnnAssign) and node.target.id not in aliases}


def reexports(stub):
    """The names that the stub re-exports, with the module and the name
    that each comes from (None for a module itself)."""
    found = {}
    for node in stub.body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname == alias.name:
                    found[alias.asname] = (alias.name, None)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.asname == alias.name:
                    found[alias.asname] = (node.module, alias.name)
    return found


def test_the_stub_package_holds_the_stub_alone():
    """A stub-only package of a whole module: no marker file is needed."""
    assert sorted(os.listdir(os.path.dirname(STUB))) == ["__init__.pyi"]


def test_module_level_names(stub, functions):
    declared = set(functions) | set(variables(stub)) | set(reexports(stub))
    assert declared == set(vars(quillon)) - INTERPRETER_NAMES


def test_stub_only_names_are_private(stub):
    helpers = type_aliases(stub) | {node.name for node in stub.body if isinstance(node, ast.ClassDef)}
    assert helpers == {"_KeyFile", "_Record"}
    assert not helpers & set(vars(quillon))


def test_reexports_are_the_modules_bindings(stub):
    for name, (module, attribute) in reexports(stub).items():
        source = importlib.import_module(module)
        expected = source if attribute is None else getattr(source, attribute)
        assert getattr(quillon, name) is expected, name


def test_variable_types(stub):
    assert variables(stub) == {
        "_backend": "Any",
        "intervals": "tuple[tuple[str, int], ...]",
        "__test__": "dict[str, Any]",
    }
    assert type(quillon.intervals) is tuple
    assert all(type(pair) is tuple and [type(item) for item in pair] == [str, int] for pair in quillon.intervals)
    assert type(quillon.__test__) is dict


# name: (positional-only parameters, other parameters, defaults, result)
SIGNATURES = {
    "display_time": ([], ["seconds", "granularity"], {"granularity": "2"}, "str"),
    "get_password_hash": (["password"], [], {}, "str"),
    "gen_auth_token": ([], ["token_data", "key", "iv"], {}, "bytes"),
    "decrypt_auth_token": ([], ["data", "key", "iv"], {}, "bytes"),
    "encode_signature": (["signature"], [], {}, "bytes"),
    "rest_decrypt": ([], ["pubkeyf", "rest_data"], {}, "Any | None"),
}


def positional_only(name):
    """Whether a stub parameter is positional-only by its name, as typeshed
    writes them in stubs that parse on 3.7: two leading underscores, not a
    dunder name."""
    return name.startswith("__") and not name.endswith("__")


def signature(node):
    """(positional-only names, other names, defaults, result) of a stub
    function, the positional-only names without their underscores."""
    args = node.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs)
    # The "/" mark would not parse on 3.7.
    assert not getattr(args, "posonlyargs", [])
    names = [a.arg for a in args.args]
    only = [name for name in names if positional_only(name)]
    # Positional-only parameters come first, as "/" would place them.
    assert names[:len(only)] == only
    defaults = dict(zip(names[len(names) - len(args.defaults):], (text(d) for d in args.defaults)))
    defaults = {name[2:] if positional_only(name) else name: value for name, value in defaults.items()}
    return [name[2:] for name in only], names[len(only):], defaults, text(node.returns)


def test_signatures(functions):
    assert {name: signature(node) for name, node in functions.items()} == SIGNATURES


@pytest.mark.parametrize("name", [name for name, row in SIGNATURES.items() if row[0]])
def test_positional_only_parameters_refuse_keywords(name):
    (parameter,) = SIGNATURES[name][0]
    with pytest.raises(TypeError) as info:
        getattr(quillon, name)(**{parameter: "x"})
    # The interpreter's own message, which names the module from 3.9 on.
    qualified = ("quillon." if sys.version_info >= (3, 9) else "") + name
    assert str(info.value) == "%s() takes no keyword arguments" % qualified


@pytest.mark.parametrize("name", [name for name, row in SIGNATURES.items() if row[1]])
def test_parameter_names_are_the_bindings(name):
    """Every parameter of the stub binds by its name, and none is missing:
    only the one extra keyword is refused."""
    kwargs = {parameter: None for parameter in SIGNATURES[name][1]}
    kwargs["extra"] = None
    with pytest.raises(TypeError) as info:
        getattr(quillon, name)(**kwargs)
    assert str(info.value) == "%s() got an unexpected keyword argument 'extra'" % name


@pytest.mark.parametrize("name", [name for name, row in SIGNATURES.items() if row[1]])
def test_required_parameters_are_the_ones_without_default(name):
    _, parameters, defaults, _ = SIGNATURES[name]
    required = [p for p in parameters if p not in defaults]
    with pytest.raises(TypeError) as info:
        getattr(quillon, name)(*range(len(required) - 1))
    word = "exactly" if len(required) == len(parameters) else "at least"
    assert str(info.value) == "%s() takes %s %d positional argument%s (%d given)" % (
        name, word, len(required), "" if len(required) == 1 else "s", len(required) - 1)


# The parameters that take bytes through the buffer protocol: any object
# that offers it does, as bytes do (the cipher reads them through it).
BUFFER_PARAMETERS = {"gen_auth_token": ["key", "iv"], "decrypt_auth_token": ["data", "key", "iv"]}


def test_buffer_parameters_are_typed_as_buffers(functions):
    typed = {name: [a.arg for a in node.args.args if a.annotation is not None and text(a.annotation) == "Buffer"]
             for name, node in functions.items()}
    assert {name: parameters for name, parameters in typed.items() if parameters} == BUFFER_PARAMETERS


def test_the_buffer_type_is_the_interpreters_where_it_has_one(stub):
    """`collections.abc.Buffer` from 3.12 on, `typing_extensions.Buffer`
    before, as typeshed has it."""
    (choice,) = [node for node in stub.body if isinstance(node, ast.If)]
    assert text(choice.test.left) == "sys.version_info" and isinstance(choice.test.ops[0], ast.GtE)
    assert text(choice.test.comparators[0]) == "3, 12"
    imports = [[(node.module, [(a.name, a.asname) for a in node.names]) for node in branch]
               for branch in (choice.body, choice.orelse)]
    assert imports == [[("collections.abc", [("Buffer", None)])], [("typing_extensions", [("Buffer", None)])]]


def mapped(data):
    region = mmap.mmap(-1, len(data))
    region.write(data)
    return region


BUFFERS = {
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview of a slice": lambda data: memoryview(b"<" + data + b">")[1:-1],
    "array": lambda data: array.array("B", data),
    "mmap": mapped,
}


@pytest.mark.parametrize("kind", BUFFERS)
@pytest.mark.parametrize("name, parameter", [(name, parameter) for name, parameters in BUFFER_PARAMETERS.items()
                                             for parameter in parameters])
def test_buffer_parameters_take_any_buffer(name, parameter, kind):
    key, iv = bytes(range(32)), bytes(range(16))
    args = {"token_data": {"a": [1, "é"]}, "key": key, "iv": iv}
    if name == "decrypt_auth_token":
        args = {"data": quillon.gen_auth_token(args["token_data"], key, iv), "key": key, "iv": iv}
    expected = getattr(quillon, name)(**args)
    args[parameter] = BUFFERS[kind](args[parameter])
    assert getattr(quillon, name)(**args) == expected


def test_the_default_granularity():
    seconds = 7 * 86400 + 3600 + 60 + 1
    assert quillon.display_time(seconds) == quillon.display_time(seconds, ast.literal_eval("2")) == "1 week, 1 hour"
    assert quillon.display_time(seconds, 3) != quillon.display_time(seconds)


def test_result_types():
    key, iv = bytes(16), bytes(16)
    token = quillon.gen_auth_token([1], key, iv)
    results = {
        "display_time": quillon.display_time(61),
        "get_password_hash": quillon.get_password_hash("x"),
        "gen_auth_token": token,
        "decrypt_auth_token": quillon.decrypt_auth_token(token, key, iv),
        "encode_signature": quillon.encode_signature([1]),
    }
    for name, result in results.items():
        assert type(result).__name__ == SIGNATURES[name][3], name


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_every_function_has_a_docstring(functions, name):
    """What help() and an editor show: what the function does, each
    parameter, the result and the exceptions, in that order."""
    doc = ast.get_docstring(functions[name])
    assert doc, name
    sections = [line for line in doc.splitlines() if line in ("Parameters:", "Returns:", "Raises:")]
    assert sections == ["Parameters:", "Returns:", "Raises:"]
    summary, rest = doc.split("\nParameters:\n")
    assert summary.strip()
    parameters = rest.split("\nReturns:\n")[0]
    positional, others, _, _ = SIGNATURES[name]
    listed = [line.split(":")[0].strip() for line in parameters.splitlines() if line.startswith("    ") and not line.startswith("     ")]
    assert listed == positional + others
    raises = doc.split("\nRaises:\n")[1]
    assert [line for line in raises.splitlines() if line.startswith("    ") and not line.startswith("     ")]


def test_help_on_the_stub_shows_the_docstrings():
    """The stub is Python a reader can load: help() shows each docstring."""
    namespace = {}
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read(), STUB)
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    for node in functions:
        node.args = ast.arguments(
            **dict(ast.arguments().__dict__, args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None,
                   defaults=[], **({"posonlyargs": []} if sys.version_info >= (3, 8) else {})))
        node.returns = None
    exec(compile(ast.Module(body=functions, **({"type_ignores": []} if sys.version_info >= (3, 8) else {})),
                 STUB, "exec"), namespace)
    for node in functions:
        assert inspect.getdoc(namespace[node.name]) == ast.get_docstring(node)
