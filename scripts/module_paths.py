#!/usr/bin/env python3
"""The attribute paths a built lights module uses, from the module itself:
its exported *_FILE names (nm -D) and, for each, the text its constant
points to (loaded with ctypes). One "NAME PATH" line each.

    python3 scripts/module_paths.py build/default/out/lights.drevin.so
"""
import ctypes
import subprocess
import sys

module_path = sys.argv[1]
symbols = subprocess.run(["nm", "-D", "--defined-only", module_path], check=True,
                         capture_output=True, text=True).stdout.split()
names = [s for s in symbols if s.endswith("_FILE")]
if not names:
    sys.exit(f"module_paths: {module_path} exports no *_FILE name")
module = ctypes.CDLL(module_path)
for name in names:
    print(name, ctypes.c_char_p.in_dll(module, name).value.decode())
