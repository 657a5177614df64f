# zub: `make run` builds and starts the server, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 8088

.PHONY: all setup build test run bench sanitize tsa clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	./$(BUILD)/zub server start --port $(PORT)

bench:
	@bash scripts/setup bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUB_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	bash bench/http_bench.sh build-bench/zub
	bash bench/session_bench.sh build-bench/zub
	bash bench/startup_bench.sh build-bench/zub

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build-asan.
sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The program built by clang with the lock annotations checked (-Wthread-safety as errors), in build-tsa.
tsa:
	@bash scripts/setup tsa
	CXX=clang++ CC=clang cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_THREAD_SAFETY=ON
	cmake --build build-tsa -j $(JOBS) --target zub

clean:
	rm -rf $(BUILD) build-bench build-asan build-tsa
