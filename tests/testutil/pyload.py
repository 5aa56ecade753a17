"""Loads a Python file of another test folder as a module of its own name,
so tests can share helpers that live beside other tests."""
import importlib.machinery
import types


def load_module(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module
