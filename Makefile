# The README's commands. `make test` works on a fresh machine: it installs what is missing first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Ninja where it is installed (scripts/install-deps installs it); a build directory keeps the
# generator it was first configured with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja 2>/dev/null),-G Ninja))
# A test that runs longer than this fails with its name, instead of holding up the whole run.
TEST_TIMEOUT ?= 300
# `make bench BENCH_REFERENCE_BIN=DIR`: the bin folder of another build (say, of main), whose
# corvel-dingtalk the back-to-back bench runs beside this one.
BENCH_REFERENCE_BIN ?=
# Tests at once: twice the cores, since most of them spend their time waiting on their processes
# (docs/performance.md).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# `make fuzz`: seconds of new inputs per target; `make test` runs each target for FUZZ_SMOKE_SECONDS.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 20
# `make soak`: how long listen runs under injected faults (`make test` has a 60-second run); then the
# fleet on several test hosts, pushed at this rate with faults this long (`make test` runs 100/s, 6 s).
SOAK_SECONDS ?= 900
HOSTS_SOAK_RATE ?= 500
HOSTS_SOAK_FAULT_SECONDS ?= 20
# The sanitized build is clang's, and shaped like macOS's: libc++ for the standard library, the
# portable branch of every platform feature (cmake/platform.cmake), and launchd for the service
# manager, run against stand-ins. The release build takes the other branches: GCC, libstdc++,
# Linux's calls, systemd.
SANITIZE_CXX ?= clang++-16
SANITIZE_SETTINGS ?= -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCORVEL_PORTABLE=ON -DCORVEL_SERVICE_MANAGER=launchd
# The fuzz targets are built apart, with clang and libstdc++: Debian's libFuzzer is compiled against
# libstdc++ and cannot be linked into a libc++ program. The same sanitizers, no tests.
FUZZ_CXX ?= clang++-16
# Homebrew's keg-only packages (OpenSSL 3, libpq's headers, SQLite) are not where the compiler looks:
# where brew is installed, the build is configured to look in their prefixes.
BREW_PREFIXES = $(if $(shell command -v brew 2>/dev/null),$(shell brew --prefix openssl@3 libpq sqlite 2>/dev/null | paste -sd ';' -))
CONFIGURE_SETTINGS ?= $(if $(BREW_PREFIXES),-DCMAKE_PREFIX_PATH="$(BREW_PREFIXES)")
# `make install`: where the program, its manual page and its shell completions go. DESTDIR is
# put in front of every path, for staged installs.
PREFIX ?= $(HOME)/.local

.PHONY: all deps build-deps configure build install uninstall test test-release sanitize-configure sanitize-build test-sanitized fuzz-configure fuzz-build fuzz-smoke fuzz soak demo bench clean

all: build

# Everything the tests need; build-deps only what building the program needs.
deps:
	scripts/install-deps

build-deps:
	scripts/install-deps build

