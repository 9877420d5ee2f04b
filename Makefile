# The README's commands. Each one installs what it needs first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps test demo bench screenshots tsan clean

deps:
	bash scripts/install-deps.sh

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DVEXGARD_SANITIZE=ON -DVEXGARD_WERROR=ON -DVEXGARD_BENCH=OFF -DVEXGARD_TEST_HOOKS=ON

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEXGARD_TSAN=ON -DVEXGARD_WERROR=ON -DVEXGARD_BENCH=OFF -DVEXGARD_TEST_HOOKS=ON

# The fuzz targets, built by clang with libFuzzer, ASan and UBSan.
build/fuzz/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVEXGARD_SANITIZE=ON -DVEXGARD_FUZZ=ON -DBUILD_TESTING=OFF -DVEXGARD_BENCH=OFF

build/release/build.ninja: | deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrency tests again under ThreadSanitizer.
test: deps build/asan/build.ninja build/tsan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)
	cmake --build build/tsan -j $(JOBS) --target concurrency
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L concurrency

demo: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	bash scripts/demo.sh build/release

# Pictures of Vexconf against a real service, and of the ICAP service's block
# page in a real browser through Squid, into docs/images.
screenshots: deps build/release/build.ninja
	bash scripts/install-deps.sh screenshots
	cmake --build build/release -j $(JOBS) --target Vexconf Vexfetch vexctl vexreg savi sav32cli Vexscan srv_vexgard
	bash scripts/screenshots.sh build/release
	bash scripts/gateway-screenshot.sh build/release

bench: deps build/release/build.ninja
	bash scripts/install-deps.sh bench
	cmake --build build/release -j $(JOBS)
	bash scripts/bench.sh build/release

# Every fuzz target for FUZZ_SECONDS (60 unless given) each.
FUZZ_SECONDS ?= 60
fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
