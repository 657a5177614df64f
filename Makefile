# zub: `make run` builds the zub executable (optimised) and starts the server, `make test`
# builds and runs every test, `make install` puts zub into /usr/local/bin.
BUILD ?= build
RELEASE_BUILD ?= build-release
JOBS ?= $(shell nproc)
# make run PORT=9000: the server's port for this run; without it the server takes `port:` of
# ~/.zub/config.yaml (8088 unless changed), where the client looks for it too.
PORT_OPTION := $(if $(filter command line,$(origin PORT)),--port $(PORT))
PREFIX ?= /usr/local
# Warnings are errors in CI (CI=true), warnings elsewhere.
WERROR ?= $(if $(filter true,$(CI)),ON,OFF)
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3

.PHONY: all setup build release test run install bench sanitize tsa fuzz fuzz-build soak clean

all: build

setup:
	@bash scripts/setup

# Debug build of everything (the executable and every test).
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_WERROR=$(WERROR)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Optimised build of the zub executable alone (no tests).
$(RELEASE_BUILD)/build.ninja:
	@echo "== Configuring the optimised build in $(RELEASE_BUILD)/"
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUB_WERROR=$(WERROR) > /dev/null

release: setup $(RELEASE_BUILD)/build.ninja
	@echo "== Building zub (optimised; the first build takes a few minutes)"
	@cmake --build $(RELEASE_BUILD) --target zub -j $(JOBS)
	@echo "== Built $(RELEASE_BUILD)/zub"

run: release
	@echo "== Starting the zub server on $(if $(PORT_OPTION),port $(PORT),the port set in ~/.zub/config.yaml (8088 unless changed)); data in ~/.zub; Ctrl-C stops it"
	@./$(RELEASE_BUILD)/zub server start $(PORT_OPTION)

# Installs the optimised zub as $(PREFIX)/bin/zub (use sudo when that folder is not yours).
install: release
	install -D -m 0755 $(RELEASE_BUILD)/zub $(DESTDIR)$(PREFIX)/bin/zub
	@echo "== Installed $(DESTDIR)$(PREFIX)/bin/zub"

# FORMER_REF=<git revision> (for example main): the benchmarks that compare two builds also run
# the optimised zub of that revision (built in build-former/) side by side with this tree's.
# FORMER=path/to/zub names such an earlier executable directly instead.
FORMER_REF ?=
FORMER ?=

bench:
	@bash scripts/setup bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUB_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@former="$(FORMER)"; \
	if [ -z "$$former" ] && [ -n "$(FORMER_REF)" ]; then former="$$(bash bench/former_build.sh $(FORMER_REF) build-former $(JOBS))" || exit 1; fi; \
	for b in build-bench/bench_*; do echo "== $$b"; ZUB_FORMER="$$former" $$b || exit 1; done; \
	bash bench/http_bench.sh build-bench/zub $$former || exit 1; \
	echo "== bench/todo_list_bench.py"; python3 bench/todo_list_bench.py build-bench/zub $$former || exit 1; \
	bash bench/session_bench.sh build-bench/zub || exit 1; \
	if command -v chromium >/dev/null && [ -d web/node_modules ]; then node bench/ui_sessions_bench.mjs build-bench/zub || exit 1; fi; \
	if command -v chromium >/dev/null && [ -d web/node_modules ]; then echo "== bench/ui_busy_bench.mjs"; node bench/ui_busy_bench.mjs build-bench/zub $$former || exit 1; fi; \
	echo "== bench/memory_bench.py"; python3 bench/memory_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/agent_files_bench.py"; python3 bench/agent_files_bench.py build-bench/zub $$former || exit 1; \
	echo "== bench/run_pileup_bench.py"; python3 bench/run_pileup_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/long_run_bench.py"; python3 bench/long_run_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/record_read_bench.py"; python3 bench/record_read_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/cli_read_bench.py"; python3 bench/cli_read_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/cli_stop_bench.py"; python3 bench/cli_stop_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/dashboard_bench.py"; python3 bench/dashboard_bench.py build-bench/zub $$former || exit 1; \
	echo "== bench/write_load_bench.py"; python3 bench/write_load_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/stop_split_bench.py"; python3 bench/stop_split_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_flood_bench.py"; python3 bench/chat_flood_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_flood_bench.py (messages of 2 KiB-2 MiB, reactions 4 s)"; FLOOD_SIZES=mixed REACTION_MS=4000 python3 bench/chat_flood_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_burst_bench.py"; python3 bench/chat_burst_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_threads_bench.py"; python3 bench/chat_threads_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_hang_bench.py"; python3 bench/chat_hang_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_hang_bench.py (history rounds)"; HISTORY=1 python3 bench/chat_hang_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_turns_bench.py"; python3 bench/chat_turns_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_turns_bench.py (room freeing within the quiet period + 2 s)"; ONE_S=5 QUIET_GOAL=1 python3 bench/chat_turns_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_tls_bench.py"; python3 bench/chat_tls_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/chat_tls_bench.py (platform fronts that end connections, 8 spinning)"; PEERS=all SPIN=8 python3 bench/chat_tls_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/write_load_bench.py (16 writers)"; SCENARIO=writers python3 bench/write_load_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/event_lag_bench.py"; python3 bench/event_lag_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/checkpoint_turns_bench.py"; python3 bench/checkpoint_turns_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/line_cost_bench.py"; python3 bench/line_cost_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/line_cost_bench.py (2 KB lines)"; SIZES=300000 LINE_BYTES=2048 GOAL_US=0 GOAL_RATIO=1.1 python3 bench/line_cost_bench.py build-bench/zub build-bench/fakes/fake_agent $$former || exit 1; \
	echo "== bench/startup_bench.sh"; bash bench/startup_bench.sh build-bench/zub $$former

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan.
sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The program built by clang with the lock annotations checked (-Wthread-safety as errors), in
# build-tsa. `make test` runs the same analysis without building (the source_locks test).
tsa:
	@bash scripts/setup
	CXX=clang++ CC=clang cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_THREAD_SAFETY=ON
	cmake --build build-tsa -j $(JOBS) --target zub

# The libFuzzer targets (fuzz/) under AddressSanitizer and UndefinedBehaviorSanitizer, built by
# clang in build-fuzz, each run FUZZ_SECONDS (600) from its seeds in fuzz/corpus, FUZZ_JOBS (3)
# at a time.
fuzz-build:
	@bash scripts/setup fuzz
	CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz build-fuzz

# The long reliability runs: twenty crash-and-restart rounds, the memory, descriptor and child
# soak over 100,000 requests and 1,000 executions, and 2,000 idle or slow connections.
soak: build
	cd $(BUILD) && ZUB_SOAK=1 ZUB_CRASH_ROUNDS=20 ./test_reliability

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) build-bench build-former build-asan build-tsa build-fuzz
