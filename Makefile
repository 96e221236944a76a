# Two entry points: `make run` and `make test`. Both install missing Debian packages first.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 600

.PHONY: all deps build run test tsan fuzz bench budget clean format format-check deb deb-test

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYPOST_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target waypost

run: build
	./$(BUILD)/waypost -config examples/dns/ -interface 127.0.0.1 -port 5353 -http 127.0.0.1:8053

test: deps format-check
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWAYPOST_SANITIZE=ON -DWAYPOST_WERROR=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Debian package, built from the tree into $(DEB_BUILD)/ (a Release build without
# the test suite: the tests are `make test`'s job). `make deb-test` checks it: files,
# owners and modes in a scratch root, the units, lintian.
deb: deps
	@rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)
	@debian/rules clean >/dev/null 2>&1
	WAYPOST_DEB_DIR=$(CURDIR)/$(DEB_BUILD) DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" \
	  debian/rules binary > $(DEB_BUILD)/build.log 2>&1 || { tail -40 $(DEB_BUILD)/build.log; exit 1; }
	@ls $(DEB_BUILD)/*.deb

deb-test: deb
	WAYPOST_DEB_DIR=$(CURDIR)/$(DEB_BUILD) python3 tests/docs/test_package.py

# The system tests against a ThreadSanitizer build of the server (not part of `make test`:
# it takes long). A race the sanitizer reports fails the test that saw it; the reports
# are in the server's log that the failure prints. tests/tsan.supp holds the suppressions.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYPOST_SANITIZE=thread -DWAYPOST_WERROR=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target waypost
	cd $(TSAN_BUILD) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest -L system --output-on-failure -j $(JOBS) --timeout 1200

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYPOST_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@echo "fuzzers built in $(FUZZ_BUILD)/tests/fuzz; run e.g. $(FUZZ_BUILD)/tests/fuzz/fuzz_message -max_total_time=$(FUZZ_SECONDS) tests/fuzz/corpus/message"

bench: build
	@echo "see bench/README.md"

# The instruction budget of the query path (bench/budget.tsv): builds build-budget
# (RelWithDebInfo) and fails when a callgrind scenario is more than 2% above its budget.
# Every change to the query path runs it before landing.
budget: deps
	@bash bench/budget

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# Fails on any C++ file that differs from .clang-format (run `make format` to mend).
format-check: deps
	@clang-format --dry-run -Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(DEB_BUILD)
	-debian/rules clean >/dev/null 2>&1
