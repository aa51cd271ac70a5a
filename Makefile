# make demo · make test · make bench: each sets up .venv on a fresh machine first,
# with the exact versions of requirements.lock. make lock moves that file forward.
PY ?= python3.11
VENV := .venv
PYTHON := $(VENV)/bin/python

# The package is built for Python 3.11 alone: stop before anything is done
# with an interpreter of another version, whether named by PY or already in
# the environment (`make clean` needs none).
py_version = $(shell $(1) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),default)),)
  PY_VERSION := $(call py_version,$(PY))
  ifneq ($(PY_VERSION),3.11)
    $(error $(PY) $(if $(PY_VERSION),is Python $(PY_VERSION),was not found or did not run); \
      talvero_p2g needs Python 3.11: install it, or name one with PY=/path/to/python3.11)
  endif
  ifneq ($(wildcard $(PYTHON)),)
    VENV_VERSION := $(call py_version,$(PYTHON))
    ifneq ($(VENV_VERSION),3.11)
      $(error $(VENV) holds $(if $(VENV_VERSION),Python $(VENV_VERSION),an interpreter that does not run), \
        not Python 3.11: remove it and run make again)
    endif
  endif
endif
LOCK := requirements.lock
DEPS := $(VENV)/.deps-installed
BUILD := build
JOBS ?= 4
# The torch release that `make lock` keeps; name another one to move it.
TORCH ?= $(shell sed -n 's/^torch==//p' $(LOCK))

.PHONY: demo test bench build clean lock test-lowest

# torch first, on its own: its pin takes the CPU build where the index or a
# local file offers one (see the README), then everything else as locked.
$(DEPS): $(LOCK) pyproject.toml Makefile
	test -x $(PYTHON) || $(PY) -m venv $(VENV)
	$(PYTHON) -m pip install -q -c $(LOCK) torch
	$(PYTHON) -m pip install -q -r $(LOCK)
	$(PYTHON) -m pip check
	touch $@

# One build at a time in the shared build folder; ninja keeps going past a
# failing module so the others are still brought up to date.
build: $(DEPS)
	flock .build.lock sh -c '$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(abspath $(PYTHON)) \
	    -DTALVERO_INPLACE=ON -DCMAKE_BUILD_TYPE=Release > /dev/null && \
	    $(VENV)/bin/cmake --build $(BUILD) -j $(JOBS) -- -k 0'

test: build
	$(PYTHON) -m pytest

demo: build
	PYTHONPATH=$(CURDIR) $(PYTHON) examples/demo.py

bench: build
	for b in bench/bench_*.py; do PYTHONPATH=$(CURDIR) $(PYTHON) $$b || exit 1; done

# The newest releases that pyproject.toml's ranges admit, torch at $(TORCH),
# installed into a scratch environment and written to the lock file.
lock:
	rm -rf $(BUILD)/lock-venv
	$(PY) -m venv $(BUILD)/lock-venv
	$(BUILD)/lock-venv/bin/python -m pip install -q "torch==$(TORCH)"
	$(PY) tools/lock.py ranges > $(BUILD)/ranges.txt
	$(BUILD)/lock-venv/bin/python -m pip install -q -r $(BUILD)/ranges.txt
	$(BUILD)/lock-venv/bin/python -m pip check
	$(BUILD)/lock-venv/bin/python tools/lock.py write $(LOCK)
	rm -rf $(BUILD)/lock-venv

# The test suite on the lower bounds of pyproject.toml's ranges, in an
# environment and build folder of its own.
test-lowest:
	mkdir -p $(BUILD)
	$(PY) tools/lock.py lowest > $(BUILD)/lowest.txt
	$(MAKE) test VENV=$(BUILD)/venv-lowest LOCK=$(BUILD)/lowest.txt BUILD=$(BUILD)/lowest

clean:
	rm -rf $(BUILD)
	find talvero_p2g -name '*.so' -delete
