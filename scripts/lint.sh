#!/usr/bin/env bash
# Checks the C and C++ sources against the repository's .clang-format and .clang-tidy.
#   scripts/lint.sh [PATH...]
# PATHs (files or folders, relative to the top of the tree) limit both checks to what lies under
# them; without one the whole tree is checked. Nothing is rewritten: `clang-format -i FILE` fixes
# the layout of a file, and a clang-tidy finding is fixed by hand.
#
# - clang-format, in check mode, over the tracked .c/.cpp/.h files;
# - clang-tidy over the tracked files of $BUILD_DIR/compile_commands.json (build/ by default),
#   in parallel (LINT_JOBS, default nproc). A missing database, or one without the benchmarks, is
#   made by scripts/build.sh --bench first. Findings in our own headers are reported once, however
#   many files include them; the full output of every run is kept in $BUILD_DIR/lint/.
#
# Exits 0 when there is nothing to report, 1 on any finding, 2 when it cannot run.
# Works with the clang 14 tools of Debian 12 and the clang 19 tools of Debian 13; CLANG_FORMAT and
# CLANG_TIDY name other binaries.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)

clang_format=${CLANG_FORMAT:-clang-format}
clang_tidy=${CLANG_TIDY:-clang-tidy}
jobs=${LINT_JOBS:-$(nproc)}
dir=${BUILD_DIR:-build}
for tool in "$clang_format" "$clang_tidy" python3 git; do
  if ! command -v "$tool" >/dev/null; then
    echo "lint.sh: $tool is missing; scripts/install-deps.sh installs it." >&2
    exit 2
  fi
done

paths=("$@")
for p in "${paths[@]}"; do
  if [ ! -e "$p" ]; then
    echo "lint.sh: no such file or folder: $p" >&2
    exit 2
  fi
done

sources=()
while IFS= read -r -d '' f; do
  sources+=("$f")
