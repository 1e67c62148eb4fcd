# The front door: `make run` starts the program, `make check` runs every test suite.
# Both install what they need first (Debian 12, apt-get; run as root or with sudo available).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
WERROR     ?= OFF
CMAKE_ARGS ?=
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Every Debian package the project builds, tests or benchmarks with.
DEB_PACKAGES := build-essential cmake ninja-build pkg-config ccache \
	libfmt-dev nlohmann-json3-dev libssl-dev libcrypt-dev libssh-dev libcurl4-openssl-dev \
	libgtest-dev libgmock-dev libbenchmark-dev \
	openssh-client openssh-server openssl sshpass curl lftp vsftpd python3 python3-paramiko \
	clang-format clang-tidy-19

.PHONY: all deps build run check bench format tidy clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=$(WERROR) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	./$(BUILD)/desktop/tarnwick $(ARGS)

check: WERROR = ON
check: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j2 --timeout 900

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Every C++ file of the tree formatted in place with the root .clang-format.
SOURCES = $(shell git ls-files '*.h' '*.cc')
format:
	clang-format -i $(SOURCES)

# The checks of .clang-tidy (naming as errors; bugprone and concurrency to read). clang-tidy-19,
# because the default clang-tidy 14 cannot parse std::expected of libstdc++ 12.
TIDY ?= run-clang-tidy-19
tidy: deps $(BUILD)/build.ninja
	$(TIDY) -quiet -p $(BUILD) -j 2 '/(src|desktop)/.*\.cc$$'

clean:
	rm -rf $(BUILD)
