#!/usr/bin/env bash
# Sets up the machine and runs every test: native (gcc, clang, sanitizers), the Windows
# builds with their real-host tests under Wine, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# Cheap checks first: they fail in seconds where the builds take minutes.
echo "== format and whitespace"
bash scripts/check-format.sh
echo "== layer order"
python3 scripts/check-layers.py

for preset in gcc clang sanitize; do
  echo "== $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Real photographic content: the workplace's clip renderer (beside the repository) draws camera
# motion over packaged photographs, bit-reproducibly; the encoder must not drift on it.
bench=../shared/bench
if [ -f "$bench/make_content.py" ]; then
  echo "== real-photo clip: zero drift in every mode, the data rate asked for"
  python3 "$bench/make_content.py" --out build/clips --only cif --jobs "$jobs" >/dev/null
  # Exported: the Wine tests compress the same clip through the compression manager.
  export KZ9_REAL_CLIP="$PWD/build/clips/cif.y4m"
  build/gcc/tests/kz9_api_tests --gtest_filter='RealClipDriftTest.*:RealClipRateTest.*:EncoderTiersTest.*RealClip' \
    --gtest_brief=1
  build/gcc/tests/kz9_encoder_tests --gtest_filter='BufferModelTest.*' --gtest_brief=1
  echo "== real content on two threads: the frames of one thread"
  KZ9_BENCH_STREAMS="$bench/streams" build/gcc/tests/kz9_tools_tests \
    --gtest_filter='DecoderRowThreadsTest.*' --gtest_brief=1
  echo "== real-photo clip: kz9 encode's quality report against the workplace's meter"
  make -s -C "$bench" BUILD="$PWD/build/bench" "$PWD/build/bench/psnr"
  KZ9_QUALITY_METER="$PWD/build/bench/psnr" \
    build/gcc/tests/kz9_tools_tests --gtest_filter='EncodeCommandTest.QualityReport*' \
    --gtest_brief=1
else
  echo "== real-photo clip: $bench is not here, the real-content checks are left out"
fi

for preset in win32 win64; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
bash scripts/check-dll.sh
bash scripts/wine-tests.sh

echo "== fuzz: bounded run"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh "${KZ9_FUZZ_SECONDS:-60}"

echo "== all tests passed"
