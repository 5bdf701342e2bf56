#!/usr/bin/env bash
# Checks today's JSON number reading and writing against the json.cpp of an earlier revision (by
# default the last one that used the floating std::from_chars/std::to_chars), byte for byte, on
# many doubles and number texts, then times both. Builds on demand into build/number-compare.
#   bench/number_compare.sh [millions-of-random-cases] [earlier-revision]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
source_dir="$root/packages/remote-helper"
millions=${1:-8}
revision=${2:-315b6e13c2bf7c67ba62cb692d295ae56eee02f8}
build="$root/build/number-compare"
mkdir -p "$build/old"
for f in json.cpp json.h expected.h; do
  git -C "$root" show "$revision:packages/remote-helper/src/$f" >"$build/old/$f"
done
# The two header libraries alone, as the CMake build has them (/usr/include itself on the include
# path would upset the C++ headers' #include_next).
dragonbox=$(find /usr/include -maxdepth 1 -name 'dragonbox*' -type d | sort | tail -n 1)
rm -rf "$build/include"
mkdir -p "$build/include"
cp -r /usr/include/fast_float "$dragonbox/dragonbox" "$build/include/"
flags=(-std=c++20 -O2 -Wall -Wextra -I"$source_dir/bench")
g++ "${flags[@]}" -Divra=ivra_old -DIMPL_NS=old_impl -DIVRA_JSON_CPP="\"$build/old/json.cpp\"" \
  -c "$source_dir/bench/number_compare_impl.cpp" -o "$build/old.o"
# Today's JSON module is three files (value, reader, writer): one unit over them.
printf '#include "%s"\n' "$source_dir/src/json_value.cpp" "$source_dir/src/json_reader.cpp" \
  "$source_dir/src/json_writer.cpp" >"$build/json_today.cpp"
g++ "${flags[@]}" -isystem "$build/include" -DIMPL_NS=new_impl \
  -DIVRA_JSON_CPP="\"$build/json_today.cpp\"" \
  -c "$source_dir/bench/number_compare_impl.cpp" -o "$build/new.o"
g++ "${flags[@]}" "$source_dir/bench/number_compare.cpp" "$build/old.o" "$build/new.o" \
  -o "$build/number_compare"
"$build/number_compare" "$millions"
