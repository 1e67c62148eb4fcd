# The front door: `make run` starts the program, `make check` runs every test suite.
# Both install what they need first (Debian 12, apt-get; run as root or with sudo available).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
WERROR     ?= OFF
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# What building and running the program needs (`make run`, `make build`, `make install`)...
RUN_PACKAGES := build-essential cmake ninja-build pkg-config ccache \
	libfmt-dev nlohmann-json3-dev libssl-dev libcrypt-dev libssh-dev libcurl4-openssl-dev \
	libboost1.74-dev libpng-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
# ...and what only the checks and benchmarks use: test frameworks, real peers and clients, a
# private X server, the browser, the fuzzer's and sanitizers' compiler.
CHECK_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev xvfb dbus xdotool imagemagick \
	openssh-client openssh-server openssl sshpass curl lftp vsftpd python3 python3-paramiko python3-gi time procps \
	rclone sshfs \
	chromium clang-format clang-tidy-19 clang-19 libfuzzer-19-dev libclang-rt-19-dev

# node and npm for the page's tests. Installed only when missing: a node from another source that
# bundles npm (and conflicts with Debian's npm package) is left alone.
NODE_PACKAGES := nodejs npm
E2E_DIR := tests/e2e

.PHONY: all deps deps-run build run check check-ui check-e2e check-fuzz check-sanitize check-asan check-tsan fuzz fuzz-build bench bench-ui format tidy install clean

all: build

# $(call apt_install,PACKAGES): installs those of the Debian packages that are not installed yet.
define apt_install
@missing=$$(for p in $1; do \
  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
done); \
if [ -n "$$missing" ]; then \
  echo "installing:" $$missing; \
  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
fi
endef

deps-run:
	$(call apt_install,$(RUN_PACKAGES))

deps: deps-run
	$(call apt_install,$(CHECK_PACKAGES) $(shell command -v node >/dev/null && command -v npm >/dev/null || echo $(NODE_PACKAGES)))
	@# The browser tests' npm packages, exactly as the lock file says; the browser is Debian's.
	@if [ ! -d $(E2E_DIR)/node_modules/playwright-core ] || [ $(E2E_DIR)/package-lock.json -nt $(E2E_DIR)/node_modules/.package-lock.json ]; then \
	  cd $(E2E_DIR) && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund; \
	fi

# A tree configured here builds the program alone; `make check` and `make bench` switch on what
# they need in the same folder, and the program's objects are reused.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=$(WERROR) \
	  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF $(CMAKE_ARGS)

# The program and its icons, nothing else.
build: deps-run $(BUILD)/build.ninja
	cmake --build $(BUILD) --target tarnwick icons

run: build
	./$(BUILD)/desktop/tarnwick $(ARGS)

# The page's pure routines under node's own test runner.
check-ui: deps
	node --test tests/ui

# The page in Debian's chromium: against the stand-in API, and against the program's network
# host when it has been built. Screenshots go to $(BUILD)/e2e-artifacts.
check-e2e: deps
	cd $(E2E_DIR) && for f in *.test.js; do \
	  E2E_ARTIFACTS=$(abspath $(BUILD))/e2e-artifacts TARNWICK_BIN=$(abspath $(BUILD))/desktop/tarnwick \
	  node --test $$f || exit 1; done

check: WERROR = ON
check: deps check-ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=ON \
	  -DTARNWICK_TESTS=ON -DTARNWICK_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j2 --timeout 900
	$(MAKE) check-sanitize
	$(MAKE) check-fuzz
	$(MAKE) check-e2e BUILD=$(BUILD)

# Checking builds, each in a folder of its own, without benchmarks: the whole suite and the fuzz
# targets under AddressSanitizer + UndefinedBehaviorSanitizer (clang-19, which builds the
# instrumented code in half of g++'s time and is the fuzzers' compiler anyway), and the suites whose
# code runs threads against each other under ThreadSanitizer (only those are built there). -O1:
# quicker to compile than -O2 and still fast enough to run; line tables are all the debug
# information a report needs for its files and lines. Undefined behaviour is fatal
# (-fno-sanitize-recover in CMakeLists.txt), and so is every other finding (halt_on_error), so a
# finding fails its test.
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
SAN_CMAKE   := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=OFF -DTARNWICK_WERROR=ON $(CMAKE_ARGS)
ASAN_CMAKE  := $(SAN_CMAKE) -DCMAKE_CXX_COMPILER=clang++-19 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
	-DTARNWICK_SANITIZE=address,undefined -DTARNWICK_FUZZ=ON
