#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) on the C++ sources a change
# touches, compared with the merge base of HEAD and main. Without a merge
# base (a fresh clone of one branch, a detached tree) it says so and skips.
# Without git it cannot tell what changed, and fails.
# Usage: scripts/tidy-changed.sh BUILD_DIR   (the build has compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if ! command -v git >/dev/null; then
  echo "clang-tidy: git is not installed, so the changed sources cannot be found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ! command -v clang-tidy >/dev/null; then
  echo "clang-tidy: not installed; skipped"; exit 0
fi
base=""
for ref in origin/main main; do
  if git rev-parse -q --verify "$ref" >/dev/null 2>&1; then
    base=$(git merge-base HEAD "$ref" 2>/dev/null || true)
    [ -n "$base" ] && break
  fi
done
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
  echo "clang-tidy: no merge base with main, or nothing changed since it; skipped"; exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy: $build/compile_commands.json missing; skipped"; exit 0
fi
mapfile -t files < <(git diff --name-only --diff-filter=AM "$base" -- '*.cpp' | while read -r f; do
  grep -q "\"file\": \".*/$f\"" "$build/compile_commands.json" && echo "$f"
done)
if ((${#files[@]} == 0)); then
  echo "clang-tidy: no compiled C++ source changed since $(git rev-parse --short "$base")"; exit 0
fi
echo "clang-tidy: ${#files[@]} changed source(s) since $(git rev-parse --short "$base")"
clang-tidy -p "$build" --quiet "${files[@]}"
