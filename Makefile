# The two entry points: `make run` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE),)
# `make run` reads the user's own configuration, configs/config.yaml, which
# git ignores: on the first run it is copied from the reference,
# docs/config.yaml, which `make reference` prints from the settings table.
LOCAL_CONFIG := ./configs/config.yaml
REFERENCE_CONFIG := docs/config.yaml
CONFIG ?= $(LOCAL_CONFIG)

RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs for.
FUZZ_SECONDS ?= 180
FUZZERS := json_reader wal_line ann_snapshot segmented_snapshot
# The sanitizer builds: -O1, as the sanitizers advise, and line tables only,
# which keep every report's file and line and take about half the compile
# time of -O2 with full debug information.
SANITIZED := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
# gRPC comes from the distribution built without ThreadSanitizer, which
# cannot see its synchronisation: the order a call's completion gives
# reads as a race in our own frames too. The gRPC tests, the suites with
# GRPC in their names, run under AddressSanitizer only (make test).
TSAN_SKIP := GRPC

.PHONY: setup release run reference test tsan fuzz bench clean

# What the tests need too (scripts/setup says what each set holds).
setup:
	@scripts/setup test

# Everything, tests and benchmarks included.
release:
	@scripts/setup bench
	@cmake -S . -B $(RELEASE_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DBRINDLOW_BENCH=ON -DBRINDLOW_TESTS=ON >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# The server program only, with only what it needs installed.
run:
	@scripts/setup server
	@cmake -S . -B $(RELEASE_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DBRINDLOW_TESTS=OFF -DBRINDLOW_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target brindlow-server
	@if [ "$(CONFIG)" = "$(LOCAL_CONFIG)" ] && [ ! -e $(LOCAL_CONFIG) ]; then \
		mkdir -p $(dir $(LOCAL_CONFIG)) && cp $(REFERENCE_CONFIG) $(LOCAL_CONFIG) && \
		echo "make run: created $(LOCAL_CONFIG) from $(REFERENCE_CONFIG): edit it as you like, git ignores it" >&2; \
	fi
	@exec $(RELEASE_DIR)/src/cmd/server/brindlow-server -config $(CONFIG)

# The reference configuration and the configuration page, printed from the
# settings table (src/config/settings.h); the ReferenceFiles test fails
# until they match it.
reference:
	@scripts/setup server
	@cmake -S . -B $(RELEASE_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DBRINDLOW_TESTS=OFF -DBRINDLOW_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target brindlow-config-docs
	@$(RELEASE_DIR)/src/config/brindlow-config-docs --yaml > $(REFERENCE_CONFIG)
	@$(RELEASE_DIR)/src/config/brindlow-config-docs --markdown > docs/configuration.md
	@echo "wrote $(REFERENCE_CONFIG) and docs/configuration.md"

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. Each ctest
# test is one GoogleTest suite in one process (ctest -R/-E match suite names).
# The same build compiles every benchmark, which no test runs, so one that no
# longer compiles fails here rather than at the next release build.
test: setup
	@cmake -S . -B $(TEST_DIR) $(GENERATOR) $(LAUNCHER) $(SANITIZED) -DBRINDLOW_SANITIZE=address -DBRINDLOW_BENCH=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

tsan: setup
	@cmake -S . -B $(TSAN_DIR) $(GENERATOR) $(LAUNCHER) $(SANITIZED) -DBRINDLOW_SANITIZE=thread -DBRINDLOW_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)'

# Each reader's fuzz target, built with clang's libFuzzer, for FUZZ_SECONDS.
# New inputs go to build/fuzz/corpus; tests/fuzz/corpus keeps the seeds.
fuzz: setup
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang++" >&2; exit 1; }
	@CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLOW_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZERS))
	@for f in $(FUZZERS); do \
		echo "== fuzz_$$f"; mkdir -p $(FUZZ_DIR)/corpus/$$f; \
		$(FUZZ_DIR)/tests/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=4096 \
			-artifact_prefix=$(FUZZ_DIR)/fuzz_$$f- $(FUZZ_DIR)/corpus/$$f tests/fuzz/corpus/$$f || exit 1; \
	done

bench: release
	@for b in $(RELEASE_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
