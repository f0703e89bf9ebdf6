# The two entry points: `make run` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE),)
CONFIG ?= ./configs/config.yaml

RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan

.PHONY: setup release run test tsan bench clean

setup:
	@scripts/setup

release: setup
	@cmake -S . -B $(RELEASE_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	@if [ -x $(RELEASE_DIR)/src/cmd/server/brindlow-server ]; then \
		exec $(RELEASE_DIR)/src/cmd/server/brindlow-server -config $(CONFIG); \
	else \
		echo "the server program is not built yet: only the engine libraries exist so far" >&2; exit 1; \
	fi

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer.
test: setup
	@cmake -S . -B $(TEST_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLOW_SANITIZE=address >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

tsan: setup
	@cmake -S . -B $(TSAN_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLOW_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS)

bench: release
	@for b in $(RELEASE_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
