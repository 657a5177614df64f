# zub: `make run` builds and starts the server, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
PORT ?= 8088

.PHONY: all setup build test run bench clean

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

clean:
	rm -rf $(BUILD) build-bench