# The tests are named explicitly: `make install` configures the same tree without them.
configure:
	cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=ON $(CONFIGURE_SETTINGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds only what is installed, without the tests and what they need (GoogleTest, PostgreSQL's
# server, clang, the shells); installing twice gives the same files.
install: build-deps
	cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) -DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=OFF $(CONFIGURE_SETTINGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target corvel-dingtalk corvel_dingtalk_completions
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(abspath $(PREFIX))"

uninstall:
	scripts/uninstall "$(DESTDIR)$(abspath $(PREFIX))"

# Every test on the release build, again on a clang and libc++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target over its corpus and for a short run.
test: deps
	MAKE="$(MAKE)" BUILD_DIR=$(BUILD_DIR) SANITIZE_DIR=$(SANITIZE_DIR) FUZZ_DIR=$(FUZZ_DIR) TEST_JOBS=$(TEST_JOBS) \
	  TEST_TIMEOUT=$(TEST_TIMEOUT) FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_SECONDS) scripts/test-all

test-release: build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(TEST_JOBS)

# Unoptimised, with line tables for readable reports: -O1 took twice as long to compile (7.8 against
# 3.5 min) for tests that then ran 38 s faster (docs/performance.md). The tests there talk to the
# release build's sandbox (tools/dingtalk-sandbox/CMakeLists.txt says why).
sanitize-configure:
	cmake -S . -B $(SANITIZE_DIR) $(call generator,$(SANITIZE_DIR)) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
	  -DCORVEL_SANITIZE=ON -DCORVEL_BUILD_FUZZERS=OFF -DCORVEL_SANDBOX_FROM=$(abspath $(BUILD_DIR))/bin/dingtalk-sandbox \
	  $(SANITIZE_SETTINGS)

sanitize-build: configure sanitize-configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target dingtalk-sandbox
	cmake --build $(SANITIZE_DIR) -j $(JOBS) --target all

test-sanitized: sanitize-build
	cd $(SANITIZE_DIR) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(TEST_JOBS)

fuzz-configure:
	cmake -S . -B $(FUZZ_DIR) $(call generator,$(FUZZ_DIR)) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
	  -DCORVEL_SANITIZE=ON -DCORVEL_BUILD_FUZZERS=ON -DCORVEL_BUILD_TESTS=OFF

fuzz-build: fuzz-configure
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz-smoke: fuzz-build
	fuzz/run $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

fuzz: deps
	$(MAKE) fuzz-build
	fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

soak: deps
	$(MAKE) build
	$(BUILD_DIR)/bin/listen-soak --seconds $(SOAK_SECONDS)
	$(BUILD_DIR)/bin/journal-hosts --rate $(HOSTS_SOAK_RATE) --fault-seconds $(HOSTS_SOAK_FAULT_SECONDS)

demo: deps
	$(MAKE) build
	scripts/demo $(BUILD_DIR)/bin

bench:
	scripts/install-deps bench
	$(MAKE) build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target stream_ack_bench listen_bench two_listeners_bench frame_reader_bench journal-hosts
	@echo; echo "## listen: acknowledgement latency and CPU at a steady rate (SQLite), and the pause between stores"
	bench/ack_curve.sh $(BUILD_DIR) 2 8
	@echo; echo "## listen and the official Node Stream SDK, side by side"
	bench/node_sdk.sh $(BUILD_DIR) 3 8
	@echo; echo "## listen: 100,000 back to back"
	bench/back_to_back.sh $(BUILD_DIR) 3 100000 $(BENCH_REFERENCE_BIN)
	@echo; echo "## listen: one burst, SQLite and PostgreSQL side by side"
	bench/store_burst.sh $(BUILD_DIR) 4 100000
	@echo; echo "## inbox --wait: push to line, at 20/s and at the limit"
	bench/inbox_wait_rates.sh $(BUILD_DIR) 20 20 200 1000 2000
	@echo; echo "## ask: from a tap to the printed answer"
	bench/ask_tap.py $(BUILD_DIR) 200
	bench/ask_tap_postgres.sh $(BUILD_DIR) 200
	$(BUILD_DIR)/bin/journal-hosts --ask-bench 200
	@echo; echo "## listen: a second robot beside the first"
	bench/second_robot.sh $(BUILD_DIR) 3 8 1000
	@echo; echo "## Start-up and memory"
	bench/startup.sh $(BUILD_DIR) 5
	@echo; echo "## Not measured again in this round"
	bench/journal.sh $(BUILD_DIR)
	$(BUILD_DIR)/bin/frame_reader_bench
	$(BUILD_DIR)/bin/stream_ack_bench 100000
	$(BUILD_DIR)/bin/listen_bench --count 100000 --burst --slow-echo
	$(BUILD_DIR)/bin/two_listeners_bench --count 10000 --rate 2000
	bench/process.sh $(BUILD_DIR) 60
	bench/inbox_wait.py $(BUILD_DIR) 1000 20
	bench/card_stream.py $(BUILD_DIR) 20000 200

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)
