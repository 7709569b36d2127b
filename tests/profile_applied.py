#!/usr/bin/env python3
"""Checks that a build configured with an execution profile (scripts/configure)
really finds it: GCC ignores a profile it cannot find without a word, so a
change in how the profile files are named would only show as slower binaries.
Recompiles a few hot sources of the decoder and the metrics task to assembly
with the build's own command, where a missing profile is an error.

  profile_applied.py BUILD_DIR

Exits 77 (skipped) for a build without a profile.
"""
import json
import os
import shlex
import subprocess
import sys

SOURCES = ["src/decode/mongo/conn.cc", "src/decode/bson/decode.cc", "src/decode/parsebson/parsebson.cc", "src/analyze/queryagent/metrics.cc"]


def main():
    build = os.path.abspath(sys.argv[1])
    commands = {e["file"]: e for e in json.load(open(os.path.join(build, "compile_commands.json")))}
    # The build's flags say whether it takes a profile (none without one, or
    # with a compiler other than GCC).
    flags = [a for e in commands.values() for a in shlex.split(e["command"]) if a.startswith("-fprofile-use=")]
    if not flags:
        print("SKIP: this build is not optimised with an execution profile")
        return 77
    profile = flags[0].split("=", 1)[1]
    failed = 0
    for rel in SOURCES:
        entry = next((e for f, e in commands.items() if f.endswith("/" + rel)), None)
        if entry is None:
            print("FAIL: no compile command for", rel)
            failed += 1
            continue
        argv = shlex.split(entry["command"])
        out = argv.index("-o")
        obj = argv[out + 1]
        if not obj.endswith(".o"):
            print("FAIL: unexpected object name", obj)
            failed += 1
            continue
        # Assembly beside the object, named as the build names it: the profile
        # file's name follows the output's.
        argv[out + 1] = obj[: -len(".o")] + ".s"
        asm = os.path.join(entry["directory"], argv[out + 1])
        argv = [a for a in argv if a not in ("-Wno-missing-profile", "-c")]
        argv += ["-S", "-Werror=missing-profile"]
        r = subprocess.run(argv, cwd=entry["directory"], capture_output=True, text=True)
        if os.path.exists(asm):
            os.remove(asm)
        if r.returncode != 0:
            print("FAIL: %s compiled without its profile from %s:\n%s" % (rel, profile, r.stderr[-2000:]))
            failed += 1
        else:
            print("ok: %s uses the profile" % rel)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
