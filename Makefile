# make demo · make test · make bench: each sets up .venv on a fresh machine first.
PY ?= python3
VENV := .venv
PYTHON := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
BUILD := build
JOBS ?= 4

.PHONY: demo test bench build clean

# torch is pinned: an unpinned torch pulls a multi-gigabyte CUDA build.
$(DEPS): pyproject.toml Makefile
	test -x $(PYTHON) || $(PY) -m venv $(VENV)
	$(PYTHON) -m pip install -q "torch==2.13.0"
	$(PYTHON) -m pip install -q numpy onnx onnxruntime onnxscript pytest scikit-build-core cmake ninja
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

clean:
	rm -rf $(BUILD)
	find talvero_p2g -name '*.so' -delete
