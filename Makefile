# Top-level entry points. `make demo` and `make test` work on a fresh Debian
# machine: missing packages are installed with apt-get when run as root;
# otherwise the exact apt-get line is printed and make stops.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PACKAGES := build-essential cmake pkg-config libgtest-dev libmad0-dev libid3tag0-dev \
            zlib1g-dev python3-mutagen flac

.PHONY: all deps build test demo clean bench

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

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh samples/demo.sh $(BUILD_DIR)/sonorel

bench: build
	sh bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
