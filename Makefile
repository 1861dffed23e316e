# Front door of the project: `make test` and `make demo` work on a fresh Debian machine.
BUILD    ?= build
JOBS     ?= $(shell nproc)
PREFIX   ?= /usr/local
CMAKE_GEN = cmake -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

.PHONY: all deps build test test-unit test-sanitizers demo clean install uninstall deb

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@$(CMAKE_GEN) -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Everything: the normal build with all tests, then the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and
# a one-minute fuzz run of the printer reply parsers.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-sanitizers

test-sanitizers: deps
	@$(CMAKE_GEN) -S . -B $(BUILD)-asan -DQP_SANITIZE=address,undefined -DQP_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS) -L unit
	@$(CMAKE_GEN) -S . -B $(BUILD)-tsan -DQP_SANITIZE=thread -DQP_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -L threaded
	BUILD_DIR=$(CURDIR)/$(BUILD)-fuzz bash scripts/run-fuzz.sh 60

demo: build
	@bash scripts/demo.sh $(BUILD)

# Installation where the spooler looks: the filter in its server-bin filter directory, the PPDs
# among its models (listed by `lpinfo -m` as quillpress/...), the inspector in $(PREFIX)/bin, the
# printer application in $(PREFIX)/sbin with its systemd unit (installed, not enabled), the
# manual pages in $(PREFIX)/share/man. DESTDIR stages the whole tree for packaging.
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# Removes exactly what install put in place (as its manifest lists them, below DESTDIR), and the
# PPDs' directory once it is empty.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "Nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f
	sed -n 's|^\(.*\)/[^/]*\.ppd$$|$(DESTDIR)\1|p' $(BUILD)/install_manifest.txt | sort -u | \
	  xargs -r -d '\n' rmdir --ignore-fail-on-non-empty

# The Debian packages, built from a copy of the source tree into $(BUILD)/deb/.
deb: deps
	@DEB_BUILD_OPTIONS="$${DEB_BUILD_OPTIONS:-parallel=$(JOBS)}" bash scripts/build-deb.sh $(BUILD)/deb

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz
