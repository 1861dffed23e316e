# Front door of the project: `make test` and `make demo` work on a fresh Debian machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_GEN = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test test-unit test-sanitizers demo clean install uninstall

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@$(CMAKE_GEN) -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the normal build with all tests (the spooler soak among them), then the unit tests
# and the robustness tests under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests
# (whole jobs among them) under ThreadSanitizer, and bounded fuzz runs of the printer reply
# parsers, of the fast band coders against the reference and of the raster side of a job.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-sanitizers

test-sanitizers: deps
	@$(CMAKE_GEN) -S . -B $(BUILD)-asan -DQP_SANITIZE=address,undefined -DQP_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) -L 'unit|asan'
	@$(CMAKE_GEN) -S . -B $(BUILD)-tsan -DQP_SANITIZE=thread -DQP_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -L threaded
	BUILD_DIR=$(CURDIR)/$(BUILD)-fuzz bash scripts/run-fuzz.sh npa_fuzz 45
	BUILD_DIR=$(CURDIR)/$(BUILD)-fuzz bash scripts/run-fuzz.sh coder_fuzz 45
	BUILD_DIR=$(CURDIR)/$(BUILD)-fuzz bash scripts/run-fuzz.sh raster_fuzz 60

demo: build
	@bash scripts/demo.sh $(BUILD)

# Installation where the spooler looks: the filter in its server-bin filter directory, the PPDs
# among its models (listed by `lpinfo -m` as quillpress/...), the inspector in $(PREFIX)/bin.
# DESTDIR stages the whole tree for packaging.
PREFIX        ?= /usr/local
CUPS_SERVERBIN = $(shell cups-config --serverbin)
CUPS_DATADIR   = $(shell cups-config --datadir)
FILTER_DIR     = $(DESTDIR)$(CUPS_SERVERBIN)/filter
MODEL_DIR      = $(DESTDIR)$(CUPS_DATADIR)/model/quillpress
BIN_DIR        = $(DESTDIR)$(PREFIX)/bin
PPDS           = $(notdir $(wildcard ppd/*.ppd))

install: build
	install -d $(FILTER_DIR) $(MODEL_DIR) $(BIN_DIR)
	install -m 0755 $(BUILD)/bin/quillpress $(FILTER_DIR)/quillpress
	install -m 0644 $(addprefix ppd/,$(PPDS)) $(MODEL_DIR)/
	install -m 0755 $(BUILD)/bin/quillpress-inspect $(BIN_DIR)/quillpress-inspect

# Removes exactly what install put in place, and the model directory once it is empty.
uninstall:
	rm -f $(FILTER_DIR)/quillpress $(BIN_DIR)/quillpress-inspect $(addprefix $(MODEL_DIR)/,$(PPDS))
	rmdir $(MODEL_DIR) 2>/dev/null || true

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
