#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Runs the installed vicc (vsmartcard's virtual card) unchanged, with the
small fixes that Debian 12's packages need, applied at import time.

usage: run_vicc.py [vicc's own options], e.g. run_vicc.py -t iso7816 -P 35963

Each fix is named after what fails without it. None of them changes what the
card answers when the code works; they only let it run at all.
"""
import importlib
import importlib.abc
import importlib.util
import os
import runpy
import shutil
import sys

VICC = shutil.which("vicc") or "/usr/bin/vicc"
PACKAGE_ROOT = "/usr/lib/python3/site-packages/virtualsmartcard"

# Fix 1: Debian installs the package 'virtualsmartcard' under a folder that
# is not on Python's path ("No module named 'virtualsmartcard'").
if os.path.isdir(PACKAGE_ROOT) and PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)


# Fix 2: vicc imports PyCrypto's 'Crypto'; Debian ships the same interface
# as 'Cryptodome' (python3-pycryptodome). Without it the card falls back to
# modules that no longer exist ('sha') and fails to import. Every 'Crypto.X'
# is served as 'Cryptodome.X'.
class _CryptoAlias(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name == "Crypto" or name.startswith("Crypto."):
            return importlib.util.spec_from_loader(name, self)
        return None

    def create_module(self, found):
        return importlib.import_module("Cryptodome" + found.name[len("Crypto"):])

    def exec_module(self, module):
        pass


if importlib.util.find_spec("Cryptodome") is not None:
    sys.meta_path.insert(0, _CryptoAlias())

# --check: only say whether vicc can run here (the tests skip where not).
if sys.argv[1:] == ["--check"]:
    if not os.path.isfile(VICC) or importlib.util.find_spec("virtualsmartcard") is None:
        sys.exit("vicc is not installed (package vsmartcard-vpicc)")
    if importlib.util.find_spec("Cryptodome") is None:
        sys.exit("Cryptodome is not installed (package python3-pycryptodome)")
    sys.exit(0)

from virtualsmartcard import TLVutils  # noqa: E402
from virtualsmartcard.utils import inttostring  # noqa: E402


# Fix 3: TLVutils.pack builds its result as bytes and then ends with
# b"".join(result), which joins the ints of a bytes object ("sequence item 0:
# expected a bytes-like object, int found"), which ends vicc at the first
# SELECT that answers with file control data. The same packing, returning
# the bytes it built.
def _pack(tlv_data, recalculate_length=False):
    result = b""
    for data in tlv_data:
        tag, length, value = data[:3]
        if tag in (0xff, 0x00):
            result += inttostring(tag)
            continue
        if not isinstance(value, bytes):
            value = _pack(value, recalculate_length)
        if recalculate_length:
            length = len(value)
        t = b""
        while tag > 0:
            t = inttostring(tag & 0xff) + t
            tag >>= 8
        if length < 0x7F:
            length_bytes = inttostring(length)
        else:
            length_bytes = b""
            while length > 0:
                length_bytes = inttostring(length & 0xff) + length_bytes
                length >>= 8
            length_bytes = inttostring(0x80 | len(length_bytes)) + length_bytes
        result += t + length_bytes + value
    return result


TLVutils.pack = _pack

from virtualsmartcard.VirtualSmartcard import Iso7816OS  # noqa: E402

# Fix 4: Iso7816OS.formatResult compares Le with the data's length for the
# commands it calls seekable (READ and UPDATE BINARY among them) even when
# the command has no Le: "'>' not supported between instances of 'NoneType'
# and 'int'", and vicc ends at the first UPDATE BINARY. Without Le no data
# go back, which is what Le 0 gives in that code.
_format_result = Iso7816OS.formatResult


def _formatResult(self, seekable, le, data, sw, sm):
    if seekable and le is None:
        le = 0
    return _format_result(self, seekable, le, data, sw, sm)


Iso7816OS.formatResult = _formatResult

if __name__ == "__main__":
    sys.argv[0] = VICC
    runpy.run_path(VICC, run_name="__main__")
