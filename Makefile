.PHONY: setup demo test bench sanitize

setup:
	@bash scripts/setup.sh

demo: setup
	@.venv/bin/python examples/demo.py

test: setup
	@.venv/bin/python -m pytest -q tests

bench: setup
	@.venv/bin/python bench/run_all.py

# AddressSanitizer/UndefinedBehaviorSanitizer build of the extension in
# build/asan, run over the test suite.
sanitize: setup
	@bash scripts/sanitize.sh
