"""The layer check passes on the tree and fails, naming the line, on an include against the order."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])
source = pathlib.Path(sys.argv[2])

ok = subprocess.run([sys.executable, script, source], capture_output=True, text=True)
assert ok.returncode == 0, ok.stdout + ok.stderr

with tempfile.TemporaryDirectory() as tmp:
    root = pathlib.Path(tmp)
    for folder in ("base", "core", "values", "kelvgss"):
        (root / folder).mkdir()
    (root / "core" / "A.h").write_text('#include "base/Log.h"\n#include "core/B.h"\n')
    (root / "base" / "Log.h").write_text('#include <string>\n#include "core/A.h"\n')
    (root / "kelvgss" / "K.cpp").write_text('#include "values/V.h"\n#include "base/Log.h"\n')
    bad = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    assert bad.returncode == 1, bad.stdout
    lines = bad.stdout.splitlines()
    assert any(l.startswith("base/Log.h:2:") and '#include "core/A.h"' in l for l in lines), lines
    assert any(l.startswith("kelvgss/K.cpp:1:") and '#include "values/V.h"' in l for l in lines), lines
    assert sum(1 for l in lines if ": " in l and "may not include" in l) == 2, lines
print("ok")
