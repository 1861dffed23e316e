# Front door of the project: `make test` and `make demo` work on a fresh Debian machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_GEN = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build test demo bench clean install uninstall

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@$(CMAKE_GEN) -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the normal build with all tests, then the unit and robustness tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and
# bounded fuzz runs of the printer reply parsers and of the fast band coders against the
# reference. Each step's whole output goes to a log under $(BUILD)/test-logs/;
# scripts/run-tests.sh lists the steps, one line each.
test: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run-tests.sh

demo: build
	@bash scripts/demo.sh $(BUILD)

# Speed and memory on real documents, from a Release build of its own: one table of figures
# (medians of alternating runs) and the band coder's Google Benchmark results.
BENCH_BUILD ?= $(BUILD)-release
BENCH_TARGETS = quillpress quillpress-inspect $(basename $(notdir $(wildcard bench/*_bench.cpp)))

bench: deps
	@cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -S . -B $(BENCH_BUILD) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@python3 scripts/bench.py $(BENCH_BUILD)

# Installation where the spooler looks: the filter in its server-bin filter directory, the PPDs
# among its models (listed by `lpinfo -m` as quillpress/...), the inspector in $(PREFIX)/bin, the
# printer application in $(PREFIX)/sbin with its systemd unit (installed, not enabled).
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
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX) --component app

# Removes exactly what install put in place, and the model directory once it is empty. Queues
# that still use a quillpress PPD are named first: they cannot print once the filter is gone.
uninstall:
	@if [ -z "$(DESTDIR)" ]; then bash scripts/warn-quillpress-queues.sh; fi
	rm -f $(FILTER_DIR)/quillpress $(BIN_DIR)/quillpress-inspect $(addprefix $(MODEL_DIR)/,$(PPDS))
	rm -f $(DESTDIR)$(PREFIX)/sbin/quillpress-app $(DESTDIR)$(PREFIX)/lib/systemd/system/quillpress-app.service
	rmdir $(MODEL_DIR) 2>/dev/null || true

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-release
