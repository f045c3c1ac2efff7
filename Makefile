# Top-level entry points. `make`, `make demo` and `make test` work on a fresh
# Debian machine: missing packages are installed with apt-get when run as
# root; otherwise the exact apt-get line is printed and make stops. A plain
# `make` needs only the build packages; the tag readers and tools the tests
# and the demo use are checked by `make test` and `make demo`.

BUILD_DIR ?= build
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR = $(DESTDIR)$(PREFIX)/bin
MAN1DIR = $(DESTDIR)$(PREFIX)/share/man/man1
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_PACKAGES := build-essential cmake pkg-config libmad0-dev libid3tag0-dev zlib1g-dev
# The players (mpv, GStreamer, VLC, MPD) check what a listener hears from the
# tags written. On a fresh Debian 12 machine they add to the rest of the list:
# mpv 14 packages (9 MB installed), GStreamer 69 (77 MB), VLC 35 (23 MB); MPD
# and mpc 28 more on this machine, which had the others.
TEST_PACKAGES := libgtest-dev python3-mutagen flac time lame strace python3-fusepy fuse3 \
                 groff-base mandoc ffmpeg libimage-exiftool-perl eyed3 e2fsprogs btrfs-progs xfsprogs \
                 mpv gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
                 gstreamer1.0-plugins-base-apps vlc-bin vlc-plugin-base mpd mpc
DEMO_PACKAGES := python3-mutagen
PACKAGES := $(BUILD_PACKAGES)
# The builds `make test` makes treat every compiler warning as an error; a
# plain `make` does not.
TEST_BUILD_FLAGS := -DSONOREL_TEST_BUILD=ON
CMAKE_FLAGS ?= -DSONOREL_TEST_BUILD=OFF

# Debian builds packages with -g -O2, where GCC warns of things it does not
# at the -O3 of the Release build: the tool is built so too, every warning
# an error.
O2_BUILD_DIR ?= build-o2
# The suite also runs under AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build; any report fails it, a leak at exit too. Built with
# clang 14, the compiler the fuzz targets need anyway, so one extra
# toolchain serves both.
ASAN_BUILD_DIR ?= build-asan
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1 \
                 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# The scheduler's tests (the measurement pool and the runs on 1, 2, 3 and
# all processors, signals among the threads) also run under ThreadSanitizer
# in a build of their own: `make tsan`, part of `make test`.
TSAN_BUILD_DIR ?= build-tsan
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=66
TSAN_TESTS := MeasurePool|Spread|e2e.test_parallel|e2e.test_signals
# Fuzzing (clang and libFuzzer, installed only for it): `make fuzz` runs each
# target for FUZZ_SECONDS; `make test` replays the seeds and fuzz/regressions.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS := tags audio tool
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

# Cross builds for the other Debian architectures (arm64, armhf, i386, s390x,
# ppc64el): `make cross ARCH=arm64` makes build-arm64/sonorel, one statically
# linked binary to copy to the machine as it is (or to run here with
# qemu-aarch64-static); `make test-cross ARCH=arm64` runs the unit tests and
# an end-to-end comparison with the native build under qemu-user. Both
# install what they need (cross/cross.sh says what). SYSTEM_LIBMAD=1 links
# the target's Debian libmad instead of one built from Debian's source.
ARCH ?=

.PHONY: all deps test-deps demo-deps build test demo clean bench install uninstall fuzz fuzz-deps tsan \
        fuzz-build fuzz-regress cross test-cross

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages. Run:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

test-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_PACKAGES) $(TEST_PACKAGES)"

demo-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(BUILD_PACKAGES) $(DEMO_PACKAGES)"

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: test-deps fuzz-deps
	@$(MAKE) --no-print-directory build CMAKE_FLAGS="$(TEST_BUILD_FLAGS)"
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(O2_BUILD_DIR) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-g -O2" $(TEST_BUILD_FLAGS) >/dev/null
	cmake --build $(O2_BUILD_DIR) -j $(JOBS) --target sonorel
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DSONOREL_SANITIZE=ON $(TEST_BUILD_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan
	$(MAKE) fuzz-regress

tsan: test-deps fuzz-deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DSONOREL_TSAN=ON $(TEST_BUILD_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	cd $(TSAN_BUILD_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

fuzz-deps:
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"

fuzz-build: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DSONOREL_FUZZ=ON -DBUILD_TESTING=OFF $(TEST_BUILD_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)

fuzz-regress: fuzz-build
	cd $(FUZZ_BUILD_DIR) && ctest -L fuzz --output-on-failure -j $(JOBS)

# Each target in parallel from its own growing corpus (seeded from the
# generated one); a crashing input lands in $(FUZZ_BUILD_DIR)/artifacts/<target>/
# and belongs in fuzz/regressions/<target>/ once fixed.
fuzz: fuzz-build
	@cd $(FUZZ_BUILD_DIR) && pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p work/$$t artifacts/$$t && cp -n fuzz-corpus/$$t/* work/$$t/; \
	  $(SANITIZER_ENV) ./fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -close_fd_mask=3 -malloc_limit_mb=8192 \
	    -artifact_prefix=artifacts/$$t/ work/$$t $(CURDIR)/fuzz/regressions/$$t > fuzz-$$t.log 2>&1 & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	for t in $(FUZZ_TARGETS); do echo "fuzz_$$t: $$(grep -E '^#[0-9]+' fuzz-$$t.log | tail -n 1)"; done; \
	if [ $$status != 0 ]; then echo "A fuzz target failed: see $(FUZZ_BUILD_DIR)/fuzz-*.log"; fi; exit $$status

cross:
	@sh cross/cross.sh build $(ARCH)

test-cross:
	@SONOREL_TEST_BUILD=ON sh cross/cross.sh test $(ARCH)

demo: demo-deps build
	@sh samples/demo.sh $(BUILD_DIR)/sonorel

bench: build
	sh bench/run.sh $(BUILD_DIR)

# Installs what `make` built. When nothing is built yet it builds first; after
# `make` it builds nothing, so that `sudo make install` then needs neither the
# build tools nor a write into the work tree.
install: $(BUILD_DIR)/sonorel
	install -d $(BINDIR) $(MAN1DIR)
	install -m 755 $(BUILD_DIR)/sonorel $(BINDIR)/sonorel
	install -m 644 sonorel.1 $(MAN1DIR)/sonorel.1

$(BUILD_DIR)/sonorel:
	@$(MAKE) --no-print-directory build

uninstall:
	rm -f $(BINDIR)/sonorel $(MAN1DIR)/sonorel.1

clean:
	rm -rf $(BUILD_DIR)