done < <(git ls-files -z -- "${paths[@]}" | grep -zE '\.(c|cc|cpp|h|hpp)$' || true)
if ((${#sources[@]} == 0)); then
  echo "lint.sh: no tracked C or C++ file under: ${paths[*]:-.}" >&2
  exit 2
fi

format_version=$("$clang_format" --version | grep -oE '[0-9]+\.[0-9.]+' | head -n 1)
tidy_version=$("$clang_tidy" --version | grep -oE '[0-9]+\.[0-9.]+' | head -n 1)

# --- layout --------------------------------------------------------------------------------------
format_bad=()
while IFS= read -r -d '' f; do
  format_bad+=("$f")
done < <(printf '%s\0' "${sources[@]}" | xargs -0 -r -n 1 -P "$jobs" sh -c \
  '"$0" --dry-run -Werror "$1" >/dev/null 2>&1 || printf "%s\0" "$1"' "$clang_format")

# clang-format 14 takes `struct stat st{};` for a struct definition and writes `st {}`; 19 does
# not. Neither has an option that changes this, so the one spelling both leave alone is required:
# `struct stat st = {};`, or the type without `struct` where no function shares its name.
portability=$(grep -nE '^\s*(static\s+|const\s+|constexpr\s+|thread_local\s+)*struct\s+[A-Za-z_][A-Za-z0-9_:]*\s+[A-Za-z_][A-Za-z0-9_]*\s*\{' \
  -- "${sources[@]}" | grep -vE '\sfinal\s*\{' || true)

# --- clang-tidy ----------------------------------------------------------------------------------
db="$dir/compile_commands.json"
if [ ! -f "$db" ] || ! grep -q "\"file\": \"$root/bench/" "$db"; then
  echo "lint.sh: making $db with scripts/build.sh --bench" >&2
  BUILD_DIR="$dir" bash scripts/build.sh --bench >&2
else
  # Files added or moved since the last build; the tree's own options are kept.
  cmake -S . -B "$dir" >/dev/null
fi

# The translation units: tracked files of the database under the PATHs, and for a header named
# there the files beside it, which are the ones that include it.
units=()
while IFS= read -r -d '' f; do
  units+=("$f")
done < <(python3 - "$db" "$root" "${sources[@]}" <<'EOF'
import json, os, sys
db, root, wanted = sys.argv[1], sys.argv[2], set(sys.argv[3:])
header_dirs = {os.path.dirname(f) for f in wanted if f.endswith((".h", ".hpp"))}
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if (rel in wanted or os.path.dirname(rel) in header_dirs) and rel not in seen:
        seen.add(rel)
        sys.stdout.write(rel + "\0")
for f in sorted(wanted - seen):
    if f.endswith((".c", ".cc", ".cpp")):
        print(f"lint.sh: {f} is built by no target in {db}; clang-tidy does not see it",
              file=sys.stderr)
EOF
)

# Findings are reported for our own files under the PATHs only, never for system headers.
if ((${#paths[@]})); then
  alternatives=$(printf '%s\n' "${paths[@]}" | sed -e 's:/*$::' -e 's:^\./::' -e 's/[.[\^$*+?(){}|]/\\&/g' |
    paste -sd '|')
else
  # Every top-level folder with tracked sources, so that a new subsystem is checked as well.
  alternatives=$(printf '%s\n' "${sources[@]}" | sed -n 's:/.*::p' | sort -u |
    sed -e 's/[.[\^$*+?(){}|]/\\&/g' | paste -sd '|')
fi
header_filter="^$root/($alternatives)(/|\$)"

logs="$dir/lint"
rm -rf "$logs"
mkdir -p "$logs"
if ((${#units[@]})); then
  printf '%s\0' "${units[@]}" | xargs -0 -r -n 1 -P "$jobs" sh -c '
    log="$1/$(printf "%s" "$4" | tr / _).log"
    "$0" -p "$2" --quiet --header-filter="$3" "$4" >"$log" 2>&1
    echo "exit status $?" >>"$log"' "$clang_tidy" "$logs" "$dir" "$header_filter"
fi

# --- report --------------------------------------------------------------------------------------
python3 - "$root" "$logs" "$format_version" "$tidy_version" "${#units[@]}" "${#sources[@]}" \
  "$header_filter" "$portability" "${format_bad[@]}" <<'EOF'
import collections, glob, os, re, sys

root, logs, format_version, tidy_version, units, sources, wanted, portability = sys.argv[1:9]
format_bad = sys.argv[9:]
wanted = re.compile(wanted)
headline = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): (.*) \[([^\]]+)\]$")

findings = {}
failed = []
for log in sorted(glob.glob(os.path.join(logs, "*.log"))):
    lines = open(log, errors="replace").read().splitlines()
    found = 0
    for line in lines:
        m = headline.match(line)
        if not m:
            continue
        path, row, col, _, text, checks = m.groups()
        found += 1
        # A file beside a header named on the command line is only there to check the header.
        if not wanted.search(os.path.normpath(path)):
            continue
        check = checks.split(",")[0]
        rel = os.path.relpath(path, root)
        findings[(rel, int(row), int(col), check)] = text
    status = lines[-1] if lines else ""
    if status != "exit status 0" and not found:
        failed.append(os.path.basename(log))

def folder(path):
    d = os.path.dirname(path)
    return d if d else "."

for (rel, row, col, check), text in sorted(findings.items()):
    print(f"{rel}:{row}:{col}: {text} [{check}]")
for f in format_bad:
    print(f"{f}: not laid out as .clang-format says (clang-format -i {f})")
port = [l for l in portability.splitlines() if l]
for l in port:
    print(f"{l.split(':')[0]}:{l.split(':')[1]}: `struct T name{{...}}` is laid out differently by "
          f"clang-format 14 and 19; write `struct T name = {{...}}` [format-portability]")
for f in failed:
    print(f"clang-tidy did not run to the end: see {os.path.join(logs, f)}")

print()
print(f"lint: clang-format {format_version}: {len(format_bad)} of {sources} files to reformat, "
      f"{len(port)} lines laid out differently by clang-format 14 and 19")
print(f"lint: clang-tidy {tidy_version}: {len(findings)} findings from {units} translation units"
      + (f", {len(failed)} runs failed" if failed else ""))
if findings:
    per_check = collections.Counter(k[3] for k in findings)
    per_folder = collections.Counter(folder(k[0]) for k in findings)
    print("  per check:  " + ", ".join(f"{c} {n}" for c, n in per_check.most_common()))
    print("  per folder: " + ", ".join(f"{c} {n}" for c, n in sorted(per_folder.items())))
if format_bad:
    per_folder = collections.Counter(folder(f) for f in format_bad)
    print("  to reformat per folder: " + ", ".join(f"{c} {n}" for c, n in sorted(per_folder.items())))
sys.exit(1 if findings or format_bad or port or failed else 0)
EOF
