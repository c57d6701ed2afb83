#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each one briefly
# (FUZZ_SECONDS, default 20 s each). A crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(router_fuzz request_handling_fuzz request_body_fuzz job_stream_fuzz origin_fuzz
  zpl_offset_fuzz printer_answer_fuzz ipp_reply_fuzz)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVN_FUZZ=ON -DORVN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]}"
failed=0
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  if build-fuzz/fuzz/$t -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
       "build-fuzz/corpus/$t" > "build-fuzz/$t.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -c '^#' "build-fuzz/$t.log" || true) status lines)"
  else
    echo "fuzz $t: FAILED"; tail -40 "build-fuzz/$t.log"; failed=$((failed + 1))
  fi
done
echo "fuzz: $(( ${#targets[@]} - failed )) passed, $failed failed"
[ "$failed" -eq 0 ]
