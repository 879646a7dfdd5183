"""The package's surface: the type stub describes what the package has, and everything public is documented."""

import ast
import inspect
from pathlib import Path

import coilfit


def stub():
    tree = ast.parse((Path(coilfit.__file__).parent / "__init__.pyi").read_text())
    return {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def test_the_stub_names_every_public_name_with_its_parameters():
    declared = stub()
    for name in coilfit.__all__:
        if name == "__version__" or name == "BATCH_COLUMNS":
            continue
        assert name in declared, name
        value = getattr(coilfit, name)
        if inspect.isfunction(value):
            parameters = [a.arg for a in declared[name].args.args + declared[name].args.kwonlyargs]
            assert parameters == list(inspect.signature(value).parameters), name


def test_everything_public_has_a_docstring():
    for name in coilfit.__all__:
        value = getattr(coilfit, name)
        if callable(value):
            assert (value.__doc__ or "").strip(), name
    for name in ("file", "L", "waveform", "verdict", "physical", "to_dict", "to_json"):
        assert getattr(coilfit.Analysis, name).__doc__, name
