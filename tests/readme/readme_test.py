#!/usr/bin/python3
"""Runs the command blocks of README.md as a new user would, in its order.

Every code block of the README (indented or fenced) has a row in BLOCKS,
found by the start of its first line: it runs, or it says why it does not
(output shown in the text, code in another language, a server it needs). A
block without a row, or a row without its block, fails the test, so a new
block cannot be left out by accident.

The blocks run in one bash session (an `export` carries over), each in the
folder the README assumes: the source tree, or a scratch folder holding a
copy of examples/ for commands that write files into the current folder. The
built tool is on PATH, the README's build/ is the build tree under test and
its placeholders (P, host.c, TREE, N, ...) are given values by the row.
`$ command` lines followed by output are compared with that output; a Python
session (`>>>`) runs as a doctest.

    readme_test.py SOURCE_DIR BUILD_DIR [WITH_PYTHON]
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD = (pathlib.Path(p).resolve() for p in sys.argv[1:3])
WITH_PYTHON = len(sys.argv) < 4 or sys.argv[3].upper() in ("ON", "1", "TRUE", "YES")

RUN_IN_SOURCE = "run in the source tree"
RUN_IN_SCRATCH = "run in a scratch folder"
SKIP = "not run"

# The README's placeholders for the scratch archive of the Dask example.
# The script imports the installed package; here the build's.
WITH_BUILDS_PACKAGE = {r"(?m)^(?=examples/)": "PYTHONPATH=build/python "}
ARCHIVE_PLACEHOLDERS = dict(WITH_BUILDS_PACKAGE, **{r"/archive/2026\b": "{scratch}/archive", r"\[conditions\]": ""})

# (start of the block's first line, how, and either why it is not run or the placeholders' values,
#  with skip_lines: the lines left out, each with its reason)
BLOCKS = [
    ("bash scripts/run-example.sh", RUN_IN_SOURCE, {}),
    ("bash scripts/run-tests.sh", SKIP, "the test command itself, which runs this test"),
    ("coilfit [-q|-v] COMMAND", SKIP, "the synopsis of the commands, with placeholders"),
    ("answer      L ", SKIP, "what coilfit analyse prints, shown in the text"),
    ("lot         6 records", SKIP, "what coilfit batch prints, shown in the text"),
    ("coilfit simulate --ideal", RUN_IN_SCRATCH, {}),
    ("coilfit calibrate tests/circuit/ngspice/pairs/", RUN_IN_SOURCE, {r"\bsetup\.json\b": "{scratch}/setup.json"}),
    ("{\"kind\": \"ramp\" | \"repeat\",", SKIP, "the shape of coilfit series --json, shown in the text"),
    ("{\"records\": [{\"file\", \"capacitor\"", SKIP, "the shape of coilfit pair --json, shown in the text"),
    ("frozen-product coil-A", SKIP, "what coilfit limits freeze writes, shown in the text"),
    ("{\"runs\": [{\"id\"", SKIP, "the shape of coilfit history --json, shown in the text"),
    ("#include \"circuit/circuit_fit.h\"", SKIP, "C++ code; examples/circuit_example.cpp is the whole program"),
    ("$ build/examples/coilfit_circuit_example", RUN_IN_SOURCE, {}),
    ("$ build/examples/coilfit_circuit_host", RUN_IN_SOURCE, {}),
    ("build/examples/coilfit_host_example", RUN_IN_SOURCE, {}),
    ("build/bench/coilfit_host_loop", SKIP, "benchmarks: minutes of timing with their own arguments, no test"),
    ("build/bench/coilfit_tool_bench", SKIP, "benchmarks: minutes of timing, no test"),
    ("cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", RUN_IN_SOURCE, {r"\bP\b": "{scratch}/P"}),
    ("export PKG_CONFIG_PATH=P/lib/pkgconfig", RUN_IN_SCRATCH,
     {r"\bP/": "{scratch}/P/", r"\bhost\.c\b": "examples/host_example.c"}),
    ("find_package(coilfit 1.2 REQUIRED)", SKIP, "CMake code of a user's project; tests/install builds one"),
    ("c++ -std=c++20 examples/circuit_example.cpp", RUN_IN_SCRATCH, {}),
    ("python3 -m venv --system-site-packages v", RUN_IN_SOURCE, {r"(?<![\w/.-])v(?=/|\s|$)": "{scratch}/v"}),
    ("$ PYTHONPATH=build/python /usr/bin/python3", RUN_IN_SCRATCH, {}),
    ("examples/archive_dask.py /archive/2026 --out results.csv --workers 4", RUN_IN_SCRATCH,
     dict(ARCHIVE_PLACEHOLDERS, skip_lines={"--scheduler": "needs a Dask scheduler at tcp://scheduler:8786, a server"})),
    ("examples/archive_dask.py TREE", RUN_IN_SCRATCH, dict(WITH_BUILDS_PACKAGE, **{r"\bTREE\b": "{scratch}/archive", r"\bN\b": "2"})),
    ("bash scripts/install-deps.sh windows", SKIP,
     "the Windows cross build: Wine's packages and minutes of building; scripts/test-windows.sh builds it"),
    ("void __stdcall CALC_L_R", SKIP, "C declarations of the exports"),
    ("#include \"coilfit_circuit.h\"", SKIP, "C code of a Windows host of the circuit DLL"),
    ("using System.Runtime.InteropServices;", SKIP, "C# code for a Windows host"),
    ("include/        public C header", SKIP, "the folder layout"),
]
NEEDS_PYTHON = ("python3 -m venv", "$ PYTHONPATH=build/python", "examples/archive_dask.py")


def code_blocks(text):
    """(line number, lines) of every indented or fenced code block."""
    lines = text.split("\n")
    blocks, k = [], 0
    while k < len(lines):
        if lines[k].startswith("```"):
            end = next(j for j in range(k + 1, len(lines)) if lines[j].startswith("```"))
            blocks.append((k + 1, lines[k + 1:end]))
            k = end + 1
        elif lines[k].startswith("    ") and (k == 0 or lines[k - 1].strip() == ""):
            end = k
            while end < len(lines) and (lines[end].startswith("    ") or
                                        (lines[end].strip() == "" and end + 1 < len(lines) and
                                         lines[end + 1].startswith("    "))):
                end += 1
            blocks.append((k + 1, [line[4:] for line in lines[k:end]]))
            k = end
        else:
            k += 1
    return blocks


def substituted(text, values, scratch):
    """The README's build/ is the build tree under test; the row's placeholders get their values."""
    for pattern, value in values.items():
        text = re.sub(pattern, value.format(scratch=scratch), text)
    return re.sub(r"(?<![\w./-])build(?=/|\s|$)", str(BUILD), text)


def session_script(lines, values, scratch):
    """`$ command` lines with their output: each command's output compared with the README's."""
    script, k = [], 0
    while k < len(lines):
        command = lines[k][2:]
        k += 1
        expected = []
        while k < len(lines) and not lines[k].startswith("$ "):
            expected.append(lines[k])
            k += 1
        while expected and not expected[-1].strip():
            expected.pop()
        script.append(f"diff -u <(printf '%s\\n' {quote_lines(expected)}) <({substituted(command, values, scratch)})")
    return "\n".join(script)


def quote_lines(lines):
    return " ".join("'" + line.replace("'", "'\\''") + "'" for line in lines)


def main():
    blocks = code_blocks((SOURCE / "README.md").read_text(encoding="utf-8"))
    unknown = [f"README.md:{number}: {lines[0]!r}" for number, lines in blocks
               if not any(lines[0].startswith(row[0]) for row in BLOCKS)]
    stale = [row[0] for row in BLOCKS if not any(lines[0].startswith(row[0]) for _, lines in blocks)]
    if unknown or stale:
        for block in unknown:
            print(f"readme-test: {block} is a block this test does not know: add it to BLOCKS, "
                  "with how to run it or why it cannot run")
        for row in stale:
            print(f"readme-test: no block of README.md starts with {row!r} any more: mend its row in BLOCKS")
        return 1

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="coilfit-readme-"))
    try:
        shutil.copytree(SOURCE / "examples", scratch / "examples")
        (scratch / "archive" / "line-1").mkdir(parents=True)
        for k in range(3):
            shutil.copy(SOURCE / "examples" / "discharge_100uH.txt", scratch / "archive" / "line-1" / f"coil-{k}.txt")
        os.symlink(BUILD, scratch / "build")

        script = ["set -euo pipefail"]
        for number, lines in blocks:
            row = next(row for row in BLOCKS if lines[0].startswith(row[0]))
            how, detail = row[1], row[2]
            label = f"README.md:{number} {lines[0][:60]}"
            if how == SKIP:
                print(f"readme-test: not run: {label}: {detail}")
                continue
            if not WITH_PYTHON and lines[0].startswith(NEEDS_PYTHON):
                print(f"readme-test: not run: {label}: this build has no Python package (COILFIT_BUILD_PYTHON)")
                continue
            values = dict(detail)
            skip_lines = values.pop("skip_lines", {})
            kept = []
            for line in lines:
                why = next((why for key, why in skip_lines.items() if key in line), None)
                if why:
                    print(f"readme-test: not run: {label}: the line {line.strip()!r}: {why}")
                else:
                    kept.append(line)
            folder = SOURCE if how == RUN_IN_SOURCE else scratch
            script.append(f"cd '{folder}'")
            script.append(f"echo 'readme-test: {label}' >&2")
            if kept[0].startswith("$ PYTHONPATH="):
                # A Python session: the doctest of what follows its first line.
                session = scratch / f"session-{number}.txt"
                session.write_text("\n".join(kept[1:]) + "\n", encoding="utf-8")
                environment = substituted(kept[0][2:].split(" /usr/bin/python3")[0], values, scratch)
                script.append(f"{environment} /usr/bin/python3 -m doctest '{session}'")
            elif kept[0].startswith("$ "):
                script.append(session_script(kept, values, scratch))
            else:
                script.append(substituted("\n".join(kept), values, scratch))
            if lines[0].startswith("coilfit simulate"):
                # It remakes the golden outputs' record, which must come out as committed but for
                # the first comment line, older than the model's name in it (the README says so).
                script.append(f"cmp <(tail -n +2 ideal_loop_100uH.txt) "
                              f"<(tail -n +2 '{SOURCE}/tests/golden/ideal_loop_100uH.txt')")

        environment = dict(os.environ)
        # A Debian user's PATH, with the built tool on it as the README assumes.
        environment["PATH"] = f"{BUILD}/cli:/usr/local/bin:/usr/bin:/bin"
        environment["BUILD_DIR"] = str(BUILD)
        # pip builds the module in this build tree rather than compiling everything again.
        environment["COILFIT_BUILD_DIR"] = str(BUILD)
        environment.pop("PYTHONPATH", None)
        print("readme-test: running the blocks", flush=True)
        run = subprocess.run(["bash", "-c", "\n".join(script)], env=environment, cwd=scratch,
                             stdin=subprocess.DEVNULL)
        if run.returncode != 0:
            print(f"readme-test: a block failed (the last one named above), status {run.returncode}")
            return 1
        print("readme-test: passed")
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
