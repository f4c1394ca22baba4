.PHONY: setup demo test bench sanitize wheel

setup:
	@bash scripts/setup.sh

demo: setup
	@.venv/bin/python examples/demo.py

test: setup
	@bash scripts/check_wheel.sh
	@.venv/bin/python -m pytest -q tests

bench: setup
	@.venv/bin/python bench/run_all.py

# AddressSanitizer/UndefinedBehaviorSanitizer build of the extension in
# build/asan, run over the test suite.
sanitize: setup
	@bash scripts/sanitize.sh

# A self-contained wheel in dist/: SuiteSparse, OpenBLAS and their runtime
# libraries grafted in by auditwheel, with their licences.
wheel: setup
	@bash scripts/wheel.sh