TSAN_CMAKE  := $(SAN_CMAKE) "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DTARNWICK_SANITIZE=thread
TSAN_SUITES := sftpd ftpd ftpengine server guard logbuf hooks core admin_host desktop
# Set for the builds too: they run each test program once to list its tests.
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Suppressions only for libraries built without the sanitizer; each line says why.
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp
# A list of words as a ctest label pattern matching any of them exactly.
space := $(eval) $(eval)
labels = '^($(subst $(space),|,$(strip $1)))$$'
# Left out of the AddressSanitizer run (label "display"): the desktop window tests, which run the
# program with GTK and WebKitGTK under Xvfb. GTK, GLib and fontconfig keep allocations for the life
# of the process on purpose, which LeakSanitizer would report, and the web view's work happens in
# WebKit's own processes, which are not instrumented. The same program runs under ASan headless
# (tests/desktop).
ASAN_EXCLUDE := display

# Left out of both sanitizer runs, by name (they run in the plain suite):
# - the test that uses up every descriptor of the process while the SFTP listener runs: the
#   sanitizer runtimes need descriptors of their own (UBSan checks that memory is readable through
#   a pipe, and then reports a false "invalid vptr"), so they fail there instead of our code;
# - the admin host's pool test, whose slow clients must all arrive within the host's read
#   deadline: under the sanitizers' slowdown the last one sometimes arrives after a thread was
#   freed, and gets a 400 instead of the 503.
SAN_EXCLUDE := AcceptSurvivesRunningOutOfDescriptors|SlowClientsAreBoundedAndOthersServed

check-asan:
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CMAKE)
	$(ASAN_ENV) cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j2 --timeout 900 -LE $(call labels,$(ASAN_EXCLUDE)) \
	  -E '$(SAN_EXCLUDE)'

check-tsan:
	cmake -S . -B $(TSAN_BUILD) $(TSAN_CMAKE)
	$(TSAN_ENV) cmake --build $(TSAN_BUILD) --target $(addsuffix _test,$(TSAN_SUITES))
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j2 --timeout 900 -L $(call labels,$(TSAN_SUITES)) \
	  -E '$(SAN_EXCLUDE)'

check-sanitize: check-asan check-tsan

# libFuzzer: one target per parser of outside input, built in the AddressSanitizer tree.
# `make fuzz` runs each for FUZZ_SECONDS, starting from the seeds in fuzz/corpus and keeping what
# it finds in $(ASAN_BUILD)/corpus; `make check` runs each for FUZZ_CHECK_SECONDS.
FUZZ_SECONDS       ?= 600
FUZZ_CHECK_SECONDS ?= 20
FUZZERS := sftp_wire ftp_line config logbuf_entry admin_request http_framing

fuzz-build: deps
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CMAKE)
	cmake --build $(ASAN_BUILD) --target $(addsuffix _fuzz,$(FUZZERS))

fuzz: fuzz-build
	@for f in $(FUZZERS); do mkdir -p $(ASAN_BUILD)/corpus/$$f; echo "== $$f"; \
	  $(ASAN_BUILD)/fuzz/$${f}_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(ASAN_BUILD)/$$f- $(ASAN_BUILD)/corpus/$$f fuzz/corpus/$$f || exit 1; done

check-fuzz:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_CHECK_SECONDS)

# The micro-benchmarks, in a tree of their own (the peer comparisons in bench/*.sh use it too).
BENCH_BUILD ?= build-bench
bench: deps bench-ui
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=OFF \
	  -DTARNWICK_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD)
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Every C++ file of the tree formatted in place with the root .clang-format.
SOURCES = $(shell git ls-files '*.h' '*.cc')
format:
	clang-format -i $(SOURCES)

# The checks of .clang-tidy (naming as errors; bugprone and concurrency to read). clang-tidy-19,
# because the default clang-tidy 14 cannot parse std::expected of libstdc++ 12.
TIDY ?= run-clang-tidy-19
# It reads the compile commands of a tree configured file by file (a unity tree lists only the
# combined sources).
TIDY_BUILD ?= build-tidy
tidy: deps
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DTARNWICK_UNITY=OFF -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF \
	  $(CMAKE_ARGS) >/dev/null
	$(TIDY) -quiet -p $(TIDY_BUILD) -j 2 '/(src|desktop)/.*\.cc$$'

# The program, its icons and a launcher entry under $(PREFIX) (DESTDIR is honoured).
# The binary is stripped: the debug information of the build tree stays there.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The page's first draw and a poll's redraw with 5000 entries held, in chromium.
bench-ui: deps
	node bench/ui_bench.js

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(TIDY_BUILD)
