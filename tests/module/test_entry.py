"""The extension's entry point: a multi-phase module definition with the
create, exec and multiple-interpreters slots and no free-threading slot, and
refused in a sub-interpreter."""

import ctypes

import pytest

import brinelark

PY_MOD_CREATE, PY_MOD_EXEC, PY_MOD_MULTIPLE_INTERPRETERS, PY_MOD_GIL = 1, 2, 3, 4


class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    # PyModuleDef_Base (object header, m_init, m_index, m_copy), then the rest.
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(Slot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


def module_definition():
    init = ctypes.PyDLL(brinelark.__file__).PyInit_brinelark
    init.restype = ctypes.c_void_p
    return ModuleDef.from_address(init())


def test_module_definition_is_multi_phase_without_a_gil_slot():
    definition = module_definition()
    assert definition.m_name == b"brinelark"
    assert definition.m_doc is None  # set by the exec step instead
    assert definition.m_size == 0
    assert not definition.m_methods and not definition.m_traverse
    assert not definition.m_clear and not definition.m_free
    slots = []
    for i in range(8):
        slot = definition.m_slots[i]
        slots.append((slot.slot, slot.value))
        if slot.slot == 0:
            break
    assert [kind for kind, _ in slots] == [
        PY_MOD_CREATE,
        PY_MOD_EXEC,
        PY_MOD_MULTIPLE_INTERPRETERS,
        0,
    ]
    assert slots[0][1] and slots[1][1]
    # Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED is the null pointer.
    assert slots[2][1] is None
    assert PY_MOD_GIL not in [kind for kind, _ in slots]


def test_refused_in_a_sub_interpreter():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interpreter = interpreters.create()
    try:
        with pytest.raises(
            interpreters.ExecutionFailed, match="does not support loading in subinterpreters"
        ):
            interpreter.exec("import brinelark")
    finally:
        interpreter.close()
