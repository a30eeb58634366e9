# The two commands of the README, and the builds under them.
JOBS ?= $(shell nproc)

.PHONY: setup build test format-check demo bench clean

setup:
	@scripts/setup

# Release build: build/kivo-data
build: setup
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BENCH=ON >/dev/null
	@cmake --build build -j $(JOBS)

# Every test, built with AddressSanitizer and UndefinedBehaviorSanitizer and
# warnings as errors, after the checks of the tree's style and that no module
# reaches up a layer.
test: setup format-check
	@scripts/check-layers
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIVO_SANITIZE=ON -DKIVO_WERROR=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

# One style for the tree (.clang-format).
format-check: setup
	@git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

demo: build
	@scripts/demo

bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan
