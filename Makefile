# The README's commands. Each one installs what is missing, configures and builds first.
BUILD_DIR      ?= build
SANITIZE_DIR   ?= build-sanitize
TSAN_DIR       ?= build-tsan
FUZZ_DIR       ?= build-fuzz
CLANG_DIR      ?= build-clang
# Empty: each flavour's compiles run as many at once as the cores and the memory available hold
# (scripts/build-jobs.sh); a number sets both the compiles and the tests.
JOBS           ?=
FUZZ_SECONDS   ?= 60
SANITIZE       ?=
CMAKE_FLAGS    ?=

build_jobs = $(or $(JOBS),$(shell bash scripts/build-jobs.sh $(1)))
TEST_JOBS   = $(or $(JOBS),$(shell nproc))

.PHONY: all deps configure build run test test-sanitize test-tsan soak fuzz check-clang bench format check-format clean stress-e2e

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(call build_jobs,normal)

run: build
	./$(BUILD_DIR)/desktop/corvane

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(call build_jobs,sanitize)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The whole suite, then the short soak, under ThreadSanitizer; scripts/tsan.supp names the races
# in dependencies found benign. Both run even when the first fails. The window tests stay out: GTK,
# GLib's worker threads, WebKitGTK and JavaScriptCore synchronise through futexes and atomics of
# their own, uninstrumented, and ThreadSanitizer's deadlock detector itself fails inside them.
TSAN_RUN = TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1 history_size=4"
test-tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(call build_jobs,tsan)
	@status=0; \
	  (cd $(TSAN_DIR) && $(TSAN_RUN) ctest --output-on-failure -j $(TEST_JOBS) --timeout 900 -E '^desktop\.window') || status=1; \
	  $(TSAN_RUN) SOAK_BUILD=0 bash scripts/soak.sh --short $(TSAN_DIR) || status=1; \
	  exit $$status

# The real program under keep-alive bursts, resets, tunnels, slow clients and a SIGTERM under load
# (scripts/soak.sh, a few minutes); SANITIZE=1 runs it against the ASan/UBSan build.
SOAK_TARGETS = corvane corvane_bench_origin corvane_bench_tls_origin corvane_soak_clients
ifeq ($(SANITIZE),1)
soak: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(call build_jobs,sanitize) --target $(SOAK_TARGETS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 SOAK_BUILD=0 \
	  bash scripts/soak.sh $(SANITIZE_DIR)
else
soak: build
	SOAK_BUILD=0 bash scripts/soak.sh $(BUILD_DIR)
endif

# Every tracked C++ source follows the root .clang-format; CI runs the check.
format:
	@bash scripts/check-format.sh --fix
check-format: deps
	@bash scripts/check-format.sh

# clang raises warnings g++ does not (the build's -Werror is held to g++); here they stay warnings,
# so the fuzz build never stops on one nobody saw.
fuzz: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF -DCORVANE_WERROR=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(call build_jobs,fuzz)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh $(FUZZ_DIR)

# The engine compiled by the fuzz build's clang, in the same unity batches: clang refuses code g++
# lets through (a specialization first declared after a call in its batch has instantiated the
# template), which would otherwise break `make fuzz` unseen. Only the compiler's verdict matters, so
# nothing is optimised, instrumented or linked. CI runs it.
check-clang: deps
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(CLANG_DIR) -G Ninja -DBUILD_TESTING=OFF -DCORVANE_BENCH=OFF \
	  -DCORVANE_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(CLANG_DIR) -j $(call build_jobs,normal) --target corvane_core

# The front end's end-to-end suite RUNS times beside a CPU hog on every core (scripts/stress-e2e.sh).
RUNS ?= 5
stress-e2e: build
	@BUILD_DIR=$(BUILD_DIR) bash scripts/stress-e2e.sh $(RUNS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(call build_jobs,normal) --target corvane_benches
	./$(BUILD_DIR)/bench/corvane_bench

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(CLANG_DIR)
