# SPDX-License-Identifier: Apache-2.0
# Front door of the project: `make test` and `make demo` work on a fresh Debian machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
CMAKE_GEN = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all deps build test demo bench clean install uninstall deb

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@$(CMAKE_GEN) -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the normal build with all tests (the spooler soak among them), then the unit and
# robustness tests under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests (whole
# jobs among them) under ThreadSanitizer, and bounded fuzz runs of the printer reply parsers, of
# the fast band coders against the reference and of the raster side of a job. Each step's whole
# output goes to a log under $(BUILD)/test-logs/; scripts/run-tests.sh lists the steps, one line
# each.
test: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run-tests.sh

demo: build
	@bash scripts/demo.sh $(BUILD)

# Speed and memory on real documents, from a Release build of its own: one table of figures
# (medians of alternating runs), and with it the band coder's Google Benchmark results in
# $(BUILD)/bench-results.md.
BENCH_BUILD ?= $(BUILD)-release
BENCH_TARGETS = quillpress quillpress-inspect $(basename $(notdir $(wildcard bench/*_bench.cpp)))

bench: deps
	@cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_BUILD_BENCH=ON -S . -B $(BENCH_BUILD) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	@python3 scripts/bench.py --output $(BUILD)/bench-results.md $(BENCH_BUILD)

# Installation where the spooler looks: the filter in its server-bin filter directory, the PPDs
# in /usr/share/ppd/quillpress (listed by `lpinfo -m` as lsb/usr/quillpress/...), the queue check
# the removal runs in $(PREFIX)/lib/quillpress, the inspector in $(PREFIX)/bin, the
# printer application in $(PREFIX)/sbin with its systemd unit (installed, not enabled), the
# manual pages in $(PREFIX)/share/man. DESTDIR stages the whole tree for packaging.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# Removes exactly what install put in place (as its manifest lists them, below DESTDIR), and the
# directories of the PPDs and of the queue check once they are empty. Queues that still use a
# quillpress PPD are named first: they cannot print once the filter is gone.
uninstall:
	@if [ -z "$(DESTDIR)" ]; then bash scripts/warn-quillpress-queues.sh; fi
	@test -f $(BUILD)/install_manifest.txt || { echo "Nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f
	sed -n 's#^\(.*\)/\([^/]*\.ppd\|warn-quillpress-queues\)$$#$(DESTDIR)\1#p' \
	  $(BUILD)/install_manifest.txt | sort -u | \
	  xargs -r -d '\n' rmdir --ignore-fail-on-non-empty

# The Debian packages, built from a copy of the source tree into $(BUILD)/deb/.
deb: deps
	@DEB_BUILD_OPTIONS="$${DEB_BUILD_OPTIONS:-parallel=$(JOBS)}" bash scripts/build-deb.sh $(BUILD)/deb

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-release $(BUILD)-arm64
